// What assistive technology and low vision meet, in Debian's Chromium: the
// primary buttons' and the selections' contrast in both themes, the sort state on the column
// headers, the view tabs' keyboard pattern, one level-one heading on every
// route and one banner landmark while a dialog is open. Screenshots go to
// $QUILLMERE_ARTIFACTS as access-<view>-<width>.png.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/access.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openSample, screenshots } from "./page-host.mjs";
import { openPage } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** The WCAG contrast ratio of the text and background colours `selector` computes. */
const contrast = (page, selector) =>
  page.$eval(selector, (el) => {
    const style = getComputedStyle(el);
    const luminance = (css) => {
      const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
        const c = Number(v) / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [hi, lo] = [luminance(style.color), luminance(style.backgroundColor)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  });

test("the primary buttons' white text and the selections' text reach 4.5:1 in the light and the dark theme", async () => {
  const seen = {};
  for (const theme of ["light", "dark"]) {
    const { page, errors, close } = await openPage(browser, { theme, handlers: { intake_state: () => ({ defaults: {}, recents: [] }) } });
    await page.locator("button.primary:not([disabled])", { hasText: "Choose folder" }).waitFor();
    seen[theme] = { button: (await contrast(page, "button.primary")) >= 4.5, select: (await contrast(page, "#workspace-appearance")) >= 4.5 };
    await screenshots(page, `access-home-${theme}`);
    assert.deepEqual(errors, [], theme);
    await close();
  }
  assert.deepEqual(seen, { light: { button: true, select: true }, dark: { button: true, select: true } });
});

test("the sort state stands on the column headers, never on a button, in All files and in the find view", async () => {
  const { page, errors, close } = await openSample(browser, "?case=partial");
  /** [header text, its aria-sort] of every sorted column, and the buttons that carry one. */
  const sorts = () =>
    page.evaluate(() => ({
      headers: [...document.querySelectorAll("th[aria-sort]")].map((th) => [th.querySelector("button.sort")?.textContent.replace(/[↑↓↕]/, ""), th.getAttribute("aria-sort")]),
      buttons: document.querySelectorAll("button[aria-sort]").length,
    }));
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr").nth(1).waitFor();
  assert.deepEqual(await sorts(), { headers: [["Name", "ascending"], ["Pages", "none"]], buttons: 0 });
  await page.getByRole("button", { name: "Pages, not sorted" }).click();
  await page.waitForFunction(() => document.querySelector("th[aria-sort=ascending] button")?.textContent.startsWith("Pages"));
  assert.deepEqual(await sorts(), { headers: [["Name", "none"], ["Pages", "ascending"]], buttons: 0 });
  await page.getByRole("button", { name: "Find files" }).click();
  await page.getByRole("dialog").locator(".review-row").first().waitFor();
  assert.deepEqual((await sorts()).buttons, 0);
  assert.equal((await sorts()).headers.length, 4, "the table's headers and the find view's");
  assert.deepEqual(errors, []);
  await close();
});

test("the view tabs: one Tab stop, the arrows, Home and End move and show the view, each tab names its panel", async () => {
  const { page, errors, close } = await openSample(browser, "?case=partial");
  const tabs = () =>
    page.evaluate(() => {
      const list = [...document.querySelectorAll('[role="tablist"] [role="tab"]')];
      const panel = document.getElementById(list[0].getAttribute("aria-controls"));
      return {
        focused: document.activeElement?.textContent,
        selected: list.filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.textContent),
        stops: list.filter((t) => t.tabIndex === 0).map((t) => t.textContent),
        panel: panel?.getAttribute("role") === "tabpanel" ? document.getElementById(panel.getAttribute("aria-labelledby"))?.textContent : null,
        controls: new Set(list.map((t) => t.getAttribute("aria-controls"))).size,
      };
    });
  await page.getByRole("tab", { name: "Folders" }).focus();
  const seen = [];
  for (const key of ["ArrowRight", "ArrowRight", "ArrowRight", "ArrowLeft", "End", "Home"]) {
    await page.keyboard.press(key);
    seen.push([key, await tabs()]);
  }
  const at = (name) => ({ focused: name, selected: [name], stops: [name], panel: name, controls: 1 });
  assert.deepEqual(seen, [
    ["ArrowRight", at("All files")], ["ArrowRight", at("By type")], ["ArrowRight", at("Folders")],
    ["ArrowLeft", at("By type")], ["End", at("By type")], ["Home", at("Folders")],
  ]);
  await screenshots(page, "access-tabs");
  assert.deepEqual(errors, []);
  await close();
});

test("every route has one level-one heading, and an open dialog adds no second banner", async () => {
  const { page, errors, close } = await openPage(browser, {
    clock: true,
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r", source: "/cases/A" }, recents: window.__recents ?? [] }),
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/cases/A"] } : null),
      validate_locations: (a) => ({ source: a.source, destination: a.destination, insideSource: false }),
      start_scan: () => ({ scanId: "S9" }),
      scan_update: () => ({ scanId: "S9", progress: { phase: "counting", filesProcessed: 1, discoveryFinished: false } }),
    },
  });
  const headings = () => page.$$eval("h1", (els) => els.map((el) => el.textContent));
  await page.locator("h1.intake-title", { hasText: "A" }).waitFor();
  const seen = [["new", await headings()]];
  await page.getByRole("button", { name: "Scan settings" }).click();
  await page.getByRole("dialog").waitFor();
  seen.push(["new, settings open: banners", await page.getByRole("banner").count()]);
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Count pages and files" }).click();
  await page.locator(".running").waitFor();
  seen.push(["running", await headings()]);
  assert.deepEqual(seen, [["new", ["A"]], ["new, settings open: banners", 1], ["running", ["Scan in progress"]]]);
  assert.deepEqual(errors, []);
  await close();

  // The start page without and with recent scans, and the report with its dialogs.
  const home = await openPage(browser, { handlers: { intake_state: () => ({ defaults: {}, recents: [] }) } });
  await home.page.locator("h1.intake-title").waitFor();
  assert.deepEqual(await home.page.$$eval("h1", (els) => els.map((el) => el.textContent)), ["New scan"]);
  await home.close();
  const report = await openSample(browser, "?case=partial");
  const banners = [];
  for (const [name, open] of [
    ["review", () => report.page.getByRole("button", { name: /^Review scan details/ }).click()],
    ["duplicates", async () => {
      await report.page.locator('summary[aria-label="More actions"]').click();
      await report.page.getByRole("button", { name: "Duplicates", exact: true }).click();
    }],
    ["settings", () => report.page.getByRole("button", { name: "Scan settings" }).click()],
  ]) {
    await open();
    await report.page.getByRole("dialog").waitFor();
    banners.push([name, await report.page.getByRole("banner").count(), (await report.page.$$eval("h1", (els) => els.length))]);
    await report.page.keyboard.press("Escape");
    await report.page.getByRole("dialog").waitFor({ state: "detached" });
  }
  assert.deepEqual(banners, [["review", 1, 1], ["duplicates", 1, 1], ["settings", 1, 1]]);
  await report.page.locator('button:has-text("Recent scans")').click();
  await report.page.locator(".recents").waitFor();
  assert.deepEqual(await report.page.$$eval("h1", (els) => els.map((el) => el.textContent)), ["New scan"], "the recent scans");
  await screenshots(report.page, "access-recent-scans");
  assert.deepEqual(report.errors, []);
  await report.close();
});
