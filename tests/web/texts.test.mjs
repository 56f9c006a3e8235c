// The page's own words where the services' would mislead, in Debian's
// Chromium: what a stopped revision says, a blocked file's review detail,
// two refusals of one drop, and the unlock of a locked file by its kind.
// Screenshots go to $QUILLMERE_ARTIFACTS as texts-<view>-<width>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/texts.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, ledger, openHeldRevisions, openPage, openReport, savedScan, screenshots } from "./page-host.mjs";
import { emit, openPage as openScripted } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** @param {string} relativePath @param {string} status */
const record = (recordIndex, relativePath, status) => ({
  recordIndex, fileId: recordIndex + 1, recordType: "file", kind: "file", relativePath, status, warnings: [], metrics: {},
});
const RECORDS = [record(1, "plans/broken.pdf", "damaged"), record(2, "plans/locked.pdf", "passwordRequired"), record(3, "plans/site.dwg", "unsupported")];

test("a revision stopped with Escape says what stopped, not the service's text for it", async () => {
  // [row, its way to start, the text once stopped]
  const cases = [
    ["broken.pdf", (box) => box.getByRole("button", { name: "Retry", exact: true }).click(), "Retry stopped"],
    ["site.dwg", (box) => box.getByRole("button", { name: "Count as 1 page", exact: true }).click(), "Correction stopped"],
    ["locked.pdf", async (box) => {
      await box.getByRole("button", { name: "Unlock", exact: true }).click();
      await box.getByLabel("Password", { exact: true }).fill("orchard");
      await box.getByRole("button", { name: "Unlock", exact: true }).click();
    }, "Unlock stopped"],
  ];
  const seen = [];
  for (const [row, start] of cases) {
    // The service's text for any revision it stopped.
    const { page, errors, close } = await openHeldRevisions(browser, RECORDS, "Export cancelled");
    await page.getByRole("button", { name: "Find files" }).click();
    const box = page.getByRole("dialog");
    await box.getByRole("button", { name: row }).click();
    await start(box);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "retry_saved" || c.command === "saved_correction"));
    await page.keyboard.press("Escape");
    await box.locator(".dialog-error").waitFor();
    seen.push([row, await box.locator(".dialog-error").textContent(), (await page.textContent("body")).includes("Export cancelled")]);
    assert.deepEqual(errors, [], row);
    await close();
  }
  assert.deepEqual(seen, cases.map(([row, , text]) => [row, text, false]));
});

test("a blocked file's review detail keeps its status and Page count unavailable apart", async () => {
  const { page, errors, close } = await openPage(browser, {
    host: { document: savedScan(), ledger: ledger(), files: new Function("q", `return { offset: 0, total: 1, records: [${JSON.stringify(RECORDS[1])}] };`) },
  });
  await openReport(page);
  await page.getByRole("button", { name: "Find files" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: "locked.pdf" }).click();
  assert.equal(await box.locator(".review-details p.tone-incomplete").textContent(), "Password needed · Page count unavailable");
  await screenshots(page, "texts-blocked-detail");
  assert.deepEqual(errors, []);
  await close();
});

test("two refusals of one drop show one per line", async () => {
  const refusals = ["Source: /home/ana/caf\uFFFD: Scan source path is not valid UTF-8", "Source: /home/ana/na\uFFFDve: Scan source path is not valid UTF-8"];
  const { page, errors, close } = await openScripted(browser, {
    handlers: {
      intake_state: () => ({ defaults: {}, recents: [] }),
      // The shell's refusal of the drop's two folders, once; then nothing waits.
      take_open_requests: () => {
        if (!window.__refusals || window.__refused) return null;
        window.__refused = true;
        throw window.__refusals;
      },
    },
  });
  await page.evaluate((text) => (window.__refusals = text), refusals.join("\n"));
  await emit(page, "native-open");
  const box = page.locator(".notice-danger .notice-text");
  await box.waitFor();
  // The lines as the page draws them.
  assert.deepEqual((await box.evaluate((el) => el.innerText)).split("\n"), refusals);
  await screenshots(page, "texts-two-refusals");
  assert.deepEqual(errors, []);
  await close();
});

test("the file pane unlocks a locked PDF, workbook or document by its own name", async () => {
  const locked = [record(1, "Ledgers/2024.xlsx", "passwordRequired"), record(2, "Letters/Offer.docx", "passwordRequired"), record(3, "Deeds/Title.pdf", "passwordRequired")];
  const { page, errors, close } = await openPage(browser, {
    width: 1100,
    host: { document: savedScan(), ledger: ledger(), files: new Function("q", `return { offset: 0, total: 3, records: ${JSON.stringify(locked)} };`) },
  });
  await openReport(page);
  await page.getByRole("tab", { name: "All files" }).click();
  const seen = [];
  for (const name of ["2024.xlsx", "Offer.docx", "Title.pdf"]) {
    await page.locator(".file-table tbody tr", { hasText: name }).locator("td").nth(1).click();
    const pane = page.locator(".inspector");
    await pane.locator("h3", { hasText: name }).waitFor();
    const action = pane.locator(".pane-actions button.primary");
    const label = await action.textContent();
    await action.click();
    seen.push([name, label, await pane.locator(".pane-form label").textContent()]);
    await pane.getByRole("button", { name: "Cancel" }).click();
  }
  assert.deepEqual(seen, [
    ["2024.xlsx", "Unlock workbook", "Workbook password"],
    ["Offer.docx", "Unlock document", "Document password"],
    ["Title.pdf", "Unlock PDF", "PDF Password"],
  ]);
  assert.deepEqual(errors, []);
  await close();
});
