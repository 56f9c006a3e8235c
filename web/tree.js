// @ts-check
// The report's "Folders" view: a tree grid of the saved scan's folders, ZIP
// archives and files, read lazily one branch at a time (100 folders, 100
// files and 100 coverage records), with paging per branch, keyboard
// navigation and type-ahead, the reveal of a record, and the live rows of a
// running scan.
//
//   a.revealRecord(record)        // resolves once the record is selected in the tree
//   treeTarget(app, s)            // the selected node as the inspector's target
//   locationKey({ path, archives })
//
// Rules it keeps: every result read for a document is dropped once another
// document (snapshot key) is shown; rows below collapsed folders are never
// built; only the focused row is in the tab order.
import { breakableFigure, h, icon } from "./dom.js";
import {
  BASES,
  above0,
  big0,
  folderRowLabel,
  formatCount,
  isObject,
  isUnscannedLocation,
  isZipContainer,
  isZipFile,
  lastComponent,
  list,
  obj,
  pageFigure,
  plural,
  recordFileName,
  recordRowLabel,
  str,
  toneIcon,
  visibleName,
  wordsSummary,
} from "./format.js";
import { errorText } from "./host.js";
import { extend } from "./registry.js";
import { headline, scanState } from "./report.js";
import { snapshotKey } from "./state.js";
import { focusBehind, isShown, isolated, pagingButtons } from "./ui.js";

/** @typedef {import("./registry.js").App} App */
/** @typedef {{ path: string, archives: string[] }} Location */
/**
 * @typedef {object} TreeNode
 * @property {string} id
 * @property {string} name
 * @property {string | null} parent
 * @property {number} depth
 * @property {Location} [location]
 * @property {any} [folder] the FolderNode of a folder page
 * @property {boolean} [archive]
 * @property {any} [record]
 * @property {boolean} [live]
 */
/**
 * @typedef {object} Branch
 * @property {Location} location
 * @property {[number, number, number]} offsets folders, files, coverage
 * @property {[number, number, number][]} history
 * @property {boolean} loading
 * @property {any} folders
 * @property {any} files
 * @property {any} coverage
 * @property {string} error
 */

export const TYPE_AHEAD_MS = 700;
export const ROOT = "root";
export const NO_LOCATION = "No location found in this saved scan";
const BRANCH_PAGE = 100;

/** @param {Location} location */
export const locationKey = (location) => JSON.stringify([location.path, location.archives]);

/** @param {Location} location */
export const locationId = (location) =>
  location.path === "" && location.archives.length === 0 ? ROOT : `folder:${locationKey(location)}`;

/** @param {any} record */
export const recordId = (record) => `file:${record.recordIndex ?? record.fileId}`;

/**
 * A location as the services send it, or null.
 * @param {unknown} value
 * @returns {Location | null}
 */
function asLocation(value) {
  const v = obj(value);
  if (typeof v.path !== "string" || !Array.isArray(v.archives) || !v.archives.every((a) => typeof a === "string")) return null;
  return { path: v.path, archives: [...v.archives] };
}


/**
 * The tree's bookkeeping on the app.
 * @param {App} app
 */
function local(app) {
  if (!app.root.tree) {
    app.root.tree = {
      key: "",
      scanId: "",
      /** @type {Map<string, Branch>} */
      branches: new Map(),
      /** @type {Map<string, TreeNode>} */
      nodes: new Map(),
      /** @type {any} */
      reveal: null,
      revealSerial: 0,
      /** @type {Set<string>} */
      pending: new Set(),
      typed: { text: "", at: -Infinity },
      focusWanted: false,
      /** @type {TreeNode[]} */
      rows: [],
      /** @type {Map<string, { data: any, flags: string, vnode: any }>} */
      memo: new Map(),
    };
  }
  return app.root.tree;
}

/** @param {App} app */
const running = (app) => app.root.activeScanId !== "" && app.root.activeScanId !== undefined;

// ------------------------------------------------------------------ branches

/**
 * Loads one branch: the folder page and the file and coverage records
 * directly in the location, all three at once.
 * @param {App} app
 * @param {Location} location
 * @param {[number, number, number]} [offsets]
 * @param {[number, number, number][]} [history]
 */
