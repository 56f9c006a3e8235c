// @ts-check
// One file, folder or the whole scan looked at closely: the inspector pane
// beside the tree, the details of an expanded review row, and the actions
// that change a saved scan (count as one page, set pages, do not count, mark
// reviewed, undo, retry, unlock a PDF, workbook or document). Every change
// is answered with the document of a new revision, which replaces the open
// one.
//
//   await a.correctRecord(record, { kind: "assigned", pages: "7" });   // rejects with a message
//   await a.retryRecord(record, password);                             // password undefined: none sent
//   a.reviewDetails(record, v, a, app)                                 // nodes of an expanded review row
//
// The PDF password lives only in the form's input: it is read when the form
// is submitted, the field is emptied at once, and it never enters the page
// state, a log or the page error.
import { h, icon } from "./dom.js";
import {
  BASES,
  BASIS_LABELS,
  above0,
  counted,
  durationText,
  effectivePageCount,
  formatCount,
  gridAssumptions,
  isBlocked,
  isExported,
  isMediaFile,
  isObject,
  isUncertain,
  isUnscannedLocation,
  isZipContainer,
  isZipFile,
  list,
  methodLabel,
  obj,
  outcomeExplanation,
  outcomeLabel,
  outcomeText,
  pageFigure,
  pdfPagesBySize,
  recordFileName,
  recordTone,
  reviewStatusText,
  settingsSection,
  sheetGridLines,
  splitName,
  str,
  toBig,
  validMediaDuration,
  visibleName,
  wordLabel,
} from "./format.js";
import { errorText } from "./host.js";
import { extend } from "./registry.js";
import { basisSegments, headline, openDocument, scanState } from "./report.js";
import { LatestRead, snapshotKey } from "./state.js";
import { locationId, recordId } from "./tree.js";
import { focusBehind, focusLost, isolated, pdfSizes, stopPress, takeFocus } from "./ui.js";

/** @typedef {import("./registry.js").App} App */

export const WAIT = "Wait for the current operation";
export const CHANGED = "The saved scan changed. Open it again.";
export const BAD_PAGES = "Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807";
export const BAD_PASSWORD = "Password is too long or contains an unsupported character";
// What a revision the user stopped reports, in place of the service's text
// for a stopped revision.
export const STOPPED = Object.freeze({ unlock: "Unlock stopped", retry: "Retry stopped", correction: "Correction stopped" });
// Why an unlock or a retry did nothing: the chooser of the scan's folder,
// which the service opens when it cannot reach that folder, was dismissed.
export const NEEDS_FOLDER = Object.freeze({ unlock: "Unlock needs the scan's folder", retry: "Retry needs the scan's folder" });
const MAX_PAGES = (1n << 63n) - 1n;
const COPIED_MS = 1800;

/**
 * The pages of a "Set pages" form as the decimal text to send, or null.
 * @param {unknown} value
 */
export function pagesToSend(value) {
  if (typeof value === "number") return Number.isSafeInteger(value) && value >= 1 ? String(value) : null;
  if (typeof value !== "string" || !/^[0-9]{1,32}$/.test(value)) return null;
  const n = BigInt(value);
  return n >= 1n && n <= MAX_PAGES ? n.toString() : null;
}

/**
 * True when a password may be sent: at most 1024 UTF-8 bytes, no NUL.
 * @param {string} password
 */
export const passwordAllowed = (password) => new TextEncoder().encode(password).length <= 1024 && !password.includes("\0");

/**
 * The actions a file record offers.
 * @param {any} record
 * @param {boolean} retry retry is available
 */
export function availability(record, retry = true) {
  const status = str(record.status);
  const name = recordFileName(record);
  const ext = /\.([A-Za-z0-9_-]{1,32})$/.exec(name);
  const uncertain = isUncertain(record);
  const corrected = isObject(record.correction);
  const count = effectivePageCount(record);
  return {
    canUnlock: retry && status === "passwordRequired",
    canRetry: retry && status !== "archiveExpanded",
    uncertain,
    corrected,
    adjustable: !corrected && !uncertain && !isZipFile(record),
    extension: ext ? ext[1].toLowerCase() : "",
    pageSettings: !isZipFile(record) && (/\.(doc|docx|docm)$/i.test(name) || count?.basis === "estimated" || isObject(obj(record.metrics).xlsx)),
  };
}

const WORKBOOKS = new Set(["xlsx", "xlsm", "xlsb", "xls", "ods"]);

/**
 * What the unlock of a locked file names it by: its extension.
 * @param {any} record
 * @returns {"pdf" | "workbook" | "document"}
 */
export function lockedKind(record) {
  const extension = splitName(recordFileName(record)).extension.toLowerCase();
  return extension === "pdf" ? "pdf" : WORKBOOKS.has(extension) ? "workbook" : "document";
}

/** The pane's unlock button and its password field, by the file's kind. */
const UNLOCK_TEXTS = {
  pdf: { action: "Unlock PDF", field: "PDF Password" },
  workbook: { action: "Unlock workbook", field: "Workbook password" },
  document: { action: "Unlock document", field: "Document password" },
};

/**
 * The inspector's bookkeeping on the app.
 * @param {App} app
 */
function local(app) {
  if (!app.root.inspector) {
    app.root.inspector = {
      /** @type {{ target: string, kind: "password" | "pages", value: string } | null} */
      form: null,
      pending: false,
      error: "",
      /** the pane the error was raised in, and the pane shown last */
      errorPane: "",
      shownPane: "",
      copied: "",
      /** @type {ReturnType<typeof setTimeout> | null} */
      copiedTimer: null,
      /** the focus stays in the pane while its action runs */
      holdFocus: false,
      /** after a dismissed folder chooser: the typed password back in its field, or the action that ran */
      /** @type {{ password?: string, action?: string } | null} */
      refocus: null,
      sheets: new LatestRead((command, args) => app.saved.send(command, /** @type {Record<string, unknown>} */ (args)), () => app.store.refresh()),
      /** review rows: the open form, the running unlock, the password error */
      /** @type {{ row: string, kind: "password" | "pages", value: string } | null} */
      rowForm: null,
      unlocking: "",
      stopped: false,
      passwordError: "",
      key: "",
      /** @type {unknown} the review target the row form belongs to */
      reviewTarget: undefined,
    };
  }
  return app.root.inspector;
}

