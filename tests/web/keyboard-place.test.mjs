// The keyboard user's place, in Debian's Chromium with scripted services that
// answer as the command service does: "Stop scan" keeps the focus when the
// progress bar appears; a double or held press on a review action sends its
// command once and never its stop; the close confirmation gives the focus
// back; the pane keeps the focus while its action runs and says why an
// unlock or a retry did nothing when the scan's folder chooser was
// dismissed; a correction or a retry keeps the filters and the record; a
// pressed control that goes or waits hands the focus on or keeps it.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/keyboard-place.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, ledger, openHeldRevisions, openPage, openReport, savedScan, screenshots } from "./page-host.mjs";
import { openPage as openScripted, release, setHandlers } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/**
 * The name of what holds the focus, run in the page: a tree row's node, a
 * file row ("row <name>"), a field's label, else the control's name or
 * text; "body" for none.
 */
function focusName() {
  const el = document.activeElement;
  if (!el || el === document.body) return "body";
  if (el.id === "workspace-main") return "#workspace-main";
  if (el.classList.contains("file-name")) return `row ${el.querySelector(".file-title")?.textContent}`;
  if (el instanceof HTMLInputElement && el.labels?.length) return el.labels[0].textContent;
  if (el.classList.contains("settings-row")) return el.querySelector(".settings-row-label")?.textContent;
  return el.getAttribute("data-node") ?? el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName;
}

const focused = (page) => page.evaluate(focusName);

/** Once the page was drawn (a screenshot waits for a frame): a disabled control has lost the focus by then. */
const drawn = (page) => page.screenshot();

/** Waits until `expected` holds the focus (or 3 s went by; the assertion that follows tells). */
const settled = (page, expected) =>
  page.waitForFunction(`(${focusName.toString()})() === ${JSON.stringify(expected)}`, null, { timeout: 3000 }).catch(() => {});

/**
 * The scripted services of a scan of /cases/A, started from "Count pages
 * and files" pressed twice from the keyboard; the page's clock stands still
 * but where the test moves it. `progress(p)` sets what the next poll answers.
 */
async function countedFromTheKeyboard() {
  const opened = await openScripted(browser, {
    clock: "paused",
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/cases/A"] } : null),
      validate_locations: (a) => ({ source: a.source, destination: a.destination, insideSource: false }),
      start_scan: () => ({ scanId: "S1" }),
      scan_update: () => window.__update ?? null,
      cancel_scan: () => null,
      cancel_export: () => null,
    },
  });
  const { page } = opened;
  const count = page.getByRole("button", { name: "Count pages and files" });
  await count.and(page.locator(":not([disabled])")).waitFor();
  await count.focus();
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.locator(".running").waitFor();
  await settled(page, "Stop scan");
  const progress = (p) => page.evaluate((u) => { window.__update = { scanId: "S1", progress: u }; }, p);
  return { ...opened, progress };
}

const COUNTING = { phase: "parsing", filesFound: 6, filesProcessed: 3, discoveryFinished: true, discoveryCoverage: "complete", activePath: "/cases/A/b.pdf" };

test("Stop scan keeps the focus when the progress bar appears and Enter stops the scan; Count pages pressed twice starts it once", async () => {
  const { page, errors, close, progress } = await countedFromTheKeyboard();
  assert.equal(await focused(page), "Stop scan", "a scan started from Count pages");
  const stop = page.getByRole("button", { name: "Stop scan" });
  await stop.evaluate((b) => { b.dataset.first = "yes"; });

  // Discovery runs, then it has finished: the position and the bar come before the button.
  await progress({ phase: "discovery", filesFound: 2, filesProcessed: 1, discoveryFinished: false, discoveryCoverage: "partial", activePath: "/cases/A/a.pdf" });
  await page.clock.runFor(100);
  await page.getByText("1 file checked").waitFor();
  await progress(COUNTING);
  await page.clock.runFor(100);
  await page.getByText("3 of 6 files").waitFor();
  assert.equal(await page.locator('progress[aria-label="Scan progress"]').getAttribute("value"), "3");
  assert.equal(await focused(page), "Stop scan", "with the bar");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-first")), "yes", "the same button");
  await screenshots(page, "keyboard-place-running");
  assert.deepEqual(
    [(await calls(page, "start_scan")).length, (await calls(page, "cancel_scan")).length],
    [1, 0],
    "the second press of Count pages neither starts nor stops a scan",
  );

  await page.clock.runFor(600);
  await page.keyboard.press("Enter");
  await page.getByText("Stopping scan. Completed records are being saved.").waitFor();
  assert.equal((await calls(page, "cancel_scan")).length, 1);
  assert.deepEqual(errors, []);
  await close();
});

