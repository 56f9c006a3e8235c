// @ts-check
// The home route's recent scans: display names that tell apart folders of
// one name, totals asked of the host one entry at a time, status texts,
// copying an entry's path and removing it from the list.
import { h } from "./dom.js";
import { big0, formatCount, isObject, list, plural, str, toBig } from "./format.js";
import { extend } from "./registry.js";
import { focusNowhere, isolated, menu } from "./ui.js";

/** Entries whose totals are asked for. */
export const SUMMARY_LIMIT = 20;

/**
 * Names of the whole list at once: `name`, with `context` (trailing parent
 * segments) when another entry has the same name under another parent.
 * @param {any[]} entries
 * @returns {{ name: string, context: string, separator: string }[]}
 */
export function displayNames(entries) {
  const parts = entries.map((e) => {
    const folder = (str(e?.source) || str(e?.path)).replace(/[/\\]+$/, "");
    const at = Math.max(folder.lastIndexOf("/"), folder.lastIndexOf("\\"));
    const separator = at >= 0 ? folder[at] : "/";
    let parent = at >= 0 ? folder.slice(0, at) : "";
    if (at >= 0 && parent === "") parent = separator;
    if (/^[A-Za-z]:$/.test(parent)) parent += separator;
    const segments = folder.split(/[/\\]/).filter((x) => x !== "");
    const name = segments.length > 0 ? segments[segments.length - 1] : "Saved scan";
    const parentSegments = parent.split(/[/\\]/).filter((x) => x !== "");
    return { name, parent, separator, parentSegments };
  });
  return parts.map((p, i) => {
    let context = "";
    if (p.parent !== "") {
      let largest = -1;
      parts.forEach((q, j) => {
        if (j === i || q.name !== p.name || q.parent === p.parent) return;
        let equal = 0;
        const a = p.parentSegments;
        const b = q.parentSegments;
        while (equal < a.length && equal < b.length && a[a.length - 1 - equal] === b[b.length - 1 - equal]) equal += 1;
        largest = Math.max(largest, equal);
      });
      if (largest >= 0) {
        const take = largest + 1;
        context = take >= p.parentSegments.length ? p.parent : p.parentSegments.slice(-take).join(p.separator);
      }
    }
    return { name: p.name, context, separator: p.separator };
  });
}

/**
 * Status and totals of one entry with its shown summary (or null).
 * @param {any} entry
 * @param {any} summary
 */
export function entryStatus(entry, summary) {
  const state = str(summary?.state) || str(entry?.state);
  const coverage = str(summary?.coverage) || str(entry?.coverage);
  const incomplete = coverage !== "complete" || ["cancelled", "interrupted", "partial", "failed"].includes(state);
  const excluded = summary && toBig(summary.excluded) !== null && big0(summary.excluded) > 0n ? summary.excluded : null;
  const excludedText = excluded === null ? "" : `${formatCount(excluded)} ${toBig(excluded) === 1n ? "file" : "files"} excluded`;
  let status = "";
  if (state === "cancelled") status = "Stopped early";
  else if (state === "failed" || state === "interrupted") status = "Interrupted";
  else if (incomplete) status = coverage === "partial" ? "Incomplete" : "Coverage unknown";
  else status = excludedText;
  return { incomplete, excludedText, status };
}

/**
 * The summary line's texts for a shown summary.
 * @param {any} summary
 * @param {boolean} incomplete
 * @param {string} excludedText
 */
export function summaryParts(summary, incomplete, excludedText) {
  const parts = [`${plural(summary.files, "file")} · ${plural(summary.pages, "page")}`];
  if (incomplete && excludedText) parts.push(excludedText);
  if (summary.excluded === undefined || summary.excluded === null) parts.push("Exclusions unknown");
  return parts;
}

/** @type {Intl.DateTimeFormat | null} */
let dateFormat = null;
/** @type {Intl.DateTimeFormat | null} */
let timeFormat = null;

/** @param {unknown} text */
function startText(text) {
  const time = typeof text === "string" && text !== "" ? Date.parse(text) : NaN;
  if (Number.isNaN(time)) return "Date unknown";
  dateFormat ??= new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
  timeFormat ??= new Intl.DateTimeFormat(undefined, { timeStyle: "short" });
  return `${dateFormat.format(time)}, ${timeFormat.format(time)}`;
}