/**
 * The inspector's target key.
 * @param {any} target
 * @param {Record<string, any>} s
 */
export function targetKey(target, s) {
  const t = obj(target);
  if (t.kind === "file") return `file:${t.record.recordIndex ?? t.record.fileId}:${str(obj(s.document).documentToken)}`;
  if (t.kind === "folder") return `folder:${str(obj(t.location).path)}:${list(obj(t.location).archives).join("/")}`;
  return "root";
}

// ------------------------------------------------------------------ actions

/** @param {App} app */
function inspectorActions(app) {
  const { store, runner } = app;
  /**
   * One revision: a correction or a retry answered by a new document.
   * @param {"saved_correction" | "retry_saved"} command
   * @param {any} record
   * @param {Record<string, unknown>} extra
   */
  const revise = async (command, record, extra) => {
    const s = store.get();
    const doc = s.document;
    const scanId = str(obj(obj(doc).info).scanId);
    if (!doc || !doc.documentToken || (app.root.activeScanId ?? "") !== "" || runner.running() || runner.flags.closing || s.closing) {
      throw new Error(WAIT);
    }
    const token = doc.documentToken;
    const withPassword = "password" in extra;
    /** @type {unknown} */
    let failure = null;
    let result = false;
    await runner.run(async () => {
      local(app).stopped = false;
      store.set({ revising: true });
      const wanted = () => store.get().document?.documentToken === token && !runner.flags.closing;
      try {
        // The revision's own test decides once its reply is there: a saved
        // scan that changed meanwhile is "changed", not a replaced read.
        const reply = await app.saved.send(
          command,
          { request: { scanId, documentToken: token, recordIndex: record.recordIndex ?? record.fileId, ...extra } },
          wanted,
          false,
        ).catch((/** @type {unknown} */ e) => {
          throw wanted() ? e : new Error(CHANGED);
        });
        if (!reply) return;
        const now = store.get();
        if (!wanted()) throw new Error(CHANGED);
        const next = obj(reply);
        const old = obj(now.document);
        const notExported =
          str(obj(next.info).scanId) === scanId &&
          (next.path !== old.path || obj(next.info).revision !== obj(old.info).revision) &&
          (!!now.updatedReportNotExported || isExported(obj(now.reportExport).origin, obj(now.reportExport).reports));
        openDocument(app, reply, null, notExported);
        if (typeof app.root.readIntake === "function") app.root.readIntake(false).catch(() => {});
        result = true;
      } catch (e) {
        failure = e;
        if (local(app).stopped) failure = command === "saved_correction" ? STOPPED.correction : withPassword ? STOPPED.unlock : STOPPED.retry;
      } finally {
        store.set({ revising: false });
      }
    });
    if (failure !== null) {
      if (!withPassword) store.set({ error: errorText(failure) });
      throw failure;
    }
    return result;
  };
  return {
    /**
     * @param {any} record
     * @param {any} decision
     */
    async correctRecord(record, decision) {
      let d = decision;
      if (isObject(decision) && decision.kind === "assigned") {
        const pages = pagesToSend(decision.pages);
        if (pages === null) throw new Error(BAD_PAGES);
        d = { kind: "assigned", pages };
      }
      return revise("saved_correction", record, { decision: d });
    },
    /**
     * @param {any} record
     * @param {string | undefined} password
     */
    async retryRecord(record, password) {
      if (password !== undefined && !passwordAllowed(password)) throw new Error(BAD_PASSWORD);
      return revise("retry_saved", record, password === undefined ? {} : { password });
    },
    cancelRevision() {
      // One stop for each revision, however often it is asked for.
      if (!store.get().revising || local(app).stopped) return;
      local(app).stopped = true;
      app.host.invoke("cancel_revision").catch((failure) => store.set({ error: errorText(failure) }));
    },
    nextSheetDetails() {
      const s = store.get();
      const next = toBig(obj(app.root.view?.sheetDetails).nextOffset);
      if (next === null || app.root.view?.sheetDetails?.loading) return;
      store.set({ sheetBack: [...list(s.sheetBack), Number(s.sheetOffset) || 0], sheetOffset: Number(next) });
    },
    previousSheetDetails() {
      const s = store.get();
      const back = list(s.sheetBack);
      if (!back.length) return;
      store.set({ sheetOffset: back[back.length - 1], sheetBack: back.slice(0, -1) });
    },
    /** @param {any} record */
    selectFile: (record) => store.set({ selected: record ?? undefined, sheetOffset: 0, sheetBack: [] }),
    /**
     * @param {string} target
     * @param {"password" | "pages"} kind
     * @param {string} value
     */
    openInspectorForm(target, kind, value) {
      const l = local(app);
      l.form = { target, kind, value };
      l.error = "";
      store.refresh();
    },
    closeInspectorForm() {
      const l = local(app);
      l.form = null;
      l.error = "";
      store.refresh();
    },
    /**
     * Runs one inspector action: pending while it runs, its failure in the
     * pane. The focus stays in the pane meanwhile (paneFocus). In "All
     * files" the focus then goes to the record's row of the new revision,
     * else to the pane's heading. An unlock or a retry whose folder chooser
     * was dismissed (the service answers nothing) says so and keeps the
     * form with the typed password, or the focus on the action.
     * @param {() => Promise<unknown>} action
     * @param {any} [record] the file the action changes
     * @param {{ unlock?: string, retry?: boolean }} [how] an unlock with the password sent, or a retry
     */
    async inspectorAct(action, record, how = {}) {
      const l = local(app);
      if (l.pending) return;
      l.pending = true;
      l.error = "";
      // A message belongs to the pane whose action raised it.
      l.errorPane = l.shownPane;
      const active = document.activeElement;
      l.holdFocus = active instanceof Element && !!active.closest(".inspector");
      store.refresh();
      try {
        const changed = await action();
        if (changed === false && (how.unlock !== undefined || how.retry)) {
          l.error = how.unlock !== undefined ? NEEDS_FOLDER.unlock : NEEDS_FOLDER.retry;
          l.refocus = how.unlock !== undefined ? { password: how.unlock } : { action: "retry" };
          return;
        }
        l.form = null;
        if (changed === true && record && store.get().workbenchView === "files") app.actions.focusFileRow?.(record);
      } catch (failure) {
        l.error = errorText(failure).replace(/^Error: /, "");
      } finally {
        l.pending = false;
        store.refresh();
      }
    },
    /**
     * @param {string} text
     * @param {string} mark
     */
    async copyPath(text, mark) {
      const l = local(app);
      try {
        await navigator.clipboard.writeText(text);
        l.copied = mark;
        if (l.copiedTimer) clearTimeout(l.copiedTimer);
        l.copiedTimer = setTimeout(() => {
          l.copied = "";
          store.refresh();
        }, COPIED_MS);
        store.refresh();
      } catch {
        // Copying fails silently.
      }
    },
    /**
     * Runs one action of a review row.
     * @param {string} row
     * @param {() => Promise<unknown>} action
     * @param {{ unlock?: boolean, retry?: boolean, password?: string }} [how] `password`: the one an unlock sent
     */
    async reviewAct(row, action, how = {}) {
      const l = local(app);
      if (store.get().reviewBusy) return;
      l.stopped = false;
      if (how.unlock) l.unlocking = row;
      store.set({ reviewBusy: true, reviewError: "", unlocking: !!how.unlock });
      try {
        const changed = await action();
        if (changed === false && how.retry) {
          // The folder chooser was dismissed: the form stays, with its password.
          if (how.unlock) {
            l.passwordError = NEEDS_FOLDER.unlock;
            restorePassword(`row-form-${row}`, how.password ?? "");
          } else {
            store.set({ reviewError: NEEDS_FOLDER.retry });
            app.actions.focusReviewRow?.(row);
          }
          return;
        }
        l.rowForm = null;
        l.passwordError = "";
        if (changed && how.retry) {
          // The new revision goes back to the tree's root row, focused
          // before the dialog goes so that the page stays where it stands;
          // until the tree is drawn again, the main region holds the focus.
          store.set({ treeSelected: "root" });
          const main = document.getElementById("workspace-main");
          if (!app.actions.focusTreeRow?.("root", true) && main) focusBehind(main, { preventScroll: true });
          app.actions.closeDialogs?.(false);
        } else {
          app.actions.focusReviewRow?.(row);
        }
      } catch (failure) {
        const text = errorText(failure).replace(/^Error: /, "");
        if (how.unlock && !l.stopped) l.passwordError = text;
        else store.set({ reviewError: text });
        // The focus held by the stop button goes back to the row.
        if (!how.unlock) app.actions.focusReviewRow?.(row);
      } finally {
        l.unlocking = "";
        store.set({ reviewBusy: false, unlocking: false });
      }
    },
    /**
     * @param {string} row
     * @param {"password" | "pages"} kind
     * @param {string} value
     */
    openRowForm(row, kind, value) {
      const l = local(app);
      l.rowForm = { row, kind, value };
      l.passwordError = "";
      store.refresh();
    },
    /** @param {string} row */
    closeRowForm(row) {
      const l = local(app);
      l.rowForm = null;
      l.passwordError = "";
      store.refresh();
      queueMicrotask(() => {
        const button = document.querySelector(`[data-row="${CSS.escape(row)}"] .row-name`);
        if (button instanceof HTMLElement) button.focus();
      });
    },
    /**
     * @param {any} record
     * @param {Record<string, any>} v
     * @param {Record<string, any>} a
     */
    reviewDetails: (record, v, a) => reviewDetails(app, record, v, a),
  };
}

