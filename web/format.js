// @ts-check
// Report wording and number formatting: pure functions of the records they
// are given, one copy for every view (summary, tree, tables, dialogs, the
// copied summary and the settings views).
//
//   formatCount("9007199254740993")   // "9,007,199,254,740,993" (every digit kept)
//   formatCount(undefined)            // "Unknown"
//   plural(2, "file")                 // "2 files"
//   recordTone(record)                // "complete" | "estimated" | "review" | "incomplete" | "neutral" | "counting"
//
// Counts may arrive as numbers or as decimal texts (2^53 and more); they are
// read with `toBig`, summed as BigInt and formatted through Intl.NumberFormat.
// A missing or mistyped member reads as absent, never as an exception.

/** @typedef {Record<string, any>} Rec */

// ---------------------------------------------------------------- values

/** @param {unknown} v @returns {v is Rec} */
export const isObject = (v) => typeof v === "object" && v !== null && !Array.isArray(v);

/** @param {unknown} v @returns {Rec} */
export const obj = (v) => (isObject(v) ? v : {});

/** @param {unknown} v @returns {any[]} */
export const list = (v) => (Array.isArray(v) ? v : []);

/** @param {unknown} v @returns {string} */
export const str = (v) => (typeof v === "string" ? v : "");

/**
 * A count as an unbounded integer: a whole number of 0 or more, or a decimal
 * text; anything else is absent.
 * @param {unknown} v
 * @returns {bigint | null}
 */
export function toBig(v) {
  if (typeof v === "bigint") return v >= 0n ? v : null;
  if (typeof v === "number") return Number.isSafeInteger(v) && v >= 0 ? BigInt(v) : null;
  if (typeof v === "string" && /^[0-9]{1,400}$/.test(v)) return BigInt(v);
  return null;
}

/** A count, absent read as 0. @param {unknown} v */
export const big0 = (v) => toBig(v) ?? 0n;

/** @param {unknown} v */
export const above0 = (v) => big0(v) > 0n;

/** Sums counts; absent members count 0. @param {...unknown} values */
export const sum = (...values) => values.reduce((/** @type {bigint} */ a, v) => a + big0(v), 0n);

/** The larger of 0 and a − b. @param {bigint} a @param {bigint} b */
export const minus0 = (a, b) => (a > b ? a - b : 0n);

/** @type {Intl.NumberFormat | null} */
let numbers = null;

/**
 * The number format of the user's locale: "Unknown" for a missing value; a
 * decimal text as an unbounded integer; a number unchanged (fractions, which
 * only durations have, with at most three digits).
 * @param {unknown} v
 */
export function formatCount(v) {
  numbers ??= new Intl.NumberFormat(undefined, { maximumFractionDigits: 3 });
  if (typeof v === "number" && Number.isFinite(v)) return numbers.format(v);
  const b = toBig(v);
  return b === null ? "Unknown" : numbers.format(b);
}

/** @param {unknown} v */
const isOne = (v) => toBig(v) === 1n;

/**
 * "<number> <word>", with "s" unless the number is exactly 1.
 * @param {unknown} n
 * @param {string} word
 */
export const plural = (n, word) => `${formatCount(n)} ${word}${isOne(n) ? "" : "s"}`;

/**
 * "<number> <one>" or "<number> <many>".
 * @param {unknown} n
 * @param {string} one
 * @param {string} many
 */
export const counted = (n, one, many) => `${formatCount(n)} ${isOne(n) ? one : many}`;

/** @type {Intl.DateTimeFormat | null} */
let dates = null;

/** @param {unknown} text */
export function formatDate(text) {
  if (typeof text !== "string" || text === "") return "Unknown";
  const time = Date.parse(text);
  if (Number.isNaN(time)) return "Unknown";
  dates ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "long" });
  return dates.format(time);
}

// ---------------------------------------------------------------- names

/**
 * Split on "/" when the path starts with "/", else on "/" and "\"; the last
 * non-empty component, or "".
 * @param {unknown} path
 */
