// How the page is drawn, in Debian's Chromium: a glyph for every icon the
// page shows, the settings list as label and value rows, the report at the
// smallest window (360 × 800) without sideways scrolling, the tree's figures
// apart, one colour per basis, the review's file rows and the inline pages
// form. Screenshots go to $QUILLMERE_ARTIFACTS as layout-<view>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/layout.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, countedPages, launch, ledger, openPage, openReport, savedScan } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** Opens the sample's saved scan and expands every folder of the tree. */
async function sampleReport(width) {
  const opened = await openPage(browser, { width });
  const { page } = opened;
  await page.getByRole("button", { name: "Open saved scan" }).first().click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "71");
  await page.locator(".tree-row").first().waitFor();
  for (let round = 0; round < 20; round++) {
    const collapsed = page.locator('.tree-toggle[aria-label^="Expand"]');
    if ((await collapsed.count()) === 0) break;
    await collapsed.first().click();
    await page.waitForFunction(() => !document.querySelector(".tree-paging"));
  }
  return opened;
}

/** Every `icon-*` class now in the page with its `::before` content. */
const iconGlyphs = (page) =>
  page.evaluate(() => {
    const out = {};
    for (const el of document.querySelectorAll("[class*='icon-']")) {
      for (const name of el.classList) {
        if (name.startsWith("icon-")) out[name] = getComputedStyle(el, "::before").content;
      }
    }
    return out;
  });

test("every icon the report shows has a glyph, and a closed folder's differs from its toggle", async () => {
  const { page, errors, close } = await sampleReport(1100);
  const seen = { ...(await iconGlyphs(page)) };
  // The file pane, a corrected file (pencil), a file left uncounted (minus), the review dialog and the receipt.
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "72");
  await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Do not count" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "70");
  await page.locator(".file-table tbody tr", { hasText: "Protected attachment.pdf" }).click();
  await page.locator(".inspector .status-pill").waitFor();
  Object.assign(seen, await iconGlyphs(page));
  await page.getByRole("button", { name: "Export", exact: true }).click();
  await page.locator(".receipt").waitFor();
  Object.assign(seen, await iconGlyphs(page));
  await page.getByRole("button", { name: "Password needed · 1 file" }).click();
  await page.locator(".review-row").first().waitFor();
  Object.assign(seen, await iconGlyphs(page));
  await page.keyboard.press("Escape");
  await page.getByRole("tab", { name: "Folders" }).click();
  await page.locator(".tree-row").nth(1).waitFor();
  await artefact(page, "layout-icons");
  Object.assign(seen, await iconGlyphs(page));

  const names = Object.keys(seen).sort();
  for (const wanted of ["icon-alert", "icon-check", "icon-estimated", "icon-file", "icon-folder-open", "icon-minus", "icon-pencil"]) {
    assert.ok(names.includes(wanted), `${wanted} not shown: ${names}`);
  }
  const blank = names.filter((n) => ["none", "normal", '""', "''"].includes(seen[n]));
  assert.deepEqual(blank, [], "icons without a glyph");
  // A collapsed folder: its icon is not the disclosure triangle beside it.
  const folder = await page.evaluate(() => {
    const row = [...document.querySelectorAll(".tree-row")].find((r) => r.querySelector('.tree-toggle[aria-label^="Expand"]'));
    if (!row) return null;
    return [row.querySelector(".tree-toggle").textContent, getComputedStyle(row.querySelector(".tree-name .icon"), "::before").content];
  });
  if (folder) assert.notEqual(folder[1], JSON.stringify(folder[0]));
  assert.deepEqual(errors, []);
  await close();
});

