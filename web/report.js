// @ts-check
// The report workspace of one open saved scan: opening a document, the
// report's reads (ledger and type pages, latest wins), the count
// relationships and type rollups computed from records when the ledger has
// none, the blocked-files probe, the summary ledger with its exceptions, the
// workbench with the built-in "By type" view, and the report's toolbar items.
//
//   openDocument(app, document, "saved", false);   // every path that shows a document
//   const v = deriveReport(app, s);                 // ledger, types, audit, scanState, ...
//   pageRecords(app, scanId, query, "Incomplete type records", onRecord, stillWanted);
//   scanState(v)                                    // label, stateLine, issues, empty, excluded
// The workbench shows a tab for "Folders" and "All files" only when a
// module fills the slots "workbench.folders" and "workbench.files"; the
// exception buttons and "Scan details" only when `openReview(target)` exists.
import { breakableFigure, h } from "./dom.js";
import {
  BASES,
  above0,
  big0,
  counted,
  countedPageFigure,
  formatCount,
  isObject,
  isZipFile,
  isUnscannedLocation,
  lastComponent,
  list,
  minus0,
  obj,
  outcomeLabel,
  pdfPagesBySize,
  recordFileName,
  str,
  summaryText,
  sum,
  toBig,
  visibleName,
  wordsSummary,
} from "./format.js";
import { hasSlot, slot } from "./registry.js";
import { LatestRead, snapshotKey } from "./state.js";
import { isolated, pdfSizes } from "./ui.js";

/** The id of the list "Scan exceptions", which describes the toolbar's "Export". */
export const EXCEPTIONS_ID = "scan-exceptions";

/** The page error of a summary that could not be copied. */
export const COPY_FAILED = "Could not copy the summary.";

/** The paged lists of a report, as every opening resets them. */
const PAGING_RESET = Object.freeze({
  typesOffset: 0,
  typesBack: [],
  filesOffset: 0,
  filesBack: [],
  sheetOffset: 0,
  sheetBack: [],
  duplicatesOpen: false,
  duplicatesOffset: 0,
  duplicatesBack: [],
});

/** The report's fields of the page state, as a new page has them. */
export const REPORT_INITIAL = Object.freeze({
  ...PAGING_RESET,
  rollupsOn: false,
  workbenchView: "folders",
  inspectorOpen: true,
});

/** @typedef {import("./registry.js").App} App */

/**
 * The report's own bookkeeping on the app.
 * @param {App} app
 */
function local(app) {
  if (!app.root.report) {
    const changed = () => app.store.refresh();
    app.root.report = {
      ledgerRead: new LatestRead(app.host.invoke, changed),
      typesRead: new LatestRead(app.host.invoke, changed),
      /** @type {any} */
      audit: null,
      /** @type {any} */
      probe: null,
      /** @type {any} */
      rollups: null,
      /** @type {any} */
      ledger: undefined,
      recentKey: "",
    };
  }
  return app.root.report;
}

/**
 * Shows a document in the report route. A new revision of the open scan
 * (no origin: a correction or a retry answered it) keeps the user's place:
 * the search, the scope, type and duplicate filters and the selected record, which
 * the file list finds again in the new revision (table.js).
 * @param {App} app
 * @param {any} document
 * @param {"automatic" | "saved" | "manual" | null} origin
 * @param {boolean} notExported
 */
export function openDocument(app, document, origin, notExported) {
  if (!isObject(document)) throw new Error("The saved scan could not be opened.");
  app.root.reportRefresh += 1;
  const now = app.store.get();
  const previous = now.document;
  const sameScan = obj(obj(previous).info).scanId === obj(document.info).scanId && !!previous;
  const revision = sameScan && origin === null && now.route === "report";
  keepScroll(app, sameScan && now.route === "report" ? snapshotKey(document) : "");
  const view = sameScan ? now.workbenchView : hasSlot("workbench.folders") ? "folders" : "types";
  app.store.set({
    ...PAGING_RESET,
    selected: revision ? now.selected : undefined,
    rollupsOn: view === "types",
    workbenchView: view,
    kind: revision ? now.kind : undefined,
    document,
    route: "report",
    scope: revision ? now.scope : "files",
    search: revision ? now.search : "",
    recoveredPath: undefined,
    duplicate: revision ? now.duplicate : undefined,
    // A notice belongs to what was shown before.
    notice: "",
    reportExport: origin && isObject(document.reports) ? { origin, reports: document.reports } : undefined,
    updatedReportNotExported: notExported,
  });
}

const USER_SCROLLS = ["wheel", "keydown", "pointerdown", "touchstart"];

/**
 * A new revision of the open scan reads its report again, which empties the
 * workbench for a moment: the page keeps its scroll position (restored by
 * the workbench as it fills again) until the user moves it.
 * @param {App} app
 * @param {string} key the new revision's snapshot key; empty for none
 */
