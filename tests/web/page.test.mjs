// The page's frame, scan flow and report workspace in Debian's Chromium with
// a scripted host (fake clock, en-US, UTC). Screenshots go to
// $QUILLMERE_ARTIFACTS.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/page.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { calls, commands, emit, launch, openPage, release, route, screenshot, setHandlers } from "./page-harness.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const text = (page, selector) => page.$eval(selector, (el) => el.textContent);
const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));
const setData = (page, data) => page.evaluate((d) => Object.assign((window.__data ??= {}), d), data);

const defaults = { source: "", destination: "/results", includeZip: true, automaticReports: true, duplicates: false };
const intake = (d = defaults, recents = []) => ({ defaults: d, recents });

// A document opened through the Finder drain, with the replies of the report's reads.
async function openReport(page, { info = {}, ledger, types = { total: 0, records: [] }, query }) {
  const document = {
    info: { scanId: "S1", revision: 1, source: "/cases/Smith", state: "completed", coverage: "complete", summary: { outcomes: { ok: 1 } }, ...info },
    path: "/saved/Smith.quillmere",
    documentToken: "T1",
  };
  await setData(page, { document, ledger, types, opened: 0 });
  await setHandlers(page, {
    take_open_requests: () => (window.__data.opened++ === 0 ? { kind: "scan", path: "/saved/Smith.quillmere" } : null),
    open_scan: () => window.__data.document,
    scan_report: () => window.__data.ledger,
    report_types: () => window.__data.types,
    query_saved_files: query ?? (() => ({ offset: 0, total: 0, records: [] })),
  });
  await emit(page, "native-open");
  await page.waitForSelector('.qmw-app[data-phase="completed"], .qmw-app[data-phase="incomplete"]');
}

// The exception lines other than "Scan details" (present once the review dialog is built).
const NOTES = ".exception:not(.exception-details)";

const ledgerOf = (extra = {}) => ({
  files: 4, physicalFiles: 4, archiveMembers: 0, zipContainers: 0, folderIssues: 0, coverageRecords: 0, reviewFiles: 0, notCountedFiles: 0,
  pdf: { files: 1, pages: 10 }, xlsx: { files: 0, populatedCells: 0 },
  pageCounts: {
    counted: { files: 3, pages: 61 }, rendered: { files: 0, pages: 0 }, estimated: { files: 1, pages: 10 }, assigned: { files: 0, pages: 0 },
    filesWithoutCount: 0, filesWithoutProfile: 0,
    totals: { withEstimatesAssignments: 71, withEstimates: 71, withAssignments: 61, countedRendered: 61 },
  },
  audit: { unresolvedFiles: 0, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 },
  discoveryFinished: true, discoveryCoverage: "complete",
  ...extra,
});

// ---------------------------------------------------------------- frame

test("a second click while an operation runs is dropped without a message", async () => {
  const { page, errors, close } = await openPage(browser, { handlers: { intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }), choose: () => window.__hold("choose") } });
  await page.waitForSelector("button.primary:not([disabled])");
  await page.click('button:text-is("Choose folder")');
  await page.waitForFunction(() => window.__held.choose?.length === 1);
  await page.$eval('button:text-is("Choose folder")', (b) => { b.disabled = false; b.click(); });
  await release(page, "choose", null);
  await page.waitForSelector('button:text-is("Choose folder"):not([disabled])');
  assert.equal((await calls(page, "choose")).length, 1);
  assert.equal(await page.$(".notice"), null);
  assert.deepEqual(errors, []);
  await close();
});

test("theme: a stored sepia reads system; choosing stores and sets the attribute", async () => {
  const { page, close } = await openPage(browser, { theme: "sepia" });
  const state = () => page.evaluate(() => [document.documentElement.getAttribute("data-qm-theme"), localStorage.getItem("quillmere.theme"), document.getElementById("workspace-appearance").value]);
  assert.deepEqual(await state(), [null, "sepia", "system"]);
  await page.click("summary[aria-label='Appearance settings']");
  const select = await page.$("#workspace-appearance");
  await select.focus();
  await page.selectOption("#workspace-appearance", "light");
  assert.deepEqual(await state(), ["light", "light", "light"]);
  // The render kept the element and its focus.
  assert.deepEqual(await select.evaluate((el) => [el.isConnected, document.activeElement === el, document.activeElement.tagName]), [true, true, "SELECT"]);
  await page.selectOption("#workspace-appearance", "system");
  assert.deepEqual(await state(), [null, null, "system"]);
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("details.appearance", (d) => d.open), false);
  await close();
});