test("a stop reached by Tab or Shift+Tab acts at the first press; Stop scan keeps the focus into the automatic export", async () => {
  // [how the user reaches the button, from where, the progress that comes meanwhile, the command Enter sends]
  const cases = [
    ["Tab", "Scan settings", null, "cancel_scan"],
    ["Shift+Tab", "the tree's root row", null, "cancel_scan"],
    ["Tab", "Scan settings", "exporting", "cancel_export"],
  ];
  const seen = [];
  for (const [key, from, then, command] of cases) {
    const { page, errors, close, progress } = await countedFromTheKeyboard();
    await progress(COUNTING);
    await page.clock.runFor(100);
    await page.getByText("3 of 6 files").waitFor();
    // Well past a double press since the page gave the button the focus.
    await page.clock.runFor(600);
    if (from === "Scan settings") await page.getByRole("button", { name: "Scan settings" }).focus();
    else await page.locator('.tree-row[data-node="root"]').focus();
    await page.keyboard.press(key);
    assert.equal(await focused(page), "Stop scan", `${key} from ${from}`);
    if (then === "exporting") {
      // The position, the bar and the tree go; the button stays where it is.
      await progress({ phase: "exporting", filesFound: 6, filesProcessed: 6, discoveryFinished: true, discoveryCoverage: "complete" });
      await page.clock.runFor(100);
      await page.getByRole("button", { name: "Stop automatic export" }).waitFor();
    }
    // A deliberate press 100 ms after reaching the button; into the export,
    // past a double press, so that only the focus decides.
    await page.clock.runFor(then === "exporting" ? 600 : 100);
    await page.keyboard.press("Enter");
    await page.waitForFunction((c) => window.__calls.some((x) => x.command === c), command, { timeout: 3000 }).catch(() => {});
    seen.push([key, from, then, await focused(page), (await calls(page, "cancel_scan")).length, (await calls(page, "cancel_export")).length]);
    assert.deepEqual(errors, [], `${key} from ${from}`);
    await close();
  }
  assert.deepEqual(seen, cases.map(([key, from, then, command]) => [
    key, from, then, then === "exporting" ? "Stop automatic export" : "Stop scan", command === "cancel_scan" ? 1 : 0, command === "cancel_export" ? 1 : 0,
  ]));
});

/** Files "file-<n>.pdf" from `offset`, `total` in all, `limit` (default 200) a page. */
function numberedFiles(args) {
  const q = args.request.query;
  const offset = q.offset ?? 0;
  const total = q.directChildren ? 0 : 450;
  const n = Math.max(0, Math.min(q.limit ?? 200, total - offset));
  const records = Array.from({ length: n }, (_, i) => ({ recordIndex: offset + i + 1, fileId: offset + i + 1, recordType: "file", kind: "file",
    relativePath: `files/file-${String(offset + i + 1).padStart(3, "0")}.pdf`, status: "ok", warnings: [], metrics: {} }));
  return { offset, total, nextOffset: offset + n < total ? offset + n : null, records };
}

/** The scripted services' saved scan, opened in the report; `handlers` replace the defaults. */
async function scriptedReport(handlers = {}) {
  const opened = await openScripted(browser, {
    handlers: {
      intake_state: () => ({ defaults: { extensionProfile: { version: 1, rules: [{ extension: "dwg", handling: { kind: "onePage" } }] } }, recents: [] }),
      choose: () => "/r/scan.quillmere",
      open_scan: new Function(`return ${JSON.stringify(savedScan())};`),
      scan_report: new Function(`return ${JSON.stringify(ledger())};`),
      report_types: () => ({ total: 1, nextOffset: null, records: [{ extension: "dwg", files: 1, pageCountedFiles: 0, pageUncountedFiles: 1, pageProfileUnknownFiles: 0 }] }),
      query_saved_files: numberedFiles,
      ...handlers,
    },
  });
  await opened.page.getByRole("button", { name: "Open saved scan" }).first().click();
  await opened.page.waitForFunction(() => document.querySelector(".qmw-app")?.dataset.phase === "completed");
  return opened;
}

/** A paging button that waits: its name, whether it is marked unavailable, the range beside it. */
const waiting = (page) =>
  page.evaluate(`[(${focusName.toString()})(), document.activeElement?.getAttribute("aria-disabled") ?? "",
    document.activeElement?.closest(".paging")?.querySelector("span")?.textContent ?? ""]`);

/** Shift+Tab to the other paging button, unavailable while the page is read, Enter on it, and Tab back. */
async function pressBeside(page) {
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
}

/**
 * Enter on the focused Next button, whose read `command` waits: what the
 * waiting button shows (waiting), then, past a press of the other button
 * (pressBeside) and the last page's answer, where the focus settles once
 * `lastShown` is there; then the same for Previous, back to the first page.
 * What it sees, as `paged` states it.
 */
async function thereAndBack(page, command, [lastPage, lastShown], [firstPage, firstShown]) {
  const seen = [];
  for (const [answer, shown, between] of [[lastPage, lastShown, () => pressBeside(page)], [firstPage, firstShown, async () => {}]]) {
    const other = /^Next/.test(await focused(page)) ? "Previous" : "Next";
    await page.keyboard.press("Enter");
    await page.waitForFunction((c) => (window.__held[c] ?? []).length > 0, command);
    await drawn(page);
    seen.push(await waiting(page));
    await between();
    await release(page, command, answer);
    await page.getByText(shown, { exact: true }).waitFor({ timeout: 3000 }).catch(() => {});
    await page.waitForFunction(`(${focusName.toString()})()?.startsWith(${JSON.stringify(other)})`, null, { timeout: 3000 }).catch(() => {});
    seen.push(await focused(page));
    // Every read from here on waits.
    await page.evaluate(() => { window.__holdAll = true; });
  }
  return seen;
}

