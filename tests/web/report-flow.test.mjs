// The report as a user walks it on the sample backend, in Debian's
// Chromium: a review row's counting settings and the way back to the row,
// a failed unlock that does not outlive its review, recovery of the partial
// scan from "More actions", notices that end with what they were about, and
// a correction that leaves the page where it was.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/report-flow.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, launch, ledger, openPage, openReport, openSample, savedScan } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const sample = (search, width) => openSample(browser, search, width);

/** The buttons of an expanded review row's "Counting settings", the disclosure opened. */
async function countingButtons(row) {
  const counting = row.locator("details.counting-settings");
  await counting.locator("summary", { hasText: "Counting settings" }).click();
  return counting.getByRole("button").allTextContents();
}

/**
 * Opens the counting-settings button `name` of the review, waits for the
 * settings page titled `heading`, runs `check` there, leaves with `leave`
 * and waits for the review to give the focus back to the button.
 */
async function throughSettings(page, name, heading, check, leave) {
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name }).click();
  await box.getByRole("heading", { name: heading }).waitFor();
  await check(box);
  await leave(box);
  await box.locator(".review-title").waitFor();
  await page.waitForFunction((n) => document.activeElement?.textContent === n, name);
  assert.equal(await box.getByRole("button", { name }).evaluate((b) => b.closest("details").open), true);
}

const back = (box) => box.getByRole("button", { name: "Back" }).click();

test("a review row's counting settings open over the review and lead back to the row", async () => {
  const { page, errors, close } = await sample();
  const box = page.getByRole("dialog");
  // A corrected file: its rule keeps the assigned pages.
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "72");

  await page.getByRole("button", { name: "Review scan details" }).click();
  await box.getByRole("button", { name: ".txt" }).click();
  await box.getByRole("button", { name: "Notes.txt" }).click();
  assert.deepEqual(await countingButtons(box.locator("tr.review-detail", { hasText: "Correspondence/Notes.txt" })), ["Rule for .txt", "Page settings"]);
  await artefact(page, "review-counting-settings");
  // Page settings: the Text editor; Back returns to the review.
  await throughSettings(page, "Page settings", "Text", async () => {}, back);
  // A rule for the extension: "Do not count" for a file without a correction; Escape returns.
  await throughSettings(page, "Rule for .txt", "File types", async (b) => {
    assert.equal(await b.getByLabel("File type", { exact: true }).inputValue(), "txt");
    assert.equal(await b.getByLabel("Count as").inputValue(), "uncounted");
  }, () => page.keyboard.press("Escape"));

  // The corrected drawing: the rule sets its assigned pages; it has no page settings.
  await box.getByRole("button", { name: ".dwg" }).click();
  await box.getByRole("button", { name: "Drawing.dwg" }).click();
  assert.deepEqual(await countingButtons(box.locator("tr.review-detail", { hasText: "Reference/Drawing.dwg" })), ["Rule for .dwg"]);
  // One assigned page is also the form's own default: this cannot tell the
  // record's pages from the fallback (the next test can).
  await throughSettings(page, "Rule for .dwg", "File types", async (b) => {
    assert.equal(await b.getByLabel("Count as").inputValue(), "assigned");
    assert.equal(await b.getByLabel("Pages per file").inputValue(), "1");
    await b.getByRole("button", { name: "Cancel" }).click();
  }, back);
  assert.deepEqual(errors, []);
  await close();
});

