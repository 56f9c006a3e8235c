// @ts-check
// Shared widgets of the page's views: names and paths, notice boxes, the
// dialog frame, the disclosure menus, paging buttons, and where the focus
// goes when the control holding it goes. Built from dom.js; no state of
// their own.
//
//   isolated(record.relativePath)         // a path; isolated(name, { name: true }) for a file name
//   notice("danger", text, "error")
//   dialog({ key: "review", heading: "Review files", onClose, locked: false, onEscape }, ...body)
//   const { dialogs, modal } = stackDialogs([reviewNode, settingsNode]);   // the page behind inert while `modal`
//   focusBehind(opener);                 // the focus back to the page while a dialog is closing
//   menu("more-actions", { "aria-label": "More actions" }, "More actions", items)
//   pdfSizes(pdfPagesBySize(paperSizes, pdfPages), { open: true })
//   h("button", { ...stopPress(() => a.cancelScan(), stopAsked), ref: (el) => takeFocus(el) }, "Stop scan")
//   h("button", { disabled, ...waitingPress(choosing, () => a.exportReports()) }, "Export")   // keeps the focus while it waits
//   pagingButtons({ key: "files", previous: "Previous files", next: "Next files", range, loading, hasPrevious, hasNext, onPrevious, onNext })
//   const held = focusPlace(root); render(root, nodes); keepFocus(held, fallback);   // a focus whose control went
//   if (focusLost(dialogBox)) takeFocus(stop);   // a ref's move of a focus that its render dropped or is dropping
//
// Where a focus goes when its control goes or is disabled (keepFocus): to
// the control with the same `data-focus-key` (Export and Stop export), else
// to the home of the view it stood in (an ancestor marked `data-focus-view`,
// or a dialog): its `data-focus-home` (a pane's heading, the tree's root
// row), else the tab that labels it, else the dialog itself.
import { breakable, h } from "./dom.js";
import { formatCount, splitName, str, visibleName } from "./format.js";

/**
 * A file or folder name with its break opportunities (breakable) and one
 * before its extension.
 * @param {string} name
 */
export function nameParts(name) {
  const { stem, extension } = splitName(name);
  return extension ? [...breakable(stem), h("wbr"), `.${extension}`] : breakable(name);
}

/**
 * A file or folder name, or a path, as the page shows it: isolated from the
 * text around it in its own direction (an Arabic or Hebrew path keeps its
 * order in a left-to-right row), each invisible direction control shown as a
 * mark (visibleName), with the break opportunities of `breakable` and, for a
 * name, one before its extension. Markup in a name stays text.
 * @param {unknown} text
 * @param {{ name?: boolean, class?: string, key?: string }} [options]
 */
export function isolated(text, options = {}) {
  const shown = visibleName(str(text));
  return h("bdi", { key: options.key, class: options.class }, options.name ? nameParts(shown) : breakable(shown));
}

/**
 * A notice box.
 * @param {string} tone "danger", "info" or "warning"
 * @param {string} text
 * @param {string} key
 */
export function notice(tone, text, key) {
  return h(
    "div",
    { key, class: `notice notice-${tone}`, role: tone === "danger" ? "alert" : "status" },
    h("span", { class: `icon icon-${tone === "info" ? "info" : "warning"}`, "aria-hidden": "true" }),
    h("span", { class: "notice-text" }, breakable(visibleName(text))),
  );
}

/**
 * The dialog frame shared by the page's dialogs. A locked dialog cannot be
 * closed: clicks outside are ignored and Escape runs `onEscape` (a review
 * stops its running revision). An inactive dialog stands under another one,
 * inert and hidden from assistive technology.
 * @param {{ key: string, heading?: string, onClose: () => void, closeDisabled?: boolean, locked?: boolean, onEscape?: () => void, inactive?: boolean, label?: string }} options
 * @param {...import("./dom.js").Child} body
 */
