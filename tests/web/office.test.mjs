// Office in the page: the status records, recovery messages, capabilities
// and access lines as pure functions, and in Debian's Chromium with a
// scripted host the attention notice, the restore dialog with the host's
// recovery replies, and the editors' access check on the page clock.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/office.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, openPage } from "./page-host.mjs";

const office = await import(new URL("../../web/office.js", import.meta.url).href);
const settings = await import(new URL("../../web/settings.js", import.meta.url).href);

test("status records: validated strictly; a failed read keeps a warning that shows", () => {
  const attention = { version: 1, state: "recoveryRequired", canRecover: true };
  const cases = [
    [{ ok: true, value: attention }, office.UNAVAILABLE, attention],
    [{ ok: true, value: { ...attention, extra: 1 } }, office.UNAVAILABLE, attention],
    [{ ok: true, value: { version: 1, state: "idle", canRecover: false } }, office.UNAVAILABLE, { version: 1, state: "idle", canRecover: false }],
    [{ ok: true, value: { version: 1, state: "idle", canRecover: true } }, office.UNAVAILABLE, office.UNKNOWN],
    [{ ok: true, value: { version: 2, state: "idle", canRecover: false } }, office.UNAVAILABLE, office.UNKNOWN],
    [{ ok: true, value: { version: 1, state: "asleep", canRecover: false } }, office.UNAVAILABLE, office.UNKNOWN],
    [{ ok: true, value: { version: 1, state: "busy", canRecover: "no" } }, office.UNAVAILABLE, office.UNKNOWN],
    [{ ok: true, value: null }, office.UNAVAILABLE, office.UNKNOWN],
    [{ ok: false }, attention, office.UNKNOWN],
    [{ ok: false }, { version: 1, state: "operatorReview", canRecover: false }, office.UNKNOWN],
    [{ ok: false }, { version: 1, state: "idle", canRecover: false }, office.UNAVAILABLE],
  ];
  for (const [read, current, expected] of cases) assert.deepEqual(office.officeStatusRecord(read, current), expected, JSON.stringify(read));
});

test("recovery replies: the message, or not verifiable", () => {
  const cases = [
    [{ state: "recovered", preferencesRestored: false, inputRetained: true }, { recovered: true, text: "Office recovery complete · Input copy retained" }],
    [{ state: "recovered", calculationVerified: false, copiedPdfRetained: true }, { recovered: true, text: "Office safety settings restored · PDF copy retained" }],
    [{ state: "recovered", guardCreationReconciled: false }, { recovered: true, text: "Office safety settings restored" }],
    [{ state: "recovered", more: "ignored" }, { recovered: true, text: "Office settings restored" }],
    [{ state: "recovered", reason: "  Done by hand ", inputRetained: true, copiedPdfRetained: true }, { recovered: true, text: "Done by hand · Input copy retained · PDF copy retained" }],
    [{ state: "failed", reason: "  " }, { recovered: false, text: "Office settings could not be restored" }],
    [{ state: "failed", reason: "Excel is still open" }, { recovered: false, text: "Excel is still open" }],
    [{ state: "recovered", calculationVerified: "yes" }, null],
    [{ state: "recovered", reason: 3 }, null],
    [{ state: "done" }, null],
    [[], null],
  ];
  for (const [reply, expected] of cases) assert.deepEqual(office.recoveryOutcome(reply), expected, JSON.stringify(reply));
});

