// @ts-check
// The duplicate groups of a saved scan, 25 a page: files with equal content
// fingerprint and size. Choosing a group lists its files in find mode.
// Duplicates are only shown; every copy stays counted.
//
//   a.showDuplicates(true, opener)    // "More actions" → "Duplicates", or the root inspector
//
// A group's size goes back exactly as it came (a number, or decimal text of
// 2^53 and more), so the filter matches the exact size.
import { h } from "./dom.js";
import { formatCount, list, obj, str, toBig } from "./format.js";
import { extend } from "./registry.js";
import { LatestRead } from "./state.js";
import { dialog, pagingButtons, stopPress } from "./ui.js";

/** @typedef {import("./registry.js").App} App */

/** @param {App} app */
function local(app) {
  if (!app.root.duplicates) {
    app.root.duplicates = {
      read: new LatestRead((command, args) => app.saved.send(command, /** @type {Record<string, unknown>} */ (args)), () => app.store.refresh()),
      retry: 0,
      /** @type {Element | null} the control that opened the dialog */
      opener: null,
      /** the page shown last, kept on screen while the next one is read */
      /** @type {{ scanId: string, page: any, offset: number } | null} */
      shown: null,
    };
  }
  return app.root.duplicates;
}

/** @param {App} app */
function duplicateActions(app) {
  const { store } = app;
  const cancel = () => {
    if (app.host.mode === "native") app.host.invoke("cancel_read", { command: "saved_duplicate_groups" }).catch(() => {});
  };
  // Closed by the user: the focus goes back where it came from.
  const close = () => {
    const d = local(app);
    app.actions.focusAfterDialog?.(d.opener);
    d.opener = null;
    store.set({ duplicatesOpen: false });
    cancel();
  };
  return {
    /**
     * @param {boolean} open
     * @param {Element | null} [opener] the control that opens it, else the focused one
     */
    showDuplicates(open, opener) {
      if (open) {
        local(app).opener = opener ?? document.activeElement;
        store.set({ duplicatesOpen: true, duplicatesOffset: 0, duplicatesBack: [] });
      } else close();
    },
    stopDuplicateRead: close,
    retryDuplicates() {
      local(app).retry += 1;
      store.refresh();
    },
    nextDuplicateGroups() {
      const s = store.get();
      const d = obj(app.root.view?.duplicateGroups);
      const next = toBig(obj(d.page).nextOffset);
      if (d.loading || next === null) return;
      store.set({ duplicatesBack: [...list(s.duplicatesBack), Number(s.duplicatesOffset) || 0], duplicatesOffset: Number(next) });
    },
    previousDuplicateGroups() {
      const s = store.get();
      const back = list(s.duplicatesBack);
      if (!back.length) return;
      store.set({ duplicatesOffset: back[back.length - 1], duplicatesBack: back.slice(0, -1) });
    },
    /** @param {any} group */
    viewDuplicateGroup(group) {
      app.actions.filterDuplicate({ contentSha256: group.contentSha256, sizeBytes: group.sizeBytes });
      store.set({ duplicatesOpen: false });
      cancel();
      // The review of the group goes back where the duplicates came from.
      const opener = local(app).opener;
      local(app).opener = null;
      app.actions.openFind("Duplicates", false, opener);
    },
  };
}

/**
 * @param {App} app
 * @param {Record<string, any>} s
 */
function deriveDuplicates(app, s) {
  const d = local(app);
  const scanId = str(obj(obj(s.document).info).scanId);
  const enabled = s.route === "report" && scanId !== "" && !!s.duplicatesOpen;
  const offset = Number(s.duplicatesOffset) || 0;
  const read = d.read.want("saved_duplicate_groups", { scanId, offset }, app.root.reportRefresh * 1e6 + d.retry, enabled);
  const page = read.loading || read.error ? undefined : read.value;
  if (!enabled) d.shown = null;
  else if (page) d.shown = { scanId, page, offset };
  else if (read.error || d.shown?.scanId !== scanId) d.shown = null;
  return {
    duplicateGroups: enabled
      ? { loading: read.loading, error: read.error, page, offset, hasPrevious: list(s.duplicatesBack).length > 0, shown: d.shown }
      : undefined,
  };
}