test("theme without storage applies until the page closes, without an error", async () => {
  const { page, errors, close } = await openPage(browser, { storage: false });
  await page.click("summary[aria-label='Appearance settings']");
  await page.selectOption("#workspace-appearance", "dark");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-qm-theme")), "dark");
  assert.equal(await page.$(".notice"), null);
  assert.deepEqual(errors, []);
  await screenshot(page, "page-dark");
  await close();
});

test("close intents: keep working changes nothing; stop and close waits with every button disabled", async () => {
  const { page, close } = await openPage(browser, { handlers: { stop_and_close: () => window.__hold("stop_and_close") } });
  await emit(page, "active-close", "window");
  await page.waitForSelector("[role=dialog] >> text=Stop and close?");
  assert.equal(await text(page, ".dialog-lead"), "Finished files are saved first.");
  await page.click('button:text-is("Keep working")');
  await page.waitForSelector("[role=dialog]", { state: "detached" });
  assert.ok(!(await commands(page)).includes("stop_and_close"));

  await emit(page, "active-close", "app");
  await page.click('button:text-is("Stop and close")');
  await page.waitForSelector('button:text-is("Stopping active work")');
  assert.deepEqual(await page.$$eval("[role=dialog] button", (bs) => bs.map((b) => b.disabled)), [true, true, true]);
  await page.keyboard.press("Escape");
  assert.ok(await page.$("[role=dialog]"));
  await release(page, "stop_and_close", null);
  await page.waitForSelector("[role=dialog]", { state: "detached" });
  assert.deepEqual(await calls(page, "stop_and_close"), [{}]);
  await close();
});

test("a failed stop and close keeps the dialog with the error inside it", async () => {
  const { page, close } = await openPage(browser, { handlers: { stop_and_close: () => { throw "The native workspace is closing"; } } });
  await emit(page, "active-close", "app");
  await page.click('button:text-is("Stop and close")');
  await page.waitForSelector(".dialog-error");
  assert.equal(await text(page, ".dialog-error"), "The native workspace is closing");
  assert.equal(await page.$eval('button:text-is("Stop and close")', (b) => b.disabled), false);
  await close();
});

test("three folders from the Finder: choices, empty source, nothing more taken until one is chosen", async () => {
  const { page, close } = await openPage(browser, {
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r", source: "" }, recents: [] }),
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/a/One", "/a/Two", "/a/Three"] } : null),
    },
  });
  await page.waitForSelector(".source-choice");
  assert.equal(await route(page), "new");
  assert.deepEqual(await texts(page, ".source-choice"), ["/a/One", "/a/Two", "/a/Three"]);
  assert.equal(await text(page, ".intake-title"), "New scan");
  await emit(page, "native-open");
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.equal((await calls(page, "take_open_requests")).length, 1);
  await page.getByRole("button", { name: "/a/Two", exact: true }).click();
  await page.waitForSelector(".intake-title[title='/a/Two']");
  assert.equal(await text(page, ".intake-title"), "Two");
  await page.waitForFunction(() => window.__taken === 2);
  await close();
});

test("a Finder open during a scan waits until the scan ends and the page is idle", async () => {
  const { page, close } = await openPage(browser, {
    clock: true,
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r", source: "/cases/A" }, recents: [] }),
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/cases/A"] } : null),
      validate_locations: (a) => ({ source: a.source, destination: a.destination, insideSource: false }),
      start_scan: () => ({ scanId: "S9" }),
      scan_update: () => window.__update ?? null,
    },
  });
  await page.click('button:text-is("Count pages")');
  await page.waitForSelector(".running");
  const before = (await calls(page, "take_open_requests")).length;
  await emit(page, "native-open");
  await page.clock.runFor(300);
  assert.equal((await calls(page, "take_open_requests")).length, before);
  await page.evaluate(() => { window.__update = { scanId: "S9", document: null, error: null }; });
  await page.clock.runFor(200);
  await page.waitForFunction((n) => window.__calls.filter((c) => c.command === "take_open_requests").length > n, before);
  assert.equal(await route(page), "new");
  await close();
});

