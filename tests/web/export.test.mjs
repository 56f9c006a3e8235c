// Export, its receipt and report folder panel, and recovery of a scan that
// did not complete, in Debian's Chromium with a scripted host; the receipt's
// texts as a table.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { receiptModel } from "../../web/export.js";
import { calls, launch, openPage, release, screenshot, setHandlers } from "./page-harness.mjs";
import { countedPages, ledger } from "./page-host.mjs";

test("receipt headlines", () => {
  const base = { notExported: false, partialScan: false, empty: false, estimates: false, uncounted: 0n };
  const cases = [
    [{ origin: "automatic", reports: { state: "complete", path: "/o/r" }, partialScan: true }, "Partial reports exported automatically", "/o/r"],
    [{ origin: "automatic", reports: { state: "complete", path: "/o/r" } }, "Automatic report export complete", "/o/r"],
    [{ origin: "automatic", reports: { state: "failed", error: "Disk full" } }, "Automatic report export failed", ""],
    [{ origin: "manual", reports: { state: "partial", error: "Disk full", path: "/o/r" } }, "Export incomplete", ""],
    [{ origin: "manual", reports: { state: "partial", path: "/o/r" } }, "Partial reports exported", "/o/r"],
    [{ origin: "manual", reports: { state: "cancelled" } }, "Export stopped", ""],
    [{ origin: "manual", reports: { state: "complete", path: "/o/r" } }, "Reports exported", "/o/r"],
    [{ origin: "manual", reports: { state: "odd" } }, "Export incomplete", ""],
    [{ origin: "saved", reports: { state: "interrupted" } }, "Report export interrupted", ""],
    [{ origin: "saved", reports: { state: "notRequested" }, notExported: true }, "Updated results not exported", ""],
    [{ notExported: true }, "Updated results not exported", ""],
  ];
  for (const [input, headline, folder] of cases) {
    const m = receiptModel({ ...base, ...input });
    assert.equal(m.headline, headline, JSON.stringify(input));
    assert.equal(m.folder, folder, JSON.stringify(input));
    assert.equal(m.again, !m.exported);
  }
  assert.equal(receiptModel({ ...base, origin: "saved", reports: { state: "notRequested" } }), null);
  assert.equal(receiptModel(base), null);
  const notes = (over) => receiptModel({ ...base, origin: "manual", reports: { state: "complete", path: "/o" }, ...over }).notes;
  assert.equal(notes({ empty: true, estimates: true }), "Reports contain the scan summary only.");
  assert.equal(notes({ estimates: true, uncounted: 1n }), "Reports include estimated pages. 1 file in this export has no page count.");
  assert.equal(notes({ uncounted: 2n }), "2 files in this export have no page count.");
  assert.equal(receiptModel({ ...base, origin: "saved", reports: { state: "complete", path: "/o" }, uncounted: 2n }).notes, "");
});

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const doc = (state, reports) => ({
  path: "/r/scan.quillmere", documentToken: "t0", reports,
  info: {
    scanId: "s1", revision: 0, source: "/data/Project", startedUtc: "2026-10-22T08:00:00Z", finishedUtc: "2026-10-22T08:00:06Z",
    state, coverage: state === "completed" ? "complete" : "partial", summary: { outcomes: { ok: 3 }, duplicates: { status: "notRequested" } },
    duplicateCheckRequested: false, sourcePathStyle: "posix", settings: {},
  },
});

async function openWith(document) {
  const opened = await openPage(browser, {
    handlers: {
      open_scan: new Function(`return ${JSON.stringify(document)};`),
      scan_report: new Function(`return ${JSON.stringify(ledger())};`),
      choose: (args) => (args.kind === "scan" ? "/r/scan.quillmere" : "/out"),
    },
  });
  await opened.page.getByRole("button", { name: "Open saved scan" }).first().click();
  await opened.page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "report");
  return opened;
}

test("manual export: an incomplete reply offers Export again; a complete one shows the folder panel, which opens the folder", async () => {
  const { page, errors, close } = await openWith(doc("completed", { state: "notRequested" }));
  assert.equal(await page.locator(".receipt").count(), 0);
  await setHandlers(page, { export_saved: () => window.__hold("export_saved") });
  await page.getByRole("button", { name: "Export", exact: true }).click();
  await page.getByRole("button", { name: "Stop export" }).click();
  assert.equal(await page.getByRole("button", { name: "Stop export" }).isDisabled(), true);
  assert.equal((await calls(page, "cancel_export")).length, 1);
  await release(page, "export_saved", { state: "partial", error: "Disk full", path: "/out/Quillmere reports" });
  await page.getByText("Export incomplete").waitFor();
  assert.deepEqual(await calls(page, "export_saved"), [{ scanId: "s1", parent: "/out", pathOrder: false }]);
  assert.match(await page.locator(".receipt").textContent(), /Disk full/);
  assert.equal(await page.locator(".report-folder").count(), 0);

  await setHandlers(page, { export_saved: () => ({ state: "complete", path: "/out/Quillmere reports 2" }) });
  await page.getByRole("button", { name: "Export again" }).click();
  await page.getByText("Reports exported").waitFor();
  assert.equal(await page.getByRole("button", { name: "Export again" }).count(), 0);
  await page.getByRole("button", { name: "Open report folder" }).click();
  await page.getByText("Report folder opened").waitFor();
  assert.deepEqual(await calls(page, "open_report_folder"), [{ scanId: "s1", documentToken: "t0", path: "/out/Quillmere reports 2" }]);
  await setHandlers(page, { open_report_folder: () => { throw "No file manager"; } });
  await page.getByRole("button", { name: "Open report folder" }).click();
  await page.getByText("Could not open the report folder. You can copy its path.").waitFor();
  assert.equal(await page.locator(".report-folder-details").evaluate((d) => d.open), true);
  await screenshot(page, "export-receipt");
  assert.deepEqual(errors, []);
  await close();
});

