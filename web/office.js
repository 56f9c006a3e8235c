// @ts-check
// Office status in the page: the status watch (native host only), the
// "Office needs attention" notice and the restore dialog that runs the
// host's Office recovery once the user confirms that Office is idle.
//
//   officeStatusRecord(reply, current)  → the validated status record
//   recoveryOutcome(reply)              → { recovered, text } or null (not verifiable)
//   a.recoverOffice(confirmed)          → true when Office was recovered
import { h } from "./dom.js";
import { obj } from "./format.js";
import { extend } from "./registry.js";
import { dialog, notice } from "./ui.js";

export const UNAVAILABLE = Object.freeze({ version: 1, state: "unavailable", canRecover: false });
export const UNKNOWN = Object.freeze({ version: 1, state: "unknown", canRecover: false });
const STATES = ["unavailable", "idle", "busy", "recoveryRequired", "operatorReview", "unknown"];
const ATTENTION = ["recoveryRequired", "operatorReview", "unknown"];
const FLAGS = ["inputRetained", "copiedPdfRetained", "calculationVerified", "guardCreationReconciled", "preferencesRestored", "cleanupPreviouslyConfirmed"];

/** @param {unknown} status */
export const needsAttention = (status) => ATTENTION.includes(String(obj(status).state));

/**
 * The status record a settled read leaves.
 * @param {{ ok: boolean, value?: unknown }} read
 * @param {unknown} current
 */
export function officeStatusRecord(read, current) {
  if (!read.ok) return needsAttention(current) ? UNKNOWN : UNAVAILABLE;
  const r = read.value;
  if (!r || typeof r !== "object" || Array.isArray(r)) return UNKNOWN;
  const v = /** @type {Record<string, unknown>} */ (r);
  if (v.version !== 1 || typeof v.state !== "string" || !STATES.includes(v.state) || typeof v.canRecover !== "boolean") return UNKNOWN;
  if (v.canRecover && v.state !== "recoveryRequired") return UNKNOWN;
  return { version: 1, state: v.state, canRecover: v.canRecover };
}

/**
 * What a recovery reply means, or null when it cannot be verified.
 * @param {unknown} reply
 * @returns {{ recovered: boolean, text: string } | null}
 */
export function recoveryOutcome(reply) {
  if (!reply || typeof reply !== "object" || Array.isArray(reply)) return null;
  const r = /** @type {Record<string, unknown>} */ (reply);
  if (r.state !== "recovered" && r.state !== "failed") return null;
  if (r.reason !== undefined && typeof r.reason !== "string") return null;
  if (FLAGS.some((k) => r[k] !== undefined && typeof r[k] !== "boolean")) return null;
  const reason = typeof r.reason === "string" ? r.reason.trim() : "";
  const recovered = r.state === "recovered";
  const first =
    reason ||
    (!recovered
      ? "Office settings could not be restored"
      : r.preferencesRestored === false
        ? "Office recovery complete"
        : r.calculationVerified === false || r.guardCreationReconciled === false
          ? "Office safety settings restored"
          : "Office settings restored");
  const parts = [first];
  if (r.inputRetained === true) parts.push("Input copy retained");
  if (r.copiedPdfRetained === true) parts.push("PDF copy retained");
  return { recovered, text: parts.join(" · ") };
}

/** @param {import("./registry.js").App} app */
function local(app) {
  app.root.office ??= { seq: 0 };
  return /** @type {{ seq: number }} */ (app.root.office);
}

/** @param {import("./registry.js").App} app */
function readStatus(app) {
  const r = local(app);
  const seq = ++r.seq;
  app.store.set({ officeStatusLoading: true });
  /** @param {{ ok: boolean, value?: unknown }} read */
  const settle = (read) => {
    if (seq !== r.seq || app.ended()) return;
    app.store.set({ officeStatus: officeStatusRecord(read, app.store.get().officeStatus), officeStatusLoading: false });
  };
  app.host.invoke("office_status").then(
    (value) => settle({ ok: true, value }),
    () => settle({ ok: false }),
  );
}

/**
 * Whether the restore can be offered now.
 * @param {import("./registry.js").App} app
 * @param {Record<string, any>} s
 */
function restoreAllowed(app, s) {
  const status = obj(s.officeStatus);
  return (
    app.host.mode === "native" &&
    status.state === "recoveryRequired" &&
    status.canRecover === true &&
    !s.busy &&
    !s.closing &&
    !s.reading &&
    !s.officeStatusLoading &&
    !s.officeRecovering &&
    app.root.activeScanId === "" &&
    !app.runner.running() &&
    !app.runner.flags.closing
  );
}

