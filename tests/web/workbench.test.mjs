// The report workbench in Debian's Chromium with a scripted host: the folder
// tree (branch paging, reveal through ZIP levels and Windows paths, keys and
// type-ahead on the page clock), the file table and review scopes (sorting,
// the blocked file shown without reading, type paging) and the inspector's
// corrections (pages and passwords checked before sending, undo).
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { artefact, calls, launch, ledger, openPage, openReport } from "./page-host.mjs";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const info = (over = {}) => ({
  scanId: "s1",
  revision: 0,
  source: "/data/Project",
  startedUtc: "2026-10-22T08:00:00Z",
  finishedUtc: "2026-10-22T08:00:06Z",
  state: "completed",
  coverage: "complete",
  summary: { outcomes: { ok: 3 }, duplicates: { status: "notRequested" } },
  duplicateCheckRequested: false,
  sourcePathStyle: "posix",
  settings: {},
  ...over,
});
const pdf = (recordIndex, relativePath, over = {}) => ({
  recordIndex, fileId: recordIndex, recordType: "file", kind: "file", relativePath, status: "ok", warnings: [],
  metrics: { pdfPages: 3 }, pageCount: { pages: 3, basis: "counted", method: "pdf-document", limitations: [] }, archive: null,
  ...over,
});
const doc = (over = {}) => ({ info: info(over.info), path: "/r/scan.quillmere", documentToken: over.token ?? "t0" });
const names = (page) => page.$$eval(".tree-row", (rows) => rows.map((r) => r.querySelector(".tree-title").textContent));
const focused = (page) => page.evaluate(() => document.activeElement?.getAttribute("data-node") ?? document.activeElement?.textContent);

test("a folder of 250 subfolders and 10 files pages its branch: 110 / 260, Next keeps the file offset", async () => {
  const { page, errors, close } = await openPage(browser, {
    host: {
      document: doc(),
      ledger: ledger(),
      folders: (q) => {
        const offset = q.offset ?? 0;
        const records = Array.from({ length: Math.min(100, 250 - offset) }, (_, i) => {
          const name = `f${String(offset + i).padStart(3, "0")}`;
          return { location: { path: name, archives: [] }, name, isArchive: false, files: 1, pageCounts: {} };
        });
        return { total: 250, nextOffset: offset + 100 < 250 ? offset + 100 : null, records, parent: null };
      },
      files: (q) =>
        q.scope === "files" && q.directChildren
          ? { offset: q.offset, total: 10, nextOffset: null, records: Array.from({ length: 10 }, (_, i) => ({ recordIndex: i, fileId: i, recordType: "file", kind: "file", relativePath: `z${i}.txt`, status: "ok", warnings: [], metrics: null })) }
          : { offset: q.offset ?? 0, total: 0, nextOffset: null, records: [] },
    },
  });
  await openReport(page);
  await page.locator(".tree-shown").waitFor();
  assert.equal(await page.textContent(".tree-shown"), "Shown 110 / 260");
  await page.evaluate(() => (window.__calls.length = 0));
  await page.getByRole("button", { name: "Next in Project" }).click();
  await page.waitForFunction(() => document.querySelector(".tree-shown")?.textContent === "Shown 110 / 260" && document.querySelector(".tree-row:nth-of-type(3) .tree-title")?.textContent);
  const folders = await calls(page, "saved_folders");
  const files = (await calls(page, "query_saved_files")).map((a) => [a.request.query.scope, a.request.query.offset]);
  assert.deepEqual(folders.map((a) => a.request.query.offset), [100]);
  assert.deepEqual(files, [["files", 0], ["coverage", 0]]);
  await page.getByRole("button", { name: "Previous in Project" }).waitFor();
  assert.equal((await names(page))[1], "f100");
  assert.deepEqual(errors, []);
  await close();
});

