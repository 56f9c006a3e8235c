// @ts-check
// The page root: the one state, the routes, start-up, the host events, the
// Finder open drain, the header with the appearance menu, the global notices,
// the close confirmation and the colour theme. The scan flow lives in
// scan.js, the report in report.js; feature modules register through
// registry.js and are imported below, one line each.
//
//   const end = start(rootElement, window);
// `start` sets up the host and the session (createSession), wires the store
// to the page (wireStore: every change paints once; a dialog makes the page
// behind it inert), reads the intake (startUp) and subscribes to the host's
// and the document's events (subscribeEvents); `end()` undoes it all.
import { h, render } from "./dom.js";
import { dialog, focusPlace, keepFocus, menu, notice, shownControl, stackDialogs } from "./ui.js";
import { createHostClient, errorText, hasAppleMarker, subscribe } from "./host.js";
import { hasSlot, registered, slot } from "./registry.js";
import { REPORT_INITIAL, deriveReport, openDocument, reportActions, reportPhase, reportToolbar, reportView } from "./report.js";
import { createPoller, intakeView, runningView, scanActions, takeDestination } from "./scan.js";
import { PAGE_DEFAULTS, createIntakeSerials, createRunner, createSavedQueue, createStore } from "./state.js";
// Feature modules (each registers itself with `extend`):
import "./sample.js";
import "./home.js";
import "./duplicates.js";
import "./export.js";
import "./tree.js";
import "./table.js";
import "./inspector.js";
import "./details.js";
import "./settings.js";
import "./office.js";

const reversedLogo = new URL("./lockup-reversed.svg", import.meta.url).href;

export const THEME_KEY = "quillmere.theme";

/** @param {Window} win */
function storage(win) {
  try {
    return win.localStorage;
  } catch {
    return null;
  }
}

/** @param {Window} win */
export function readTheme(win) {
  try {
    const value = storage(win)?.getItem(THEME_KEY);
    return value === "light" || value === "dark" ? value : "system";
  } catch {
    return "system";
  }
}

/** The light lockup, drawn here so that it follows the theme's colours. */
function lightLogo() {
  return h(
    "svg",
    { class: "logo logo-light", viewBox: "0 0 240 48", width: "120", height: "45", role: "img", "aria-label": "Quillmere" },
    h(
      "g",
      { fill: "none", stroke: "#702d43", "stroke-width": "3", "stroke-linecap": "round", "stroke-linejoin": "round" },
      h("rect", { x: "4", y: "6", width: "30", height: "36", rx: "4" }),
      h("path", { d: "M11 16h16M11 23h16M11 30h10" }),
      h("path", { d: "M28 38l10-10" }),
    ),
    h(
      "text",
      { x: "50", y: "32", fill: "#20262e", "font-family": "DejaVu Sans, sans-serif", "font-size": "22", "font-weight": "600" },
      "Quillmere",
    ),
  );
}

/** @typedef {import("./registry.js").App} App */

/**
 * The page's first state: the host client's mode, the page's own defaults,
 * the stored theme and each feature module's own fields.
 * @param {import("./host.js").HostClient} host
 * @param {Window} win
 * @param {readonly import("./registry.js").Extension[]} extensions
 */
function initialState(host, win, extensions) {
  return Object.assign(
    {
      mode: host.mode,
      route: "home",
      busy: true,
      closing: false,
      defaults: { ...PAGE_DEFAULTS },
      recents: [],
      recentSummaries: {},
      error: "",
      notice: "",
      scenario: "",
      theme: readTheme(win),
      sourceChoices: undefined,
      preparingScan: false,
      progress: undefined,
      closeIntent: undefined,
      officeRefresh: 0,
      document: undefined,
      selected: undefined,
      scope: "files",
      search: "",
      sort: "name",
      descending: false,
      kind: undefined,
      duplicate: undefined,
      reportExport: undefined,
      updatedReportNotExported: false,
      recoveredPath: undefined,
      revising: false,
      recovering: false,
      exporting: false,
      exportCancelling: false,
      ...REPORT_INITIAL,
    },
    ...extensions.map((e) => e.initial ?? {}),
  );
}

