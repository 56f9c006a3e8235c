// @ts-check
// The sample backend: a host client that answers the page's commands from one
// built-in example scan, so that every view (home, new scan, running, report,
// corrections, retry, export, recovery) can be shown and exercised in a plain
// browser. The page picks it only when the shell's framework is absent
// (createHostClient in host.js); the shell defines the framework before any
// page script runs, so the desktop window never reaches this module's client.
//
//   const client = createSampleClient(sampleScenario(location.search));
//   const start = sampleStartup(client.scenario);   // what the page does first
//   const document = await client.invoke("open_scan", { path: "" });
//   const page = await client.invoke("query_saved_files", { request: { scanId: "sample-oak-street", query: { sort: "pages" } } });
//
// Rules it keeps:
// - every answer is computed from the current records, which change only
//   through corrections, retries and a stopped scan; a reload restores them;
// - counts are summed as BigInt and answered as numbers up to 2^53 − 1 and
//   as decimal texts above, as the shell delivers the native service's;
// - failures reject with a text, as the native client's do; answers are
//   copies, so a caller can never change the sample's records.

import { extend } from "./registry.js";
import { PAGE_DEFAULTS } from "./state.js";

/** @typedef {import("./host.js").HostClient} HostClient */
/** @typedef {import("./host.js").ChooseKind} ChooseKind */
/** @typedef {"complete" | "partial" | "empty" | "running" | "error"} Scenario */
/** @typedef {Record<string, any>} Json */
/**
 * @typedef {HostClient & { scenario: Scenario }} SampleClient
 */
/**
 * One saved record of the sample: its current result, and while a correction
 * stands, the correction and the result from before it.
 * @typedef {object} Entry
 * @property {number} fileId
 * @property {number} recordIndex
 * @property {string} kind
 * @property {Json} result
 * @property {Json | null} correction
 * @property {Json | null} original
 */

export const SCENARIOS = /** @type {const} */ (["complete", "partial", "empty", "running", "error"]);

export const SAMPLE = Object.freeze({
  source: "C:\\Projects\\Oak Street review",
  results: "C:\\Quillmere results",
  savedPath: "C:\\Quillmere results\\Oak Street.quillmere",
  exportPath: "C:\\Quillmere results\\Export",
  recoveredPath: "C:\\Quillmere results\\Recovered.quillmere",
  scanId: "sample-oak-street",
  token: "sample-snapshot",
  startedUtc: "2026-10-22T08:00:00Z",
  finishedUtc: "2026-10-22T08:00:06Z",
  elapsedMs: 6000,
});

/**
 * Unlocks the protected PDF of the sample scan. Demonstration data shown in
 * the docs and tests, not a credential: it opens nothing outside this file.
 */
export const SAMPLE_PASSWORD = "orchard-lantern";

export const SAMPLE_MESSAGES = Object.freeze({
  unavailable: "Sample command unavailable: ",
  openFailed: "The saved result could not be read. The original file is unchanged.",
  scanFailed: "The source folder became unavailable. Choose the folder and try again.",
  startError: "The source folder is unavailable. Choose another folder or open saved results.",
  noRecord: "Saved file unavailable",
  chooseRecord: "Choose a saved file",
  chooseCorrection: "Choose a correction",
  changed: "The saved scan changed or another operation is running",
  wrongPassword: "Incorrect password",
  invalidPassword: "Invalid password",
  longPassword: "Password is too long or contains NUL",
  noRetry: "Sample retry unavailable for this file",
  notVisitedAtAll: "This folder could not be visited. Remaining files are unknown.",
  notVisited: "This folder was not visited. Remaining files are unknown.",
  protectedWarning: "A password is required. Pages were not counted.",
  assignedLimitation: "Assigned by you; the file was not measured",
});

/** The profiles the sample scan was counted with, as a saved scan keeps them. */
const SETTINGS = Object.freeze({
  delimitedProfile: { columnWidthCells: 20, mode: "sourceText", version: 1 },
  extensionProfile: { rules: [], version: 1 },
  imageProfile: { stillImages: "fitOnePage", version: 1 },
  presentationProfile: { includeHidden: false, notesPages: false, slidesPerPage: 1, version: 1 },
  spreadsheetCountingProfile: { mode: "estimate", version: 1 },
  spreadsheetProfile: {
    includeHidden: false, marginPoints: 72, paperHeightPoints: 792, paperWidthPoints: 612,
    savedPrintLayout: false, scalePercent: 100, version: 1,
  },
  textProfile: {
    countWords: true, fontSizePoints: 10, lineSpacingPercent: 120, marginPoints: 72,
    paperHeightPoints: 792, paperWidthPoints: 612, tabWidth: 4, version: 1, wrap: true,
  },
  wordProfile: { mode: "legacyBodyEstimate", version: 1 },
});