test("settings rows: the label at the start, the value at the end, read as two words; checkboxes on rows of their own", async () => {
  const { page, errors, close } = await sampleReport(1100);
  await page.getByRole("button", { name: "Scan settings" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("heading", { name: "Scan settings" }).waitFor();
  for (const name of ["Scan and export Auto-export off", "Word Text estimate", "Spreadsheets Estimate", "ZIP files Included"]) {
    await box.getByRole("button", { name, exact: true }).waitFor();
  }
  const rows = await page.$$eval(".settings-row", (els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      const label = el.querySelector(".settings-row-label").getBoundingClientRect();
      const value = el.querySelector(".settings-row-value")?.getBoundingClientRect();
      return { width: r.width, labelStart: label.left - r.left, valueEnd: value ? r.right - value.right : null, gap: value ? value.left - label.right : null };
    }),
  );
  const list = await page.$eval(".settings", (el) => el.getBoundingClientRect().width);
  for (const row of rows) {
    assert.ok(row.width >= list - 1, `a full-width row: ${JSON.stringify(row)}`);
    assert.ok(row.labelStart < 12, `label at the start: ${JSON.stringify(row)}`);
    if (row.valueEnd !== null) {
      assert.ok(row.valueEnd < 12, `value at the end: ${JSON.stringify(row)}`);
      assert.ok(row.gap > 16, `label and value apart: ${JSON.stringify(row)}`);
    }
  }
  const secondary = await page.$eval(".settings-row-value", (el) => [getComputedStyle(el).color, getComputedStyle(el.closest(".settings-row")).color]);
  assert.notEqual(secondary[0], secondary[1], "the value in secondary text");
  await artefact(page, "layout-settings");

  await box.getByRole("button", { name: "Scan and export Auto-export off", exact: true }).click();
  await box.getByRole("heading", { name: "Scan and export" }).waitFor();
  const checks = await page.$$eval(".settings-check", (els) => els.map((el) => el.getBoundingClientRect().top));
  assert.equal(checks.length, 3);
  assert.equal(new Set(checks.map(Math.round)).size, 3, "each checkbox on its own row");
  await artefact(page, "layout-settings-scan");
  assert.deepEqual(errors, []);
  await close();
});

/**
 * Where an editor's fields stand: each label with its control (the label's
 * own text, the control's box), every control and button, and the dialog.
 */
const editorBoxes = (page, form) =>
  page.$eval(`form[aria-label="${form}"]`, (f) => {
    const box = (r) => ({ left: r.left, right: r.right, top: r.top, bottom: r.bottom });
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    // The label's own words: its text outside the control and the hint under it.
    const words = (label) => {
      const range = document.createRange();
      const rects = [];
      const walk = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.textContent.trim() || n.parentElement.closest("select, textarea, .settings-help")) continue;
        range.selectNodeContents(n);
        rects.push(...range.getClientRects());
      }
      return rects.length ? box({ left: Math.min(...rects.map((r) => r.left)), right: Math.max(...rects.map((r) => r.right)), top: Math.min(...rects.map((r) => r.top)), bottom: Math.max(...rects.map((r) => r.bottom)) }) : null;
    };
    const fields = [...f.querySelectorAll("label")].filter(shown).map((label) => {
      const control = label.querySelector("input, select, textarea");
      return { text: label.textContent.trim().slice(0, 40), words: words(label), control: box(control.getBoundingClientRect()), check: control.type === "checkbox" };
    });
    const controls = [...f.querySelectorAll("input, select, textarea, button")].filter(shown).map((el) => ({ name: el.name || el.textContent.trim() || el.type, ...box(el.getBoundingClientRect()) }));
    return { fields, controls, dialog: box(f.closest(".dialog-content").getBoundingClientRect()), form: box(f.getBoundingClientRect()) };
  });

// The editors, each reached from the settings list: [row, form, then].
const EDITOR_PAGES = [
  ["Scan speed", "Scan speed"],
  ["Word", "Word pages"],
  ["Spreadsheets", "Spreadsheet pages"],
  ["Spreadsheets", "Spreadsheet pages", async (b) => {
    await b.getByLabel("Counting method").selectOption("onePagePerTab");
    await b.getByLabel("Tabs").selectOption("named");
  }],
  ["Slides", "Presentation pages"],
  ["Images", "Image pages"],
  ["Text", "Text pages"],
  ["Text", "Text pages", (b) => b.getByLabel("Paper size").selectOption("Custom")],
  ["CSV & TSV", "CSV and TSV pages"],
  ["File types", "File type rule", async (b) => {
    await b.getByRole("button", { name: "Add file type" }).click();
    await b.getByLabel("Count as").selectOption("assigned");
  }],
];

