// While a dialog is open, everything outside the top dialog is inert: Tab
// and Shift+Tab go round inside it (never to the document itself, a stop
// without a visible focus) and no toolbar button behind it takes the focus
// or a press. Every dialog of the page, in Debian's Chromium. Screenshots go
// to $QUILLMERE_ARTIFACTS as modal-<dialog>-<width>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/modal.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openSample, screenshots } from "./page-host.mjs";
import { emit, openPage } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/**
 * Presses Tab 30 times, then Shift+Tab 30 times; returns the controls
 * outside the top dialog that took the focus, and "the document" for each
 * press after which no control held it (the focus outside the page).
 */
async function escapes(page) {
  await page.evaluate(() => {
    window.__outside = [];
    window.__watch = (e) => {
      const boxes = document.querySelectorAll(".dialog-content");
      const top = boxes[boxes.length - 1];
      const el = /** @type {Element} */ (e.target);
      if (!top || !top.contains(el)) window.__outside.push(`${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40)}"`);
    };
    document.addEventListener("focusin", window.__watch, true);
  });
  for (const key of ["Tab", "Shift+Tab"]) {
    for (let i = 0; i < 30; i++) {
      await page.keyboard.press(key);
      await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body || el === document.documentElement) window.__outside.push("the document");
      });
    }
  }
  return page.evaluate(() => {
    document.removeEventListener("focusin", window.__watch, true);
    return window.__outside;
  });
}

/** The toolbar's controls behind the dialog that take the focus or the pointer. */
const pressable = (page) =>
  page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll(".skip-link, .app-header button, .app-header summary, .app-header select")) {
      const r = el.getBoundingClientRect();
      el.focus();
      const focused = document.activeElement === el;
      const hit = r.width > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
      if (focused || hit) found.push((el.getAttribute("aria-label") ?? el.textContent ?? "").trim());
    }
    return found;
  });

/** The sample's stopped scan in the report, its tree drawn. */
async function sample() {
  const opened = await openSample(browser, "?case=partial");
  await opened.page.locator(".tree-row").nth(1).waitFor();
  return opened;
}

const settingsRow = (page, id) => page.getByRole("dialog").locator(`.settings-row[data-focus="${id}"]`).click();
const openSettings = (page) => page.getByRole("button", { name: "Scan settings" }).click();
// [dialog, the steps that open it over the sample's report]
const OPENERS = [
  ["settings", (page) => openSettings(page)],
  ...["scanning", "editor-performance", "editor-word", "editor-spreadsheet", "editor-presentation", "editor-image", "editor-text", "editor-delimited", "rules", "archives"]
    .map((id) => [`settings-${id}`, async (page) => {
      await openSettings(page);
      await settingsRow(page, id);
    }]),
  ["review", (page) => page.getByRole("button", { name: /^Review scan details/ }).click()],
  ["find", (page) => page.getByRole("button", { name: "Find files" }).click()],
  ["duplicates", async (page) => {
    await page.locator('summary[aria-label="More actions"]').click();
    await page.getByRole("button", { name: "Duplicates", exact: true }).click();
  }],
  ["details", async (page) => {
    await page.getByRole("tab", { name: "All files" }).click();
    await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
    await page.locator(".inspector").getByRole("button", { name: "Full file details & sheets" }).click();
  }],
  ["pane-settings", async (page) => {
    await page.getByRole("tab", { name: "All files" }).click();
    await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
    await page.locator(".inspector").getByRole("button", { name: "Rule for .dwg" }).click();
  }],
  // Over the review, which stands inert under them.
  ...[["details-over-review", "File details"], ["settings-over-review", "Scan settings"]].map(([name, control]) => [name, async (page) => {
    await page.getByRole("button", { name: /^Review scan details/ }).click();
    const review = page.locator(".dialog-overlay", { has: page.locator(".review-title") });
    await review.getByRole("button", { name: ".txt" }).click();
    await review.getByRole("button", { name: "Notes.txt" }).click();
    await review.getByRole("button", { name: control, exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll(".dialog-overlay").length === 2);
  }]),
];

test("every dialog of the report keeps Tab and Shift+Tab inside it, and nothing behind it can be pressed", async () => {
  const { page, errors, close } = await sample();
  const seen = [];
  for (const [name, open] of OPENERS) {
    await open(page);
    await page.getByRole("dialog").waitFor();
    await page.waitForFunction(() => document.activeElement?.closest(".dialog-content"));
    seen.push([name, await escapes(page), await pressable(page)]);
    if (name === "settings-editor-text" || name === "details-over-review") await screenshots(page, `modal-${name}`);
    // Closed again, the one under it too (from inside the page: a focus
    // that rests outside it takes Tab to come back).
    if (await page.evaluate(() => document.activeElement === document.body)) await page.keyboard.press("Tab");
    for (let n = await page.locator(".dialog-overlay").count(); n > 0; n--) {
      await page.keyboard.press("Escape");
      await page.waitForFunction((left) => document.querySelectorAll(".dialog-overlay").length < left, n);
    }
  }
  assert.deepEqual(seen, OPENERS.map(([name]) => [name, [], []]));
  assert.deepEqual(errors, []);
  await close();
});

test("the close confirmation and the Office restore keep the focus too; New scan behind the settings does nothing", async () => {
  const { page, errors, close } = await openPage(browser, {
    handlers: {
      office_status: () => ({ version: 1, state: "recoveryRequired", canRecover: true }),
      intake_state: () => ({ defaults: {}, recents: [] }),
    },
  });
  await page.getByRole("button", { name: "Restore Office settings" }).click();
  await page.getByRole("dialog", { name: "Restore Office settings" }).waitFor();
  assert.deepEqual([await escapes(page), await pressable(page)], [[], []], "Office restore");
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await emit(page, "active-close", "window");
  await page.getByRole("dialog", { name: "Stop and close?" }).waitFor();
  assert.deepEqual([await escapes(page), await pressable(page)], [[], []], "close confirmation");
  await screenshots(page, "modal-close");
  assert.deepEqual(errors, []);
  await close();

  // A folder that cannot be chosen: its refusal shows in the dialog, since the page behind is inert.
  const chooser = await openPage(browser, {
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
      choose: () => {
        throw "Output: /r/caf\uFFFD: Output path is not valid UTF-8";
      },
    },
  });
  await chooser.page.getByRole("button", { name: "Scan settings" }).click();
  await chooser.page.getByRole("dialog").locator('.settings-row[data-focus="scanning"]').click();
  await chooser.page.getByRole("dialog").locator('.settings-row[data-focus="destination"]').click();
  assert.equal(await chooser.page.getByRole("dialog").getByRole("alert").textContent(), "Output: /r/caf\uFFFD: Output path is not valid UTF-8");
  assert.deepEqual(chooser.errors, []);
  await chooser.close();

  // Enter on every control of the page behind the settings: the dialog stays and nothing starts.
  const report = await sample();
  await openSettings(report.page);
  await report.page.getByRole("dialog").getByRole("heading", { name: "Scan settings" }).waitFor();
  for (const label of ["New scan", "Export", "Find files", "Recent scans"]) {
    await report.page.evaluate((l) => [...document.querySelectorAll(".app-header button")].find((b) => b.textContent.trim() === l)?.focus(), label);
    await report.page.keyboard.press("Enter");
  }
  assert.equal(await report.page.getByRole("dialog", { name: "Scan settings" }).count(), 1);
  assert.equal(await report.page.$eval(".app-header", (h) => h.dataset.route), "report");
  assert.deepEqual(report.errors, []);
  await report.close();
});