const STATUSES = [
  "ok", "provisional", "passwordRequired", "damaged", "unsupported", "inaccessible", "skippedLink",
  "cloudOnly", "resourceLimit", "timeout", "cancelled", "unstarted", "changedDuringRead", "archiveExpanded",
];
const BASES = /** @type {const} */ (["counted", "rendered", "estimated", "assigned"]);
const WORD_KINDS = new Set(["txt", "text", "docx"]);
const SAFE = BigInt(Number.MAX_SAFE_INTEGER);
const MAX_PAGES = (1n << 63n) - 1n;
const POLLS_TO_FINISH = 10;
const TYPE_PAGE = 25;
const FOLDER_PAGE = 100;
const FILE_PAGE = 200;
const DETAIL_PAGE = 100;
const names = new Intl.Collator("en", { numeric: true, sensitivity: "base" });

/**
 * The scenario named by the page address's `case` parameter; any other value,
 * or none, is "complete".
 * @param {string} search the address's query part, as `location.search`
 * @returns {Scenario}
 */
export function sampleScenario(search) {
  const named = new URLSearchParams(search).get("case");
  return /** @type {readonly string[]} */ (SCENARIOS).includes(named ?? "") ? /** @type {Scenario} */ (named) : "complete";
}

/**
 * The settings warning the sample's intake answers carry, from the page
 * address's `settingsWarning` parameter (as the host reports a settings file
 * it could not write); empty for none.
 * @param {string} search the address's query part, as `location.search`
 */
export function sampleSettingsWarning(search) {
  return new URLSearchParams(search).get("settingsWarning") ?? "";
}

/**
 * What the page does first in a scenario, after its intake read: the recent
 * summaries it knows without asking, the saved scan it opens at once, the scan
 * it follows as running, and the page error it shows.
 * @param {Scenario} scenario
 */
export function sampleStartup(scenario) {
  return {
    recentSummaries: scenario === "empty" ? {} : { [SAMPLE.savedPath]: { pages: "71", files: 6, excluded: 2 } },
    openPath: scenario === "partial" ? SAMPLE.savedPath : "",
    activeScanId: scenario === "running" ? SAMPLE.scanId : "",
    error: scenario === "error" ? SAMPLE_MESSAGES.startError : "",
  };
}

// ------------------------------------------------------------------ records

/**
 * @param {number | string} pages
 * @param {string} basis
 * @param {string} method
 */
function pageCount(pages, basis, method) {
  return { pages, basis, method, methodVersion: "preview/1", profile: {}, limitations: [], supporting: {} };
}

/**
 * @param {string} relativePath
 * @param {string} status
 * @param {Json} [measures]
 * @returns {Json}
 */
function fileResult(relativePath, status, measures = {}) {
  return {
    recordType: "file",
    relativePath,
    status,
    metrics: null,
    warnings: [],
    archive: null,
    coverageIssue: false,
    contentSha256: null,
    ...measures,
  };
}

const WORKSHEETS = Object.freeze([
  { name: "Costs", visibility: "visible", populatedCells: 1180, populatedRows: 100, formulaCells: 43, hiddenPopulatedCells: 5 },
  { name: "Summary", visibility: "visible", populatedCells: 20, populatedRows: 20, formulaCells: 0, hiddenPopulatedCells: 0 },
  { name: "Notes", visibility: "visible", populatedCells: 3, populatedRows: 2, formulaCells: 0, hiddenPopulatedCells: 0 },
]);

const PROTECTED_INDEX = 4;

/** @returns {Entry[]} */
function sampleRecords() {
  const results = [
    fileResult("Agreements/Services agreement.pdf", "ok", {
      metrics: { pdfPages: 24, paperSizes: { Letter: 24 } },
      pageCount: pageCount(24, "counted", "pdf-document"),
    }),
    fileResult("Financials/Project costs.xlsx", "ok", {
      metrics: {
        pdfPages: null,
        xlsx: {
          populatedCells: 1203, populatedRows: 122, formulaCells: 43, hiddenPopulatedCells: 5,
          worksheetCount: 3, chartsheetCount: 0,
        },
      },
      pageCount: pageCount(8, "estimated", "spreadsheet-cell-layout"),
    }),
    fileResult("Reports/Property inspection.pdf", "ok", {
      metrics: { pdfPages: 37, paperSizes: { Letter: 27, "ARCH D": 7, "25 × 40 in": 2, "Size unavailable": 1 } },
      pageCount: pageCount(37, "counted", "pdf-document"),
    }),
    fileResult("Correspondence/Notes.txt", "ok", { wordCount: 410, pageCount: pageCount(2, "estimated", "source-text-layout") }),
    fileResult("Reports/Protected attachment.pdf", "passwordRequired", { warnings: [SAMPLE_MESSAGES.protectedWarning] }),
    fileResult("Reference/Drawing.dwg", "unsupported"),
  ];
  return results.map((result, i) => ({ fileId: i + 1, recordIndex: i, kind: "file", result, correction: null, original: null }));
}