/** What thereAndBack sees of the paging buttons "Previous NOUN" and "Next NOUN" and the two ranges. */
const paged = (noun, firstShown, lastShown) =>
  [[`Next ${noun}`, "true", firstShown], `Previous ${noun}`, [`Previous ${noun}`, "true", lastShown], `Next ${noun}`];

// [the pressed control and what becomes of it, the steps (the focus names
// they see), what they see]. Each case opens its own page.
const HANDOFFS = [
  ["All files' Next files: read, then the last page; Previous files: read, then the first page", async () => {
    const { page, errors, close } = await scriptedReport({
      query_saved_files: (args) => (args.request.query.offset > 0 || window.__holdAll ? window.__hold("page") : window.__files(args)),
    });
    await page.evaluate(`window.__files = ${numberedFiles.toString()}`);
    await page.getByRole("tab", { name: "All files" }).click();
    await page.getByRole("button", { name: "Next files" }).focus();
    const lastPage = await page.evaluate(() => ({ ...window.__files({ request: { query: { offset: 200 } } }), nextOffset: null, total: 400 }));
    const firstPage = await page.evaluate(() => window.__files({ request: { query: { offset: 0 } } }));
    return [...(await thereAndBack(page, "page", [lastPage, "201–400 / 400"], [firstPage, "1–200 / 450"])), errors, close];
  }, paged("files", "1–200 / 450", "201–400 / 400")],
  ["Next groups: read, then the last page; Previous groups: read, then the first page", async () => {
    const first = Array.from({ length: 25 }, (_, i) => ({ contentSha256: String(i).padStart(64, "0"), sizeBytes: 100 + i, files: 2 }));
    const { page, errors, close } = await scriptedReport({
      saved_duplicate_groups: new Function("args", `
        if (args.offset > 0 || window.__holdAll) return window.__hold("groups");
        return { status: "complete", total: 30, nextOffset: 25, records: ${JSON.stringify(first)} };`),
    });
    await page.locator('summary[aria-label="More actions"]').click();
    await page.getByRole("button", { name: "Duplicates" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Next groups" }).focus();
    const rest = Array.from({ length: 5 }, (_, i) => ({ contentSha256: String(25 + i).padStart(64, "0"), sizeBytes: 125 + i, files: 2 }));
    const pages = [[{ status: "complete", total: 30, nextOffset: null, records: rest }, "Groups 26–30 of 30"], [{ status: "complete", total: 30, nextOffset: 25, records: first }, "Groups 1–25 of 30"]];
    return [...(await thereAndBack(page, "groups", ...pages)), errors, close];
  }, paged("groups", "Groups 1–25 of 30", "Groups 26–30 of 30")],
  ["the tree's Next in a folder: read, then the last page", async () => {
    const { page, errors, close } = await scriptedReport({
      // The scan's folder holds 120 files directly; its second page waits.
      query_saved_files: new Function("args", `
        const q = args.request.query;
        if (!q.directChildren || q.scope !== "files") return (${numberedFiles.toString()})(args);
        if (q.offset > 0) return window.__hold("branch");
        const records = Array.from({ length: 100 }, (_, i) => ({ recordIndex: 1000 + i, fileId: 1000 + i, recordType: "file", kind: "file",
          relativePath: "top-" + String(i).padStart(3, "0") + ".pdf", status: "ok", warnings: [], metrics: {} }));
        return { offset: 0, total: 120, nextOffset: 100, records };`),
    });
    const next = page.locator(".tree button", { hasText: /^Next in / });
    await next.focus();
    const names = [await focused(page), (await focused(page)).replace(/^Next/, "Previous")];
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window.__held.branch ?? []).length > 0);
    await drawn(page);
    const reading = await page.evaluate(`[(${focusName.toString()})() === ${JSON.stringify(names[0])}, document.activeElement?.getAttribute("aria-disabled")]`);
    const rest = Array.from({ length: 20 }, (_, i) => ({ recordIndex: 1100 + i, fileId: 1100 + i, recordType: "file", kind: "file",
      relativePath: `top-${100 + i}.pdf`, status: "ok", warnings: [], metrics: {} }));
    await release(page, "branch", { offset: 100, total: 120, nextOffset: null, records: rest });
    await page.locator(".tree-row", { hasText: "top-119" }).waitFor();
    await settled(page, names[1]);
    return [reading, (await focused(page)) === names[1], errors, close];
  }, [[true, "true"], true]],
  ["the tree's Retry of a folder's files that could not be read", async () => {
    const { page, errors, close } = await scriptedReport({
      query_saved_files: new Function("args", `
        const q = args.request.query;
        if (!q.directChildren || q.scope !== "files") return (${numberedFiles.toString()})(args);
        window.__branchReads = (window.__branchReads ?? 0) + 1;
        return window.__branchReads === 1 ? Promise.reject("Files could not be read") : new Promise(() => {});`),
    });
    await page.locator(".tree").getByRole("button", { name: "Retry" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".tree").getByRole("button", { name: "Retry" }).waitFor({ state: "detached" });
    await settled(page, "root");
    return [await focused(page), errors, close];
  }, ["root"]],
  ["the review's Next types: read, then the last page; Previous types: read, then the first page", async () => {
    const typed = (from, n) => Array.from({ length: n }, (_, i) => ({ extension: `e${from + i}`, files: 1, pageCountedFiles: 1, pageUncountedFiles: 0, pageProfileUnknownFiles: 0 }));
    const first = { total: 30, nextOffset: 25, records: typed(0, 25) };
    const { page, errors, close } = await scriptedReport({
      report_types: new Function("args", `return args.offset > 0 || window.__holdAll ? window.__hold("types") : ${JSON.stringify(first)};`),
    });
    await page.getByRole("button", { name: /^Review scan details/ }).click();
    const box = page.getByRole("dialog");
    await box.getByText("25 / 30").waitFor();
    await box.getByRole("button", { name: "Next types" }).focus();
    return [...(await thereAndBack(page, "types", [{ total: 30, nextOffset: null, records: typed(25, 5) }, "5 / 30"], [first, "25 / 30"])), errors, close];
  }, paged("types", "25 / 30", "5 / 30")],
  ["the review's Next files of an opened type: read, then the next page", async () => {
    const { page, errors, close } = await scriptedReport({
      query_saved_files: new Function("args", `
        const q = args.request.query;
        if (q.scope === "coverage") return { offset: 0, total: 0, nextOffset: null, records: [] };
        // The type's list reads pages of its own size; the rollups read on unheld.
        return q.kinds && q.limit && q.offset > 0 ? window.__hold("type") : (${numberedFiles.toString()})(args);`),
    });
    await page.getByRole("button", { name: /^Review scan details/ }).click();
    const box = page.getByRole("dialog");
    await box.getByRole("button", { name: ".dwg", exact: true }).click();
    await box.getByText("1–100 / 450").waitFor();
    await box.getByRole("button", { name: "Next files" }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window.__held.type ?? []).length > 0);
    await drawn(page);
    const reading = await waiting(page);
    await release(page, "type", await page.evaluate(`(${numberedFiles.toString()})({ request: { query: { offset: 100, limit: 100 } } })`));
    await box.getByText("101–200 / 450").waitFor();
    await drawn(page);
    return [reading, await focused(page), errors, close];
  }, [["Next files", "true", "1–100 / 450"], "Next files"]],
  ["the review's Next files at every press, then the last page", async () => {
    const { page, errors, close } = await scriptedReport();
    await page.getByRole("button", { name: "Find files" }).click();
    const box = page.getByRole("dialog");
    await box.getByRole("button", { name: "Next files" }).focus();
    const seen = [];
    for (const shown of ["101–200 / 450", "201–300 / 450", "301–400 / 450", "401–450 / 450"]) {
      await page.keyboard.press("Enter");
      // A press that reached no button turns no page.
      if (!(await box.getByText(shown).waitFor({ timeout: 3000 }).then(() => true, () => false))) break;
      await drawn(page);
      seen.push(await focused(page));
    }
    return [...seen, errors, close];
  }, ["Next files", "Next files", "Next files", "Previous files"]],
  ["Stop scan while its stop is asked for", async () => {
    const { page, errors, close, progress } = await countedFromTheKeyboard();
    await setHandlers(page, { cancel_scan: () => window.__hold("cancel_scan") });
    await progress(COUNTING);
    await page.clock.runFor(700);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window.__held.cancel_scan ?? []).length > 0);
    await drawn(page);
    return [await focused(page), errors, close];
  }, ["Stop scan"]],
  ["a live tree row that the scan moves past", async () => {
    const { page, errors, close, progress } = await countedFromTheKeyboard();
    await progress({ ...COUNTING, activePath: "/cases/A/sub/a.pdf" });
    await page.clock.runFor(100);
    await page.locator('.tree-row[data-node="live:cases/A/sub/a.pdf"]').focus();
    await progress({ ...COUNTING, activePath: "/cases/A/b.pdf" });
    await page.clock.runFor(100);
    await page.locator('.tree-row[data-node="live:cases/A/b.pdf"]').waitFor();
    await settled(page, "root");
    return [await focused(page), errors, close];
  }, ["root"]],
  ["Export while its folder chooser is open, and once it is dismissed", async () => {
    const { page, errors, close } = await scriptedReport({ choose: (args) => (args.kind === "export" ? window.__hold("choose") : "/r/scan.quillmere") });
    await page.getByRole("button", { name: "Export", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window.__held.choose ?? []).length > 0);
    await drawn(page);
    const open = await focused(page);
    await release(page, "choose", null);
    await page.getByRole("button", { name: "Export", exact: true }).and(page.locator(":not([aria-disabled])")).waitFor();
    await drawn(page);
    return [open, await focused(page), errors, close];
  }, ["Export", "Export"]],
  ["Results folder while its folder chooser is open, and once it answers", async () => {
    const { page, errors, close } = await openScripted(browser, {
      handlers: { intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }), choose: () => window.__hold("choose") },
    });
    await page.getByRole("button", { name: "Scan settings" }).click();
    await page.getByRole("dialog").locator('.settings-row[data-focus="scanning"]').click();
    const row = page.getByRole("dialog").locator('.settings-row[data-focus="destination"]');
    await row.focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => (window.__held.choose ?? []).length > 0);
    await drawn(page);
    const open = await focused(page);
    await release(page, "choose", "/cases/Results");
    await row.getByText("Results", { exact: true }).waitFor();
    await drawn(page);
    return [open, await focused(page), errors, close];
  }, ["Results folder", "Results folder"]],
  [".dwg in By type", async () => {
    const { page, errors, close } = await scriptedReport();
    await page.getByRole("tab", { name: "By type" }).click();
    await page.getByRole("button", { name: ".dwg", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Clear type filter .dwg" }).waitFor();
    await settled(page, "All files");
    return [await focused(page), errors, close];
  }, ["All files"]],
  ["the pane's close button", async () => {
    const { page, errors, close } = await scriptedReport();
    await page.locator(".inspector .pane-close").focus();
    await page.keyboard.press("Enter");
    await page.locator(".inspector").waitFor({ state: "detached" });
    await settled(page, "Show inspector");
    return [await focused(page), errors, close];
  }, ["Show inspector"]],
  ["Cancel of the pane's Set pages… form", async () => {
    const { page, errors, close } = await servicePage("site.dwg");
    await page.locator(".inspector").getByRole("button", { name: "Set pages…" }).click();
    await page.locator(".inspector .pane-form").getByRole("button", { name: "Cancel" }).focus();
    await page.keyboard.press("Enter");
    await page.locator(".inspector .pane-form").waitFor({ state: "detached" });
    await settled(page, "site.dwg");
    return [await focused(page), errors, close];
  }, ["site.dwg"]],
  ["Edit .dwg rule", async () => {
    const { page, errors, close } = await scriptedReport();
    await page.getByRole("button", { name: "Scan settings" }).click();
    const box = page.getByRole("dialog");
    await box.locator('.settings-row[data-focus="rules"]').click();
    await box.getByRole("button", { name: "Edit .dwg rule" }).focus();
    await page.keyboard.press("Enter");
    await box.getByRole("form", { name: "File type rule" }).waitFor();
    await settled(page, "File type");
    return [await focused(page), errors, close];
  }, ["File type"]],
];

test("a pressed control that goes or waits hands the focus to what replaces it, else the view's heading or root row, or keeps it", async () => {
  const seen = [];
  for (const [name, steps] of HANDOFFS) {
    const observed = await steps();
    const close = observed.pop();
    const errors = observed.pop();
    seen.push([name, ...observed]);
    assert.deepEqual(errors, [], name);
    await close();
  }
  assert.deepEqual(seen, HANDOFFS.map(([name, , expected]) => [name, ...expected]));
});

/** A damaged PDF to retry and a drawing to correct. */
const RECORDS = [
  { recordIndex: 1, fileId: 1, recordType: "file", kind: "file", relativePath: "plans/broken.pdf", status: "damaged", warnings: [], metrics: {} },
  { recordIndex: 2, fileId: 2, recordType: "file", kind: "file", relativePath: "plans/site.dwg", status: "unsupported", warnings: [], metrics: {} },
];

/** A key pressed twice at once. */
const TWICE = {
  "Enter Enter": async (page) => {
    await page.keyboard.press("Enter");
    await page.keyboard.press("Enter");
  },
  "Space Space": async (page) => {
    await page.keyboard.press("Space");
    await page.keyboard.press("Space");
  },
};

test("Enter twice, Space twice or Enter held on Retry and on each correction sends the command once and no stop", async () => {
  // [row, action, its command]
  const actions = [["broken.pdf", "Retry", "retry_saved"], ["site.dwg", "Count as 1 page", "saved_correction"], ["site.dwg", "Do not count", "saved_correction"]];
  const presses = {
    ...TWICE,
    // Held past a double press: the key's repeats still come to the stop.
    "Enter held": async (page) => {
      for (let i = 0; i < 4; i++) await page.keyboard.down("Enter");
      await page.getByRole("button", { name: "Stop retry" }).waitFor();
      await page.clock.runFor(600);
      for (let i = 0; i < 3; i++) await page.keyboard.down("Enter");
      await page.keyboard.up("Enter");
    },
  };
  const seen = [];
  for (const [row, action, command] of actions) {
    for (const [how, press] of Object.entries(presses)) {
      // The revision runs until it is stopped; the clock moves only when the test moves it.
      const { page, errors, close } = await openHeldRevisions(browser, RECORDS, "Export cancelled", { clock: "paused" });
      await page.getByRole("button", { name: "Find files" }).click();
      const box = page.getByRole("dialog");
      await box.getByRole("button", { name: row }).click();
      await box.getByRole("button", { name: action, exact: true }).focus();
      await press(page);
      await box.getByRole("button", { name: "Stop retry" }).waitFor();
      await settled(page, "Stop retry");
      seen.push([action, how, await focused(page), (await calls(page, command)).length, (await calls(page, "cancel_revision")).length]);
      assert.deepEqual(errors, [], `${action}, ${how}`);
      await close();
    }
  }
  assert.deepEqual(seen, actions.flatMap(([, action]) => Object.keys(presses).map((how) => [action, how, "Stop retry", 1, 0])));
});

test("Stop retry, given the focus by the page, acts at the first press once the user has Tabbed away and back", async () => {
  const { page, errors, close } = await openHeldRevisions(browser, RECORDS, "Retry stopped", { clock: "paused" });
  await page.getByRole("button", { name: "Find files" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: "broken.pdf" }).click();
  await box.getByRole("button", { name: "Retry", exact: true }).focus();
  await page.keyboard.press("Enter");
  await settled(page, "Stop retry");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await focused(page), "Stop retry");
  await page.clock.runFor(100);
  await page.keyboard.press("Enter");
  await box.getByText("Retry stopped").waitFor({ timeout: 3000 }).catch(() => {});
  assert.deepEqual([(await calls(page, "retry_saved")).length, (await calls(page, "cancel_revision")).length], [1, 1]);
  assert.deepEqual(errors, []);
  await close();
});