function keepScroll(app, key) {
  app.root.keptScroll = null;
  if (!key || typeof window === "undefined" || window.scrollY <= 0) return;
  const kept = { key, y: window.scrollY };
  app.root.keptScroll = kept;
  const stop = () => {
    if (app.root.keptScroll === kept) app.root.keptScroll = null;
    for (const type of USER_SCROLLS) window.removeEventListener(type, stop, true);
  };
  for (const type of USER_SCROLLS) window.addEventListener(type, stop, { capture: true, passive: true });
}

/**
 * Brings the page back to the kept position once the workbench is drawn.
 * @param {App} app
 * @param {Record<string, any>} v
 */
function restoreScroll(app, v) {
  const kept = app.root.keptScroll;
  if (!kept) return;
  if (kept.key !== snapshotKey(v.document)) {
    app.root.keptScroll = null;
    return;
  }
  if (window.scrollY !== kept.y) window.scrollTo(window.scrollX, kept.y);
  if (window.scrollY === kept.y && !v.busy && !v.reading) app.root.keptScroll = null;
}

/** @param {any} s */
const scanIdOf = (s) => {
  const id = obj(obj(s.document).info).scanId;
  return typeof id === "string" && id !== "" ? id : "";
};

/**
 * Pages through `query_saved_files` until `total`, each record to `onRecord`.
 * @param {App} app
 * @param {string} scanId
 * @param {Record<string, unknown>} query
 * @param {string} failure the text of an incomplete paging
 * @param {(record: any) => void} onRecord
 * @param {() => boolean} stillWanted
 */
export async function pageRecords(app, scanId, query, failure, onRecord, stillWanted) {
  let offset = 0n;
  for (;;) {
    const page = obj(
      await app.saved.send("query_saved_files", { request: { scanId, query: { ...query, offset: Number(offset) } } }, stillWanted),
    );
    const records = list(page.records).map(obj);
    const total = toBig(page.total);
    if (total === null || toBig(page.offset) !== offset || (records.length === 0 && offset < total)) throw new Error(failure);
    for (const record of records) onRecord(record);
    const next = page.nextOffset !== undefined && page.nextOffset !== null ? toBig(page.nextOffset) : offset + BigInt(records.length);
    if (next === null) throw new Error(failure);
    if (next >= total) return;
    if (next <= offset) throw new Error(failure);
    offset = next;
  }
}

/** @param {any} record */
const identity = (record) =>
  record.fileId !== undefined && record.fileId !== null ? `f:${record.fileId}` : `i:${record.recordIndex}`;

/**
 * The count relationships computed from records, for a ledger without its
 * own audit.
 * @param {App} app
 * @param {string} scanId
 * @param {any} ledger
 * @param {() => boolean} wanted
 */
export async function auditFromRecords(app, scanId, ledger, wanted) {
  const base = { scope: "files", search: "", sort: "path", includeDetails: false };
  const xlsx = obj(ledger.xlsx);
  let workbooks = 0n;
  let containers = 0n;
  let containersWithoutPages = 0n;
  if (above0(xlsx.files) || above0(ledger.zipContainers)) {
    const kinds = ["xlsx", "xlsm", "ods", "xls", "xlsb", "zip"];
    await pageRecords(app, scanId, { ...base, kinds }, "Incomplete summary records", (r) => {
      if (isZipFile(r)) {
        containers += 1n;
        if (!countedPageFigure(r)) containersWithoutPages += 1n;
      }
      if (r.status === "ok" && isObject(obj(r.metrics).xlsx)) workbooks += 1n;
    }, wanted);
  }
  const remembered = new Set();
  if (big0(ledger.coverageRecords) > big0(ledger.folderIssues)) {
    await pageRecords(app, scanId, { ...base, scope: "coverage" }, "Incomplete summary records", (r) => {
      if (!isUnscannedLocation(r)) remembered.add(identity(r));
    }, wanted);
  }
  let review = 0n;
  let extraReview = 0n;
  if (above0(ledger.reviewFiles)) {
    await pageRecords(app, scanId, { ...base, scope: "review" }, "Incomplete summary records", (r) => {
      review += 1n;
      if ((countedPageFigure(r) || isZipFile(r)) && !remembered.has(identity(r))) extraReview += 1n;
    }, wanted);
  }
  if (workbooks !== big0(xlsx.files) || containers !== big0(ledger.zipContainers) || review !== big0(ledger.reviewFiles)) {
    throw new Error("Summary records do not reconcile");
  }
  return { containersWithoutPages, extraReview };
}

/** @param {any} ledger */
const basisFiles = (ledger) => {
  const p = obj(ledger.pageCounts);
  return sum(...BASES.map((b) => obj(p[b]).files));
};

/**
 * Excluded files from the relationships; null when unknown.
 * @param {any} ledger
 * @param {bigint} containersWithoutPages
 */
function excludedFrom(ledger, containersWithoutPages) {
  if (!isObject(ledger.pageCounts)) return null;
  return minus0(big0(ledger.files), basisFiles(ledger) + containersWithoutPages);
}