export function dialog(options, ...body) {
  const close = h(
    "button",
    {
      type: "button",
      class: "dialog-close",
      "aria-label": "Close details",
      disabled: !!options.closeDisabled,
      onclick: () => options.onClose(),
    },
    "×",
  );
  return h(
    "div",
    {
      key: options.key,
      class: "dialog-overlay",
      inert: !!options.inactive,
      "aria-hidden": options.inactive ? "true" : false,
      /** @param {MouseEvent} e */
      onmousedown: (e) => {
        if (e.target !== e.currentTarget) return;
        // The press on the overlay moves no focus: the one the closing gives back stays.
        e.preventDefault();
        if (!options.locked) options.onClose();
      },
    },
    h(
      "div",
      {
        class: "dialog-content",
        role: "dialog",
        "aria-modal": "true",
        "aria-label": options.label ?? options.heading,
        tabindex: "-1",
        /** @param {KeyboardEvent} e */
        onkeydown: (e) => {
          if (e.key === "Escape") {
            e.preventDefault();
            if (!options.locked) options.onClose();
            else options.onEscape?.();
          } else if (e.key === "Tab" && !e.altKey && !e.ctrlKey && !e.metaKey) {
            wrapTab(e);
          }
        },
        /** @param {Element} el */
        ref: (el) => {
          const box = /** @type {HTMLElement & { __opened?: boolean }} */ (el);
          if (!box.__opened) {
            box.__opened = true;
            box.focus();
          }
        },
      },
      // A division, not a header: the page has one banner, its own header.
      options.heading ? h("div", { class: "dialog-header" }, h("h2", {}, options.heading), close) : null,
      h("div", { class: "dialog-body" }, ...body),
      options.heading ? null : close,
    ),
  );
}

const TABBABLE = "a[href], button, input, select, textarea, summary, [tabindex]";

/**
 * The controls that Tab reaches in `box`, in document order.
 * @param {Element} box
 * @returns {HTMLElement[]}
 */
function tabStops(box) {
  return /** @type {HTMLElement[]} */ ([...box.querySelectorAll(TABBABLE)]).filter((el) => {
    if (el.tabIndex < 0 || /** @type {HTMLButtonElement} */ (el).disabled || el.closest("[inert]") || !isShown(el)) return false;
    if (el instanceof HTMLInputElement && el.type === "hidden") return false;
    // A group of radio buttons is one stop: its checked button, else its first.
    if (el instanceof HTMLInputElement && el.type === "radio" && el.name) {
      const group = [...box.querySelectorAll(`input[type="radio"][name="${CSS.escape(el.name)}"]`)];
      const checked = group.find((r) => /** @type {HTMLInputElement} */ (r).checked);
      return checked ? checked === el : group[0] === el;
    }
    return true;
  });
}

/**
 * Tab and Shift+Tab go round inside the open dialog: past its last control
 * to its first, before its first to its last, never out to the page behind
 * it (inert) or to the document itself.
 * @param {KeyboardEvent} e
 */
function wrapTab(e) {
  const box = /** @type {HTMLElement} */ (e.currentTarget);
  const stops = tabStops(box);
  const active = box.ownerDocument.activeElement;
  if (stops.length === 0) {
    e.preventDefault();
    box.focus();
    return;
  }
  const at = active instanceof Node && box.contains(active) ? active : null;
  const before = (/** @type {Node} */ el) => !!at && at !== el && !!(el.compareDocumentPosition(at) & Node.DOCUMENT_POSITION_FOLLOWING);
  const after = (/** @type {Node} */ el) => !!at && at !== el && !!(el.compareDocumentPosition(at) & Node.DOCUMENT_POSITION_PRECEDING);
  if (e.shiftKey) {
    // Nothing before the focus inside the dialog (the box itself counts as before everything).
    if (!at || at === box || !stops.some((el) => before(el))) {
      e.preventDefault();
      stops[stops.length - 1].focus();
    }
  } else if (at && at !== box && !stops.some((el) => after(el))) {
    e.preventDefault();
    stops[0].focus();
  }
}

