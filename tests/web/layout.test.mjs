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

// The settings list only; the editors' fields are measured by the next test.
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

// The document's width alone cannot see a dialog that scrolls inside its own
// box (the review with a long name, below, measures the dialog itself).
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

test("at 360 × 800 a review listing a name without a break keeps its table and tools inside the dialog", async () => {
  // 70 letters, hyphens and underscores, as real folders name their files.
  const name = "Northern_region-warehouse_lease_amendments-and_schedules_signed_copies";
  assert.equal(name.length, 70);
  const record = {
    recordIndex: 0, fileId: 1, recordType: "file", kind: "file", relativePath: `Leases_and_contracts-2019_2024/${name}.pdf`, status: "ok", warnings: [],
    metrics: { pdfPages: 12 }, pageCount: { pages: 12, basis: "counted", method: "pdf-document", methodVersion: "1", profile: {}, limitations: [], supporting: {} },
  };
  const { page, errors, close } = await openPage(browser, {
    width: 360,
    host: { document: savedScan(), ledger: ledger(), files: new Function("q", `return { offset: 0, total: 1, records: [${JSON.stringify(record)}] };`) },
  });
  await page.setViewportSize({ width: 360, height: 800 });
  await openReport(page);
  await page.getByRole("button", { name: "Find files" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: `${name}.pdf` }).click();
  await box.locator(".review-path").waitFor();
  const fit = await page.evaluate(() => {
    const content = document.querySelector(".dialog-content").getBoundingClientRect();
    const body = document.querySelector(".dialog-body");
    const table = document.querySelector(".review-table").getBoundingClientRect();
    const settings = [...document.querySelectorAll(".review-tools button")].find((b) => b.textContent === "Scan settings").getBoundingClientRect();
    const pages = document.querySelector(".review-row td:last-child").getBoundingClientRect();
    const inside = (r) => r.left >= content.left - 0.5 && r.right <= content.right + 0.5;
    return {
      sideways: document.documentElement.scrollWidth - window.innerWidth,
      bodyScrolls: body.scrollWidth - body.clientWidth,
      table: table.width <= body.clientWidth + 0.5,
      settings: inside(settings),
      pages: inside(pages),
      files: getComputedStyle([...document.querySelectorAll(".review-table thead th")].find((th) => th.textContent === "Files")).display,
    };
  });
  await artefact(page, "layout-360-review-long-name");
  assert.deepEqual(fit, { sideways: 0, bodyScrolls: 0, table: true, settings: true, pages: true, files: "none" });
  assert.deepEqual(errors, []);
  await close();
});

test("at 360 × 800 long folder names in the tree break at hyphens, underscores, dots and case changes, not inside a word", async () => {
  const names = ["QuarterlyBoardMinutesAndResolutionsArchive", "board_minutes_and_resolutions_2019.final", "Northern-region-warehouse-leases-and-schedules"];
  const folders = new Function("q", `return { total: 3, nextOffset: null, parent: null, records: q.location.path === "" ? ${JSON.stringify(names)}
    .map((name) => ({ location: { path: name, archives: [] }, name, isArchive: false, files: 1, pageCounts: {} })) : [] };`);
  const { page, errors, close } = await openPage(browser, { width: 360, host: { document: savedScan(), ledger: ledger(), folders } });
  await page.setViewportSize({ width: 360, height: 800 });
  await openReport(page);
  await page.locator('[data-node^="folder:"]').nth(2).waitFor();
  // Each title's text by line, from where its characters stand.
  const lines = await page.$$eval('[data-node^="folder:"] .tree-title', (titles) =>
    titles.map((title) => {
      const out = [];
      let top = null;
      const walk = document.createTreeWalker(title, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        for (let i = 0; i < n.length; i++) {
          const range = document.createRange();
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const at = Math.round(range.getClientRects()[0]?.top ?? top);
          if (at !== top) out.push("");
          top = at;
          out[out.length - 1] += n.data[i];
        }
      }
      return out;
    }),
  );
  await artefact(page, "layout-360-tree-names");
  assert.deepEqual(lines.map((l) => l.join("")), names);
  for (const title of lines) {
    assert.ok(title.length >= 2, `broken onto lines: ${JSON.stringify(title)}`);
    for (let i = 1; i < title.length; i++) {
      const [before, after] = [title[i - 1].at(-1), title[i][0]];
      const allowed = "/\\._-".includes(before) || after === "." || (/\p{Ll}/u.test(before) && /\p{Lu}/u.test(after));
      assert.ok(allowed && title[i].length > 1, `a break inside a word: ${JSON.stringify(title)}`);
    }
  }
  assert.deepEqual(errors, []);
  await close();
});

