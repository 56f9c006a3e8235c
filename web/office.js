// @ts-check
// Office status in the page: the status watch (native host only), the
// "Office needs attention" notice and the restore dialog that runs the
// host's Office recovery once the user confirms that Office is idle.
//
//   officeStatusRecord(reply, current)  → the validated status record
//   recoveryOutcome(reply)              → { recovered, text } or null (not verifiable)
//   a.recoverOffice(confirmed)          → true when Office was recovered
//   watchAccess(app, "word" | "excel" | null)   the access check an editor shows
//   accessControl(s, app, off), accessBusy(s)   its button and status line
import { h } from "./dom.js";
import { obj } from "./format.js";
import { extend } from "./registry.js";
import { dialog, focusBehind, notice } from "./ui.js";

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

// ---------------------------------------------------------------- access check

const PERMISSIONS = ["pending", "granted", "denied", "notRunning", "unavailable"];
const NAMES = { word: "Word", excel: "Excel" };
/** @typedef {"word" | "excel"} OfficeApplication */

/**
 * The status line of an application's permission state.
 * @param {OfficeApplication} application
 * @param {string} state
 */
export function accessText(application, state) {
  const name = NAMES[application];
  switch (state) {
    case "pending": return "Respond to the macOS permission request";
    case "granted": return `${name} access allowed`;
    case "denied": return "Allow Quillmere in System Settings → Privacy & Security → Automation";
    case "notRunning": return `Open ${name}, then check access`;
    default: return `${name} access could not be checked`;
  }
}

/** @param {unknown} reply a permission command's reply */
const permissionOf = (reply) => {
  const state = obj(reply).state;
  return typeof state === "string" && PERMISSIONS.includes(state) ? state : "unavailable";
};

/** @param {import("./registry.js").App} app */
function accessLocal(app) {
  app.root.officeAccess ??= { token: 0, timer: 0 };
  return /** @type {{ token: number, timer: number }} */ (app.root.officeAccess);
}

/**
 * The access check of the shown editor: `application` while its control
 * shows, null once it is gone. A new application starts with an unknown
 * state and is polled; the old one's poll and replies are dropped.
 * @param {import("./registry.js").App} app
 * @param {OfficeApplication | null} application
 */
export function watchAccess(app, application) {
  const current = app.store.get().officeAccess;
  if ((current?.application ?? null) === application) return;
  const r = accessLocal(app);
  r.token += 1;
  clearTimeout(r.timer);
  app.store.set({ officeAccess: application ? { application, state: "", starting: false } : undefined });
  if (application) pollAccess(app, r.token);
}

/**
 * @param {import("./registry.js").App} app
 * @param {number} token
 * @param {Record<string, any>} partial
 */
function setAccess(app, token, partial) {
  if (token !== accessLocal(app).token || app.ended()) return false;
  app.store.set({ officeAccess: { ...app.store.get().officeAccess, ...partial } });
  return true;
}

/**
 * @param {import("./registry.js").App} app
 * @param {number} token
 */
function pollAccess(app, token) {
  const r = accessLocal(app);
  clearTimeout(r.timer);
  const application = app.store.get().officeAccess?.application;
  /** @param {string} reply */
  const settle = (reply) => {
    const before = app.store.get().officeAccess?.state ?? "";
    // "unavailable" only ends a pending request; an unknown state stays unknown
    const state = reply === "unavailable" && before !== "pending" ? before : reply;
    if (!setAccess(app, token, { state })) return;
    if (state === "pending") r.timer = Number(setTimeout(() => pollAccess(app, token), 1000));
  };
  app.host.invoke("office_permission_status", { application }).then(
    (reply) => settle(permissionOf(reply)),
    () => {
      if (setAccess(app, token, { state: "unavailable" })) clearTimeout(r.timer);
    },
  );
}

/** @param {import("./registry.js").App} app */
function startAccess(app) {
  const check = app.store.get().officeAccess;
  if (!check || check.starting || check.state === "pending") return;
  const token = accessLocal(app).token;
  setAccess(app, token, { starting: true });
  /** @param {string} state */
  const settle = (state) => {
    if (setAccess(app, token, { state, starting: false })) pollAccess(app, token);
  };
  app.host.invoke("office_permission_start", { application: check.application }).then(
    (reply) => settle(permissionOf(reply)),
    () => settle("unavailable"),
  );
}

/**
 * Whether the shown access check is running (its editor cannot save meanwhile).
 * @param {Record<string, any>} s
 */
export const accessBusy = (s) => !!s.officeAccess && (s.officeAccess.starting || s.officeAccess.state === "pending");

/**
 * The access check's button and status line.
 * @param {Record<string, any>} s
 * @param {import("./registry.js").App} app
 * @param {boolean} off the editor is disabled
 */
export function accessControl(s, app, off) {
  const check = s.officeAccess;
  if (!check) return null;
  const application = /** @type {OfficeApplication} */ (check.application);
  const busy = accessBusy(s);
  return h(
    "div",
    { class: "office-access", key: `access-${application}` },
    h("button", { type: "button", class: "outline", disabled: off || busy, onclick: () => startAccess(app) },
      busy ? "Checking access…" : `Check ${NAMES[application]} access`),
    check.state ? h("p", { class: "settings-help", role: "status" }, accessText(application, check.state)) : null,
  );
}

// ---------------------------------------------------------------- status watch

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
  initial: { officeStatus: UNAVAILABLE, officeStatusLoading: false, officeRecovering: false, officeConfirmed: false, officeAccess: undefined },
  actions,
  hostEvents: {
    "workspace-foreground": (app) => {
      if (app.host.mode === "native") app.store.set({ officeRefresh: (app.store.get().officeRefresh ?? 0) + 1 });
    },
  },
  onStart: (app) => {
    if (app.host.mode === "native") readStatus(app);
    return () => clearTimeout(accessLocal(app).timer);
  },
  onState: (app, s, previous) => {
    if (app.host.mode === "native" && (s.officeRefresh ?? 0) > (previous.officeRefresh ?? 0)) readStatus(app);
    if (s.dialog !== "office" && previous.dialog === "office") {
      // the focus goes back to the notice's button, or to the main region
      queueMicrotask(() => {
        const target = document.querySelector("[data-office-restore]") ?? document.getElementById("workspace-main");
        if (target instanceof HTMLElement) focusBehind(target);
      });
    }
  },
  slots: {
    notices: (s, a, app) => attentionNotice(s, a, app),
    dialogs: (s, a, app) => (s.dialog === "office" ? restoreDialog(s, a, app) : null),
  },
});