// ------------------------------------------------------------------ derive

/**
 * The worksheets of the selected record, and the inspector's target.
 * @param {App} app
 * @param {Record<string, any>} s
 */
function deriveInspector(app, s) {
  const l = local(app);
  // A review row's form and its password error belong to one opened
  // review of one revision: another target, a closed review or another
  // revision drops them.
  const key = snapshotKey(s.document);
  if (key !== l.key || s.reviewTarget !== l.reviewTarget) {
    l.key = key;
    l.reviewTarget = s.reviewTarget;
    l.rowForm = null;
    l.passwordError = "";
  }
  const record = s.selected;
  const xlsx = isObject(record) && record.status === "ok" && isObject(obj(record.metrics).xlsx);
  const scanId = str(obj(obj(s.document).info).scanId);
  const index = isObject(record) ? record.recordIndex ?? record.fileId : undefined;
  const offset = Number(s.sheetOffset) || 0;
  const query = { recordIndex: index, section: "worksheets", offset, limit: 100 };
  const read = l.sheets.want("saved_file_details", { request: { scanId, query } }, app.root.reportRefresh, s.route === "report" && xlsx && scanId !== "");
  /** @type {any} */
  let sheetDetails;
  if (xlsx) {
    const page = obj(read.value);
    const matches = !read.loading && !read.error && page.recordIndex === index && page.section === "worksheets";
    sheetDetails = {
      loading: read.loading,
      error: read.error || (!read.loading && !matches ? "Saved sheets do not match this file" : ""),
      records: matches ? list(page.records).filter((r) => typeof r !== "string") : [],
      total: matches ? page.total : undefined,
      reportedTotal: matches ? page.reportedTotal : undefined,
      offset,
      nextOffset: matches ? page.nextOffset : undefined,
      hasPrevious: list(s.sheetBack).length > 0,
    };
  }
  const target = s.workbenchView === "files" && isObject(s.selected)
    ? { kind: "file", name: recordFileName(s.selected), record: s.selected }
    : s.treeTarget ?? { kind: "root", name: "" };
  return { sheetDetails, inspectorTarget: target };
}

// ------------------------------------------------------------------ views

/** @param {any} record */
function pathText(record) {
  const archive = obj(record.archive);
  return isObject(record.archive) ? [str(archive.path), ...list(archive.entries).map(str)].join(" → ") : str(record.relativePath);
}