/**
 * The host and the session of one page: the host client, the state with its
 * operation runner and saved-read queue, the root bookkeeping, the intake
 * read and the opening of a saved scan. `life.ended` is set when the page ends.
 * @param {Window} win
 * @param {{ ended: boolean }} life
 * @returns {App}
 */
function createSession(win, life) {
  const extensions = registered();
  const sample = extensions.find((e) => e.sample)?.sample;
  const host = createHostClient(win, sample);
  const store = createStore(initialState(host, win, extensions));
  /** @type {App} */
  const app = {
    host,
    store,
    runner: createRunner(store),
    saved: createSavedQueue(host.invoke),
    actions: {},
    root: {
      activeScanId: "",
      serials: createIntakeSerials(),
      reportRefresh: 0,
      keptOpen: null,
      view: null,
      apple: hasAppleMarker(win),
    },
    ended: () => life.ended,
  };

  /**
   * Reads `intake_state` and applies its recents by the serial rule; the
   * defaults too when `withDefaults`.
   * @param {boolean} withDefaults
   */
  app.root.readIntake = async (withDefaults) => {
    const serial = app.root.serials.take();
    const reply = /** @type {any} */ (await host.invoke("intake_state"));
    if (life.ended) return;
    /** @type {Record<string, any>} */
    const update = {};
    if (withDefaults && reply && typeof reply.defaults === "object" && reply.defaults) update.defaults = reply.defaults;
    if (app.root.serials.accept(serial)) {
      update.recents = Array.isArray(reply?.recents) ? reply.recents : [];
      // The settings file could not be written: recent scans are not kept.
      if (typeof reply?.settingsWarning === "string" && reply.settingsWarning !== "") update.notice = reply.settingsWarning;
    }
    store.set(update);
  };

  /**
   * Opens the saved scan at `path` in the report, then reads the recent
   * scans again: the host remembers every scan it opens, so the list read
   * before may name an older revision or miss the scan.
   * @param {string} path
   */
  app.root.openScan = async (path) => {
    const document = await host.invoke("open_scan", { path });
    if (life.ended) return;
    openDocument(app, document, "saved", false);
    app.root.readIntake(false).catch(() => {});
  };

  Object.assign(app.actions, rootActions(app, win), scanActions(app), reportActions(app));
  for (const e of extensions) if (e.actions) Object.assign(app.actions, e.actions(app));
  app.root.drainOpens = createDrain(app);
  return app;
}

/**
 * The root's own actions: the routes, the theme and the close confirmation.
 * @param {App} app
 * @param {Window} win
 */
function rootActions(app, win) {
  const { store, runner, host } = app;
  const scanActive = () => app.root.activeScanId !== "";
  return {
    home() {
      if (scanActive() || runner.running() || runner.flags.closing) return;
      store.set({ route: "home", selected: undefined });
    },
    newScan() {
      if (scanActive()) return Promise.resolve();
      return runner.run(async () => {
        const destination = await takeDestination(app);
        store.set({
          route: "new",
          defaults: { ...store.get().defaults, destination },
          notice: "",
          selected: undefined,
          sourceChoices: undefined,
        });
      });
    },
    /** @param {string} [path] */
    openSaved(path) {
      if (scanActive()) return Promise.resolve();
      return runner.run(async () => {
        const chosen = typeof path === "string" && path ? path : await host.choose("scan");
        if (!chosen) return;
        await app.root.openScan(chosen);
      });
    },
    /** @param {string} theme */
    setTheme(theme) {
      const value = theme === "light" || theme === "dark" ? theme : "system";
      try {
        const s = storage(win);
        if (value === "system") s?.removeItem(THEME_KEY);
        else s?.setItem(THEME_KEY, value);
      } catch {
        // The chosen theme applies until the page closes.
      }
      store.set({ theme: value });
    },
    keepWorking() {
      if (runner.flags.closing || !store.get().closeIntent) return;
      // Once the dialog is gone (paint), the focus goes back where it was.
      app.root.closeFocus = { opener: app.root.closeOpener ?? null };
      app.root.closeOpener = null;
      store.set({ closeIntent: undefined });
    },
    async confirmClose() {
      if (!store.get().closeIntent || runner.flags.closing) return;
      runner.flags.closing = true;
      store.set({ closing: true, error: "" });
      try {
        await host.invoke("stop_and_close");
        app.root.poller.stop();
        app.root.activeScanId = "";
        store.set({ closeIntent: undefined });
      } catch (failure) {
        store.set({ error: errorText(failure) });
      } finally {
        runner.flags.closing = false;
        store.set({ closing: false });
      }
    },
  };
}