/** @param {import("./registry.js").App} app */
function actions(app) {
  const { store } = app;
  const closeRestore = () => {
    if (store.get().officeRecovering) return;
    store.set({ dialog: undefined, officeConfirmed: false });
  };
  return {
    openOfficeRestore() {
      store.set({ dialog: "office", officeConfirmed: false, error: "" });
    },
    closeOfficeRestore: closeRestore,
    /** @param {boolean} value */
    confirmOfficeIdle(value) {
      store.set({ officeConfirmed: value });
    },
    /** @param {boolean} confirmed */
    async recoverOffice(confirmed) {
      const s = store.get();
      if (confirmed !== true || !restoreAllowed(app, s)) return false;
      let recovered = false;
      await app.runner.run(async () => {
        store.set({ officeRecovering: true, notice: "" });
        try {
          const outcome = recoveryOutcome(await app.host.invoke("office_recover", { quiescenceConfirmed: true }));
          if (!outcome) store.set({ error: "Office recovery result could not be verified" });
          else if (outcome.recovered) store.set({ notice: outcome.text });
          else store.set({ error: outcome.text });
          recovered = !!outcome?.recovered;
        } finally {
          store.set({ officeRecovering: false, officeConfirmed: false, officeRefresh: (store.get().officeRefresh ?? 0) + 1 });
        }
      });
      return recovered;
    },
  };
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {import("./registry.js").App} app
 */
function attentionNotice(s, a, app) {
  const status = obj(s.officeStatus);
  if (!needsAttention(status)) return null;
  const offered = status.state === "recoveryRequired" && status.canRecover === true;
  return h(
    "div",
    { key: "office", class: "notice notice-warning office-notice", role: "status" },
    h("span", { class: "icon icon-warning", "aria-hidden": "true" }),
    h("span", { class: "notice-text" }, "Office needs attention"),
    offered
      ? h(
          "button",
          {
            type: "button",
            class: "outline",
            "data-office-restore": "",
            disabled: !restoreAllowed(app, s),
            onclick: () => a.openOfficeRestore(),
          },
          "Restore Office settings",
        )
      : h("span", { class: "office-state" }, status.state === "unknown" ? "Office state unverified" : "Manual review required"),
  );
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {import("./registry.js").App} app
 */
function restoreDialog(s, a, app) {
  const running = !!s.officeRecovering;
  return dialog(
    { key: "office", heading: "Restore Office settings", onClose: () => a.closeOfficeRestore(), locked: running, closeDisabled: running },
    h("p", {}, "Cancel any outstanding Office prompt and close only the Quillmere copy first."),
    s.pageError ? notice("danger", s.pageError, "office-error") : null,
    h(
      "label",
      { class: "settings-check" },
      h("input", {
        type: "checkbox",
        checked: !!s.officeConfirmed,
        disabled: running,
        onchange: (/** @type {Event} */ e) => a.confirmOfficeIdle(/** @type {HTMLInputElement} */ (e.target).checked),
      }),
      "Prompt cancelled and Quillmere copy closed",
    ),
    h(
      "div",
      { class: "dialog-actions" },
      h(
        "button",
        {
          type: "button",
          class: "primary",
          disabled: running || !s.officeConfirmed || !restoreAllowed(app, s),
          onclick: async () => {
            if (await a.recoverOffice(!!app.store.get().officeConfirmed)) {
              app.store.set({ dialog: undefined, officeConfirmed: false });
            }
          },
        },
        running ? [h("span", { class: "spinner", "aria-hidden": "true" }), "Restoring Office settings"] : "Restore Office settings",
      ),
      h("button", { type: "button", class: "outline", disabled: running, onclick: () => a.closeOfficeRestore() }, "Cancel"),
    ),
  );
}

extend({
  name: "office",
  initial: { officeStatus: UNAVAILABLE, officeStatusLoading: false, officeRecovering: false, officeConfirmed: false },
  actions,
  hostEvents: {
    "workspace-foreground": (app) => {
      if (app.host.mode === "native") app.store.set({ officeRefresh: (app.store.get().officeRefresh ?? 0) + 1 });
    },
  },
  onStart: (app) => {
    if (app.host.mode === "native") readStatus(app);
  },
  onState: (app, s, previous) => {
    if (app.host.mode === "native" && (s.officeRefresh ?? 0) > (previous.officeRefresh ?? 0)) readStatus(app);
    if (s.dialog !== "office" && previous.dialog === "office") {
      // the focus goes back to the notice's button, or to the main region
      queueMicrotask(() => {
        const target = document.querySelector("[data-office-restore]") ?? document.getElementById("workspace-main");
        if (target instanceof HTMLElement) target.focus();
      });
    }
  },
  slots: {
    notices: (s, a, app) => attentionNotice(s, a, app),
    dialogs: (s, a, app) => (s.dialog === "office" ? restoreDialog(s, a, app) : null),
  },
});