/**
 * Excluded files while the relationships are computed or failed.
 * @param {any} ledger
 */
function provisionalExcluded(ledger) {
  const without = toBig(obj(ledger.pageCounts).filesWithoutCount);
  const audit = isObject(ledger.audit) ? toBig(ledger.audit.containersWithoutPages) : big0(ledger.zipContainers) === 0n ? 0n : null;
  if (without === null || audit === null) return null;
  return minus0(without, audit);
}

/**
 * @param {App} app
 * @param {any} ledger
 * @param {string} key
 * @param {string} scanId
 */
function relationships(app, ledger, key, scanId) {
  const r = local(app);
  if (isObject(ledger.audit)) {
    return {
      status: "done",
      excluded: excludedFrom(ledger, big0(ledger.audit.containersWithoutPages)),
      extraReview: toBig(ledger.audit.extraReview),
    };
  }
  if (!r.audit || r.audit.key !== key) {
    const entry = { key, status: "pending", excluded: /** @type {bigint | null} */ (null), extraReview: /** @type {bigint | null} */ (null) };
    r.audit = entry;
    const wanted = () => local(app).audit === entry;
    auditFromRecords(app, scanId, ledger, wanted).then(
      (found) => {
        if (!wanted()) return;
        entry.status = "done";
        entry.excluded = excludedFrom(ledger, found.containersWithoutPages);
        entry.extraReview = found.extraReview;
        app.store.refresh();
      },
      () => {
        if (!wanted()) return;
        entry.status = "failed";
        app.store.refresh();
      },
    );
  }
  const a = r.audit;
  if (a.status === "done") return { status: "done", excluded: a.excluded, extraReview: a.extraReview };
  return { status: a.status, excluded: provisionalExcluded(ledger), extraReview: null };
}

/**
 * The blocked-files probe, once per snapshot key.
 * @param {App} app
 * @param {Record<string, any>} s
 * @param {any} ledger
 * @param {string} key
 */
function probe(app, s, ledger, key) {
  const r = local(app);
  if (!above0(ledger.reviewFiles)) return { key, done: true, total: 0n, record: null, failed: false, empty: true };
  if ((!r.probe || r.probe.key !== key) && !s.busy) {
    const entry = { key, done: false, total: 0n, record: /** @type {Record<string, any> | null} */ (null), failed: false };
    r.probe = entry;
    app.actions
      .readFiles({ scope: "review", outcomes: ["passwordRequired", "inaccessible"], limit: 1 })
      .then(
        (/** @type {any} */ page) => {
          entry.total = big0(obj(page).total);
          const first = list(obj(page).records)[0];
          entry.record = isObject(first) ? first : null;
        },
        () => {
          entry.failed = true;
        },
      )
      .finally(() => {
        entry.done = true;
        if (local(app).probe === entry) app.store.refresh();
      });
  }
  return r.probe && r.probe.key === key ? r.probe : null;
}

/**
 * The extension of a record's name, lower case.
 * @param {any} record
 */
const recordExtension = (record) => {
  const name = recordFileName(record);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
};

/**
 * Type rollups computed from records for the types that lack one.
 * @param {App} app
 * @param {string} scanId
 * @param {any[]} types
 * @param {() => boolean} wanted
 */
export async function rollupsFromRecords(app, scanId, types, wanted) {
  /** @type {Map<string, Record<string, bigint>>} */
  const found = new Map();
  const zero = () => ({
    files: 0n, pages: 0n, counted: 0n, rendered: 0n, estimated: 0n, assigned: 0n,
    measured: 0n, cells: 0n, spreadsheets: 0n, excluded: 0n, containers: 0n,
  });
  for (const t of types) found.set(str(t.extension), zero());
  const query = { scope: "files", search: "", kinds: [...found.keys()], sort: "path", includeDetails: false };
  await pageRecords(app, scanId, query, "Incomplete type records", (r) => {
    const roll = found.get(recordExtension(r));
    if (!roll) return;
    roll.files += 1n;
    const figure = countedPageFigure(r);
    const metrics = obj(r.metrics);
    if (figure) {
      roll.pages += figure.pages;
      if (figure.basis in roll) roll[figure.basis] += figure.pages;
      roll.measured += 1n;
    } else if (isZipFile(r)) roll.containers += 1n;
    else roll.excluded += 1n;
    if (r.status === "ok" && isObject(metrics.xlsx)) {
      roll.spreadsheets += 1n;
      roll.cells += big0(metrics.xlsx.populatedCells);
    }
  }, wanted);
  /** @type {Record<string, Record<string, string>>} */
  const out = {};
  for (const t of types) {
    const roll = /** @type {Record<string, bigint>} */ (found.get(str(t.extension)));
    if (roll.files !== big0(t.files)) throw new Error("Type records do not reconcile");
    out[str(t.extension)] = Object.fromEntries(Object.entries(roll).map(([k, v]) => [k, v.toString()]));
  }
  return out;
}