/**
 * @param {Record<string, any>} s
 * @param {any} entry
 */
const entryKey = (s, entry) => JSON.stringify([s.mode, s.scenario ?? "", str(entry?.path), str(entry?.scanId), entry?.startedUtc ?? null]);

/** @param {any} text a name or a path */
const withBreaks = (text) => isolated(text);

extend({
  name: "home",
  initial: { recentFetched: {} },
  actions: (app) => ({
    /** @param {string} path */
    async copyRecentPath(path) {
      try {
        if (app.host.copyText) await app.host.copyText(path);
        else await navigator.clipboard.writeText(path);
        app.store.set({ notice: "Saved scan path copied", error: "" });
      } catch {
        app.store.set({ notice: "", error: "Could not copy the saved scan path. Select the path to copy it." });
      }
    },
    /** @param {any} entry */
    async removeRecent(entry) {
      if (app.host.mode !== "native") return false;
      let removed = false;
      await app.runner.run(async () => {
        const serial = app.root.serials.take();
        const reply = /** @type {any} */ (await app.host.invoke("remove_recent", { path: entry.path, scanId: entry.scanId }));
        if (app.ended()) return;
        const recents = list(reply?.recents);
        if (app.root.serials.accept(serial)) app.store.set({ recents });
        removed = !recents.some((e) => isObject(e) && e.path === entry.path && e.scanId === entry.scanId);
        if (removed) app.store.set({ notice: "Removed from recent scans" });
        else app.store.set({ error: "Could not remove the scan from recent scans." });
      });
      return removed;
    },
  }),
  slots: {
    home: (s, a, app) => {
      const recents = list(s.recents);
      if (recents.length === 0) return null;
      const names = displayNames(recents);
      const native = app.host.mode === "native";
      return h(
        "section",
        { class: "recents", "aria-labelledby": "recents-heading" },
        h("h2", { id: "recents-heading" }, "Recent scans"),
        h(
          "ul",
          { class: "recent-list", "aria-label": "Recent scans" },
          ...recents.map((entry, index) => {
            const key = entryKey(s, entry);
            const fetched = Object.hasOwn(s.recentFetched, key) ? s.recentFetched[key] : undefined;
            const known = s.recentSummaries?.[str(entry?.path)];
            const shown = fetched === null ? null : (fetched ?? known ?? null);
            const { incomplete, excludedText, status } = entryStatus(entry, shown);
            const { name, context } = names[index];
            const line = shown
              ? summaryParts(shown, incomplete, excludedText).join(" · ")
              : fetched === null
                ? "Totals unavailable"
                : native
                  ? "Loading"
                  : "";
            const time = typeof entry?.startedUtc === "string" && !Number.isNaN(Date.parse(entry.startedUtc));
            const source = str(entry?.source);
            return h(
              "li",
              { key, class: "recent-entry", "data-incomplete": String(incomplete) },
              h(
                "button",
                {
                  type: "button",
                  class: "recent-row",
                  "data-index": String(index),
                  disabled: s.busy,
                  onclick: () => a.openSaved(str(entry?.path)),
                },
                h(
                  "span",
                  { class: "recent-name" },
                  h("span", { class: "visually-hidden" }, "Open saved scan "),
                  withBreaks(name),
                ),
                context ? h("span", { class: "recent-context" }, withBreaks(context)) : null,
                line ? h("span", { class: "recent-summary" }, line) : null,
                status
                  ? h(
                      "span",
                      { class: "recent-status" },
                      h("span", { class: "icon icon-warning", "aria-hidden": "true" }),
                      status,
                    )
                  : null,
                time
                  ? h("time", { class: "recent-time", datetime: entry.startedUtc }, startText(entry.startedUtc))
                  : h("span", { class: "recent-time" }, "Date unknown"),
                h("span", { class: "icon icon-chevron", "aria-hidden": "true" }),
              ),
              menu(
                "recent-actions",
                { "aria-label": `Actions for ${name}${context ? ` in ${context}` : ""}`, title: "Scan actions" },
                h("span", { class: "icon icon-more", "aria-hidden": "true" }),
                [
                  h(
                    "dl",
                    {},
                    source && source !== entry.path ? [h("dt", {}, "Source folder"), h("dd", {}, withBreaks(source))] : null,
                    h("dt", {}, "Saved scan path"),
                    h("dd", {}, withBreaks(entry?.path)),
                  ),
                  h("button", { type: "button", onclick: () => a.copyRecentPath(str(entry?.path)) }, "Copy saved scan path"),
                  native
                    ? h(
                        "button",
                        {
                          type: "button",
                          disabled: s.busy,
                          /** @param {MouseEvent} e */
                          onclick: (e) => removeWithFocus(app, entry, index, /** @type {Element} */ (e.currentTarget)),
                        },
                        "Remove from recent scans",
                      )
                    : null,
                ],
              ),
            );
          }),
        ),
      );
    },
  },
  onState: (app, s) => walkIfChanged(app, s),
});