/**
 * The folder the scan could not visit.
 * @param {string} warning
 * @returns {Entry}
 */
function discoveryIssue(warning) {
  return {
    fileId: 7,
    recordIndex: 6,
    kind: "directory",
    result: { ...fileResult("Unavailable folder", "inaccessible", { warnings: [warning] }), recordType: "discoveryIssue" },
    correction: null,
    original: null,
  };
}

/**
 * The protected PDF once opened with the demonstration password.
 * @returns {Json}
 */
function unlockedResult() {
  return fileResult("Reports/Protected attachment.pdf", "ok", {
    metrics: { pdfPages: 3, paperSizes: { Letter: 3 } },
    pageCount: pageCount(3, "counted", "pdf-document"),
  });
}

// ------------------------------------------------------------------ values

/**
 * A count as BigInt, or null when the value is not a whole number of 0 or more.
 * @param {unknown} value
 */
function big(value) {
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return BigInt(value);
  if (typeof value === "string" && /^[0-9]+$/.test(value)) return BigInt(value);
  return null;
}

/**
 * A JSON value with every BigInt as the shell would deliver it.
 * @param {unknown} value
 * @returns {any}
 */
function wire(value) {
  if (typeof value === "bigint") return value <= SAFE ? Number(value) : value.toString();
  if (Array.isArray(value)) return value.map(wire);
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([key, v]) => [key, wire(v)]));
  }
  return value;
}

/** @param {Json} record */
const isIssue = (record) => record.recordType === "discoveryIssue";

/**
 * The last segment of a saved path.
 * @param {string} path
 */
function leaf(path) {
  const parts = path.split(/[\\/]/).filter(Boolean);
  return parts.length ? parts[parts.length - 1] : path;
}

/**
 * The extension of a saved path: the text after the last dot of its last
 * segment, in lower case; empty when there is none.
 * @param {string} path
 */
