// The sample backend's answers, computed from its records: scenarios, the
// ledger and its 2^53 boundary, folders, types, details, queries with sorts
// and paging, corrections and undo, retries with the demonstration password,
// revision tokens and the scan flow with a stop.
//
//   node --test tests/web/
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  SAMPLE,
  SAMPLE_MESSAGES,
  SAMPLE_PASSWORD,
  createSampleClient,
  sampleScenario,
  sampleSettingsWarning,
  sampleStartup,
} from "../../web/sample.js";

const scanId = SAMPLE.scanId;
const query = (client, q) => client.invoke("query_saved_files", { request: { scanId, query: q } });
const paths = (page) => page.records.map((r) => r.relativePath);
const failure = (promise) => promise.then(() => "resolved", (e) => e);

// Sends a correction or retry against the client's current document.
async function revise(client, command, recordIndex, extra) {
  const { documentToken } = await client.invoke("open_scan", { path: SAMPLE.savedPath });
  return client.invoke(command, { request: { scanId, documentToken, recordIndex, ...extra } });
}
const correct = (client, recordIndex, decision) => revise(client, "saved_correction", recordIndex, { decision });
const retry = (client, recordIndex, password) => revise(client, "retry_saved", recordIndex, { password });

test("the case parameter picks the scenario, complete by default", () => {
  const cases = [
    ["", "complete"],
    ["?case=running", "running"],
    ["?case=partial", "partial"],
    ["?x=1&case=error", "error"],
    ["?case=empty", "empty"],
    ["?case=sepia", "complete"],
    ["?case=", "complete"],
  ];
  for (const [search, scenario] of cases) assert.equal(sampleScenario(search), scenario, search);
  const starts = ["complete", "partial", "empty", "running", "error"].map((s) => {
    const start = sampleStartup(s);
    return [s, Object.keys(start.recentSummaries).length, start.openPath, start.activeScanId, start.error];
  });
  assert.deepEqual(starts, [
    ["complete", 1, "", "", ""],
    ["partial", 1, SAMPLE.savedPath, "", ""],
    ["empty", 0, "", "", ""],
    ["running", 1, "", scanId, ""],
    ["error", 1, "", "", SAMPLE_MESSAGES.startError],
  ]);
  assert.deepEqual(sampleStartup("complete").recentSummaries[SAMPLE.savedPath], { pages: "71", files: 6, excluded: 2 });
});

test("a settings warning rides on every intake answer when given, and is absent otherwise", async () => {
  assert.equal(sampleSettingsWarning("?case=empty&settingsWarning=Settings%20file%3A%20denied"), "Settings file: denied");
  assert.equal(sampleSettingsWarning("?case=empty"), "");
  const warned = createSampleClient("complete", "Settings file: denied");
  for (let i = 0; i < 2; i++) assert.equal((await warned.invoke("intake_state", {})).settingsWarning, "Settings file: denied");
  assert.equal(Object.hasOwn(await createSampleClient("complete").invoke("intake_state", {}), "settingsWarning"), false);
});

test("the client has no events or clipboard; choices and unknown commands", async () => {
  const client = createSampleClient("empty");
  assert.equal(client.mode, "sample");
  assert.equal(client.listen, undefined);
  assert.equal(client.copyText, undefined);
  const chosen = await Promise.all(["scan", "source", "destination", "export", "recovery"].map((k) => client.choose(k)));
  assert.deepEqual(chosen, [SAMPLE.savedPath, SAMPLE.source, SAMPLE.results, SAMPLE.results, SAMPLE.results]);
  assert.equal(await failure(client.invoke("office_status")), "Sample command unavailable: office_status");
  assert.equal(await failure(client.invoke("recent_scan_summary", { path: SAMPLE.savedPath })), "Sample command unavailable: recent_scan_summary");
  assert.deepEqual((await client.invoke("intake_state")).recents, []);
  const running = await createSampleClient("running").invoke("intake_state");
  assert.deepEqual([running.defaults.source, running.defaults.destination, running.defaults.automaticReports], [SAMPLE.source, SAMPLE.results, false]);
  const complete = await createSampleClient().invoke("intake_state");
  assert.deepEqual(complete.defaults.source, "");
  assert.deepEqual(complete.recents, [{ path: SAMPLE.savedPath, scanId, source: SAMPLE.source, startedUtc: SAMPLE.startedUtc, state: "completed", coverage: "complete" }]);
  assert.deepEqual(await client.invoke("validate_locations", { source: "C:\\a", destination: "C:\\b" }), { source: "C:\\a", destination: "C:\\b", insideSource: false });
  assert.deepEqual(await client.invoke("export_saved", { scanId, parent: SAMPLE.results }), { path: SAMPLE.exportPath, state: "complete" });
  assert.deepEqual(await client.invoke("recover_saved", {}), { path: SAMPLE.recoveredPath, state: "partial" });
  assert.deepEqual(await client.invoke("saved_duplicate_groups", { scanId, offset: 0 }), { status: "notRequested", total: 0, nextOffset: null, records: [] });
});