/**
 * @param {App} app
 * @param {Record<string, any>} s
 * @param {any[]} types
 * @param {string} key
 * @param {string} scanId
 */
function computedRollups(app, s, types, key, scanId) {
  const r = local(app);
  const lacking = types.filter((t) => !isObject(t.rollup));
  if (!s.rollupsOn || lacking.length === 0) return null;
  const rollKey = `${key}#${app.root.reportRefresh}#${s.typesOffset}`;
  if (!r.rollups || r.rollups.key !== rollKey) {
    const entry = { key: rollKey, status: "pending", value: /** @type {Record<string, any>} */ ({}) };
    r.rollups = entry;
    const wanted = () => local(app).rollups === entry && snapshotKey(app.store.get().document) === key;
    rollupsFromRecords(app, scanId, lacking, wanted).then(
      (value) => {
        if (!wanted()) return;
        entry.status = "done";
        entry.value = value;
        app.store.refresh();
      },
      () => {
        if (!wanted()) return;
        entry.status = "failed";
        app.store.refresh();
      },
    );
  }
  return r.rollups.status === "done" ? r.rollups.value : {};
}

/**
 * The scan state of an open report.
 * @param {Record<string, any>} v a view state with `document`, `ledger`, `audit`, `probe`
 */
export function scanState(v) {
  const info = obj(obj(v.document).info);
  const loaded = isObject(v.ledger);
  const l = obj(v.ledger);
  const audit = v.audit ?? { status: "pending", excluded: null, extraReview: null };
  const otherCoverage = minus0(big0(l.coverageRecords), big0(l.folderIssues));
  const incomplete =
    info.coverage === "partial" ||
    l.discoveryCoverage === "partial" ||
    l.discoveryFinished === false ||
    big0(l.folderIssues) + otherCoverage > 0n;
  const unknown =
    incomplete || info.coverage !== "complete" || l.discoveryCoverage !== "complete" || l.discoveryFinished !== true;
  /** @type {Record<string, string>} */
  const states = { cancelled: "Stopped early", failed: "Scan failed", interrupted: "Interrupted" };
  const label = Object.hasOwn(states, str(info.state))
    ? states[info.state]
    : incomplete
      ? "Incomplete"
      : unknown && loaded
        ? "Coverage unknown"
        : "";
  const failed = audit.status === "failed";
  const stateLine = label || (failed ? "Count details unavailable" : "");
  const ledgerAudit = obj(l.audit);
  const unresolved =
    toBig(ledgerAudit.unresolvedFiles) ??
    (audit.excluded ?? toBig(l.notCountedFiles) ?? 0n) + (audit.extraReview ?? toBig(l.reviewFiles) ?? 0n);
  const blocked = v.probe && v.probe.done && !v.probe.failed ? v.probe.total : 0n;
  const issues = !!label || blocked > 0n || unresolved > 0n || failed;
  const outcomes = obj(info.summary).outcomes;
  const empty =
    info.state === "completed" && !issues && loaded && big0(l.files) === 0n && isObject(outcomes) && Object.keys(outcomes).length === 0;
  return { label, stateLine, unresolved, blocked, issues, empty, failed, excluded: audit.excluded, otherCoverage, loaded };
}

/**
 * The report's values for the views; starts the reads they need.
 * @param {App} app
 * @param {Record<string, any>} s
 */
export function deriveReport(app, s) {
  const r = local(app);
  const scanId = scanIdOf(s);
  const enabled = s.route === "report" && scanId !== "";
  const generation = app.root.reportRefresh;
  const ledger = r.ledgerRead.want("scan_report", { scanId }, generation, enabled);
  const types = r.typesRead.want("report_types", { scanId, offset: s.typesOffset }, generation, enabled);
  r.ledger = enabled && !ledger.loading && !ledger.error ? ledger.value : undefined;
  /** @type {Record<string, any>} */
  const v = {
    ledger: r.ledger,
    ledgerLoading: enabled && ledger.loading,
    ledgerError: enabled ? ledger.error : "",
    types: enabled && !types.loading && !types.error ? types.value : undefined,
    typesLoading: enabled && types.loading,
    typesError: enabled ? types.error : "",
    reading: !!s.reading || (enabled && (ledger.loading || types.loading)),
    audit: undefined,
    probe: undefined,
    typeRollups: undefined,
  };
  if (!enabled) return v;
  const key = snapshotKey(s.document);
  if (isObject(r.ledger)) {
    v.audit = relationships(app, r.ledger, `${key}#${generation}`, scanId);
    v.probe = probe(app, s, r.ledger, key);
    if (isObject(r.ledger.pageCounts) && v.audit.status === "done" && typeof s.document?.path === "string") {
      const summary = {
        pages: big0(obj(r.ledger.pageCounts.totals).withEstimatesAssignments).toString(),
        files: r.ledger.files,
        excluded: v.audit.excluded === null ? undefined : v.audit.excluded.toString(),
      };
      const stamp = `${key}#${generation}#${JSON.stringify(summary)}`;
      if (r.recentKey !== stamp) {
        r.recentKey = stamp;
        const path = s.document.path;
        queueMicrotask(() => app.store.set({ recentSummaries: { ...app.store.get().recentSummaries, [path]: summary } }));
      }
    }
  }
  const typeRecords = list(obj(v.types).records).filter(isObject);
  v.typeRollups = computedRollups(app, s, typeRecords, key, scanId);
  return v;
}