test("reveal opens docs, a.zip, inner, b.zip and x and selects y.pdf; Windows paths reveal the same", async () => {
  const member = pdf(5, "docs/a.zip", { archive: { path: "docs/a.zip", entries: ["inner/b.zip", "x/y.pdf"] } });
  const windows = pdf(6, "docs\\sub\\c.pdf");
  for (const [style, record, expected] of [
    ["posix", member, ["Project", "docs", "a.zip", "inner", "b.zip", "x", "y.pdf"]],
    ["windows", windows, ["Project", "docs", "sub", "c.pdf"]],
  ]) {
    const { page, errors, close } = await openPage(browser, {
      host: {
        document: doc({ info: { sourcePathStyle: style } }),
        ledger: ledger(),
        record,
        files: (q) => {
          const r = window.__data.record;
          const hit = q.recordIndex === r.recordIndex || (q.scope === "files" && !q.directChildren && !q.location);
          return { offset: q.offset ?? 0, total: hit ? 1 : 0, nextOffset: null, records: hit ? [r] : [] };
        },
      },
    });
    await openReport(page);
    await page.getByRole("button", { name: "Find files" }).click();
    const name = expected[expected.length - 1];
    await page.getByRole("button", { name, exact: true }).click();
    await page.getByRole("button", { name: "Show in folder" }).click();
    await page.waitForFunction(() => !document.querySelector(".dialog-content"));
    await page.waitForFunction((n) => [...document.querySelectorAll(".tree-row")].some((r) => r.getAttribute("aria-selected") === "true" && r.textContent.includes(n)), name);
    assert.deepEqual(await names(page), expected, style);
    assert.equal(await focused(page), `file:${record.recordIndex}`);
    const readBack = (await calls(page, "query_saved_files")).map((a) => a.request.query).find((q) => q.recordIndex === record.recordIndex && q.limit === 1);
    assert.ok(readBack && readBack.directChildren === true, style);
    assert.deepEqual(errors, []);
    await close();
  }
});

test("arrow keys, Home, End and type-ahead within 700 ms and after a pause", async () => {
  const { page, errors, close } = await openPage(browser, {
    clock: true,
    host: {
      document: doc(),
      ledger: ledger(),
      folders: (q) => ({
        total: 4,
        nextOffset: null,
        parent: null,
        records: q.location.path === "" ? ["alpha", "red", "beta", "rest"].map((name) => ({ location: { path: name, archives: [] }, name, isArchive: false, files: 1, pageCounts: {} })) : [],
      }),
    },
  });
  await openReport(page);
  await page.locator('[data-node^="folder:"]').first().waitFor();
  await page.locator('[data-node="root"]').click();
  const press = async (key) => {
    await page.keyboard.press(key);
    return (await page.evaluate(() => document.activeElement?.querySelector(".tree-title")?.textContent)) ?? "";
  };
  assert.equal(await press("r"), "red");
  await page.clock.runFor(300);
  assert.equal(await press("e"), "rest");
  await page.clock.runFor(800);
  assert.equal(await press("a"), "alpha");
  assert.equal(await press("ArrowDown"), "red");
  assert.equal(await press("End"), "rest");
  assert.equal(await press("Home"), "Project");
  assert.equal(await press("ArrowLeft"), "Project");
  assert.equal(await press("ArrowLeft"), "Project");
  assert.deepEqual(await names(page), ["Project"]);
  assert.equal(await press("ArrowRight"), "Project");
  assert.equal(await press("ArrowRight"), "alpha");
  await page.keyboard.press("F2");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "alpha: Scanned. Open details");
  assert.deepEqual(errors, []);
  await close();
});

test("sorting by Pages twice, then Name; a discovery issue lists as Unscanned with no pages", async () => {
  const issue = { recordIndex: 9, fileId: 9, recordType: "discoveryIssue", kind: "directory", relativePath: "Gone", status: "inaccessible", warnings: ["This folder could not be visited."], metrics: null };
  const { page, errors, close } = await openPage(browser, {
    host: {
      document: doc(),
      ledger: ledger({ folderIssues: 1, coverageRecords: 1 }),
      issue,
      files: (q) => {
        const records = q.scope === "coverage" ? [window.__data.issue] : [];
        return { offset: q.offset ?? 0, total: records.length, nextOffset: null, records };
      },
    },
  });
  await openReport(page);
  const gone = page.locator('[data-node="file:9"]');
  await gone.waitFor();
  assert.deepEqual(await gone.evaluate((r) => [r.querySelector(".tree-status").textContent, r.querySelector(".tree-pages").firstChild.textContent]), ["Unscanned", "—"]);
  await page.getByRole("tab", { name: "All files" }).click();
  const sorts = [];
  for (const button of ["Pages", "Pages", "Name"]) {
    await page.evaluate(() => (window.__calls.length = 0));
    await page.locator(".file-table").getByRole("button", { name: new RegExp(`^${button},`) }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c.command === "query_saved_files"));
    const q = (await calls(page, "query_saved_files")).at(-1).request.query;
    sorts.push([q.sort, q.descending]);
  }
  assert.deepEqual(sorts, [["pages", false], ["pages", true], ["name", false]]);
  assert.deepEqual(errors, []);
  await close();
});