test("capabilities only when answered exactly true; access lines; saving with and without Word", () => {
  const none = { word: false, excel: false, permissionPreparation: false };
  for (const [reply, expected] of [
    [{ word: true, excel: true, permissionPreparation: true }, { word: true, excel: true, permissionPreparation: true }],
    [{ word: "true", excel: 1, permissionPreparation: true }, { ...none, permissionPreparation: true }],
    [null, none],
    [[true], none],
  ]) assert.deepEqual(settings.officeCapabilities(reply), expected, JSON.stringify(reply));
  for (const [application, state, text] of [
    ["word", "pending", "Respond to the macOS permission request"],
    ["excel", "granted", "Excel access allowed"],
    ["word", "denied", "Allow Quillmere in System Settings → Privacy & Security → Automation"],
    ["excel", "notRunning", "Open Excel, then check access"],
    ["word", "unavailable", "Word access could not be checked"],
  ]) assert.equal(office.accessText(application, state), text);
  const word = { mode: "localLayoutRender" };
  assert.deepEqual(settings.editorResult("word", word), { error: "Word counting unavailable in this build" });
  assert.deepEqual(settings.editorResult("word", word, {}, { ...none, word: true }), { defaults: { wordProfile: { version: 1, mode: "localLayoutRender" } } });
  const excel = { mode: "localOfficeLayout", sheets: "visible" };
  assert.deepEqual(settings.editorResult("spreadsheet", excel), { error: "Excel print counting unavailable in this build" });
  assert.deepEqual(settings.editorResult("spreadsheet", excel, {}, { ...none, excel: true }).defaults.spreadsheetCountingProfile,
    { version: 1, mode: "localOfficeLayout", sheets: { kind: "visible" }, printAreas: "savedPrintAreasOrNativePrintRange" });
});

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

/** An init script: the host's Office status and recovery answers (lists are taken in turn). */
const officeHost = (statuses, recoveries = []) => `{
  const base = window.__answer;
  const statuses = ${JSON.stringify(statuses)};
  const recoveries = ${JSON.stringify(recoveries)};
  window.__answer = (command, args) => {
    if (command === "office_status") return statuses.length > 1 ? statuses.shift() : statuses[0];
    if (command === "office_recover") {
      const next = recoveries.shift();
      return next && next.refuse ? Promise.reject(next.refuse) : next;
    }
    return base(command, args);
  };
}`;

test("an inconsistent or newer status reads as unverified; the unavailable record shows nothing", async () => {
  for (const [status, shown] of [
    [{ version: 1, state: "idle", canRecover: true }, "Office state unverified"],
    [{ version: 2, state: "idle", canRecover: false }, "Office state unverified"],
    [{ version: 1, state: "operatorReview", canRecover: false }, "Manual review required"],
    [{ version: 1, state: "unavailable", canRecover: false }, null],
  ]) {
    const { page, errors, close } = await openPage(browser, { host: {}, init: { content: officeHost([status]) } });
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "office_status"));
    if (shown) {
      await page.getByText("Office needs attention").waitFor();
      await page.getByText(shown).waitFor();
      assert.equal(await page.getByRole("button", { name: "Restore Office settings" }).count(), 0);
    } else {
      await page.getByRole("button", { name: "Choose folder" }).waitFor();
      assert.equal(await page.getByText("Office needs attention").count(), 0);
    }
    assert.deepEqual(errors, []);
    await close();
  }
});

test("restore: confirmed only; failures stay in the dialog; a recovery closes it with its notice", async () => {
  const required = { version: 1, state: "recoveryRequired", canRecover: true };
  const { page, errors, close } = await openPage(browser, {
    host: {},
    init: {
      content: officeHost(
        [required],
        [
          { refuse: "Office recovery is unavailable while work is active" },
          { state: "failed", reason: "  " },
          { state: "recovered", calculationVerified: "yes" },
          { state: "recovered", preferencesRestored: false, inputRetained: true },
        ],
      ),
    },
  });
  const open = page.getByRole("button", { name: "Restore Office settings" });
  await open.click();
  const box = page.getByRole("dialog", { name: "Restore Office settings" });
  const restore = box.getByRole("button", { name: "Restore Office settings" });
  const confirm = box.getByLabel("Prompt cancelled and Quillmere copy closed");
  assert.equal(await restore.isDisabled(), true);
  for (const expected of ["Office recovery is unavailable while work is active", "Office settings could not be restored", "Office recovery result could not be verified"]) {
    await confirm.check();
    await restore.click();
    await box.getByRole("alert").filter({ hasText: expected }).waitFor();
    assert.equal(await confirm.isChecked(), false);
  }
  await confirm.check();
  await restore.click();
  await box.waitFor({ state: "detached" });
  await page.getByText("Office recovery complete · Input copy retained").waitFor();
  assert.deepEqual((await calls(page, "office_recover")).at(-1), { quiescenceConfirmed: true });
  // every attempt asks the status again
  assert.ok((await calls(page, "office_status")).length >= 5);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Restore Office settings");
  assert.deepEqual(errors, []);
  await close();
});

