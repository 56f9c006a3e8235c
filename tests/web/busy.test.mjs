// What the report offers while it works, in Debian's Chromium with a
// scripted host whose replies are held: the toolbar while the report reads
// and while a correction or an unlock runs, the file pane's controls, the
// export's mark, a summary copied without a clipboard, and a revision whose
// saved scan changed before its reply.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/busy.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { emit, launch, openPage, release, screenshots, setHandlers } from "./page-harness.mjs";
import { ledger, openPage as openSample, savedScan } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const file = (recordIndex, relativePath, status) => ({ recordIndex, fileId: recordIndex, recordType: "file", kind: "file", relativePath, status, warnings: [], metrics: {} });
const RECORDS = [file(1, "plans/site.dwg", "unsupported"), file(2, "plans/locked.pdf", "passwordRequired")];

/** The saved scan opened from "Open saved scan", its file records listed; `handlers` replace the defaults. */
async function report(handlers = {}) {
  const opened = await openPage(browser, {
    handlers: {
      choose: (args) => (args.kind === "scan" ? "/r/scan.quillmere" : "/out"),
      open_scan: new Function(`return ${JSON.stringify(savedScan())};`),
      scan_report: new Function(`return ${JSON.stringify(ledger())};`),
      query_saved_files: new Function("args", `return { offset: args.request.query.offset ?? 0, total: 2, records: ${JSON.stringify(RECORDS)} };`),
      ...handlers,
    },
  });
  await opened.page.getByRole("button", { name: "Open saved scan" }).first().click();
  await opened.page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "report");
  return opened;
}

const loaded = (page) => page.waitForFunction(() => document.querySelector(".qmw-app")?.dataset.phase === "completed");

/** The disabled state of each control, by its role and name within `scope`. */
async function disabled(page, controls) {
  const out = {};
  for (const [scope, name] of controls) {
    out[name] = await page.locator(scope).getByRole("button", { name, exact: true }).isDisabled();
  }
  return out;
}

const TOOLBAR = [[".app-header", "Find files"], [".app-header", "Export"]];
const PANE = [[".inspector", "Full file details & sheets"], [".inspector", "Copy path"]];

test("the toolbar and the file pane while the report reads, a correction or an unlock runs", async () => {
  const { page, errors, close } = await report({ scan_report: () => window.__hold("scan_report") });
  await page.locator(".headline-text", { hasText: "Loading results…" }).waitFor();
  assert.deepEqual(await disabled(page, TOOLBAR), { "Find files": false, Export: true }, "while the report reads");
  await screenshots(page, "busy-loading");
  await release(page, "scan_report", ledger());
  await setHandlers(page, { scan_report: new Function(`return ${JSON.stringify(ledger())};`) });
  await loaded(page);
  assert.deepEqual(await disabled(page, TOOLBAR), { "Find files": false, Export: false });

  await page.getByRole("tab", { name: "All files" }).click();
  // [the file, its settings button, how the revision starts, the held command]
  const runs = [
    ["site.dwg", "Rule for .dwg", () => page.locator(".inspector").getByRole("button", { name: "Count as 1 page" }).click(), "saved_correction"],
    ["locked.pdf", "Rule for .pdf", async () => {
      await page.locator(".inspector").getByRole("button", { name: "Unlock PDF" }).click();
      await page.locator(".inspector").getByLabel("PDF Password").fill("orchard");
      await page.locator(".inspector").getByRole("button", { name: "Unlock", exact: true }).click();
    }, "retry_saved"],
  ];
  for (const [name, settings, start, command] of runs) {
    await setHandlers(page, { [command]: () => window.__hold("revision") });
    await page.locator(".file-table tbody tr", { hasText: name }).click();
    const controls = [...TOOLBAR, ...PANE, [".inspector", settings]];
    const idle = Object.fromEntries(controls.map(([, n]) => [n, false]));
    assert.deepEqual(await disabled(page, controls), idle, `${name}: before`);
    await start();
    await page.waitForFunction(() => (window.__held.revision ?? []).length > 0);
    assert.deepEqual(await disabled(page, controls), Object.fromEntries(controls.map(([, n]) => [n, true])), `${name}: while it runs`);
    await screenshots(page, `busy-${command}`);
    await release(page, "revision", { ...savedScan(), documentToken: `t-${command}` });
    await loaded(page);
    await page.locator(".file-table tbody tr", { hasText: name }).click();
    assert.deepEqual(await disabled(page, controls), idle, `${name}: after`);
  }
  assert.deepEqual(errors, []);
  await close();
});