/** @type {Record<string, string>} */
const NOTES = { partial: "Other duplicates may be unknown", notRequested: "Duplicate checking was off for this scan", complete: "" };

/**
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 * @param {App} app
 */
function duplicatesDialog(v, a, app) {
  const d = obj(v.duplicateGroups);
  // While a page is read, the page before it stays with its paging row.
  const shown = d.page ? { page: d.page, offset: Number(d.offset) || 0 } : d.loading && d.shown ? d.shown : null;
  const page = obj(shown?.page);
  const groups = list(page.records);
  const offset = shown?.offset ?? 0;
  const status = str(page.status);
  const note = Object.hasOwn(NOTES, status) ? NOTES[status] : "Duplicate check unknown";
  // The retry and the stop are told apart: a second press of Retry never
  // stops the read it started. Each hands the focus to the other.
  /** @type {any[]} */
  const body = [h("p", { class: "dialog-lead" }, "Files with the same contents. Every copy stays counted.")];
  if (d.loading) {
    body.push(
      h("p", { role: "status", key: "reading" }, "Reading duplicate groups"),
      app.host.mode === "native"
        ? h("button", { type: "button", key: "stop", "data-focus-key": "duplicates-read", ...stopPress(() => a.stopDuplicateRead()) }, "Stop reading")
        : null,
    );
  } else if (d.error) {
    body.push(
      h("p", { role: "alert", key: "failed" }, d.error),
      h("button", { type: "button", key: "retry", "data-focus-key": "duplicates-read", onclick: () => a.retryDuplicates() }, "Retry duplicate groups"),
    );
  }
  if (shown) {
    if (note) body.push(h("p", { class: "note", key: "note" }, note));
    if (!groups.length) body.push(h("p", { key: "none" }, status === "complete" ? "No duplicates found" : "No recorded duplicate groups"));
    else {
      body.push(
        h(
          "ul",
          { class: "duplicate-groups", key: "groups" },
          groups.map((g, i) => {
            const n = offset + i + 1;
            const files = formatCount(g.files);
            const size = formatCount(g.sizeBytes);
            return h(
              "li",
              { key: `${str(g.contentSha256)}:${String(g.sizeBytes)}` },
              h(
                "button",
                { type: "button", "aria-label": `View group ${n}, ${files} files, ${size} bytes each`, onclick: () => a.viewDuplicateGroup(g) },
                h("strong", {}, `${files} files`),
                " ",
                `${size} bytes each`,
              ),
              h("details", {}, h("summary", { "aria-label": `Group ${n} fingerprint` }, "Fingerprint"), h("code", {}, str(g.contentSha256))),
            );
          }),
        ),
      );
    }
    const next = toBig(page.nextOffset);
    if (d.hasPrevious || next !== null || offset > 0) {
      body.push(
        h(
          "div",
          { class: "paging", key: "paging" },
          pagingButtons({
            key: "groups",
            previous: "Previous groups",
            next: "Next groups",
            range: h("span", { role: "status" }, `Groups ${formatCount(offset + 1)}–${formatCount(offset + groups.length)} of ${formatCount(page.total)}`),
            loading: !!d.loading,
            hasPrevious: !!d.hasPrevious,
            hasNext: next !== null,
            onPrevious: () => a.previousDuplicateGroups(),
            onNext: () => a.nextDuplicateGroups(),
          }),
        ),
      );
    }
  }
  return dialog({ key: "duplicates", heading: "Duplicate groups", onClose: () => a.showDuplicates(false) }, body);
}

extend({
  name: "duplicates",
  actions: duplicateActions,
  derive: deriveDuplicates,
  slots: {
    moreActions: (s, a) =>
      s.document ? h("button", { type: "button", disabled: !!s.busy, onclick: (/** @type {MouseEvent} */ e) => a.showDuplicates(true, e.currentTarget) }, "Duplicates") : null,
    dialogs: (s, a, app) => (s.duplicatesOpen && s.route === "report" ? duplicatesDialog(s, a, app) : null),
  },
});
