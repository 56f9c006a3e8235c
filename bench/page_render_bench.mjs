// The report's first render in Debian's Chromium with a scripted host: the
// time from the moment the ledger and the first type page arrive (both
// replies resolved together) to the summary and the "By type" rows being in
// the document. The scan is opened again each run (a new document token) on
// its "By type" view, which the report keeps for the same scan. Median and
// worst of --runs openings (default 30).
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node bench/page_render_bench.mjs --runs 30
import { emit, launch, openPage, setHandlers } from "../tests/web/page-harness.mjs";
import { option, stats } from "./page_bench_stats.mjs";

const runs = option("runs", 30);
const ledger = {
  files: "9007199254740993", physicalFiles: 120000, archiveMembers: 3400, zipContainers: 40, folderIssues: 2,
  coverageRecords: 5, reviewFiles: 12, notCountedFiles: 9,
  pdf: { files: 40000, pages: "12345678901" }, xlsx: { files: 300, populatedCells: "987654321" },
  wordCounts: { words: "123456789", countedFiles: 800, eligibleFiles: 812 },
  paperSizes: Object.fromEntries(Array.from({ length: 30 }, (_, i) => [`${i + 2} × ${i + 3} in`, i * 1000])),
  pageCounts: {
    counted: { files: 90000, pages: "12345678901" }, rendered: { files: 10, pages: 40 }, estimated: { files: 9000, pages: 77777 },
    assigned: { files: 12, pages: 12 }, filesWithoutCount: 9, filesWithoutProfile: 0,
    totals: { withEstimatesAssignments: "12345756730", withEstimates: "12345756718", withAssignments: "12345678953", countedRendered: "12345678941" },
  },
  audit: { unresolvedFiles: 11, containersWithoutPages: 1, extraCoverage: 3, extraReview: 1 },
  discoveryFinished: true, discoveryCoverage: "complete",
};
const types = {
  total: 60, nextOffset: 25,
  records: Array.from({ length: 25 }, (_, i) => ({
    extension: `x${i}`, files: 1000 + i, pageCountedFiles: 900, pageUncountedFiles: i % 3, pageProfileUnknownFiles: 0,
    rollup: { unresolvedFiles: i % 3, pages: "123456789", counted: 1, rendered: 0, estimated: i % 2, assigned: 0, measured: 900, cells: 0, spreadsheets: 0, excluded: 0, containers: 0 },
  })),
};

const browser = await launch();
const { page, close } = await openPage(browser);
await page.evaluate(([l, t]) => { window.__bench = { ledger: l, types: t, n: 0 }; }, [ledger, types]);
await setHandlers(page, {
  take_open_requests: () => (window.__bench.open ? ((window.__bench.open = false), { kind: "scan", path: "/s.quillmere" }) : null),
  open_scan: () => ({ info: { scanId: "S1", source: "/cases/Bench", state: "completed", coverage: "complete", summary: { outcomes: { ok: 1 } } }, path: "/s.quillmere", documentToken: `T${++window.__bench.n}` }),
  scan_report: () => window.__hold("scan_report"),
  report_types: () => window.__hold("report_types"),
  query_saved_files: () => ({ offset: 0, total: 12, records: [] }),
});
// A first opening, on "By type": the next openings of the same scan keep that view.
await page.evaluate(() => { window.__bench.open = true; });
await emit(page, "native-open");
await page.waitForFunction(() => window.__held.scan_report?.length && window.__held.report_types?.length);
await page.evaluate(([l, t]) => { window.__held.scan_report.shift().resolve(l); window.__held.report_types.shift().resolve(t); }, [ledger, types]);
await page.getByRole("tab", { name: "By type" }).click();
await page.waitForFunction(() => document.querySelectorAll("table.types tbody tr").length === 25);
const times = [];
for (let i = 0; i < runs; i++) {
  await page.evaluate(() => { window.__bench.open = true; });
  await emit(page, "native-open");
  await page.waitForFunction(() => window.__held.scan_report?.length && window.__held.report_types?.length);
  if (await page.evaluate(() => !!document.querySelector(".headline-figure") || document.querySelectorAll("table.types tbody tr").length > 0)) {
    throw new Error("the previous report is still shown");
  }
  const ms = await page.evaluate(
    ([l, t]) =>
      new Promise((resolve) => {
        const done = () => document.querySelector(".headline-figure") && document.querySelectorAll("table.types tbody tr").length === 25;
        const start = performance.now();
        const observer = new MutationObserver(() => {
          if (done()) {
            observer.disconnect();
            resolve(performance.now() - start);
          }
        });
        observer.observe(document.getElementById("root"), { childList: true, subtree: true, characterData: true });
        window.__held.scan_report.shift().resolve(l);
        window.__held.report_types.shift().resolve(t);
      }),
    [ledger, types],
  );
  times.push(ms);
  // The next opening starts from a page without the report.
  await page.evaluate(() => window.__held.scan_report?.splice(0));
}
console.log(JSON.stringify({ runs, ...stats(times) }));
await close();
await browser.close();