/**
 * A figure of a card.
 * @param {string} label
 * @param {any} value
 * @param {string} [tone]
 */
const figure = (label, value, tone) =>
  h("div", { class: `figure${tone ? ` tone-${tone}` : ""}`, key: label }, h("dt", {}, label), h("dd", {}, value));

/**
 * The basis bar of a page ledger.
 * @param {any} pageCounts
 */
function basisBar(pageCounts) {
  const segments = basisSegments({ pageCounts });
  if (!segments.length) return null;
  return h("div", { class: "pane-basis-bar", "aria-hidden": "true" }, segments.map(([b, pct]) => h("span", { key: b, class: `pane-basis basis-${b}`, style: `width: ${pct}%` })));
}

/** @param {string} basis */
const capital = (basis) => basis.charAt(0).toUpperCase() + basis.slice(1);

/**
 * @param {App} app
 * @param {string} text
 * @param {string} mark
 * @param {string} label
 * @param {Record<string, any>} a
 * @param {boolean} disabled
 */
function copyButton(app, text, mark, label, a, disabled) {
  const copied = local(app).copied === mark;
  return h("button", { type: "button", class: "copy", "aria-label": label, title: label, disabled, onclick: () => a.copyPath(text, mark) }, copied ? "✓" : "Copy");
}

/**
 * The pane's buttons are disabled while the page is busy, an inspector
 * action runs or a revision runs (unless a button says otherwise).
 * @param {App} app
 * @param {Record<string, any>} v
 */
const paneBusy = (app, v) => !!v.busy || local(app).pending || !!v.revising || !!v.selectedPending;

/**
 * The root pane.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {boolean} disabled
 */
function rootPane(v, a, disabled) {
  const l = obj(v.ledger);
  const p = obj(l.pageCounts);
  const withFiles = BASES.filter((b) => above0(obj(p[b]).files));
  const head = headline(v, scanState(v));
  const x = obj(l.xlsx);
  return h(
    "section",
    { class: "inspector-pane", "aria-label": "Scan inspector" },
    h("h3", { class: "pane-title", tabindex: "-1", "data-focus-home": "" }, "Scan overview"),
    h(
      "div",
      { class: "pane-card" },
      h("h4", {}, "Page breakdown"),
      withFiles.length
        ? [
            basisBar(p),
            h(
              "dl",
              { class: "basis-rows" },
              withFiles.map((b) =>
                h("div", { key: b, class: "basis-row" }, h("dt", {}, h("span", { class: `dot basis-${b}`, "aria-hidden": "true" }), capital(b), " ", counted(obj(p[b]).files, "file", "files")), h("dd", {}, formatCount(obj(p[b]).pages))),
              ),
              h("div", { key: "total", class: "basis-row total" }, h("dt", {}, head.label || "Total pages"), h("dd", {}, head.figure || "—")),
            ),
          ]
        : h("p", {}, "No counted pages in this scan."),
    ),
    isObject(v.ledger)
      ? h(
          "div",
          { class: "pane-card" },
          h("h4", {}, "Inventory scope"),
          h(
            "dl",
            {},
            figure("Total files", formatCount(l.files)),
            figure("Files on disk", formatCount(l.physicalFiles)),
            above0(l.archiveMembers) ? figure("Inside ZIPs", formatCount(l.archiveMembers)) : null,
            above0(l.zipContainers) ? figure("ZIP containers", formatCount(l.zipContainers)) : null,
            above0(l.folderIssues) ? figure("Unscanned folders", formatCount(l.folderIssues), "incomplete") : null,
          ),
        )
      : null,
    above0(x.files)
      ? h(
          "div",
          { class: "pane-card" },
          h("h4", {}, "Spreadsheets"),
          h("dl", {}, figure("Populated cells", formatCount(x.populatedCells)), figure("Workbooks", formatCount(x.files)), figure("Worksheets", formatCount(x.worksheets))),
          h("p", { class: "note" }, "Spreadsheet cells are tracked separately from pages."),
        )
      : null,
    h(
      "div",
      { class: "pane-actions" },
      a.openReview ? h("button", { type: "button", onclick: (/** @type {MouseEvent} */ e) => a.openReview({ node: { id: "root" }, opener: e.currentTarget }) }, "Open full audit review") : null,
      h("button", { type: "button", disabled: disabled || !!v.busy, onclick: () => a.copySummary() }, "Copy scan summary"),
      a.showDuplicates ? h("button", { type: "button", disabled: disabled || !!v.busy, onclick: (/** @type {MouseEvent} */ e) => a.showDuplicates(true, e.currentTarget) }, "Inspect duplicate groups") : null,
    ),
  );
}

/**
 * The folder pane.
 * @param {App} app
 * @param {any} target
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function folderPane(app, target, v, a) {
  const f = obj(target.folder);
  const p = obj(f.pageCounts);
  const withFiles = BASES.filter((b) => above0(obj(p[b]).files));
  const archive = !!target.archive || !!f.isArchive;
  const path = str(obj(target.location).path);
  const attention = above0(f.coverageIssues) || above0(f.blockedFiles) || above0(f.flaggedFiles);
  return h(
    "section",
    { class: "inspector-pane", "aria-label": "Folder inspector" },
    h("p", { class: "eyebrow" }, archive ? "ZIP archive" : "Folder"),
    h("h3", { class: "pane-title", tabindex: "-1", "data-focus-home": "" }, icon(archive ? "archive" : "folder"), isolated(target.name)),
    path ? h("p", { class: "pane-path" }, isolated(path), copyButton(app, path, `folder:${path}`, "Copy folder path", a, paneBusy(app, v))) : null,
    h(
      "dl",
      { class: "figures" },
      figure("Pages", withFiles.length ? formatCount(obj(p.totals).withEstimatesAssignments) : "—"),
      figure("Files", f.files === undefined || f.files === null ? "—" : formatCount(f.files)),
    ),
    withFiles.length
      ? h("div", { class: "pane-card" }, h("h4", {}, "Basis"), basisBar(p), h("dl", {}, withFiles.map((b) => figure(capital(b), formatCount(obj(p[b]).pages)))))
      : null,
    attention
      ? h(
          "div",
          { class: "pane-card" },
          h("h4", {}, "Needs attention"),
          h(
            "ul",
            {},
            above0(f.coverageIssues) ? h("li", {}, counted(f.coverageIssues, "unscanned item", "unscanned items")) : null,
            above0(f.blockedFiles) ? h("li", {}, counted(f.blockedFiles, "blocked file", "blocked files")) : null,
            above0(f.flaggedFiles) ? h("li", {}, counted(f.flaggedFiles, "file needs review", "files need review")) : null,
          ),
        )
      : null,
    a.openReview
      ? h("button", { type: "button", onclick: (/** @type {MouseEvent} */ e) => a.openReview({ node: treeNodeOf(target), opener: e.currentTarget }) }, "Review items in this folder")
      : null,
  );
}

