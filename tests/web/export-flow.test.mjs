// Export and recovery across revisions and replies, in Debian's Chromium
// with a scripted host: a correction after an export reads "Updated results
// not exported" until an export succeeds; the recovery replies' notices and
// errors.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/export-flow.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, calls, launch, openPage, openReport } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const pageCounts = {
  counted: { files: 1, pages: 3 }, rendered: { files: 0, pages: 0 }, estimated: { files: 0, pages: 0 }, assigned: { files: 0, pages: 0 },
  filesWithoutCount: 0, filesWithoutProfile: 0, totals: { countedRendered: 3, withEstimates: 3, withAssignments: 3, withEstimatesAssignments: 3 },
};
const ledger = {
  files: 1, physicalFiles: 1, archiveMembers: 0, zipContainers: 0, folderIssues: 0, coverageRecords: 0, reviewFiles: 0, notCountedFiles: 0,
  pdf: { files: 1, pages: 3 }, xlsx: { files: 0, populatedCells: 0 }, wordCounts: { words: 0, countedFiles: 0, eligibleFiles: 0 }, paperSizes: {},
  pageCounts, audit: { unresolvedFiles: 0, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 },
  discoveryFinished: true, discoveryCoverage: "complete",
};
const record = {
  recordIndex: 0, fileId: 1, recordType: "file", kind: "file", relativePath: "a.pdf", status: "ok", warnings: [],
  metrics: { pdfPages: 3 }, pageCount: { pages: 3, basis: "counted", method: "pdf-document", limitations: [] }, archive: null,
};
const doc = (state, token = "t0") => ({
  path: "/r/scan.quillmere", documentToken: token, reports: { path: "", state: "notRequested" },
  info: {
    scanId: "s1", revision: 0, source: "/data/Project", startedUtc: "2026-10-22T08:00:00Z", state,
    coverage: state === "completed" ? "complete" : "partial", summary: { outcomes: { ok: 1 } }, sourcePathStyle: "posix", settings: {},
  },
});

/**
 * The page with `document` open in the report; `replies` answers commands
 * in turn (a list per command, `{ refuse }` rejects), and a correction
 * answers the next revision.
 */
async function open(document, replies) {
  const opened = await openPage(browser, {
    host: {
      document, ledger, record,
      files: (q) => ({ offset: q.offset ?? 0, total: 1, nextOffset: null, records: q.directChildren === false ? [] : [window.__data.record] }),
    },
    init: {
      content: `{
        const base = window.__answer;
        const replies = ${JSON.stringify(replies)};
        window.__answer = (command, args) => {
          if (command === "choose") return args.kind === "scan" ? window.__data.document.path : "/out";
          if (command === "saved_correction") {
            window.__revision = (window.__revision ?? 0) + 1;
            const d = window.__data.document;
            return { ...d, documentToken: "t" + window.__revision, info: { ...d.info, revision: window.__revision } };
          }
          if (replies[command]) {
            const next = replies[command].shift();
            return next && next.refuse ? Promise.reject(next.refuse) : next;
          }
          return base(command, args);
        };
      }`,
    },
  });
  await openReport(opened.page);
  return opened;
}

test("a correction after an export reads Updated results not exported until an export succeeds", async () => {
  const { page, errors, close } = await open(doc("completed"), {
    export_saved: [
      { state: "complete", path: "/out/Quillmere reports" },
      { state: "partial", error: "Disk full", path: "/out/Quillmere reports 2" },
      { state: "complete", path: "/out/Quillmere reports 3" },
    ],
  });
  const headline = () => page.locator(".receipt strong").textContent();
  const again = page.getByRole("button", { name: "Export again" });
  await page.getByRole("button", { name: "Export", exact: true }).click();
  await page.locator(".receipt strong", { hasText: "Reports exported" }).waitFor();

  // A revision: the receipt turns to the unexported results, the folder panel goes.
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "a.pdf" }).click();
  await page.getByRole("button", { name: "Count as 1 page" }).click();
  await page.locator(".receipt strong", { hasText: "Updated results not exported" }).waitFor();
  assert.equal(await page.locator(".report-folder").count(), 0);
  assert.equal(await again.isDisabled(), false);
  await artefact(page, "export-not-exported");

  // An incomplete export is not the export of this revision; a complete one is.
  await again.click();
  await page.locator(".receipt strong", { hasText: "Export incomplete" }).waitFor();
  assert.match(await page.locator(".receipt").textContent(), /Disk full/);
  await again.click();
  await page.locator(".receipt strong", { hasText: "Reports exported" }).waitFor();
  assert.equal(await again.count(), 0);
  assert.equal(await page.getByText("Updated results not exported").count(), 0);
  assert.deepEqual((await calls(page, "export_saved")).map((a) => a.scanId), ["s1", "s1", "s1"]);
  assert.equal(await headline(), "Reports exported");
  assert.deepEqual(errors, []);
  await close();
});

test("recovery replies: notices, errors and Open recovered scan", async () => {
  const cases = [
    // reply (or refusal), notice (none: no progress notice left), page error, recovered scan offered
    [{ state: "failed", error: "Disk full" }, "Recovery incomplete", "Disk full", false],
    [{ state: "partial", error: "3 records could not be read", path: "/out/r.quillmere" }, "Recovery incomplete", "3 records could not be read", false],
    [{ state: "partial", path: "" }, "Recovery incomplete", "", false],
    [{ state: "cancelled", error: "Recovery was stopped" }, "Recovery stopped", "Recovery was stopped", false],
    [{ refuse: "The saved scan is in use" }, null, "The saved scan is in use", false],
    [{ state: "partial", path: "/out/r.quillmere" }, "Partial results recovered", "", true],
  ];
  const { page, errors, close } = await open(doc("interrupted"), { recover_saved: cases.map(([reply]) => reply) });
  const recover = page.getByRole("button", { name: "Recover saved scan" });
  const more = page.locator(`summary[aria-label="More actions"]`);
  for (const [reply, notice, error, offered] of cases) {
    const n = (await calls(page, "recover_saved")).length;
    await more.click();
    await recover.click();
    await page.waitForFunction((k) => window.__calls.filter((c) => c.command === "recover_saved").length === k + 1, n);
    if (notice) await page.locator(".notice-info", { hasText: notice }).waitFor();
    if (error) await page.locator(".notice-danger", { hasText: error }).waitFor();
    else assert.equal(await page.locator(".notice-danger").count(), 0, JSON.stringify(reply));
    await page.waitForSelector("button.new-scan:not([disabled])");
    if (!notice) assert.equal(await page.locator(".notice-info").count(), 0);
    // "Open recovered scan" is an entry of "More actions".
    await more.click();
    assert.equal(await page.getByRole("button", { name: "Open recovered scan" }).count(), offered ? 1 : 0, JSON.stringify(reply));
    await page.keyboard.press("Escape");
  }
  assert.deepEqual((await calls(page, "recover_saved"))[0], { scanId: "s1", documentToken: "t0", parent: "/out" });
  assert.deepEqual(errors, []);
  await close();
});