test("a request taken while an operation started is kept and run when the page is next idle", async () => {
  const { page, close } = await openPage(browser, {
    handlers: {
      intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
      choose: () => window.__hold("choose"),
      open_scan: () => ({ info: { scanId: "S2", source: "/cases/Kept", state: "completed", coverage: "complete" }, path: "/saved/Kept.quillmere", documentToken: "T" }),
      scan_report: () => window.__hold("scan_report"),
    },
  });
  await page.waitForSelector('button:text-is("Choose folder"):not([disabled])');
  await setHandlers(page, { take_open_requests: () => window.__hold("take_open_requests") });
  await emit(page, "native-open");
  await page.waitForFunction(() => window.__held.take_open_requests?.length === 1);
  await page.click('button:text-is("Choose folder")');
  await release(page, "take_open_requests", { kind: "scan", path: "/saved/Kept.quillmere" });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
  assert.ok(!(await commands(page)).includes("open_scan"));
  await setHandlers(page, { take_open_requests: () => null });
  await release(page, "choose", null);
  await page.waitForSelector(".summary h1");
  assert.equal(await text(page, ".summary h1"), "Kept");
  const order = (await commands(page)).filter((c) => c === "open_scan" || c === "take_open_requests");
  const opened = order.indexOf("open_scan");
  assert.equal(order[opened - 1], "take_open_requests");
  assert.equal(order.filter((c) => c === "open_scan").length, 1);
  await close();
});

test("an intake reply older than an applied one leaves the recents unchanged", async () => {
  const finished = (id) => ({ scanId: id, document: null, error: null });
  const { page, close } = await openPage(browser, {
    clock: true,
    handlers: {
      intake_state: () => ((window.__reads = (window.__reads ?? 0) + 1) === 1 ? { defaults: { destination: "/r" }, recents: [] } : window.__hold("intake_state")),
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/cases/A"] } : null),
      validate_locations: (a) => ({ source: a.source, destination: a.destination }),
      start_scan: () => ({ scanId: `S${window.__reads}` }),
      scan_update: (a) => window.__finish?.(a.scanId) ?? null,
    },
  });
  await page.evaluate((f) => { window.__finish = (0, eval)(`(${f})`); }, finished.toString());
  for (let scan = 0; scan < 2; scan++) {
    await page.click('button:text-is("Count pages")');
    await page.clock.runFor(150);
    await page.waitForSelector(".intake");
  }
  await page.waitForFunction(() => window.__held.intake_state?.length === 2);
  await page.evaluate(() => window.__held.intake_state.pop().resolve({ recents: [{ path: "/saved/New.quillmere" }] }));
  await page.evaluate(() => window.__held.intake_state.pop().resolve({ recents: [] }));
  await page.click(".nav-recents");
  await page.waitForSelector('.app-header[data-route="home"]');
  assert.equal(await page.$eval(".qmw-app", (el) => el.hasAttribute("data-empty-launch")), false);
  await close();
});