/**
 * The Finder open drain: takes the pending open requests one at a time while
 * the page is idle. Returns the function that starts a drain.
 * @param {App} app
 */
function createDrain(app) {
  const { store, runner, host } = app;
  const drain = { running: false, again: false };
  const idle = () => {
    const s = store.get();
    return !app.ended() && !s.busy && !runner.running() && app.root.activeScanId === "" && !s.closing && !runner.flags.closing;
  };
  /** @param {any} reply */
  const runOpen = async (reply) => {
    if (reply.kind === "scan" && typeof reply.path === "string") {
      await runner.run(() => app.root.openScan(reply.path));
      return true;
    }
    if (reply.kind === "folders" && Array.isArray(reply.paths) && reply.paths.length > 0) {
      const paths = reply.paths.filter((/** @type {unknown} */ p) => typeof p === "string");
      await runner.run(async () => {
        const destination = await takeDestination(app);
        store.set({
          route: "new",
          defaults: { ...store.get().defaults, destination, source: paths.length === 1 ? paths[0] : "" },
          sourceChoices: paths.length > 1 ? paths : undefined,
          selected: undefined,
          notice: "",
        });
      });
      return paths.length <= 1;
    }
    return true;
  };
  const drainOpens = async () => {
    if (!app.root.apple || !host.listen) return;
    if (drain.running) {
      drain.again = true;
      return;
    }
    if (!idle() || store.get().sourceChoices) return;
    drain.running = true;
    try {
      while (idle()) {
        // A request taken while an operation started is kept and run first
        // when the page is next idle.
        let reply = app.root.keptOpen;
        app.root.keptOpen = null;
        if (!reply) reply = await host.invoke("take_open_requests");
        if (reply === null || reply === undefined) break;
        if (!idle()) {
          app.root.keptOpen = reply;
          break;
        }
        if (!(await runOpen(reply))) break;
      }
    } catch (failure) {
      if (!app.ended()) store.set({ error: errorText(failure) });
    } finally {
      drain.running = false;
      if (drain.again && !app.ended()) {
        drain.again = false;
        drainOpens();
      }
    }
  };
  return drainOpens;
}

// ------------------------------------------------------------ rendering

/**
 * The state handed to the views: the derived keys of the report and of
 * every feature module.
 * @param {App} app
 * @param {Record<string, any>} s
 */
function viewState(app, s) {
  /** @type {Record<string, any>} */
  const v = { ...s, busy: s.busy || s.closing, reading: false };
  Object.assign(v, deriveReport(app, v));
  for (const e of registered()) {
    if (!e.derive) continue;
    const extra = e.derive(app, v);
    const reading = v.reading || !!extra.reading;
    Object.assign(v, extra, { reading });
  }
  v.pageError = s.error || v.ledgerError || v.typesError || v.filesError || "";
  return v;
}

/**
 * @param {App} app
 * @param {Record<string, any>} s
 * @param {boolean} modal a dialog stands over the page
 */
