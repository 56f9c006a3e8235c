// The scan settings dialog while a scan starts and runs, in Debian's
// Chromium with a scripted host on the page clock: every field and Save
// disabled under "Available after this scan"; usable again
// once the scan ended.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/settings-scan.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { launch, openPage, release, route } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** The dialog's controls: [tag, label or text, disabled]. */
const controls = (page) =>
  page.$$eval(".dialog-content input, .dialog-content select, .dialog-content textarea, .dialog-content button", (els) =>
    els.map((el) => [el.tagName.toLowerCase(), el.getAttribute("aria-label") || el.closest("label")?.textContent || el.textContent, el.disabled]),
  );
/** Enabled controls other than the ways out of the dialog. */
const enabled = async (page) =>
  (await controls(page)).filter(([, text, disabled]) => !disabled && !["Back", "Cancel", "Close details"].includes(text));

test("settings opened while a scan starts and runs are read-only; after the scan they save again", async () => {
  const { page, errors, close } = await openPage(browser, {
    clock: "paused",
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r", source: "/cases/A" }, recents: [] }),
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/cases/A"] } : null),
      validate_locations: () => window.__hold("validate_locations"),
      start_scan: () => ({ scanId: "S1" }),
      scan_update: () => window.__update ?? null,
    },
  });
  const box = page.getByRole("dialog");
  await page.click('button:text-is("Count pages")');
  // While the scan starts, a chip opens its editor: all of it disabled.
  await page.waitForFunction(() => window.__held.validate_locations?.length === 1);
  await page.getByRole("button", { name: "Sheets: Estimate" }).click();
  await box.getByRole("heading", { name: "Spreadsheets" }).waitFor();
  await box.getByText("Available after this scan").waitFor();
  assert.ok((await controls(page)).some(([tag]) => tag === "select"));
  assert.deepEqual(await enabled(page), []);
  assert.equal(await box.getByRole("button", { name: "Save" }).isDisabled(), true);

  await release(page, "validate_locations", { source: "/cases/A", destination: "/r", insideSource: false });
  await page.waitForSelector(".running");
  await page.clock.runFor(300);
  assert.equal(await route(page), "running");
  await box.getByText("Available after this scan").waitFor();
  assert.deepEqual(await enabled(page), []);
  await box.getByRole("button", { name: "Cancel" }).click();
  await box.waitFor({ state: "detached" });

  // From the header during the scan: every row and switch of every page disabled.
  await page.getByRole("button", { name: "Scan settings" }).click();
  await box.getByRole("heading", { name: "Scan settings" }).waitFor();
  await box.getByText("Available after this scan").waitFor();
  assert.ok((await controls(page)).length > 8);
  assert.deepEqual(await enabled(page), []);
  await page.keyboard.press("Escape");
  await box.waitFor({ state: "detached" });

  // The scan ends (no document): the same editor saves again.
  await page.evaluate(() => { window.__update = { scanId: "S1", document: null, error: null }; });
  await page.clock.runFor(200);
  await page.waitForSelector(".intake");
  await page.getByRole("button", { name: "Sheets: Estimate" }).click();
  await box.getByRole("heading", { name: "Spreadsheets" }).waitFor();
  assert.equal(await box.getByText("Available after this scan").count(), 0);
  await box.getByLabel("Counting method").selectOption("onePagePerTab");
  await box.getByRole("button", { name: "Save" }).click();
  await box.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Sheets: 1 page/tab" }).waitFor();
  assert.deepEqual(errors, []);
  await close();
});
