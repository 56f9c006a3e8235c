// Where the focus goes from the keyboard, in Debian's Chromium: after the
// settings dialog closes (from each of its openers, by Escape and by its
// close button), after the file pane's actions in All files, while a retry
// or correction runs in the review, in the review's own find view, and the
// ring of the root row that takes the focus after a retry. Screenshots go
// to $QUILLMERE_ARTIFACTS as focus-<view>-<width>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/focus.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, ledger, openHeldRevisions, openPage, openReport, openSample, savedScan, screenshots } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** What holds the focus: a tree row's node, else the control's name or text, else "body". */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return el.getAttribute("data-node") ?? el.getAttribute("aria-label") ?? el.textContent?.trim() ?? el.tagName;
  });

/** The sample's stopped scan in the report, its tree drawn. */
async function sample() {
  const opened = await openSample(browser, "?case=partial");
  await opened.page.locator(".tree-row").nth(1).waitFor();
  return opened;
}

/** Picks a record of All files from the keyboard. */
async function pickFile(page, name) {
  await page.getByRole("tab", { name: "All files" }).click();
  const button = page.locator(".file-table button.file-name", { hasText: name });
  await button.focus();
  await page.keyboard.press("Enter");
  await page.locator(".inspector .inspector-pane h3", { hasText: name }).waitFor();
}

// [opener, the page to open it on, the steps, the focused element once the dialog closed]
const SETTINGS_OPENERS = [
  ["the toolbar", "report", (page) => page.getByRole("button", { name: "Scan settings" }).click(), "Scan settings"],
  ["an editor opened from the list", "report", async (page) => {
    await page.getByRole("button", { name: "Scan settings" }).click();
    await page.getByRole("dialog").locator('.settings-row[data-focus="editor-text"]').click();
    await page.getByRole("dialog").getByRole("heading", { name: "Text" }).waitFor();
  }, "Scan settings"],
  ["a start-page chip", "home", (page) => page.getByRole("button", { name: "Word: Text estimate" }).click(), "Word: Text estimate"],
  ["the pane's rule button", "report", async (page) => {
    await pickFile(page, "Drawing.dwg");
    await page.locator(".inspector").getByRole("button", { name: "Rule for .dwg" }).click();
  }, "Rule for .dwg"],
];