// ------------------------------------------------------------ removal focus

/**
 * @param {import("./registry.js").App} app
 * @param {any} entry
 * @param {number} index
 * @param {Element} pressed
 */
async function removeWithFocus(app, entry, index, pressed) {
  const rows = [...document.querySelectorAll(".recent-row")];
  const neighbour = rows[index + 1] ?? rows[index - 1] ?? null;
  const ok = await app.actions.removeRecent(entry);
  if (app.ended() || app.store.get().busy) return;
  // The list as it is now, then the focus.
  app.root.paint();
  restoreFocus({ pressed, neighbour, index, ok });
}

/** @param {{ pressed: Element, neighbour: Element | null, index: number, ok: boolean }} p */
function restoreFocus(p) {
  // The pressed button sits in its closed menu: the menu's summary counts as it.
  const owner = p.pressed.closest("details");
  const active = document.activeElement;
  const onPressed = active === p.pressed || (!!owner && !!active && owner.contains(active));
  if (!focusNowhere(document) && !onPressed) return;
  /** @param {Element | null | undefined} el */
  const focus = (el) => {
    if (el && el.isConnected && el instanceof HTMLElement) {
      // The main region takes the focus where it stands, without scrolling.
      el.focus({ preventScroll: el.id === "workspace-main" });
      return true;
    }
    return false;
  };
  if (!p.ok && (focus(p.pressed.checkVisibility() ? p.pressed : owner?.querySelector("summary")) || focus(p.pressed))) return;
  const rows = [...document.querySelectorAll(".recent-row")];
  if (focus(p.neighbour)) return;
  if (focus(rows[p.index])) return;
  if (focus(rows[p.index - 1])) return;
  focus(document.getElementById("workspace-main"));
}

// ------------------------------------------------------------ summaries

let walkSignature = "";
let walkGeneration = 0;

/**
 * Starts a new walk when the entry keys, the busy state or the route changed.
 * @param {import("./registry.js").App} app
 * @param {Record<string, any>} s
 */
function walkIfChanged(app, s) {
  if (app.host.mode !== "native") return;
  const entries = list(s.recents).slice(0, SUMMARY_LIMIT);
  const signature = JSON.stringify([entries.map((e) => entryKey(s, e)), !!s.busy, s.route]);
  if (signature === walkSignature) return;
  walkSignature = signature;
  walkGeneration += 1;
  if (s.busy || s.route !== "home") return;
  walk(app, entries, walkGeneration);
}

/**
 * @param {import("./registry.js").App} app
 * @param {any[]} entries
 * @param {number} generation
 */
async function walk(app, entries, generation) {
  await Promise.resolve();
  for (const entry of entries) {
    if (generation !== walkGeneration || app.ended()) return;
    const key = entryKey(app.store.get(), entry);
    const cached = app.store.get().recentFetched[key];
    if (cached) continue;
    /** @type {any} */
    let reply = null;
    try {
      reply = await app.host.invoke("recent_scan_summary", { path: entry?.path, scanId: entry?.scanId });
      if (!isObject(reply)) reply = null;
    } catch {
      reply = null;
    }
    if (generation !== walkGeneration || app.ended()) return;
    app.store.set({ recentFetched: { ...app.store.get().recentFetched, [key]: reply } });
  }
}
