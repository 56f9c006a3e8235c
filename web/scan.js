// @ts-check
// One scan in the page: the intake panel with its settings chips, the start
// (results folder, folder check, start request), the progress poller, the
// running view and the hand-over of the finished saved scan to the report.
//
//   Object.assign(actions, scanActions(app));   // chooseAndScan, selectSource, startScan, cancelScan
//   runningView(s, actions, app)                 // route "running"; slot "running.tree" below it
//   intakeView(s, actions, app)                  // routes "home" and "new"
// The chips open the settings dialog only when an `openSettings(page)`
// action is registered; otherwise they are plain labels.
import { h } from "./dom.js";
import { errorText } from "./host.js";
import { counted, formatCount, lastComponent, validCountingProfile, visibleName, wordShortText } from "./format.js";
import { slot } from "./registry.js";
import { openDocument } from "./report.js";
import { focusNowhere, isolated, stopPress, takeFocus } from "./ui.js";

export const POLL_INTERVAL_MS = 100;

/**
 * The destination a new scan uses: the defaults' own, else the host's
 * results folder.
 * @param {import("./registry.js").App} app
 */
export async function takeDestination(app) {
  const current = app.store.get().defaults?.destination;
  if (typeof current === "string" && current !== "") return current;
  const reply = await app.host.invoke("results_folder");
  return typeof reply === "string" ? reply : "";
}

/**
 * The scan poller: one `scan_update` at a time, the next 100 ms after the
 * reply; replies for another scan id, or after a stop, are dropped.
 * @param {import("./registry.js").App} app
 */
export function createPoller(app) {
  /** @type {string | null} */
  let scanId = null;
  let outstanding = false;
  /** @type {ReturnType<typeof setTimeout> | null} */
  let timer = null;
  const poll = () => {
    timer = null;
    if (scanId === null || outstanding) return;
    const id = scanId;
    outstanding = true;
    app.host.invoke("scan_update", { scanId: id }).then(
      (reply) => {
        if (scanId !== id) return;
        const r = /** @type {any} */ (reply);
        if (!r || typeof r !== "object" || r.scanId !== id) return;
        if (r.progress !== undefined && r.progress !== null) receiveProgress(app, r);
        else {
          stop();
          receiveTerminal(app, r);
        }
      },
      (failure) => {
        if (scanId === id && !app.ended()) app.store.set({ error: errorText(failure) });
      },
    ).finally(() => {
      if (scanId !== id) return;
      outstanding = false;
      if (scanId !== null && timer === null) timer = setTimeout(poll, POLL_INTERVAL_MS);
    });
  };
  const stop = () => {
    scanId = null;
    outstanding = false;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    /** @param {string} id */
    start(id) {
      stop();
      scanId = id;
      poll();
    },
    stop,
    polling: () => scanId,
  };
}

/**
 * @param {import("./registry.js").App} app
 * @param {any} reply
 */
function receiveProgress(app, reply) {
  if (app.ended() || reply.scanId !== app.root.activeScanId) return;
  app.store.set({ progress: reply.progress });
}

/**
 * @param {import("./registry.js").App} app
 * @param {any} reply
 */
function receiveTerminal(app, reply) {
  if (app.ended() || reply.scanId !== app.root.activeScanId) return;
  app.root.activeScanId = "";
  const document = reply.document;
  if (document && typeof document === "object") openDocument(app, document, "automatic", false);
  else app.store.set({ route: "new" });
  const s = app.store.get();
  app.store.set({
    busy: false,
    progress: undefined,
    notice: "",
    error: typeof reply.error === "string" ? reply.error : "",
    officeRefresh: (s.officeRefresh ?? 0) + 1,
  });
  if (app.host.mode === "native") {
    app.root.readIntake(false).catch(() => {
      if (!app.ended()) app.store.set({ notice: "Recent scans could not refresh. Open the saved scan to review it." });
    });
  }
}

/**
 * Starts counting with `request` (a copy of the scan defaults).
 * @param {import("./registry.js").App} app
 * @param {Record<string, any>} request
 */