test("every settings editor: each label on its control's row or just above it, fields on rows of their own, no two controls touching", async () => {
  for (const width of [1100, 360]) {
    const { page, errors, close } = await openPage(browser, { width });
    await page.setViewportSize({ width, height: 800 });
    for (const [row, form, then] of EDITOR_PAGES) {
      const what = `${form}${then ? " (changed)" : ""} at ${width} px`;
      await page.getByRole("button", { name: "Scan settings" }).click();
      const box = page.getByRole("dialog");
      await box.getByRole("button", { name: new RegExp(`^${row.replace(/[&]/g, "\\$&")}`) }).first().click();
      if (then) await then(box);
      await page.locator(`form[aria-label="${form}"]`).waitFor();
      const { fields, controls, dialog, form: shape } = await editorBoxes(page, form);
      assert.ok(fields.length >= 1, what);
      assert.ok(shape.right <= dialog.right + 0.5 && shape.left >= dialog.left - 0.5, `${what}: the form inside its dialog ${JSON.stringify([shape, dialog])}`);
      for (const f of fields) {
        const w = f.words;
        assert.ok(w, `${what}: ${f.text} has words`);
        const sameRow = w.top < f.control.bottom && f.control.top < w.bottom;
        if (f.check) {
          assert.ok(sameRow && w.left >= f.control.right + 4, `${what}: a checkbox before its words ${JSON.stringify(f)}`);
        } else if (sameRow) {
          assert.ok(f.control.left >= w.right + 8, `${what}: the label before its control, apart ${JSON.stringify(f)}`);
        } else {
          const above = w.bottom <= f.control.top + 0.5 && f.control.top - w.bottom <= 12 && f.control.left < w.right && w.left < f.control.right;
          assert.ok(above, `${what}: the label just above its control ${JSON.stringify(f)}`);
        }
      }
      // A field (its words and its control) shares its rows with no other field.
      const spans = fields.map((f) => ({ text: f.text, top: Math.min(f.words.top, f.control.top), bottom: Math.max(f.words.bottom, f.control.bottom) }));
      for (let i = 0; i < spans.length; i++) {
        for (let j = i + 1; j < spans.length; j++) {
          const [a, b] = [spans[i], spans[j]];
          assert.ok(a.bottom <= b.top + 0.5 || b.bottom <= a.top + 0.5, `${what}: ${a.text} and ${b.text} share a row`);
        }
      }
      for (let i = 0; i < controls.length; i++) {
        for (let j = i + 1; j < controls.length; j++) {
          const [a, b] = [controls[i], controls[j]];
          const gap = Math.max(b.left - a.right, a.left - b.right, b.top - a.bottom, a.top - b.bottom);
          assert.ok(gap >= 4, `${what}: ${a.name} and ${b.name} touch (${gap})`);
        }
      }
      await artefact(page, `layout-editor-${form.replace(/\W+/g, "-").toLowerCase()}${then ? "-changed" : ""}-${width}`);
      await box.getByRole("button", { name: "Close details" }).click();
      await box.waitFor({ state: "detached" });
    }
    assert.deepEqual(errors, []);
    await close();
  }
});

/** The page at 360 × 800 scrolls only down. */
const sideways = (page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

test("at 360 × 800 nothing scrolls sideways and the tree's names read as words", async () => {
  const { page, errors, close } = await sampleReport(360);
  await page.setViewportSize({ width: 360, height: 800 });
  assert.equal(await sideways(page), 0, "the report");
  // Each name on at most two lines (stacked letters take one line each), in a name column of some width.
  const names = await page.$$eval(".tree-row .tree-title", (els) =>
    els.map((el) => {
      const lines = new Set([...el.getClientRects()].map((r) => Math.round(r.top))).size;
      return { text: el.textContent, cell: el.closest(".tree-name").getBoundingClientRect().width, lines };
    }),
  );
  assert.ok(names.length >= 12, `the expanded tree: ${names.length} rows`);
  for (const n of names) assert.ok(n.lines <= 2 && n.cell >= 110, `readable: ${JSON.stringify(n)}`);
  // The column headings stand apart.
  const heads = await page.$$eval(".tree-head > *", (els) =>
    els.filter((el) => getComputedStyle(el).display !== "none").map((el) => [el.getBoundingClientRect().left, el.getBoundingClientRect().right]),
  );
  for (let i = 1; i < heads.length; i++) assert.ok(heads[i][0] >= heads[i - 1][1] - 0.5, `headings overlap: ${JSON.stringify(heads)}`);
  // The outcome keeps its full name for assistive technology.
  assert.match(await page.locator(".tree-status").first().getAttribute("aria-label"), /: Blocked files\. Open details$/);
  await artefact(page, "layout-360-report");

  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).waitFor();
  assert.equal(await sideways(page), 0, "All files");
  await page.getByRole("button", { name: "Scan settings" }).click();
  await page.getByRole("dialog").getByRole("heading", { name: "Scan settings" }).waitFor();
  assert.equal(await sideways(page), 0, "the settings");
  await artefact(page, "layout-360-settings");
  await page.keyboard.press("Escape");
  await page.locator(".nav-recents").click();
  await page.locator(".recent-row").first().waitFor();
  assert.equal(await sideways(page), 0, "home");
  await artefact(page, "layout-360-home");
  assert.deepEqual(errors, []);
  await close();
});