test("a file set to some pages: its rule opens with those pages, sent as a number or, above 2^53 − 1, as a decimal text", async () => {
  const { page, errors, close } = await sample();
  const box = page.getByRole("dialog");
  // The sample answers the correction's pages as a JSON number, as the services do.
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Set pages…" }).click();
  await page.locator(".inspector").getByLabel("Assigned pages").fill("4");
  await page.locator(".inspector").getByRole("button", { name: "Apply" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "75");
  await page.getByRole("button", { name: "Review scan details" }).click();
  await box.getByRole("button", { name: ".dwg" }).click();
  await box.getByRole("button", { name: "Drawing.dwg" }).click();
  await countingButtons(box.locator("tr.review-detail", { hasText: "Reference/Drawing.dwg" }));
  await throughSettings(page, "Rule for .dwg", "File types", async (b) => {
    assert.equal(await b.getByLabel("Count as").inputValue(), "assigned");
    assert.equal(await b.getByLabel("Pages per file").inputValue(), "4");
  }, back);
  assert.deepEqual(errors, []);
  await close();

  for (const pages of [4, "9007199254740993"]) {
    const record = {
      recordIndex: 2, fileId: 3, recordType: "file", kind: "file", relativePath: "plans/site.dwg", status: "ok", warnings: [], metrics: {},
      pageCount: { pages, basis: "assigned", method: "manual-assignment", methodVersion: "1", profile: {}, limitations: [], supporting: {} },
      correction: { kind: "assigned", pages },
    };
    const scripted = await openPage(browser, {
      host: { document: savedScan(), ledger: ledger(), files: new Function("q", `return { offset: 0, total: 1, records: [${JSON.stringify(record)}] };`) },
    });
    await openReport(scripted.page);
    await scripted.page.getByRole("button", { name: "Find files" }).click();
    const found = scripted.page.getByRole("dialog");
    await found.getByRole("button", { name: "site.dwg" }).click();
    await countingButtons(found);
    await found.getByRole("button", { name: "Rule for .dwg" }).click();
    await found.getByRole("heading", { name: "File types" }).waitFor();
    assert.equal(await found.getByLabel("Pages per file").inputValue(), String(pages));
    assert.deepEqual(scripted.errors, []);
    await scripted.close();
  }
});

test("a ZIP row offers its ZIP settings", async () => {
  const zip = { recordIndex: 4, fileId: 5, recordType: "file", kind: "file", relativePath: "Bundles/letters.zip", status: "archiveExpanded", warnings: [], metrics: {} };
  const { page, errors, close } = await openPage(browser, {
    host: { document: savedScan(), ledger: ledger(), files: new Function("q", `return { offset: 0, total: 1, records: [${JSON.stringify(zip)}] };`) },
  });
  await openReport(page);
  await page.getByRole("button", { name: "Find files" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: "letters.zip" }).click();
  assert.deepEqual(await countingButtons(box), ["ZIP settings"]);
  await throughSettings(page, "ZIP settings", "ZIP files", async () => {}, (b) => b.getByRole("button", { name: "Cancel" }).click());
  assert.deepEqual(errors, []);
  await close();
});

test("a failed unlock goes with its review: Find files opens on the search field, and what is typed there is a search", async () => {
  const { page, errors, close } = await sample();
  const box = page.getByRole("dialog");
  await page.getByRole("button", { name: "Password needed · 1 file" }).click();
  await box.getByRole("button", { name: "Unlock", exact: true }).click();
  await box.getByLabel("Password", { exact: true }).fill("wrong-password");
  await box.getByRole("button", { name: "Unlock", exact: true }).click();
  await box.locator(".password-error", { hasText: "Incorrect password" }).waitFor();
  // Chromium leaves the page where it was when the focused password field
  // goes with the dialog; the desktop web view scrolled it (the window
  // suite's Refocused test).
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });

  await page.locator(".app-header").getByRole("button", { name: "Find files" }).click();
  await box.getByRole("searchbox", { name: "Search files" }).waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Search files");
  assert.equal(await box.locator(".row-form").count(), 0);
  assert.equal(await box.getByText("Incorrect password").count(), 0);
  await page.keyboard.type("Notes");
  await box.getByRole("button", { name: "Notes.txt" }).waitFor();
  assert.equal(await box.locator(".review-row").count(), 1);
  assert.equal(await box.locator(".password-error, .dialog-error").count(), 0);
  // The blocked file's review opens afresh too.
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Password needed · 1 file" }).click();
  await box.getByRole("button", { name: "Unlock", exact: true }).waitFor();
  assert.equal(await box.locator(".row-form").count(), 0);
  assert.deepEqual(errors, []);
  await close();
});

test("a correction in find mode focuses the row again once the list is read, else the title; Escape then closes the review", async () => {
  const record = { recordIndex: 7, fileId: 8, recordType: "file", kind: "file", relativePath: "plans/site.dwg", status: "unsupported", warnings: [], metrics: {} };
  const others = Array.from({ length: 100 }, (_, i) => ({ ...record, recordIndex: 100 + i, fileId: 101 + i, relativePath: `archive/site-${i}.dwg` }));
  // [case, what the search lists after the correction (the search stays), the focused element]
  const cases = [
    ["the row is listed again", [record], "site.dwg"],
    ["the row is not on the list's first page", others, "Review"],
  ];
  for (const [name, found, focused] of cases) {
    const files = new Function("q", `return !window.__corrected ? { offset: 0, total: 1, records: [${JSON.stringify(record)}] }
      : { offset: 0, total: 101, nextOffset: 100, records: ${JSON.stringify(found)} };`);
    const { page, errors, close } = await openPage(browser, {
      host: { document: savedScan(), ledger: ledger(), files },
      init: `const base = window.__answer;
        window.__answer = (c, a) => {
          if (c !== "saved_correction") return base(c, a);
          window.__corrected = true;
          return { ...window.__data.document, documentToken: "t" + a.request.recordIndex };
        };`,
    });
    await openReport(page);
    await page.getByRole("button", { name: "Find files" }).click();
    const box = page.getByRole("dialog");
    await page.keyboard.type("site");
    await box.getByRole("button", { name: "site.dwg" }).click();
    await box.getByRole("button", { name: "Count as 1 page" }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "saved_correction"));
    await page.waitForFunction((n) => {
      const el = document.activeElement;
      return el?.closest(".dialog-content") && (el.getAttribute("aria-label") ?? el.textContent) === n;
    }, focused);
    assert.equal(await box.getByRole("searchbox", { name: "Search files" }).inputValue(), "site", name);
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    assert.deepEqual(errors, [], name);
    await close();
  }
});