/**
 * The tree node a target stands for.
 * @param {any} target
 */
function treeNodeOf(target) {
  const t = obj(target);
  if (t.kind === "file") return { id: recordId(t.record), name: t.name, record: t.record };
  return { id: locationId(t.location), name: t.name, location: t.location, folder: t.folder, archive: t.archive };
}

/**
 * The status text of the file pane.
 * @param {any} record
 */
function inspectorStatus(record) {
  const kind = str(obj(record.correction).kind);
  if (kind === "assigned") return "Assigned by you";
  if (kind === "reviewed") return "Warning reviewed";
  if (kind === "uncounted") return "Excluded by choice";
  const basis = effectivePageCount(record)?.basis;
  if (basis === "estimated") return "Estimated";
  if (basis === "assigned") return "Assigned";
  if (basis === "rendered") return "Rendered";
  if (recordTone(record) === "incomplete") return outcomeLabel(record.status) || outcomeText(record);
  if (isZipContainer(record)) return "ZIP contents included";
  if (record.status === "unsupported") return "No page count";
  return "Counted";
}

/**
 * The value of a submitted form; a password field is emptied at once.
 * @param {SubmitEvent} e
 * @param {boolean} password
 */
function submitted(e, password) {
  e.preventDefault();
  const input = /** @type {HTMLInputElement} */ (/** @type {HTMLFormElement} */ (e.currentTarget).elements.namedItem("value"));
  const value = input.value;
  if (password) input.value = "";
  return value;
}

/**
 * The input of a password or pages form: focused once when it appears; a
 * password field never carries a value from the page.
 * @param {string} id
 * @param {boolean} password
 * @param {string} value the pages to start with
 */
function formInput(id, password, value) {
  return h("input", {
    id,
    name: "value",
    type: password ? "password" : "text",
    inputmode: password ? null : "numeric",
    autocomplete: "off",
    required: true,
    // The field is the user's once it is there: a later render leaves what
    // was typed (a password is never given one).
    ref: (/** @type {HTMLInputElement} */ el) => {
      if (!el.dataset.focused) {
        el.dataset.focused = "1";
        if (!password) el.value = value;
        queueMicrotask(() => el.focus());
      }
    },
  });
}

