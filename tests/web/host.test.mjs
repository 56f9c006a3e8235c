// The page's host client in Debian's Chromium, the host scripted by an init
// script: client choice, the IPC shape of commands, subscriptions that end
// early and the text of failures.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { launch, openPage, webDir } from "./page-harness.mjs";

let browser;
let hostModule;

before(async () => {
  assert.ok(webDir, "QUILLMERE_WEB_DIR names the generated page");
  const assets = await readdir(path.join(webDir, "assets"));
  hostModule = "/assets/" + assets.find((name) => name.startsWith("host-"));
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

// A page served from the generated copies; nothing reaches the network.
const open = (initScript) => openPage(browser, { initScript: initScript ?? (() => {}) });

// The scripted framework: records every IPC call and subscription and
// answers from window.__script.
const scriptedHost = () => {
  const calls = [];
  const listens = [];
  window.__calls = calls;
  window.__listens = listens;
  window.__script = { reply: () => ({ ok: true, value: null }), hold: false, refuse: {} };
  const host = {
    invoke(cmd, payload) {
      calls.push({ cmd, payload: JSON.parse(JSON.stringify(payload)) });
      const r = window.__script.reply(payload.command, payload.args);
      return r.ok ? Promise.resolve(r.value) : Promise.reject(r.error);
    },
    listen(event, handler) {
      const entry = { event, handler, stopped: false };
      listens.push(entry);
      if (window.__script.refuse[event]) return Promise.reject(window.__script.refuse[event]);
      const stop = () => { entry.stopped = true; };
      if (!window.__script.hold) return Promise.resolve(stop);
      // Held: the test decides when the subscription stands.
      return new Promise((resolve) => { entry.stand = () => resolve(stop); });
    },
  };
  Object.defineProperty(window, "__QUILLMERE_HOST__", { value: host });
  Object.defineProperty(window, "__QUILLMERE_APPLE__", { value: true });
};

test("without the framework the page runs on the sample backend", async () => {
  const { page, errors, close } = await open();
  const frame = await page.$eval(".frame", (el) => [el.dataset.host, el.dataset.apple]);
  assert.deepEqual(frame, ["sample", "false"]);
  const outcome = await page.evaluate(async (url) => {
    const { createHostClient } = await import(url);
    const client = createHostClient(window);
    const failure = await client.invoke("intake_state").catch((e) => e);
    return { mode: client.mode, failure, listen: typeof client.listen, copy: typeof client.copyText };
  }, hostModule);
  assert.deepEqual(outcome, {
    mode: "sample",
    failure: "Sample command unavailable: intake_state",
    listen: "undefined",
    copy: "undefined",
  });
  assert.deepEqual(errors, []);
  await close();
});

test("native commands travel as apple_service with object arguments", async () => {
  const { page, errors, close } = await open(scriptedHost);
  const frame = await page.$eval(".frame", (el) => [el.dataset.host, el.dataset.apple]);
  assert.deepEqual(frame, ["native", "true"]);
  const outcome = await page.evaluate(async (url) => {
    window.__script.reply = (command, args) =>
      command === "scan_report"
        ? { ok: true, value: { pages: "9007199254740993" } }
        : command === "copy_text" && args.text.length > 3
          ? { ok: false, error: "Text is too large to copy" }
          : { ok: true, value: command === "choose" ? "/home/me/Docs" : null };
    const { createHostClient } = await import(url);
    const client = createHostClient(window);
    window.__calls.length = 0;
    const results = [
      await client.invoke("intake_state"),
      await client.invoke("scan_report", { scanId: "s" }),
      await client.choose("source"),
      await client.copyText("abc"),
      await client.copyText("abcd").catch((e) => e),
    ];
    return { mode: client.mode, results, calls: window.__calls };
  }, hostModule);
  assert.equal(outcome.mode, "native");
  assert.deepEqual(outcome.results, [null, { pages: "9007199254740993" }, "/home/me/Docs", undefined, "Text is too large to copy"]);
  assert.deepEqual(outcome.calls, [
    { cmd: "apple_service", payload: { command: "intake_state", args: {} } },
    { cmd: "apple_service", payload: { command: "scan_report", args: { scanId: "s" } } },
    { cmd: "apple_service", payload: { command: "choose", args: { kind: "source" } } },
    { cmd: "apple_service", payload: { command: "copy_text", args: { text: "abc" } } },
    { cmd: "apple_service", payload: { command: "copy_text", args: { text: "abcd" } } },
  ]);
  assert.deepEqual(errors, []);
  await close();
});

test("a subscription that stands only after the end is removed and never delivers", async () => {
  const { page, close } = await open(scriptedHost);
  const outcome = await page.evaluate(async (url) => {
    window.__script.hold = true;
    const { createHostClient, subscribe } = await import(url);
    const client = createHostClient(window);
    const seen = [];
    const before = window.__listens.length;
    const early = subscribe(client, "native-open", (p) => seen.push(["early", p]));
    early();
    const kept = subscribe(client, "menu-command", (p) => seen.push(["kept", p]));
    for (const entry of window.__listens.slice(before)) entry.stand();
    await new Promise((r) => setTimeout(r, 0));
    for (const entry of window.__listens.slice(before)) entry.handler("new");
    kept();
    const entries = window.__listens.slice(before).map((e) => [e.event, e.stopped]);
    for (const entry of window.__listens.slice(before)) entry.handler("open");
    return { seen, entries };
  }, hostModule);
  assert.deepEqual(outcome.seen, [["kept", "new"]]);
  assert.deepEqual(outcome.entries, [["native-open", true], ["menu-command", true]]);
  await close();
});

test("host failures show unchanged, the page's own with Error:", async () => {
  const { page, close } = await open(() => {
    // Subscriptions of the frame fail: shown, except workspace-foreground.
    window.__refuse = { "workspace-foreground": "Foreground refused", "active-close": "Listen refused" };
    Object.defineProperty(window, "__QUILLMERE_HOST__", {
      value: {
        invoke: () => Promise.resolve(null),
        listen: (event) => (window.__refuse[event] ? Promise.reject(window.__refuse[event]) : Promise.resolve(() => {})),
      },
    });
  });
  await page.waitForSelector(".notice-danger");
  assert.equal(await page.textContent(".notice-danger"), "Listen refused");
  const texts = await page.evaluate(async (url) => {
    const { errorText } = await import(url);
    return [errorText("Choose a saved file"), errorText(new Error("Choose valid source and results folders."))];
  }, hostModule);
  assert.deepEqual(texts, ["Choose a saved file", "Error: Choose valid source and results folders."]);
  await close();
});

test("the frame shows the reversed lockup from the asset store", async () => {
  const { page, close } = await open(scriptedHost);
  const logo = await page.$eval(".logo-reversed", (img) => [new URL(img.src).pathname, img.complete && img.naturalWidth > 0]);
  assert.match(logo[0], /^\/assets\/lockup-reversed-[A-Za-z0-9_-]{8}\.svg$/);
  assert.equal(logo[1], true);
  if (process.env.QUILLMERE_ARTIFACTS) await page.screenshot({ path: path.join(process.env.QUILLMERE_ARTIFACTS, "page.png") });
  await close();
});