// The presses of a double press: at once, or the second a moment later.
const DOUBLE = {
  ...TWICE,
  "Enter, Enter 300 ms later": async (page) => {
    await page.keyboard.press("Enter");
    await page.clock.runFor(300);
    await page.keyboard.press("Enter");
  },
};

test("a second press of Retry duplicate groups or of Export never stops what the first started", async () => {
  // [the control, the first read's answer, what the press starts, the focus after, the commands to count]
  const controls = [
    ["Retry duplicate groups", "saved_duplicate_groups", "Stop reading", ["saved_duplicate_groups", "cancel_read"]],
    ["Export", "export_saved", "Stop export", ["export_saved", "cancel_export"]],
  ];
  const seen = [];
  for (const [control, command, stop, counted] of controls) {
    for (const [how, press] of Object.entries(DOUBLE)) {
      // The duplicate groups fail once, then their read runs on; the chooser
      // answers at once and the export runs on.
      const { page, errors, close } = await openPage(browser, {
        clock: "paused",
        host: { document: savedScan(), ledger: ledger() },
        init: `const base = window.__answer;
          window.__answer = (c, a) => {
            if (c === "saved_duplicate_groups") return (window.__groups = (window.__groups ?? 0) + 1) === 1 ? Promise.reject("Duplicate groups could not be read") : new Promise(() => {});
            if (c === "export_saved") return new Promise(() => {});
            if (c === "choose" && a.kind === "export") return "/r/exports";
            return base(c, a);
          };`,
      });
      await openReport(page);
      if (control === "Export") {
        await page.getByRole("button", { name: "Export", exact: true }).and(page.locator(":not([disabled])")).focus();
      } else {
        await page.locator('summary[aria-label="More actions"]').click();
        await page.getByRole("button", { name: "Duplicates" }).click();
        await page.getByRole("dialog").getByRole("button", { name: control }).focus();
      }
      await press(page);
      await settled(page, stop);
      const counts = [];
      for (const c of counted) counts.push((await calls(page, c)).length);
      seen.push([control, how, await focused(page), ...counts]);
      assert.deepEqual(errors, [], `${control}, ${how}`);
      await close();
    }
  }
  assert.deepEqual(seen, controls.flatMap(([control, , stop]) => Object.keys(DOUBLE).map((how) => [control, how, stop, control === "Export" ? 1 : 2, 0])));
});