function header(app, s, modal) {
  const a = app.actions;
  const running = s.route === "running";
  return h(
    "header",
    { class: "app-header", "data-route": s.route, inert: modal },
    h(
      "div",
      { class: "brand" },
      lightLogo(),
      h("img", { class: "logo logo-reversed", src: reversedLogo, alt: "Quillmere", width: "120", height: "45" }),
      h("span", { class: "brand-name" }, "Quillmere"),
    ),
    h(
      "nav",
      { "aria-label": "Quillmere" },
      h(
        "button",
        {
          type: "button",
          class: "nav-recents",
          "aria-current": s.route === "home" && s.recents.length > 0 ? "page" : false,
          disabled: running,
          onclick: () => a.home(),
        },
        h("span", { class: "icon icon-clock", "aria-hidden": "true" }),
        "Recent scans",
      ),
    ),
    menu(
      "appearance",
      { "aria-label": "Appearance settings", title: "Appearance" },
      h("span", { class: "icon icon-theme", "aria-hidden": "true" }),
      [
        h("label", { for: "workspace-appearance" }, "Appearance"),
        h(
          "select",
          {
            id: "workspace-appearance",
            value: s.theme,
            /** @param {Event} e */
            onchange: (e) => a.setTheme(/** @type {HTMLSelectElement} */ (e.target).value),
          },
          h("option", { value: "system" }, "System"),
          h("option", { value: "light" }, "Light"),
          h("option", { value: "dark" }, "Dark"),
        ),
      ],
    ),
    h(
      "div",
      { class: "qmw-actions" },
      !running && s.route !== "home"
        ? menu("more-actions", { "aria-label": "More actions", title: "More actions" }, "More actions", [
            h("button", { type: "button", disabled: s.busy, onclick: () => a.openSaved() }, "Open saved scan"),
            s.route === "report" ? reportToolbar.more(s, a) : null,
            slot("moreActions", s, a, app),
          ])
        : null,
      s.route === "report" ? slot("toolbar.find", s, a, app) : null,
      slot("toolbar.settings", s, a, app),
      s.route === "report" ? reportToolbar.newScan(s, a) : null,
      s.route === "report" ? slot("toolbar.export", s, a, app) : null,
    ),
  );
}

/**
 * The close confirmation, while a close request waits for the user's answer.
 * @param {App} app
 * @param {Record<string, any>} s
 */
function closeDialog(app, s) {
  if (!s.closeIntent) return null;
  return dialog(
    {
      key: "close",
      heading: "Stop and close?",
      onClose: () => app.actions.keepWorking(),
      closeDisabled: s.closing,
      locked: s.closing,
    },
    h("p", { class: "dialog-lead" }, "Finished files are saved first."),
    s.error ? h("p", { class: "dialog-error", role: "alert" }, s.error) : null,
    h(
      "div",
      { class: "dialog-actions" },
      h(
        "button",
        { type: "button", class: "primary", disabled: s.closing, onclick: () => app.actions.confirmClose() },
        s.closing ? "Stopping active work" : "Stop and close",
      ),
      h(
        "button",
        { type: "button", class: "outline", disabled: s.closing, onclick: () => app.actions.keepWorking() },
        "Keep working",
      ),
    ),
  );
}

/**
 * Where the focus goes when the close confirmation was answered with "Keep
 * working" (or dismissed): the control that held it, while it is shown and
 * not under another dialog; else the dialog still open under it; else the
 * tree's root row; else the main region. Without a control, where a focus
 * that has nowhere else to go ends.
 * @param {App} app
 * @param {HTMLElement} rootElement
 * @param {Element | null} opener
 */
function focusAfterClose(app, rootElement, opener) {
  const control = shownControl(opener);
  if (control && !control.closest("[inert]")) {
    control.focus({ preventScroll: true });
    return;
  }
  const boxes = rootElement.querySelectorAll(".dialog-overlay:not([inert]) .dialog-content");
  const top = boxes[boxes.length - 1];
  if (top instanceof HTMLElement) {
    top.focus({ preventScroll: true });
    return;
  }
  if (app.actions.focusTreeRow?.("root")) return;
  rootElement.ownerDocument.getElementById("workspace-main")?.focus({ preventScroll: true });
}

