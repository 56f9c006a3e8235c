// @ts-check
// The report's file lists: the "All files" view (search, status filter, type
// pill, sort buttons, paging) and the review dialog for every scope (the
// whole scan by type with its unscanned items, a folder, a record, blocked
// files, files to review, unscanned folders, find mode, a duplicate group).
//
//   a.openReview({ node, opener, mode })   // from a tree row; mode "unscannedFolders", "fileIssues" or statuses
//   a.openReview({ scope: "scan" })        // from the summary's exceptions
//   a.openFind()                           // toolbar "Find files"
//
// Every list reads through the saved-read queue; a list keeps only the result
// of its newest load, and everything read for one document is dropped under
// another snapshot key.
import { breakableFigure, h, icon } from "./dom.js";
import {
  above0,
  big0,
  formatCount,
  isObject,
  isUncertain,
  isUnscannedLocation,
  isZipContainer,
  lastComponent,
  list,
  obj,
  pageFigure,
  pdfPagesBySize,
  recordFileName,
  recordRowLabel,
  recordTone,
  reviewStatusText,
  str,
  toBig,
  toneIcon,
  visibleName,
} from "./format.js";
import { errorText } from "./host.js";
import { extend, hasSlot } from "./registry.js";
import { headline, scanState, typeStatus } from "./report.js";
import { LatestRead, snapshotKey } from "./state.js";
import { dialog, focusBehind, focusLost, focusNowhere, isShown, isolated, pagingButtons, pdfSizes, shownControl, stopPress, takeFocus } from "./ui.js";

/** @typedef {import("./registry.js").App} App */
/**
 * @typedef {object} ReviewTarget
 * @property {string} name
 * @property {any} [record]
 * @property {any} [location]
 * @property {unknown} [pages]
 * @property {unknown} [files]
 * @property {any} [folder]
 * @property {boolean} [filter]
 * @property {boolean} [focusSearch]
 * @property {string[]} [outcomes]
 * @property {boolean} [unscannedFolders]
 * @property {string} [outcomeLabel]
 * @property {{ key: string, page: any } | null} [initialBlockedPage]
 * @property {boolean} [unknown]
 * @property {string} [nodeId] the tree row that anchored the review
 */
/**
 * @typedef {object} List
 * @property {boolean} loading
 * @property {any} page
 * @property {number} offset the page asked for last
 * @property {number} pageOffset where `page`, the page shown, starts
 * @property {number[]} history
 * @property {string} error
 * @property {number} serial
 */

export const REVIEW_PAGE = 100;
const SCOPES = /** @type {const} */ ([["files", "Files"], ["review", "Needs review"], ["notCounted", "Not counted"], ["coverage", "Unscanned"]]);
const ALL_FILES_SCOPES = /** @type {const} */ ([["files", "All files"], ["review", "Needs review"], ["notCounted", "Not counted"], ["coverage", "Unscanned"]]);

/**
 * The review's bookkeeping on the app.
 * @param {App} app
 */
function local(app) {
  if (!app.root.review) {
    app.root.review = {
      /** @type {Map<string, List>} */
      lists: new Map(),
      signature: "",
      serial: 0,
      /** @type {Set<string>} */
      expanded: new Set(),
      /** @type {Set<string>} */
      types: new Set(),
      autoExpanded: "",
      focusUnlock: "",
      searchFocused: "",
      picked: "",
      filesRead: new LatestRead((command, args) => app.saved.send(command, /** @type {Record<string, unknown>} */ (args)), () => app.store.refresh()),
      /** the control that opened the dialog, and how to find it again */
      /** @type {HTMLElement | null} */
      opener: null,
      /** @type {OpenerMark | null} */
      openerMark: null,
      /** the tree row that anchored the review, with the snapshot key it was opened under */
      /** @type {{ node: string, key: string } | null} */
      anchor: null,
      key: "",
      /** the control a sub-dialog returns to: its return mark, snapshot key and the dialog's scroll position */
      /** @type {{ mark: string, key: string, scroll: number } | null} */
      returnTo: null,
      /** the row whose name button takes the focus once the lists have loaded again */
      /** @type {string | null} */
      focusRow: null,
      /** the "All files" row whose name takes the focus once the new revision's page is drawn */
      /** @type {string | null} */
      focusFile: null,
      /** the selected record, to find again in a new revision of the scan (its snapshot key) */
      /** @type {{ key: string, record: any, started: boolean } | null} */
      relocate: null,
      /** a row key the relocated record left for its new one, under the snapshot key */
      /** @type {{ key: string, from: string, to: string } | null} */
      moved: null,
      /** the range the paging rows of "All files" and of the review's types last showed (none: no paging row), kept while the next page is read */
      /** @type {string | null} */
      filesPaging: null,
      /** @type {string | null} */
      typesPaging: null,
    };
  }
  return app.root.review;
}

/**
 * Forgets what one opening of the review showed: its expanded rows and
 * types, its focus marks and its error line (the row forms go with the
 * target, inspector.js).
 * @param {App} app
 */
function resetReview(app) {
  const r = local(app);
  r.expanded = new Set();
  r.types = new Set();
  r.searchFocused = "";
  r.focusUnlock = "";
  r.returnTo = null;
  r.focusRow = null;
  if (app.store.get().reviewError) app.store.set({ reviewError: "" });
}

/** @param {any} record */
export const rowKey = (record) => `${record.recordIndex ?? record.fileId}:${record.relativePath}`;

/** @param {Record<string, any>} s */
const title = (s) => lastComponent(obj(obj(s.document).info).source) || "Saved scan";

/**
 * Modes with a scope of their own; without one the dialog shows the whole scan.
 * @param {ReviewTarget} t
 */
export const scoped = (t) => !!(t.location || t.record || t.filter || t.outcomes || t.unscannedFolders);

/**
 * The query of one list of the dialog.
 * @param {ReviewTarget} t
 * @param {Record<string, any>} s
 * @param {string} key "scope", "coverage" or "type:<extension>"
 * @param {number} offset
 */
