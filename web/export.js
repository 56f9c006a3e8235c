// @ts-check
// Exporting the open report's results.csv and results.jsonl, the receipt of
// the last export under the summary with its report folder panel, and
// recovering the committed records of a scan that did not complete.
import { breakable, h, icon } from "./dom.js";
import { above0, counted, isExported, isObject, obj, str, visibleName } from "./format.js";
import { errorText } from "./host.js";
import { extend } from "./registry.js";
import { EXCEPTIONS_ID, scanState } from "./report.js";
import { isolated, stopPress, waitingPress } from "./ui.js";

const NOT_SELECTED = "The report folder is no longer selected";
const NOT_PARTIAL = "Open a partial saved scan before recovery.";
const RECOVERING = "Recovering saved results";

/**
 * What the receipt shows.
 * @param {{ origin?: string, reports?: any, notExported: boolean, partialScan: boolean, empty: boolean,
 *   estimates: boolean, uncounted: bigint }} input
 */
export function receiptModel(input) {
  const origin = input.origin;
  const reports = obj(input.reports);
  const error = str(reports.error).trim();
  /** @type {string} */
  let state = "";
  if (origin) {
    /** @type {Record<string, string>} */
    const byState = { cancelled: "stopped", failed: "failed", interrupted: "interrupted", partial: "incomplete" };
    if (reports.state === "complete") state = error ? "incomplete" : "complete";
    else if (Object.hasOwn(byState, str(reports.state))) state = byState[reports.state];
    else if (origin === "manual") state = "incomplete";
  }
  if (!state) state = input.notExported ? "outdated" : "";
  if (!state) return null;
  const exported = state !== "outdated" && isExported(origin, reports);
  const partialExport = exported && (input.partialScan || reports.state === "partial");
  let headline;
  if (state === "outdated") headline = "Updated results not exported";
  else if (partialExport) headline = origin === "automatic" ? "Partial reports exported automatically" : "Partial reports exported";
  else if (origin === "manual") headline = exported ? "Reports exported" : state === "stopped" ? "Export stopped" : "Export incomplete";
  else headline = `${origin === "automatic" ? "Automatic report export" : "Report export"} ${state}`;
  const icon = partialExport ? "export-file" : exported ? "check-circle" : "alert-circle";
  const tone = exported ? "info" : state === "failed" ? "danger" : "warning";
  /** @type {string[]} */
  const notes = [];
  if (exported && origin !== "saved") {
    if (input.empty) notes.push("Reports contain the scan summary only.");
    else {
      if (input.estimates) notes.push("Reports include estimated pages.");
      if (input.uncounted > 0n) {
        notes.push(counted(input.uncounted, "file in this export has no page count.", "files in this export have no page count."));
      }
    }
  }
  const path = exported ? str(reports.path).trim() : "";
  return { state, exported, partialExport, headline, icon, tone, notes: notes.join(" "), error, folder: path ? str(reports.path) : "", again: !exported };
}

/** @param {Record<string, any>} s */
const openScanId = (s) => str(obj(obj(s.document).info).scanId);