test("Keep working, Escape or a click outside the close confirmation gives the focus back: to its control, else the root row, else the main region", async () => {
  // [how the confirmation goes, on a report, the focus before it came]
  const cases = [
    ["Keep working", true, "Scan settings"],
    ["Escape", true, "Scan settings"],
    ["a click outside", true, "Scan settings"],
    ["Keep working", true, "body"],
    ["Escape", false, "body"],
  ];
  const answers = {
    "Keep working": (page) => page.getByRole("dialog").getByRole("button", { name: "Keep working" }).click(),
    Escape: (page) => page.keyboard.press("Escape"),
    "a click outside": (page) => page.mouse.click(4, 4),
  };
  const seen = [];
  for (const [how, report, before] of cases) {
    const { page, errors, close } = await openPage(browser, { host: report ? { document: savedScan(), ledger: ledger() } : {} });
    if (report) {
      await openReport(page);
      await page.locator('.tree-row[data-node="root"]').waitFor();
    }
    if (before === "body") await page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement)?.blur());
    else await page.getByRole("button", { name: before, exact: true }).focus();
    await page.evaluate(() => window.__emit("active-close", "window"));
    await page.getByRole("dialog", { name: "Stop and close?" }).waitFor();
    await answers[how](page);
    await page.getByRole("dialog").waitFor({ state: "detached" });
    const expected = before === "body" ? (report ? "root" : "#workspace-main") : before;
    await settled(page, expected);
    seen.push([how, before, await focused(page)]);
    assert.deepEqual(errors, [], `${how}, ${before}`);
    await close();
  }
  assert.deepEqual(seen, cases.map(([how, report, before]) => [how, before, before === "body" ? (report ? "root" : "#workspace-main") : before]));
});

