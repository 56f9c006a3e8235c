// Each `?case=` of the sample backend through the page's views on the page
// clock, in Debian's Chromium: its start, home with the recent scan, the
// report of the saved scan, the export receipt, the settings and a new scan
// to its end; "running" is stopped into the partial scan. A screenshot of
// every view goes to $QUILLMERE_ARTIFACTS as sample-<case>-<view>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/sample-views.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, launch, openPage } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const OPEN_FAILED = "The saved result could not be read. The original file is unchanged.";
const START_ERROR = "The source folder is unavailable. Choose another folder or open saved results.";
const SCAN_ERROR = "The source folder became unavailable. Choose the folder and try again.";

// case: where it starts, the recent scan's line on home (null: no list), the
// export receipt's headline (null: the saved scan does not open), how a new
// scan ends.
const CASES = [
  { name: "complete", start: "home", recent: /Oak Street review.*6 files · 71 pages.*2 files excluded/, exported: "Reports exported", scanEnds: "report" },
  { name: "partial", start: "report", recent: /Oak Street review.*6 files · 71 pages · 2 files excluded.*Stopped early/, exported: "Partial reports exported", scanEnds: "report" },
  { name: "empty", start: "home", recent: null, exported: "Reports exported", scanEnds: "report" },
  { name: "running", start: "running", recent: /Oak Street review.*6 files · 71 pages.*2 files excluded/, exported: "Partial reports exported", scanEnds: "stopped" },
  { name: "error", start: "home", recent: /Oak Street review/, exported: null, scanEnds: "error" },
];

const routeOf = (page) => page.$eval(".app-header", (el) => el.dataset.route);
const atRoute = (page, route) => page.waitForFunction((r) => document.querySelector(".app-header")?.dataset.route === r, route);

for (const c of CASES) {
  test(`?case=${c.name} through its views`, async () => {
    const { page, errors, close } = await openPage(browser, { search: `?case=${c.name}`, clock: "paused" });
    const shot = (view) => artefact(page, `sample-${c.name}-${view}`);
    const box = page.getByRole("dialog");

    // start
    await atRoute(page, c.start);
    if (c.name === "error") await page.getByText(START_ERROR).waitFor();
    if (c.start === "report") await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "71");
    await shot("start");

    // a running scan counts on the clock, its settings read-only, until stopped into the partial scan
    if (c.start === "running") {
      await page.clock.runFor(1000);
      await page.getByText("6 files checked").waitFor();
      await page.getByRole("button", { name: "Scan settings" }).click();
      await box.getByText("Available after this scan").waitFor();
      await page.keyboard.press("Escape");
      await page.getByRole("button", { name: "Stop scan" }).click();
      await page.clock.runFor(200);
      await atRoute(page, "report");
      await page.getByText("Stopped early").first().waitFor();
    }

    // home
    await page.locator(".nav-recents").click();
    await atRoute(page, "home");
    if (c.recent) assert.match(await page.locator(".recent-row").first().textContent(), c.recent);
    else assert.equal(await page.locator(".recent-row").count(), 0);
    await shot("home");

    // report: the saved scan opened from home
    await page.getByRole("button", { name: "Open saved scan" }).first().click();
    if (!c.exported) {
      await page.getByText(OPEN_FAILED).waitFor();
      assert.equal(await routeOf(page), "home");
    } else {
      await atRoute(page, "report");
      await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "71");
      await page.getByRole("tab", { name: "All files" }).click();
      await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).waitFor();
      await shot("report");

      // export
      await page.getByRole("button", { name: "Export", exact: true }).click();
      await page.locator(".receipt strong", { hasText: c.exported }).waitFor();
      assert.equal(await page.locator(".receipt strong").textContent(), c.exported);
      await page.getByText("Report folder", { exact: true }).click();
      await page.getByText("C:\\Quillmere results\\Export").waitFor();
      await shot("export");
    }

    // settings: an editor saves into the next scan's defaults
    await page.getByRole("button", { name: "Scan settings" }).click();
    await box.getByRole("heading", { name: "Scan settings" }).waitFor();
    await box.getByRole("button", { name: /^ZIP files/ }).click();
    await box.getByLabel("Count contents").uncheck();
    await box.getByRole("button", { name: "Save" }).click();
    await box.getByRole("button", { name: "ZIP files Skipped" }).waitFor();
    await shot("settings");
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });

    // new scan: from the report's toolbar (home's panel when the saved scan
    // does not open), the sample's source folder counted on the clock
    await page.getByRole("button", { name: c.exported ? "New scan" : "Choose folder" }).click();
    await atRoute(page, "running");
    await shot("new-scan");
    await page.clock.runFor(1200);
    if (c.scanEnds === "stopped") {
      assert.equal(await routeOf(page), "running");
      await page.getByRole("button", { name: "Stop scan" }).click();
      await page.clock.runFor(200);
    }
    if (c.scanEnds === "error") {
      await page.getByText(SCAN_ERROR).waitFor();
      assert.equal(await routeOf(page), "new");
      // the next scan takes the settings saved above
      await page.getByRole("button", { name: "ZIPs: Skipped" }).waitFor();
    } else {
      await atRoute(page, "report");
      await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "71");
      if (c.scanEnds === "stopped") await page.getByText("Stopped early").first().waitFor();
    }
    await shot("scan-end");
    assert.deepEqual(errors, []);
    await close();
  });
}
