// File names and paths as the page shows them, in Debian's Chromium: each
// isolated in its own direction from the row around it, the invisible
// direction controls shown as marks so that no name poses as another, and
// markup in a name shown as text. Screenshots go to $QUILLMERE_ARTIFACTS as
// names-<view>-<width>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/names.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, ledger, openPage, openReport, savedScan, screenshots } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// [relative path, the name as shown, the path as shown, the direction its path reads in]
const NAMES = [
  // A PDF that the override would show as "Report fdp.exe.png".
  ["Reports/Report \u202Egnp.exe.pdf", "Report ⟨U+202E⟩gnp.exe.pdf", "Reports/Report ⟨U+202E⟩gnp.exe.pdf", "ltr"],
  ["Reports/\u202Aembedded\u202C and \u2067isolated\u2069.pdf", "⟨U+202A⟩embedded⟨U+202C⟩ and ⟨U+2067⟩isolated⟨U+2069⟩.pdf", "Reports/⟨U+202A⟩embedded⟨U+202C⟩ and ⟨U+2067⟩isolated⟨U+2069⟩.pdf", "ltr"],
  ["تقارير/2024/ملخص الحسابات.pdf", "ملخص الحسابات.pdf", "تقارير/2024/ملخص الحسابات.pdf", "rtl"],
  ["דוחות/סיכום.pdf", "סיכום.pdf", "דוחות/סיכום.pdf", "rtl"],
  ['Letters/<img src=x onerror="window.__ran=1">.pdf', '<img src=x onerror="window.__ran=1">.pdf', 'Letters/<img src=x onerror="window.__ran=1">.pdf', "ltr"],
];
const RECORDS = NAMES.map(([relativePath], i) => ({
  recordIndex: i, fileId: i + 1, recordType: "file", kind: "file", relativePath, status: "ok", warnings: [],
  metrics: { pdfPages: 2 }, pageCount: { pages: 2, basis: "counted", method: "pdf-document", methodVersion: "1", profile: {}, limitations: [], supporting: {} },
}));

/**
 * The names or paths under `selector`: the text shown and how the element
 * that holds it stands in its row (the selected element or the one inside it).
 */
const shown = (page, selector) =>
  page.$$eval(selector, (els) =>
    els.map((el) => {
      const holder = el.matches("bdi") ? el : el.querySelector("bdi") ?? el;
      const style = getComputedStyle(holder);
      return { text: el.textContent.trim(), isolated: style.unicodeBidi === "isolate", direction: style.direction };
    }),
  );

test("names and paths are isolated in every view, their direction controls shown as marks, markup as text", async () => {
  for (const width of [1100, 360]) {
    const { page, errors, close } = await openPage(browser, {
      width,
      host: {
        document: savedScan(),
        ledger: ledger({ files: RECORDS.length }),
        files: new Function("q", `return { offset: 0, total: ${RECORDS.length}, records: ${JSON.stringify(RECORDS)} };`),
      },
    });
    await page.setViewportSize({ width, height: 900 });
    await openReport(page);
    await page.getByRole("tab", { name: "All files" }).click();
    await page.locator(".file-table tbody tr").nth(RECORDS.length - 1).waitFor();
    const names = NAMES.map(([, name, , direction]) => ({ text: name, isolated: true, direction }));
    const paths = NAMES.map(([, , path, direction]) => ({ text: path, isolated: true, direction }));
    assert.deepEqual(await shown(page, ".file-table .file-title"), names, `${width} px: the table's names`);
    assert.deepEqual(await shown(page, ".file-table .file-path"), paths, `${width} px: the table's paths`);
    await screenshots(page, "names-all-files");

    // The review lists them, each row's name and, expanded, its path.
    await page.getByRole("button", { name: "Find files" }).click();
    const box = page.getByRole("dialog");
    await box.locator(".review-row").nth(RECORDS.length - 1).waitFor();
    assert.deepEqual(await shown(page, ".review-row .row-name"), names, `${width} px: the review's names`);
    await box.getByRole("button", { name: NAMES[0][1] }).click();
    assert.deepEqual(await shown(page, ".review-details .review-path"), [paths[0]], `${width} px: the review's path`);
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });

    // The file pane (where there is room for it) and the file details.
    const first = page.locator(".file-table tbody tr").first();
    if (width >= 960) {
      await first.locator("td").nth(1).click();
      await page.locator(".inspector .inspector-pane h3", { hasText: "gnp.exe.pdf" }).waitFor();
      assert.deepEqual(await shown(page, ".inspector .inspector-pane h3"), [names[0]], `${width} px: the pane's title`);
      assert.deepEqual(await shown(page, ".inspector .pane-path"), [{ ...paths[0], text: `${paths[0].text}Copy` }], `${width} px: the pane's path`);
      await page.locator(".inspector").getByRole("button", { name: "Full file details & sheets" }).click();
    } else {
      await first.locator("button.file-name").click();
    }
    await page.getByRole("dialog").locator(".details-path").waitFor();
    assert.deepEqual(await shown(page, ".dialog-body h2"), [names[0]], `${width} px: the details title`);
    assert.deepEqual(await shown(page, ".details-path"), [paths[0]], `${width} px: the details path`);
    await screenshots(page, "names-details");
    assert.equal(await page.evaluate(() => window.__ran ?? null), null, "markup in a name never runs");
    assert.deepEqual(errors, [], `${width} px`);
    await close();
  }
});