// Every open of a saved scan reads the recent scans again: the host remembers
// the opened file (an older revision's entry then names it), so the list the
// page read before it goes stale.
test("the recent scans are read again after every opened saved scan: chooser, recent row, Finder open, recovered scan", async () => {
  const remembering = {
    // At first another scan, and the revision of an earlier correction.
    intake_state: () => ({
      defaults: { destination: "/r" },
      recents: window.__recents ?? [
        { path: "/saved/Other.quillmere", scanId: "S0", source: "/cases/Other", startedUtc: null, state: "completed", coverage: "complete" },
        { path: "/saved/Revisions/Smith-1.quillmere", scanId: "S1", source: "/cases/Smith", startedUtc: null, state: "completed", coverage: "complete" },
      ],
    }),
    open_scan: (a) => {
      window.__recents = [{ path: a.path, scanId: "S1", source: "/cases/Smith", startedUtc: null, state: window.__state ?? "completed", coverage: "complete" }];
      return { info: { scanId: "S1", revision: 0, source: "/cases/Smith", state: window.__state ?? "completed", coverage: "complete", summary: { outcomes: { ok: 1 } } }, path: a.path, documentToken: a.path };
    },
    choose: (a) => (a.kind === "scan" ? "/saved/Chosen.quillmere" : "/out"),
    take_open_requests: () => (window.__finder ? ((p) => ((window.__finder = ""), { kind: "scan", path: p }))(window.__finder) : null),
    recover_saved: () => ({ path: "/out/Recovered.quillmere", state: "partial" }),
  };
  const recentPaths = (page) => page.$$eval(".recent-entry dd", (els) => els.map((el) => el.textContent).filter((t) => t.endsWith(".quillmere")));
  const cases = [
    ["the chooser", "/saved/Chosen.quillmere", async (page) => page.getByRole("button", { name: "Open saved scan" }).first().click()],
    ["a recent row", "/saved/Revisions/Smith-1.quillmere", async (page) => page.locator(".recent-row").nth(1).click()],
    ["a Finder open", "/saved/Opened.quillmere", async (page) => {
      await page.evaluate(() => { window.__finder = "/saved/Opened.quillmere"; });
      await emit(page, "native-open");
    }],
    ["a recovered scan", "/out/Recovered.quillmere", async (page) => {
      await page.evaluate(() => { window.__state = "interrupted"; window.__finder = "/saved/Stopped.quillmere"; });
      await emit(page, "native-open");
      await page.waitForFunction(() => window.__recents[0].path === "/saved/Stopped.quillmere" && document.querySelector(".app-header")?.dataset.route === "report");
      await page.locator('summary[aria-label="More actions"]').click();
      await page.getByRole("button", { name: "Recover saved scan" }).click();
      await page.getByText("Partial results recovered").waitFor();
      await page.locator('summary[aria-label="More actions"]').click();
      await page.getByRole("button", { name: "Open recovered scan" }).click();
    }],
  ];
  for (const [name, opened, open] of cases) {
    const { page, errors, close } = await openPage(browser, { handlers: remembering });
    await page.waitForSelector(".recent-row:not([disabled])");
    assert.deepEqual(await recentPaths(page), ["/saved/Other.quillmere", "/saved/Revisions/Smith-1.quillmere"], name);
    await open(page);
    await page.waitForFunction((p) => window.__calls.some((c) => c.command === "open_scan" && c.args.path === p), opened);
    await page.waitForSelector('.app-header[data-route="report"]');
    await page.locator(".nav-recents").click();
    await page.waitForSelector('.app-header[data-route="home"]');
    await page.waitForFunction(() => document.querySelectorAll(".recent-entry").length === 1);
    assert.deepEqual(await recentPaths(page), [opened], name);
    assert.deepEqual(errors, [], name);
    await close();
  }
});

test("a settings warning of the intake reply shows as the page notice; none shows nothing", async () => {
  const warning = "Recent scans could not be saved: Settings file /home/u/.config/quillmere/settings.json: Permission denied (os error 13)";
  for (const [reply, shown] of [[{ defaults: {}, recents: [], settingsWarning: warning }, [warning]], [{ defaults: {}, recents: [] }, []]]) {
    const { page, errors, close } = await openPage(browser, { handlers: { intake_state: new Function(`return ${JSON.stringify(reply)};`) } });
    await page.waitForSelector('button:text-is("Choose folder"):not([disabled])');
    assert.deepEqual(await texts(page, ".notices .notice"), shown);
    if (shown.length) assert.equal(await page.$eval(".notices .notice", (el) => [el.className, el.getAttribute("role")].join(" ")), "notice notice-info status");
    assert.deepEqual(errors, []);
    await close();
  }
});

// ---------------------------------------------------------------- scan flow

// The page on route "new" with /cases/A chosen, with the given replies.
async function newScan(handlers, d = defaults, clock = true) {
  const opened = await openPage(browser, {
    clock,
    handlers: {
      take_open_requests: () => ((window.__taken = (window.__taken ?? 0) + 1) === 1 ? { kind: "folders", paths: ["/cases/A"] } : null),
      validate_locations: (a) => ({ source: a.source, destination: a.destination, insideSource: false }),
      start_scan: () => ({ scanId: "S1" }),
      ...handlers,
    },
  });
  await setData(opened.page, { intake: intake(d) });
  await opened.page.waitForSelector('button:text-is("Count pages"):not([disabled])');
  return opened;
}