test("the ledger of the complete and the partial scan", async () => {
  const ledger = await createSampleClient().invoke("scan_report", { scanId });
  assert.deepEqual(ledger.pageCounts, {
    counted: { files: 2, pages: 61 },
    rendered: { files: 0, pages: 0 },
    estimated: { files: 2, pages: 10 },
    assigned: { files: 0, pages: 0 },
    filesWithoutCount: 2,
    filesWithoutProfile: 0,
    totals: { countedRendered: 61, withEstimates: 71, withAssignments: 61, withEstimatesAssignments: 71 },
  });
  const figures = (l) => [l.files, l.notCountedFiles, l.reviewFiles, l.audit.unresolvedFiles, l.folderIssues, l.coverageRecords, l.discoveryFinished, l.discoveryCoverage];
  assert.deepEqual(figures(ledger), [6, 2, 1, 2, 0, 0, true, "complete"]);
  assert.deepEqual(ledger.pdf, { files: 2, pages: 61 });
  assert.deepEqual(ledger.paperSizes, { Letter: 51, "ARCH D": 7, "25 × 40 in": 2, "Size unavailable": 1 });
  assert.deepEqual(ledger.wordCounts, { words: 410, countedFiles: 1, eligibleFiles: 1 });
  assert.deepEqual([ledger.xlsx.files, ledger.xlsx.populatedCells, ledger.xlsx.worksheets], [1, 1203, 3]);
  assert.deepEqual(ledger.audit.spreadsheetPages, { counted: 0, rendered: 0, estimated: 8, assigned: 0 });

  const partial = createSampleClient("partial");
  assert.deepEqual(figures(await partial.invoke("scan_report", { scanId })), [6, 2, 1, 2, 1, 1, false, "partial"]);
  const { info, documentToken } = await partial.invoke("open_scan", { path: "anything" });
  assert.deepEqual([info.state, info.coverage, info.sourcePathStyle, documentToken], ["cancelled", "partial", "windows", "sample-snapshot"]);
  assert.deepEqual(info.summary.outcomes, { ok: 4, passwordRequired: 1, unsupported: 1 });
  const issues = await query(partial, { scope: "unscannedFolders" });
  assert.deepEqual(issues.records.map((r) => [r.recordIndex, r.fileId, r.recordType, r.status, r.warnings[0]]), [
    [6, 7, "discoveryIssue", "inaccessible", SAMPLE_MESSAGES.notVisitedAtAll],
  ]);
});

test("sums above 2^53 - 1 answer as decimal texts; assigned pages from 1 to 2^63 - 1", async () => {
  const client = createSampleClient();
  const total = async () => (await client.invoke("scan_report", { scanId })).pageCounts.totals.withEstimatesAssignments;
  const cases = [
    // [pages sent, total after, pages of the record]
    [String(2 ** 53 - 1 - 71), 9007199254740991, 2 ** 53 - 1 - 71],
    [String(2 ** 53 - 71), "9007199254740992", 2 ** 53 - 71],
    ["9223372036854775807", "9223372036854775878", "9223372036854775807"],
    ["007", 78, 7],
  ];
  for (const [pages, expected, stored] of cases) {
    await correct(client, 5, { kind: "assigned", pages });
    assert.equal(await total(), expected, pages);
    const [record] = (await query(client, { recordIndex: 5 })).records;
    assert.deepEqual([record.pageCount.pages, record.correction], [stored, { kind: "assigned", pages: stored }], pages);
  }
  for (const pages of ["0", "9223372036854775808", "1.5", "seven", 3.5]) {
    assert.equal(await failure(correct(client, 5, { kind: "assigned", pages })), SAMPLE_MESSAGES.chooseCorrection, String(pages));
  }
});