test("at 1,100 px wide the tree's Files and Pages figures stand apart", async () => {
  const big = {
    files: 282001, physicalFiles: 282001, reviewFiles: 4, notCountedFiles: 4, pageCounts: countedPages(281997, 123456789, 4),
    audit: { unresolvedFiles: 4, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 },
  };
  const blocked = { recordIndex: 0, fileId: 1, recordType: "file", kind: "file", relativePath: "locked.pdf", status: "passwordRequired", warnings: [], metrics: {} };
  const { page, errors, close } = await openPage(browser, {
    width: 1100,
    host: { document: savedScan(), ledger: ledger(big), files: new Function("q", `return q.limit === 1 ? { offset: 0, total: 1, records: [${JSON.stringify(blocked)}] } : { offset: 0, total: 0, records: [] };`) },
  });
  await openReport(page);
  await page.waitForFunction(() => document.querySelector(".tree-row .tree-pages")?.textContent.startsWith("123,456,789"));
  const gap = await page.evaluate(() => {
    const row = document.querySelector(".tree-row");
    const text = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el.firstChild);
      return range.getBoundingClientRect();
    };
    const files = text(row.querySelector(".tree-files"));
    const pages = text(row.querySelector(".tree-pages"));
    return { files: [files.left, files.right], pages: [pages.left, pages.right], gap: pages.left - files.right };
  });
  assert.ok(gap.gap >= 12, `figures apart: ${JSON.stringify(gap)}`);
  await artefact(page, "layout-1100-figures");
  assert.deepEqual(errors, []);
  await close();
});

test("one colour per basis; review file rows take no Files cell; the pages form keeps the page's type and spacing", async () => {
  const { page, errors, close } = await sampleReport(1100);
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "72");
  await page.locator(".inspector .basis-rows").waitFor();
  const colours = await page.evaluate(() =>
    [".basis-bar .basis-assigned", ".pane-basis-bar .basis-assigned", ".dot.basis-assigned"].map((s) => getComputedStyle(document.querySelector(s)).backgroundColor),
  );
  assert.equal(new Set(colours).size, 1, `the assigned basis: ${colours}`);

  // The inline "Set pages…" form: the page's own type size, label and field apart.
  await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Set pages…" }).click();
  const form = await page.$eval(".pane-form", (f) => {
    const label = f.querySelector("label").getBoundingClientRect();
    const input = f.querySelector("input");
    return { size: getComputedStyle(input).fontSize, page: getComputedStyle(document.body).fontSize, gap: input.getBoundingClientRect().left - label.right };
  });
  assert.equal(form.size, form.page);
  assert.ok(form.gap >= 6, `label and field apart: ${JSON.stringify(form)}`);
  await artefact(page, "layout-pages-form");

  // A review of file rows: no cell under "Files" unless the figure is uncertain.
  await page.getByRole("button", { name: "Review scan details" }).click();
  await page.getByRole("dialog").getByRole("button", { name: ".pdf" }).click();
  await page.locator(".review-row").first().waitFor();
  const cells = await page.$$eval(".review-row", (rows) => rows.map((r) => [...r.cells].map((c) => c.colSpan)));
  assert.ok(cells.length >= 3);
  for (const row of cells) assert.deepEqual(row, [1, 2, 1]);
  await artefact(page, "layout-review-rows");
  assert.deepEqual(errors, []);
  await close();
});
