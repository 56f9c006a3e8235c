// The page in Debian's Chromium with a scripted host: the generated page
// served from QUILLMERE_WEB_DIR, en-US and UTC, the framework replaced by an
// init script that records every command and answers from handlers.
//
//   const { page, close } = await openPage(browser, { clock: true });
//   await setHandlers(page, { scan_report: () => ledger });   // functions run in the page
//   await emit(page, "native-open");
//   await release(page, "choose", "/cases/A");                // a held reply
import { readFile } from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

export const webDir = process.env.QUILLMERE_WEB_DIR;
export const artifacts = process.env.QUILLMERE_ARTIFACTS;
export const origin = "http://quillmere.test";
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

export function launch() {
  return chromium.launch({ executablePath: process.env.QUILLMERE_CHROMIUM ?? "/usr/bin/chromium", args: ["--no-sandbox"] });
}

/**
 * A browser context, en-US and UTC, `width` wide, that serves the generated
 * page at `origin` and reaches nothing else.
 */
export async function pageContext(browser, { width = 1200 } = {}) {
  if (!webDir) throw new Error("QUILLMERE_WEB_DIR names the generated page");
  const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC", viewport: { width, height: 900 } });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort();
    const key = url.pathname === "/" ? "/index.html" : url.pathname;
    try {
      const body = await readFile(path.join(webDir, key));
      return route.fulfill({ body, contentType: types[path.extname(key)] ?? "application/octet-stream" });
    } catch {
      return route.fulfill({ status: 404, body: "" });
    }
  });
  return context;
}

// Runs in the page before its scripts. A handler's value is the reply; a
// thrown value is the rejection; `hold()` keeps the reply until `release`.
function scriptedFramework(options) {
  const calls = [];
  const listeners = {};
  const held = {};
  window.__calls = calls;
  window.__held = held;
  // The Linux service's Office status unless a test answers otherwise.
  window.__handlers = { office_status: () => ({ version: 1, state: "unavailable", canRecover: false }) };
  window.__hold = (command) =>
    new Promise((resolve, reject) => (held[command] ??= []).push({ resolve, reject }));
  window.__emit = (event, payload) => {
    for (const handler of listeners[event] ?? []) handler(payload);
  };
  if (options.storage === false) {
    Object.defineProperty(window, "localStorage", { get() { throw new Error("Storage is unavailable"); } });
  } else if (options.theme !== undefined) {
    localStorage.setItem("quillmere.theme", options.theme);
  }
  const host = {
    invoke(name, payload) {
      const { command, args } = payload;
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const handler = window.__handlers[command];
      if (!handler) return Promise.resolve(null);
      try {
        return Promise.resolve(handler(args));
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
  Object.defineProperty(window, "__QUILLMERE_HOST__", { value: host });
  Object.defineProperty(window, "__QUILLMERE_APPLE__", { value: true });
  if (options.handlers) {
    for (const [command, source] of Object.entries(options.handlers)) window.__handlers[command] = (0, eval)(`(${source})`);
  }
}

/**
 * Opens the page. `handlers` maps commands to functions (run in the page,
 * so they may use only their arguments and window); `clock` installs the
 * fake clock (`clock: "paused"`: stopped before the page loads, so that only
 * runFor moves it); `theme` preloads the stored theme; `storage: false` makes local
 * storage throw; `initScript` replaces the scripted framework.
 */
export async function openPage(browser, { handlers = {}, clock = false, theme, storage, initScript } = {}) {
  const context = await pageContext(browser);
  const sources = Object.fromEntries(Object.entries(handlers).map(([k, fn]) => [k, fn.toString()]));
  if (initScript) await context.addInitScript(initScript);
  else await context.addInitScript(scriptedFramework, { handlers: sources, theme, storage });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  if (clock) await page.clock.install({ time: new Date("2026-03-04T05:06:07Z") });
  if (clock === "paused") await page.clock.pauseAt(new Date("2026-03-04T05:06:08Z"));
  await page.goto(origin + "/");
  await page.waitForSelector(".frame");
  return { page, errors, close: () => context.close() };
}

/** Replaces handlers; each function runs in the page. */
export async function setHandlers(page, handlers) {
  const sources = Object.fromEntries(Object.entries(handlers).map(([k, fn]) => [k, fn.toString()]));
  await page.evaluate((s) => {
    for (const [command, source] of Object.entries(s)) window.__handlers[command] = (0, eval)(`(${source})`);
  }, sources);
}

export const emit = (page, event, payload = null) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);

/** The commands sent so far (names only, or with arguments). */
export const commands = (page) => page.evaluate(() => window.__calls.map((c) => c.command));
export const calls = (page, command) => page.evaluate((c) => window.__calls.filter((x) => x.command === c).map((x) => x.args), command);

/** Waits for a held reply of `command`, then resolves (or rejects) it. */
export async function release(page, command, value, { reject = false } = {}) {
  await page.waitForFunction((c) => (window.__held[c] ?? []).length > 0, command);
  await page.evaluate(
    ([c, v, r]) => {
      const next = window.__held[c].shift();
      if (r) next.reject(v);
      else next.resolve(v);
    },
    [command, value, reject],
  );
}

export async function screenshot(page, name) {
  if (artifacts) await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

/**
 * Screenshots of the page as it stands at 1,100 and at 360 px wide, as
 * <name>-1100.png and <name>-360.png; the page keeps its size afterwards.
 */
export async function screenshots(page, name) {
  if (!artifacts) return;
  const size = page.viewportSize();
  for (const width of [1100, 360]) {
    await page.setViewportSize({ width, height: size?.height ?? 900 });
    // The layout at the new width, forced: a page clock that stands still
    // (clock: "paused") holds animation frames too, so none is waited for.
    await page.evaluate(() => document.documentElement.getBoundingClientRect().height);
    await screenshot(page, `${name}-${width}`);
  }
  if (size) await page.setViewportSize(size);
}

export const route = (page) => page.$eval(".app-header", (el) => el.dataset.route);