test("an empty destination asks for the results folder first and uses it", async () => {
  const { page, close } = await newScan({
    intake_state: () => ({ defaults: { source: "", destination: "", includeZip: false }, recents: [] }),
    results_folder: () => "/home/me/Results",
  });
  await page.click('button:text-is("Count pages")');
  await page.waitForSelector(".running");
  const sent = (await commands(page)).filter((c) => ["results_folder", "validate_locations", "start_scan"].includes(c));
  assert.deepEqual(sent.slice(-3), ["results_folder", "validate_locations", "start_scan"]);
  assert.deepEqual(await calls(page, "validate_locations"), [{ source: "/cases/A", destination: "/home/me/Results" }]);
  const [{ request }] = await calls(page, "start_scan");
  assert.deepEqual([request.source, request.destination, request.includeZip], ["/cases/A", "/home/me/Results", false]);
  await close();
});

test("a refused folder check keeps the route, shows the host's text and ends preparing", async () => {
  const { page, close } = await newScan({
    intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
    validate_locations: () => { throw "Choose a writable results folder"; },
  });
  await page.click('button:text-is("Count pages")');
  await page.waitForSelector(".notice-danger");
  assert.equal(await text(page, ".notice-danger"), "Choose a writable results folder");
  assert.equal(await route(page), "new");
  assert.equal(await page.$eval("button.count", (b) => [b.textContent, b.getAttribute("aria-label")].join("|")), "Count pages|Count pages and files");
  assert.ok(!(await commands(page)).includes("start_scan"));
  await close();
});

test("a reply without folders fails with the page's own text", async () => {
  const { page, close } = await newScan({
    intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
    validate_locations: () => ({ source: "", destination: "/r" }),
  });
  await page.click('button:text-is("Count pages")');
  await page.waitForSelector(".notice-danger");
  assert.equal(await text(page, ".notice-danger"), "Error: Choose valid source and results folders.");
  await close();
});

test("polling: nulls and foreign ids change nothing; positions, meter, stop and the terminal reply", async () => {
  // The clock stands still between the steps: only runFor moves it, so a
  // slow machine adds no poll.
  const { page, close } = await newScan({
    intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
    scan_update: () => window.__update ?? null,
    cancel_export: () => null,
    cancel_scan: () => null,
  }, defaults, "paused");
  await page.click('button:text-is("Count pages")');
  await page.waitForSelector(".running");
  const polls = async () => (await calls(page, "scan_update")).length;
  const first = await polls();
  await page.clock.runFor(350);
  assert.equal((await polls()) - first, 3);
  assert.equal(await text(page, ".running-caption"), "Finding files");
  assert.equal(await page.$(".running-position"), null);

  const progress = async (p, scanId = "S1") => {
    await page.evaluate(([value, id]) => { window.__update = { scanId: id, progress: value }; }, [p, scanId]);
    await page.clock.runFor(110);
  };
  await progress({ phase: "parsing", filesFound: 6, filesProcessed: 3, discoveryFinished: true, discoveryCoverage: "complete" }, "S0");
  assert.equal(await text(page, ".running-caption"), "Finding files");
  await progress({ phase: "parsing", filesFound: 6, filesProcessed: 3, discoveryFinished: true, discoveryCoverage: "complete", activePath: "/cases/A/In/Deed.pdf" });
  assert.equal(await text(page, ".running-caption"), "Counting files");
  assert.equal(await text(page, ".running-position"), "3 of 6 files");
  assert.equal(await page.$eval(".meter-fill", (el) => el.style.width), "50%");
  assert.equal(await page.$eval("progress[aria-label='Scan progress']", (el) => [el.value, el.max].join("/")), "3/6");
  assert.equal(await text(page, ".running-current"), "Deed.pdf");
  await screenshot(page, "page-running");
  await progress({ phase: "discovery", filesFound: 6, filesProcessed: 3, discoveryFinished: false, discoveryCoverage: "discovering" });
  assert.equal(await text(page, ".running-position"), "3 files checked");
  assert.equal(await page.$(".meter"), null);
  await progress({ phase: "parsing", filesFound: 6, filesProcessed: 7, discoveryFinished: true, discoveryCoverage: "complete" });
  assert.equal(await text(page, ".running-position"), "7 files checked");
  assert.equal(await text(page, ".running-current"), "A");

  await progress({ phase: "exporting", filesFound: 6, filesProcessed: 6, discoveryFinished: true, discoveryCoverage: "complete" });
  assert.equal(await text(page, ".running-caption"), "Exporting reports");
  await page.click('button:text-is("Stop automatic export")');
  await page.waitForSelector(".notice-info");
  assert.equal(await text(page, ".notice-info"), "Stopping automatic export");
  assert.deepEqual(await calls(page, "cancel_export"), [{}]);
  assert.deepEqual(await calls(page, "cancel_scan"), []);

  await page.evaluate(() => { window.__update = { scanId: "S1", document: null, error: "The scan failed: disk full" }; });
  await page.clock.runFor(110);
  await page.waitForSelector(".intake");
  assert.equal(await route(page), "new");
  assert.equal(await text(page, ".notice-danger"), "The scan failed: disk full");
  assert.equal(await page.$eval(".intake-title", (el) => el.title), "/cases/A");
  const after = await polls();
  await page.clock.runFor(500);
  assert.equal(await polls(), after);
  await close();
});