extend({
  name: "export",
  initial: { folderFeedback: { path: "", text: "", open: false, opening: false }, exportChoosing: false },
  actions: (app) => {
    const { store, runner, host } = app;
    return {
      exportReports() {
        // Export keeps the focus while its own folder chooser is open, and
        // until the page is no longer busy with it (waitingPress).
        return runner.run(async () => {
          store.set({ exportChoosing: true });
          const folder = await host.choose("export");
          if (!folder) return;
          const scanId = openScanId(store.get());
          store.set({ exporting: true, exportChoosing: false, exportCancelling: false, reportExport: undefined, notice: "" });
          try {
            const reply = await host.invoke("export_saved", { scanId, parent: folder, pathOrder: !!store.get().defaults?.pathOrder });
            const now = store.get();
            if (!app.ended() && openScanId(now) === scanId && isObject(reply)) {
              store.set({
                document: { ...now.document, reports: reply },
                reportExport: { origin: "manual", reports: reply },
                updatedReportNotExported: now.updatedReportNotExported && !isExported("manual", reply),
              });
            }
          } finally {
            store.set({ exporting: false, exportCancelling: false });
          }
        }).finally(() => {
          if (store.get().exportChoosing) store.set({ exportChoosing: false });
        });
      },
      async cancelExport() {
        const s = store.get();
        if (!s.exporting || s.exportCancelling) return;
        store.set({ exportCancelling: true });
        try {
          await host.invoke("cancel_export");
        } catch (failure) {
          if (store.get().exporting) store.set({ error: errorText(failure), exportCancelling: false });
        }
      },
      /** @param {string} path */
      async copyReportPath(path) {
        try {
          if (host.copyText) await host.copyText(path);
          else await navigator.clipboard.writeText(path);
          setFeedback(app, path, { text: "Folder path copied" });
        } catch {
          setFeedback(app, path, { text: "Could not copy. Select the folder path to copy it." });
        }
      },
      /** @param {string} path */
      async openReportFolder(path) {
        const s = store.get();
        const token = s.document?.documentToken;
        if (s.route !== "report" || !token || str(obj(obj(s.reportExport).reports).path) !== path) {
          store.set({ error: NOT_SELECTED });
          return;
        }
        setFeedback(app, path, { opening: true, text: "" });
        try {
          await host.invoke("open_report_folder", { scanId: openScanId(s), documentToken: token, path });
          setFeedback(app, path, { opening: false, text: "Report folder opened" });
        } catch {
          setFeedback(app, path, { opening: false, open: true, text: "Could not open the report folder. You can copy its path." });
        }
      },
      recoverResults() {
        return runner.run(async () => {
          const s = store.get();
          const token = s.document?.documentToken;
          if (!token || obj(s.document.info).state === "completed") throw new Error(NOT_PARTIAL);
          const folder = await host.choose("recovery");
          if (!folder) return;
          store.set({ recovering: true, recoveredPath: undefined, notice: RECOVERING });
          try {
            const reply = obj(await host.invoke("recover_saved", { scanId: openScanId(s), documentToken: token, parent: folder }));
            const now = store.get();
            if (app.ended() || runner.flags.closing || now.document?.documentToken !== token) return;
            const error = str(reply.error);
            const ok = reply.state === "partial" && !error && typeof reply.path === "string" && reply.path !== "";
            store.set({
              recoveredPath: ok ? reply.path : undefined,
              notice: ok ? "Partial results recovered" : reply.state === "cancelled" ? "Recovery stopped" : "Recovery incomplete",
              error: ok ? "" : error,
            });
          } finally {
            // A refusal, or a reply dropped for another document, ends the progress notice too.
            store.set(store.get().notice === RECOVERING ? { recovering: false, notice: "" } : { recovering: false });
          }
        });
      },
      async cancelRecovery() {
        if (!store.get().recovering) return;
        try {
          await host.invoke("cancel_recovery");
        } catch (failure) {
          store.set({ error: errorText(failure) });
        }
      },
      openRecovered() {
        const path = store.get().recoveredPath;
        if (typeof path !== "string" || !path) return Promise.resolve();
        return runner.run(() => app.root.openScan(path));
      },
    };
  },
  slots: {
    "toolbar.export": (s, a) => {
      if (!s.document || !openScanId(s)) return null;
      const receipt = obj(s.reportExport);
      // The receipt shows an export made here or by the scan, not the reports an opened scan carries.
      const exported = !s.exporting && receipt.origin !== "saved" && isExported(receipt.origin, receipt.reports);
      const st = scanState(s);
      // The exception notes tell what the export leaves out.
      const described = { "aria-describedby": st.loaded && !st.empty ? EXCEPTIONS_ID : false };
      // Two buttons told apart, so that a second press of Export never stops
      // the export it started; each hands the focus to the other, and the
      // stop ignores the keys of a double press (stopPress). Each keeps the
      // focus while it waits: Export for its folder chooser, the stop once asked.
      if (s.exporting) {
        return h(
          "button",
          { type: "button", key: "stop-export", class: "primary export", "data-focus-key": "export", ...described, ...stopPress(() => a.cancelExport(), !!s.exportCancelling) },
          "Stop export",
        );
      }
      return h(
        "button",
        {
          type: "button",
          key: "export",
          class: `primary export${exported ? " exported" : ""}`,
          "data-focus-key": "export",
          disabled: !s.exportChoosing && (s.busy || s.ledgerLoading),
          ...described,
          ...waitingPress(!!s.exportChoosing, () => a.exportReports()),
        },
        exported ? icon("check") : null,
        "Export",
      );
    },
    moreActions: (s, a) => {
      if (s.route !== "report" || !s.document) return null;
      const recovered = typeof s.recoveredPath === "string" && s.recoveredPath !== "";
      return [
        s.recovering
          ? h("button", { type: "button", key: "recover", onclick: () => a.cancelRecovery() }, "Cancel recovery")
          : obj(s.document.info).state !== "completed"
            ? h("button", { type: "button", key: "recover", disabled: s.busy || s.reading, onclick: () => a.recoverResults() }, "Recover saved scan")
            : null,
        recovered ? h("button", { type: "button", key: "recovered", disabled: s.busy, onclick: () => a.openRecovered() }, "Open recovered scan") : null,
      ];
    },
    receipt: (s, a, app) => {
      if (!s.document || s.ledgerLoading) return null;
      const info = obj(s.document.info);
      const st = scanState(s);
      const p = obj(obj(s.ledger).pageCounts);
      const origin = obj(s.reportExport).origin;
      const model = receiptModel({
        origin,
        reports: obj(s.reportExport).reports,
        notExported: !s.exporting && !!s.updatedReportNotExported,
        partialScan: info.state !== "completed" || info.coverage === "partial",
        empty: st.empty,
        estimates: above0(obj(p.estimated).files),
        // The summary's own excluded figure, so that the receipt and the
        // exception line agree; none when the count relationships failed.
        uncounted: st.failed || st.excluded === null || st.excluded === undefined ? 0n : st.excluded,
      });
      if (!model) return null;
      const panel = !!model.folder;
      const moved = panel && !st.empty && !!model.notes;
      return h(
        "section",
        { class: "receipt", "data-state": model.state, "data-exported": String(model.exported && !model.partialExport) },
        h(
          "div",
          { class: `notice notice-${model.tone}`, role: "status" },
          h("span", { class: `icon icon-${model.icon}`, "aria-hidden": "true" }),
          h(
            "span",
            { class: "notice-text" },
            h("strong", {}, model.headline),
            !moved && model.notes ? h("span", { class: "receipt-notes" }, " ", model.notes) : null,
            model.error ? h("span", { class: "receipt-error" }, " ", breakable(visibleName(model.error))) : null,
          ),
        ),
        panel ? folderPanel(s, a, app, model.folder, moved ? model.notes : "") : null,
        model.again
          ? h(
              "button",
              {
                type: "button",
                class: "secondary",
                "data-focus-key": "export",
                disabled: !s.exportChoosing && (s.busy || s.exporting || s.closing),
                ...waitingPress(!!s.exportChoosing, () => a.exportReports()),
              },
              "Export again",
            )
          : null,
      );
    },
  },
});