export async function loadBranch(app, location, offsets = [0, 0, 0], history = []) {
  const t = local(app);
  const key = locationKey(location);
  const earlier = t.branches.get(key);
  /** @type {Branch} */
  const branch = {
    location,
    offsets,
    history,
    loading: true,
    folders: earlier?.folders ?? null,
    files: earlier?.files ?? null,
    coverage: earlier?.coverage ?? null,
    error: "",
  };
  t.branches.set(key, branch);
  t.pending.delete(key);
  app.store.refresh();
  const snapshot = t.key;
  const a = app.actions;
  const [folders, files, coverage] = await Promise.allSettled([
    (async () => a.readFolders(location, offsets[0]))(),
    (async () => a.readFiles({ scope: "files", location, directChildren: true, offset: offsets[1], limit: BRANCH_PAGE, sort: "name" }))(),
    (async () => a.readFiles({ scope: "coverage", location, directChildren: true, offset: offsets[2], limit: BRANCH_PAGE, sort: "name" }))(),
  ]);
  if (app.ended() || local(app).key !== snapshot || t.branches.get(key) !== branch) return;
  const settled = [folders, files, coverage];
  branch.folders = folders.status === "fulfilled" ? obj(folders.value) : null;
  branch.files = files.status === "fulfilled" ? obj(files.value) : null;
  branch.coverage = coverage.status === "fulfilled" ? obj(coverage.value) : null;
  const failed = settled.find((r) => r.status === "rejected");
  branch.error = failed && failed.status === "rejected" ? errorText(failed.reason) : "";
  branch.loading = false;
  app.store.refresh();
}

/**
 * The children of a loaded location, with the reveal overlay applied.
 * @param {App} app
 * @param {TreeNode} parent
 * @returns {TreeNode[]}
 */
function children(app, parent) {
  const t = local(app);
  const location = /** @type {Location} */ (parent.location);
  const key = locationKey(location);
  const branch = t.branches.get(key);
  /** @type {TreeNode[]} */
  const out = [];
  const seen = new Set();
  const depth = parent.depth + 1;
  for (const folder of list(obj(branch?.folders).records)) {
    const at = asLocation(obj(folder).location);
    if (!at) continue;
    const id = locationId(at);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: str(folder.name), parent: parent.id, depth, location: at, folder, archive: !!folder.isArchive });
  }
  for (const record of [...list(obj(branch?.files).records), ...list(obj(branch?.coverage).records)]) {
    if (!isObject(record)) continue;
    const id = recordId(record);
    if (seen.has(id)) continue;
    seen.add(id);
    out.push({ id, name: recordFileName(record), parent: parent.id, depth, record });
  }
  const reveal = t.reveal;
  if (!reveal || reveal.key !== t.key) return out;
  const step = reveal.steps.get(key);
  if (step && !out.some((n) => n.id === locationId(step.location))) {
    out.unshift({ id: locationId(step.location), name: step.name, parent: parent.id, depth, location: step.location, archive: step.archive });
  }
  const atParent = locationKey(reveal.parent) === key;
  if (!reveal.archiveTarget && !atParent) return out.filter((n) => n.id !== reveal.targetId);
  if (atParent && reveal.record) {
    const i = out.findIndex((n) => n.id === reveal.targetId);
    const node = { id: reveal.targetId, name: reveal.name, parent: parent.id, depth, record: reveal.record };
    if (i >= 0) out[i] = node;
    else out.unshift(node);
  }
  return out;
}

/**
 * The visible rows, depth first, each expanded location's paging entry after
 * its last descendant; only expanded nodes have their children built.
 * @param {App} app
 * @param {Record<string, any>} s
 * @returns {{ node: TreeNode, paging: boolean }[]}
 */
function visibleRows(app, s) {
  const t = local(app);
  t.nodes = new Map();
  const name = lastComponent(obj(obj(s.document).info).source) || "Saved scan";
  /** @type {TreeNode} */
  const root = { id: ROOT, name, parent: null, depth: 1, location: { path: "", archives: [] } };
  const expanded = new Set(list(s.treeExpanded));
  /** @type {{ node: TreeNode, paging: boolean }[]} */
  const entries = [];
  /** @param {TreeNode} node */
  const walk = (node) => {
    entries.push({ node, paging: false });
    t.nodes.set(node.id, node);
    if (!node.location || !expanded.has(node.id)) return;
    for (const child of children(app, node)) walk(child);
    entries.push({ node, paging: true });
  };
  walk(root);
  return entries;
}

/**
 * The rows of a running scan: the source folder, then one row per component
 * of the path being read, all open.
 * @param {Record<string, any>} s
 * @returns {TreeNode[]}
 */
function liveNodes(s) {
  const source = str(obj(s.defaults).source);
  /** @type {TreeNode[]} */
  const rows = [{ id: ROOT, name: lastComponent(source) || source || "Scan", parent: null, depth: 1, live: true }];
  const parts = str(obj(s.progress).activePath).split(/[\\/]/).filter((p) => p !== "");
  parts.forEach((part, i) => {
    rows.push({ id: `live:${parts.slice(0, i + 1).join("/")}`, name: part, parent: rows[rows.length - 1].id, depth: i + 2, live: true });
  });
  return rows;
}

// ------------------------------------------------------------------ labels