/** @param {Record<string, any>} s */
const phase = (s) => (s.route === "running" ? "counting" : s.route === "report" && s.document ? reportPhase(s) : "empty");

/**
 * The whole page for one view state.
 * @param {App} app
 * @param {Record<string, any>} s
 */
function frame(app, s) {
  const a = app.actions;
  const content =
    s.route === "running"
      ? runningView(s, a, app)
      : s.route === "report"
        ? reportView(s, a, app)
        : intakeView(s, a, app);
  // While a dialog is open, everything outside the top one is inert.
  const { dialogs, modal } = stackDialogs([slot("dialogs", s, a, app), closeDialog(app, s)]);
  return h(
    "div",
    { class: "frame", "data-host": app.host.mode, "data-apple": String(app.root.apple) },
    h("a", { class: "skip-link", href: "#workspace-main", inert: modal }, "Skip to content"),
    header(app, s, modal),
    h(
      "main",
      { id: "workspace-main", class: "workspace", tabindex: "-1", inert: modal },
      s.hideNotices
        ? null
        : h(
            "div",
            { class: "notices" },
            s.pageError ? notice("danger", s.pageError, "error") : null,
            s.notice ? notice("info", s.notice, "notice") : null,
            slot("notices", s, a, app),
          ),
      h(
        "article",
        {
          class: "qmw-app",
          "data-phase": phase(s),
          "data-empty-launch": s.route === "home" && s.recents.length === 0 ? "" : false,
        },
        content,
      ),
      s.route === "home" && hasSlot("home") ? slot("home", s, a, app) : null,
    ),
    dialogs,
  );
}

/** @param {HTMLElement} rootElement @param {string} theme */
function applyTheme(rootElement, theme) {
  const el = rootElement.ownerDocument.documentElement;
  if (theme === "light" || theme === "dark") el.setAttribute("data-qm-theme", theme);
  else el.removeAttribute("data-qm-theme");
}

/**
 * Wires the store to the page: every change runs the modules' `onState` and
 * paints once in the next microtask; a changed route puts a lost focus on the
 * main region, a control that went or was disabled hands its focus on
 * (keepFocus), and an idle page drains the Finder opens. Returns the end of
 * the subscription.
 * @param {App} app
 * @param {HTMLElement} rootElement
 */
function wireStore(app, rootElement) {
  let scheduled = false;
  /** @type {Record<string, any> | null} */
  let shown = null;
  const paint = () => {
    scheduled = false;
    if (app.ended()) return;
    const s = viewState(app, app.store.get());
    const previous = shown;
    shown = s;
    app.root.view = s;
    const held = focusPlace(rootElement);
    render(rootElement, frame(app, s));
    const doc = rootElement.ownerDocument;
    const kept = app.root.closeFocus;
    if (kept && !s.closeIntent) {
      app.root.closeFocus = null;
      focusAfterClose(app, rootElement, kept.opener);
    }
    if (previous && previous.route !== s.route) {
      const active = doc.activeElement;
      // Without scrolling: the header and its toolbar stay in view.
      if (!active || active === doc.body || !active.isConnected) doc.getElementById("workspace-main")?.focus({ preventScroll: true });
    }
    // A pressed control that went or was disabled hands the focus on.
    keepFocus(held, () => focusAfterClose(app, rootElement, null));
    if (
      previous &&
      (previous.busy !== s.busy ||
        previous.reading !== s.reading ||
        previous.closing !== s.closing ||
        previous.route !== s.route ||
        previous.sourceChoices !== s.sourceChoices) &&
      !s.busy &&
      !s.reading &&
      !s.closing
    ) {
      app.root.drainOpens();
    }
  };
  const schedule = () => {
    if (scheduled || app.ended()) return;
    scheduled = true;
    queueMicrotask(paint);
  };
  app.root.paint = paint;
  applyTheme(rootElement, app.store.get().theme);
  return app.store.subscribe((s, previous) => {
    if (s.theme !== previous.theme) applyTheme(rootElement, s.theme);
    for (const e of registered()) if (e.onState) e.onState(app, s, previous);
    schedule();
  });
}