test("corrections and undo make revisions with their own tokens", async () => {
  const client = createSampleClient();
  const counted = async () => (await client.invoke("scan_report", { scanId })).pageCounts.counted;
  const first = await correct(client, 0, { kind: "uncounted" });
  assert.deepEqual([first.info.revision, first.documentToken], [1, "sample-snapshot-1"]);
  assert.deepEqual(await counted(), { files: 1, pages: 37 });
  const [record] = (await query(client, { recordIndex: 0 })).records;
  assert.deepEqual([record.pageCount, record.correction, record.originalResult.pageCount.pages, record.originalResult.recordIndex], [undefined, { kind: "uncounted" }, 24, 0]);
  // A second decision starts from the result before the first.
  await correct(client, 0, { kind: "reviewed" });
  assert.deepEqual(await counted(), { files: 2, pages: 61 });
  const undone = await correct(client, 0, null);
  assert.deepEqual([undone.info.revision, undone.documentToken], [3, "sample-snapshot-3"]);
  const [restored] = (await query(client, { recordIndex: 0 })).records;
  assert.deepEqual([restored.correction, restored.originalResult, restored.pageCount.pages], [undefined, undefined, 24]);

  await correct(client, 4, { kind: "reviewed" });
  const ledger = await client.invoke("scan_report", { scanId });
  assert.deepEqual([ledger.reviewFiles, ledger.audit.unresolvedFiles], [0, 1]);

  const stale = { scanId, documentToken: "sample-snapshot-1", recordIndex: 0, decision: null };
  assert.equal(await failure(client.invoke("saved_correction", { request: stale })), SAMPLE_MESSAGES.changed);
  assert.equal(await failure(correct(client, 99, null)), SAMPLE_MESSAGES.noRecord);
  assert.equal(await failure(correct(client, -1, null)), SAMPLE_MESSAGES.chooseRecord);
  assert.equal(await failure(revise(client, "saved_correction", 0, {})), SAMPLE_MESSAGES.chooseCorrection);
  assert.equal((await client.invoke("open_scan", {})).documentToken, "sample-snapshot-4");
});

test("retry: the demonstration password unlocks the protected PDF, others are refused", async () => {
  assert.match(SAMPLE_PASSWORD, /^[a-z]+-[a-z]+$/);
  assert.equal(SAMPLE_PASSWORD.length, 15);
  const client = createSampleClient();
  const refusals = [
    [4, "orchard-lanterns", SAMPLE_MESSAGES.wrongPassword],
    [4, null, SAMPLE_MESSAGES.wrongPassword],
    [4, 42, SAMPLE_MESSAGES.invalidPassword],
    [4, "x".repeat(1025), SAMPLE_MESSAGES.longPassword],
    [4, "a\0b", SAMPLE_MESSAGES.longPassword],
    [0, SAMPLE_PASSWORD, SAMPLE_MESSAGES.noRetry],
    [7, SAMPLE_PASSWORD, SAMPLE_MESSAGES.noRecord],
  ];
  for (const [index, password, message] of refusals) assert.equal(await failure(retry(client, index, password)), message, String(password));
  assert.equal((await client.invoke("open_scan", {})).info.revision, 0);
  const unlocked = await retry(client, 4, SAMPLE_PASSWORD);
  assert.equal(unlocked.documentToken, "sample-snapshot-1");
  const [record] = (await query(client, { recordIndex: 4 })).records;
  assert.deepEqual([record.status, record.warnings, record.pageCount.pages, record.metrics.paperSizes], ["ok", [], 3, { Letter: 3 }]);
  assert.equal((await client.invoke("scan_report", { scanId })).pageCounts.totals.withEstimatesAssignments, 74);
  assert.equal(await failure(retry(client, 4, SAMPLE_PASSWORD)), SAMPLE_MESSAGES.noRetry);

  const partial = createSampleClient("partial");
  await retry(partial, 6, null);
  const ledger = await partial.invoke("scan_report", { scanId });
  assert.deepEqual([ledger.folderIssues, ledger.discoveryFinished, (await query(partial, { scope: "coverage" })).total], [0, true, 0]);
});

