// The recent scans' totals on the page clock, in Debian's Chromium with a
// scripted host whose summaries arrive after a delay: one request at a time
// through the first 20 entries, a failed one asked again on the next walk,
// and a superseded walk's late reply dropped.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/recents-walk.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, openPage } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const recents = Array.from({ length: 25 }, (_, i) => ({
  path: `/r/scan-${i}.quillmere`, scanId: `s${i}`, source: `/data/Project ${i}`,
  startedUtc: "2026-10-22T08:00:00Z", state: "completed", coverage: "complete",
}));

test("25 entries: 20 summaries asked one at a time; a failure asked again; a superseded reply dropped", async () => {
  const { page, errors, close } = await openPage(browser, {
    clock: "paused",
    handlers: {
      intake_state: new Function(`return { defaults: { destination: "/r" }, recents: ${JSON.stringify(recents)} };`),
      choose: () => null,
      // s2 fails the first time; its later answers carry the asking's number
      // in the pages and arrive sooner the later they were asked.
      recent_scan_summary: (args) => {
        const asked = (window.__asked ??= {});
        const n = (asked[args.scanId] = (asked[args.scanId] ?? 0) + 1);
        const delay = args.scanId === "s2" && n > 1 ? 400 - 100 * n : 100;
        return new Promise((resolve, reject) =>
          setTimeout(() => {
            if (args.scanId === "s2" && n === 1) reject("No summary");
            else resolve({ files: 2, pages: args.scanId === "s2" ? 100 * n : 3, excluded: 0, state: "completed", coverage: "complete" });
          }, delay),
        );
      },
    },
  });
  const asked = async () => (await calls(page, "recent_scan_summary")).map((a) => a.scanId);
  const row = (i) => page.locator(".recent-row").nth(i).textContent();
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "recent_scan_summary"));
  for (let i = 0; i < 20; i++) {
    assert.deepEqual(await asked(), recents.slice(0, i + 1).map((e) => e.scanId), `before reply ${i}`);
    await page.clock.runFor(99);
    assert.equal((await asked()).length, i + 1, `still waiting for reply ${i}`);
    await page.clock.runFor(1);
  }
  await page.clock.runFor(1000);
  assert.equal((await asked()).length, 20);
  assert.match(await row(0), /2 files · 3 pages/);
  assert.match(await row(2), /Totals unavailable/);
  assert.match(await row(19), /2 files · 3 pages/);
  assert.match(await row(20), /Loading/);
  assert.match(await row(24), /Loading/);

  // An operation (a cancelled folder choice) ends: a new walk asks only the failed entry.
  await page.getByRole("button", { name: "Choose folder" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "recent_scan_summary").length === 21);
  assert.equal((await asked())[20], "s2");
  // Another one supersedes that walk before its reply (due in 200 ms); the
  // newer walk's reply comes first (100 ms), the older one's is dropped.
  await page.getByRole("button", { name: "Choose folder" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "recent_scan_summary").length === 22);
  await page.clock.runFor(100);
  assert.match(await row(2), /2 files · 300 pages/);
  await page.clock.runFor(300);
  assert.match(await row(2), /2 files · 300 pages/);
  assert.deepEqual((await asked()).slice(20), ["s2", "s2"]);
  assert.deepEqual(errors, []);
  await close();
});