/**
 * The page's open dialogs, the last one on top: each one under it is inert
 * and hidden from assistive technology, as the page behind them is while
 * `modal` (the caller makes it so), so that Tab and Shift+Tab stay in the
 * top dialog and nothing behind it can be pressed.
 * @param {import("./dom.js").Child[]} nodes dialog nodes, nulls for closed ones
 * @returns {{ dialogs: import("./dom.js").ElementNode[], modal: boolean }}
 */
export function stackDialogs(nodes) {
  const open = /** @type {import("./dom.js").ElementNode[]} */ (nodes.flat(Infinity).filter((n) => !!n && typeof n === "object"));
  const dialogs = open.map((node, i) =>
    i === open.length - 1 ? node : { ...node, props: { ...node.props, inert: true, "aria-hidden": "true" } },
  );
  return { dialogs, modal: dialogs.length > 0 };
}

/**
 * Focuses `el` in the page behind the dialogs while the dialog over it is
 * closing: the next render drops the dialog, but until then everything
 * behind it is inert and would refuse the focus. A dialog still open after
 * that render makes the page inert again.
 * @param {HTMLElement} el
 * @param {FocusOptions} [options]
 */
export function focusBehind(el, options) {
  for (let p = /** @type {Element | null} */ (el); p; p = p.parentElement) {
    if (p.hasAttribute("inert")) p.removeAttribute("inert");
  }
  el.focus(options);
}

/**
 * How soon after the page gave a stop button the focus a key press on it
 * still counts as the second half of the press that started the work (a
 * double press), in milliseconds: as long as a double click.
 */
export const DOUBLE_PRESS_MS = 500;

/** @type {WeakMap<EventTarget, number>} when the page gave each control the focus */
const givenAt = new WeakMap();

/**
 * Gives `el` the focus on the page's own account (not the user's): a stop
 * button focused so ignores the keys of a double press (stopPress).
 * @param {HTMLElement} el
 * @param {FocusOptions} [options]
 */
export function takeFocus(el, options = { preventScroll: true }) {
  givenAt.set(el, performance.now());
  el.focus(options);
}

/**
 * The props of a button that stops the work a press started ("Stop scan",
 * "Stop retry", "Stop"): the press that started the work must not stop it.
 * Where the page moved the focus to it (takeFocus), its keys press it only
 * when they come later than a double press would; a key held down (key
 * repeat) never presses it. Reached by Tab, Shift+Tab or the pointer, it
 * acts at the first press, and a click of the pointer always does. A key
 * press that began on another control never presses a button (the browser
 * clicks on the key's release only where the key went down). While
 * `waiting` (its stop was asked for) it keeps the focus and does nothing
 * (waitingPress).
 * @param {() => void} onPress
 * @param {boolean} [waiting]
 */
export function stopPress(onPress, waiting = false) {
  return {
    ...waitingPress(waiting, () => onPress()),
    /** @param {FocusEvent} e */
    onblur: (e) => {
      if (e.currentTarget) givenAt.delete(e.currentTarget);
    },
    /** @param {KeyboardEvent} e */
    onkeydown: (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const given = e.currentTarget ? givenAt.get(e.currentTarget) : undefined;
      const early = given !== undefined && performance.now() - given < DOUBLE_PRESS_MS;
      if (e.repeat || early) e.preventDefault();
    },
  };
}

/**
 * The props of a control that keeps the focus while it cannot act (a page
 * being read, its own folder chooser open, its stop asked for): it is
 * marked unavailable (aria-disabled) instead of disabled, which would drop
 * the focus, and a press on it then does nothing.
 * @param {boolean} waiting
 * @param {(e: MouseEvent) => void} onPress
 */
export function waitingPress(waiting, onPress) {
  return {
    "aria-disabled": waiting ? "true" : false,
    /** @param {MouseEvent} e */
    onclick: (e) => {
      if (!waiting) onPress(e);
    },
  };
}