test("file queries filter, sort and page the records", async () => {
  const client = createSampleClient("partial");
  const cases = [
    [{ sort: "name" }, ["Reference/Drawing.dwg", "Correspondence/Notes.txt", "Financials/Project costs.xlsx", "Reports/Property inspection.pdf", "Reports/Protected attachment.pdf", "Agreements/Services agreement.pdf"]],
    [{ sort: "pages", descending: true }, ["Reports/Property inspection.pdf", "Agreements/Services agreement.pdf", "Financials/Project costs.xlsx", "Correspondence/Notes.txt", "Reference/Drawing.dwg", "Reports/Protected attachment.pdf"]],
    [{ sort: "pages" }, ["Correspondence/Notes.txt", "Financials/Project costs.xlsx", "Agreements/Services agreement.pdf", "Reports/Property inspection.pdf", "Reference/Drawing.dwg", "Reports/Protected attachment.pdf"]],
    [{ sort: "populatedCells" }, ["Financials/Project costs.xlsx", "Agreements/Services agreement.pdf", "Correspondence/Notes.txt", "Reference/Drawing.dwg", "Reports/Property inspection.pdf", "Reports/Protected attachment.pdf"]],
    [{ sort: "outcome", limit: 2, offset: 4 }, ["Reports/Protected attachment.pdf", "Reference/Drawing.dwg"]],
    [{ search: "REPORTS/P" }, ["Reports/Property inspection.pdf", "Reports/Protected attachment.pdf"]],
    [{ scope: "review" }, ["Reports/Protected attachment.pdf"]],
    [{ scope: "notCounted" }, ["Reference/Drawing.dwg", "Reports/Protected attachment.pdf"]],
    [{ kinds: ["pdf", "TXT"] }, ["Agreements/Services agreement.pdf", "Correspondence/Notes.txt", "Reports/Property inspection.pdf", "Reports/Protected attachment.pdf"]],
    [{ outcomes: ["unsupported", "passwordRequired"] }, ["Reference/Drawing.dwg", "Reports/Protected attachment.pdf"]],
    [{ location: { path: "Reports", archives: [] }, directChildren: true }, ["Reports/Property inspection.pdf", "Reports/Protected attachment.pdf"]],
    [{ location: { path: "", archives: [] }, directChildren: true }, []],
    [{ scope: "coverage", location: { path: "", archives: [] }, directChildren: true }, ["Unavailable folder"]],
    [{ duplicate: { contentSha256: "0".repeat(64), sizeBytes: "9007199254740993" } }, []],
  ];
  for (const [q, expected] of cases) assert.deepEqual(paths(await query(client, q)), expected, JSON.stringify(q));

  const pages = [];
  for (let offset = 0; offset !== null; ) {
    const page = await query(client, { limit: 4, offset });
    pages.push([page.offset, page.total, page.nextOffset, page.records.length]);
    offset = page.nextOffset;
  }
  assert.deepEqual(pages, [[0, 6, 4, 4], [4, 6, null, 2]]);
  assert.equal((await query(client, {})).records.length, 6);
});