export function listQuery(t, s, key, offset) {
  const unscanned = !!t.unscannedFolders;
  const scope = unscanned
    ? "unscannedFolders"
    : key === "coverage" || (t.record && isUnscannedLocation(t.record))
      ? "coverage"
      : t.outcomes
        ? "review"
        : t.filter
          ? str(s.scope) || "files"
          : "files";
  /** @type {Record<string, unknown>} */
  const q = {
    scope,
    sort: unscanned ? "path" : str(s.sort) || "name",
    descending: unscanned ? false : !!s.descending,
    includeDetails: false,
    limit: REVIEW_PAGE,
    offset,
  };
  if (t.filter) {
    q.search = str(s.search);
    if (s.duplicate) q.duplicate = s.duplicate;
  }
  if (t.outcomes) q.outcomes = t.outcomes;
  if (t.location && key === "scope") q.location = t.location;
  if (key.startsWith("type:")) q.kinds = [key.slice(5)];
  if (t.record) q.recordIndex = t.record.recordIndex ?? t.record.fileId;
  return q;
}

// ------------------------------------------------------------------ actions

/** @param {App} app */
function tableActions(app) {
  const { store } = app;
  /** @param {Record<string, any>} update */
  const reset = (update) => store.set({ filesOffset: 0, filesBack: [], selected: undefined, ...update });
  /**
   * Loads one list of the open dialog.
   * @param {string} key
   * @param {number} offset
   * @param {number[]} history
   */
  const loadList = async (key, offset = 0, history = []) => {
    const r = local(app);
    const s = store.get();
    const t = /** @type {ReviewTarget | undefined} */ (s.reviewTarget);
    if (!t) return;
    const serial = ++r.serial;
    const previous = r.lists.get(key);
    // The page shown stays, with its own range, while the next one is read.
    r.lists.set(key, { loading: true, page: previous?.page ?? null, pageOffset: previous?.page ? previous.pageOffset : offset, offset, history, error: "", serial });
    store.refresh();
    const lists = r.lists;
    const done = (/** @type {Partial<List>} */ result) => {
      const current = local(app).lists.get(key);
      if (local(app).lists !== lists || !current || current.serial !== serial) return;
      Object.assign(current, { loading: false }, result);
      store.refresh();
    };
    if (typeof app.actions.readFiles !== "function") return done({ error: "Saved files unavailable" });
    try {
      const page = obj(await app.actions.readFiles(listQuery(t, s, key, offset)));
      done({ page, pageOffset: offset, error: "" });
      if (t.unscannedFolders && key === "scope" && big0(page.total) === 1n && local(app).autoExpanded !== JSON.stringify(t)) {
        local(app).autoExpanded = JSON.stringify(t);
        const first = list(page.records)[0];
        if (first) local(app).expanded.add(rowKey(first));
      }
      if (t.record && key === "scope") {
        const same = list(page.records).find((r) => sameRecord(r, t.record));
        if (!same) app.actions.closeDialogs();
      }
    } catch (failure) {
      done({ error: errorText(failure).replace(/^Error: /, "") });
    }
  };
  return {
    /** @param {string} search */
    setSearch: (search) => reset({ search: String(search) }),
    /** @param {string} scope */
    setScope: (scope) => reset({ scope, kind: undefined }),
    /** @param {string | undefined} kind */
    filterType(kind) {
      reset({ kind: kind || undefined, scope: "files", ...(hasSlot("workbench.files") ? { workbenchView: "files" } : {}) });
    },
    /** @param {any} duplicate */
    filterDuplicate: (duplicate) => reset({ duplicate: duplicate ?? undefined, kind: undefined, scope: "files", search: "" }),
    /** @param {string} sort */
    setSort(sort) {
      const s = store.get();
      const key = sort === "pages" ? "pages" : "name";
      reset({ sort: key, descending: key === (s.sort || "name") && !s.descending });
    },
    /**
     * Opens the review dialog on a tree node, a summary exception or the whole scan.
     * @param {any} arg
     */
    async openReview(arg) {
      const s = store.get();
      const v = app.root.view ?? s;
      const a = obj(arg);
      /** @type {any} */
      let node = a.node;
      /** @type {unknown} */
      let mode = a.mode;
      if (!node) {
        node = { id: "root" };
        if (a.scope === "unscannedFolders") mode = "unscannedFolders";
        else if (a.scope === "review") mode = Array.isArray(a.outcomes) ? a.outcomes : "fileIssues";
      }
      const opener = a.opener instanceof HTMLElement ? a.opener : document.activeElement instanceof HTMLElement ? document.activeElement : null;
      /** @type {ReviewTarget} */
      const t = { name: node.id === "root" ? title(s) : str(node.name), nodeId: str(node.id) };
      if (mode === "unscannedFolders") Object.assign(t, { unscannedFolders: true, outcomeLabel: "Unscanned folders" });
      else if (mode === "fileIssues") Object.assign(t, { outcomes: [], outcomeLabel: "File issues" });
      else if (Array.isArray(mode)) {
        const pr = v.probe;
        const single = pr && pr.total === 1n && pr.record && ["passwordRequired", "inaccessible"].includes(pr.record.status) ? pr.record : null;
        Object.assign(t, { outcomes: [...mode], outcomeLabel: single ? (single.status === "passwordRequired" ? "Password needed" : "Access unavailable") : "Password or access issues" });
        if (single && single.status === "passwordRequired" && mode.length > 0) {
          t.initialBlockedPage = { key: snapshotKey(s.document), page: { offset: 0, total: 1, records: [single] } };
        }
      }
      let record = node.record;
      if (!record && node.folder && node.folder.recordIndex !== null && node.folder.recordIndex !== undefined) {
        const ask = JSON.stringify([snapshotKey(s.document), node.id]);
        try {
          const page = await app.actions.readFiles({ scope: "files", recordIndex: node.folder.recordIndex, limit: 1 });
          record = list(obj(page).records)[0];
        } catch (failure) {
          store.set({ treeError: errorText(failure) });
          return;
        }
        if (JSON.stringify([snapshotKey(store.get().document), node.id]) !== ask) return;
      }
      if (record) t.record = record;
      else if (node.id !== "root" && node.location) {
        t.location = node.location;
        t.folder = node.folder;
        const p = obj(obj(node.folder).pageCounts);
        t.pages = ["counted", "rendered", "estimated", "assigned"].some((b) => above0(obj(p[b]).files)) ? obj(p.totals).withEstimatesAssignments : undefined;
        t.files = obj(node.folder).files;
      }
      t.unknown = node.id === "root"
        ? coverageUnknown(v)
        : above0(obj(node.folder).coverageIssues) || (!!record && (isUnscannedLocation(record) || (isZipContainer(record) && record.status !== "archiveExpanded")));
      resetReview(app);
      remember(app, opener);
      local(app).anchor = { node: str(node.id), key: snapshotKey(s.document) };
      store.set({ dialog: "review", reviewTarget: t, treeError: "" });
    },
    /**
     * Find mode: search, scope and the duplicate filter over the whole scan.
     * @param {string} [name] the dialog's scope line, the scan's title by default
     * @param {boolean} [focusSearch]
     * @param {Element | null} [from] the control the focus returns to, else the focused one
     */
    openFind(name, focusSearch = true, from) {
      const s = store.get();
      const control = from ?? document.activeElement;
      const opener = control instanceof HTMLElement ? control : null;
      // From the review itself: the find view goes back where the review came from.
      const within = s.dialog === "review" && !!s.reviewTarget;
      resetReview(app);
      if (!within) {
        remember(app, opener);
        local(app).anchor = null;
      }
      store.set({ dialog: "review", reviewTarget: { name: name || title(s), filter: true, focusSearch }, treeError: "" });
    },
    /** @param {boolean} [restoreFocus] false when the caller moves the focus itself */
    closeDialogs(restoreFocus = true) {
      const r = local(app);
      const s = store.get();
      // File details on their own (opened from the inspector or the file
      // table) go back to their opener; over the review, to the review's.
      const alone = s.dialog === "details" && !s.detailsOverReview;
      // The focus moves before the dialog goes: the web view scrolls the
      // page when a focused field (a password field after a failed unlock)
      // is removed under it.
      if (restoreFocus) {
        const details = shownControl(app.root.detailsOpener);
        focusAfterDialog(app, alone ? details : openerAgain(r.opener, r.openerMark) ?? details, alone ? null : r.anchor);
      }
      r.opener = null;
      r.openerMark = null;
      r.anchor = null;
      app.root.detailsOpener = null;
      resetReview(app);
      store.set({ dialog: undefined, reviewTarget: undefined, detailsOverReview: false });
    },
    /**
     * Gives the focus back once a dialog of another module closed.
     * @param {Element | null} opener
     */
    focusAfterDialog: (opener) => focusAfterDialog(app, shownControl(opener), null),
    /**
     * @param {string} key
     * @param {number} [offset]
     * @param {number[]} [history]
     */
    loadReviewList: (key, offset, history) => loadList(key, offset, history),
    /** @param {string} key */
    toggleReviewRow(key) {
      const r = local(app);
      if (r.expanded.has(key)) r.expanded.delete(key);
      else r.expanded.add(key);
      store.refresh();
    },
    /** @param {string} ext */
    toggleReviewType(ext) {
      const r = local(app);
      if (r.types.has(ext)) r.types.delete(ext);
      else {
        r.types.add(ext);
        if (!r.lists.has(`type:${ext}`)) loadList(`type:${ext}`);
      }
      store.refresh();
    },
    /**
     * Focuses a row's name button once the lists show what they read after
     * a change (a correction opens a new revision, which reads them again);
     * the dialog's title when the row is not among them.
     * @param {string} row
     */
    focusReviewRow(row) {
      local(app).focusRow = row;
      store.refresh();
    },
    /**
     * Once the "All files" page of the new revision is drawn, focuses the
     * record's row when it is still listed, else the inspector's heading,
     * without scrolling the page (after a pane action).
     * @param {any} record
     */
    focusFileRow(record) {
      const r = local(app);
      const key = rowKey(record);
      const moved = r.moved && r.moved.key === snapshotKey(store.get().document) && r.moved.from === key ? r.moved.to : null;
      r.focusFile = moved ?? key;
      store.refresh();
    },
    /** @param {any} record */
    pickFile(record) {
      local(app).picked = rowKey(record);
      app.actions.selectFile(record);
    },
  };
}