/**
 * The buttons of a paging row and the range between them: "Previous …",
 * `range`, "Next …". While the next page is read (`loading`) both stay in
 * place and keep the focus, unavailable (waitingPress); once it is there, a
 * button without a page to go to is disabled and its focus goes to the
 * other one (the same `data-focus-key`).
 * @param {{ key: string, previous: string, next: string, range: import("./dom.js").Child, loading: boolean,
 *   hasPrevious: boolean, hasNext: boolean, onPrevious: () => void, onNext: () => void }} p
 */
export function pagingButtons(p) {
  const button = (/** @type {string} */ label, /** @type {boolean} */ can, /** @type {() => void} */ press) =>
    h("button", { type: "button", "data-focus-key": `paging:${p.key}`, disabled: !p.loading && !can, ...waitingPress(p.loading, () => press()) }, label);
  return [button(p.previous, p.hasPrevious, p.onPrevious), p.range, button(p.next, p.hasNext, p.onNext)];
}

/**
 * True when the focus stands nowhere in particular: on the document body,
 * on an element a render removed, or on the main region, where a focus
 * that had nowhere else to go was put.
 * @param {Document} doc
 */
export function focusNowhere(doc) {
  const active = doc.activeElement;
  return !active || active === doc.body || !active.isConnected || active.id === "workspace-main";
}

/**
 * True when the focus is lost or about to be: it stands nowhere
 * (focusNowhere), or on a control inside `box` that the render just
 * disabled (the browser drops it before the next frame).
 * @param {Element | null} box
 */
export function focusLost(box) {
  const active = document.activeElement;
  return focusNowhere(document) || (!!box && !!active && box.contains(active) && /** @type {HTMLButtonElement} */ (active).disabled === true);
}

/**
 * What holds the focus before a render: the element, the key that names
 * the control that may replace it (`data-focus-key`) and its ancestors.
 * Null when nothing in `root` holds it.
 * @param {Element} root
 * @returns {{ el: HTMLElement, key: string, chain: Element[] } | null}
 */
export function focusPlace(root) {
  const el = root.ownerDocument.activeElement;
  if (!(el instanceof HTMLElement) || !root.contains(el) || el === root) return null;
  /** @type {Element[]} */
  const chain = [];
  for (let p = el.parentElement; p && p !== root; p = p.parentElement) chain.push(p);
  return { el, key: el.getAttribute("data-focus-key") ?? "", chain };
}

/**
 * True when `el` can take the focus: shown, enabled, outside inert parts.
 * @param {Element | null | undefined} el
 * @returns {el is HTMLElement}
 */
const focusable = (el) =>
  el instanceof HTMLElement && isShown(el) && !(/** @type {HTMLButtonElement} */ (el).disabled) && !el.closest("[inert]");

/**
 * After a render: when the control that held the focus went or was
 * disabled (the focus fell to the document body, or would), the focus goes
 * to the control that replaces it (the same `data-focus-key`); else to the
 * home of the view it stood in (the nearest ancestor marked
 * `data-focus-view` or a dialog): the first `data-focus-home` in it, else
 * the element that labels it, else the view itself when it takes the
 * focus; else `last()` (the tree's root row or the main region). A control
 * that is still there but lost the focus gets it back. Nothing moves when
 * something else took the focus meanwhile.
 * @param {{ el: HTMLElement, key: string, chain: Element[] } | null} place from focusPlace before the render
 * @param {() => void} last
 */
export function keepFocus(place, last) {
  if (!place) return;
  const doc = place.el.ownerDocument;
  const active = doc.activeElement;
  if (active && active !== doc.body && active !== place.el) return;
  if (focusable(place.el)) {
    if (active !== place.el) place.el.focus({ preventScroll: true });
    return;
  }
  if (place.key) {
    for (const el of doc.querySelectorAll(`[data-focus-key="${CSS.escape(place.key)}"]`)) {
      if (el !== place.el && focusable(el)) return takeFocus(el);
    }
  }
  for (const view of place.chain) {
    if (!view.isConnected || !(view.hasAttribute("data-focus-view") || view.classList.contains("dialog-content"))) continue;
    const home = [...view.querySelectorAll("[data-focus-home]")].find(focusable);
    const label = view.getAttribute("aria-labelledby");
    const named = label ? doc.getElementById(label) : null;
    const target = home ?? (focusable(named) ? named : view.hasAttribute("tabindex") && focusable(view) ? view : null);
    if (target) return takeFocus(target);
  }
  last();
}

