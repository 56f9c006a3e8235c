// The page on the sample backend in Debian's Chromium: each `?case=` starts
// where its scenario says, a running scan stopped ends as the partial scan,
// and the shell's framework always wins over the sample.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, launch, openPage } from "./page-host.mjs";
import { SAMPLE_PASSWORD } from "../../web/sample.js";

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

async function open(search, initScript) {
  return openPage(browser, { search, init: initScript });
}

const route = (page) => page.$eval(".app-header", (el) => el.dataset.route);

test("a settings warning sent with the intake shows as the page notice, and stays away without one", async () => {
  const warning = "Settings file /home/u/.config/quillmere/settings.json: Read-only file system (os error 30)";
  for (const [search, shown] of [[`?settingsWarning=${encodeURIComponent(warning)}`, [warning]], ["?case=empty", []]]) {
    const { page, errors, close } = await open(search);
    await page.getByRole("button", { name: "Choose folder" }).and(page.locator(":enabled")).waitFor();
    assert.deepEqual(await page.$$eval(".notices .notice", (els) => els.map((el) => el.textContent)), shown, search);
    if (shown.length) await shot(page, "settings-warning");
    assert.deepEqual(errors, [], search);
    await close();
  }
});
const shot = (page, name) => artefact(page, `sample-${name}`);

test("each case starts where its scenario says", async () => {
  const cases = [
    ["", "home", null],
    ["?case=sepia", "home", null],
    ["?case=empty", "home", null],
    ["?case=partial", "report", "Page subtotal with estimates"],
    ["?case=error", "home", "The source folder is unavailable. Choose another folder or open saved results."],
  ];
  for (const [search, expected, text] of cases) {
    const { page, errors, close } = await open(search);
    await page.waitForFunction((r) => document.querySelector(".app-header")?.dataset.route === r, expected);
    if (text) await page.getByText(text).first().waitFor();
    if (expected === "home") {
      await page.waitForFunction(() => document.querySelector(".app-header")?.hasAttribute("data-route") && !document.querySelector("[aria-busy=true]"));
      const empty = await page.$eval(".qmw-app", (el) => el.hasAttribute("data-empty-launch"));
      assert.equal(empty, search === "?case=empty", search);
    }
    await shot(page, search.slice(6) || "complete");
    assert.deepEqual(errors, [], search);
    await close();
  }
});

test("a running scan keeps counting until stopped, then opens as the partial scan", async () => {
  const { page, errors, close } = await open("?case=running");
  await page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "running");
  await page.getByText("6 files checked").waitFor();
  await shot(page, "running");
  await page.getByRole("button", { name: "Stop scan" }).click();
  await page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "report");
  await page.getByText("Page subtotal with estimates").first().waitFor();
  assert.equal(await route(page), "report");
  assert.deepEqual(errors, []);
  await close();
});

test("with the shell's framework the page is native whatever the case", async () => {
  const { page, close } = await open("?case=partial", () => {
    const host = { invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}) };
    Object.defineProperty(window, "__QUILLMERE_HOST__", { value: host });
    Object.defineProperty(window, "__QUILLMERE_APPLE__", { value: true });
  });
  await page.waitForSelector(".frame");
  assert.equal(await page.$eval(".frame", (el) => el.dataset.host), "native");
  await page.waitForTimeout(200);
  assert.equal(await route(page), "home");
  await close();
});

test("on the sample scan: Count as 1 page, then unlock with a wrong and the right password", async () => {
  const { page, errors, close } = await open("");
  await page.getByRole("button", { name: "Open saved scan" }).first().click();
  await page.getByRole("tab", { name: "All files" }).click();
  await page.locator(".file-table tbody tr", { hasText: "Notes.txt" }).click();
  await page.getByRole("button", { name: "Count as 1 page" }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "70");
  await page.getByRole("button", { name: "Password needed · 1 file" }).click();
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  const field = page.getByLabel("Password", { exact: true });
  await field.fill("wrong-password");
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.locator(".password-error", { hasText: "Incorrect password" }).waitFor();
  assert.equal(await field.inputValue(), "");
  await field.fill(SAMPLE_PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.waitForFunction(() => document.querySelector(".headline-figure")?.textContent === "73" && !document.querySelector(".dialog-content"));
  assert.equal(await page.locator(".notice-danger").count(), 0);
  assert.deepEqual(errors, []);
  await close();
});