/**
 * The root row's label and tone.
 * @param {Record<string, any>} v
 */
export function rootLabel(v) {
  const st = scanState(v);
  if (st.label) return { label: st.label, tone: "incomplete" };
  if (!isObject(v.ledger) || st.failed) return { label: "Count details unavailable", tone: "incomplete" };
  if (st.blocked > 0n) return { label: "Blocked files", tone: "incomplete" };
  if (above0(v.ledger.reviewFiles)) return { label: "Files to review", tone: "review" };
  if (above0(obj(obj(v.ledger.pageCounts).estimated).files)) return { label: "Has estimates", tone: "estimated" };
  return { label: "Scanned", tone: "complete" };
}

/**
 * The figures of one row: label, tone, files, pages, the "Subtotal" tag and
 * whether the row is uncertain.
 * @param {TreeNode} node
 * @param {Record<string, any>} v
 * @param {boolean} scanning
 */
export function rowFigures(node, v, scanning) {
  if (scanning || node.live) {
    const files = node.id === ROOT ? obj(v.progress).filesFound : undefined;
    return { label: "Scanning", tone: "counting", files, hasFiles: node.id === ROOT, pages: undefined, subtotal: false, uncertain: false };
  }
  if (node.record) {
    const unscanned = isUnscannedLocation(node.record);
    return {
      ...recordRowLabel(node.record),
      files: undefined,
      hasFiles: unscanned,
      pages: pageFigure(node.record),
      subtotal: false,
      uncertain: unscanned,
    };
  }
  if (node.id === ROOT) {
    const st = scanState(v);
    const head = headline(v, st);
    const l = obj(v.ledger);
    const unknown = !isObject(v.ledger) || st.label !== "" || obj(obj(v.document).info).coverage !== "complete" ||
      l.discoveryCoverage !== "complete" || l.discoveryFinished !== true || above0(l.folderIssues) || st.otherCoverage > 0n;
    return {
      ...rootLabel(v),
      files: obj(v.ledger).files,
      hasFiles: true,
      pages: head.figure ? obj(obj(obj(v.ledger).pageCounts).totals).withEstimatesAssignments : undefined,
      subtotal: head.label.startsWith("Page subtotal"),
      uncertain: unknown,
    };
  }
  const f = node.folder;
  const p = obj(obj(f).pageCounts);
  const anyBasis = BASES.some((b) => above0(obj(p[b]).files));
  return {
    ...folderRowLabel(f),
    files: obj(f).files,
    hasFiles: true,
    pages: anyBasis ? obj(p.totals).withEstimatesAssignments : undefined,
    subtotal: above0(obj(f).blockedFiles) || above0(obj(f).coverageIssues),
    uncertain: !isObject(f) || above0(obj(f).coverageIssues),
  };
}

// ------------------------------------------------------------------ reveal

/**
 * The steps from the root to a record: each folder or archive on the way,
 * keyed by the location it hangs below.
 * @param {any} record
 * @param {string} style the scan's `sourcePathStyle`
 * @returns {{ steps: Map<string, { location: Location, name: string, archive: boolean }>, parent: Location, name: string, archiveTarget: Location | null } | null}
 */
export function revealPath(record, style) {
  const archive = obj(record.archive);
  const member = isObject(record.archive);
  let text = member ? str(archive.path) : str(record.relativePath);
  if (style === "windows") {
    const bang = text.indexOf("!/");
    text = bang >= 0 ? text.slice(0, bang).replaceAll("\\", "/") + text.slice(bang) : text.replaceAll("\\", "/");
  }
  /** @type {Map<string, { location: Location, name: string, archive: boolean }>} */
  const steps = new Map();
  /** @type {Location} */
  let current = { path: "", archives: [] };
  /**
   * @param {Location} at
   * @param {string} part
   * @returns {Location}
   */
  const extend = (at, part) => {
    if (at.archives.length === 0) return { path: at.path ? `${at.path}/${part}` : part, archives: [] };
    const inner = at.archives[at.archives.length - 1];
    return { path: at.path, archives: [...at.archives.slice(0, -1), inner ? `${inner}/${part}` : part] };
  };
  /**
   * Walks the folders of one path; answers its last component.
   * @param {string} path
   */
  const walk = (path) => {
    const parts = path.split("/");
    if (parts.length === 0 || parts.some((p) => p === "")) return null;
    for (const part of parts.slice(0, -1)) {
      const next = extend(current, part);
      steps.set(locationKey(current), { location: next, name: part, archive: false });
      current = next;
    }
    return parts[parts.length - 1];
  };
  /**
   * The location inside a container found at the current location.
   * @param {string} name the container's name
   * @param {string} memberPath its path inside the current archive, or its relative path at the top
   * @returns {Location}
   */
  const open = (name, memberPath) => {
    const inside = current.archives.length === 0
      ? { path: memberPath, archives: [""] }
      : { path: current.path, archives: [...current.archives.slice(0, -1), memberPath, ""] };
    steps.set(locationKey(current), { location: inside, name, archive: true });
    return inside;
  };
  let name = walk(text);
  if (name === null) return null;
  if (member) {
    const entries = list(archive.entries).map((e) => str(e).replaceAll("\\", "/"));
    if (entries.length === 0) return null;
    let containerPath = text;
    for (const entry of entries) {
      current = open(/** @type {string} */ (name), containerPath);
      name = walk(entry);
      if (name === null) return null;
      containerPath = entry;
    }
  }
  const parent = current;
  /** @type {Location | null} */
  let archiveTarget = null;
  if (isZipContainer(record) && !isUnscannedLocation(record)) {
    const containerPath = member ? list(archive.entries).map((e) => str(e).replaceAll("\\", "/")).at(-1) ?? "" : text;
    archiveTarget = open(/** @type {string} */ (name), containerPath);
    current = parent;
  }
  return { steps, parent, name: /** @type {string} */ (name), archiveTarget };
}

