// @ts-check
// Shared widgets of the page's views: names and paths, notice boxes, the
// dialog frame and the disclosure menus. Built from dom.js; no state of
// their own.
//
//   isolated(record.relativePath)         // a path; isolated(name, { name: true }) for a file name
//   notice("danger", text, "error")
//   dialog({ key: "review", heading: "Review files", onClose, locked: false, onEscape }, ...body)
//   const { dialogs, modal } = stackDialogs([reviewNode, settingsNode]);   // the page behind inert while `modal`
//   focusBehind(opener);                 // the focus back to the page while a dialog is closing
//   menu("more-actions", { "aria-label": "More actions" }, "More actions", items)
//   pdfSizes(pdfPagesBySize(paperSizes, pdfPages), { open: true })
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
 * How soon after a stop button took the focus a key press on it still
 * counts as the second half of the press that started the work (a double
 * press), in milliseconds: as long as a double click.
 */
export const DOUBLE_PRESS_MS = 500;

/** @type {WeakMap<EventTarget, number>} when each stop button took the focus */
const focusedAt = new WeakMap();

/**
 * The props of a button that stops the work a press started and that takes
 * the focus while that work runs ("Stop scan", "Stop retry", "Stop"): the
 * press that started the work must not stop it. Its keys press it only
 * when the key went down on it, was not held (key repeat) and came later
 * than a double press would; a click of the pointer always does. A key
 * press that began on another control never presses a button (the browser
 * clicks on the key's release only where the key went down).
 * @param {() => void} onPress
 */
export function stopPress(onPress) {
  return {
    /** @param {FocusEvent} e */
    onfocus: (e) => {
      if (e.currentTarget) focusedAt.set(e.currentTarget, performance.now());
    },
    /** @param {KeyboardEvent} e */
    onkeydown: (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      const since = e.currentTarget ? performance.now() - (focusedAt.get(e.currentTarget) ?? -Infinity) : Infinity;
      if (e.repeat || since < DOUBLE_PRESS_MS) e.preventDefault();
    },
    onclick: () => onPress(),
  };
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