test("Export is marked once this report was exported, and is described by the scan's exceptions", async () => {
  const { page, errors, close } = await report({ export_saved: () => ({ path: "/out/Quillmere reports", state: "complete" }) });
  await loaded(page);
  const exportButton = page.locator(".app-header").getByRole("button", { name: "Export", exact: true });
  const mark = () => exportButton.evaluate((b) => [b.classList.contains("exported"), !!b.querySelector(".icon-check")]);
  assert.deepEqual(await mark(), [false, false]);
  assert.equal(await exportButton.evaluate((b) => document.getElementById(b.getAttribute("aria-describedby") ?? "")?.getAttribute("aria-label")), "Scan exceptions");
  await exportButton.click();
  await page.locator(".receipt", { hasText: "Reports exported" }).waitFor();
  assert.deepEqual(await mark(), [true, true]);
  await screenshots(page, "busy-exported");
  assert.deepEqual(errors, []);
  await close();

  // The reports an opened scan carries are no export of this window.
  const carried = await report({ open_scan: new Function(`return ${JSON.stringify({ ...savedScan(), reports: { path: "/r/reports", state: "complete" } })};`) });
  await loaded(carried.page);
  assert.equal(await carried.page.locator(".app-header button.export").evaluate((b) => b.classList.contains("exported")), false);
  await carried.close();
});

test("Copy summary in a browser without the asynchronous clipboard shows the page's own text", async () => {
  // The sample backend, whose host has no copy command.
  const { page, errors, close } = await openSample(browser, {
    init: () => Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true }),
  });
  await page.getByRole("button", { name: "Open saved scan" }).first().click();
  await page.waitForFunction(() => /^7\d$/.test(document.querySelector(".headline-figure")?.textContent ?? ""));
  for (const copy of [
    async () => {
      await page.locator('summary[aria-label="More actions"]').click();
      await page.getByRole("button", { name: "Copy summary" }).click();
    },
    () => page.locator(".inspector").getByRole("button", { name: "Copy scan summary" }).click(),
  ]) {
    await copy();
    await page.locator(".notice-danger").waitFor();
    assert.equal(await page.locator(".notice-danger").textContent(), "Error: Could not copy the summary.");
    await page.evaluate(() => document.querySelector(".notice-danger")?.remove());
  }
  assert.deepEqual(errors, []);
  await close();
});

test("a revision whose saved scan changed before its reply says so", async () => {
  const { page, errors, close } = await report({
    saved_correction: () => window.__hold("saved_correction"),
    stop_and_close: () => window.__hold("stop_and_close"),
  });
  await loaded(page);
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "site.dwg" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => (window.__held.saved_correction ?? []).length > 0);
  // The window starts closing while the correction runs.
  await emit(page, "active-close", "window");
  await page.getByRole("button", { name: "Stop and close" }).click();
  await page.waitForFunction(() => (window.__held.stop_and_close ?? []).length > 0);
  await release(page, "saved_correction", { ...savedScan(), documentToken: "t1" });
  await page.locator(".inspector .pane-error").waitFor();
  assert.equal(await page.locator(".inspector .pane-error").textContent(), "The saved scan changed. Open it again.");
  assert.equal(await page.locator(".headline-figure").textContent(), "9", "the reply was not opened");
  await release(page, "stop_and_close", null);
  assert.deepEqual(errors, []);
  await close();
});