async function startWith(app, request) {
  const { store, host } = app;
  store.set({ preparingScan: true });
  try {
    if (!request.destination) {
      const folder = await host.invoke("results_folder");
      request = { ...request, destination: typeof folder === "string" ? folder : "" };
      if (store.get().route === "new") store.set({ defaults: request });
    }
    const checked = /** @type {any} */ (
      await host.invoke("validate_locations", { source: request.source, destination: request.destination })
    );
    if (!checked || typeof checked.source !== "string" || !checked.source || typeof checked.destination !== "string" || !checked.destination) {
      throw new Error("Choose valid source and results folders.");
    }
    const started = /** @type {any} */ (await host.invoke("start_scan", { request }));
    const scanId = started && typeof started.scanId === "string" ? started.scanId : "";
    if (!scanId) throw new Error("The scan did not start.");
    app.root.activeScanId = scanId;
    store.set({
      route: "running",
      document: undefined,
      defaults: request,
      progress: undefined,
      reportExport: undefined,
      updatedReportNotExported: false,
      notice: "",
    });
    app.root.poller.start(scanId);
  } finally {
    store.set({ preparingScan: false });
  }
}

/** @param {import("./registry.js").App} app */
export function scanActions(app) {
  const { store, runner, host } = app;
  const active = () => app.root.activeScanId !== "";
  return {
    startScan() {
      if (active()) return Promise.resolve();
      return runner.run(() => startWith(app, { ...store.get().defaults }));
    },
    chooseAndScan() {
      if (active()) return Promise.resolve();
      return runner.run(async () => {
        const path = await host.choose("source");
        if (!path) return;
        const request = { ...store.get().defaults, source: path };
        const fromReport = store.get().route === "report";
        const showNew = () =>
          store.set({ route: "new", defaults: request, notice: "", selected: undefined, sourceChoices: undefined });
        if (!fromReport) showNew();
        try {
          await startWith(app, request);
        } catch (failure) {
          if (fromReport) showNew();
          throw failure;
        }
      });
    },
    /** @param {string} path */
    selectSource(path) {
      const s = store.get();
      if (!Array.isArray(s.sourceChoices) || !s.sourceChoices.includes(path)) return;
      store.set({ defaults: { ...s.defaults, source: path }, sourceChoices: undefined });
    },
    cancelScan() {
      return runner.run(async () => {
        const id = app.root.activeScanId;
        if (!id) return;
        const exporting = store.get().progress?.phase === "exporting";
        await host.invoke(exporting ? "cancel_export" : "cancel_scan");
        if (app.root.activeScanId === id) {
          store.set({ notice: exporting ? "Stopping automatic export" : "Stopping scan. Completed records are being saved." });
        }
      });
    },
  };
}

// ---------------------------------------------------------------- running view

/** @param {unknown} v */
const finiteNumber = (v) => typeof v === "number" && Number.isFinite(v);

/**
 * The running view's texts from the newest progress.
 * @param {any} progress
 * @param {string} source
 */
export function runningTexts(progress, source) {
  const p = progress && typeof progress === "object" ? progress : null;
  const exporting = p?.phase === "exporting";
  const caption = exporting ? "Exporting reports" : p ? "Counting files" : "Finding files";
  /** @type {string} */
  let position = "";
  /** @type {number | null} */
  let fraction = null;
  /** @type {[number, number] | null} */
  let meter = null;
  if (p && !exporting) {
    const found = p.filesFound;
    const done = p.filesProcessed;
    if (
      p.discoveryFinished === true &&
      p.discoveryCoverage === "complete" &&
      finiteNumber(found) &&
      found > 0 &&
      finiteNumber(done) &&
      done >= 0 &&
      done <= found
    ) {
      position = `${formatCount(done)} of ${formatCount(found)} files`;
      fraction = done / found;
      meter = [done, found];
    } else if (finiteNumber(done) && done >= 0) {
      position = counted(done, "file checked", "files checked");
    }
  }
  const active = !exporting && p && typeof p.activePath === "string" ? lastComponent(p.activePath) : "";
  const current = active || lastComponent(source);
  return { caption, position, fraction, meter, current, exporting };
}

/**
 * The Stop button takes the focus once, when it is first drawn and the
 * control that started the scan went with the view it stood in (the focus
 * is nowhere, or on the main region where a change of route leaves it).
 * @param {HTMLElement} el
 */
function stopTakesFocus(el) {
  const button = /** @type {HTMLButtonElement & { __focused?: boolean }} */ (el);
  if (button.__focused) return;
  button.__focused = true;
  if (focusNowhere(document)) takeFocus(button);
}

/**
 * The running view. Its parts that come and go with the progress (the
 * position, the meter) keep their places, so the Stop button after them is
 * never made anew and keeps the focus.
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {import("./registry.js").App} app
 */