/**
 * What finds a dialog's opener again once a render replaced it (the summary
 * and the tree draw their buttons afresh while a revision loads).
 * @typedef {{ tag: string, className: string, label: string, text: string, row: string }} OpenerMark
 */

/**
 * Keeps the control that opens the dialog and its mark.
 * @param {App} app
 * @param {HTMLElement | null} opener
 */
function remember(app, opener) {
  const r = local(app);
  r.opener = opener;
  r.openerMark = opener && opener !== document.body
    ? {
        tag: opener.tagName,
        className: opener.className,
        label: opener.getAttribute("aria-label") ?? "",
        text: opener.textContent ?? "",
        row: opener.closest("[data-node]")?.getAttribute("data-node") ?? "",
      }
    : null;
}

/**
 * The opener if it is still shown (or the menu it was chosen from), else the
 * shown control with its mark.
 * @param {HTMLElement | null} opener
 * @param {OpenerMark | null} mark
 * @returns {HTMLElement | null}
 */
function openerAgain(opener, mark) {
  const again = shownControl(opener);
  if (again) return again;
  if (!mark) return null;
  for (const el of document.querySelectorAll(mark.tag)) {
    if (!(el instanceof HTMLElement) || el.closest(".dialog-overlay") || !isShown(el)) continue;
    if (el.className === mark.className && (el.getAttribute("aria-label") ?? "") === mark.label && el.textContent === mark.text &&
      (el.closest("[data-node]")?.getAttribute("data-node") ?? "") === mark.row) return el;
  }
  return null;
}

/**
 * Where the focus goes when the last dialog closed: the tree row of a
 * pending reveal (the tree focuses it itself); else `opener`, when given;
 * else the tree row that anchored the review, opened under the same
 * snapshot; else the tree's root row; else the main region, the page left
 * where it stands.
 * @param {App} app
 * @param {HTMLElement | null} opener
 * @param {{ node: string, key: string } | null} anchor
 */