test("folders, types and worksheet details", async () => {
  const client = createSampleClient("partial");
  const root = await client.invoke("saved_folders", { request: { scanId, query: { location: { path: "", archives: [] }, offset: 0, limit: 100 } } });
  assert.deepEqual(root.records.map((f) => f.name), ["Agreements", "Correspondence", "Financials", "Reference", "Reports"]);
  assert.deepEqual([root.total, root.nextOffset, root.parent], [5, null, null]);
  const reports = root.records[4];
  assert.deepEqual(
    [reports.location, reports.files, reports.pdfPages, reports.reviewFiles, reports.flaggedFiles, reports.blockedFiles, reports.coverageIssues, reports.pageCounts.totals.withEstimatesAssignments],
    [{ path: "Reports", archives: [] }, 2, 37, 1, 1, 1, 0, 37],
  );
  assert.deepEqual(root.records[2].populatedCells, 1203);
  const second = await client.invoke("saved_folders", { request: { scanId, query: { location: { path: "", archives: [] }, offset: 2, limit: 2 } } });
  assert.deepEqual([second.records.map((f) => f.name), second.nextOffset], [["Financials", "Reference"], 4]);
  const inner = await client.invoke("saved_folders", { request: { scanId, query: { location: { path: "Reports", archives: [] } } } });
  assert.deepEqual([inner.records, inner.parent], [[], { path: "", archives: [] }]);

  const types = await client.invoke("report_types", { scanId, offset: 0 });
  assert.deepEqual(types.records.map((t) => [t.extension, t.files, t.pageCountedFiles, t.pageUncountedFiles, t.rollup.pages, t.rollup.excluded]), [
    ["dwg", 1, 0, 1, 0, 1],
    ["pdf", 3, 2, 1, 61, 1],
    ["txt", 1, 1, 0, 2, 0],
    ["xlsx", 1, 1, 0, 8, 0],
  ]);
  assert.deepEqual([types.total, types.nextOffset, types.records[3].rollup.cells, types.records[3].rollup.estimated], [4, null, 1203, 8]);

  const details = (q) => client.invoke("saved_file_details", { request: { scanId, query: q } });
  const sheets = await details({ recordIndex: 1, section: "worksheets", offset: 1, limit: 1 });
  assert.deepEqual([sheets.records.map((s) => [s.name, s.populatedCells]), sheets.total, sheets.reportedTotal, sheets.nextOffset], [[["Summary", 20]], 3, 3, 2]);
  assert.equal((await details({ recordIndex: 1, section: "worksheets" })).records.length, 3);
  for (const q of [{ recordIndex: 0, section: "worksheets" }, { recordIndex: 1, section: "chartsheets" }]) {
    assert.deepEqual(await details(q), { recordIndex: q.recordIndex, section: q.section, total: 0, nextOffset: null, records: [], reportedTotal: null });
  }
});

test("scan flow: progress, completion, a stop into the partial scan, the error scenario", async () => {
  const complete = createSampleClient();
  assert.equal(await complete.invoke("scan_update", { scanId }), null);
  assert.deepEqual(await complete.invoke("start_scan", { request: {} }), { scanId });
  const replies = [];
  for (let i = 0; i < 11; i++) replies.push(await complete.invoke("scan_update", { scanId }));
  const third = replies[2].progress;
  assert.deepEqual([third.filesProcessed, third.filesFound, third.discoveryFinished, third.discoveryCoverage, third.elapsedMs, third.activePath, third.phase],
    [3, 6, false, "discovering", 300, "Reports/Property inspection.pdf", "counting"]);
  assert.ok(replies.slice(0, 9).every((r) => r.progress));
  assert.deepEqual([replies[9].error, replies[9].document.info.state], [null, "completed"]);
  assert.deepEqual(replies[10], replies[9]);

  const running = createSampleClient("running");
  let last;
  for (let i = 0; i < 25; i++) last = await running.invoke("scan_update", { scanId });
  assert.deepEqual([last.progress.filesProcessed, last.progress.activePath], [6, "Reference/Drawing.dwg"]);
  assert.equal(await running.invoke("cancel_scan"), null);
  const stopped = await running.invoke("scan_update", { scanId });
  assert.deepEqual([stopped.document.info.state, stopped.document.info.coverage], ["cancelled", "partial"]);
  const [issue] = (await query(running, { scope: "coverage" })).records;
  assert.equal(issue.warnings[0], SAMPLE_MESSAGES.notVisited);
  assert.equal((await running.invoke("scan_report", { scanId })).folderIssues, 1);

  const error = createSampleClient("error");
  assert.equal(await failure(error.invoke("open_scan", { path: SAMPLE.savedPath })), SAMPLE_MESSAGES.openFailed);
  await error.invoke("start_scan", { request: {} });
  await error.invoke("cancel_scan");
  assert.deepEqual(await error.invoke("scan_update", { scanId }), { scanId, document: null, error: SAMPLE_MESSAGES.scanFailed });
});

test("answers are copies: changing one leaves the records alone", async () => {
  const client = createSampleClient();
  const page = await query(client, { recordIndex: 0 });
  page.records[0].pageCount.pages = 1000;
  page.records[0].metrics.paperSizes.Letter = 1;
  const ledger = await client.invoke("scan_report", { scanId });
  assert.deepEqual([ledger.pageCounts.totals.withEstimatesAssignments, ledger.paperSizes.Letter], [71, 51]);
});