/**
 * The file pane.
 * @param {App} app
 * @param {any} target
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function filePane(app, target, v, a) {
  const record = target.record;
  const l = local(app);
  const key = targetKey(target, v);
  const can = availability(record);
  const tone = recordTone(record);
  const kind = str(obj(record.correction).kind);
  const pill = tone === "incomplete" ? "alert" : kind === "assigned" ? "pencil" : tone === "complete" ? "check" : "minus";
  const count = effectivePageCount(record);
  const pages = pageFigure(record);
  const busy = paneBusy(app, v);
  const form = l.form && l.form.target === key ? l.form : null;
  const x = obj(obj(record.metrics).xlsx);
  const hasX = isObject(obj(record.metrics).xlsx);
  /**
   * @param {() => Promise<unknown>} action
   * @param {{ unlock?: string, retry?: boolean }} [how]
   */
  const act = (action, how) => a.inspectorAct(action, record, how);
  /** @type {any[]} */
  let actions;
  if (form) {
    const password = form.kind === "password";
    actions = [
      h(
        "form",
        {
          class: "pane-form",
          onsubmit: (/** @type {SubmitEvent} */ e) => {
            const value = submitted(e, password);
            if (password) {
              act(() => a.retryRecord(record, value), { unlock: value });
            } else {
              act(() => a.correctRecord(record, { kind: "assigned", pages: value }));
            }
          },
        },
        h("label", { for: "inspector-form-value" }, password ? UNLOCK_TEXTS[lockedKind(record)].field : "Assigned pages"),
        formInput("inspector-form-value", password, form.value),
        h("button", { type: "submit", class: "primary", disabled: l.pending }, password ? (l.pending ? [h("span", { class: "spinner", "aria-hidden": "true" }), "Unlocking…"] : "Unlock") : "Apply"),
        v.revising
          ? h("button", { type: "button", class: "stop", ...stopPress(() => a.cancelRevision()) }, "Stop")
          : h("button", { type: "button", onclick: () => a.closeInspectorForm() }, "Cancel"),
      ),
    ];
  } else {
    actions = [
      can.canUnlock
        ? h("button", { type: "button", class: "primary", disabled: busy, onclick: () => a.openInspectorForm(key, "password", "") }, UNLOCK_TEXTS[lockedKind(record)].action)
        : null,
      can.canRetry && !can.canUnlock && (can.uncertain || tone === "incomplete")
        ? h("button", { type: "button", class: can.uncertain ? "primary" : "", "data-action": "retry", disabled: busy, onclick: () => act(() => a.retryRecord(record, undefined), { retry: true }) }, "Retry")
        : null,
      can.corrected ? h("button", { type: "button", disabled: busy, onclick: () => act(() => a.correctRecord(record, null)) }, "Undo adjustment") : null,
      !can.corrected && can.uncertain ? h("button", { type: "button", disabled: busy, onclick: () => act(() => a.correctRecord(record, { kind: "reviewed" })) }, "Mark reviewed") : null,
      can.adjustable
        ? [
            h("button", { type: "button", disabled: busy, onclick: () => act(() => a.correctRecord(record, { kind: "assigned", pages: "1" })) }, "Count as 1 page"),
            h("button", { type: "button", disabled: busy, onclick: () => a.openInspectorForm(key, "pages", count ? String(count.pages) : "1") }, "Set pages…"),
            h("button", { type: "button", disabled: busy, onclick: () => act(() => a.correctRecord(record, { kind: "uncounted" })) }, "Do not count"),
          ]
        : null,
    ];
  }
  const path = pathText(record);
  const warnings = list(record.warnings).map(str);
  return h(
    "section",
    { class: "inspector-pane", "aria-label": "File inspector" },
    h("p", { class: `status-pill tone-${tone}` }, icon(pill), inspectorStatus(record)),
    h("h3", { class: "pane-title", tabindex: "-1", "data-focus-home": "" }, icon(isZipFile(record) ? "archive" : isUnscannedLocation(record) ? "lock" : "file"), isolated(target.name, { name: true })),
    h("p", { class: "pane-path" }, isolated(path), copyButton(app, path, `file:${key}`, "Copy path", a, busy)),
    h(
      "dl",
      { class: "figures" },
      count?.basis === "estimated"
        ? figure("Estimated pages", pages === undefined ? "—" : `~${formatCount(pages)}`)
        : figure("Pages", pages === undefined ? "—" : formatCount(pages)),
      hasX ? figure("Cells", formatCount(x.populatedCells)) : null,
      validMediaDuration(record) ? figure("Duration", durationText(record)) : null,
    ),
    record.status !== "ok" && !can.corrected
      ? h("p", { class: "explanation" }, isBlocked(record) && can.canUnlock ? "This file requires a password before its pages can be counted." : outcomeExplanation(record))
      : null,
    l.error ? h("p", { class: "pane-error", role: "alert" }, l.error) : null,
    h("div", { class: "pane-card" }, h("h4", {}, "Actions"), h("div", { class: "pane-actions" }, actions)),
    h(
      "div",
      { class: "pane-card" },
      h("h4", {}, "Counting method"),
      h(
        "dl",
        {},
        figure("Method", methodLabel(record.pageCount)),
        hasX ? figure("Worksheets", formatCount(x.worksheetCount)) : null,
        hasX && above0(x.formulaCells) ? figure("Formula cells", formatCount(x.formulaCells)) : null,
        isMediaFile(record) && !validMediaDuration(record) ? figure("Media", "Duration not recorded") : null,
      ),
      str(obj(record.pageCount).method) === "spreadsheet-standard-grid" ? h("p", {}, gridAssumptions(record.pageCount)) : null,
      warnings.length ? h("details", {}, h("summary", {}, `Scan notes (${warnings.length})`), h("ul", {}, warnings.map((w, i) => h("li", { key: String(i) }, w)))) : null,
    ),
    h(
      "div",
      { class: "pane-actions" },
      !isUnscannedLocation(record) && a.openDetails
        ? h("button", { type: "button", disabled: busy, onclick: (/** @type {MouseEvent} */ e) => a.openDetails(record, e.currentTarget) }, "Full file details & sheets")
        : null,
      settingsButton(record, can, a, busy),
    ),
  );
}

/**
 * The inspector's settings button; shown once the settings dialog exists.
 * @param {any} record
 * @param {ReturnType<typeof availability>} can
 * @param {Record<string, any>} a
 * @param {boolean} disabled
 */
function settingsButton(record, can, a, disabled) {
  if (typeof a.openSettings !== "function") return null;
  /**
   * @param {string} label
   * @param {Record<string, unknown>} target
   */
  const open = (label, target) =>
    h("button", { type: "button", disabled, onclick: (/** @type {MouseEvent} */ e) => a.openSettings(target, e.currentTarget) }, label);
  if (isZipFile(record)) return open("ZIP settings", { zip: true });
  if (can.pageSettings) return open("Page counting settings", { kind: settingsSection(record) });
  if (can.extension) return open(`Rule for .${can.extension}`, { rule: { extension: can.extension, handling: { kind: "onePage" } } });
  return null;
}

/**
 * The "Counting settings" disclosure of a review row: the settings that
 * counted this file, each opened over the review with a way back to it.
 * @param {any} record
 * @param {ReturnType<typeof availability>} can
 * @param {unknown} index
 * @param {Record<string, any>} a
 */
function countingSettings(record, can, index, a) {
  if (typeof a.openSettings !== "function" || !(isZipFile(record) || can.extension || can.pageSettings)) return null;
  /**
   * @param {string} mark
   * @param {string} label
   * @param {Record<string, unknown>} target
   */
  const open = (mark, label, target) =>
    h("button", { type: "button", key: mark, "data-return": `${mark}-${index}`, onclick: () => a.openSettings({ ...target, from: "review" }) }, label);
  const correction = obj(record.correction);
  // The record carries the assigned pages as a number (a decimal text above 2^53 − 1).
  const handling = correction.kind === "assigned" ? { kind: "assigned", pages: pagesToSend(correction.pages) ?? "1" } : { kind: "uncounted" };
  return h(
    "details",
    { key: "counting", class: "counting-settings" },
    h("summary", {}, "Counting settings"),
    h(
      "div",
      { class: "row-actions" },
      isZipFile(record)
        ? open("zip", "ZIP settings", { zip: true })
        : [
            can.extension ? open("rule", `Rule for .${can.extension}`, { rule: { extension: can.extension, handling } }) : null,
            can.pageSettings ? open("pages", "Page settings", { kind: settingsSection(record) }) : null,
          ],
    ),
  );
}

/**
 * Puts a password the user typed back into its field, and the focus there
 * (the field was emptied when the form was sent).
 * @param {string} id
 * @param {string} password
 */
function restorePassword(id, password) {
  queueMicrotask(() => {
    const input = document.getElementById(id);
    if (!(input instanceof HTMLInputElement)) return;
    input.value = password;
    input.focus();
  });
}