test("at 1,100 px with the inspector open: outcomes on one line in All files, By type headings over their figures, Export again readable beside an open review", async () => {
  const deep = "Client matters/2024/Northern region/Warehouse leases and amendments/Signed and countersigned copies";
  const records = [
    { recordIndex: 0, fileId: 1, recordType: "file", kind: "file", relativePath: `${deep}/Site plan with all schedules and appendices.dwg`, status: "unsupported", warnings: [], metrics: {} },
    { recordIndex: 1, fileId: 2, recordType: "file", kind: "file", relativePath: `${deep}/Lease.pdf`, status: "passwordRequired", warnings: [], metrics: {} },
  ];
  const types = {
    total: 2, nextOffset: null,
    records: [
      { extension: "dwg", files: 1, pageCountedFiles: 0, pageUncountedFiles: 1, pageProfileUnknownFiles: 0, rollup: { measured: 0, pages: 0, unresolvedFiles: 1 } },
      { extension: "pdf", files: 1234, pageCountedFiles: 1234, pageUncountedFiles: 0, pageProfileUnknownFiles: 0, rollup: { measured: 1234, pages: 123456, unresolvedFiles: 0 } },
    ],
  };
  const { page, errors, close } = await openPage(browser, {
    width: 1100,
    host: { document: savedScan(), ledger: ledger(), types, files: new Function("q", `return { offset: 0, total: 2, records: ${JSON.stringify(records)} };`) },
    init: `const base = window.__answer;
      window.__answer = (c, a) => c === "export_saved" ? { state: "partial", error: "Disk full", path: "/out/Quillmere reports" } : base(c, a);`,
  });
  await openReport(page);
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Lease.pdf" }).waitFor();
  assert.equal(await page.locator(".inspector").isVisible(), true);
  const outcomeLines = await page.$$eval(".file-table tbody .tone", (els) =>
    els.map((el) => {
      const tops = new Set();
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const range = document.createRange();
        range.selectNodeContents(n);
        for (const r of range.getClientRects()) tops.add(Math.round(r.top));
      }
      return [el.textContent, tops.size];
    }));
  assert.deepEqual(outcomeLines, [["No page count", 1], ["Password needed", 1]]);
  await artefact(page, "layout-1100-all-files-inspector");

  await page.getByRole("tab", { name: "By type" }).click();
  await page.locator("table.types tbody tr").nth(1).waitFor();
  const edges = await page.$eval("table.types", (t) => {
    const textRight = (cell) => {
      const range = document.createRange();
      range.selectNodeContents(cell);
      return Math.round(range.getBoundingClientRect().right);
    };
    return [2, 3].map((i) => [textRight(t.tHead.rows[0].cells[i]), ...[...t.tBodies[0].rows].map((r) => textRight(r.cells[i]))]);
  });
  for (const column of edges) assert.equal(new Set(column).size, 1, `headings right-aligned over the figures: ${JSON.stringify(edges)}`);
  await artefact(page, "layout-1100-by-type");

  await page.getByRole("button", { name: "Export", exact: true }).click();
  const again = page.getByRole("button", { name: "Export again" });
  await again.waitFor();
  await page.getByRole("button", { name: "Scan details" }).click();
  await page.getByRole("dialog").locator(".review-title").waitFor();
  const shown = await again.evaluate((b) => {
    const range = document.createRange();
    range.selectNodeContents(b);
    const text = range.getBoundingClientRect();
    const box = document.querySelector(".dialog-content").getBoundingClientRect();
    const x = (text.left + text.right) / 2;
    const y = (text.top + text.bottom) / 2;
    return { ownWidth: b.getBoundingClientRect().width < text.width + 60, clearOfDialog: x < box.left || x > box.right || y < box.top || y > box.bottom };
  });
  await artefact(page, "layout-1100-export-again-under-review");
  assert.deepEqual(shown, { ownWidth: true, clearOfDialog: true });
  assert.deepEqual(errors, []);
  await close();
});