function focusAfterDialog(app, opener, anchor) {
  const a = app.actions;
  if (a.treeRevealPending?.()) return;
  if (opener) {
    focusBehind(opener);
    return;
  }
  if (anchor && anchor.node && anchor.key === snapshotKey(app.store.get().document) && a.focusTreeRow?.(anchor.node)) return;
  if (a.focusTreeRow?.("root")) return;
  const main = document.getElementById("workspace-main");
  if (main) focusBehind(main, { preventScroll: true });
}

/**
 * @param {any} a
 * @param {any} b
 */
function sameRecord(a, b) {
  return (
    a.recordIndex === b.recordIndex &&
    a.relativePath === b.relativePath &&
    obj(a.archive).path === obj(b.archive).path &&
    JSON.stringify(list(obj(a.archive).entries)) === JSON.stringify(list(obj(b.archive).entries))
  );
}

/** @param {Record<string, any>} v */
function coverageUnknown(v) {
  const l = obj(v.ledger);
  const st = scanState(v);
  return !isObject(v.ledger) || st.label !== "" || obj(obj(v.document).info).coverage !== "complete" ||
    l.discoveryCoverage !== "complete" || l.discoveryFinished !== true || above0(l.folderIssues) || st.otherCoverage > 0n;
}

// ------------------------------------------------------------------ derive and lifecycle

/**
 * The review is shown: as the open dialog, or inactive under the file
 * details or the settings opened from it.
 * @param {Record<string, any>} s
 */
const reviewShown = (s) =>
  s.dialog === "review" || (s.dialog === "details" && !!s.detailsOverReview) || (s.dialog === "settings" && obj(s.settings).from === "review");

/**
 * The "All files" page, read latest-wins while that view shows.
 * @param {App} app
 * @param {Record<string, any>} s
 */
function deriveFiles(app, s) {
  const r = local(app);
  const scanId = str(obj(obj(s.document).info).scanId);
  const enabled = s.route === "report" && scanId !== "" && s.workbenchView === "files";
  /** @type {Record<string, unknown>} */
  const query = {
    scope: str(s.scope) || "files",
    search: str(s.search),
    offset: Number(s.filesOffset) || 0,
    sort: str(s.sort) || "name",
    descending: !!s.descending,
    includeDetails: false,
  };
  if (s.kind) query.kinds = [s.kind];
  if (s.duplicate) query.duplicate = s.duplicate;
  const read = r.filesRead.want("query_saved_files", { request: { scanId, query } }, app.root.reportRefresh, enabled);
  return {
    files: enabled && !read.loading && !read.error ? read.value : undefined,
    filesLoading: enabled && read.loading,
    filesError: enabled ? read.error : "",
    reading: !!s.reading || (enabled && read.loading),
    hideNotices: s.dialog === "review" || !!s.hideNotices,
    // The selected record of the old revision, until it is found in the new one.
    selectedPending: !!r.relocate && r.relocate.key === snapshotKey(s.document),
  };
}

/**
 * The same file in two revisions of a scan: its path and its place in an
 * archive (a correction keeps its record index, a retry gives it a new one).
 * @param {any} a
 * @param {any} b
 */
function samePlace(a, b) {
  return (
    str(a.recordType) === str(b.recordType) &&
    a.relativePath === b.relativePath &&
    obj(a.archive).path === obj(b.archive).path &&
    JSON.stringify(list(obj(a.archive).entries)) === JSON.stringify(list(obj(b.archive).entries))
  );
}

/**
 * Finds the selected record again in the new revision: by its record
 * index, else (a retried record moves to the end) by its path; it becomes
 * the selection, picked in "All files", or nothing when it is gone.
 * @param {App} app
 * @param {{ key: string, record: any, started: boolean }} job
 */
async function relocate(app, job) {
  job.started = true;
  const wanted = job.record;
  /** @type {any} */
  let found;
  // Unscanned locations are listed in the coverage scope only.
  const scope = isUnscannedLocation(wanted) ? "coverage" : "files";
  try {
    const index = wanted.recordIndex ?? wanted.fileId;
    const byIndex = list(obj(await app.actions.readFiles({ scope, recordIndex: index, limit: 1 })).records)[0];
    if (isObject(byIndex) && samePlace(byIndex, wanted)) found = byIndex;
    else {
      const page = obj(await app.actions.readFiles({ scope, search: str(wanted.relativePath), sort: "path", limit: 200 }));
      found = list(page.records).find((record) => isObject(record) && samePlace(record, wanted));
    }
  } catch {
    found = undefined;
  }
  const r = local(app);
  if (r.relocate !== job) return;
  r.relocate = null;
  if (found) {
    r.picked = rowKey(found);
    if (rowKey(found) !== rowKey(wanted)) {
      r.moved = { key: job.key, from: rowKey(wanted), to: rowKey(found) };
      if (r.focusFile === rowKey(wanted)) r.focusFile = rowKey(found);
    }
  }
  app.store.set({ selected: found ?? undefined });
}

/**
 * Reloads the dialog's lists whenever what they show changed, once the page
 * is not busy.
 * @param {App} app
 * @param {Record<string, any>} s
 * @param {Record<string, any>} previous
 */
function onState(app, s, previous) {
  const r = local(app);
  const key = snapshotKey(s.document);
  if (key !== r.key) {
    const sameScan = obj(obj(s.document).info).scanId === obj(obj(previous.document).info).scanId && r.key !== "";
    r.key = key;
    r.picked = "";
    r.moved = null;
    // A new revision keeps the selected record (report.js): found again below.
    r.relocate = sameScan && s.route === "report" && isObject(s.selected) ? { key, record: s.selected, started: false } : null;
    if (s.dialog && (!sameScan || s.route !== "report")) queueMicrotask(() => app.store.set({ dialog: undefined, reviewTarget: undefined }));
  }
  if (r.relocate && !r.relocate.started && !s.busy && r.relocate.key === key) relocate(app, r.relocate);
  const t = /** @type {ReviewTarget | undefined} */ (s.reviewTarget);
  if (!reviewShown(s) || !t) {
    if (r.signature !== "") {
      r.signature = "";
      r.lists = new Map();
    }
    return;
  }
  if (s.busy) return;
  const signature = JSON.stringify([key, t, s.search, s.scope, s.sort, s.descending, s.duplicate]);
  if (signature === r.signature) return;
  r.signature = signature;
  r.lists = new Map();
  if (t.initialBlockedPage && t.initialBlockedPage.key === key) {
    r.lists.set("scope", { loading: false, page: t.initialBlockedPage.page, pageOffset: 0, offset: 0, history: [], error: "", serial: ++r.serial });
    const first = list(t.initialBlockedPage.page.records)[0];
    if (first && r.autoExpanded !== signature) {
      r.autoExpanded = signature;
      r.expanded.add(rowKey(first));
      r.focusUnlock = rowKey(first);
      app.actions.selectFile(first);
    }
    return;
  }
  if (scoped(t)) {
    app.actions.loadReviewList("scope", 0, []);
  } else {
    app.actions.loadTypeRollups();
    app.actions.loadReviewList("coverage", 0, []);
    for (const ext of r.types) app.actions.loadReviewList(`type:${ext}`, 0, []);
  }
}