/** An init script: Office offered, and the permission answers taken in turn (an object with `refuse` is a rejection). */
const accessHost = (statuses, starts) => `{
  const base = window.__answer;
  const statuses = ${JSON.stringify(statuses)};
  const starts = ${JSON.stringify(starts)};
  const answer = (list) => {
    const next = list.length > 1 ? list.shift() : list[0];
    return next.refuse ? Promise.reject(next.refuse) : { state: next };
  };
  window.__answer = (command, args) => {
    if (command === "office_capabilities") return { word: true, excel: true, permissionPreparation: true };
    if (command === "office_permission_status") return answer(statuses);
    if (command === "office_permission_start") return answer(starts);
    return base(command, args);
  };
}`;

test("access check: no line before a state is known, pending polled each second until granted, Save held meanwhile", async () => {
  const { page, errors, close } = await openPage(browser, {
    host: {},
    clock: true,
    init: { content: accessHost(["unavailable", "pending", "pending", "granted"], ["pending"]) },
  });
  await page.clock.pauseAt(Date.now() + 60000);
  const statusCalls = async () => (await calls(page, "office_permission_status")).length;
  await page.getByRole("button", { name: "Word: Text estimate" }).click();
  const box = page.getByRole("dialog");
  assert.equal(await box.getByText("Check Word access").count(), 0);
  await box.getByLabel("Counting method").selectOption("localLayoutRender");
  await box.getByText("Uses desktop Word to count print pages. Microsoft’s privacy and security settings apply.").waitFor();
  const check = box.getByRole("button", { name: "Check Word access" });
  await check.waitFor();
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "office_permission_status"));
  assert.deepEqual(await calls(page, "office_permission_status"), [{ application: "word" }]);
  assert.equal(await box.locator(".office-access [role=status]").count(), 0);
  await check.click();
  await box.getByText("Respond to the macOS permission request").waitFor();
  const checking = box.getByRole("button", { name: "Checking access…" });
  assert.equal(await checking.isDisabled(), true);
  assert.equal(await box.getByRole("button", { name: "Save" }).isDisabled(), true);
  assert.deepEqual(await calls(page, "office_permission_start"), [{ application: "word" }]);
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "office_permission_status").length === 2);
  await page.clock.runFor(999);
  assert.equal(await statusCalls(), 2);
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "office_permission_status").length === 3);
  await page.clock.runFor(1000);
  await box.getByText("Word access allowed").waitFor();
  assert.equal(await statusCalls(), 4);
  await page.clock.runFor(5000);
  assert.equal(await statusCalls(), 4);
  assert.equal(await box.getByRole("button", { name: "Save" }).isDisabled(), false);
  await box.getByRole("button", { name: "Save" }).click();
  await page.getByRole("button", { name: "Word: Microsoft Word" }).waitFor();
  assert.deepEqual(errors, []);
  await close();
});

test("access check: a pending request that ends unavailable, a refused start, and no polling once the editor closes", async () => {
  const { page, errors, close } = await openPage(browser, {
    host: {},
    clock: true,
    init: { content: accessHost(["pending", "unavailable"], [{ refuse: "Return to Quillmere before checking Office access" }]) },
  });
  await page.clock.pauseAt(Date.now() + 60000);
  await page.getByRole("button", { name: "Sheets: Estimate" }).click();
  const box = page.getByRole("dialog");
  await box.getByLabel("Counting method").selectOption("localOfficeLayout");
  await box.getByText("Respond to the macOS permission request").waitFor();
  await page.clock.runFor(1000);
  await box.getByText("Excel access could not be checked").waitFor();
  const check = box.getByRole("button", { name: "Check Excel access" });
  await check.click();
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "office_permission_start"));
  await box.getByText("Excel access could not be checked").waitFor();
  assert.equal(await check.isDisabled(), false);
  await box.getByRole("button", { name: "Cancel" }).click();
  const before = (await calls(page, "office_permission_status")).length;
  await page.clock.runFor(5000);
  assert.equal((await calls(page, "office_permission_status")).length, before);
  assert.deepEqual(errors, []);
  await close();
});