// The longest record row labels the wording allows, beside a 90-character name without a break.
const LONG_LABELS = [
  ["Counted · Needs review · Assigned pages", { status: "ok", warnings: ["Page labels disagree"], pageCount: { pages: 3, basis: "assigned", method: "extension-assignment", limitations: [] } }],
  ["Not downloaded – cloud only · Assigned pages", { status: "cloudOnly", pageCount: { pages: 1, basis: "assigned", method: "extension-assignment", limitations: [] } }],
  ["Duration unavailable · Needs review", { status: "ok", warnings: ["No audio track"], name: "interview.mp4" }],
  ["Cells counted · Needs review", { status: "ok", warnings: ["Hidden sheet skipped"], metrics: { xlsx: { populatedCells: 1203, worksheetCount: 3 } } }],
];

/**
 * Where long titles stand: how far the page and the open dialog's body
 * scroll sideways, and whether the element `selector` ends inside `within`.
 */
const titleFit = (page, selector, within) =>
  page.evaluate(([sel, box]) => {
    const el = document.querySelector(sel);
    const frame = el?.closest(box);
    const body = document.querySelector(".dialog-body");
    return {
      sideways: document.documentElement.scrollWidth - window.innerWidth,
      bodyScrolls: body ? body.scrollWidth - body.clientWidth : 0,
      inside: !!el && !!frame && el.getBoundingClientRect().right <= frame.getBoundingClientRect().right + 0.5,
    };
  }, [selector, within]);
const FITS = { sideways: 0, bodyScrolls: 0, inside: true };

test("All files with the inspector open keeps its table inside its column at 960, 1,000 and 1,100 px; a label breaks only between its parts", async () => {
  const long = `${"quarterlyreconciliationstatement".repeat(3).slice(0, 86)}.pdf`;
  // A folder name without a break opportunity, as long as real ones get.
  const folder = "correspondencewithcounselregardingthesettlement".repeat(2).slice(0, 83);
  const records = LONG_LABELS.map(([, over], i) => ({
    recordIndex: i, fileId: i + 1, recordType: "file", kind: "file", warnings: [], metrics: {},
    ...over, relativePath: `Client matters/2024/${over.name ?? long}`,
  }));
  const folders = new Function("q", `return { total: 1, nextOffset: null, parent: null, records: q.location.path === "" ? [{ location: { path: ${JSON.stringify(folder)}, archives: [] },
    name: ${JSON.stringify(folder)}, isArchive: false, files: 4, pageCounts: ${JSON.stringify(countedPages(1, 3))} }] : [] };`);
  for (const width of [960, 1000, 1100, 360]) {
    const { page, errors, close } = await openPage(browser, {
      width,
      host: { document: savedScan(), ledger: ledger(), folders, files: new Function("q", `return { offset: 0, total: ${records.length}, records: ${JSON.stringify(records)} };`) },
    });
    await page.setViewportSize({ width, height: 800 });
    await openReport(page);
    await page.getByRole("tab", { name: "All files" }).click();
    await page.locator(".file-table tbody tr").nth(records.length - 1).waitFor();
    assert.equal(await page.locator(".inspector").isVisible(), width >= 960, `${width} px: the inspector`);
    const shape = await page.$eval(".file-table", (t) => {
      const column = t.closest(".workbench-view").getBoundingClientRect();
      const labels = [...t.querySelectorAll("tbody .tone")].map((el) => ({
        text: el.textContent,
        // Each part on one line, whatever the label's own lines.
        parts: [...el.querySelectorAll(".tone-part")].every((part) => {
          const tops = new Set([...part.getClientRects()].map((r) => Math.round(r.top)));
          return tops.size === 1;
        }),
      }));
      return { inside: t.getBoundingClientRect().right <= column.right + 0.5, column: column.width, labels };
    });
    assert.equal(shape.inside, true, `${width} px: the table inside its column`);
    assert.deepEqual(shape.labels.map((l) => l.text), LONG_LABELS.map(([label]) => label));
    // In the narrowest columns a part may break between its words too.
    if (shape.column > 400) assert.deepEqual(shape.labels.filter((l) => !l.parts).map((l) => l.text), [], `${width} px: parts on one line`);
    assert.equal(await sideways(page), 0, `${width} px: nothing scrolls sideways`);
    if (width === 1100 || width === 360) await artefact(page, `layout-${width}-all-files-long-labels`);

    // The long name picked: its pane's title, then its file details (from
    // the pane, or from the name in a narrow window).
    const shot = (view) => (width === 1100 || width === 360 ? artefact(page, `layout-${width}-long-${view}`) : null);
    await page.locator(".file-table tbody tr").first().locator("td").nth(1).click();
    if (width >= 960) {
      await page.locator(".inspector .inspector-pane h3", { hasText: long }).waitFor();
      assert.deepEqual(await titleFit(page, ".inspector .inspector-pane h3", ".inspector"), FITS, `${width} px: the file pane's title`);
      await shot("file-pane");
      await page.locator(".inspector").getByRole("button", { name: "Full file details & sheets" }).click();
    } else {
      await page.locator(".file-table button.file-name").first().click();
    }
    await page.getByRole("dialog", { name: long }).waitFor();
    assert.deepEqual(await titleFit(page, ".dialog-body h2", ".dialog-content"), FITS, `${width} px: the file details title`);
    await shot("file-details");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    // The long folder: its pane's title and its review's scope line.
    await page.getByRole("tab", { name: "Folders" }).click();
    const row = page.locator('.tree-row[data-node^="folder:"]');
    await row.locator(".tree-title").click();
    if (width >= 960) {
      await page.locator(".inspector .inspector-pane h3", { hasText: folder }).waitFor();
      assert.deepEqual(await titleFit(page, ".inspector .inspector-pane h3", ".inspector"), FITS, `${width} px: the folder pane's title`);
      await shot("folder-pane");
    }
    await row.locator(".tree-status").click();
    await page.getByRole("dialog").locator(".review-scope", { hasText: folder }).waitFor();
    assert.deepEqual(await titleFit(page, ".review-scope", ".dialog-content"), FITS, `${width} px: the review's scope line`);
    await shot("folder-review");
    assert.deepEqual(errors, [], `${width} px`);
    await close();
  }
});