// ------------------------------------------------------------------ views

/**
 * A column header with its sort button; the header carries the sort state.
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {"name" | "pages"} key
 * @param {string} label
 * @param {string | null} [className]
 */
function sortHeader(s, a, key, label, className = null) {
  const active = (str(s.sort) || "name") === key;
  const arrow = !active ? "↕" : s.descending ? "↓" : "↑";
  return h(
    "th",
    { scope: "col", class: className, "aria-sort": active ? (s.descending ? "descending" : "ascending") : "none" },
    h(
      "button",
      {
        type: "button",
        class: "sort",
        "aria-label": `${label}, ${active ? (s.descending ? "sorted descending" : "sorted ascending") : "not sorted"}`,
        onclick: () => a.setSort(key),
      },
      label,
      h("span", { class: "sort-arrow", "aria-hidden": "true" }, arrow),
    ),
  );
}

/**
 * "<first>–<last> / <total>" of a page.
 * @param {any} page
 * @param {number} offset
 */
function range(page, offset) {
  const n = list(obj(page).records).length;
  return `${formatCount(offset + 1)}–${formatCount(offset + n)} / ${formatCount(obj(page).total)}`;
}

/**
 * The "All files" view.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
function filesView(v, a, app) {
  const page = obj(v.files);
  const records = list(page.records);
  const offset = Number(v.filesOffset) || 0;
  const picked = local(app).picked;
  const narrow = typeof window !== "undefined" && window.innerWidth < 960;
  return h(
    "div",
    { class: "all-files" },
    h(
      "div",
      { class: "filter-bar" },
      h("input", {
        type: "search",
        placeholder: "Filter by file name or path…",
        "aria-label": "Filter files in scan",
        value: str(v.search),
        oninput: (/** @type {InputEvent} */ e) => a.setSearch(/** @type {HTMLInputElement} */ (e.target).value),
      }),
      h(
        "select",
        { "aria-label": "Filter by status", onchange: (/** @type {Event} */ e) => a.setScope(/** @type {HTMLSelectElement} */ (e.target).value) },
        ALL_FILES_SCOPES.map(([value, label]) => h("option", { key: value, value, selected: (str(v.scope) || "files") === value }, label)),
      ),
      v.kind
        ? h("button", { type: "button", class: "pill", "aria-label": `Clear type filter .${v.kind}`, onclick: () => a.filterType(undefined) }, `.${v.kind} ×`)
        : null,
    ),
    h(
      "table",
      { class: "file-table", "aria-label": "Filtered files", ref: () => focusFileAgain(app, v) },
      h(
        "thead",
        {},
        h("tr", {}, sortHeader(v, a, "name", "Name"), h("th", { scope: "col" }, "Outcome"), sortHeader(v, a, "pages", "Pages", "number")),
      ),
      h(
        "tbody",
        {},
        records.length === 0
          ? h("tr", { key: "empty" }, h("td", { colspan: "3" }, v.reading ? "Loading files…" : "No matching files in this view."))
          : records.map((record) => {
              const label = recordRowLabel(record);
              const figure = pageFigure(record);
              const key = rowKey(record);
              return h(
                "tr",
                { key, class: picked === key ? "picked" : "", "data-row": key, onclick: () => a.pickFile(record) },
                h(
                  "td",
                  {},
                  h(
                    "button",
                    {
                      type: "button",
                      class: "file-name",
                      onclick: (/** @type {MouseEvent} */ e) => {
                        e.stopPropagation();
                        a.pickFile(record);
                        if (narrow && typeof a.openDetails === "function") a.openDetails(record, e.currentTarget);
                      },
                    },
                    isolated(recordFileName(record), { name: true, class: "file-title" }),
                    isolated(record.relativePath, { class: "file-path" }),
                  ),
                ),
                h("td", {}, outcomeLabel(record, label)),
                h("td", { class: "number" }, figure === undefined ? "—" : breakableFigure(formatCount(figure))),
              );
            }),
      ),
    ),
    filesPaging(app, v, a, page, offset),
  );
}

/**
 * The paging row of "All files": it stays, with the range it showed, while
 * the next page is read.
 * @param {App} app
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {Record<string, any>} page
 * @param {number} offset
 */
function filesPaging(app, v, a, page, offset) {
  const r = local(app);
  const loading = !!v.filesLoading;
  const next = toBig(page.nextOffset);
  if (!loading) r.filesPaging = offset > 0 || next !== null ? range(page, offset) : null;
  if (r.filesPaging === null) return null;
  return h(
    "div",
    { class: "paging" },
    pagingButtons({
      key: "files",
      previous: "Previous files",
      next: "Next files",
      range: h("span", {}, r.filesPaging),
      loading: loading || !!v.reading,
      hasPrevious: offset > 0,
      hasNext: next !== null,
      onPrevious: () => a.previousFiles(),
      onNext: () => next !== null && a.nextFiles(Number(next)),
    }),
  );
}

/**
 * After a pane action, once the new page is drawn: the record's row, else
 * the inspector's heading, when the focus went nowhere (the pressed button
 * went with the old revision) or stayed in the inspector.
 * @param {App} app
 * @param {Record<string, any>} v
 */