/**
 * The phase the article shows in the report route.
 * @param {Record<string, any>} v
 */
export function reportPhase(v) {
  if (v.ledgerLoading) return "loading-results";
  return scanState(v).issues ? "incomplete" : "completed";
}

// ---------------------------------------------------------------- actions

/** @param {App} app */
export function reportActions(app) {
  const { store, runner } = app;
  /**
   * @param {string} unavailable
   * @returns {string | null} the scan id when a saved read may run
   */
  const guard = (unavailable) => {
    const s = store.get();
    const scanId = scanIdOf(s);
    if (!scanId || app.root.activeScanId !== "" || runner.running() || runner.flags.closing || s.closing) {
      throw new Error(unavailable);
    }
    return scanId;
  };
  const wantedFor = () => {
    const token = store.get().document?.documentToken;
    return () => store.get().document?.documentToken === token && !runner.running() && !runner.flags.closing;
  };
  /** @param {Record<string, any>} update */
  const set = (update) => store.set(update);
  return {
    /**
     * @param {any} location
     * @param {number} offset
     */
    async readFolders(location, offset) {
      const scanId = guard("Saved folders are unavailable");
      return app.saved.send(
        "saved_folders",
        { request: { scanId, query: { location, offset, limit: 100 } } },
        wantedFor(),
      );
    },
    /** @param {Record<string, any>} query */
    async readFiles(query) {
      const scanId = guard("Saved files are unavailable");
      const full = { search: "", sort: "name", offset: 0, limit: 200, includeDetails: false, ...query };
      return app.saved.send("query_saved_files", { request: { scanId, query: full } }, wantedFor());
    },
    /** @param {string} sort */
    setSort(sort) {
      const s = store.get();
      if (sort === s.sort) set({ descending: !s.descending, filesOffset: 0, filesBack: [] });
      else set({ sort: sort === "pages" ? "pages" : "name", descending: false, filesOffset: 0, filesBack: [] });
    },
    /** @param {string} search */
    setSearch: (search) => set({ search: String(search), filesOffset: 0, filesBack: [] }),
    /** @param {string} scope */
    setScope: (scope) => set({ scope, filesOffset: 0, filesBack: [] }),
    /** @param {string | undefined} kind */
    filterType(kind) {
      set({ kind: kind || undefined, filesOffset: 0, filesBack: [], ...(hasSlot("workbench.files") ? { workbenchView: "files" } : {}) });
    },
    /** @param {any} duplicate */
    filterDuplicate: (duplicate) => set({ duplicate: duplicate ?? undefined, filesOffset: 0, filesBack: [] }),
    /** @param {number} next */
    nextFiles(next) {
      const s = store.get();
      set({ filesBack: [...s.filesBack, s.filesOffset], filesOffset: next });
    },
    previousFiles() {
      const s = store.get();
      if (!s.filesBack.length) return;
      set({ filesOffset: s.filesBack[s.filesBack.length - 1], filesBack: s.filesBack.slice(0, -1) });
    },
    nextTypes() {
      const s = store.get();
      const next = toBig(obj(app.root.view?.types).nextOffset);
      if (next === null) return;
      set({ typesBack: [...s.typesBack, s.typesOffset], typesOffset: Number(next) });
    },
    previousTypes() {
      const s = store.get();
      if (!s.typesBack.length) return;
      set({ typesOffset: s.typesBack[s.typesBack.length - 1], typesBack: s.typesBack.slice(0, -1) });
    },
    loadTypeRollups: () => set({ rollupsOn: true }),
    /** @param {any} record */
    selectFile: (record) => set({ selected: record ?? undefined }),
    /** @param {string} view */
    showWorkbench(view) {
      set({ workbenchView: view, ...(view === "types" ? { rollupsOn: true } : {}) });
    },
    toggleInspector: () => set({ inspectorOpen: !store.get().inspectorOpen }),
    copySummary() {
      return runner.run(async () => {
        const s = store.get();
        const ledger = local(app).ledger;
        if (!s.document || !isObject(ledger)) return;
        const text = summaryText(s.document, ledger);
        try {
          if (app.host.copyText) await app.host.copyText(text);
          else await navigator.clipboard.writeText(text);
        } catch {
          // A browser without the asynchronous clipboard, or one that refused.
          throw new Error(COPY_FAILED);
        }
        set({ notice: "Summary copied" });
      });
    },
  };
}

