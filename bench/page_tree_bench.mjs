// Arrow keys through the report's folder tree in Debian's Chromium with a
// scripted host: 300 visible rows (the root and 299 folders), each ArrowDown
// timed from the key event to the re-rendered tree with the next row focused.
// Median and worst of --presses key presses (default 200).
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node bench/page_tree_bench.mjs --presses 200
import { launch, openPage, openReport } from "../tests/web/page-host.mjs";
import { option, stats } from "./page_bench_stats.mjs";

const presses = option("presses", 200);
const pageCounts = {
  counted: { files: 299, pages: 299 }, rendered: { files: 0, pages: 0 }, estimated: { files: 0, pages: 0 }, assigned: { files: 0, pages: 0 },
  filesWithoutCount: 0, filesWithoutProfile: 0, totals: { countedRendered: 299, withEstimates: 299, withAssignments: 299, withEstimatesAssignments: 299 },
};
const browser = await launch();
const { page, close } = await openPage(browser, {
  host: {
    document: {
      path: "/b.quillmere", documentToken: "t",
      info: { scanId: "b", source: "/Bench", state: "completed", coverage: "complete", summary: { outcomes: { ok: 299 } }, settings: {} },
    },
    ledger: {
      files: 299, physicalFiles: 299, archiveMembers: 0, zipContainers: 0, folderIssues: 0, coverageRecords: 0, reviewFiles: 0,
      pdf: { files: 299, pages: 299 }, xlsx: { files: 0 }, pageCounts, audit: { unresolvedFiles: 0, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 },
      discoveryFinished: true, discoveryCoverage: "complete",
    },
    pageCounts,
    folders: (q) => {
      const all = Array.from({ length: 299 }, (_, i) => ({
        location: { path: `folder ${i}`, archives: [] }, name: `folder ${i}`, isArchive: false, files: 1,
        pageCounts: window.__data.pageCounts, wordCounts: {}, reviewFiles: 0, flaggedFiles: 0, blockedFiles: 0, coverageIssues: 0,
      }));
      const offset = q.offset ?? 0;
      const records = q.location.path === "" ? all.slice(offset, offset + 300) : [];
      return { total: records.length, nextOffset: null, records, parent: null };
    },
  },
});
await openReport(page);
await page.waitForFunction(() => document.querySelectorAll(".tree-row").length === 300);
await page.locator('[data-node="root"]').click();
const times = await page.evaluate(async (n) => {
  const out = [];
  for (let i = 0; i < n; i++) {
    const row = document.activeElement;
    const before = row.getAttribute("data-node");
    const start = performance.now();
    row.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    while (document.activeElement.getAttribute("data-node") === before) await Promise.resolve();
    out.push(performance.now() - start);
  }
  return out;
}, Math.min(presses, 299));
const figures = stats(times);
console.log(JSON.stringify({ rows: 300, presses: times.length, ...figures }));
await close();
await browser.close();
if (figures.medianMs >= 16) process.exitCode = 1;