test("the running view's row of the file being read takes the file glyph, its folders the open folder; nothing scrolls sideways", async () => {
  for (const width of [1100, 360]) {
    const { page, errors, close } = await openPage(browser, { search: "?case=running", width });
    await page.setViewportSize({ width, height: 800 });
    await page.waitForFunction(() => document.querySelectorAll(".tree-row").length >= 3);
    const icons = await page.$$eval(".tree-row", (rows) => rows.map((r) => [...r.querySelector(".tree-name .icon").classList].find((c) => c !== "icon")));
    assert.deepEqual(icons, ["icon-folder-open", ...Array(icons.length - 2).fill("icon-folder-open"), "icon-file"]);
    assert.equal(await sideways(page), 0, `the running view at ${width} px`);
    await artefact(page, `layout-${width}-running`);
    assert.deepEqual(errors, []);
    await close();
  }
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

test("one colour per basis; review file rows: the status in a column of its own; the pages form keeps the page's type and spacing", async () => {
  const { page, errors, close } = await sampleReport(1100);
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
  await page.locator(".inspector").getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "72");
  // The scan's pane, with its basis rows: the folders' root row.
  await page.getByRole("tab", { name: "Folders" }).click();
  await page.locator(".inspector .basis-rows").waitFor();
  const colours = await page.evaluate(() =>
    [".basis-bar .basis-assigned", ".pane-basis-bar .basis-assigned", ".dot.basis-assigned"].map((s) => getComputedStyle(document.querySelector(s)).backgroundColor),
  );
  assert.equal(new Set(colours).size, 1, `the assigned basis: ${colours}`);

  // The inline "Set pages…" form: the page's own type size, label and field apart.
  await page.getByRole("tab", { name: "All files" }).click();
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

  // A review of file rows: the status icon in a narrow column of its own,
  // nothing under "Files" unless the figure is uncertain. (The status once
  // spanned the Files column, so its icon stood under that heading.)
  const statusColumn = () =>
    page.$eval(".review-table", (t) => {
      const heads = [...t.tHead.rows[0].cells].map((c) => c.getBoundingClientRect());
      return [...t.querySelectorAll(".review-row")].map((r) => {
        const icon = r.querySelector(".status .icon").getBoundingClientRect();
        const middle = (icon.left + icon.right) / 2;
        return { spans: [...r.cells].map((c) => c.colSpan), files: r.cells[2].textContent, under: heads.findIndex((h) => middle >= h.left && middle <= h.right), narrow: heads[1].width < heads[2].width };
      });
    });
  await page.getByRole("button", { name: "Review scan details" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: ".pdf" }).click();
  await page.locator(".review-row").first().waitFor();
  const rows = await statusColumn();
  assert.ok(rows.length >= 3);
  for (const row of rows) assert.deepEqual(row, { spans: [1, 1, 1, 1], files: "", under: 1, narrow: true });
  await artefact(page, "layout-review-rows");
  // A single file's review.
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  await page.getByRole("tab", { name: "Folders" }).click();
  await page.getByRole("button", { name: /^Services agreement\.pdf: .* Open details$/ }).click();
  await page.locator(".review-row").first().waitFor();
  assert.deepEqual(await statusColumn(), [{ spans: [1, 1, 1, 1], files: "", under: 1, narrow: true }]);
  await artefact(page, "layout-review-one-row");
  assert.deepEqual(errors, []);
  await close();
});

/**
 * The lines a wrapped figure takes, in the page: the texts of `el` laid out
 * on each line, by the tops of their characters.
 */
function figureLines(el) {
  const lines = [];
  let top = null;
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (let i = 0; i < node.data.length; i++) {
      const range = document.createRange();
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = range.getClientRects()[0];
      if (!rect) continue;
      if (top === null || Math.abs(rect.top - top) > 2) {
        lines.push("");
        top = rect.top;
      }
      lines[lines.length - 1] += node.data[i];
    }
  }
  return lines;
}