test("a failing poll shows its text and polling goes on", async () => {
  const { page, close } = await newScan({
    intake_state: () => ({ defaults: { destination: "/r" }, recents: [] }),
    scan_update: () => { throw "The active scan changed"; },
  });
  await page.click('button:text-is("Count pages")');
  await page.waitForSelector(".notice-danger");
  // The installed clock still follows real time; hold it, so that a slow
  // machine adds no poll between the two counts (a second ahead: the
  // clock must not have passed that time before it is held).
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  const n = (await calls(page, "scan_update")).length;
  await page.clock.runFor(210);
  assert.equal((await calls(page, "scan_update")).length, n + 2);
  assert.equal(await route(page), "running");
  await close();
});

// ---------------------------------------------------------------- report

test("report: title, badge, headline, cards, words and sizes; copy summary", async () => {
  const { page, close } = await openPage(browser, { handlers: { copy_text: () => null } });
  await openReport(page, {
    info: { source: "C:\\Cases\\Smith & Co", sourcePathStyle: "windows", settings: { textProfile: { countWords: true } } },
    ledger: ledgerOf({
      files: "9007199254740993", wordCounts: { words: 1200, countedFiles: 2, eligibleFiles: 2 },
      paperSizes: { Letter: 6, "A4": 3, "Size unavailable": 1 },
      pageCounts: { ...ledgerOf().pageCounts, totals: { withEstimatesAssignments: "9007199254740993" } },
    }),
    types: { total: 2, records: [
      { extension: "pdf", files: 1, pageCountedFiles: 1, pageUncountedFiles: 0, pageProfileUnknownFiles: 0, rollup: { pages: 10, measured: 1, estimated: 0, unresolvedFiles: 0 } },
      { extension: "", files: 1, pageCountedFiles: 0, pageUncountedFiles: 1, pageProfileUnknownFiles: 0 },
    ] },
    query: () => ({ offset: 0, total: 1, records: [{ recordType: "file", relativePath: "notes", status: "unsupported" }] }),
  });
  assert.equal(await text(page, ".summary h1"), "Smith & Co");
  assert.equal(await text(page, ".badge-complete"), "Complete");
  assert.equal(await text(page, ".headline-figure"), "9,007,199,254,740,993");
  assert.equal(await text(page, ".headline-label"), "Total pages with estimates");
  assert.deepEqual(await texts(page, ".headline-context"), ["61 counted", "10 estimated"]);
  assert.equal(await page.$$eval(".basis", (els) => els.length), 2);
  assert.equal(await text(page, ".words"), "1,200 words · 2 files counted");
  assert.deepEqual(await texts(page, ".paper-sizes li"), ["A4: 3", "Letter: 6", "Size unavailable: 1"]);
  assert.deepEqual(await texts(page, ".card h2"), ["Files"]);
  await page.click('[role=tab]:text-is("By type")');
  assert.deepEqual(await texts(page, "table.types tbody tr"), [".pdfComplete110", ".—Needs review1—"]);
  await screenshot(page, "page-report");
  await page.click("summary[aria-label='More actions']");
  await page.click('button:text-is("Copy summary")');
  await page.waitForSelector(".notice-info");
  assert.equal(await text(page, ".notice-info"), "Summary copied");
  const [{ text: copied }] = await calls(page, "copy_text");
  assert.match(copied, /^Source: C:\\Cases\\Smith & Co\n/);
  assert.match(copied, /\nFiles in saved results: 9,007,199,254,740,993\n/);
  await close();
});

