// Office status in the page: the status records and recovery messages as
// pure functions, and in Debian's Chromium with a scripted host the
// attention notice, the restore dialog and the host's recovery replies.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/office.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, launch, openPage } from "./page-host.mjs";

const office = await import(new URL("../../web/office.js", import.meta.url).href);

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
