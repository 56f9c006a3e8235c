// The page's wording and number formats as pure functions, in Node (en-US,
// UTC): the counts, durations, record tests and settings texts that every
// view shares.
//
//   node --test tests/web/format.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";

process.env.TZ = "UTC";
const f = await import(new URL("../../web/format.js", import.meta.url).href);

const media = (ms, extra = {}) => ({
  recordType: "file",
  relativePath: "talk.wav",
  status: "ok",
  metrics: {
    media: {
      durationMs: ms,
      parserVersion: "quillmere-media/1",
      container: "wav",
      method: "pcm-sample-frames",
      limitations: ["Declared length"],
      ...extra,
    },
  },
});

test("counts keep every digit; absent or mistyped counts read Unknown", () => {
  const cases = [
    ["9007199254740993", "9,007,199,254,740,993"],
    [9007199254740991, "9,007,199,254,740,991"],
    [undefined, "Unknown"],
    [null, "Unknown"],
    ["12 pages", "Unknown"],
    [{}, "Unknown"],
    [-1n, "Unknown"],
  ];
  for (const [value, text] of cases) assert.equal(f.formatCount(value), text, String(value));
  assert.equal(f.sum("9007199254740993", 1, undefined, "x"), 9007199254740994n);
  assert.equal(f.plural("1", "file"), "1 file");
  assert.equal(f.plural(0, "file"), "0 files");
  assert.equal(f.formatDate("2026-03-04T05:06:07Z"), "Mar 4, 2026, 5:06:07 AM UTC");
  assert.equal(f.formatDate("yesterday"), "Unknown");
});

test("durations and their validity", () => {
  const cases = [
    [3725500, "1 h 2 min 5.5 s"],
    [0, "0 s"],
    [60000, "1 min"],
    [3600000, "1 h"],
  ];
  for (const [ms, text] of cases) assert.equal(f.durationText(media(ms)), text, String(ms));
  assert.equal(f.durationText(media(1.5)), "Unavailable");
  assert.equal(f.durationText(media(1000, { limitations: [" "] })), "Unavailable");
  assert.equal(f.durationText(media(1000, { container: "flac" })), "Unavailable");
  assert.equal(f.outcomeText(media(1000)), "Duration recorded");
  assert.equal(f.outcomeText({ ...media(1000), status: "unsupported" }), "Duration unavailable");
});

test("record tones, labels and texts", () => {
  const zipByRule = { recordType: "file", relativePath: "a/b.ZIP", status: "ok", warnings: [f.ZIP_BY_RULE] };
  const container = { recordType: "file", relativePath: "a/b.zip", status: "archiveExpanded" };
  const estimated = {
    recordType: "file",
    relativePath: "sheet.xlsx",
    status: "ok",
    pageCount: { pages: 4, basis: "estimated", method: "spreadsheet-cell-layout" },
    warnings: ["Merged cells"],
  };
  const member = { recordType: "file", relativePath: "x.zip", archive: { entries: ["in/Report.docx"] }, status: "damaged" };
  const assigned = {
    recordType: "file",
    relativePath: "scan.tif",
    status: "unsupported",
    pageCount: { pages: "9007199254740993", basis: "assigned", method: "user-assignment" },
    correction: { kind: "assigned", pages: "9007199254740993" },
  };
  const cases = [
    // record, tone, review text, row label, outcome text
    [zipByRule, "counting", "Not counted by rule", "Counted · Needs review", "Counted · Needs review"],
    [container, "complete", "ZIP contents included", "ZIP contents included", "ZIP contents included"],
    [estimated, "incomplete", "Estimated", "Estimated · Needs review", "Estimated · Needs review"],
    [member, "incomplete", "Cannot read document", "Unreadable", "Cannot read document"],
    [assigned, "review", "Assigned by you", "Assigned", "Type not counted · Assigned pages"],
  ];
  for (const [record, tone, review, row, outcome] of cases) {
    const name = f.recordFileName(record);
    assert.equal(f.recordTone(record), tone, name);
    assert.equal(f.reviewStatusText(record), review, name);
    assert.equal(f.recordRowLabel(record).label, row, name);
    assert.equal(f.outcomeText(record), outcome, name);
  }
  assert.equal(f.isZipContainer(container), true);
  assert.equal(f.isZipContainer(zipByRule), false);
  assert.equal(f.recordFileName(member), "Report.docx");
  assert.equal(f.isWordDocument(member), true);
  assert.equal(f.pagesText(assigned), "9,007,199,254,740,993 · Assigned pages");
  assert.equal(f.methodLabel(assigned.pageCount), "user-assignment");
  assert.equal(f.methodLabel(estimated.pageCount), "Spreadsheet estimate");
  assert.equal(f.methodLabel(undefined), "Unknown");
  assert.equal(f.toneIcon(assigned), "pencil");
  assert.equal(f.toneIcon(zipByRule), "minus");
  assert.deepEqual(f.folderRowLabel({ reviewFiles: 2, flaggedFiles: 0 }), { label: "Files without page counts", tone: "neutral" });
  assert.deepEqual(f.folderRowLabel(null), { label: "View details", tone: "neutral" });
  assert.deepEqual(f.splitName(".profile"), { stem: ".profile", extension: "" });
  assert.deepEqual(f.splitName("a.tar.gz"), { stem: "a.tar", extension: "gz" });
  assert.equal(f.lastComponent("C:\\Users\\me\\Cases\\"), "Cases");
  assert.equal(f.lastComponent("/Volumes/a\\b/"), "a\\b");
});