function focusFileAgain(app, v) {
  const r = local(app);
  const wanted = r.focusFile;
  if (wanted === null || v.busy || v.filesLoading || !v.files || r.relocate) return;
  r.focusFile = null;
  if (!focusNowhere(document) && !document.activeElement?.closest(".inspector")) return;
  const button = document.querySelector(`.file-table tr[data-row="${CSS.escape(wanted)}"] button.file-name`);
  const heading = document.querySelector(".inspector .pane-title");
  const target = button instanceof HTMLElement && isShown(button) ? button : heading instanceof HTMLElement ? heading : null;
  target?.focus({ preventScroll: true });
}

/**
 * The outcome cell of the file table: the record's icon and row label. The
 * label breaks only between its parts (" · "), each kept on one line.
 * @param {any} record
 * @param {{ label: string, tone: string }} label
 */
function outcomeLabel(record, label) {
  const parts = label.label.split(" · ");
  return h(
    "span",
    { class: `tone tone-${label.tone}` },
    parts.map((part, i) => [
      i === 0 ? null : " · ",
      h("span", { class: "tone-part" }, i === 0 ? icon(toneIcon(record) === "~" ? "estimated" : toneIcon(record)) : null, part),
    ]),
  );
}

/**
 * The details under an expanded record row; the inspector module replaces it.
 * @param {any} record
 */
function pathOnly(record) {
  return h("div", { class: "review-details" }, h("p", { class: "review-path" }, isolated(record.relativePath)));
}

/**
 * One record row of a list.
 * @param {App} app
 * @param {any} record
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function recordRow(app, record, v, a) {
  const r = local(app);
  const key = rowKey(record);
  const open = r.expanded.has(key);
  const tone = recordTone(record);
  const figure = pageFigure(record);
  const name = recordFileName(record);
  const uncertain = isUncertain(record);
  const details = typeof a.reviewDetails === "function" ? a.reviewDetails : pathOnly;
  return [
    h(
      "tr",
      { key, class: "review-row", "data-row": key },
      h(
        "td",
        {},
        h(
          "button",
          {
            type: "button",
            class: "row-name",
            "aria-label": visibleName(name),
            "aria-expanded": String(open),
            onclick: () => {
              if (!open && !r.expanded.has(`seen:${key}`)) {
                r.expanded.add(`seen:${key}`);
                a.selectFile(record);
              }
              a.toggleReviewRow(key);
            },
          },
          isolated(name, { name: true }),
        ),
        !open && (tone === "incomplete" || tone === "estimated") ? h("span", { class: `review-status tone-${tone}` }, reviewStatusText(record)) : null,
      ),
      h(
        "td",
        { class: `status tone-${tone}` },
        icon(toneIcon(record) === "~" ? "estimated" : toneIcon(record)),
        h("span", { class: "visually-hidden" }, reviewStatusText(record)),
      ),
      // A file row has no files figure, unless the record is uncertain ("—").
      h("td", { class: "number files" }, uncertain ? "—" : ""),
      h("td", { class: "number" }, figure === undefined ? "—" : breakableFigure(formatCount(figure))),
    ),
    open ? h("tr", { key: `${key}:details`, class: "review-detail" }, h("td", { colspan: "4" }, details(record, v, a, app))) : null,
  ];
}

/**
 * The loading, error and paging rows of one list.
 * @param {List | undefined} l
 * @param {string} key
 * @param {Record<string, any>} a
 * @param {boolean} folders
 */
function listFooter(l, key, a, folders) {
  if (!l) return null;
  const rows = [];
  if (l.loading) rows.push(h("tr", { key: `${key}:loading` }, h("td", { colspan: "4" }, folders ? "Loading folders…" : "Loading files…")));
  if (l.error) {
    rows.push(
      h("tr", { key: `${key}:error` }, h("td", { colspan: "4" }, h("span", { role: "alert" }, l.error), h("button", { type: "button", onclick: () => a.loadReviewList(key, 0, []) }, "Retry"))),
    );
  }
  const next = toBig(obj(l.page).nextOffset);
  if (l.page && (l.history.length > 0 || next !== null)) {
    const noun = folders ? "folders" : "files";
    rows.push(
      h(
        "tr",
        { key: `${key}:paging`, class: "paging" },
        h(
          "td",
          { colspan: "4" },
          pagingButtons({
            key,
            previous: `Previous ${noun}`,
            next: `Next ${noun}`,
            range: h("span", {}, range(l.page, l.pageOffset)),
            loading: l.loading,
            hasPrevious: l.history.length > 0,
            hasNext: next !== null,
            onPrevious: () => a.loadReviewList(key, l.history[l.history.length - 1], l.history.slice(0, -1)),
            onNext: () => next !== null && a.loadReviewList(key, Number(next), [...l.history, l.offset]),
          }),
        ),
      ),
    );
  }
  return rows;
}