/**
 * @param {any} a
 * @param {any} b
 */
function sameRecord(a, b) {
  const x = obj(a);
  const y = obj(b);
  return (
    x.recordIndex === y.recordIndex &&
    x.fileId === y.fileId &&
    x.recordType === y.recordType &&
    x.relativePath === y.relativePath &&
    obj(x.archive).path === obj(y.archive).path &&
    JSON.stringify(list(obj(x.archive).entries)) === JSON.stringify(list(obj(y.archive).entries))
  );
}

// ------------------------------------------------------------------ actions

/**
 * The selected node as the inspector's target.
 * @param {App} app
 * @param {Record<string, any>} s
 */
export function treeTarget(app, s) {
  const node = local(app).nodes.get(str(s.treeSelected)) ?? local(app).nodes.get(ROOT);
  if (!node || node.id === ROOT) {
    return { kind: "root", name: lastComponent(obj(obj(s.document).info).source) || "Saved scan" };
  }
  if (node.record) return { kind: "file", name: node.name, record: node.record };
  return { kind: "folder", name: node.name, location: node.location, folder: node.folder, archive: !!node.archive };
}

/** @param {App} app */
function treeActions(app) {
  const { store } = app;
  /** @param {string} id */
  const focusRow = (id) => {
    local(app).focusWanted = true;
    store.set({ treeFocused: id });
  };
  /** @param {TreeNode} node */
  const ensureLoaded = (node) => {
    const t = local(app);
    if (node.location && !t.branches.has(locationKey(node.location)) && !store.get().busy && !running(app)) {
      loadBranch(app, node.location);
    }
  };
  return {
    /**
     * Focuses the row `id` when the tree shows it; with `later`, else as
     * soon as the tree shows it again (a new revision draws the tree once
     * its report is read).
     * @param {string} id
     * @param {boolean} [later]
     * @returns {boolean} the row took the focus now
     */
    focusTreeRow(id, later = false) {
      const el = document.querySelector(`.tree [role=row][data-node="${CSS.escape(id)}"]`);
      const now = el instanceof HTMLElement && isShown(el);
      if (now || later) focusRow(id);
      if (now) focusBehind(el);
      return now;
    },
    /** True while a reveal waits to focus its target row. */
    treeRevealPending() {
      const t = local(app);
      return t.focusWanted && !!t.reveal && t.reveal.key === t.key;
    },
    /** @param {string} id */
    treeSelect(id) {
      store.set({ treeSelected: id });
      focusRow(id);
    },
    /** @param {string} id */
    treeToggle(id) {
      if (running(app)) return;
      const node = local(app).nodes.get(id);
      if (!node || !node.location) return;
      const expanded = list(store.get().treeExpanded);
      const open = expanded.includes(id);
      if (!open) ensureLoaded(node);
      store.set({ treeExpanded: open ? expanded.filter((e) => e !== id) : [...expanded, id] });
      focusRow(id);
    },
    /** @param {string} id */
    treeFocus(id) {
      if (store.get().treeFocused !== id) store.set({ treeFocused: id });
      const node = local(app).nodes.get(id);
      if (node && list(store.get().treeExpanded).includes(id)) ensureLoaded(node);
    },
    /**
     * @param {string} id
     * @param {"previous" | "next"} direction
     */
    treePage(id, direction) {
      const node = local(app).nodes.get(id);
      const branch = node?.location ? local(app).branches.get(locationKey(node.location)) : undefined;
      if (!node || !branch || branch.loading) return;
      if (direction === "previous") {
        const last = branch.history[branch.history.length - 1];
        if (last) loadBranch(app, branch.location, last, branch.history.slice(0, -1));
        return;
      }
      const pages = [branch.folders, branch.files, branch.coverage];
      if (!pages.some((p) => nextOf(p) !== null)) return;
      /** @type {[number, number, number]} */
      const next = [nextOf(pages[0]) ?? branch.offsets[0], nextOf(pages[1]) ?? branch.offsets[1], nextOf(pages[2]) ?? branch.offsets[2]];
      loadBranch(app, branch.location, next, [...branch.history, branch.offsets]);
    },
    /** @param {string} id */
    treeRetry(id) {
      const node = local(app).nodes.get(id);
      if (node?.location) loadBranch(app, node.location);
    },
    /**
     * Opens the folders down to a record and selects it.
     * @param {any} record
     */
    async revealRecord(record) {
      const s = store.get();
      const info = obj(obj(s.document).info);
      const path = isObject(record) ? revealPath(record, str(info.sourcePathStyle)) : null;
      if (!path || record.recordIndex === undefined || record.recordIndex === null || typeof app.actions.readFiles !== "function") {
        throw new Error(NO_LOCATION);
      }
      const t = local(app);
      const serial = ++t.revealSerial;
      const key = t.key;
      const filters = JSON.stringify([s.search, s.scope, s.sort, s.descending, s.duplicate, s.reviewTarget]);
      const query = {
        scope: isUnscannedLocation(record) ? "coverage" : "files",
        recordIndex: record.recordIndex,
        limit: 1,
        ...(path.archiveTarget ? {} : { location: path.parent, directChildren: true }),
      };
      /** @type {any} */
      let page;
      try {
        page = await app.actions.readFiles(query);
      } catch (failure) {
        throw new Error(errorText(failure).replace(/^Error: /, ""));
      }
      const now = store.get();
      const changed =
        t.revealSerial !== serial || local(app).key !== key || app.ended() ||
        JSON.stringify([now.search, now.scope, now.sort, now.descending, now.duplicate, now.reviewTarget]) !== filters;
      if (changed) return;
      const found = list(obj(page).records)[0];
      if (!found || !sameRecord(found, record)) throw new Error(NO_LOCATION);
      const targetId = path.archiveTarget ? locationId(path.archiveTarget) : recordId(found);
      t.reveal = { key, steps: path.steps, parent: path.parent, name: path.name, archiveTarget: path.archiveTarget, record: found, targetId };
      const ids = [ROOT, ...[...path.steps.values()].map((step) => locationId(step.location))].filter((id) => id !== targetId);
      const expanded = [...new Set([...list(now.treeExpanded), ...ids])];
      store.set({ workbenchView: "folders", treeExpanded: expanded, treeSelected: targetId, treeFocused: targetId });
      if (typeof app.actions.closeDialogs === "function") app.actions.closeDialogs(false);
      t.focusWanted = true;
      if (!t.branches.has(locationKey(path.parent))) loadBranch(app, path.parent);
      for (const step of path.steps.values()) {
        const stepKey = locationKey(step.location);
        if (!t.branches.has(stepKey) && step.location !== path.archiveTarget) t.pending.add(stepKey);
      }
    },
  };
}