/**
 * The page's start-up: the scan poller and the first intake read.
 * @param {App} app
 */
function startUp(app) {
  app.root.poller = createPoller(app);
  app.root.activeScanId = "";
  app.root.readIntake(true).then(
    () => {
      if (!app.ended()) app.store.set({ busy: false });
    },
    (/** @type {unknown} */ failure) => {
      if (!app.ended()) app.store.set({ busy: false, error: errorText(failure) });
    },
  );
}

/**
 * The host's events, the modules' own start, the pointer press that closes
 * an open menu and the Escape that always reaches the open dialog. Returns
 * the functions that end them.
 * @param {App} app
 * @param {HTMLElement} rootElement
 * @returns {(() => void)[]}
 */
function subscribeEvents(app, rootElement) {
  const { host, store } = app;
  /** @type {(() => void)[]} */
  const stops = [];
  /** @type {Record<string, (payload: unknown) => void>} */
  const handlers = {
    "menu-command": (payload) => {
      if (payload === "new") app.actions.newScan();
      else if (payload === "open") app.actions.openSaved();
    },
    "active-close": (payload) => {
      if (payload !== "app" && payload !== "window") return;
      // The control the confirmation takes the focus from, to give it back.
      if (!store.get().closeIntent) app.root.closeOpener = rootElement.ownerDocument.activeElement;
      store.set({ closeIntent: payload });
    },
    "native-open": () => app.root.drainOpens(),
    "workspace-foreground": () => {},
  };
  for (const [event, handler] of Object.entries(handlers)) {
    if (event === "native-open" && host.mode !== "native") continue;
    const shownFailure = event !== "workspace-foreground";
    stops.push(
      subscribe(
        host,
        event,
        (payload) => {
          handler(payload);
          for (const e of registered()) e.hostEvents?.[event]?.(app, payload);
        },
        shownFailure ? (failure) => store.set({ error: errorText(failure) }) : undefined,
        event === "native-open" ? () => app.root.drainOpens() : undefined,
      ),
    );
  }
  for (const e of registered()) {
    const stop = e.onStart?.(app);
    if (typeof stop === "function") stops.push(stop);
  }

  const doc = rootElement.ownerDocument;
  /** @param {PointerEvent} e */
  const outside = (e) => {
    for (const details of rootElement.querySelectorAll("details.menu[open]")) {
      if (!details.contains(/** @type {Node} */ (e.target))) /** @type {HTMLDetailsElement} */ (details).open = false;
    }
  };
  doc.addEventListener("pointerdown", outside);
  stops.push(() => doc.removeEventListener("pointerdown", outside));

  // Escape always reaches the open dialog, even when the control that had
  // the focus went away with a render and left it on the document body.
  /** @param {KeyboardEvent} e */
  const escape = (e) => {
    if (e.key !== "Escape" || e.defaultPrevented) return;
    const active = doc.activeElement;
    if (active instanceof Element && active.isConnected && active.closest(".dialog-content")) return;
    const boxes = rootElement.querySelectorAll(".dialog-content");
    const top = boxes[boxes.length - 1];
    if (!(top instanceof HTMLElement)) return;
    e.preventDefault();
    top.focus({ preventScroll: true });
    top.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  };
  doc.addEventListener("keydown", escape);
  stops.push(() => doc.removeEventListener("keydown", escape));
  return stops;
}

/**
 * Starts the page in `rootElement`; the returned function ends it.
 * @param {HTMLElement} rootElement
 * @param {Window} win
 */
export function start(rootElement, win) {
  const life = { ended: false };
  const app = createSession(win, life);
  const unsubscribe = wireStore(app, rootElement);
  startUp(app);
  const stops = subscribeEvents(app, rootElement);
  app.root.paint();
  return () => {
    life.ended = true;
    app.root.poller.stop();
    unsubscribe();
    for (const stop of stops) stop();
  };
}

const rootElement = document.getElementById("root");
if (rootElement) start(rootElement, window);
