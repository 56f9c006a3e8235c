// The scan settings dialog: extension rules normalised or refused, the text
// page's capacity (the same cases the host's start validation refuses), and
// in Debian's Chromium with a scripted host the pages, the rule form with
// "Undo remove", the ZIP page under a zip rule and the read-only dialog.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/settings.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, launch, openPage } from "./page-host.mjs";

const settings = await import(new URL("../../web/settings.js", import.meta.url).href);

test("extension rules: normalised, sorted, or refused with the first reason", () => {
  const rule = (extension, handling = { kind: "onePage" }) => ({ extension, handling });
  const many = (n) => Array.from({ length: n }, (_, i) => rule(`e${i}`));
  const cases = [
    [[rule(".DWG", { kind: "assigned", pages: "007" })], { rules: [rule("dwg", { kind: "assigned", pages: "7" })] }],
    [[rule("b"), rule("A_1-"), rule("Z", { kind: "sourceText" })], { rules: [rule("a_1-"), rule("b"), rule("z", { kind: "sourceText" })] }],
    [[rule("x", { kind: "assigned", pages: "9223372036854775807" })], { rules: [rule("x", { kind: "assigned", pages: "9223372036854775807" })] }],
    [[rule("x", { kind: "assigned", pages: 12 })], { rules: [rule("x", { kind: "assigned", pages: "12" })] }],
    [many(64), { rules: many(64).sort((p, q) => (p.extension < q.extension ? -1 : 1)) }],
    [many(65), { error: "Use at most 64 extension rules" }],
    [[rule("x", { kind: "assigned", pages: "9223372036854775808" })], { error: "Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807" }],
    [[rule("x", { kind: "assigned", pages: "0" })], { error: "Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807" }],
    [[rule("x", { kind: "assigned", pages: 1.5 })], { error: "Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807" }],
    [[rule("x", { kind: "assigned", pages: " 3" })], { error: "Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807" }],
    [[rule("")], { error: "Use extensions of 1–32 letters, digits, underscores or hyphens" }],
    [[rule("..dwg")], { error: "Use extensions of 1–32 letters, digits, underscores or hyphens" }],
    [[rule("a".repeat(33))], { error: "Use extensions of 1–32 letters, digits, underscores or hyphens" }],
    [[rule("tar.gz")], { error: "Use extensions of 1–32 letters, digits, underscores or hyphens" }],
    [[rule("dwg"), rule(".DWG", { kind: "uncounted" })], { error: "Each extension may have one rule" }],
  ];
  for (const [rules, expected] of cases) assert.deepEqual(settings.normaliseRules(rules), expected, JSON.stringify(rules).slice(0, 80));
});

test("text page capacity: two characters and one line, as the host's start validation", () => {
  const page = (over) => ({ paperWidthPoints: 612, paperHeightPoints: 792, marginPoints: 72, fontSizePoints: 10, lineSpacingPercent: 120, ...over });
  const cases = [
    [page({ marginPoints: 306 }), "Margins must leave a printable area"],
    [page({ marginPoints: 396, paperHeightPoints: 792, paperWidthPoints: 2000 }), "Margins must leave a printable area"],
    [page({ fontSizePoints: 72 }), ""],
    [page({ fontSizePoints: 72, marginPoints: 250 }), ""],
    [page({ fontSizePoints: 72, marginPoints: 280 }), "The page must fit at least two characters and one line"],
    // the host's own refusals: one column of 72-point text, no row of text
    [page({ paperWidthPoints: 200, marginPoints: 60, fontSizePoints: 72 }), "The page must fit at least two characters and one line"],
    [page({ paperHeightPoints: 144, marginPoints: 0, fontSizePoints: 72, lineSpacingPercent: 300 }), "The page must fit at least two characters and one line"],
    [page({}), ""],
  ];
  for (const [profile, expected] of cases) assert.equal(settings.textPageError(profile), expected, JSON.stringify(profile));
  const saved = settings.editorResult("text", { paper: "A4", marginPoints: "72", fontSizePoints: "10", lineSpacingPercent: "120", tabWidth: "4", wrap: true, countWords: true });
  assert.deepEqual(saved.defaults.textProfile, {
    version: 1, countWords: true, paperWidthPoints: 595, paperHeightPoints: 842, marginPoints: 72, fontSizePoints: 10, lineSpacingPercent: 120, tabWidth: 4, wrap: true,
  });
});