test("page figures of twelve digits and more wrap between their digit groups inside the tree's and Files by type's columns, and nothing scrolls sideways at 360 px", async () => {
  // Figures "Set pages…" allows: up to 19 digits; these stay below 2^53.
  const folder = { location: { path: "Archive", archives: [] }, name: "Archive", isArchive: false, files: 123456789012, pageCounts: countedPages(123456789012, 987654321098765) };
  const folders = new Function("q", `return { total: 1, nextOffset: null, parent: null, records: q.location.path === "" ? [${JSON.stringify(folder)}] : [] };`);
  const big = { files: 123456789012, physicalFiles: 123456789012, pageCounts: countedPages(123456789012, 1234567890123456) };
  const rollup = { files: 123456789012, pages: 987654321098765, measured: 123456789012, counted: 987654321098765, estimated: 0, unresolvedFiles: 0 };
  const types = { total: 1, nextOffset: null, records: [{ extension: "pdf", files: 123456789012, pageCountedFiles: 123456789012, pageUncountedFiles: 0, pageProfileUnknownFiles: 0, rollup }] };
  // Each line of a wrapped figure but its last ends at a group separator.
  const splitGroups = (lines) => lines.slice(0, -1).filter((line) => !line.endsWith(","));
  for (const width of [1100, 360]) {
    const { page, errors, close } = await openPage(browser, { width, host: { document: savedScan(), ledger: ledger(big), folders, types } });
    await page.setViewportSize({ width, height: 800 });
    await openReport(page);
    await page.locator('[data-node^="folder:"]').waitFor();
    const cells = await page.$$eval(".tree-row", (rows) =>
      rows.flatMap((row) =>
        [...row.children].filter((cell) => getComputedStyle(cell).display !== "none").map((cell, i, shown) => {
          const box = cell.getBoundingClientRect();
          const range = document.createRange();
          range.selectNode(cell.firstChild);
          const text = range.getBoundingClientRect();
          const next = shown[i + 1]?.getBoundingClientRect();
          return {
            cell: `${row.dataset.node} ${cell.className}`,
            inside: !cell.classList.contains("number") || (text.left >= box.left - 0.5 && text.right <= box.right + 0.5),
            apart: !next || box.right <= next.left + 0.5,
          };
        }),
      ),
    );
    assert.ok(cells.length >= 6, `${width} px: ${cells.length} cells`);
    assert.deepEqual(cells.filter((c) => !c.inside || !c.apart), [], `${width} px: every figure inside its column`);
    const lines = (selector) => page.$$eval(selector, (els, source) => els.map((el) => (0, eval)(`(${source})`)(el)), figureLines.toString());
    const treeFigures = await lines(".tree-row .tree-figure");
    assert.deepEqual(treeFigures.flatMap(splitGroups), [], `${width} px: the tree's figures ${JSON.stringify(treeFigures)}`);
    assert.equal(await sideways(page), 0, `${width} px`);
    await artefact(page, `layout-${width}-long-figures`);

    await page.getByRole("tab", { name: "By type" }).click();
    await page.locator("table.types td.number").first().waitFor();
    const typeFigures = await lines("table.types td.number");
    assert.deepEqual(typeFigures.map((l) => l.join("")), ["123,456,789,012", "987,654,321,098,765"], `${width} px: Files by type`);
    assert.deepEqual(typeFigures.flatMap(splitGroups), [], `${width} px: Files by type ${JSON.stringify(typeFigures)}`);
    if (width === 360) assert.ok(typeFigures.some((l) => l.length > 1), `${width} px: Files by type wraps ${JSON.stringify(typeFigures)}`);
    assert.equal(await sideways(page), 0, `${width} px: Files by type`);
    await artefact(page, `layout-${width}-long-type-figures`);
    assert.deepEqual(errors, [], `${width} px`);
    await close();
  }
});