test("report: an empty scan, cells without pages, a cancelled scan, a POSIX title", async () => {
  const cases = [
    {
      name: "empty",
      info: { summary: { outcomes: {} } },
      ledger: ledgerOf({ files: 0, physicalFiles: 0, pdf: { files: 0, pages: 0 }, pageCounts: { counted: { files: 0, pages: 0 }, totals: {} } }),
      expect: { headline: "No files found", cards: 0, workbench: false, badge: true, title: "Smith" },
    },
    {
      name: "cells",
      ledger: ledgerOf({ xlsx: { files: 2, populatedCells: 12345 }, pageCounts: { counted: { files: 0, pages: 0 }, totals: {} } }),
      expect: { headline: "No page count", context: ["12,345 spreadsheet cells"], cards: 2, workbench: true, badge: true, title: "Smith" },
    },
    {
      name: "cancelled",
      info: { state: "cancelled", source: "/cases/Jones/" },
      ledger: ledgerOf(),
      expect: { label: "Page subtotal with estimates", cards: 1, workbench: true, badge: false, title: "Jones" },
    },
  ];
  for (const c of cases) {
    const { page, close } = await openPage(browser);
    await openReport(page, { info: c.info, ledger: c.ledger });
    const e = c.expect;
    assert.equal(await text(page, ".summary h1"), e.title, c.name);
    if (e.headline) assert.equal(await text(page, ".headline-text"), e.headline, c.name);
    if (e.label) assert.equal(await text(page, ".headline-label"), e.label, c.name);
    if (e.context) assert.deepEqual(await texts(page, ".headline-context"), e.context, c.name);
    assert.equal((await texts(page, ".card")).length, e.cards, c.name);
    assert.equal(!!(await page.$(".workbench")), e.workbench, c.name);
    assert.equal(!!(await page.$(".badge-complete")), e.badge, c.name);
    await close();
  }
});

test("report: blocked files and the file-issues line", async () => {
  const blocked = (statuses) => `(args) => {
    const q = args.request.query;
    const s = ${JSON.stringify(statuses)};
    if (q.outcomes) return { offset: 0, total: s.length, records: s.slice(0, 1).map((status) => ({ recordType: "file", relativePath: "x.pdf", status })) };
    return { offset: 0, total: 0, records: [] };
  }`;
  const cases = [
    [["passwordRequired"], 1, ["Password needed · 1 file"], "lock"],
    [["passwordRequired", "inaccessible"], 2, ["Password or access issues · 2 files"], "warning"],
    [[], 3, ["Review 3 files"], "review"],
    [["inaccessible"], 3, ["Access unavailable · 1 file", "Review file issues"], "warning"],
  ];
  for (const [statuses, reviewFiles, lines, iconName] of cases) {
    const { page, close } = await openPage(browser);
    await openReport(page, {
      ledger: ledgerOf({ reviewFiles, audit: { unresolvedFiles: reviewFiles, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 } }),
      query: (0, eval)(blocked(statuses)),
    });
    await page.waitForSelector(".exception");
    assert.deepEqual(await texts(page, NOTES), lines, JSON.stringify(statuses));
    assert.equal(await page.$eval(".exception .icon", (el) => el.className), `icon icon-${iconName}`);
    const probe = (await calls(page, "query_saved_files")).find((a) => a.request.query.outcomes);
    assert.deepEqual(probe.request.query, { search: "", sort: "name", offset: 0, limit: 1, includeDetails: false, scope: "review", outcomes: ["passwordRequired", "inaccessible"] });
    await close();
  }
});

