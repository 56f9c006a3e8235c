// The report from the keyboard, in Debian's Chromium: a dialog opened from
// "More actions" closes with Escape and gives the focus back to the menu;
// where the focus goes when a dialog closes; Escape stops a running retry
// or unlock; the settings dialog opens on its title; file details and
// settings opened from the review stand over it. Screenshots go to
// $QUILLMERE_ARTIFACTS as keyboard-<view>-<width>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/keyboard.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, calls, launch, openHeldRevisions, openSample, screenshots } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** The sample's saved scan, its tree drawn. */
async function sample(search = "", width = 1100) {
  const opened = await openSample(browser, search, width);
  await opened.page.locator(".tree-row").nth(1).waitFor();
  return opened;
}

/** What holds the focus: a tree row's node, else the control's name, else its class. */
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return el.getAttribute("data-node") ?? el.getAttribute("aria-label") ?? (el.id ? `#${el.id}` : el.textContent?.trim() || el.className);
  });

test("a dialog opened from More actions or the root inspector closes with Escape, the focus back where it was opened", async () => {
  const { page, errors, close } = await sample("?case=partial");
  const more = page.locator('summary[aria-label="More actions"]');
  const box = page.getByRole("dialog", { name: "Duplicate groups" });
  const openers = [
    ["More actions, by mouse", async () => {
      await more.click();
      await page.getByRole("button", { name: "Duplicates", exact: true }).click();
    }, "More actions"],
    ["More actions, by keyboard", async () => {
      await more.focus();
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Duplicates", exact: true }).focus();
      await page.keyboard.press("Enter");
    }, "More actions"],
    ["the root inspector", () => page.locator(".inspector").getByRole("button", { name: "Inspect duplicate groups" }).click(), "Inspect duplicate groups"],
  ];
  for (const [name, open, back] of openers) {
    await open();
    await box.getByText("Duplicate checking was off for this scan").waitFor();
    if (name === "More actions, by mouse") await screenshots(page, "keyboard-duplicates");
    assert.equal(await page.evaluate(() => !!document.activeElement?.closest(".dialog-content")), true, `${name}: the dialog has the focus`);
    assert.equal(await more.evaluate((m) => /** @type {HTMLDetailsElement} */ (m.parentElement).open), false, `${name}: the menu closed`);
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    assert.equal(await focused(page), back, name);
  }
  // A closed menu leaves Escape to the page: the review opened from the
  // summary closes with it while the menu's summary had the focus before.
  await more.focus();
  await page.getByRole("button", { name: "Review scan details" }).click();
  await page.getByRole("dialog").locator(".review-title").waitFor();
  await more.focus();
  await page.keyboard.press("Escape");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  assert.deepEqual(errors, []);
  await close();
});