/**
 * The pane keeps the focus while its action runs: when the pressed button
 * went away or was disabled, its "Stop" takes the focus, else its heading;
 * once the new revision's pane is drawn, its heading when the focus went
 * nowhere. After a dismissed folder chooser the typed password goes back
 * into its field, or the focus back to the action.
 * @param {App} app
 * @param {HTMLElement} frame
 */
function paneFocus(app, frame) {
  const l = local(app);
  const again = l.refocus;
  if (again && !l.pending) {
    l.refocus = null;
    l.holdFocus = false;
    if (again.password !== undefined) restorePassword("inspector-form-value", again.password);
    else {
      const button = frame.querySelector(`[data-action="${again.action}"]`);
      if (button instanceof HTMLElement) button.focus({ preventScroll: true });
    }
    return;
  }
  if (!l.holdFocus) return;
  if (!l.pending) l.holdFocus = false;
  if (!focusLost(frame)) return;
  const target = (l.pending && frame.querySelector(".pane-form .stop")) || frame.querySelector(".pane-title");
  if (target instanceof HTMLElement) takeFocus(target);
}

/**
 * The inspector pane for its target.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
function inspectorView(v, a, app) {
  if (!isObject(v.ledger) || scanState(v).empty) return null;
  const target = obj(v.inspectorTarget);
  const l = local(app);
  const key = targetKey(target, v);
  if (l.form && l.form.target !== key) l.form = null;
  // Another target's pane drops the message of the one before.
  if (l.error && l.errorPane !== key) l.error = "";
  l.shownPane = key;
  // Its focus goes to the toggle that shows the pane again.
  const close = h("button", { type: "button", class: "pane-close", "aria-label": "Hide inspector", title: "Hide inspector", "data-focus-key": "inspector", onclick: () => a.toggleInspector() }, "×");
  const disabled = l.pending || !!v.revising;
  const pane = target.kind === "file" ? filePane(app, target, v, a) : target.kind === "folder" ? folderPane(app, target, v, a) : rootPane(v, a, disabled);
  return h("div", { class: "inspector-frame", key, ref: (/** @type {HTMLElement} */ el) => paneFocus(app, el) }, close, pane);
}

// ------------------------------------------------------------------ review details