/**
 * @param {import("./registry.js").App} app
 * @param {string} path
 * @param {Record<string, any>} change
 */
function setFeedback(app, path, change) {
  const current = app.store.get().folderFeedback;
  const base = current.path === path ? current : { path, text: "", open: false, opening: false };
  app.store.set({ folderFeedback: { ...base, ...change } });
}

/**
 * The report folder panel of one export folder.
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {import("./registry.js").App} app
 * @param {string} path
 * @param {string} notes
 */
function folderPanel(s, a, app, path, notes) {
  const f = s.folderFeedback.path === path ? s.folderFeedback : { text: "", open: false, opening: false };
  const canOpen = app.host.mode === "native" && !!s.document?.documentToken;
  return h(
    "div",
    { key: `folder:${path}`, class: "report-folder" },
    canOpen
      ? h("button", { type: "button", class: "secondary", disabled: !!f.opening, onclick: () => a.openReportFolder(path) }, "Open report folder")
      : null,
    h(
      "details",
      {
        key: `folder-details:${path}`,
        class: "report-folder-details",
        // Opened once when opening the folder failed; the user's own toggle stays.
        /** @param {Element} el */
        ref: (el) => {
          const d = /** @type {HTMLDetailsElement & { __failure?: string }} */ (el);
          if (f.open && d.__failure !== f.text) {
            d.__failure = f.text;
            d.open = true;
          }
        },
      },
      h("summary", {}, canOpen ? "Report details" : "Report folder"),
      h("p", {}, "results.csv and results.jsonl"),
      notes ? h("p", { class: "receipt-notes" }, notes) : null,
      h("p", { class: "report-folder-path" }, isolated(path)),
      h("button", { type: "button", onclick: () => a.copyReportPath(path) }, "Copy folder path"),
    ),
    h("p", { class: "report-folder-feedback", role: "status" }, f.text),
  );
}