/** @param {any} page */
function nextOf(page) {
  const next = obj(page).nextOffset;
  return typeof next === "number" ? next : typeof next === "string" && /^[0-9]+$/.test(next) ? Number(next) : null;
}

// ------------------------------------------------------------------ keys

/**
 * What a key press on a focused row does.
 * @param {App} app
 * @param {KeyboardEvent} e
 * @param {TreeNode} node
 * @param {Record<string, any>} a
 */
function onRowKey(app, e, node, a) {
  if (e.target !== e.currentTarget) return;
  const t = local(app);
  /** @type {TreeNode[]} */
  const rows = t.rows;
  const i = rows.findIndex((r) => r.id === node.id);
  const s = app.store.get();
  const expanded = list(s.treeExpanded).includes(node.id);
  /** @param {TreeNode | undefined} to */
  const move = (to) => {
    if (!to) return;
    t.focusWanted = true;
    a.treeFocus(to.id);
  };
  switch (e.key) {
    case "ArrowDown":
      move(rows[i + 1]);
      break;
    case "ArrowUp":
      move(rows[i - 1]);
      break;
    case "Home":
      move(rows[0]);
      break;
    case "End":
      move(rows[rows.length - 1]);
      break;
    case "ArrowRight":
      if (node.location && !expanded && !running(app)) a.treeToggle(node.id);
      else if (expanded) move(rows.find((r) => r.parent === node.id));
      break;
    case "ArrowLeft":
      if (node.location && expanded && !running(app)) a.treeToggle(node.id);
      else move(rows.find((r) => r.id === node.parent));
      break;
    case "Enter":
    case " ":
      if (!running(app) && (node.record || (node.folder && node.folder.recordIndex !== null && node.folder.recordIndex !== undefined)) && a.openReview) {
        a.openReview({ node, opener: e.currentTarget });
      } else a.treeSelect(node.id);
      break;
    case "F2": {
      const button = /** @type {HTMLElement} */ (e.currentTarget).querySelector(".tree-status");
      if (button instanceof HTMLElement) button.focus();
      break;
    }
    default: {
      if (e.key.length !== 1 || e.metaKey || e.ctrlKey || e.altKey || e.key === " ") return;
      const now = Date.now();
      t.typed = { text: now - t.typed.at > TYPE_AHEAD_MS ? e.key : t.typed.text + e.key, at: now };
      const wanted = t.typed.text.toLowerCase();
      const order = [...rows.slice(i + 1), ...rows.slice(0, i + 1)];
      move(order.find((r) => r.name.toLowerCase().startsWith(wanted)));
      break;
    }
  }
  e.preventDefault();
}