/**
 * The details and actions of an expanded review row.
 * @param {App} app
 * @param {any} record
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function reviewDetails(app, record, v, a) {
  const l = local(app);
  const index = record.recordIndex ?? record.fileId;
  const row = `${index}:${record.relativePath}`;
  const can = availability(record);
  const name = recordFileName(record);
  const tone = recordTone(record);
  const form = l.rowForm && l.rowForm.row === row ? l.rowForm : null;
  const busy = !!v.busy || !!v.reviewBusy;
  const count = effectivePageCount(record);
  const warnings = list(record.warnings).map(str);
  const topFolder = isUnscannedLocation(record) && !str(record.relativePath).includes("/");
  const afterActions = can.canUnlock || can.uncertain;
  const path = pathText(record);
  /** @type {any[]} */
  const out = [];
  if (!can.canUnlock && !topFolder) out.push(h("p", { class: "review-path", key: "path" }, isolated(path)));
  if (isZipFile(record)) out.push(h("p", { key: "zip" }, isZipContainer(record) ? "ZIP container · Pages come from its files" : "ZIP contents unscanned"));
  if (!form) {
    const unavailable = pageFigure(record) === undefined && !can.uncertain && !can.corrected && isBlocked(record);
    out.push(h("p", { key: "status", class: `tone-${tone}` }, reviewStatusText(record), unavailable ? " · Page count unavailable" : ""));
  }
  if (can.uncertain) out.push(h("p", { key: "unknown" }, "Files and pages unknown"));
  out.push(pdfSizes(pdfPagesBySize(obj(record.metrics).paperSizes, obj(record.metrics).pdfPages), { open: true, key: "sizes" }));
  const word = wordLabel(record);
  if (word) {
    const has = record.wordCount !== undefined && record.wordCount !== null;
    out.push(h("p", { key: "words" }, `${word} · ${has ? formatCount(record.wordCount) : "Not recorded"}`));
    if (word === "Body words" && has) {
      out.push(h("p", { key: "words-note", class: "note" }, "Main document text and tables, including inserted text. Headers, footers, notes, text boxes and deleted text are excluded."));
    }
  }
  if (isObject(obj(record.metrics).xlsx)) out.push(h("p", { key: "cells" }, `${formatCount(record.metrics.xlsx.populatedCells)} cells`));
  if (count) {
    out.push(
      h(
        "details",
        { key: "how" },
        h("summary", {}, "How it was counted"),
        h("p", {}, methodLabel(count)),
        str(count.method) === "spreadsheet-standard-grid" ? [h("p", {}, gridAssumptions(count)), sheetGridLines(count).map((line, i) => h("p", { key: String(i) }, line))] : null,
        h("ul", {}, list(count.limitations).map((x, i) => h("li", { key: String(i) }, str(x)))),
      ),
    );
  }
  const notes = warnings.length || topFolder
    ? h("details", { key: "notes" }, h("summary", {}, warnings.length ? "Scan notes" : "Folder path"), topFolder ? h("p", {}, isolated(path)) : null, h("ul", {}, warnings.map((w, i) => h("li", { key: String(i) }, w))))
    : null;
  if (notes && !afterActions) out.push(notes);
  if (isObject(record.originalResult)) {
    const o = record.originalResult;
    const oc = effectivePageCount(o);
    out.push(
      h(
        "details",
        { key: "original" },
        h("summary", {}, "Original result"),
        h("p", {}, reviewStatusText(o)),
        oc ? [h("p", {}, `${formatCount(oc.pages)} · ${BASIS_LABELS[str(oc.basis)] ?? str(oc.basis)}`), h("p", {}, methodLabel(oc))] : null,
        h("ul", {}, list(o.warnings).map((w, i) => h("li", { key: String(i) }, str(w)))),
      ),
    );
  }
  /** @param {() => Promise<unknown>} action @param {{ unlock?: boolean, retry?: boolean, password?: string }} [how] */
  const act = (action, how) => a.reviewAct(row, action, how);
  if (form) {
    const password = form.kind === "password";
    const unlocking = l.unlocking === row;
    out.push(
      h(
        "form",
        {
          key: "form",
          class: "row-form",
          "aria-label": password ? `Unlock ${visibleName(name)}` : `Set pages for ${visibleName(name)}`,
          onsubmit: (/** @type {SubmitEvent} */ e) => {
            const value = submitted(e, password);
            if (password) {
              act(() => a.retryRecord(record, value), { unlock: true, retry: true, password: value });
            } else {
              const pages = pagesToSend(value);
              if (pages === null) {
                app.store.set({ reviewError: BAD_PAGES });
                return;
              }
              act(() => a.correctRecord(record, { kind: "assigned", pages }));
            }
          },
        },
        h("label", { for: `row-form-${row}` }, password ? "Password" : "Pages"),
        formInput(`row-form-${row}`, password, form.value),
        h("button", { type: "submit", class: "primary", disabled: busy }, unlocking ? "Unlocking…" : password ? "Unlock" : "Apply"),
        unlocking
          ? h("button", { type: "button", "aria-label": "Stop unlocking", ...stopPress(() => a.cancelRevision()) }, "Stop")
          : h("button", { type: "button", onclick: () => a.closeRowForm(row) }, "Cancel"),
        unlocking ? h("span", { class: "visually-hidden", role: "status" }, "Unlocking") : null,
        password && l.passwordError ? h("p", { role: "alert", class: "password-error" }, l.passwordError) : null,
      ),
    );
  } else {
    const adjust = can.adjustable
      ? [
          h("button", { type: "button", key: "one", disabled: busy, onclick: () => act(() => a.correctRecord(record, { kind: "assigned", pages: "1" })) }, "Count as 1 page"),
          h("button", { type: "button", key: "set", disabled: busy, onclick: () => a.openRowForm(row, "pages", count ? String(count.pages) : "1") }, "Set pages"),
          h("button", { type: "button", key: "none", disabled: busy, onclick: () => act(() => a.correctRecord(record, { kind: "uncounted" })) }, "Do not count"),
        ]
      : null;
    out.push(
      h(
        "div",
        { key: "resolution", class: "row-actions" },
        can.canUnlock
          ? h("button", {
              type: "button",
              class: "primary unlock",
              disabled: busy,
              onclick: () => a.openRowForm(row, "password", ""),
              ref: (/** @type {HTMLElement} */ el) => {
                const review = app.root.review;
                if (review && review.focusUnlock === row) {
                  review.focusUnlock = "";
                  queueMicrotask(() => el.focus());
                }
              },
            }, "Unlock")
          : can.canRetry
            ? h("button", { type: "button", class: can.uncertain ? "primary" : "", disabled: busy, onclick: () => act(() => a.retryRecord(record, undefined), { retry: true }) }, "Retry")
            : null,
        can.corrected ? h("button", { type: "button", disabled: busy, onclick: () => act(() => a.correctRecord(record, null)) }, "Undo") : null,
        can.uncertain && !can.corrected ? h("button", { type: "button", disabled: busy, onclick: () => act(() => a.correctRecord(record, { kind: "reviewed" })) }, "Mark reviewed") : null,
        can.canUnlock && adjust ? h("details", {}, h("summary", {}, "Adjust page count"), adjust) : adjust,
      ),
    );
  }
  if (can.canUnlock && !topFolder) out.push(h("p", { class: "review-path", key: "path-after" }, isolated(path)));
  if (notes && afterActions) out.push(notes);
  out.push(
    h(
      "div",
      { key: "more", class: "row-actions" },
      a.revealRecord
        ? h(
            "button",
            {
              type: "button",
              disabled: busy,
              onclick: async (/** @type {MouseEvent} */ e) => {
                const button = /** @type {HTMLElement} */ (e.currentTarget);
                app.store.set({ revealing: row, revealError: "" });
                try {
                  await a.revealRecord(record);
                } catch (failure) {
                  app.store.set({ revealError: `Couldn’t show this item. ${errorText(failure).replace(/^Error: /, "")}` });
                  queueMicrotask(() => button.focus());
                } finally {
                  app.store.set({ revealing: "" });
                }
              },
            },
            "Show in folder",
          )
        : null,
      v.revealing === row ? h("span", { role: "status" }, "Finding this item") : null,
      !isUnscannedLocation(record) && a.openDetails
        ? h("button", { type: "button", "data-return": `details-${index}`, onclick: (/** @type {MouseEvent} */ e) => a.openDetails(record, e.currentTarget) }, "File details")
        : null,
    ),
  );
  if (v.revealError && v.revealing !== row) out.push(h("p", { key: "reveal-error", role: "alert" }, v.revealError));
  const counting = countingSettings(record, can, index, a);
  if (counting) out.push(counting);
  const sheets = obj(v.sheetDetails);
  if (isObject(obj(record.metrics).xlsx) && isObject(v.selected) && v.selected.recordIndex === record.recordIndex && v.sheetDetails) {
    out.push(
      h(
        "details",
        { key: "sheets" },
        h("summary", {}, "Worksheets"),
        sheets.error
          ? h("p", { role: "alert" }, sheets.error)
          : [
              h("table", {}, h("thead", {}, h("tr", {}, h("th", {}, "Name"), h("th", {}, "Cells"))), h("tbody", {}, list(sheets.records).map((sh, i) => h("tr", { key: String(i) }, h("td", {}, str(sh.name)), h("td", {}, sh.populatedCells === undefined || sh.populatedCells === null ? "—" : formatCount(sh.populatedCells)))))),
              h("button", { type: "button", disabled: sheets.loading || !sheets.hasPrevious, onclick: () => a.previousSheetDetails() }, "Previous"),
              h("button", { type: "button", disabled: sheets.loading || toBig(sheets.nextOffset) === null, onclick: () => a.nextSheetDetails() }, "Next"),
            ],
      ),
    );
  }
  return h("div", { class: "review-details" }, out);
}

extend({
  name: "inspector",
  initial: { revising: false, reviewBusy: false, reviewError: "", revealing: "", revealError: "", unlocking: false },
  actions: inspectorActions,
  derive: deriveInspector,
  slots: { inspector: inspectorView },
});
