// The home route's recent scans: display names, status texts, totals asked
// for the first 20 entries, and removal with its focus rules, in Debian's
// Chromium with a scripted host.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { displayNames, entryStatus } from "../../web/home.js";
import { calls, launch, openPage, screenshot, setHandlers } from "./page-harness.mjs";

test("display names tell apart folders of one name", () => {
  const names = displayNames([
    { source: "/Users/a/Projects/Q3", path: "/r/1.quillmere" },
    { source: "/Users/b/Projects/Q3/", path: "/r/2.quillmere" },
    { source: "C:\\Scans", path: "C:\\r\\3.quillmere" },
    { source: "C:\\Other\\Scans", path: "C:\\r\\4.quillmere" },
    { path: "/r/only.quillmere" },
    { source: "/", path: "" },
  ]);
  assert.deepEqual(
    names.map((n) => [n.name, n.context]),
    [["Q3", "a/Projects"], ["Q3", "b/Projects"], ["Scans", "C:\\"], ["Scans", "Other"], ["only.quillmere", ""], ["Saved scan", ""]],
  );
});

test("status texts", () => {
  const cases = [
    [{ state: "cancelled", coverage: "partial" }, null, "Stopped early"],
    [{ state: "failed", coverage: "complete" }, null, "Interrupted"],
    [{ state: "completed", coverage: "partial" }, null, "Incomplete"],
    [{ state: "completed", coverage: "" }, null, "Coverage unknown"],
    [{ state: "completed", coverage: "complete" }, { files: 4, pages: 9, excluded: 3 }, "3 files excluded"],
    [{ state: "completed", coverage: "complete" }, { files: 4, pages: 9, excluded: "1" }, "1 file excluded"],
    [{ state: "completed", coverage: "complete" }, { files: 4, pages: 9, excluded: 0 }, ""],
    [{ state: "interrupted", coverage: "partial" }, { files: 1, pages: 1, state: "completed", coverage: "complete" }, ""],
  ];
  for (const [entry, summary, status] of cases) assert.equal(entryStatus(entry, summary).status, status, JSON.stringify([entry, summary]));
});

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const entry = (i, over = {}) => ({
  path: `/r/scan-${i}.quillmere`, scanId: `s${i}`, source: `/data/Project ${i}`,
  startedUtc: "2026-10-22T08:00:00Z", state: "completed", coverage: "complete", ...over,
});

test("25 entries ask 20 summaries; failures, exclusions, dates and statuses show", async () => {
  const recents = Array.from({ length: 25 }, (_, i) => entry(i));
  recents[1] = entry(1, { startedUtc: null, state: "cancelled", coverage: "partial" });
  const { page, errors, close } = await openPage(browser, {
    handlers: {
      intake_state: new Function(`return { defaults: {}, recents: ${JSON.stringify(recents)} };`),
      recent_scan_summary: (args) => {
        if (args.scanId === "s2") throw "No summary";
        if (args.scanId === "s3") return { files: 5, pages: 12, excluded: 3, state: "completed", coverage: "complete" };
        if (args.scanId === "s4") return { files: 1, pages: 1, state: "completed", coverage: "complete" };
        return { files: 2, pages: 3, excluded: 0, state: args.scanId === "s1" ? "cancelled" : "completed", coverage: args.scanId === "s1" ? "partial" : "complete" };
      },
    },
  });
  await page.waitForFunction(() => document.querySelectorAll(".recent-entry")[19]?.textContent.includes("2 files"));
  const asked = (await calls(page, "recent_scan_summary")).map((a) => a.scanId);
  assert.deepEqual(asked, Array.from({ length: 20 }, (_, i) => `s${i}`));
  const rows = await page.$$eval(".recent-row", (r) => r.map((x) => x.textContent));
  assert.equal(rows.length, 25);
  assert.match(rows[0], /Open saved scan Project 0.*2 files · 3 pages.*Oct 22, 2026, 8:00 AM/);
  assert.match(rows[1], /2 files · 3 pages.*Stopped early.*Date unknown/);
  assert.match(rows[2], /Totals unavailable/);
  assert.match(rows[3], /5 files · 12 pages(?! · 3 files excluded).*3 files excluded/);
  assert.doesNotMatch(rows[3], /pages · 3 files/);
  assert.match(rows[4], /1 file · 1 page · Exclusions unknown/);
  assert.match(rows[24], /Loading/);
  assert.equal(await page.locator(`summary[aria-label="Actions for Project 3"]`).count(), 1);
  await screenshot(page, "home-recents");
  assert.deepEqual(errors, []);
  await close();
});

test("removal: success moves the focus to the next row, a refused one keeps it on the entry", async () => {
  const recents = [entry(0), entry(1), entry(2)];
  const { page, errors, close } = await openPage(browser, {
    handlers: {
      intake_state: new Function(`return { defaults: {}, recents: ${JSON.stringify(recents)} };`),
      recent_scan_summary: () => ({ files: 1, pages: 2, excluded: 0 }),
      remove_recent: new Function("args", `const all = ${JSON.stringify(recents)}; return { recents: all.filter((e) => e.scanId !== args.scanId) };`),
    },
  });
  await page.locator(`summary[aria-label="Actions for Project 1"]`).click();
  await page.getByRole("button", { name: "Remove from recent scans" }).click();
  await page.getByText("Removed from recent scans").waitFor();
  assert.deepEqual(await calls(page, "remove_recent"), [{ path: "/r/scan-1.quillmere", scanId: "s1" }]);
  assert.equal(await page.locator(".recent-row").count(), 2);
  assert.match(await page.evaluate(() => document.activeElement.textContent), /Project 2/);

  await setHandlers(page, {
    remove_recent: new Function(`return { recents: ${JSON.stringify([entry(0), entry(2)])} };`),
  });
  await page.locator(`summary[aria-label="Actions for Project 2"]`).click();
  await page.getByRole("button", { name: "Remove from recent scans" }).click();
  await page.getByText("Could not remove the scan from recent scans.").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-label")), "Actions for Project 2");
  assert.deepEqual(errors, []);
  await close();
});