// ------------------------------------------------------------------ view

/**
 * The icon of a row.
 * @param {TreeNode} node
 * @param {boolean} expanded
 * @param {boolean} leaf the last row: while a scan runs, the file being read
 */
function rowIcon(node, expanded, leaf) {
  if (node.record) {
    if (isUnscannedLocation(node.record)) return "lock";
    return isZipFile(node.record) ? "archive" : "file";
  }
  if (node.live) return node.id !== ROOT && leaf ? "file" : "folder-open";
  if (node.archive || (node.location && node.location.archives.length > 0 && node.location.archives.at(-1) === "")) return "archive";
  return expanded ? "folder-open" : "folder";
}

/**
 * @param {string} tone
 * @param {TreeNode} node
 */
function statusIcon(tone, node) {
  if (tone === "neutral") return "minus";
  if (node.record) {
    const t = toneIcon(node.record);
    return t === "~" ? "estimated" : t;
  }
  return tone === "incomplete" ? "warning" : tone === "estimated" || tone === "review" ? "info" : "check";
}

/**
 * One row of the tree.
 * @param {App} app
 * @param {TreeNode} node
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {{ scanning: boolean, tabbable: string, leaf: boolean }} options
 */
function row(app, node, v, a, options) {
  const expanded = list(v.treeExpanded).includes(node.id) || options.scanning;
  const f = rowFigures(node, v, options.scanning);
  const words = node.record
    ? node.record.wordCount !== undefined && node.record.wordCount !== null ? plural(node.record.wordCount, "word") : ""
    : node.id !== ROOT && node.folder && obj(obj(obj(v.document).info).settings).textProfile?.countWords !== false
      ? wordsSummary(node.folder.wordCounts)
      : "";
  const pagesSr = f.pages === undefined ? " pages unknown" : f.subtotal ? " page subtotal" : String(f.pages) === "1" ? " page" : " pages";
  const filesSr = f.files === undefined || f.files === null
    ? f.uncertain ? " files unknown" : ""
    : `${f.uncertain ? " known" : ""}${String(f.files) === "1" ? " file" : " files"}`;
  const status = options.scanning || node.live
    ? options.leaf ? h("span", { class: "tree-scanning" }, icon("clock"), "Scanning") : null
    : h(
        "button",
        {
          type: "button",
          class: `tree-status tone-${f.tone}`,
          tabindex: "-1",
          "aria-label": `${visibleName(node.name)}: ${f.label}. Open details`,
          onclick: (/** @type {MouseEvent} */ e) => {
            e.stopPropagation();
            if (a.openReview) a.openReview({ node, opener: e.currentTarget });
          },
          onkeydown: (/** @type {KeyboardEvent} */ e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              const rowEl = /** @type {HTMLElement} */ (e.currentTarget).closest("[role=row]");
              if (rowEl instanceof HTMLElement) rowEl.focus();
            }
          },
        },
        icon(statusIcon(f.tone, node)),
        h("span", { class: "tree-outcome-text" }, f.label),
      );
  const showFiles = f.hasFiles;
  return h(
    "div",
    {
      key: node.id,
      role: "row",
      class: `tree-row${v.treeSelected === node.id ? " selected" : ""}`,
      "data-node": node.id,
      // Where a focus that lost its row in the tree goes.
      "data-focus-home": node.id === ROOT ? "" : false,
      "data-depth": String(node.depth),
      "aria-level": String(node.depth),
      "aria-selected": String(v.treeSelected === node.id),
      "aria-expanded": node.location || node.live ? String(expanded) : null,
      tabindex: options.tabbable === node.id ? "0" : "-1",
      style: `--depth: ${node.depth - 1}`,
      onclick: () => a.treeSelect(node.id),
      onfocus: (/** @type {FocusEvent} */ e) => {
        if (e.target === e.currentTarget) a.treeFocus(node.id);
      },
      onkeydown: (/** @type {KeyboardEvent} */ e) => onRowKey(app, e, node, a),
      ref: (/** @type {HTMLElement} */ el) => {
        const t = local(app);
        if (t.focusWanted && v.treeFocused === node.id && app.store.get().treeFocused === node.id) {
          t.focusWanted = false;
          if (document.activeElement !== el) el.focus();
        }
      },
    },
    h(
      "div",
      { role: "gridcell", class: "tree-name" },
      node.location && !options.scanning
        ? h(
            "button",
            {
              type: "button",
              class: "tree-toggle",
              tabindex: "-1",
              "aria-label": `${expanded ? "Collapse" : "Expand"} ${visibleName(node.name)}`,
              onclick: (/** @type {MouseEvent} */ e) => {
                e.stopPropagation();
                a.treeToggle(node.id);
              },
            },
            expanded ? "▾" : "▸",
          )
        : h("span", { class: "tree-toggle-space", "aria-hidden": "true" }),
      icon(rowIcon(node, expanded, options.leaf)),
      h(
        "span",
        { class: "tree-label" },
        isolated(node.name, { name: true, class: "tree-title" }),
        words ? h("span", { class: "tree-words" }, words) : null,
      ),
    ),
    h("div", { role: "gridcell", class: "tree-outcome" }, status),
    h(
      "div",
      { role: "gridcell", class: "tree-files number" },
      showFiles ? [f.files === undefined || f.files === null ? "—" : figure(formatCount(f.files)), h("span", { class: "visually-hidden" }, filesSr)] : null,
    ),
    h(
      "div",
      { role: "gridcell", class: "tree-pages number" },
      f.pages === undefined ? "—" : figure(formatCount(f.pages)),
      f.pages !== undefined && f.subtotal ? h("span", { class: "tag" }, "Subtotal") : null,
      h("span", { class: "visually-hidden" }, pagesSr),
    ),
  );
}