export function lastComponent(path) {
  const text = str(path);
  const parts = text.split(text.startsWith("/") ? "/" : /[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : "";
}

// The invisible direction controls: embeddings and overrides (U+202A to
// U+202E) and isolates (U+2066 to U+2069).
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

/**
 * A name or path as the page shows it: each invisible direction control as a
 * visible mark ("⟨U+202E⟩"), so that no name reads as another ("Report
 * <U+202E>gnp.exe.pdf" does not pose as "Report fdp.exe.png").
 * @param {unknown} text
 */
export const visibleName = (text) =>
  str(text).replace(DIRECTION_CONTROLS, (c) => `⟨U+${/** @type {number} */ (c.codePointAt(0)).toString(16).toUpperCase()}⟩`);

/**
 * A name and its extension: split before the last dot when it is not the
 * first character and 1 to 8 letters or digits follow it to the end.
 * @param {string} name
 */
export function splitName(name) {
  const match = /^(.+)\.([A-Za-z0-9]{1,8})$/.exec(name);
  return match ? { stem: match[1], extension: match[2] } : { stem: name, extension: "" };
}

/**
 * The file name of a record: the last component of the last archive entry,
 * else of the relative path; the relative path itself when there is none.
 * @param {unknown} record
 */
export function recordFileName(record) {
  const r = obj(record);
  const entries = list(obj(r.archive).entries).filter((e) => typeof e === "string");
  const path = entries.length ? entries[entries.length - 1] : str(r.relativePath);
  const parts = path.split(/[\\/]/).filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

/** @param {unknown} record */
const extensionOf = (record) => splitName(recordFileName(record)).extension.toLowerCase();

// ---------------------------------------------------------------- record tests

export const ZIP_BY_RULE = "Extension .zip: pages uncounted by rule";

/** @param {unknown} record */
const warnings = (record) => list(obj(record).warnings);
/** @param {unknown} record */
const hasWarnings = (record) => warnings(record).length > 0;
/** @param {unknown} record */
const status = (record) => str(obj(record).status);
/** @param {unknown} record */
const metrics = (record) => obj(obj(record).metrics);
/** @param {unknown} record */
const hasXlsx = (record) => isObject(metrics(record).xlsx);
/** @param {unknown} record */
const pageCount = (record) => (isObject(obj(record).pageCount) ? obj(record).pageCount : null);
/** @param {unknown} record */
const hasPdfPages = (record) => toBig(metrics(record).pdfPages) !== null;

/** @param {unknown} record */
export const isZipFile = (record) => recordFileName(record).toLowerCase().endsWith(".zip");

/** @param {unknown} record */
export const zipUncountedByRule = (record) => isZipFile(record) && warnings(record).includes(ZIP_BY_RULE);

/** @param {unknown} record */
export const isZipContainer = (record) =>
  status(record) === "archiveExpanded" || (isZipFile(record) && !pageCount(record) && !zipUncountedByRule(record));

/** @param {unknown} record */
export const isUnscannedLocation = (record) => {
  const r = obj(record);
  return r.recordType === "discoveryIssue" || r.kind === "directory" || r.kind === "entry";
};

/** @param {unknown} record */
export const isUncertain = (record) =>
  isUnscannedLocation(record) || (isZipContainer(record) && status(record) !== "archiveExpanded");

/** @param {unknown} record */
export const isBlocked = (record) => status(record) === "passwordRequired" || status(record) === "inaccessible";

/** @param {unknown} record */
export const isWordDocument = (record) => ["doc", "docx", "docm"].includes(extensionOf(record));

const MEDIA_EXTENSIONS = new Set(
  "wav flac mp4 m4v m4a mov mp3 aac aiff aif ogg opus wma avi wmv mpeg mpg mkv webm".split(" "),
);

/** @param {unknown} record */
const isFileRecord = (record) => {
  const r = obj(record);
  return r.recordType === "file" && r.kind !== "directory" && r.kind !== "entry";
};

/** @param {unknown} record */
export const isMediaFile = (record) =>
  isFileRecord(record) && (isObject(metrics(record).media) || MEDIA_EXTENSIONS.has(extensionOf(record)));

const MEDIA_METHODS = [
  ["wav", "pcm-sample-frames"],
  ["flac", "streaminfo-samples"],
  ["iso-bmff", "movie-header-timeline"],
];

/** @param {unknown} record */
export function validMediaDuration(record) {
  if (!isMediaFile(record) || status(record) !== "ok" || pageCount(record) || hasPdfPages(record) || hasXlsx(record)) {
    return false;
  }
  const media = metrics(record).media;
  if (!isObject(media)) return false;
  const limitations = list(media.limitations);
  return (
    Number.isSafeInteger(media.durationMs) &&
    media.durationMs >= 0 &&
    media.parserVersion === "quillmere-media/1" &&
    limitations.length > 0 &&
    limitations.every((l) => typeof l === "string" && l.trim() !== "") &&
    MEDIA_METHODS.some(([c, m]) => media.container === c && media.method === m)
  );
}

/**
 * The record's page count when it stands: not a ZIP container nor an
 * unscanned location, and status ok or basis "assigned".
 * @param {unknown} record
 * @returns {Rec | null}
 */
export function effectivePageCount(record) {
  const count = pageCount(record);
  if (!count || isZipContainer(record) || isUnscannedLocation(record)) return null;
  return status(record) === "ok" || count.basis === "assigned" ? count : null;
}

/**
 * @param {unknown} record
 * @returns {unknown} the pages (number or decimal text), or undefined
 */
export function pageFigure(record) {
  const count = effectivePageCount(record);
  if (count) return count.pages;
  if (!isZipFile(record) && !isUnscannedLocation(record) && status(record) === "ok" && hasPdfPages(record)) {
    return metrics(record).pdfPages;
  }
  return undefined;
}

/**
 * The counted page figure of the summary's record fallbacks: pages and basis,
 * or null.
 * @param {unknown} record
 * @returns {{ pages: bigint, basis: string } | null}
 */
export function countedPageFigure(record) {
  const count = pageCount(record);
  if (count && (status(record) === "ok" || count.basis === "assigned")) {
    return { pages: big0(count.pages), basis: str(count.basis) };
  }
  if (status(record) === "ok" && hasPdfPages(record)) return { pages: big0(metrics(record).pdfPages), basis: "counted" };
  return null;
}

/**
 * The page of the scan settings that counts a record's pages.
 * @param {unknown} record
 */
export function settingsSection(record) {
  const ext = extensionOf(record);
  if (isWordDocument(record)) return "word";
  if (hasXlsx(record)) return "spreadsheet";
  if (ext === "csv" || ext === "tsv") return "delimited";
  if (["ppt", "pptx", "pptm", "odp"].includes(ext)) return "presentation";
  if (["png", "jpg", "jpeg", "webp", "gif", "bmp"].includes(ext)) return "image";
  return "text";
}

// ---------------------------------------------------------------- tones and labels

/** @param {unknown} record */
const correctionKind = (record) => str(obj(obj(record).correction).kind);

/**
 * @param {unknown} record
 * @returns {"complete" | "estimated" | "review" | "incomplete" | "counting"}
 */
export function recordTone(record) {
  const kind = correctionKind(record);
  if (kind === "assigned") return "review";
  if (kind || zipUncountedByRule(record)) return "counting";
  if (
    isUnscannedLocation(record) ||
    (status(record) !== "archiveExpanded" && pageFigure(record) === undefined) ||
    hasWarnings(record)
  ) {
    return "incomplete";
  }
  if (effectivePageCount(record)?.basis === "estimated") return "estimated";
  return "complete";
}

/**
 * The icon of a record's tone: "pencil", "minus", "alert", "~" or "check".
 * @param {unknown} record
 */
export function toneIcon(record) {
  const kind = correctionKind(record);
  if (kind === "assigned") return "pencil";
  if (kind || zipUncountedByRule(record)) return "minus";
  const tone = recordTone(record);
  return tone === "incomplete" ? "alert" : tone === "estimated" ? "~" : "check";
}

/** @type {Record<string, string>} */
export const OUTCOME_LABELS = {
  ok: "Counted",
  archiveExpanded: "ZIP contents included",
  unsupported: "Type not counted",
  provisional: "Unverified count",
  passwordRequired: "Password needed",
  damaged: "Cannot read document",
  inaccessible: "Access unavailable",
  changedDuringRead: "File changed",
  timeout: "Time limit reached",
  resourceLimit: "Resource limit reached",
  parserUnavailable: "Reader unavailable",
  workerFailed: "Reader failed",
  skippedLink: "Link skipped",
  cloudOnly: "Not downloaded – cloud only",
  cancelled: "Cancelled",
  unstarted: "Not started",
};

/** @param {unknown} s */
export const outcomeLabel = (s) => (typeof s === "string" && Object.hasOwn(OUTCOME_LABELS, s) ? OUTCOME_LABELS[s] : "");

/** @type {Record<string, string>} */
export const BASIS_LABELS = {
  counted: "Counted pages",
  rendered: "Rendered pages",
  estimated: "Estimated pages",
  assigned: "Assigned pages",
};

export const BASES = /** @type {const} */ (["counted", "rendered", "estimated", "assigned"]);

/** @type {Record<string, string>} */
const METHOD_LABELS = {
  "extension-assignment": "Extension assignment",
  "presentation-slots": "Presentation slots",
  "pdf-document": "PDF document pages",
  "word-native-pagination": "Word pages",
  "word-rendered-pdf": "Word-rendered PDF",
  "spreadsheet-rendered-pdf": "Excel-rendered PDF",
  "spreadsheet-tab-assignment": "Tab assignment",
  "source-text-layout": "Source-text estimate",
  "delimited-table-layout": "CSV table estimate",
  "spreadsheet-standard-grid": "Standard grid estimate",
  "spreadsheet-cell-layout": "Spreadsheet estimate",
  "ods-cell-geometry": "Spreadsheet estimate",
  "xls-cell-geometry": "Spreadsheet estimate",
  "xlsb-cell-geometry": "Spreadsheet estimate",
  "tiff-image-pages": "TIFF image pages",
  "still-image-fit": "Still-image assignment",
  "office-text-layout": "Office text estimate",
  "email-text-layout": "Email text estimate",
};

/** @param {unknown} count a page count or none */
export function methodLabel(count) {
  if (!isObject(count)) return "Unknown";
  const method = str(count.method);
  return Object.hasOwn(METHOD_LABELS, method) ? METHOD_LABELS[method] : method;
}

/** @param {unknown} record */
export function outcomeText(record) {
  const s = status(record);
  const count = pageCount(record);
  const basis = count ? str(count.basis) : "";
  let text;
  if (validMediaDuration(record)) text = "Duration recorded";
  else if (
    isMediaFile(record) &&
    (s === "unsupported" || (s === "ok" && !count && !hasPdfPages(record) && !hasXlsx(record)))
  ) {
    text = "Duration unavailable";
  } else if (s === "ok" && basis === "estimated") text = "Estimated";
  else if (s === "ok" && basis === "rendered") text = "Rendered";
  else if (s === "ok" && !count && hasXlsx(record)) text = "Cells counted";
  else text = outcomeLabel(s) || s;
  if (s === "ok" && hasWarnings(record)) text += " · Needs review";
  if (basis === "assigned") text += " · Assigned pages";
  return text;
}

/** @param {unknown} record */
export function reviewStatusText(record) {
  const kind = correctionKind(record);
  if (kind === "assigned") return "Assigned by you";
  if (kind === "uncounted") return "Not counted by choice";
  if (kind === "reviewed") return "Warning reviewed · Contents unknown";
  if (zipUncountedByRule(record)) return "Not counted by rule";
  const basis = effectivePageCount(record)?.basis;
  if (basis === "estimated") return "Estimated";
  if (basis === "assigned") return "Assigned";
  if (basis === "rendered") return "Rendered";
  if (recordTone(record) === "incomplete") return outcomeLabel(status(record)) || "Needs review";
  if (isZipContainer(record)) return "ZIP contents included";
  return "Counted";
}

/**
 * @param {unknown} record
 * @returns {{ label: string, tone: string }}
 */
export function recordRowLabel(record) {
  const none = pageFigure(record) === undefined;
  const quiet = !hasWarnings(record);
  if (isUnscannedLocation(record)) return { label: "Unscanned", tone: "incomplete" };
  const kind = correctionKind(record);
  /** @type {Record<string, string>} */
  const corrections = { assigned: "Assigned", reviewed: "Reviewed", uncounted: "Excluded" };
  if (kind) return { label: corrections[kind] ?? kind, tone: recordTone(record) };
  if (status(record) === "damaged") return { label: "Unreadable", tone: "incomplete" };
  if (status(record) === "unsupported" && quiet && none) return { label: "No page count", tone: "neutral" };
  if (validMediaDuration(record) && quiet) return { label: "Duration recorded", tone: "neutral" };
  if (status(record) === "ok" && hasXlsx(record) && none && quiet) return { label: "Cells counted", tone: "neutral" };
  return { label: outcomeText(record), tone: recordTone(record) };
}

/**
 * @param {unknown} folder a FolderNode, or none
 * @returns {{ label: string, tone: string }}
 */
export function folderRowLabel(folder) {
  if (!isObject(folder)) return { label: "View details", tone: "neutral" };
  if (above0(folder.coverageIssues)) return { label: "Incomplete", tone: "incomplete" };
  if (above0(folder.blockedFiles)) return { label: "Blocked files", tone: "incomplete" };
  if (above0(folder.flaggedFiles)) return { label: "Files to review", tone: "review" };
  if (above0(folder.reviewFiles) && toBig(folder.flaggedFiles) === 0n) {
    return { label: "Files without page counts", tone: "neutral" };
  }
  if (above0(folder.reviewFiles) && folder.flaggedFiles === undefined) return { label: "Count exceptions", tone: "review" };
  if (above0(obj(obj(folder.pageCounts).estimated).files)) return { label: "Has estimates", tone: "estimated" };
  return { label: "Scanned", tone: "complete" };
}

/** @param {unknown} record */
export function pagesText(record) {
  if (!isFileRecord(record)) return "Not applicable";
  const count = pageCount(record);
  if (count && (status(record) === "ok" || count.basis === "assigned")) {
    return `${formatCount(count.pages)} · ${BASIS_LABELS[str(count.basis)] ?? str(count.basis)}`;
  }
  if (recordFileName(record).toLowerCase().endsWith(".zip")) return "Not applicable";
  if (status(record) === "ok" && hasPdfPages(record)) return `${formatCount(metrics(record).pdfPages)} · Counted pages`;
  return "Not counted";
}

/** @param {unknown} record */
export function cellsText(record) {
  if (!isFileRecord(record)) return "Not applicable";
  if (extensionOf(record) !== "xlsx" && !hasXlsx(record)) return "Not applicable";
  if (status(record) === "ok" && hasXlsx(record)) return formatCount(metrics(record).xlsx.populatedCells);
  return "Not counted";
}

/** @type {Record<string, string>} */
const EXPLANATIONS = {
  ok: "These measurements were verified when the scan ran. A new scan is needed to count current contents.",
  archiveExpanded: "This ZIP is inventoried as a container. Its included members have separate saved records.",
  provisional:
    "The reader produced an unverified count. It is excluded from verified totals; review the source and scan again.",
  passwordRequired: "Unlock a copy of this file and scan it again.",
  unsupported: "This file is inventoried, but its type has no supported document count.",
  damaged: "The reader could not verify this document. Check the source and scan an intact copy.",
  inaccessible: "Check that this file is available and you can open it, then try again.",
  changedDuringRead: "The source changed during reading. Its counts are excluded; scan again after changes finish.",
  timeout: "Reading exceeded the file time limit. Review the source or adjust the limit for a new scan.",
  resourceLimit: "Reading reached a resource limit. Review the saved diagnostics before trying again.",
  parserUnavailable: "The required reader was unavailable. Check the app installation and scan again.",
  workerFailed: "The reader failed. Review the saved diagnostics and retry with a new scan.",
  skippedLink: "This link was not followed. Choose the intended physical folder for a new scan.",
  cloudOnly:
    "This file was not downloaded. Make it available locally or explicitly include cloud-only files in a new scan.",
  cancelled: "Reading stopped before a verified count was saved. Run a new scan to count this file.",
  unstarted: "This file was discovered but reading did not start. Run a new scan to count it.",
};

/** @param {unknown} record */
export function outcomeExplanation(record) {
  const count = pageCount(record);
  if (count && count.method === "extension-assignment") {
    return "An extension rule assigned these pages. Content was not measured. The rule and its limits are saved below; changing it requires a new scan.";
  }
  if (status(record) === "ok" && count) {
    return "The saved page count uses the method and settings shown below. A new scan is needed to count current contents.";
  }
  const s = status(record);
  return Object.hasOwn(EXPLANATIONS, s)
    ? EXPLANATIONS[s]
    : "This saved outcome is not recognized. Review its diagnostics before relying on counts.";
}

/**
 * "<h> h <m> min <s> s" of a whole number of milliseconds.
 * @param {number} ms
 */
export function durationParts(ms) {
  const hours = Math.floor(ms / 3_600_000);
  const minutes = Math.floor((ms % 3_600_000) / 60_000);
  const seconds = (ms % 60_000) / 1000;
  const parts = [];
  if (hours > 0) parts.push(`${formatCount(hours)} h`);
  if (minutes > 0) parts.push(`${formatCount(minutes)} min`);
  if (seconds > 0 || (hours === 0 && minutes === 0)) parts.push(`${formatCount(seconds)} s`);
  return parts.join(" ");
}

/** @param {unknown} record */
export const durationText = (record) =>
  validMediaDuration(record) ? durationParts(metrics(record).media.durationMs) : "Unavailable";

/** @type {Record<string, string>} */
export const CONTAINER_LABELS = { wav: "WAVE", flac: "FLAC", "iso-bmff": "MP4 / QuickTime" };

/** @type {Record<string, string>} */
export const DURATION_METHOD_LABELS = {
  "pcm-sample-frames": "PCM sample frames",
  "streaminfo-samples": "FLAC declared samples",
  "movie-header-timeline": "Movie header timeline",
};

/** @param {unknown} record */
export function wordLabel(record) {
  if (!isFileRecord(record)) return "";
  const name = recordFileName(record).toLowerCase();
  if (name.endsWith(".docx")) return "Body words";
  if (name.endsWith(".txt") || name.endsWith(".text")) return "Words";
  return "";
}

/**
 * @param {unknown} wordCounts {words, countedFiles, eligibleFiles}
 * @returns {string} empty for none
 */
export function wordsSummary(wordCounts) {
  const w = obj(wordCounts);
  const eligible = toBig(w.eligibleFiles);
  if (eligible === null || eligible === 0n) return "";
  const countedFiles = big0(w.countedFiles);
  const part =
    countedFiles === eligible
      ? counted(countedFiles, "file counted", "files counted")
      : `${formatCount(countedFiles)} of ${counted(eligible, "eligible file counted", "eligible files counted")}`;
  return countedFiles > 0n ? `${plural(w.words, "word")} · ${part}` : `Words unavailable · ${part}`;
}

const UNAVAILABLE_SIZE = "Size unavailable";

/** @type {Intl.Collator | null} */
let collator = null;

/**
 * The PDF pages by size: entries ordered with "Size unavailable" last, the
 * others by numeric collation.
 * @param {unknown} paperSizes
 * @param {unknown} pdfPages
 * @returns {[string, unknown][]}
 */
export function pdfPagesBySize(paperSizes, pdfPages) {
  if (isObject(paperSizes)) {
    collator ??= new Intl.Collator(undefined, { numeric: true });
    const c = collator;
    return Object.entries(paperSizes).sort(([a], [b]) =>
      a === UNAVAILABLE_SIZE ? 1 : b === UNAVAILABLE_SIZE ? -1 : c.compare(a, b),
    );
  }
  return above0(pdfPages) ? [[UNAVAILABLE_SIZE, pdfPages]] : [];
}

/** @param {unknown} v */
const safePositive = (v) => Number.isSafeInteger(v) && /** @type {number} */ (v) > 0;

/** @param {unknown} count a page count */
export function gridAssumptions(count) {
  const c = obj(count);
  const p = obj(c.profile);
  const ok =
    c.methodVersion === "quillmere-standard-grid/1" &&
    ["columnsPerPage", "rowsPerPage", "paperWidthPoints", "paperHeightPoints", "scalePercent", "columnWidthPoints", "rowHeightPoints"].every(
      (k) => safePositive(p[k]),
    ) &&
    typeof p.marginPoints === "number" &&
    p.marginPoints >= 0 &&
    typeof p.includeHidden === "boolean";
  if (!ok) return "Saved grid assumptions unavailable";
  return (
    `${p.columnsPerPage} columns × ${p.rowsPerPage} rows per page · ${p.columnWidthPoints}pt columns · ` +
    `${p.rowHeightPoints}pt rows · ${p.paperWidthPoints} × ${p.paperHeightPoints}pt paper · ` +
    `${p.marginPoints}pt margins · ${p.scalePercent}% scale · ` +
    (p.includeHidden ? "Hidden content included" : "Visible content bounds")
  );
}

/** @param {unknown} count a page count */
export function sheetGridLines(count) {
  /** @param {unknown} v */
  const whole = (v) => Number.isSafeInteger(v) && /** @type {number} */ (v) >= 0;
  return list(obj(obj(count).supporting).sheets)
    .filter((s) => isObject(s) && typeof s.name === "string" && ["columns", "rows", "horizontalPages", "verticalPages", "pages"].every((k) => whole(s[k])))
    .map((s) => `${s.name}: ${s.columns} columns × ${s.rows} rows → ${s.horizontalPages} × ${s.verticalPages} = ${s.pages} est. pages`);
}

// ---------------------------------------------------------------- settings texts

/** @param {unknown} profile */
export function presentationText(profile) {
  const p = obj(profile);
  if (typeof p.notesPages !== "boolean" || typeof p.includeHidden !== "boolean" || p.slidesPerPage === undefined) {
    return "Unknown";
  }
  const head = p.notesPages ? "Notes pages" : counted(p.slidesPerPage, "slide per page", "slides per page");
  return head + (p.includeHidden ? " · Hidden slides included" : " · Hidden slides excluded");
}

/** @param {unknown} text */
const utf8Length = (text) => new TextEncoder().encode(str(text)).length;

/**
 * @param {unknown} sheets
 */
function validSheets(sheets) {
  if (!isObject(sheets)) return false;
  const keys = Object.keys(sheets).sort().join(",");
  if (sheets.kind === "visible" || sheets.kind === "all") return keys === "kind";
  if (sheets.kind !== "named" || keys !== "kind,names") return false;
  const names = sheets.names;
  if (!Array.isArray(names) || names.length < 1 || names.length > 256) return false;
  const seen = new Set();
  for (const name of names) {
    // eslint-disable-next-line no-control-regex
    if (typeof name !== "string" || name.trim() === "" || utf8Length(name) > 1024 || /[\u0000-\u001f\u007f]/.test(name)) {
      return false;
    }
    const folded = name.toLowerCase();
    if (seen.has(folded)) return false;
    seen.add(folded);
  }
  return true;
}

/** @param {unknown} profile */
export function validCountingProfile(profile) {
  if (!isObject(profile) || profile.version !== 1) return false;
  const keys = Object.keys(profile).sort().join(",");
  if (profile.mode === "estimate") return keys === "mode,version";
  if (profile.mode === "localOfficeLayout") {
    return (
      keys === "mode,printAreas,sheets,version" &&
      (profile.printAreas === "savedPrintAreasOrNativePrintRange" || profile.printAreas === "nativePrintRange") &&
      validSheets(profile.sheets)
    );
  }
  if (profile.mode === "onePagePerTab") return keys === "mode,sheets,version" && validSheets(profile.sheets);
  return false;
}

/** @param {Rec} sheets */
function tabsText(sheets) {
  if (sheets.kind === "all") return "All tabs, including hidden";
  if (sheets.kind === "named") return "Named tabs: " + list(sheets.names).join(", ");
  return "Visible tabs";
}

/**
 * @param {unknown} spreadsheetProfile
 * @param {unknown} countingProfile
 */
export function spreadsheetText(spreadsheetProfile, countingProfile) {
  if (countingProfile !== undefined && countingProfile !== null) {
    if (!validCountingProfile(countingProfile)) return "Unknown";
    const c = obj(countingProfile);
    if (c.mode === "localOfficeLayout") {
      return (
        `Microsoft Excel (slower) · ${tabsText(c.sheets)} · ` +
        (c.printAreas === "nativePrintRange" ? "Saved print areas ignored" : "Saved print areas when present")
      );
    }
    if (c.mode === "onePagePerTab") return `One assigned page per tab · ${tabsText(c.sheets)}`;
  }
  if (!isObject(spreadsheetProfile)) return "Unknown";
  const p = spreadsheetProfile;
  const layout = p.savedPrintLayout
    ? "Saved print layout"
    : `${p.paperWidthPoints} × ${p.paperHeightPoints} pt · ${p.marginPoints} pt margins · ${p.scalePercent}% scale`;
  return layout + (p.includeHidden ? " · Hidden content included" : " · Hidden content excluded");
}

/**
 * @param {unknown} profile
 * @param {boolean} [noWrapWording] "No wrap" in place of "Clip"
 */
export function textProfileText(profile, noWrapWording = false) {
  if (!isObject(profile)) return "Unknown";
  const p = profile;
  return (
    `${formatCount(p.paperWidthPoints)} × ${formatCount(p.paperHeightPoints)} pt · ${formatCount(p.marginPoints)} pt margins · ` +
    `Courier ${formatCount(p.fontSizePoints)} pt · ${formatCount(p.lineSpacingPercent)}% spacing · ` +
    `${formatCount(p.tabWidth)}-cell tabs · ` +
    (p.wrap ? "Wrap" : noWrapWording ? "No wrap" : "Clip")
  );
}

/** @param {unknown} profile */
export function wordShortText(profile) {
  if (profile === undefined || profile === null) return "Text estimate";
  const p = obj(profile);
  if (p.version === 1 && p.mode === "localLayoutRender") return "Microsoft Word";
  if (p.version === 1 && p.mode === "legacyBodyEstimate") return "Text estimate";
  return "Unknown";
}

/** @param {unknown} profile */
export function wordLongText(profile) {
  const short = wordShortText(profile);
  if (profile === undefined || profile === null || short === "Unknown") return short;
  return short + (obj(profile).mode === "localLayoutRender" ? " (slower)" : " (faster)");
}

/** @param {unknown} profile */
export function delimitedText(profile) {
  const p = obj(profile);
  const width = p.columnWidthCells;
  if (p.version !== 1 || !Number.isInteger(width) || width < 1 || width > 200) return "Unknown";
  if (p.mode === "sourceText") return "Source text";
  if (p.mode === "table") return `Table estimate · ${formatCount(width)}-cell columns`;
  return "Unknown";
}

/** @param {unknown} profile */
export function extensionRulesText(profile) {
  if (!isObject(profile)) return "Unknown";
  const rules = list(profile.rules);
  if (!rules.length) return "No extension rules";
  return rules
    .map((rule) => {
      const r = obj(rule);
      const handling = obj(r.handling);
      const what =
        handling.kind === "assigned"
          ? `${formatCount(handling.pages)} assigned pages`
          : handling.kind === "onePage"
            ? "One assigned page"
            : handling.kind === "sourceText"
              ? "Source-text estimate"
              : "Uncounted";
      return `.${str(r.extension)}: ${what}`;
    })
    .join("; ");
}

/** @param {unknown} profile */
export function imageText(profile) {
  if (!isObject(profile)) return "Unknown";
  return profile.stillImages === "fitOnePage" ? "One page per still image" : "Still images uncounted";
}

// ---------------------------------------------------------------- scan texts

/** @param {unknown} ledger */
export function coverageText(ledger) {
  const l = obj(ledger);
  if (l.discoveryFinished === true && l.discoveryCoverage === "complete") return "All folders visited";
  if (l.discoveryCoverage === "partial") return "Some contents were not visited";
  if (l.discoveryCoverage === "discovering") return "Discovery did not finish";
  return "Discovery coverage unknown";
}

/** @param {unknown} info */
export function duplicateText(info) {
  const i = obj(info);
  const s = obj(obj(i.summary).duplicates).status;
  if (s === "complete") return "Duplicate check complete";
  if (s === "partial") return "Duplicate check partial";
  if (s === "notRequested" || (s === undefined && i.duplicateCheckRequested === false)) return "Duplicate check not requested";
  return "Duplicate check unknown";
}

/** @param {unknown} reports */
export function reportExportText(reports) {
  /** @type {Record<string, string>} */
  const texts = {
    complete: "Report exported",
    partial: "Report export partial",
    failed: "Report export failed",
    cancelled: "Report export cancelled",
    notRequested: "Reports not requested",
  };
  const s = str(obj(reports).state);
  return Object.hasOwn(texts, s) ? texts[s] : "Report export outcome unknown";
}

/**
 * @param {unknown} pageLedger
 * @param {{ estimates: boolean, assignments: boolean }} options
 */
export function pageTotal(pageLedger, options) {
  const totals = obj(obj(pageLedger).totals);
  const key =
    options.estimates && options.assignments
      ? "withEstimatesAssignments"
      : options.estimates
        ? "withEstimates"
        : options.assignments
          ? "withAssignments"
          : "countedRendered";
  const label =
    "Counted and rendered pages" + (options.estimates ? " + estimates" : "") + (options.assignments ? " + assignments" : "");
  return { value: totals[key], label };
}

/**
 * The text "Copy summary" puts on the clipboard.
 * @param {unknown} document
 * @param {unknown} ledger
 */
export function summaryText(document, ledger) {
  const info = obj(obj(document).info);
  const l = obj(ledger);
  const settings = isObject(info.settings) ? info.settings : null;
  const s = obj(settings);
  const lines = [
    `Source: ${str(info.source) || "Unknown"}`,
    `Saved: ${formatDate(info.finishedUtc ?? info.startedUtc)}`,
    `Coverage: ${coverageText(l)}`,
  ];
  if (!(l.discoveryFinished === true && l.discoveryCoverage === "complete")) lines.push("Remaining file count: Unknown");
  lines.push(
    `Files in saved results: ${formatCount(l.files)}`,
    `Physical files: ${formatCount(l.physicalFiles)}`,
    `ZIP members: ${formatCount(l.archiveMembers)}`,
    `ZIP containers: ${formatCount(l.zipContainers)}`,
  );
  if (isObject(l.pageCounts)) {
    const p = l.pageCounts;
    const total = pageTotal(p, { estimates: true, assignments: true });
    lines.push(
      `Counted pages: ${formatCount(obj(p.counted).pages)}`,
      `Rendered pages: ${formatCount(obj(p.rendered).pages)}`,
      `Estimated pages: ${formatCount(obj(p.estimated).pages)}`,
      `Assigned pages: ${formatCount(obj(p.assigned).pages)}`,
      `${total.label}: ${formatCount(total.value)}`,
      `Files without page count: ${formatCount(p.filesWithoutCount)}`,
      `Files with unknown page settings: ${formatCount(p.filesWithoutProfile)}`,
    );
  } else {
    lines.push("Page-count coverage: Unknown");
  }
  lines.push(
    `Extension rules: ${extensionRulesText(s.extensionProfile)}`,
    `Presentation settings: ${presentationText(s.presentationProfile)}`,
    `Spreadsheet settings: ${spreadsheetText(s.spreadsheetProfile, s.spreadsheetCountingProfile)}`,
    `Image settings: ${imageText(s.imageProfile)}`,
    `Word settings: ${settings ? wordLongText(s.wordProfile) : "Unknown"}`,
    `Text settings: ${textProfileText(s.textProfile)}`,
    `CSV and TSV settings: ${delimitedText(s.delimitedProfile)}`,
    `Counted PDF files: ${formatCount(obj(l.pdf).files)}`,
    `Verified PDF pages: ${formatCount(obj(l.pdf).pages)}`,
  );
  for (const [label, count] of pdfPagesBySize(l.paperSizes, obj(l.pdf).pages)) {
    lines.push(`PDF pages · ${label}: ${formatCount(count)}`);
  }
  lines.push(
    `Counted workbooks: ${formatCount(obj(l.xlsx).files)}`,
    `Populated cells: ${formatCount(obj(l.xlsx).populatedCells)}`,
    `Review files: ${formatCount(l.reviewFiles)}`,
    `Not counted: ${formatCount(l.notCountedFiles)}`,
    `Folder issues: ${formatCount(l.folderIssues)}`,
    `Coverage records: ${formatCount(l.coverageRecords)}`,
    duplicateText(info),
    reportExportText(obj(document).reports),
    "Review and Not counted can overlap. Every copy stays counted.",
  );
  return lines.join("\n");
}

/**
 * @param {unknown} origin
 * @param {unknown} reports
 */
export function isExported(origin, reports) {
  const r = obj(reports);
  if (!origin || str(r.error).trim() !== "") return false;
  return r.state === "complete" || (origin === "manual" && r.state === "partial");
}