test("closing the review focuses its opener again, found by its mark when a revision drew it afresh", async () => {
  const { page, errors, close } = await sample();
  const box = page.getByRole("dialog");
  const opener = page.getByRole("button", { name: /^Review scan details/ });
  await opener.evaluate((b) => { b.dataset.first = "yes"; });
  await opener.click();
  await box.getByRole("button", { name: ".txt" }).click();
  await box.getByRole("button", { name: "Notes.txt" }).click();
  await box.getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "70");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Notes.txt");
  // The summary's exceptions were drawn again while the new revision loaded.
  assert.equal(await opener.evaluate((b) => b.dataset.first ?? "no"), "no");
  const y = await page.evaluate(() => window.scrollY);
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => [document.activeElement?.getAttribute("aria-label"), window.scrollY]), [await opener.getAttribute("aria-label"), y]);
  assert.deepEqual(errors, []);
  await close();
});

test("Add file type hands its focus to the rule's first field; Escape closes a dialog while the focus is on the document body", async () => {
  const { page, errors, close } = await openPage(browser);
  await page.getByRole("button", { name: "Scan settings" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: /^File types/ }).click();
  await box.getByRole("button", { name: "Add file type" }).click();
  await box.getByRole("form", { name: "File type rule" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "extension", "the File type field");
  await page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement).blur());
  assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await close();
});

test("the partial scan recovers from More actions and opens; the notice ends with it", async () => {
  const { page, errors, close } = await sample("?case=partial");
  const more = page.locator('summary[aria-label="More actions"]');
  await more.click();
  const menu = page.locator(".more-actions .menu-panel");
  assert.deepEqual(await menu.getByRole("button").allTextContents(), ["Open saved scan", "Copy summary", "Duplicates", "Recover saved scan"]);
  await menu.getByRole("button", { name: "Recover saved scan" }).click();
  await page.locator(".notice-info", { hasText: "Partial results recovered" }).waitFor();
  await more.click();
  assert.deepEqual(await menu.getByRole("button").allTextContents(), ["Open saved scan", "Copy summary", "Duplicates", "Recover saved scan", "Open recovered scan"]);
  await artefact(page, "recovery-more-actions");
  await menu.getByRole("button", { name: "Open recovered scan" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "71" && !document.querySelector(".notice-info"));
  await more.click();
  assert.equal(await menu.getByRole("button", { name: "Open recovered scan" }).count(), 0);
  assert.deepEqual(errors, []);
  await close();
});

test("a stopped scan's report opens without the stopping notice", async () => {
  const { page, errors, close } = await openPage(browser, { search: "?case=running" });
  await page.getByText("files checked").first().waitFor();
  await page.getByRole("button", { name: "Stop scan" }).click();
  await page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "report");
  await page.getByText("Page subtotal with estimates").first().waitFor();
  assert.equal(await page.getByText("Stopping scan. Completed records are being saved.").count(), 0);
  assert.equal(await page.locator(".notice-info").count(), 0);
  assert.deepEqual(errors, []);
  await close();
});

test("a correction keeps the page where it was", async () => {
  const { page, errors, close } = await sample("", 1100);
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).click();
  const set = page.locator(".inspector").getByRole("button", { name: "Set pages…" });
  await set.waitFor();
  // Near the end of the page: the closed form makes the pane shorter.
  await page.setViewportSize({ width: 1100, height: 500 });
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight - window.innerHeight - 120));
  const y = await page.evaluate(() => window.scrollY);
  assert.ok(y > 100, `the page scrolls: ${y}`);
  await set.click();
  await page.locator(".inspector").getByLabel("Assigned pages").fill("5");
  await page.locator(".inspector").getByRole("button", { name: "Apply" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "74");
  await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).waitFor();
  await page.waitForFunction(() => !document.querySelector('.qmw-app[data-phase="loading-results"]'));
  assert.equal(await page.evaluate(() => window.scrollY), y);
  assert.deepEqual(errors, []);
  await close();
});