/**
 * A figure of a row's Files or Pages cell: it wraps between its digit
 * groups when it is wider than its column.
 * @param {string} text
 */
const figure = (text) => h("span", { class: "tree-figure" }, breakableFigure(text));

/**
 * A row, reused while nothing it shows changed: the same record or folder
 * object, the same selection, focus, expansion and document. The root row
 * depends on the ledger and is always built.
 * @param {App} app
 * @param {TreeNode} node
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {{ scanning: boolean, tabbable: string, leaf: boolean }} options
 */
function memoRow(app, node, v, a, options) {
  const t = local(app);
  if (node.id === ROOT || options.scanning || node.live) return row(app, node, v, a, options);
  const data = node.record ?? node.folder ?? null;
  const flags = [
    t.key, node.name, node.depth, v.treeSelected === node.id, v.treeFocused === node.id, options.tabbable === node.id,
    list(v.treeExpanded).includes(node.id), options.leaf, obj(obj(obj(v.document).info).settings).textProfile?.countWords,
  ].join("|");
  const cached = t.memo.get(node.id);
  if (cached && cached.data === data && cached.flags === flags) return cached.vnode;
  const vnode = row(app, node, v, a, options);
  t.memo.set(node.id, { data, flags, vnode });
  return vnode;
}

/**
 * The paging row of an expanded location.
 * @param {App} app
 * @param {TreeNode} node
 * @param {Record<string, any>} a
 */
function pagingRow(app, node, a) {
  const branch = node.location ? local(app).branches.get(locationKey(node.location)) : undefined;
  if (!branch) return null;
  const indent = { style: `--depth: ${node.depth}`, class: "tree-paging", key: `paging:${node.id}`, role: "row" };
  if (branch.error && !branch.loading) {
    return h(
      "div",
      indent,
      h("div", { role: "gridcell" }, h("span", { role: "alert" }, branch.error), h("button", { type: "button", onclick: () => a.treeRetry(node.id) }, "Retry")),
    );
  }
  const loadingText = [h("span", { "aria-hidden": "true" }, "Loading files…"), h("span", { class: "visually-hidden" }, `Loading files in ${visibleName(node.name)}`)];
  const pages = [branch.folders, branch.files, branch.coverage];
  const more = pages.some((p) => nextOf(p) !== null);
  const paged = branch.history.length > 0 || more;
  // A first read shows its loading line; the next page of a paged location
  // keeps the paging buttons in place while it is read.
  if (branch.loading && !paged) return h("div", indent, h("div", { role: "gridcell" }, loadingText));
  if (!paged) return null;
  const shown = pages.reduce((n, p) => n + list(obj(p).records).length, 0);
  const total = pages.reduce((n, p) => n + big0(obj(p).total), 0n);
  return h(
    "div",
    indent,
    h(
      "div",
      { role: "gridcell" },
      pagingButtons({
        key: node.id,
        previous: `Previous in ${visibleName(node.name)}`,
        next: `Next in ${visibleName(node.name)}`,
        range: branch.loading
          ? h("span", { class: "tree-shown", role: "status" }, loadingText)
          : h("span", { class: "tree-shown" }, h("span", { class: "visually-hidden" }, "Shown "), `${formatCount(shown)} / ${formatCount(total)}`),
        loading: branch.loading,
        hasPrevious: branch.history.length > 0,
        hasNext: more,
        onPrevious: () => a.treePage(node.id, "previous"),
        onNext: () => a.treePage(node.id, "next"),
      }),
    ),
  );
}