// The services of a scan of three files, answering as the command service
// does: the file lists filtered by scope, search, kinds and record index;
// a correction rewrites its record in place, a retry appends it as a new
// record; retry_saved answers null (the folder chooser dismissed) while
// `window.__dismiss` is set; a revision waits while `window.__holdRevision`
// is set, until `window.__releaseRevision()`.
const SERVICE = `
  window.__records = [
    { recordIndex: 1, fileId: 1, recordType: "file", kind: "file", relativePath: "plans/broken.pdf", status: "damaged", warnings: [], metrics: {} },
    { recordIndex: 2, fileId: 2, recordType: "file", kind: "file", relativePath: "plans/site.dwg", status: "unsupported", warnings: [], metrics: {} },
    { recordIndex: 3, fileId: 3, recordType: "file", kind: "file", relativePath: "letters/locked.pdf", status: "passwordRequired", warnings: [], metrics: {} },
  ];
  window.__revision = 0;
  const base = window.__answer;
  const held = (value) => window.__holdRevision ? new Promise((done) => { window.__releaseRevision = () => done(value()); }) : value();
  const revised = () => {
    window.__revision += 1;
    const d = window.__data.document;
    return { ...d, documentToken: "t" + window.__revision, info: { ...d.info, revision: window.__revision } };
  };
  window.__answer = (c, a) => {
    const r = a.request;
    if (c === "saved_correction") return held(() => {
      const at = window.__records.findIndex((x) => x.recordIndex === r.recordIndex);
      const old = window.__records[at];
      const pageCount = { pages: Number(r.decision.pages ?? 0), basis: "assigned", method: "assigned", methodVersion: "1", profile: {}, limitations: [], supporting: {} };
      window.__records[at] = { ...old, correction: r.decision, originalResult: old, ...(r.decision.kind === "assigned" ? { pageCount } : {}) };
      return revised();
    });
    if (c === "retry_saved") return held(() => {
      if (window.__dismiss) return null;
      const old = window.__records.find((x) => x.recordIndex === r.recordIndex);
      window.__records = window.__records.filter((x) => x !== old);
      const next = window.__records.length + 2;
      window.__records.push({ ...old, recordIndex: next, fileId: next, status: "ok", originalResult: old,
        pageCount: { pages: 4, basis: "counted", method: "pdf-document", methodVersion: "1", profile: {}, limitations: [], supporting: {} } });
      return revised();
    });
    if (c === "cancel_revision") return null;
    return base(c, a);
  };`;