// [case, the steps up to the close, whether Escape closes the dialog, the focused element after it]
const CLOSINGS = [
  ["the folder pane's review, the inspector hidden by a narrower window meanwhile: the folder's row", async (page) => {
    await page.locator('.tree-row[data-node=\'folder:["Reports",[]]\'] .tree-title').click();
    await page.locator(".inspector").getByRole("button", { name: "Review items in this folder" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Protected attachment.pdf" }).waitFor();
    await page.setViewportSize({ width: 900, height: 900 });
  }, true, 'folder:["Reports",[]]'],
  ["a tree row's review whose correction made a new revision: the root row", async (page) => {
    await page.getByRole("button", { name: "Reference: Files without page counts. Open details" }).click();
    const box = page.getByRole("dialog");
    await box.getByRole("button", { name: "Drawing.dwg" }).click();
    await box.getByRole("button", { name: "Count as 1 page" }).click();
    await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Drawing.dwg");
  }, true, "root"],
  ["a retry in the review that made a new revision: the root row, without Escape", async (page) => {
    await page.getByRole("button", { name: "1 folder unscanned" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Retry", exact: true }).click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
  }, false, "root"],
  ["file details from the file pane: its button", async (page) => {
    await page.getByRole("tab", { name: "All files" }).click();
    await page.locator(".file-table tbody tr", { hasText: "Drawing.dwg" }).click();
    await page.locator(".inspector").getByRole("button", { name: "Full file details & sheets" }).click();
    await page.getByRole("dialog", { name: "Drawing.dwg" }).waitFor();
  }, true, "Full file details & sheets"],
  ["file details from a file's name in a narrow window: the name", async (page) => {
    await page.setViewportSize({ width: 800, height: 900 });
    await page.getByRole("tab", { name: "All files" }).click();
    await page.locator(".file-table button.file-name", { hasText: "Drawing.dwg" }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Drawing.dwg" }).waitFor();
  }, true, "Drawing.dwgReference/Drawing.dwg"],
];

test("the focus after a dialog closes: its opener while shown, else the review's tree row, else the root row", async () => {
  const seen = [];
  for (const [name, steps, escape, expected] of CLOSINGS) {
    const { page, errors, close } = await sample("?case=partial");
    await steps(page);
    if (escape) {
      await page.keyboard.press("Escape");
      await page.getByRole("dialog").waitFor({ state: "detached" });
    }
    // Settled: the report read (after a new revision too), and the focus where it is going.
    await page.waitForFunction(() => !document.querySelector("button.export")?.disabled);
    await page.waitForFunction((n) => {
      const el = document.activeElement;
      return (el?.getAttribute("data-node") ?? el?.textContent?.trim()) === n;
    }, expected, { timeout: 3000 }).catch(() => {});
    seen.push([name, await focused(page)]);
    assert.deepEqual(errors, [], name);
    await close();
  }
  assert.deepEqual(seen, CLOSINGS.map(([name, , , expected]) => [name, expected]));
});

/** A damaged PDF and a protected one, with retry available. */
const RECORDS = [
  { recordIndex: 1, fileId: 1, recordType: "file", kind: "file", relativePath: "plans/broken.pdf", status: "damaged", warnings: [], metrics: {} },
  { recordIndex: 2, fileId: 2, recordType: "file", kind: "file", relativePath: "plans/locked.pdf", status: "passwordRequired", warnings: [], metrics: {} },
];

test("Escape stops a running retry or unlock: one cancel_revision, the service's message in the review, no password error", async () => {
  // [row, its way to start, the service's message when stopped]
  const cases = [
    ["broken.pdf", async (box) => box.getByRole("button", { name: "Retry", exact: true }).click(), "Retry stopped"],
    ["locked.pdf", async (box) => {
      await box.getByRole("button", { name: "Unlock", exact: true }).click();
      await box.getByLabel("Password", { exact: true }).fill("orchard");
      await box.getByRole("button", { name: "Unlock", exact: true }).click();
      await box.getByRole("button", { name: "Stop unlocking" }).waitFor();
    }, "Unlock stopped"],
  ];
  for (const [row, start, stopped] of cases) {
    // The retry runs until it is stopped; the service then fails it with its message.
    const { page, errors, close } = await openHeldRevisions(browser, RECORDS, stopped);
    await page.getByRole("button", { name: "Find files" }).click();
    const box = page.getByRole("dialog");
    await box.getByRole("button", { name: row }).click();
    await start(box);
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "retry_saved"));
    assert.equal(await box.getByRole("button", { name: "Close details" }).isDisabled(), true, `${row}: the review cannot close meanwhile`);
    await page.keyboard.press("Escape");
    await box.locator(".dialog-error", { hasText: stopped }).waitFor();
    assert.equal((await calls(page, "cancel_revision")).length, 1, row);
    assert.equal(await box.locator(".password-error").count(), 0, row);
    await screenshots(page, `keyboard-stopped-${row.replace(".pdf", "")}`);
    // Stopped, the review closes with Escape again.
    await page.keyboard.press("Escape");
    await box.waitFor({ state: "detached" });
    assert.equal((await calls(page, "cancel_revision")).length, 1, row);
    assert.deepEqual(errors, [], row);
    await close();
  }
});

test("settings open on their title; file details and settings from the review stand over it, inert, and Back returns to it", async () => {
  for (const width of [1100, 360]) {
    const { page, errors, close } = await sample("", width);
    await page.getByRole("button", { name: "Scan settings" }).click();
    await page.getByRole("dialog").getByRole("heading", { name: "Scan settings" }).waitFor();
    await page.waitForFunction(() => document.activeElement?.tagName === "H2");
    assert.equal(await focused(page), "Scan settings", `${width} px: the settings title`);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });

    await page.getByRole("button", { name: /^Review scan details/ }).click();
    const review = page.locator(".dialog-overlay", { has: page.locator(".review-title") });
    await review.getByRole("button", { name: ".txt" }).click();
    await review.getByRole("button", { name: "Notes.txt" }).click();
    // [control of the review, what shows over it, the way back]
    const over = [
      ["File details", (p) => p.getByRole("dialog", { name: "Notes.txt" }), "Back"],
      ["Scan settings", (p) => p.getByRole("dialog", { name: "Scan settings" }), "Back"],
    ];
    for (const [control, top, back] of over) {
      await review.getByRole("button", { name: control, exact: true }).click();
      await top(page).waitFor();
      await page.waitForFunction(() => document.querySelectorAll(".dialog-overlay").length === 2);
      assert.deepEqual(await review.evaluate((o) => [o.inert, o.getAttribute("aria-hidden")]), [true, "true"], `${width} px, ${control}: the review inert under it`);
      assert.equal(await page.getByRole("dialog").count(), 1, `${width} px, ${control}: one active dialog`);
      await artefact(page, `keyboard-${control === "File details" ? "details" : "settings"}-over-review-${width}`);
      await top(page).getByRole("button", { name: back, exact: true }).click();
      await page.waitForFunction((n) => document.activeElement?.textContent === n, control);
      assert.equal(await review.evaluate((o) => o.inert), false, `${width} px, ${control}: the review active again`);
      assert.equal(await review.getByRole("button", { name: "Notes.txt" }).getAttribute("aria-expanded"), "true");
    }
    assert.deepEqual(errors, [], `${width} px`);
    await close();
  }
});
