// Browser helpers of the page suites: Debian's Chromium on the generated
// page, nothing reaching the network, and a scripted host whose answers come
// from `window.__answer(command, args)` (a test replaces it with
// page.evaluate), every call recorded in `window.__calls`.
//
//   const { page, close } = await openPage(browser, { search: "?case=partial" });
//   const { page } = await openPage(browser, { host: { document, ledger } });   // scripted host
//   const { page } = await openSample(browser, "?case=partial");                 // the sample's report
import { origin, pageContext } from "./page-harness.mjs";

export { launch, origin, screenshot as artefact, screenshots } from "./page-harness.mjs";

// The scripted host, installed before any page script. `data` gives the
// default answers: the open document and the report reads; anything else
// answers null. `window.__emit(event, payload)` sends a host event.
function scripted(data) {
  window.__calls = [];
  window.__data = data;
  window.__answer = (command, args) => {
    const d = window.__data;
    switch (command) {
      case "intake_state":
        return { defaults: {}, recents: [] };
      case "open_scan":
        return d.document;
      case "scan_report":
        return d.ledger;
      case "report_types":
        return d.types ?? { total: 0, nextOffset: null, records: [] };
      case "saved_folders":
        return d.folders ? d.folders(args.request.query) : { total: 0, nextOffset: null, records: [], parent: null };
      case "query_saved_files":
        return d.files ? d.files(args.request.query) : { offset: args.request.query.offset ?? 0, total: 0, nextOffset: null, records: [] };
      case "choose":
        return d.document ? d.document.path : null;
      case "office_status": // the Linux service's answer
        return { version: 1, state: "unavailable", canRecover: false };
      default:
        return null;
    }
  };
  const host = {
    invoke(cmd, payload) {
      window.__calls.push(JSON.parse(JSON.stringify(payload)));
      try {
        const value = window.__answer(payload.command, payload.args);
        return value && typeof value.then === "function" ? value : Promise.resolve(value);
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler) {
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };
  const listeners = {};
  // A host event, as the shell emits it.
  window.__emit = (event, payload) => {
    for (const handler of listeners[event] ?? []) handler(payload);
  };
  Object.defineProperty(window, "__QUILLMERE_HOST__", { value: host });
  Object.defineProperty(window, "__QUILLMERE_APPLE__", { value: true });
}

/**
 * Opens the page. `host` installs the scripted host with its data (functions
 * in it are sent as source and rebuilt in the page); `init` is another init
 * script; `clock` installs the page clock first (`clock: "paused"`: stopped
 * before the page loads, so that only runFor moves it).
 */
export async function openPage(browser, { search = "", host, init, clock = false, width = 1280 } = {}) {
  const context = await pageContext(browser, { width });
  if (host) {
    const source = `(${scripted.toString()})(${serialise(host)});`;
    await context.addInitScript({ content: source });
  }
  if (init) await context.addInitScript(init);
  const page = await context.newPage();
  const installed = Date.now();
  if (clock) await page.clock.install({ time: installed });
  if (clock === "paused") await page.clock.pauseAt(installed + 1000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(origin + "/" + search);
  await page.waitForSelector(".frame");
  return { page, errors, close: () => context.close() };
}

// An object literal in source form, functions kept as their source.
function serialise(value) {
  if (typeof value === "function") return `(${value.toString()})`;
  if (Array.isArray(value)) return `[${value.map(serialise).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.entries(value).map(([k, v]) => `${JSON.stringify(k)}:${serialise(v)}`).join(",")}}`;
  }
  return JSON.stringify(value) ?? "undefined";
}

/** The page counts of `files` counted files with `pages` pages, and `without` files without a count. */
export const countedPages = (files, pages, without = 0) => ({
  counted: { files, pages }, rendered: { files: 0, pages: 0 }, estimated: { files: 0, pages: 0 }, assigned: { files: 0, pages: 0 },
  filesWithoutCount: without, filesWithoutProfile: 0,
  totals: { countedRendered: pages, withEstimates: pages, withAssignments: pages, withEstimatesAssignments: pages },
});

/** The report of a finished scan of three counted PDFs, nine pages; `over` replaces fields. */
export const ledger = (over = {}) => ({
  files: 3, physicalFiles: 3, archiveMembers: 0, zipContainers: 0, folderIssues: 0, coverageRecords: 0,
  reviewFiles: 0, notCountedFiles: 0,
  pdf: { files: 3, pages: 9 }, xlsx: { files: 0, populatedCells: 0, worksheets: 0 },
  wordCounts: { words: 0, countedFiles: 0, eligibleFiles: 0 }, paperSizes: {},
  pageCounts: countedPages(3, 9),
  audit: { unresolvedFiles: 0, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 },
  discoveryFinished: true, discoveryCoverage: "complete",
  ...over,
});

/** A saved scan of a completed scan of `source` (POSIX paths), as open_scan answers it. */
export const savedScan = (source = "/data/Estate") => ({
  path: "/r/scan.quillmere", documentToken: "t0",
  info: { scanId: "s1", revision: 0, source, state: "completed", coverage: "complete", summary: { outcomes: { ok: 1 } }, sourcePathStyle: "posix", settings: {} },
});

/** The page's calls of one command since the last reset. */
export const calls = (page, command) =>
  page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);

/**
 * The sample backend's saved scan in the report, its figures shown (with
 * `search` "?case=partial": the stopped scan, opened at start).
 */
export async function openSample(browser, search = "", width = 1100) {
  const opened = await openPage(browser, { search, width });
  if (!search) await opened.page.getByRole("button", { name: "Open saved scan" }).first().click();
  await opened.page.waitForFunction(() => /^7\d$/.test(document.querySelector(".headline-figure")?.textContent ?? ""));
  return opened;
}

/**
 * The scripted host's saved scan with `records` in every file list, opened
 * in the report; its retries and corrections run until cancel_revision
 * stops them, and the service then fails them with `stopped`. `clock` as
 * for openPage.
 */
export async function openHeldRevisions(browser, records, stopped, { clock = false } = {}) {
  const files = new Function("q", `return { offset: 0, total: ${records.length}, records: ${JSON.stringify(records)} };`);
  const opened = await openPage(browser, {
    clock,
    host: { document: savedScan(), ledger: ledger(), files },
    init: `const base = window.__answer;
      window.__answer = (c, a) => {
        if (c === "retry_saved" || c === "saved_correction") return new Promise((_, reject) => { window.__stop = () => reject(${JSON.stringify(stopped)}); });
        if (c === "cancel_revision") { window.__stop?.(); return null; }
        return base(c, a);
      };`,
  });
  await openReport(opened.page);
  return opened;
}

/** Opens the scripted host's document in the report. */
export async function openReport(page) {
  await page.getByRole("button", { name: "Open saved scan" }).first().click();
  await page.waitForFunction(() => document.querySelector(".app-header")?.dataset.route === "report");
}