// ---------------------------------------------------------------- views

/** The report's items of the header. */
export const reportToolbar = {
  /**
   * "More actions" items of an open report.
   * @param {Record<string, any>} s
   * @param {Record<string, any>} a
   */
  more(s, a) {
    return s.document
      ? h("button", { type: "button", disabled: s.busy || !isObject(s.ledger), onclick: () => a.copySummary() }, "Copy summary")
      : null;
  },
  /**
   * @param {Record<string, any>} s
   * @param {Record<string, any>} a
   */
  newScan(s, a) {
    if (!s.document) return null;
    const label = s.preparingScan ? "Starting scan" : "New scan";
    return h(
      "button",
      { type: "button", class: "secondary new-scan", disabled: s.busy, "aria-label": label, title: label, onclick: () => a.chooseAndScan() },
      s.preparingScan ? [h("span", { class: "spinner", "aria-hidden": "true" }), "Starting scan…"] : "New scan",
    );
  },
};

/**
 * The headline: figure and label, or the text in place of a figure.
 * @param {Record<string, any>} v
 * @param {ReturnType<typeof scanState>} st
 */
export function headline(v, st) {
  const l = obj(v.ledger);
  const p = obj(l.pageCounts);
  const hasFigure = st.loaded && BASES.some((b) => above0(obj(p[b]).files));
  if (hasFigure) {
    const estimates = above0(obj(p.estimated).files);
    const label = (st.label || st.blocked > 0n ? "Page subtotal" : "Total pages") + (estimates ? " with estimates" : "");
    return { figure: formatCount(obj(p.totals).withEstimatesAssignments), label, emphasised: estimates, text: "" };
  }
  const text = v.ledgerLoading
    ? "Loading results…"
    : st.empty
      ? "No files found"
      : st.loaded
        ? "No page count"
        : "Could not load the page count";
  return { figure: "", label: "", emphasised: false, text };
}

/**
 * The segments of the basis bar: [basis, percent] in the bases' order.
 * @param {any} ledger
 * @returns {[string, number][]}
 */
export function basisSegments(ledger) {
  const p = obj(obj(ledger).pageCounts);
  const pages = BASES.map((b) => /** @type {[string, bigint]} */ ([b, big0(obj(p[b]).pages)]));
  const total = pages.reduce((a, [, n]) => a + n, 0n);
  if (total === 0n) return [];
  return pages
    .filter(([, n]) => n > 0n)
    .map(([b, n]) => [b, Math.max(2, Number((n * 10000n) / total) / 100)]);
}

/**
 * The exception lines: [key, text, icon, review target or null].
 * @param {Record<string, any>} v
 * @param {ReturnType<typeof scanState>} st
 * @returns {{ key: string, text: string, icon: string, target: any }[]}
 */
export function exceptionLines(v, st) {
  const l = obj(v.ledger);
  const lines = [];
  if (above0(l.folderIssues)) {
    lines.push({ key: "folders", text: counted(l.folderIssues, "folder unscanned", "folders unscanned"), icon: "folder", target: { scope: "unscannedFolders" } });
  }
  const pr = v.probe;
  if (pr && pr.done && !pr.failed && pr.total > 0n) {
    const single = pr.total === 1n && pr.record && ["passwordRequired", "inaccessible"].includes(pr.record.status) ? pr.record : null;
    const label = single ? outcomeLabel(single.status) : "Password or access issues";
    lines.push({
      key: "blocked",
      text: `${label} · ${counted(pr.total, "file", "files")}`,
      icon: single && single.status === "passwordRequired" ? "lock" : "warning",
      target: { scope: "review", outcomes: ["passwordRequired", "inaccessible"] },
    });
  }
  const probed = pr && pr.done ? (pr.failed ? 0n : pr.total) : null;
  const linkShown = probed !== null && big0(l.reviewFiles) > probed;
  if (linkShown) {
    const text = pr && !pr.failed && !pr.empty && pr.total === 0n ? `Review ${counted(l.reviewFiles, "file", "files")}` : "Review file issues";
    lines.push({ key: "review", text, icon: "review", target: { scope: "review" } });
  }
  const extraCoverage = toBig(obj(l.audit).extraCoverage) ?? st.otherCoverage;
  if (extraCoverage > 0n) {
    lines.push({ key: "coverage", text: counted(extraCoverage, "other item unscanned", "other items unscanned"), icon: "info", target: null });
  }
  if (st.excluded !== null && st.excluded !== undefined && st.excluded > 0n) {
    lines.push({ key: "excluded", text: counted(st.excluded, "file without a page count", "files without page counts"), icon: "info", target: null });
  }
  const extraReview = v.audit?.extraReview ?? null;
  if (!linkShown && extraReview !== null && extraReview > 0n) {
    lines.push({ key: "extra", text: counted(extraReview, "file needs review", "files need review"), icon: "info", target: null });
  }
  if (st.failed) lines.push({ key: "failed", text: "Some count details are unavailable", icon: "warning", target: null });
  return lines;
}