/** The file lists of SERVICE: saved::Page of the query. */
function files(q) {
  const ext = (r) => r.relativePath.slice(r.relativePath.lastIndexOf(".") + 1);
  const records = window.__records
    .filter((r) => q.recordIndex === undefined || r.recordIndex === Number(q.recordIndex))
    .filter((r) => !q.search || r.relativePath.toLowerCase().includes(q.search.toLowerCase()))
    .filter((r) => !q.kinds || q.kinds.includes(ext(r)))
    .filter((r) => q.scope !== "review" || (r.status !== "ok" && !r.correction))
    .sort((a, b) => a.relativePath.split("/").pop().localeCompare(b.relativePath.split("/").pop()));
  return { offset: q.offset ?? 0, total: records.length, nextOffset: null, records };
}

const TYPES = {
  total: 2,
  nextOffset: null,
  records: [
    { extension: "dwg", files: 1, pageCountedFiles: 0, pageUncountedFiles: 1, pageProfileUnknownFiles: 0 },
    { extension: "pdf", files: 2, pageCountedFiles: 0, pageUncountedFiles: 2, pageProfileUnknownFiles: 0 },
  ],
};

/** The report of SERVICE, in "All files", `name` picked from the keyboard. */
async function servicePage(name) {
  const opened = await openPage(browser, { width: 1280, host: { document: savedScan(), ledger: ledger(), files, types: TYPES }, init: SERVICE });
  const { page } = opened;
  await openReport(page);
  await page.getByRole("tab", { name: "All files" }).click();
  if (name) await pick(page, name);
  return opened;
}

/** Picks a row of All files from the keyboard; its pane shows. */
async function pick(page, name) {
  await page.locator(".file-table button.file-name", { hasText: name }).focus();
  await page.keyboard.press("Enter");
  await page.locator(".inspector .inspector-pane h3", { hasText: name }).waitFor();
}