function extension(path) {
  const name = leaf(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/**
 * The page count that counts: status ok, or an assigned count.
 * @param {Json} record
 * @returns {{ basis: typeof BASES[number], pages: bigint } | null}
 */
function countable(record) {
  const count = record.pageCount;
  if (!count || typeof count !== "object") return null;
  if (record.status !== "ok" && count.basis !== "assigned") return null;
  const pages = big(count.pages);
  const basis = BASES.find((b) => b === count.basis);
  return pages === null || !basis ? null : { basis, pages };
}

/** @param {Entry} entry */
const corrected = (entry) => entry.correction !== null;

/**
 * A file to review: not corrected, with warnings or an outcome other than
 * ok, unsupported or an expanded archive.
 * @param {Entry} entry
 */
function needsReview(entry) {
  const r = entry.result;
  return !corrected(entry) && (r.warnings.length > 0 || !["ok", "unsupported", "archiveExpanded"].includes(r.status));
}

/**
 * Not settled: not corrected, and not ok or with warnings.
 * @param {Entry} entry
 */
function unresolved(entry) {
  return !corrected(entry) && (entry.result.status !== "ok" || entry.result.warnings.length > 0);
}

/** @param {Entry} entry */
function blocked(entry) {
  return !corrected(entry) && ["passwordRequired", "inaccessible"].includes(entry.result.status);
}

/** @param {Json} record */
function xlsxOf(record) {
  const x = record.status === "ok" && record.metrics ? record.metrics.xlsx : null;
  return x && typeof x === "object" ? x : null;
}

/** @param {Json} record */
function pdfPagesOf(record) {
  return record.status === "ok" && record.metrics ? big(record.metrics.pdfPages) : null;
}

/**
 * The page ledger of some file records, in BigInt.
 * @param {Entry[]} entries
 */
function pageLedger(entries) {
  /** @type {Record<string, { files: bigint, pages: bigint }>} */
  const bases = Object.fromEntries(BASES.map((b) => [b, { files: 0n, pages: 0n }]));
  let without = 0n;
  for (const { result } of entries) {
    const count = countable(result);
    if (!count) {
      without += 1n;
      continue;
    }
    bases[count.basis].files += 1n;
    bases[count.basis].pages += count.pages;
  }
  const [c, r, e, a] = BASES.map((b) => bases[b].pages);
  return {
    counted: bases.counted,
    rendered: bases.rendered,
    estimated: bases.estimated,
    assigned: bases.assigned,
    filesWithoutCount: without,
    filesWithoutProfile: 0n,
    totals: { countedRendered: c + r, withEstimates: c + r + e, withAssignments: c + r + a, withEstimatesAssignments: c + r + e + a },
  };
}

/**
 * PDF pages by paper size over the ok records.
 * @param {Entry[]} entries
 */
function paperSizes(entries) {
  /** @type {Record<string, bigint>} */
  const sizes = {};
  for (const { result } of entries) {
    const tally = result.status === "ok" && result.metrics ? result.metrics.paperSizes : null;
    if (!tally) continue;
    for (const [label, pages] of Object.entries(tally)) sizes[label] = (sizes[label] ?? 0n) + (big(pages) ?? 0n);
  }
  return sizes;
}

/** @param {Entry[]} entries */
function wordCounts(entries) {
  let words = 0n;
  let countedFiles = 0n;
  let eligibleFiles = 0n;
  for (const { result } of entries) {
    if (!WORD_KINDS.has(extension(result.relativePath))) continue;
    eligibleFiles += 1n;
    const n = big(result.wordCount);
    if (n !== null) {
      countedFiles += 1n;
      words += n;
    }
  }
  return { words, countedFiles, eligibleFiles };
}

/**
 * @template T
 * @param {T[]} items
 * @param {(item: T) => bigint | null} value
 */
function sum(items, value) {
  return items.reduce((total, item) => total + (value(item) ?? 0n), 0n);
}

/**
 * One page of a list.
 * @template T
 * @param {T[]} items
 * @param {unknown} offset
 * @param {unknown} limit
 * @param {number} fallback the page size when none is asked
 */
function paged(items, offset, limit, fallback) {
  const from = typeof offset === "number" && Number.isSafeInteger(offset) && offset > 0 ? offset : 0;
  const size = typeof limit === "number" && Number.isSafeInteger(limit) && limit > 0 ? limit : fallback;
  const records = items.slice(from, from + size);
  const next = from + records.length;
  return { offset: from, total: items.length, nextOffset: next < items.length ? next : null, records };
}

/**
 * @param {unknown} value
 * @returns {Json}
 */
function object(value) {
  return value && typeof value === "object" && !Array.isArray(value) ? /** @type {Json} */ (value) : {};
}

// ------------------------------------------------------------------ the sample scan

class SampleScan {
  /**
   * @param {Scenario} scenario
   * @param {string} [settingsWarning] carried by every intake answer when not empty
   */
  constructor(scenario, settingsWarning = "") {
    this.scenario = scenario;
    this.settingsWarning = settingsWarning;
    this.entries = sampleRecords();
    this.state = "completed";
    this.coverage = "complete";
    this.revision = 0;
    /** @type {{ active: boolean, count: number, stop: boolean, terminal: Json | null }} */
    this.poll = { active: scenario === "running", count: 0, stop: false, terminal: null };
    if (scenario === "partial") this.stopped(SAMPLE_MESSAGES.notVisitedAtAll);
  }

  /**
   * The scan's data as a stopped, partial scan.
   * @param {string} warning
   */
  stopped(warning) {
    this.state = "cancelled";
    this.coverage = "partial";
    if (!this.entries.some((e) => isIssue(e.result))) this.entries.push(discoveryIssue(warning));
  }

  files() {
    return this.entries.filter((e) => !isIssue(e.result));
  }

  issues() {
    return this.entries.filter((e) => isIssue(e.result));
  }

  token() {
    return this.revision === 0 ? SAMPLE.token : `${SAMPLE.token}-${this.revision}`;
  }

  /** @param {Entry} entry */
  saved(entry) {
    const ids = { fileId: entry.fileId, recordIndex: entry.recordIndex, kind: entry.kind };
    /** @type {Json} */
    const record = { ...structuredClone(entry.result), ...ids };
    if (entry.correction) {
      record.correction = structuredClone(entry.correction);
      record.originalResult = { ...structuredClone(entry.original), ...ids };
    }
    return record;
  }

  info() {
    /** @type {Record<string, number>} */
    const outcomes = {};
    for (const { result } of this.files()) outcomes[result.status] = (outcomes[result.status] ?? 0) + 1;
    return {
      schemaVersion: 1,
      scanId: SAMPLE.scanId,
      revision: this.revision,
      source: SAMPLE.source,
      startedUtc: SAMPLE.startedUtc,
      finishedUtc: SAMPLE.finishedUtc,
      elapsedMs: SAMPLE.elapsedMs,
      state: this.state,
      coverage: this.coverage,
      summary: { outcomes, duplicates: { status: "notRequested" } },
      duplicateCheckRequested: false,
      sourcePathStyle: "windows",
      settings: structuredClone(SETTINGS),
    };
  }

  document() {
    return { info: this.info(), path: SAMPLE.savedPath, documentToken: this.token(), reports: { path: "", state: "notRequested" } };
  }

  intake() {
    const info = this.info();
    const folders = this.scenario === "running" ? { source: SAMPLE.source, destination: SAMPLE.results } : {};
    const recents = this.scenario === "empty" ? [] : [{
      path: SAMPLE.savedPath,
      scanId: info.scanId,
      source: info.source,
      startedUtc: info.startedUtc,
      state: info.state,
      coverage: info.coverage,
    }];
    return { defaults: { ...PAGE_DEFAULTS, ...folders }, recents, ...(this.settingsWarning ? { settingsWarning: this.settingsWarning } : {}) };
  }

  ledger() {
    const files = this.files();
    const issues = this.issues().length;
    const ok = files.filter((e) => e.result.status === "ok");
    const workbooks = ok.filter((e) => xlsxOf(e.result));
    /** @param {string} key */
    const cells = (key) => sum(workbooks, (e) => big(xlsxOf(e.result)?.[key]));
    const pdfs = ok.filter((e) => pdfPagesOf(e.result) !== null);
    /** @type {Record<string, bigint>} */
    const spreadsheetPages = Object.fromEntries(BASES.map((b) => [b, 0n]));
    for (const { result } of workbooks) {
      const count = countable(result);
      if (count) spreadsheetPages[count.basis] += count.pages;
    }
    return wire({
      files: files.length,
      physicalFiles: files.length,
      archiveMembers: 0,
      zipContainers: 0,
      folderIssues: issues,
      coverageRecords: issues,
      reviewFiles: files.filter(needsReview).length,
      notCountedFiles: files.filter((e) => !countable(e.result)).length,
      provisionalFiles: files.filter((e) => e.result.status === "provisional").length,
      pdf: { files: pdfs.length, pages: sum(pdfs, (e) => pdfPagesOf(e.result)) },
      xlsx: {
        files: workbooks.length,
        populatedCells: cells("populatedCells"),
        populatedRows: cells("populatedRows"),
        formulaCells: cells("formulaCells"),
        hiddenPopulatedCells: cells("hiddenPopulatedCells"),
        worksheets: cells("worksheetCount"),
        chartsheets: cells("chartsheetCount"),
      },
      wordCounts: wordCounts(files),
      paperSizes: paperSizes(files),
      pageCounts: pageLedger(files),
      audit: {
        unresolvedFiles: files.filter(unresolved).length,
        spreadsheetPages,
        spreadsheetsWithoutPages: workbooks.filter((e) => !countable(e.result)).length,
        standardGridFiles: 0,
        standardGridPages: 0,
        standardGridProfiles: [],
        containersWithoutPages: 0,
        extraCoverage: 0,
        extraReview: 0,
      },
      discoveryFinished: issues === 0,
      discoveryCoverage: issues === 0 ? "complete" : "partial",
    });
  }

  /** @param {unknown} offset */
  types(offset) {
    /** @type {Map<string, Entry[]>} */
    const byType = new Map();
    for (const entry of this.files()) {
      const kind = extension(entry.result.relativePath);
      byType.set(kind, [...(byType.get(kind) ?? []), entry]);
    }
    const rows = [...byType.keys()].sort().map((kind) => {
      const entries = /** @type {Entry[]} */ (byType.get(kind));
      const counted = entries.filter((e) => countable(e.result));
      const ledger = pageLedger(entries);
      const workbooks = entries.filter((e) => xlsxOf(e.result));
      return {
        extension: kind,
        files: entries.length,
        pageCountedFiles: counted.length,
        pageUncountedFiles: entries.filter((e) => !corrected(e) && !countable(e.result)).length,
        pageProfileUnknownFiles: 0,
        rollup: {
          unresolvedFiles: entries.filter(unresolved).length,
          pages: ledger.totals.withEstimatesAssignments,
          counted: ledger.counted.pages,
          rendered: ledger.rendered.pages,
          estimated: ledger.estimated.pages,
          assigned: ledger.assigned.pages,
          measured: counted.length,
          cells: sum(workbooks, (e) => big(xlsxOf(e.result)?.populatedCells)),
          spreadsheets: workbooks.length,
          excluded: entries.length - counted.length,
          containers: 0,
        },
      };
    });
    const { offset: _, ...page } = paged(rows, offset, TYPE_PAGE, TYPE_PAGE);
    return wire(page);
  }

  /** @param {Json} query */
  folders(query) {
    const location = object(query.location);
    const at = typeof location.path === "string" ? location.path.replace(/^\/+|\/+$/g, "") : "";
    const inArchive = Array.isArray(location.archives) && location.archives.length > 0;
    /** @type {Map<string, Entry[]>} */
    const children = new Map();
    for (const entry of inArchive ? [] : this.entries) {
      const path = entry.result.relativePath;
      const rest = at === "" ? path : path.startsWith(at + "/") ? path.slice(at.length + 1) : null;
      const slash = rest === null ? -1 : rest.indexOf("/");
      if (rest === null || slash <= 0) continue;
      const name = rest.slice(0, slash);
      children.set(name, [...(children.get(name) ?? []), entry]);
    }
    const rows = [...children.keys()].sort(names.compare).map((name) => {
      const below = /** @type {Entry[]} */ (children.get(name));
      const files = below.filter((e) => !isIssue(e.result));
      const results = files.map((e) => e.result);
      return {
        location: { path: at === "" ? name : `${at}/${name}`, archives: [] },
        name,
        isArchive: false,
        files: files.length,
        physicalFiles: files.length,
        archiveMembers: 0,
        pdfPages: sum(results, pdfPagesOf),
        populatedCells: sum(results, (r) => big(xlsxOf(r)?.populatedCells)),
        wordCounts: wordCounts(files),
        paperSizes: paperSizes(files),
        pageCounts: pageLedger(files),
        reviewFiles: files.filter(unresolved).length,
        flaggedFiles: files.filter(needsReview).length,
        blockedFiles: files.filter(blocked).length,
        coverageIssues: below.length - files.length,
        recordIndex: null,
      };
    });
    const { offset: _, ...page } = paged(rows, query.offset, query.limit, FOLDER_PAGE);
    const cut = at.lastIndexOf("/");
    const parent = at === "" && !inArchive ? null : { path: cut < 0 ? "" : at.slice(0, cut), archives: [] };
    return wire({ ...page, parent });
  }

  /** @param {Json} query */
  details(query) {
    const index = big(query.recordIndex);
    const section = typeof query.section === "string" ? query.section : "worksheets";
    const entry = this.entries.find((e) => BigInt(e.recordIndex) === index);
    const sheets = entry && entry.recordIndex === 1 && section === "worksheets" ? WORKSHEETS.map((s) => ({ ...s })) : [];
    const { offset: _, ...page } = paged(sheets, query.offset, query.limit, DETAIL_PAGE);
    return {
      recordIndex: index === null ? null : wire(index),
      section,
      ...page,
      reportedTotal: sheets.length ? sheets.length : null,
    };
  }

  /** @param {Json} query */
  query(query) {
    const scope = typeof query.scope === "string" ? query.scope : "files";
    const coverage = scope === "coverage" || scope === "unscannedFolders";
    let entries = coverage ? this.issues() : this.files();
    if (query.recordIndex !== undefined && query.recordIndex !== null) {
      const index = big(query.recordIndex);
      entries = entries.filter((e) => BigInt(e.recordIndex) === index);
    }
    if (query.location && typeof query.location === "object") {
      const location = object(query.location);
      const at = typeof location.path === "string" ? location.path.replace(/^\/+|\/+$/g, "") : "";
      const inArchive = Array.isArray(location.archives) && location.archives.length > 0;
      entries = entries.filter((e) => {
        const path = e.result.relativePath;
        const rest = at === "" ? path : path.startsWith(at + "/") ? path.slice(at.length + 1) : null;
        return !inArchive && rest !== null && (!query.directChildren || !rest.includes("/"));
      });
    }
    if (typeof query.search === "string" && query.search !== "") {
      const needle = query.search.toLowerCase();
      entries = entries.filter((e) => e.result.relativePath.toLowerCase().includes(needle));
    }
    if (Array.isArray(query.outcomes) && query.outcomes.length > 0) {
      const outcomes = query.outcomes;
      entries = entries.filter((e) => outcomes.includes(e.result.status));
    }
    if (scope === "review") entries = entries.filter(needsReview);
    if (scope === "notCounted") entries = entries.filter((e) => !countable(e.result));
    if (Array.isArray(query.kinds) && query.kinds.length > 0) {
      const kinds = query.kinds.map((k) => String(k).toLowerCase());
      entries = entries.filter((e) => kinds.includes(extension(e.result.relativePath)));
    }
    if (query.duplicate && typeof query.duplicate === "object") {
      const wanted = object(query.duplicate).contentSha256;
      entries = entries.filter((e) => e.result.contentSha256 !== null && e.result.contentSha256 === wanted);
    }
    const sorted = [...entries].sort(order(typeof query.sort === "string" ? query.sort : "path", query.descending === true));
    const page = paged(sorted, query.offset, query.limit, FILE_PAGE);
    return wire({ ...page, records: page.records.map((e) => this.saved(e)) });
  }

  /**
   * @param {Json} request
   * @returns {Entry}
   */
  target(request) {
    if (request.scanId !== SAMPLE.scanId || request.documentToken !== this.token()) throw SAMPLE_MESSAGES.changed;
    const index = big(request.recordIndex);
    if (index === null) throw SAMPLE_MESSAGES.chooseRecord;
    const entry = this.entries.find((e) => BigInt(e.recordIndex) === index);
    if (!entry) throw SAMPLE_MESSAGES.noRecord;
    return entry;
  }

  revise() {
    this.revision += 1;
    return this.document();
  }

  /** @param {Json} request */
  correct(request) {
    const entry = this.target(request);
    if (!("decision" in request)) throw SAMPLE_MESSAGES.chooseCorrection;
    const decision = request.decision;
    if (decision === null) {
      if (entry.original) entry.result = entry.original;
      entry.correction = null;
      entry.original = null;
      return this.revise();
    }
    const kind = object(decision).kind;
    const pages = kind === "assigned" ? big(object(decision).pages) : null;
    const valid =
      kind === "uncounted" || kind === "reviewed" || (kind === "assigned" && pages !== null && pages >= 1n && pages <= MAX_PAGES);
    if (!valid) throw SAMPLE_MESSAGES.chooseCorrection;
    const original = entry.original ?? entry.result;
    /** @type {Json} */
    const result = structuredClone(original);
    if (kind === "assigned") {
      result.pageCount = {
        ...pageCount(wire(pages), "assigned", "manual-assignment"),
        methodVersion: "sample/1",
        limitations: [SAMPLE_MESSAGES.assignedLimitation],
      };
    }
    if (kind === "uncounted") delete result.pageCount;
    entry.original = original;
    entry.result = result;
    entry.correction = kind === "assigned" ? { kind, pages: wire(pages) } : { kind };
    return this.revise();
  }

  /** @param {Json} request */
  retry(request) {
    const entry = this.target(request);
    const password = request.password;
    if (password !== undefined && password !== null && typeof password !== "string") throw SAMPLE_MESSAGES.invalidPassword;
    if (typeof password === "string" && (new TextEncoder().encode(password).length > 1024 || password.includes("\0"))) {
      throw SAMPLE_MESSAGES.longPassword;
    }
    if (isIssue(entry.result)) {
      this.entries = this.entries.filter((e) => e !== entry);
      return this.revise();
    }
    if (entry.recordIndex !== PROTECTED_INDEX || entry.result.status !== "passwordRequired") throw SAMPLE_MESSAGES.noRetry;
    if (password !== SAMPLE_PASSWORD) throw SAMPLE_MESSAGES.wrongPassword;
    entry.result = unlockedResult();
    entry.correction = null;
    entry.original = null;
    return this.revise();
  }

  start() {
    this.poll = { active: true, count: 0, stop: false, terminal: null };
    return { scanId: SAMPLE.scanId };
  }

  cancel() {
    this.poll.stop = true;
    return null;
  }

  update() {
    const poll = this.poll;
    if (!poll.active) return null;
    poll.count += 1;
    if (!poll.terminal && !poll.stop && (this.scenario === "running" || poll.count < POLLS_TO_FINISH)) {
      const done = Math.min(poll.count, 6);
      const paths = sampleRecords().map((e) => e.result.relativePath);
      return {
        scanId: SAMPLE.scanId,
        progress: {
          eventType: "progress",
          scanId: SAMPLE.scanId,
          sequence: poll.count,
          elapsedMs: poll.count * 100,
          completedRecords: done,
          filesFound: 6,
          filesProcessed: done,
          discoveryFinished: false,
          discoveryCoverage: "discovering",
          verifiedPdfPages: 24,
          verifiedPopulatedCells: 0,
          activePath: paths[Math.min(poll.count - 1, 5)],
          phase: "counting",
        },
      };
    }
    if (!poll.terminal) {
      if (poll.stop) this.stopped(SAMPLE_MESSAGES.notVisited);
      poll.terminal = this.scenario === "error"
        ? { scanId: SAMPLE.scanId, document: null, error: SAMPLE_MESSAGES.scanFailed }
        : { scanId: SAMPLE.scanId, document: this.document(), error: null };
    }
    return poll.terminal;
  }

  /**
   * @param {string} command
   * @param {Json} args
   * @returns {unknown}
   */
  answer(command, args) {
    const request = object(args.request);
    switch (command) {
      case "intake_state": return this.intake();
      case "results_folder": return SAMPLE.results;
      case "validate_locations": return { source: args.source, destination: args.destination, insideSource: false };
      case "start_scan": return this.start();
      case "cancel_scan": return this.cancel();
      case "scan_update": return this.update();
      case "open_scan":
        if (this.scenario === "error") throw SAMPLE_MESSAGES.openFailed;
        return this.document();
      case "scan_report": return this.ledger();
      case "report_types": return this.types(args.offset);
      case "saved_folders": return this.folders(object(request.query));
      case "saved_duplicate_groups": return { status: "notRequested", total: 0, nextOffset: null, records: [] };
      case "saved_file_details": return this.details(object(request.query));
      case "query_saved_files": return this.query(object(request.query));
      case "saved_correction": return this.correct(request);
      case "retry_saved": return this.retry(request);
      case "export_saved": return { path: SAMPLE.exportPath, state: "complete" };
      case "recover_saved": return { path: SAMPLE.recoveredPath, state: "partial" };
      case "cancel_revision":
      case "cancel_recovery":
      case "cancel_read":
        return null;
      default:
        throw SAMPLE_MESSAGES.unavailable + command;
    }
  }
}

/**
 * The order of a file query: by pages or populated cells (records without
 * the value last), by file name (numbers by value, case ignored), by outcome,
 * or by path; descending reverses the key, ties go by path.
 * @param {string} sort
 * @param {boolean} descending
 * @returns {(a: Entry, b: Entry) => number}
 */
function order(sort, descending) {
  const byPath = (/** @type {Entry} */ a, /** @type {Entry} */ b) =>
    a.result.relativePath < b.result.relativePath ? -1 : a.result.relativePath > b.result.relativePath ? 1 : 0;
  const flip = descending ? -1 : 1;
  /** @param {(e: Entry) => bigint | null} value */
  const byValue = (value) => (/** @type {Entry} */ a, /** @type {Entry} */ b) => {
    const x = value(a);
    const y = value(b);
    if (x === null || y === null) return x === y ? byPath(a, b) : x === null ? 1 : -1;
    return x === y ? byPath(a, b) : (x < y ? -1 : 1) * flip;
  };
  switch (sort) {
    case "pages":
      return byValue((e) => (e.result.pageCount ? big(e.result.pageCount.pages) : null));
    case "populatedCells":
      return byValue((e) => big(e.result.metrics?.xlsx?.populatedCells));
    case "name":
      return (a, b) => names.compare(leaf(a.result.relativePath), leaf(b.result.relativePath)) * flip || byPath(a, b);
    case "outcome":
      return (a, b) => (STATUSES.indexOf(a.result.status) - STATUSES.indexOf(b.result.status)) * flip || byPath(a, b);
    default:
      return (a, b) => byPath(a, b) * flip;
  }
}

/**
 * The sample host client of one page load; `settingsWarning`, when not
 * empty, rides on every intake answer.
 * @param {Scenario} [scenario]
 * @param {string} [settingsWarning]
 * @returns {SampleClient}
 */
export function createSampleClient(scenario = "complete", settingsWarning = "") {
  const scan = new SampleScan(scenario, settingsWarning);
  return {
    mode: "sample",
    scenario,
    invoke: (command, args) => {
      try {
        return Promise.resolve(structuredClone(scan.answer(command, object(args))));
      } catch (failure) {
        return Promise.reject(failure);
      }
    },
    listen: undefined,
    copyText: undefined,
    choose: (kind) =>
      Promise.resolve(kind === "scan" ? SAMPLE.savedPath : kind === "source" ? SAMPLE.source : SAMPLE.results),
  };
}

/**
 * The scenario's start action, once the page's first intake read settled.
 * @param {import("./registry.js").App} app
 */
function startScenario(app) {
  const scenario = /** @type {Scenario | undefined} */ (/** @type {any} */ (app.host).scenario);
  if (app.host.mode !== "sample" || !scenario) return;
  const start = sampleStartup(scenario);
  app.store.set({ scenario, recentSummaries: { ...app.store.get().recentSummaries, ...start.recentSummaries } });
  let applied = false;
  const stop = app.store.subscribe((s) => {
    if (applied || s.busy || app.ended()) return;
    applied = true;
    queueMicrotask(() => {
      stop();
      if (app.ended()) return;
      if (start.error) app.store.set({ error: start.error });
      if (start.openPath) app.actions.openSaved(start.openPath);
      if (start.activeScanId) {
        app.root.activeScanId = start.activeScanId;
        app.store.set({ route: "running", document: undefined, progress: undefined });
        app.root.poller.start(start.activeScanId);
      }
    });
  });
  return stop;
}

extend({
  name: "sample",
  sample: (win) => createSampleClient(sampleScenario(win.location.search), sampleSettingsWarning(win.location.search)),
  onStart: startScenario,
});