/**
 * @param {string} name
 */
const icon = (name) => h("span", { class: `icon icon-${name}`, "aria-hidden": "true" });

/**
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {ReturnType<typeof scanState>} st
 */
function summaryView(v, a, st) {
  const info = obj(v.document.info);
  const l = obj(v.ledger);
  const head = headline(v, st);
  const title = lastComponent(info.source) || "Saved scan";
  const p = obj(l.pageCounts);
  const withFiles = BASES.filter((b) => above0(obj(p[b]).files));
  /** @type {import("./dom.js").Child[]} */
  const context = [];
  if (!head.figure && above0(obj(l.xlsx).files)) {
    context.push(counted(obj(l.xlsx).populatedCells, "spreadsheet cell", "spreadsheet cells"));
  } else if (above0(obj(p.estimated).files) || above0(obj(p.assigned).files)) {
    for (const b of withFiles) context.push(`${formatCount(obj(p[b]).pages)} ${b}`);
  }
  const review = typeof a.openReview === "function";
  const lines = exceptionLines(v, st);
  const estimates = above0(obj(p.estimated).files);
  const detailsName = "Review scan details" + (st.stateLine ? ` · ${st.stateLine}` : estimates ? ", includes estimated pages" : "");
  const showCards = st.loaded && !st.empty;
  const sizes = pdfPagesBySize(l.paperSizes, obj(l.pdf).pages);
  const words = info.settings?.textProfile?.countWords === false ? "" : wordsSummary(l.wordCounts);
  return h(
    "section",
    { class: "summary", "aria-label": "Scan summary" },
    h(
      "div",
      { class: "summary-title" },
      h("h1", { title: visibleName(info.source) }, isolated(title)),
      st.loaded && !st.issues ? h("span", { class: "badge badge-complete" }, "Complete") : null,
    ),
    h(
      "div",
      { class: "headline" },
      head.figure
        ? [
            h("p", { class: "headline-figure" }, breakableFigure(head.figure)),
            h("p", { class: head.emphasised ? "headline-label emphasised" : "headline-label" }, head.label),
          ]
        : h("p", { class: "headline-text" }, head.text),
      basisSegments(l).length
        ? h(
            "div",
            { class: "basis-bar", "aria-hidden": "true" },
            basisSegments(l).map(([b, percent]) => h("span", { key: b, class: `basis basis-${b}`, style: `width: ${percent}%` })),
          )
        : null,
      context.map((text) => h("p", { class: "headline-context" }, text)),
    ),
    showCards
      ? h(
          "div",
          { class: "cards" },
          h(
            "div",
            { class: "card" },
            h("h2", {}, "Files"),
            h("p", { class: "card-figure" }, breakableFigure(formatCount(l.files))),
            h(
              "p",
              { class: "card-note" },
              above0(l.archiveMembers)
                ? `${formatCount(l.physicalFiles)} on disk · ${formatCount(l.archiveMembers)} in ZIPs`
                : !isObject(l.pageCounts)
                  ? "In inventory"
                  : `${formatCount(basisFiles(l))} counted`,
            ),
          ),
          above0(obj(l.xlsx).files)
            ? h(
                "div",
                { class: "card" },
                h("h2", {}, "Spreadsheet cells"),
                h("p", { class: "card-figure" }, breakableFigure(formatCount(obj(l.xlsx).populatedCells))),
                h("p", { class: "card-note" }, `${counted(obj(l.xlsx).files, "workbook", "workbooks")} · Separate unit`),
              )
            : null,
          words ? h("p", { class: "words" }, words) : null,
          pdfSizes(sizes),
        )
      : null,
    st.loaded && !st.empty
      ? h(
          "ul",
          { id: EXCEPTIONS_ID, class: "exceptions", "aria-label": "Scan exceptions" },
          lines.map((line) =>
            h(
              "li",
              { key: line.key, class: `exception exception-${line.key}` },
              icon(line.icon),
              review && line.target
                ? h("button", { type: "button", class: "link", disabled: v.busy, onclick: () => a.openReview(line.target) }, line.text)
                : h("span", {}, line.text),
            ),
          ),
          review
            ? h(
                "li",
                { key: "details", class: "exception exception-details" },
                h("button", { type: "button", class: "link", "aria-label": detailsName, onclick: () => a.openReview({ scope: "scan" }) }, "Scan details"),
              )
            : null,
        )
      : null,
  );
}

/**
 * The status of a type's rollup: label and tone.
 * @param {any} rollup
 */
export function typeStatus(rollup) {
  const r = obj(rollup);
  const unresolved = toBig(r.unresolvedFiles) ?? sum(r.pageUncountedFiles, r.pageProfileUnknownFiles);
  if (unresolved > 0n) return { label: "Needs review", tone: "incomplete" };
  if (above0(r.estimated)) return { label: "Estimated", tone: "estimated" };
  return { label: "Complete", tone: "complete" };
}