test("word and spreadsheet editors: what saving stores, or the first refusal", () => {
  const excel = (sheets) => ({ version: 1, mode: "localOfficeLayout", sheets, printAreas: "savedPrintAreasOrNativePrintRange" });
  const two = { kind: "named", names: ["A", "B"] };
  const paper = { paper: "Letter", marginPoints: "72", scalePercent: "100" };
  const invalid = { error: "Choose a counting method and 1–256 distinct tab names when needed" };
  const cases = [
    ["word", { mode: "legacyBodyEstimate" }, {}, { defaults: { wordProfile: { version: 1, mode: "legacyBodyEstimate" } } }],
    ["word", { mode: "localLayoutRender" }, {}, { error: "Word counting unavailable in this build" }],
    ["word", { mode: "localLayoutRender" }, { wordProfile: { version: 1, mode: "localLayoutRender" } }, { defaults: { wordProfile: { version: 1, mode: "localLayoutRender" } } }],
    ["word", { mode: "other" }, {}, { error: "Choose a Word counting method" }],
    ["spreadsheet", { mode: "onePagePerTab", sheets: "named", names: "Sheet1\r\n\n  \nTotals" }, {},
      { defaults: { spreadsheetCountingProfile: { version: 1, mode: "onePagePerTab", sheets: { kind: "named", names: ["Sheet1", "Totals"] } } } }],
    ["spreadsheet", { mode: "onePagePerTab", sheets: "named", names: "Sheet1\nsheet1" }, {}, invalid],
    ["spreadsheet", { mode: "onePagePerTab", sheets: "named", names: " \n" }, {}, invalid],
    ["spreadsheet", { mode: "onePagePerTab", sheets: "named", names: Array.from({ length: 257 }, (_, i) => `t${i}`).join("\n") }, {}, invalid],
    ["spreadsheet", { mode: "onePagePerTab", sheets: "named", names: "é".repeat(513) }, {}, invalid],
    ["spreadsheet", { mode: "onePagePerTab", sheets: "named", names: Array.from({ length: 256 }, (_, i) => String(i).padEnd(1024, "x")).join("\r\n") }, {}, invalid],
    ["spreadsheet", { mode: "localOfficeLayout", sheets: "visible" }, {}, { error: "Excel print counting unavailable in this build" }],
    ["spreadsheet", { mode: "localOfficeLayout", sheets: "named", names: "A\nB" }, { spreadsheetCountingProfile: excel({ kind: "visible" }) },
      { error: "Excel requires visible tabs or one named visible tab in a single-sheet workbook, using saved print areas" }],
    ["spreadsheet", { mode: "localOfficeLayout", sheets: "named", names: "A\nB" }, { spreadsheetCountingProfile: excel(two) },
      { defaults: { spreadsheetCountingProfile: excel(two) } }],
    ["spreadsheet", { mode: "estimate", ...paper, marginPoints: "306" }, {}, { error: "Margins must leave a printable area" }],
    ["spreadsheet", { mode: "estimate", ...paper, savedPrintLayout: true, includeHidden: false }, { spreadsheetProfile: { version: 1, paperWidthPoints: 1, kept: "x" } },
      { defaults: { spreadsheetCountingProfile: { version: 1, mode: "estimate" },
        spreadsheetProfile: { kept: "x", version: 1, paperWidthPoints: 612, paperHeightPoints: 792, marginPoints: 72, savedPrintLayout: true, scalePercent: 100, includeHidden: false } } }],
  ];
  for (const [kind, draft, stored, expected] of cases) {
    assert.deepEqual(settings.editorResult(kind, draft, stored), expected, `${kind} ${JSON.stringify(draft).slice(0, 80)}`);
  }
});

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const dialogBox = (page) => page.getByRole("dialog");
/** An init script: the host's intake answer carries these stored defaults. */
const storedDefaults = (defaults) => `{
  const base = window.__answer;
  window.__answer = (command, args) => command === "intake_state" ? { defaults: ${JSON.stringify(defaults)}, recents: [] } : base(command, args);
}`;
test("settings: pages, Back focus, a text editor refusal, the results folder", async () => {
  const { page, errors, close } = await openPage(browser, { host: {} });
  await page.getByRole("button", { name: "Scan settings" }).click();
  const box = dialogBox(page);
  await box.getByRole("heading", { name: "Scan settings" }).waitFor();
  assert.equal(await box.getByRole("button", { name: "Back" }).count(), 0);
  await box.getByRole("button", { name: /^Text/ }).click();
  await box.getByRole("heading", { name: "Text" }).waitFor();
  await box.getByLabel("Font size (pt)").fill("72");
  await box.getByLabel("Margins (pt)").fill("280");
  await box.getByRole("button", { name: "Save" }).click();
  assert.equal(await box.getByRole("alert").textContent(), "The page must fit at least two characters and one line");
  await box.getByLabel("Margins (pt)").fill("250");
  await box.getByLabel("Paper size").selectOption("Custom");
  assert.equal(await box.getByLabel("Width (pt)").inputValue(), "612");
  await box.getByRole("button", { name: "Save" }).click();
  await box.getByRole("heading", { name: "Scan settings" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-focus")), "editor-text");
  assert.equal(await box.getByRole("button", { name: /^Text/ }).textContent(), "Text Custom");

  await box.getByRole("button", { name: /^Scan and export/ }).click();
  await box.getByText("Changes save automatically.").waitFor();
  await page.evaluate(() => {
    window.__answer = (command) => (command === "choose" ? "/data/Out/Reports" : null);
  });
  await box.getByRole("button", { name: /^Results folder/ }).click();
  await box.getByRole("button", { name: "Results folder Reports" }).waitFor();
  await box.getByText("Folder path").click();
  await box.getByText("/data/Out/Reports").waitFor();
  await box.getByLabel("Find duplicates").check();
  await box.getByRole("button", { name: /^Report order/ }).click();
  await box.getByText("For your next export").waitFor();
  await box.getByLabel("Sort exports by path").check();
  await box.getByRole("button", { name: "Save" }).click();
  await box.getByRole("button", { name: "Report order File path" }).waitFor();
  await box.getByRole("button", { name: "Back" }).click();
  await box.getByRole("button", { name: "Scan and export Auto-export off" }).waitFor();
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  // the chips now open the dialog; the duplicate switch shows on the list chip
  await page.getByRole("button", { name: "Manual export · Duplicates on" }).click();
  await box.getByRole("heading", { name: "Scan settings" }).waitFor();
  await artefact(page, "settings-list");
  assert.deepEqual(errors, []);
  await close();
});

test("rules: add, normalise, edit, remove and undo; a zip rule takes over the ZIP page; 64 rules", async () => {
  const { page, errors, close } = await openPage(browser, { host: {} });
  await page.getByRole("button", { name: "Scan settings" }).click();
  const box = dialogBox(page);
  await box.getByRole("button", { name: /^File types/ }).click();
  await box.getByText("No custom rules").waitFor();
  const add = async (extension, kind, pages) => {
    await box.getByRole("button", { name: "Add file type" }).click();
    await box.getByLabel("File type", { exact: true }).fill(extension);
    if (kind) await box.getByLabel("Count as").selectOption({ label: kind });
    if (pages) await box.getByLabel("Pages per file").fill(pages);
    await box.getByRole("button", { name: "Save rule" }).click();
  };
  await add(".DWG", "Set pages", "007");
  await box.getByRole("button", { name: "Edit .dwg rule" }).waitFor();
  assert.equal(await box.getByRole("button", { name: "Edit .dwg rule" }).textContent(), ".dwg7 pages each");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Edit .dwg rule");
  await add("dwg");
  assert.equal(await box.getByRole("alert").textContent(), "Each extension may have one rule");
  await box.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Add file type");

  await box.getByRole("button", { name: "Add file type" }).click();
  await box.getByLabel("File type", { exact: true }).fill(".Zip");
  await box.getByText("Adds one assigned page per file. ZIP contents will stay unscanned.").waitFor();
  await box.getByRole("button", { name: "Save rule" }).click();
  assert.equal(await box.getByRole("button", { name: "Edit .zip rule" }).textContent(), ".zip1 page each");

  await box.getByRole("button", { name: "Remove .dwg rule" }).click();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Undo remove");
  assert.equal(await box.getByRole("button", { name: "Edit .dwg rule" }).count(), 0);
  await box.getByRole("button", { name: "Undo remove" }).click();
  await box.getByRole("button", { name: "Edit .dwg rule" }).waitFor();

  await box.getByRole("button", { name: "Back" }).click();
  await box.getByRole("button", { name: "File types 2" }).waitFor();
  await box.getByRole("button", { name: "ZIP files Custom rule" }).click();
  assert.equal(await box.getByLabel("Count contents").isDisabled(), true);
  await box.getByText("A .zip rule replaces this option").waitFor();
  await box.getByRole("button", { name: "Edit rule" }).click();
  await box.getByRole("form", { name: "File type rule" }).waitFor();
  assert.equal(await box.getByLabel("File type", { exact: true }).inputValue(), "zip");
  await page.keyboard.press("Escape");

  assert.deepEqual(errors, []);
  await close();

  // 64 rules: the add button is disabled
  const rules = Array.from({ length: 64 }, (_, i) => ({ extension: `e${i}`, handling: { kind: "uncounted" } }));
  const full = await openPage(browser, { host: {}, init: { content: storedDefaults({ extensionProfile: { version: 1, rules } }) } });
  await full.page.getByRole("button", { name: "Scan settings" }).click();
  await dialogBox(full.page).getByRole("button", { name: "File types 64" }).click();
  assert.equal(await dialogBox(full.page).getByRole("button", { name: "Add file type" }).isDisabled(), true);
  await full.close();
});

test("settings from a chip; stored profiles of another version are kept unchanged", async () => {
  const { page, errors, close } = await openPage(browser, {
    host: {},
    init: { content: storedDefaults({ includeZip: false, imageProfile: { version: 2 }, extensionProfile: { version: 2, rules: [] } }) },
  });
  await page.getByRole("button", { name: "ZIPs: Skipped" }).click();
  const box = dialogBox(page);
  await box.getByRole("heading", { name: "ZIP files" }).waitFor();
  await box.getByLabel("Count contents").check();
  await box.getByRole("button", { name: "Save" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "ZIPs: Included" }).click();
  assert.equal(await box.getByLabel("Count contents").isChecked(), true);
  await box.getByRole("button", { name: "Back" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Scan settings" }).click();
  await box.getByRole("button", { name: "ZIP files Included" }).waitFor();
  await box.getByRole("button", { name: "Images Unsupported" }).click();
  await box.getByText("These settings use an unsupported version and are kept unchanged.").waitFor();
  assert.equal(await box.getByRole("button", { name: "Save" }).count(), 0);
  await box.getByRole("button", { name: "Back" }).click();
  await box.getByRole("button", { name: /^File types/ }).click();
  await box.getByText("These rules need a newer app. They haven’t been changed.").waitFor();
  assert.deepEqual(errors, []);
  await close();
});

test("word and sheets chips open their editors; method changes rebuild the form", async () => {
  const { page, errors, close } = await openPage(browser, { host: {} });
  await page.getByRole("button", { name: "Word: Text estimate" }).click();
  const box = dialogBox(page);
  await box.getByRole("heading", { name: "Word" }).waitFor();
  await box.getByText("Estimates pages from text, using saved page size and margins when supported.").waitFor();
  assert.equal(await box.getByRole("option", { name: "Word unavailable" }).isDisabled(), true);
  await box.getByRole("button", { name: "Back" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Sheets: Estimate" }).click();
  await box.getByRole("heading", { name: "Spreadsheets" }).waitFor();
  await box.getByLabel("Scale (%)").waitFor();
  assert.equal(await box.getByRole("option", { name: "Microsoft Excel (unavailable)" }).isDisabled(), true);
  await box.getByLabel("Margins (pt)").fill("90");
  await box.getByLabel("Counting method").selectOption("onePagePerTab");
  await box.getByText("Assigns one page to each selected tab, including blank tabs.").waitFor();
  await box.getByLabel("Tabs").selectOption("named");
  await box.getByText("One tab name per line").waitFor();
  await box.getByLabel("Tab names").fill("Sheet1\nsheet1");
  await box.getByRole("button", { name: "Save" }).click();
  assert.equal(await box.getByRole("alert").textContent(), "Choose a counting method and 1–256 distinct tab names when needed");
  await box.getByLabel("Counting method").selectOption("estimate");
  assert.equal(await box.getByLabel("Margins (pt)").inputValue(), "90");
  await box.getByLabel("Counting method").selectOption("onePagePerTab");
  await box.getByLabel("Tab names").fill("Sheet1\nTotals");
  await box.getByRole("button", { name: "Save" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Sheets: 1 page/tab" }).click();
  await box.getByRole("button", { name: "Back" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Scan settings" }).click();
  await box.getByRole("button", { name: "Spreadsheets One page per tab" }).waitFor();
  await box.getByRole("button", { name: "Word Text estimate" }).waitFor();
  assert.deepEqual(errors, []);
  await close();
});