test("in the pane an unlock or a retry whose folder chooser is dismissed says why, keeps the form and its password or the focus on Retry; the focus stays in the pane while it runs", async () => {
  const pane = (page) => page.locator(".inspector");
  // The unlock: typed, sent from its button, dismissed.
  const { page, errors, close } = await servicePage("locked.pdf");
  await page.evaluate(() => { window.__dismiss = true; window.__holdRevision = true; });
  await pane(page).getByRole("button", { name: "Unlock PDF" }).focus();
  await page.keyboard.press("Enter");
  await page.keyboard.type("orchard-lantern");
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "Unlock");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => typeof window.__releaseRevision === "function");
  await settled(page, "Stop");
  assert.equal(await focused(page), "Stop", "the unlock runs");
  assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".inspector")), true);
  await page.evaluate(() => window.__releaseRevision());
  await pane(page).getByRole("alert").filter({ hasText: "Unlock needs the scan's folder" }).waitFor();
  await settled(page, "PDF Password");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "inspector-form-value", "the focus in the password field");
  assert.equal(await pane(page).getByLabel("PDF Password").inputValue(), "orchard-lantern");
  assert.deepEqual((await calls(page, "retry_saved")).map((c) => c.request.password), ["orchard-lantern"]);
  assert.equal((await calls(page, "cancel_revision")).length, 0);
  await screenshots(page, "keyboard-place-unlock-dismissed");

  // The retry: pressed, dismissed.
  await page.evaluate(() => { window.__releaseRevision = undefined; });
  await pick(page, "broken.pdf");
  await pane(page).getByRole("button", { name: "Retry", exact: true }).focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => typeof window.__releaseRevision === "function");
  await settled(page, "broken.pdf");
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("pane-title")), true, "the retry runs: the pane's heading");
  await page.evaluate(() => window.__releaseRevision());
  await pane(page).getByRole("alert").filter({ hasText: "Retry needs the scan's folder" }).waitFor();
  await settled(page, "Retry");
  assert.equal(await focused(page), "Retry");
  assert.equal((await calls(page, "retry_saved")).length, 2);

  // The message belongs to that record's pane: another record's, or the
  // same one picked again, shows none, and the picked row is the pane's.
  for (const name of ["site.dwg", "broken.pdf"]) {
    await pick(page, name);
    const shown = await page.evaluate(() => ({
      messages: [...document.querySelectorAll(".inspector [role=alert]")].map((el) => el.textContent),
      picked: [...document.querySelectorAll(".file-table tr.picked .file-title")].map((el) => el.textContent),
    }));
    assert.deepEqual(shown, { messages: [], picked: [name] }, name);
  }
  assert.deepEqual(errors, []);
  await close();
});

test("in the review an unlock whose folder chooser is dismissed says why under its field and keeps the password; a retry says why in the dialog", async () => {
  const { page, errors, close } = await servicePage();
  await page.evaluate(() => { window.__dismiss = true; });
  await page.getByRole("button", { name: "Find files" }).click();
  const box = page.getByRole("dialog");
  await box.getByRole("button", { name: "locked.pdf" }).click();
  await box.getByRole("button", { name: "Unlock", exact: true }).click();
  await settled(page, "Password");
  await page.keyboard.type("orchard-lantern");
  await page.keyboard.press("Enter");
  await box.locator(".password-error", { hasText: "Unlock needs the scan's folder" }).waitFor();
  await settled(page, "Password");
  assert.equal(await focused(page), "Password");
  assert.equal(await box.getByLabel("Password").inputValue(), "orchard-lantern");
  await box.getByRole("button", { name: "Cancel" }).click();
  await box.getByRole("button", { name: "broken.pdf" }).click();
  await box.getByRole("button", { name: "Retry", exact: true }).click();
  await box.locator(".dialog-error", { hasText: "Retry needs the scan's folder" }).waitFor();
  assert.deepEqual((await calls(page, "retry_saved")).map((c) => c.request.password ?? null), ["orchard-lantern", null]);
  assert.deepEqual(errors, []);
  await close();
});

test("a correction or a retry from the pane keeps the search and the type filter, and the record: shown in the pane, its row focused", async () => {
  // [case, the type, the search, the file, the action, what the pane shows after it]
  const cases = [
    ["a correction keeps the record's index", "dwg", "site", "site.dwg", "Count as 1 page", "Undo adjustment"],
    ["a retry gives it a new one", "pdf", "broken", "broken.pdf", "Retry", "Counted"],
  ];
  for (const [name, type, search, file, action, after] of cases) {
    const { page, errors, close } = await servicePage();
    await page.getByRole("tab", { name: "By type" }).click();
    await page.getByRole("button", { name: `.${type}`, exact: true }).click();
    await page.getByRole("button", { name: `Clear type filter .${type}` }).waitFor();
    await page.getByLabel("Filter files in scan").fill(search);
    await page.waitForFunction((f) => document.querySelectorAll(".file-table button.file-name").length === 1 && document.querySelector(".file-table .file-title")?.textContent === f, file);
    await pick(page, file);
    await page.locator(".inspector").getByRole("button", { name: action, exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => window.__revision === 1);
    await settled(page, `row ${file}`);
    assert.equal(await focused(page), `row ${file}`, name);
    assert.equal(await page.getByLabel("Filter files in scan").inputValue(), search, name);
    assert.equal(await page.getByRole("button", { name: `Clear type filter .${type}` }).count(), 1, name);
    assert.equal(await page.locator(".inspector .inspector-pane h3").textContent(), file, name);
    const shown = after === "Counted" ? page.locator(".inspector .status-pill", { hasText: after }) : page.locator(".inspector").getByRole("button", { name: after });
    assert.equal(await shown.count(), 1, `${name}: ${after}`);
    assert.equal(await page.locator(".file-table tr.picked").count(), 1, `${name}: the row picked`);
    const listed = (await calls(page, "query_saved_files")).map((c) => c.request.query).filter((q) => q.limit === undefined).pop();
    assert.deepEqual([listed.search, listed.kinds], [search, [type]], `${name}: the new revision listed with the filters`);
    assert.deepEqual(errors, [], name);
    await close();
  }
});