test("one protected PDF: the blocked review shows it without reading, focus on Unlock; 30 types read 25 / 30", async () => {
  const locked = pdf(2, "Reports/Locked.pdf", { status: "passwordRequired", warnings: ["A password is required."], metrics: null, pageCount: undefined });
  const types = { total: 30, nextOffset: 25, records: Array.from({ length: 25 }, (_, i) => ({ extension: `e${i}`, files: 1, pageCountedFiles: 1, pageUncountedFiles: 0, pageProfileUnknownFiles: 0, rollup: { measured: 1, pages: 1, estimated: 0, unresolvedFiles: 0 } })) };
  const { page, errors, close } = await openPage(browser, {
    host: {
      document: doc(),
      ledger: ledger({ reviewFiles: 1, audit: { unresolvedFiles: 1, containersWithoutPages: 0, extraCoverage: 0, extraReview: 0 } }),
      types,
      locked,
      files: (q) => {
        const records = q.outcomes ? [window.__data.locked] : [];
        return { offset: q.offset ?? 0, total: records.length, nextOffset: null, records };
      },
    },
  });
  await openReport(page);
  await page.getByRole("button", { name: "Password needed · 1 file" }).waitFor();
  const probes = (await calls(page, "query_saved_files")).filter((a) => a.request.query.outcomes).length;
  await page.getByRole("button", { name: "Password needed · 1 file" }).click();
  await page.waitForFunction(() => document.activeElement?.textContent === "Unlock");
  assert.equal((await calls(page, "query_saved_files")).filter((a) => a.request.query.outcomes).length, probes);
  await artefact(page, "workbench-blocked");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: /^Review scan details/ }).click();
  await page.getByText("25 / 30").waitFor();
  assert.equal(await page.getByRole("button", { name: "Next types" }).isEnabled(), true);
  assert.deepEqual(errors, []);
  await close();
});

test("Set pages sends 007 as 7 and refuses 0, 1.5, letters and 2^63 unsent; passwords checked; undo sends null", async () => {
  const plain = pdf(3, "a.pdf");
  const fixed = pdf(4, "b.pdf", { correction: { kind: "uncounted" }, pageCount: undefined, originalResult: pdf(4, "b.pdf") });
  const locked = pdf(5, "c.pdf", { status: "passwordRequired", warnings: ["A password is required."], metrics: null, pageCount: undefined });
  const { page, errors, close } = await openPage(browser, {
    host: {
      document: doc(),
      ledger: ledger(),
      records: [plain, fixed, locked],
      files: (q) => {
        const records = q.scope === "files" && q.directChildren ? window.__data.records : [];
        return { offset: q.offset ?? 0, total: records.length, nextOffset: null, records };
      },
    },
  });
  await page.evaluate(() => {
    const base = window.__answer;
    window.__answer = (command, args) => {
      if (command === "saved_correction" || command === "retry_saved") {
        window.__revision = (window.__revision ?? 0) + 1;
        const d = window.__data.document;
        return { ...d, documentToken: `t${window.__revision}`, info: { ...d.info, revision: window.__revision } };
      }
      return base(command, args);
    };
  });
  await openReport(page);
  const inspector = page.locator(".inspector");
  await page.locator('[data-node="file:3"]').click();
  for (const bad of ["0", "1.5", "seven", "9223372036854775808"]) {
    await inspector.getByRole("button", { name: "Set pages…" }).click();
    await inspector.getByLabel("Assigned pages").fill(bad);
    await inspector.getByRole("button", { name: "Apply" }).click();
    await inspector.getByText("Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807").waitFor();
    await inspector.getByRole("button", { name: "Cancel" }).click();
  }
  assert.deepEqual(await calls(page, "saved_correction"), []);
  await inspector.getByRole("button", { name: "Set pages…" }).click();
  await inspector.getByLabel("Assigned pages").fill("007");
  await inspector.getByRole("button", { name: "Apply" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.command === "saved_correction"));
  const [sent] = await calls(page, "saved_correction");
  assert.deepEqual(sent.request, { scanId: "s1", documentToken: "t0", recordIndex: 3, decision: { kind: "assigned", pages: "7" } });

  await page.locator('[data-node="file:4"]').click();
  await inspector.getByRole("button", { name: "Undo adjustment" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.command === "saved_correction").length === 2);
  assert.deepEqual((await calls(page, "saved_correction"))[1].request, { scanId: "s1", documentToken: "t1", recordIndex: 4, decision: null });

  await page.locator('[data-node="file:5"]').click();
  for (const bad of ["a".repeat(1025), "a\u0000b"]) {
    await inspector.getByRole("button", { name: "Unlock PDF" }).click().catch(() => {});
    await inspector.getByLabel("PDF Password").fill(bad);
    await inspector.getByRole("button", { name: "Unlock" }).click();
    await inspector.getByText("Password is too long or contains an unsupported character").waitFor();
    assert.equal(await inspector.getByLabel("PDF Password").inputValue(), "");
  }
  assert.deepEqual(await calls(page, "retry_saved"), []);
  assert.equal(await page.evaluate(() => JSON.stringify(window.__calls).includes("aaaa")), false);
  assert.deepEqual(errors, []);
  await close();
});