test("beside the file table the inspector stays in view when a row far down is picked", async () => {
  const records = Array.from({ length: 100 }, (_, i) => ({
    recordIndex: i + 1, fileId: i + 1, recordType: "file", kind: "file", relativePath: `letters/letter-${String(i + 1).padStart(3, "0")}.pdf`, status: "ok", warnings: [],
    metrics: { pdfPages: 2 }, pageCount: { pages: 2, basis: "counted", method: "pdf-document", methodVersion: "1", profile: {}, limitations: [], supporting: {} },
  }));
  const files = new Function("q", `const all = ${JSON.stringify(records)};
    const some = q.recordIndex === undefined ? all : all.filter((r) => r.recordIndex === Number(q.recordIndex));
    return { offset: 0, total: some.length, nextOffset: null, records: some };`);
  const { page, errors, close } = await openPage(browser, { width: 1280, host: { document: savedScan(), ledger: ledger({ files: 100, physicalFiles: 100 }), files } });
  await page.setViewportSize({ width: 1280, height: 900 });
  await openReport(page);
  await page.getByRole("tab", { name: "All files" }).click();
  const row = page.locator(".file-table tbody tr", { hasText: "letter-061.pdf" });
  await row.click();
  await page.locator(".inspector .inspector-pane h3", { hasText: "letter-061.pdf" }).waitFor();
  const seen = await page.evaluate(() => {
    const pane = document.querySelector(".inspector").getBoundingClientRect();
    const title = document.querySelector(".inspector .pane-title").getBoundingClientRect();
    return { scrolled: window.scrollY > 0, title: title.top >= 0 && title.bottom <= window.innerHeight, pane: pane.top >= 0 && pane.top < window.innerHeight / 2 };
  });
  assert.deepEqual(seen, { scrolled: true, title: true, pane: true });
  await artefact(page, "layout-1280-inspector-in-view");
  assert.deepEqual(errors, []);
  await close();
});

test("the close confirmation shows the whole focus ring of each of its controls", async () => {
  const { page, errors, close } = await openPage(browser, { host: { document: savedScan(), ledger: ledger() } });
  await openReport(page);
  await page.evaluate(() => window.__emit("active-close", "window"));
  await page.getByRole("dialog", { name: "Stop and close?" }).waitFor();
  const rings = [];
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press("Tab");
    // The ring (outline and its offset) against every box around the control that clips what overflows it.
    rings.push(await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      const grow = parseFloat(style.outlineWidth) + parseFloat(style.outlineOffset);
      const r = el.getBoundingClientRect();
      const ring = { left: r.left - grow, top: r.top - grow, right: r.right + grow, bottom: r.bottom + grow };
      const clipped = [];
      for (let p = el.parentElement; p; p = p.parentElement) {
        if (getComputedStyle(p).overflow === "visible") continue;
        const box = p.getBoundingClientRect();
        const inner = { left: box.left + p.clientLeft, top: box.top + p.clientTop, right: box.left + p.clientLeft + p.clientWidth, bottom: box.top + p.clientTop + p.clientHeight };
        if (ring.left < inner.left - 0.5 || ring.top < inner.top - 0.5 || ring.right > inner.right + 0.5 || ring.bottom > inner.bottom + 0.5) clipped.push(p.className || p.tagName);
      }
      return [el.getAttribute("aria-label") ?? el.textContent, style.outlineStyle, clipped];
    }));
  }
  assert.deepEqual(rings, [["Close details", "solid", []], ["Stop and close", "solid", []], ["Keep working", "solid", []]]);
  await artefact(page, "layout-close-confirmation-focus");
  assert.deepEqual(errors, []);
  await close();
});