/**
 * Closes an open disclosure menu and returns the focus to its summary,
 * unless a dialog that one of its items opened holds the focus now.
 * @param {Element | null} details
 */
export function closeMenu(details) {
  if (!(details instanceof HTMLDetailsElement) || !details.open) return;
  details.open = false;
  const active = details.ownerDocument.activeElement;
  if (active instanceof Element && active.closest(".dialog-content")) return;
  const summary = details.querySelector("summary");
  if (summary) summary.focus();
}

/**
 * True when `el` is in the document and laid out: not in a hidden view and
 * not in the content of a closed disclosure (which a browser may lay out
 * while it hides it).
 * @param {Element} el
 */
export function isShown(el) {
  if (!el.isConnected || !(el instanceof HTMLElement) || el.offsetParent === null) return false;
  for (let d = el.closest("details"); d; d = d.parentElement?.closest("details") ?? null) {
    const summary = d.querySelector(":scope > summary");
    if (!(/** @type {HTMLDetailsElement} */ (d)).open && !summary?.contains(el)) return false;
  }
  return true;
}

/**
 * The control to give the focus back to when a dialog closes: `control`
 * while it is shown; for an item of a menu that has closed, the menu's
 * summary; else null.
 * @param {Element | null | undefined} control
 * @returns {HTMLElement | null}
 */
export function shownControl(control) {
  if (!control || !control.isConnected) return null;
  if (isShown(control)) return /** @type {HTMLElement} */ (control);
  const menu = control.closest("details.menu");
  const summary = menu && !(/** @type {HTMLDetailsElement} */ (menu)).open ? menu.querySelector(":scope > summary") : null;
  return summary && isShown(summary) ? /** @type {HTMLElement} */ (summary) : null;
}

/**
 * A disclosure menu: Escape closes it (a closed menu leaves Escape to the
 * page); a press on one of its buttons closes it.
 * @param {string} className
 * @param {Record<string, any>} summaryProps
 * @param {import("./dom.js").Child} summary
 * @param {import("./dom.js").Child} panel
 */
export function menu(className, summaryProps, summary, panel) {
  return h(
    "details",
    {
      class: `menu ${className}`,
      /** @param {KeyboardEvent} e */
      onkeydown: (e) => {
        const details = /** @type {HTMLDetailsElement} */ (e.currentTarget);
        if (e.key === "Escape" && details.open) {
          e.preventDefault();
          closeMenu(details);
        }
      },
      /** @param {MouseEvent} e */
      onclick: (e) => {
        const target = /** @type {Element} */ (e.target);
        if (target.closest("button") && !target.closest("summary")) closeMenu(/** @type {Element} */ (e.currentTarget));
      },
    },
    h("summary", summaryProps, summary),
    h("div", { class: "menu-panel" }, panel),
  );
}


/**
 * The disclosure "PDF pages by size": each size with its page count, the
 * same wherever a scan, a folder or a file shows it. Nothing without sizes.
 * @param {[string, unknown][]} sizes the entries of `pdfPagesBySize`
 * @param {{ open?: boolean, key?: string }} [options] `open`: shown open
 */
export function pdfSizes(sizes, options = {}) {
  if (!sizes.length) return null;
  return h(
    "details",
    { key: options.key, class: "paper-sizes", open: options.open ? true : undefined },
    h("summary", {}, "PDF pages by size"),
    h("ul", { class: "size-list" }, sizes.map(([label, n]) => h("li", { key: label }, `${label}: ${formatCount(n)}`))),
  );
}