/**
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function typesView(v, a) {
  const records = list(obj(v.types).records).filter(isObject);
  const linked = hasSlot("workbench.files");
  return h(
    "table",
    { class: "types", "aria-label": "Files by type" },
    // The figures' headings stand right-aligned above them.
    h("thead", {}, h("tr", {}, ["Type", "Status", "Files", "Pages"].map((c, i) => h("th", { scope: "col", class: i >= 2 ? "number" : null }, c)))),
    h(
      "tbody",
      {},
      records.map((t) => {
        const ext = str(t.extension);
        const rollup = obj(isObject(t.rollup) ? t.rollup : obj(v.typeRollups)[ext]);
        const status = typeStatus({ pageUncountedFiles: t.pageUncountedFiles, pageProfileUnknownFiles: t.pageProfileUnknownFiles, ...rollup });
        const name = `.${ext || "—"}`;
        return h(
          "tr",
          { key: ext },
          h("th", { scope: "row" }, linked ? h("button", { type: "button", class: "link", onclick: () => a.filterType(ext) }, name) : name),
          h("td", {}, h("span", { class: `tone tone-${status.tone}` }, status.label)),
          h("td", { class: "number" }, breakableFigure(formatCount(t.files))),
          h("td", { class: "number" }, above0(rollup.measured) ? breakableFigure(formatCount(rollup.pages)) : "—"),
        );
      }),
    ),
  );
}

/** The workbench's view, the panel its tabs control. */
const PANEL_ID = "workbench-view";
/** @param {string} view */
const tabId = (view) => `workbench-tab-${view}`;

/**
 * A key on the view tabs: ArrowRight and ArrowLeft move to the next or the
 * previous tab (round the ends), Home and End to the first or the last; the
 * tab takes the focus and its view shows.
 * @param {KeyboardEvent} e
 * @param {string[]} views
 * @param {string} current
 * @param {Record<string, any>} a
 */
function tabKey(e, views, current, a) {
  const at = views.indexOf(current);
  const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: views.length - 1 }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  const next = views[(to + views.length) % views.length];
  document.getElementById(tabId(next))?.focus();
  if (next !== current) a.showWorkbench(next);
}

/**
 * The workbench: view tabs, the view, the inspector.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
function workbench(v, a, app) {
  /** @type {[string, string][]} */
  const views = [];
  if (hasSlot("workbench.folders")) views.push(["folders", "Folders"]);
  if (hasSlot("workbench.files")) views.push(["files", "All files"]);
  views.push(["types", "By type"]);
  const current = views.some(([id]) => id === v.workbenchView) ? v.workbenchView : "types";
  const inspector = hasSlot("inspector");
  return h(
    "section",
    { class: "workbench", "aria-label": "Workbench", ref: () => restoreScroll(app, v) },
    h(
      "div",
      { class: "explorer-bar" },
      // The tab pattern: one Tab stop (the shown view's tab); the arrow
      // keys, Home and End move between the tabs and show their view.
      h(
        "div",
        { role: "tablist", "aria-label": "Workspace view", onkeydown: (/** @type {KeyboardEvent} */ e) => tabKey(e, views.map(([id]) => id), current, a) },
        views.map(([id, label]) =>
          h(
            "button",
            {
              key: id,
              type: "button",
              role: "tab",
              id: tabId(id),
              "aria-selected": String(id === current),
              "aria-controls": PANEL_ID,
              tabindex: id === current ? "0" : "-1",
              onclick: () => a.showWorkbench(id),
            },
            label,
          ),
        ),
      ),
      inspector
        ? h(
            "button",
            {
              type: "button",
              class: "inspector-toggle",
              // The pane's own close button hands its focus here.
              "data-focus-key": "inspector",
              "aria-pressed": String(!!v.inspectorOpen),
              "aria-label": v.inspectorOpen ? "Hide inspector" : "Show inspector",
              onclick: () => a.toggleInspector(),
            },
            "Inspector",
          )
        : null,
    ),
    h(
      "div",
      { class: "workbench-panes" },
      h(
        "div",
        // A focus that lost its control in the view goes to its tab (the tree has its own root row).
        { class: "workbench-view", role: "tabpanel", id: PANEL_ID, "aria-labelledby": tabId(current), "data-focus-view": "" },
        current === "types" ? typesView(v, a) : slot(`workbench.${current}`, v, a, app),
      ),
      inspector && v.inspectorOpen ? h("aside", { class: "inspector", "data-focus-view": "" }, slot("inspector", v, a, app)) : null,
    ),
  );
}

/**
 * The report route.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
export function reportView(v, a, app) {
  if (!v.document) return null;
  const st = scanState(v);
  return [
    summaryView(v, a, st),
    slot("receipt", v, a, app),
    st.loaded && !st.empty ? workbench(v, a, app) : null,
  ];
}