/**
 * The review dialog.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
function reviewDialog(v, a, app) {
  const t = /** @type {ReviewTarget} */ (v.reviewTarget);
  const r = local(app);
  const isScoped = scoped(t);
  const scope = r.lists.get("scope");
  const records = list(obj(scope?.page).records);
  const revising = !!v.revising;
  const locked = revising || !!v.reviewBusy;
  const st = scanState(v);
  /** @type {any[]} */
  const body = [];
  body.push(h("p", { class: "review-scope" }, t.outcomeLabel ? `${t.outcomeLabel} · ` : null, isolated(t.name)));
  if (t.location && !t.filter && !t.outcomes && !t.unscannedFolders) {
    body.push(pdfSizes(pdfPagesBySize(obj(t.folder).paperSizes, obj(t.folder).pdfPages)));
  }
  if (t.filter) {
    body.push(
      h(
        "div",
        { class: "find-bar" },
        h("input", {
          type: "search",
          placeholder: "Search",
          "aria-label": "Search files",
          value: str(v.search),
          oninput: (/** @type {InputEvent} */ e) => a.setSearch(/** @type {HTMLInputElement} */ (e.target).value),
          ref: (/** @type {HTMLInputElement} */ el) => {
            const mark = JSON.stringify(t);
            if (t.focusSearch && r.searchFocused !== mark) {
              r.searchFocused = mark;
              queueMicrotask(() => el.focus());
            }
          },
        }),
        h(
          "select",
          { "aria-label": "Show files", onchange: (/** @type {Event} */ e) => a.setScope(/** @type {HTMLSelectElement} */ (e.target).value) },
          SCOPES.map(([value, label]) => h("option", { key: value, value, selected: (str(v.scope) || "files") === value }, label)),
        ),
        v.duplicate ? h("button", { type: "button", onclick: () => a.filterDuplicate(undefined) }, "All files") : null,
      ),
    );
  }
  if (v.reviewError) body.push(h("p", { class: "dialog-error", role: "alert" }, v.reviewError));
  if (scope && scope.page && big0(scope.page.total) === 0n) {
    if (t.outcomes) body.push(h("p", { class: "empty" }, t.outcomes.length ? "No password or access issues remain" : "No files need review"));
    if (t.unscannedFolders) body.push(h("p", { class: "empty" }, "No unscanned folders"));
  }
  /** @type {any[]} */
  let rows = [];
  if (isScoped) {
    rows = records.map((record) => recordRow(app, record, v, a));
    const footer = listFooter(scope, "scope", a, !!t.unscannedFolders);
    if (footer) rows.push(...footer);
  } else {
    rows = wholeScanRows(app, v, a);
  }
  const sortable = isScoped && !t.record && !t.unscannedFolders;
  const head = h(
    "tr",
    {},
    sortable ? sortHeader(v, a, "name", "Name") : h("th", { scope: "col" }, "Name"),
    h("th", { scope: "col", class: "status" }, h("span", { class: "visually-hidden" }, "Status")),
    h("th", { scope: "col", class: "number files" }, "Files"),
    sortable ? sortHeader(v, a, "pages", "Pages", "number") : h("th", { scope: "col", class: "number" }, "Pages"),
  );
  const uncertain = t.record ? isUncertain(t.record) : isScoped ? !!t.unknown : st.label !== "";
  const foot = t.unscannedFolders ? null : footerRow(t, v, records, scope, isScoped, uncertain, st);
  body.push(
    h(
      "table",
      // Lists of file rows only: their Files column gives way in a narrow window.
      { class: isScoped ? "review-table file-rows" : "review-table", "aria-label": t.unscannedFolders ? "Unscanned folders" : "Scan results" },
      h("thead", {}, head),
      h("tbody", {}, rows),
      foot ? h("tfoot", {}, foot) : null,
    ),
  );
  if (uncertain && !t.unscannedFolders) body.push(h("p", { class: "note" }, "Subtotal excludes unscanned contents"));
  if (!isScoped && st.blocked > 0n && headline(v, st).figure) body.push(h("p", { class: "note" }, "Excludes blocked files"));
  // Keyed: a pressed tool that goes away (Find files in the find view) is
  // not redrawn as another one that keeps its focus.
  const tools = h(
    "div",
    { class: "review-tools" },
    revising && !v.unlocking
      ? h("button", { type: "button", key: "stop", "aria-label": "Stop retry", title: "Stop", ...stopPress(() => a.cancelRevision?.()), ref: stopTakesFocus }, "Stop")
      : null,
    !t.filter ? h("button", { type: "button", key: "find", disabled: locked, onclick: () => a.openFind() }, "Find files") : null,
    typeof a.openSettings === "function"
      ? h("button", { type: "button", key: "settings", disabled: locked, "data-return": "settings", onclick: () => a.openSettings({ from: "review" }) }, "Scan settings")
      : null,
  );
  return dialog(
    {
      key: "review",
      label: "Review",
      onClose: () => a.closeDialogs(),
      // It cannot close while an action or a revision runs; Escape stops the revision.
      onEscape: () => {
        if (revising) a.cancelRevision?.();
      },
      closeDisabled: locked,
      locked,
      inactive: v.dialog !== "review",
    },
    h(
      "div",
      {
        class: "review-body",
        // A control with a return mark opens a sub-dialog: the review comes back to it.
        onclick: (/** @type {MouseEvent} */ e) => {
          const control = /** @type {Element} */ (e.target).closest("[data-return]");
          if (!(control instanceof HTMLElement)) return;
          const scroller = control.closest(".dialog-body");
          r.returnTo = { mark: str(control.dataset.return), key: snapshotKey(v.document), scroll: scroller ? scroller.scrollTop : 0 };
        },
      },
      h(
        "div",
        {
          class: "dialog-header",
          // Back from a sub-dialog: the control that opened it, its disclosure
          // open, and the list where it was.
          ref: (/** @type {HTMLElement} */ el) => {
            const wanted = r.focusRow;
            if (wanted !== null && v.dialog === "review" && !v.busy && r.lists.size > 0 && ![...r.lists.values()].some((l) => l.loading)) {
              r.focusRow = null;
              queueMicrotask(() => {
                const box = el.closest(".dialog-content");
                const button = box?.querySelector(`[data-row="${CSS.escape(wanted)}"] .row-name`);
                const title = box?.querySelector(".review-title");
                if (button instanceof HTMLElement) button.focus();
                else if (title instanceof HTMLElement) title.focus({ preventScroll: true });
              });
            }
            const back = r.returnTo;
            if (!back || v.dialog !== "review") return;
            const box = el.closest(".dialog-content");
            const control = box?.querySelector(`[data-return="${CSS.escape(back.mark)}"]`);
            // The lists read again on the way back: wait for the row that holds the control.
            if (!control && back.key === snapshotKey(v.document) && (r.lists.size === 0 || [...r.lists.values()].some((l) => l.loading))) return;
            r.returnTo = null;
            if (back.key !== snapshotKey(v.document) || !(control instanceof HTMLButtonElement) || control.disabled) return;
            for (let d = control.closest("details"); d; d = d.parentElement?.closest("details") ?? null) d.open = true;
            // After the dialog frame's own first focus.
            queueMicrotask(() => {
              const body = box?.querySelector(".dialog-body");
              if (body) body.scrollTop = back.scroll;
              control.focus({ preventScroll: true });
            });
          },
        },
        h("h2", {
          tabindex: "-1",
          class: "review-title",
          ref: (/** @type {HTMLElement} */ el) => {
            const mark = `title:${JSON.stringify(t)}`;
            if (r.searchFocused !== mark && !t.focusSearch && !t.initialBlockedPage) {
              r.searchFocused = mark;
              queueMicrotask(() => {
                if (!el.closest(".dialog-content")?.contains(document.activeElement) || document.activeElement === el.closest(".dialog-content")) el.focus();
              });
            }
          },
        }, "Review"),
        tools,
      ),
      body,
    ),
  );
}