test("words, paper sizes and settings texts", () => {
  assert.equal(f.wordsSummary({ words: 1, countedFiles: 1, eligibleFiles: 2 }), "1 word · 1 of 2 eligible files counted");
  assert.equal(f.wordsSummary({ words: "9007199254740993", countedFiles: 3, eligibleFiles: 3 }), "9,007,199,254,740,993 words · 3 files counted");
  assert.equal(f.wordsSummary({ words: 0, countedFiles: 0, eligibleFiles: 1 }), "Words unavailable · 0 of 1 eligible file counted");
  assert.equal(f.wordsSummary({ words: 5, countedFiles: 1 }), "");
  assert.deepEqual(
    f.pdfPagesBySize({ "Size unavailable": 1, Letter: 2, "10 × 12 in": 3, "2 × 3 in": 4, "ARCH D": 5 }, 15).map(([k]) => k),
    ["2 × 3 in", "10 × 12 in", "ARCH D", "Letter", "Size unavailable"],
  );
  assert.deepEqual(f.pdfPagesBySize(undefined, 7), [["Size unavailable", 7]]);
  assert.deepEqual(f.pdfPagesBySize(undefined, 0), []);
  const sheets = { kind: "visible" };
  assert.equal(f.spreadsheetText(undefined, { version: 1, mode: "localOfficeLayout", sheets }), "Unknown");
  assert.equal(
    f.spreadsheetText(undefined, { version: 1, mode: "localOfficeLayout", sheets, printAreas: "nativePrintRange" }),
    "Microsoft Excel (slower) · Visible tabs · Saved print areas ignored",
  );
  assert.equal(
    f.spreadsheetText(undefined, { version: 1, mode: "onePagePerTab", sheets: { kind: "named", names: ["A", "a"] } }),
    "Unknown",
  );
  assert.equal(
    f.spreadsheetText({ savedPrintLayout: false, paperWidthPoints: 612, paperHeightPoints: 792, marginPoints: 72, scalePercent: 100, includeHidden: false }, { version: 1, mode: "estimate" }),
    "612 × 792 pt · 72 pt margins · 100% scale · Hidden content excluded",
  );
  assert.equal(f.wordLongText({ version: 1, mode: "localLayoutRender" }), "Microsoft Word (slower)");
  assert.equal(f.wordLongText(undefined), "Text estimate");
  assert.equal(f.delimitedText({ version: 1, mode: "table", columnWidthCells: 20 }), "Table estimate · 20-cell columns");
  assert.equal(
    f.extensionRulesText({ version: 1, rules: [{ extension: "tif", handling: { kind: "assigned", pages: "9007199254740993" } }, { extension: "dat", handling: { kind: "uncounted" } }] }),
    ".tif: 9,007,199,254,740,993 assigned pages; .dat: Uncounted",
  );
  assert.equal(f.presentationText({ notesPages: false, includeHidden: true, slidesPerPage: 1 }), "1 slide per page · Hidden slides included");
});

test("the copied summary", () => {
  const document = {
    info: { source: "/cases/A", finishedUtc: "2026-03-04T05:06:07Z", summary: { duplicates: { status: "complete" } } },
    reports: { state: "complete", path: "/r" },
  };
  const ledger = {
    files: 3, physicalFiles: 3, archiveMembers: 0, zipContainers: 0, discoveryFinished: true, discoveryCoverage: "complete",
    pdf: { files: 1, pages: "9007199254740993" }, paperSizes: { Letter: "9007199254740993" },
    pageCounts: { counted: { files: 1, pages: "9007199254740993" }, totals: { withEstimatesAssignments: "9007199254740993" } },
  };
  const lines = f.summaryText(document, ledger).split("\n");
  assert.equal(lines[0], "Source: /cases/A");
  assert.equal(lines[1], "Saved: Mar 4, 2026, 5:06:07 AM UTC");
  assert.ok(!lines.includes("Remaining file count: Unknown"));
  assert.ok(lines.includes("Counted and rendered pages + estimates + assignments: 9,007,199,254,740,993"));
  assert.ok(lines.includes("PDF pages · Letter: 9,007,199,254,740,993"));
  assert.ok(lines.includes("Word settings: Unknown"));
  assert.deepEqual(lines.slice(-3), ["Duplicate check complete", "Report exported", "Review and Not counted can overlap. Every copy stays counted."]);
  assert.equal(f.isExported("manual", { state: "partial", error: " " }), true);
  assert.equal(f.isExported(undefined, { state: "complete" }), false);
});