test("closing the settings by Escape or by its close button gives the focus back to what opened them", async () => {
  const seen = [];
  for (const [opener, where, open, expected] of SETTINGS_OPENERS) {
    for (const how of ["Escape", "close button"]) {
      const { page, errors, close } = where === "home" ? await openPage(browser) : await sample();
      await open(page);
      await page.getByRole("dialog").waitFor();
      if (how === "Escape") await page.keyboard.press("Escape");
      else await page.getByRole("dialog").getByRole("button", { name: "Close details" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      seen.push([opener, how, await focused(page)]);
      assert.deepEqual(errors, [], `${opener}, ${how}`);
      await close();
    }
  }
  assert.deepEqual(seen, SETTINGS_OPENERS.flatMap(([opener, , , expected]) => [[opener, "Escape", expected], [opener, "close button", expected]]));
});

// [action, the file, what its form takes (then Enter)]
const PANE_ACTIONS = [
  ["Count as 1 page", "Drawing.dwg", null],
  ["Do not count", "Notes.txt", null],
  ["Set pages…", "Drawing.dwg", "4"],
  ["Unlock PDF", "Protected attachment.pdf", "orchard-lantern"],
];

/**
 * Runs a pane action from the keyboard on a picked file of All files and
 * returns what holds the focus once the new revision is drawn (a row's file
 * name, else the text of the focused element) and whether the page stood
 * still. The browser's own scroll anchoring is off, so that only the page
 * could move it.
 */
async function paneAction(page, action, name, typed) {
  await page.setViewportSize({ width: 1100, height: 500 });
  await pickFile(page, name);
  await page.locator(".inspector").getByRole("button", { name: action, exact: true }).focus();
  const before = await page.evaluate(() => {
    document.documentElement.style.overflowAnchor = "none";
    return window.scrollY;
  });
  await page.keyboard.press("Enter");
  if (typed !== null) {
    // Set pages… starts with the file's count: replaced.
    await page.keyboard.press("Control+A");
    await page.keyboard.type(typed);
    await page.keyboard.press("Enter");
  }
  // The new revision drawn: the focus on the record's row, or on the
  // heading of the scan's pane when the record is gone.
  await page.waitForFunction(() => {
    const el = document.activeElement;
    return el?.classList.contains("file-name") || (el?.classList.contains("pane-title") && el.textContent === "Scan overview");
  }, null, { timeout: 10000 }).catch(() => {});
  await page.waitForFunction(() => !document.querySelector(".file-table")?.textContent?.includes("Loading files"));
  const label = await page.evaluate(() => {
    const el = document.activeElement;
    return el?.classList.contains("file-name") ? el.querySelector(".file-title")?.textContent : el === document.body ? "body" : el?.textContent?.trim();
  });
  // Where it stood, unless the page became shorter than that (the pane
  // kept the file, which now offers fewer actions).
  const after = await page.evaluate(() => ({ y: window.scrollY, end: document.documentElement.scrollHeight - window.innerHeight }));
  return [label, after.y === Math.min(before, after.end)];
}

test("after a pane action in All files the focus is on the record's row, else on the pane's heading, and the page stays where it stood", async () => {
  const seen = [];
  for (const [action, name, typed] of PANE_ACTIONS) {
    const { page, errors, close } = await sample();
    seen.push([action, ...(await paneAction(page, action, name, typed))]);
    assert.deepEqual(errors, [], action);
    await close();
  }
  assert.deepEqual(seen, PANE_ACTIONS.map(([action, name]) => [action, name, true]));

  // The new revision no longer lists the file: the pane's heading.
  const record = { recordIndex: 2, fileId: 2, recordType: "file", kind: "file", relativePath: "plans/site.dwg", status: "unsupported", warnings: [], metrics: {} };
  const { page, errors, close } = await openPage(browser, {
    width: 1100,
    host: { document: savedScan(), ledger: ledger(), files: new Function("q", `return { offset: 0, total: window.__revised ? 0 : 1, records: window.__revised ? [] : [${JSON.stringify(record)}] };`) },
    init: `const base = window.__answer;
      window.__answer = (c, a) => {
        if (c !== "saved_correction") return base(c, a);
        window.__revised = true;
        const d = window.__data.document;
        return { ...d, documentToken: "t1", info: { ...d.info, revision: 1 } };
      };`,
  });
  await openReport(page);
  assert.deepEqual(await paneAction(page, "Count as 1 page", "site.dwg", null), ["Scan overview", true]);
  assert.deepEqual(errors, []);
  await close();
});

/** A damaged PDF to retry and a drawing to correct, both held until released. */
const RECORDS = [
  { recordIndex: 1, fileId: 1, recordType: "file", kind: "file", relativePath: "plans/broken.pdf", status: "damaged", warnings: [], metrics: {} },
  { recordIndex: 2, fileId: 2, recordType: "file", kind: "file", relativePath: "plans/site.dwg", status: "unsupported", warnings: [], metrics: {} },
];

test("while a retry or a correction runs in the review the focus is on Stop retry, then back on the row's name", async () => {
  // [row, the action]
  const cases = [["broken.pdf", "Retry"], ["site.dwg", "Count as 1 page"]];
  for (const [row, action] of cases) {
    // The page's clock stands still but where the test moves it.
    const { page, errors, close } = await openHeldRevisions(browser, RECORDS, "Export cancelled", { clock: "paused" });
    await page.getByRole("button", { name: "Find files" }).click();
    const box = page.getByRole("dialog");
    await box.getByRole("button", { name: row }).click();
    await box.getByRole("button", { name: action, exact: true }).focus();
    await page.keyboard.press("Enter");
    await box.getByRole("button", { name: "Stop retry" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Stop retry", null, { timeout: 3000 }).catch(() => {});
    assert.equal(await focused(page), "Stop retry", `${action}: while it runs`);
    await screenshots(page, `focus-review-${action === "Retry" ? "retry" : "correction"}-running`);
    // A press later than a double press stops it.
    await page.clock.runFor(600);
    await page.keyboard.press("Enter");
    await box.locator(".dialog-error").waitFor();
    await page.waitForFunction((n) => document.activeElement?.getAttribute("aria-label") === n, row, { timeout: 3000 }).catch(() => {});
    assert.equal(await focused(page), row, `${action}: once it stopped`);
    assert.deepEqual(errors, [], action);
    await close();
  }
});

test("the review's own Find files focuses the find view's search field, and Escape from it goes back to what opened the review", async () => {
  const { page, errors, close } = await sample();
  const details = page.getByRole("button", { name: /^Review scan details/ });
  await details.focus();
  await page.keyboard.press("Enter");
  const box = page.getByRole("dialog");
  await box.locator(".review-title").waitFor();
  await box.getByRole("button", { name: "Find files" }).click();
  await box.getByRole("searchbox", { name: "Search files" }).waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Search files", null, { timeout: 3000 }).catch(() => {});
  await page.keyboard.type("Notes");
  assert.equal(await box.getByRole("searchbox", { name: "Search files" }).inputValue(), "Notes");
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });
  assert.match(await focused(page), /^Review scan details/);
  assert.deepEqual(errors, []);
  await close();
});

test("the root row that takes the focus after a retry shows its focus ring", async () => {
  const { page, errors, close } = await sample();
  await page.getByRole("button", { name: "1 folder unscanned" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Retry", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("data-node") === "root" && !document.querySelector("button.export")?.disabled);
  const root = page.locator('.tree-row[data-node="root"]');
  const ringed = await root.screenshot();
  await screenshots(page, "focus-root-after-retry");
  await page.evaluate(() => /** @type {HTMLElement} */ (document.activeElement).blur());
  assert.equal(await root.getAttribute("aria-selected"), "true");
  assert.notDeepEqual(await root.screenshot(), ringed, "the focused row looks other than the same row without the focus");
  assert.deepEqual(errors, []);
  await close();
});