test("report: count relationships from records, reconciling and not", async () => {
  // One review file that is also a coverage record, one review ZIP that is not.
  const records = (q) => {
    const all = {
      coverage: [{ recordType: "file", relativePath: "a.pdf", fileId: 7, status: "ok", pageCount: { pages: 2, basis: "counted" } }],
      review: [
        { recordType: "file", relativePath: "a.pdf", fileId: 7, status: "ok", pageCount: { pages: 2, basis: "counted" } },
        { recordType: "file", relativePath: "b.zip", fileId: 8, status: "archiveExpanded" },
      ],
      files: [{ recordType: "file", relativePath: "b.zip", fileId: 8, status: "archiveExpanded" }],
    }[q.scope];
    return { offset: q.offset, total: all.length, records: all.slice(q.offset) };
  };
  const ledger = (zipContainers) => ({
    ...ledgerOf({ reviewFiles: 2, coverageRecords: 1, folderIssues: 0, zipContainers }),
    audit: undefined,
  });
  const cases = [
    // zipContainers, note lines
    // The probe answers both review records as blocked, so the extra review note shows.
    [1, ["Password or access issues · 2 files", "1 other item unscanned", "1 file needs review"]],
    [2, ["Password or access issues · 2 files", "1 other item unscanned", "Some count details are unavailable"]],
  ];
  for (const [zips, lines] of cases) {
    const { page, close } = await openPage(browser);
    await openReport(page, { ledger: ledger(zips), query: (0, eval)(`(args) => (${records})(args.request.query)`) });
    await page.waitForFunction(([n, notes]) => document.querySelectorAll(notes).length === n, [lines.length, NOTES]);
    assert.deepEqual(await texts(page, NOTES), lines, String(zips));
    await close();
  }
});

test("report: mistyped members read as absent; paging that does not advance stops", async () => {
  const { page, errors, close } = await openPage(browser);
  await openReport(page, {
    ledger: {
      files: "12 files", physicalFiles: null, archiveMembers: "x", xlsx: 3, paperSizes: [1], wordCounts: "x", pdf: { pages: {} },
      pageCounts: { counted: { files: "2", pages: "9007199254740993" }, estimated: "bad", totals: { withEstimatesAssignments: "9007199254740993" } },
      audit: { unresolvedFiles: "0", containersWithoutPages: 0, extraReview: 0, extraCoverage: 0 },
      discoveryFinished: true, discoveryCoverage: "complete",
    },
    types: { records: [null, 5, { extension: 7, files: "3", rollup: "x" }] },
  });
  assert.equal(await text(page, ".headline-figure"), "9,007,199,254,740,993");
  assert.equal(await text(page, ".card-figure"), "Unknown");
  await page.click('[role=tab]:text-is("By type")');
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "query_saved_files" && c.args.request.query.kinds));
  assert.deepEqual(await texts(page, "table.types tbody tr"), [".—Complete3—"]);
  assert.deepEqual(errors, []);
  await close();

  // A ledger without audit whose coverage records page without advancing.
  const stuck = await openPage(browser);
  await openReport(stuck.page, {
    ledger: { ...ledgerOf({ coverageRecords: 3 }), audit: undefined },
    query: (args) => {
      const q = args.request.query;
      return { offset: q.offset, total: 3, nextOffset: q.offset, records: [{ recordType: "file", relativePath: "a", fileId: 1 }] };
    },
  });
  await stuck.page.waitForSelector(".exception-failed");
  assert.equal(await text(stuck.page, ".exception-failed"), "Some count details are unavailable");
  // Asked once from offset 0, never again past the page that did not advance.
  const coverage = (await calls(stuck.page, "query_saved_files")).filter((a) => a.request.query.scope === "coverage" && !a.request.query.location);
  assert.deepEqual([...new Set(coverage.map((a) => a.request.query.offset))], [0]);
  await stuck.close();
});

test("New scan from the report: a failed start shows the new-scan route with the chosen folder", async () => {
  const { page, close } = await openPage(browser);
  await openReport(page, { ledger: ledgerOf() });
  await setHandlers(page, { choose: () => "/cases/B", validate_locations: () => { throw "Choose a results folder separate from the source"; } });
  await page.click("button.new-scan");
  await page.waitForSelector(".intake");
  assert.equal(await route(page), "new");
  assert.equal(await text(page, ".intake-title"), "B");
  assert.equal(await text(page, ".notice-danger"), "Choose a results folder separate from the source");
  assert.deepEqual(await calls(page, "choose"), [{ kind: "source" }]);
  await close();
});
