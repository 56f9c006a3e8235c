// The file details dialog and the duplicate groups in Debian's Chromium with
// a scripted host: sheet paging and reported totals, a PDF's sizes, groups
// paged 25 at a time and a group size of 2^53 + 1 bytes sent back exactly.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/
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

const document = {
  path: "/r/scan.quillmere",
  documentToken: "t0",
  info: {
    scanId: "s1", revision: 0, source: "/data/Project", state: "completed", coverage: "complete",
    summary: { outcomes: { ok: 2 }, duplicates: { status: "complete" } }, sourcePathStyle: "posix", settings: {},
  },
};
const ledger = {
  files: 2, physicalFiles: 2, archiveMembers: 0, zipContainers: 0, folderIssues: 0, coverageRecords: 0, reviewFiles: 0, notCountedFiles: 0,
  pdf: { files: 1, pages: 37 }, xlsx: { files: 1, populatedCells: 1203, worksheets: 150 }, wordCounts: {}, paperSizes: {},
  pageCounts: {
    counted: { files: 1, pages: 37 }, rendered: { files: 0, pages: 0 }, estimated: { files: 1, pages: 8 }, assigned: { files: 0, pages: 0 },
    filesWithoutCount: 0, filesWithoutProfile: 0, totals: { countedRendered: 37, withEstimates: 45, withAssignments: 37, withEstimatesAssignments: 45 },
  },
  audit: { unresolvedFiles: 0, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 },
  discoveryFinished: true, discoveryCoverage: "complete",
};
const inspection = {
  recordIndex: 0, fileId: 1, recordType: "file", kind: "file", relativePath: "Reports/Property inspection.pdf", status: "ok", warnings: [],
  metrics: { pdfPages: 37, paperSizes: { Letter: 27, "ARCH D": 7, "25 × 40 in": 2, "Size unavailable": 1 } },
  pageCount: { pages: 37, basis: "counted", method: "pdf-document", limitations: [], profile: { kind: "pdf" } },
};
const workbook = {
  recordIndex: 1, fileId: 2, recordType: "file", kind: "file", relativePath: "Costs.xlsx", status: "ok", warnings: [],
  metrics: { xlsx: { populatedCells: 1203, worksheetCount: 150, chartsheetCount: 0 } },
  pageCount: { pages: 8, basis: "estimated", method: "spreadsheet-cell-layout", limitations: [] },
};

const host = {
  document,
  ledger,
  records: [inspection, workbook],
  files: (q) => {
    const records = q.scope === "files" && q.directChildren ? window.__data.records : [];
    return { offset: q.offset ?? 0, total: records.length, nextOffset: null, records };
  },
};

test("file details: 150 saved sheets page by 100, 300 reported; a PDF's pages and sizes", async () => {
  const { page, errors, close } = await openPage(browser, { host });
  await page.evaluate(() => {
    const base = window.__answer;
    window.__answer = (command, args) => {
      if (command !== "saved_file_details") return base(command, args);
      const q = args.request.query;
      const records = Array.from({ length: Math.min(100, 150 - q.offset) }, (_, i) => ({ name: `Sheet${q.offset + i + 1}`, populatedCells: 8 }));
      return { recordIndex: q.recordIndex, section: q.section, total: 150, reportedTotal: 300, nextOffset: q.offset + 100 < 150 ? q.offset + 100 : null, records };
    };
  });
  await openReport(page);
  await page.locator('[data-node="file:1"]').click();
  await page.getByRole("button", { name: "Full file details & sheets" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("1–100 of 150 sheets").waitFor();
  await dialog.getByText("300 sheets reported; 150 saved").waitFor();
  await artefact(page, "details-sheets");
  await dialog.getByRole("button", { name: "Next sheets" }).click();
  await dialog.getByText("101–150 of 150 sheets").waitFor();
  assert.deepEqual((await calls(page, "saved_file_details")).map((a) => a.request.query.offset), [0, 100]);
  await dialog.getByRole("button", { name: "Back" }).click();
  await page.getByRole("heading", { name: "Review" }).waitFor();
  await page.keyboard.press("Escape");

  await page.locator('[data-node="file:0"]').click();
  await page.getByRole("button", { name: "Full file details & sheets" }).click();
  const figure = await dialog.locator(".figures > div").first().evaluate((d) => [d.querySelector("dt").textContent, d.querySelector("dd").textContent]);
  assert.deepEqual(figure, ["Counted pages", "37"]);
  const sizes = await dialog.locator(".size-list li").evaluateAll((items) => items.map((li) => li.textContent));
  assert.deepEqual(sizes, ["25 × 40 in: 2", "ARCH D: 7", "Letter: 27", "Size unavailable: 1"]);
  assert.deepEqual(errors, []);
  await close();
});

test("duplicate groups: 60 groups page 1–25, 26–50 and back; a 2^53 + 1 byte group filters on its exact size", async () => {
  const { page, errors, close } = await openPage(browser, { host });
  await page.evaluate(() => {
    const base = window.__answer;
    window.__answer = (command, args) => {
      if (command !== "saved_duplicate_groups") return base(command, args);
      const offset = args.offset ?? 0;
      const records = Array.from({ length: Math.min(25, 60 - offset) }, (_, i) => ({
        contentSha256: (offset + i).toString(16).padStart(64, "0"),
        sizeBytes: offset + i === 0 ? "9007199254740993" : 100 + offset + i,
        files: 2,
      }));
      return { status: "complete", total: 60, nextOffset: offset + 25 < 60 ? offset + 25 : null, records };
    };
  });
  await openReport(page);
  await page.locator('summary[aria-label="More actions"]').click();
  await page.getByRole("button", { name: "Duplicates" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Groups 1–25 of 60").waitFor();
  await dialog.getByRole("button", { name: "Next groups" }).click();
  await dialog.getByText("Groups 26–50 of 60").waitFor();
  await dialog.getByRole("button", { name: "Previous groups" }).click();
  await dialog.getByText("Groups 1–25 of 60").waitFor();
  assert.deepEqual((await calls(page, "saved_duplicate_groups")).map((a) => a.offset), [0, 25, 0]);
  const big = dialog.getByRole("button", { name: "View group 1, 2 files, 9,007,199,254,740,993 bytes each" });
  await big.waitFor();
  await page.evaluate(() => (window.__calls.length = 0));
  await big.click();
  await page.locator(".review-scope", { hasText: "Duplicates" }).waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "query_saved_files" && c.args.request.query.duplicate));
  const query = (await calls(page, "query_saved_files")).map((a) => a.request.query).find((q) => q.duplicate);
  assert.deepEqual([query.duplicate, query.search], [{ contentSha256: "0".repeat(64), sizeBytes: "9007199254740993" }, ""]);
  assert.deepEqual((await calls(page, "cancel_read")).map((a) => a.command), ["saved_duplicate_groups"]);
  assert.deepEqual(errors, []);
  await close();
});