export function runningView(s, a, app) {
  const t = runningTexts(s.progress, s.defaults?.source ?? "");
  return h(
    "section",
    { class: "running", "aria-label": "Scan summary" },
    h("h1", { class: "visually-hidden" }, "Scan in progress"),
    h("p", { class: "running-caption", role: "status" }, t.caption),
    t.position ? h("p", { class: "running-position" }, t.position) : null,
    t.meter
      ? h("div", { class: "meter", "aria-hidden": "true" }, h("div", { class: "meter-fill", style: `width: ${(t.fraction ?? 0) * 100}%` }))
      : null,
    t.meter
      ? h("progress", { class: "visually-hidden", "aria-label": "Scan progress", max: String(t.meter[1]), value: String(t.meter[0]) })
      : null,
    t.current ? h("p", { class: "running-current" }, isolated(t.current)) : null,
    h(
      "button",
      // Unavailable, not disabled, while its stop is asked for: it keeps the focus.
      { type: "button", class: "secondary stop", ...stopPress(() => a.cancelScan(), !!s.busy), ref: stopTakesFocus },
      t.exporting ? "Stop automatic export" : "Stop scan",
    ),
    t.exporting ? null : slot("running.tree", s, a, app),
  );
}

// ---------------------------------------------------------------- intake panel

/**
 * The settings chips' texts and the settings page each opens.
 * @param {Record<string, any>} defaults
 * @returns {[string, string][]}
 */
export function chipTexts(defaults) {
  const d = defaults ?? {};
  return [
    [d.includeZip === false ? "ZIPs: Skipped" : "ZIPs: Included", "zip"],
    [`Word: ${wordShortText(d.wordProfile)}`, "word"],
    [`Sheets: ${spreadsheetChipLabel(d)}`, "spreadsheet"],
    [(d.automaticReports ? "Auto-export on" : "Manual export") + (d.duplicates ? " · Duplicates on" : ""), "list"],
  ];
}

/**
 * The spreadsheet chip's label, by the counting mode.
 * @param {Record<string, any>} d
 */
function spreadsheetChipLabel(d) {
  const profile = d.spreadsheetCountingProfile;
  if (profile === undefined || profile === null) return "Estimate";
  if (!validCountingProfile(profile)) return "Custom";
  return profile.mode === "localOfficeLayout" ? "Microsoft Excel" : profile.mode === "onePagePerTab" ? "1 page/tab" : "Estimate";
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {import("./registry.js").App} _app
 */
export function intakeView(s, a, _app) {
  const source = s.route === "new" ? String(s.defaults?.source ?? "") : "";
  const selected = source !== "";
  const chips = chipTexts(s.defaults);
  return h(
    "section",
    { class: "intake", "aria-label": "Start a scan" },
    selected
      ? h("h1", { class: "intake-title", title: visibleName(source) }, isolated(lastComponent(source) || "Saved scan"))
      : h("h1", { class: "intake-title" }, "New scan"),
    selected
      ? null
      : h("p", { class: "privacy" }, h("span", { class: "icon icon-shield", "aria-hidden": "true" }), "Files stay on this device."),
    h(
      "div",
      { class: "intake-actions" },
      selected
        ? h(
            "button",
            {
              type: "button",
              class: "primary count",
              disabled: s.busy,
              "aria-label": s.preparingScan ? "Starting scan" : "Count pages and files",
              onclick: () => a.startScan(),
            },
            s.preparingScan ? [h("span", { class: "spinner", "aria-hidden": "true" }), "Starting scan…"] : "Count pages",
          )
        : null,
      s.preparingScan ? h("span", { class: "visually-hidden", role: "status" }, "Starting scan") : null,
      h(
        "button",
        { type: "button", class: selected ? "secondary" : "primary", disabled: s.busy, onclick: () => a.chooseAndScan() },
        selected ? "Change folder" : "Choose folder",
      ),
      s.route === "home"
        ? h("button", { type: "button", class: "secondary", disabled: s.busy, onclick: () => a.openSaved() }, "Open saved scan")
        : null,
    ),
    h(
      "div",
      { class: "chips", role: "group", "aria-label": "Active scan settings" },
      chips.map(([text, page]) =>
        typeof a.openSettings === "function"
          ? h("button", { type: "button", class: "chip", key: page, onclick: (/** @type {MouseEvent} */ e) => a.openSettings(page, e.currentTarget) }, text)
          : h("span", { class: "chip", key: page }, text),
      ),
    ),
    s.route === "new" && Array.isArray(s.sourceChoices)
      ? h(
          "div",
          { class: "source-choices" },
          s.sourceChoices.map((/** @type {string} */ path) =>
            h(
              "button",
              { type: "button", key: path, class: "source-choice", disabled: s.busy, onclick: () => a.selectSource(path) },
              h("span", { class: "icon icon-folder", "aria-hidden": "true" }),
              isolated(path),
            ),
          ),
        )
      : null,
  );
}