/**
 * The review's stop button takes the focus while a retry or correction runs
 * and the pressed row button, now disabled, held it or lost it; the press
 * that started the work does not press it (stopPress).
 * @param {HTMLElement} el
 */
function stopTakesFocus(el) {
  if (focusLost(el.closest(".dialog-content"))) takeFocus(el);
}

/**
 * The footer row of the dialog's table.
 * @param {ReviewTarget} t
 * @param {Record<string, any>} v
 * @param {any[]} records
 * @param {List | undefined} scope
 * @param {boolean} isScoped
 * @param {boolean} uncertain
 * @param {ReturnType<typeof scanState>} st
 */
function footerRow(t, v, records, scope, isScoped, uncertain, st) {
  const label = isScoped && !t.record ? "Shown" : uncertain || (!isScoped && st.blocked > 0n) ? "Subtotal" : "Total";
  /** @type {unknown} */
  let files = "";
  /** @type {unknown} */
  let pages;
  if (t.record) pages = pageFigure(t.record);
  else if (isScoped) {
    files = scope && scope.page ? records.length : "—";
    const figures = records.map(pageFigure).filter((p) => p !== undefined);
    pages = figures.length ? figures.reduce((/** @type {bigint} */ n, p) => n + big0(p), 0n) : undefined;
  } else {
    files = isObject(v.ledger) ? v.ledger.files : "—";
    const head = headline(v, st);
    pages = head.figure ? obj(obj(obj(v.ledger).pageCounts).totals).withEstimatesAssignments : undefined;
  }
  return h(
    "tr",
    { class: "review-footer" },
    h("th", { scope: "row" }, label),
    h("td", { class: "status" }),
    h("td", { class: "number files" }, files === "" || files === "—" ? String(files) : breakableFigure(formatCount(files))),
    h("td", { class: "number" }, pages === undefined ? ["—", h("span", { class: "visually-hidden" }, "No page count")] : breakableFigure(formatCount(pages))),
  );
}

/**
 * The whole scan: one row per type of the current types page, then the
 * unscanned items.
 * @param {App} app
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function wholeScanRows(app, v, a) {
  const r = local(app);
  const types = obj(v.types);
  /** @type {any[]} */
  const rows = [];
  for (const type of list(types.records)) {
    const ext = str(type.extension);
    const rollup = obj(isObject(type.rollup) ? type.rollup : obj(v.typeRollups)[ext]);
    const status = typeStatus({ pageUncountedFiles: type.pageUncountedFiles, pageProfileUnknownFiles: type.pageProfileUnknownFiles, ...rollup });
    const open = r.types.has(ext);
    rows.push(
      h(
        "tr",
        { key: `type:${ext}`, class: "type-row" },
        h(
          "td",
          {},
          h("button", { type: "button", "aria-expanded": String(open), onclick: () => a.toggleReviewType(ext) }, `.${ext || "—"}`),
          status.tone !== "complete" ? h("span", { class: `review-status tone-${status.tone}` }, status.label) : null,
        ),
        h("td", { class: `status tone-${status.tone}` }, icon(status.tone === "incomplete" ? "warning" : status.tone === "estimated" ? "info" : "check")),
        h("td", { class: "number files" }, formatCount(type.files)),
        h("td", { class: "number" }, above0(rollup.measured) ? formatCount(rollup.pages) : "—"),
      ),
    );
    if (!open) continue;
    const l = r.lists.get(`type:${ext}`);
    for (const record of list(obj(l?.page).records)) rows.push(recordRow(app, record, v, a));
    if (l?.loading && !l.page) rows.push(h("tr", { key: `type:${ext}:loading` }, h("td", { colspan: "4" }, h("span", { "aria-hidden": "true" }, "—"), h("span", { class: "visually-hidden" }, "Loading files"))));
    // A page being replaced keeps its paging row; a first read has its own row above.
    const footer = listFooter(l && (!l.loading || l.page) ? l : undefined, `type:${ext}`, a, false);
    if (footer) rows.push(...footer);
  }
  // The types' paging row stays, with the range it showed, while the next page is read.
  const next = toBig(types.nextOffset);
  if (!v.typesLoading) r.typesPaging = list(v.typesBack).length > 0 || next !== null ? `${formatCount(list(types.records).length)} / ${formatCount(types.total)}` : null;
  if (r.typesPaging !== null) {
    rows.push(
      h(
        "tr",
        { key: "types:paging", class: "paging" },
        h(
          "td",
          { colspan: "4" },
          pagingButtons({
            key: "types",
            previous: "Previous types",
            next: "Next types",
            range: h("span", {}, r.typesPaging),
            loading: !!v.reading,
            hasPrevious: list(v.typesBack).length > 0,
            hasNext: next !== null,
            onPrevious: () => a.previousTypes(),
            onNext: () => a.nextTypes(),
          }),
        ),
      ),
    );
  }
  const coverage = r.lists.get("coverage");
  const unscanned = list(obj(coverage?.page).records).filter(isUnscannedLocation);
  if (unscanned.length) {
    rows.push(h("tr", { key: "unscanned:head" }, h("th", { colspan: "4", scope: "colgroup" }, "Unscanned items")));
    for (const record of unscanned) rows.push(recordRow(app, record, v, a));
  }
  const footer = listFooter(coverage && (!coverage.loading || coverage.page) ? coverage : undefined, "coverage", a, false);
  if (footer) rows.push(...footer);
  return rows;
}

extend({
  name: "table",
  initial: { dialog: undefined, reviewTarget: undefined },
  actions: tableActions,
  derive: deriveFiles,
  slots: {
    "workbench.files": filesView,
    "toolbar.find": (s, a) =>
      s.document ? h("button", { type: "button", class: "secondary find-files", disabled: !!s.busy, onclick: () => a.openFind() }, "Find files") : null,
    dialogs: (s, a, app) => (s.reviewTarget && reviewShown(s) ? reviewDialog(s, a, app) : null),
  },
  onState,
});