test("a stopped scan's saved export reads as partial; recovery stopped, then recovered and opened", async () => {
  const { page, errors, close } = await openWith(doc("cancelled", { state: "complete", path: "/out/old" }));
  await page.getByText("Partial reports exported", { exact: true }).waitFor();
  const recover = async () => {
    await page.locator(`summary[aria-label="More actions"]`).click();
    await page.getByRole("button", { name: "Recover saved scan" }).click();
  };
  await setHandlers(page, { recover_saved: () => ({ path: "", state: "cancelled", error: "Recovery was stopped" }) });
  await recover();
  await page.getByText("Recovery stopped").waitFor();
  await page.locator(`summary[aria-label="More actions"]`).click();
  assert.equal(await page.getByRole("button", { name: "Open recovered scan" }).count(), 0);
  await page.keyboard.press("Escape");
  await setHandlers(page, { recover_saved: () => ({ path: "/out/recovered.quillmere", state: "partial" }) });
  await recover();
  await page.getByText("Partial results recovered").waitFor();
  assert.deepEqual((await calls(page, "recover_saved"))[1], { scanId: "s1", documentToken: "t0", parent: "/out" });
  await page.locator(`summary[aria-label="More actions"]`).click();
  await page.getByRole("button", { name: "Open recovered scan" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "open_scan").length === 2);
  assert.deepEqual((await calls(page, "open_scan"))[1], { path: "/out/recovered.quillmere" });
  assert.deepEqual(errors, []);
  await close();
});

test("a completed scan offers no recovery", async () => {
  const { page, close } = await openWith(doc("completed", { state: "complete", path: "/out/r" }));
  await page.locator(`summary[aria-label="More actions"]`).click();
  assert.equal(await page.getByRole("button", { name: "Recover saved scan" }).count(), 0);
  await close();
});

test("the receipt's uncounted files are the summary's excluded files: ZIP containers are left out, and a failed count leaves the note out", async () => {
  // 10 files: 6 with pages, 2 ZIP containers without pages (their members are
  // among the 10), 2 files without a page count.
  const zips = { files: 10, physicalFiles: 8, archiveMembers: 2, zipContainers: 2, pageCounts: countedPages(6, 9, 4) };
  const cases = [
    ["with the ledger's audit", ledger({ ...zips, audit: { unresolvedFiles: 2, containersWithoutPages: 2, extraCoverage: 0, extraReview: 0 } }),
      "2 files without page counts", "2 files in this export have no page count."],
    // Without an audit the page counts from the records, which here do not reconcile.
    ["when the count relationships fail", { ...ledger(zips), audit: undefined }, "Some count details are unavailable", null],
  ];
  for (const [name, reply, line, note] of cases) {
    const { page, errors, close } = await openPage(browser, {
      handlers: {
        open_scan: new Function(`return ${JSON.stringify(doc("completed", { state: "notRequested" }))};`),
        scan_report: new Function(`return ${JSON.stringify(reply)};`),
        query_saved_files: (args) => ({ offset: args.request.query.offset ?? 0, total: 0, records: [] }),
        choose: (args) => (args.kind === "scan" ? "/r/scan.quillmere" : "/out"),
        export_saved: () => ({ state: "complete", path: "/out/Quillmere reports" }),
      },
    });
    await page.getByRole("button", { name: "Open saved scan" }).first().click();
    await page.locator(".exception", { hasText: line }).waitFor();
    await page.getByRole("button", { name: "Export", exact: true }).click();
    await page.getByText("Reports exported").waitFor();
    await page.getByText("Report details", { exact: true }).click();
    const notes = await page.locator(".receipt-notes").allTextContents();
    assert.deepEqual(notes, note ? [note] : [], name);
    if (note) await screenshot(page, "export-receipt-zip");
    assert.deepEqual(errors, [], name);
    await close();
  }
});

test("Recover saved scan waits while the report reads", async () => {
  const { page, errors, close } = await openPage(browser, {
    handlers: {
      open_scan: new Function(`return ${JSON.stringify(doc("interrupted", { state: "notRequested" }))};`),
      scan_report: () => window.__hold("scan_report"),
      choose: (args) => (args.kind === "scan" ? "/r/scan.quillmere" : "/out"),
    },
  });
  await page.getByRole("button", { name: "Open saved scan" }).first().click();
  await page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "report");
  await page.locator(`summary[aria-label="More actions"]`).click();
  const recover = page.getByRole("button", { name: "Recover saved scan" });
  assert.equal(await recover.isDisabled(), true);
  await release(page, "scan_report", ledger());
  await page.waitForFunction(() => !document.querySelector('.qmw-app[data-phase="loading-results"]'));
  assert.equal(await recover.isDisabled(), false);
  assert.deepEqual(errors, []);
  await close();
});