/**
 * The rows the tree shows: the live rows while a scan runs, else the saved
 * scan's visible rows with their paging entries.
 * @param {App} app
 * @param {Record<string, any>} s
 */
export function treeEntries(app, s) {
  if (s.route === "running") return liveNodes(s).map((node) => ({ node, paging: false }));
  return s.route === "report" && s.document ? visibleRows(app, s) : [];
}

/**
 * The tree grid.
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
export function treeView(v, a, app) {
  const scanning = v.route === "running";
  const t = local(app);
  /** @type {{ node: TreeNode, paging: boolean }[]} */
  const entries = v.treeEntries ?? treeEntries(app, v);
  const rows = entries.filter((e) => !e.paging).map((e) => e.node);
  t.rows = rows;
  const tabbable = rows.some((r) => r.id === v.treeFocused) ? v.treeFocused : ROOT;
  const last = rows[rows.length - 1];
  return h(
    "div",
    { class: "tree", role: "treegrid", "aria-label": "Folders", "aria-readonly": "true", "data-focus-view": "" },
    h(
      "div",
      { role: "row", class: "tree-head" },
      h("div", { role: "columnheader", key: "name" }, "Name"),
      h("div", { role: "columnheader", key: "outcome", class: "tree-outcome" }, h("span", { class: "tree-outcome-text" }, "Outcome")),
      h("div", { role: "columnheader", key: "files", class: "tree-files number" }, "Files"),
      h("div", { role: "columnheader", key: "pages", class: "tree-pages number" }, "Pages"),
    ),
    entries.map((e) =>
      e.paging ? pagingRow(app, e.node, a) : memoRow(app, e.node, v, a, { scanning, tabbable, leaf: e.node === last }),
    ),
  );
}

// ------------------------------------------------------------------ lifecycle

/**
 * After every change: a new document drops the branches and the reveal, and
 * sets the loads the tree needs; the loads run once the page is not busy.
 * @param {App} app
 * @param {Record<string, any>} s
 */
function onState(app, s) {
  const t = local(app);
  const key = s.route === "report" ? snapshotKey(s.document) : "";
  if (key !== t.key) {
    const scanId = str(obj(obj(s.document).info).scanId);
    const sameScan = key !== "" && scanId === t.scanId;
    const revealed = !!t.reveal;
    t.key = key;
    t.scanId = scanId;
    t.branches = new Map();
    t.memo = new Map();
    t.reveal = null;
    t.pending = new Set();
    if (key !== "") {
      t.pending.add(locationKey({ path: "", archives: [] }));
      if (sameScan) {
        for (const id of list(s.treeExpanded)) {
          const node = t.nodes.get(id);
          if (node?.location) t.pending.add(locationKey(node.location));
        }
      }
    }
    /** @type {Record<string, any>} */
    const update = {};
    if (!sameScan || revealed) Object.assign(update, { treeFocused: ROOT, treeSelected: ROOT });
    if (!sameScan) update.treeExpanded = [ROOT];
    if (Object.keys(update).length) queueMicrotask(() => app.store.set(update));
  }
  if (t.pending.size && !s.busy && !s.reading && key !== "" && !running(app)) {
    for (const pending of [...t.pending]) {
      const [path, archives] = JSON.parse(pending);
      loadBranch(app, { path, archives });
    }
  }
}

extend({
  name: "tree",
  initial: { treeExpanded: [ROOT], treeFocused: ROOT, treeSelected: ROOT },
  actions: treeActions,
  derive: (app, s) => {
    const entries = treeEntries(app, s);
    return { treeEntries: entries, treeTarget: treeTarget(app, s) };
  },
  slots: {
    "workbench.folders": (s, a, app) => treeView(s, a, app),
    "running.tree": (s, a, app) => treeView({ ...s, route: "running" }, a, app),
  },
  onState: (app, s) => onState(app, s),
});

