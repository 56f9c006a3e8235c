// @ts-check
// The page's state and the rules for talking to the host that every view
// shares: the one state object merged by updates, the operation runner (one
// user operation at a time), the latest-wins read, the saved-read queue, the
// intake serials and the snapshot key of an open saved scan.
//
//   const store = createStore({ route: "home" });
//   store.set({ notice: "Summary copied" });       // merged; listeners run
//   const runner = createRunner(store);
//   runner.run(async () => { ... });                // dropped while another runs
//   const ledger = new LatestRead(host.invoke, store.refresh);
//   const { loading, value, error } = ledger.want("scan_report", { scanId }, generation, enabled);
//   const queue = createSavedQueue(host.invoke);
//   queue.send("query_saved_files", { request }, () => stillWanted);
//
// Actions always read `store.get()` (the newest state), never a state a view
// was rendered with.
import { errorText } from "./host.js";

/** The page's own scan defaults, before the first intake read and in the sample setting. */
export const PAGE_DEFAULTS = Object.freeze({
  source: "",
  destination: "",
  includeZip: true,
  includeCloudOnly: false,
  duplicates: false,
  automaticConcurrency: true,
  concurrency: 4,
  timeoutSeconds: 120,
  automaticReports: false,
  pathOrder: false,
});

/** @typedef {Record<string, any>} State */

/**
 * @typedef {object} Store
 * @property {() => State} get
 * @property {(update: State | ((s: State) => State)) => void} set merges the update
 * @property {(listener: (s: State, previous: State) => void) => () => void} subscribe
 * @property {() => void} refresh runs the listeners without a change (a read settled)
 */

/**
 * @param {State} initial
 * @returns {Store}
 */
export function createStore(initial) {
  let state = { ...initial };
  /** @type {Set<(s: State, previous: State) => void>} */
  const listeners = new Set();
  /** @param {State} previous */
  const notify = (previous) => {
    for (const listener of [...listeners]) listener(state, previous);
  };
  return {
    get: () => state,
    set(update) {
      const previous = state;
      const partial = typeof update === "function" ? update(state) : update;
      state = { ...state, ...partial };
      notify(previous);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh: () => notify(state),
  };
}

/**
 * @typedef {object} Runner
 * @property {(op: () => Promise<unknown> | unknown) => Promise<void>} run
 * @property {() => boolean} running an operation runs
 * @property {{ closing: boolean }} flags the close flag, set by the close confirmation
 */

/**
 * One user operation at a time: a request while another runs, or while a
 * confirmed close runs, is dropped silently. A failure becomes the page error.
 * @param {Store} store
 * @returns {Runner}
 */
export function createRunner(store) {
  let running = false;
  const flags = { closing: false };
  return {
    flags,
    running: () => running,
    async run(op) {
      if (running || flags.closing) return;
      running = true;
      store.set({ busy: true, error: "" });
      try {
        await op();
      } catch (failure) {
        store.set({ error: errorText(failure) });
      } finally {
        running = false;
        store.set({ busy: false });
      }
    },
  };
}

/**
 * @typedef {(command: string, args?: Record<string, unknown>) => Promise<unknown>} Invoke
 */

/**
 * One report read: at most one request in flight; a change of identity while
 * one is in flight queues only the newest identity; a reply is kept only when
 * its identity is still the current one.
 */
export class LatestRead {
  /**
   * @param {Invoke} invoke
   * @param {() => void} changed called when a reply or error was stored
   */
  constructor(invoke, changed) {
    this.invoke = invoke;
    this.changed = changed;
    /** @type {string | null} */
    this.current = null;
    /** @type {string | null} */
    this.inFlight = null;
    /** @type {{ identity: string, command: string, args: Record<string, unknown> } | null} */
    this.queued = null;
    /** @type {{ identity: string, value?: unknown, error?: string } | null} */
    this.result = null;
  }

  /**
   * Asks for the read; returns what is known for the current identity.
   * @param {string} command
   * @param {Record<string, unknown>} args
   * @param {number} generation
   * @param {boolean} enabled
   * @returns {{ loading: boolean, value: any, error: string }}
   */
  want(command, args, generation, enabled) {
    if (!enabled) {
      this.current = null;
      this.queued = null;
      return { loading: false, value: undefined, error: "" };
    }
    const identity = JSON.stringify([command, args, generation]);
    if (identity !== this.current) {
      this.current = identity;
      if (this.inFlight === null) this.send(identity, command, args);
      else this.queued = identity === this.inFlight ? null : { identity, command, args };
    }
    const stored = this.result && this.result.identity === identity ? this.result : null;
    return { loading: !stored, value: stored?.value, error: stored?.error ?? "" };
  }

  /**
   * @param {string} identity
   * @param {string} command
   * @param {Record<string, unknown>} args
   */
  send(identity, command, args) {
    this.inFlight = identity;
    /** @param {{ identity: string, value?: unknown, error?: string }} result */
    const settle = (result) => {
      this.inFlight = null;
      const stored = result.identity === this.current;
      if (stored) this.result = result;
      const next = this.queued;
      this.queued = null;
      if (next && next.identity === this.current) this.send(next.identity, next.command, next.args);
      if (stored) this.changed();
    };
    Promise.resolve()
      .then(() => this.invoke(command, args))
      .then(
        (value) => settle({ identity, value }),
        (failure) => settle({ identity, error: errorText(failure) }),
      );
  }
}

/** The text of a saved read whose turn came after it stopped being wanted. */
export const REPLACED = "Saved read was replaced";

/**
 * The saved-read queue: the saved reads and revisions of one host client go
 * one after another, each after the previous one settled. A request whose
 * still-wanted test fails at its turn (or when its reply arrives) fails with
 * "Saved read was replaced" without being applied.
 * @param {Invoke} invoke
 */
export function createSavedQueue(invoke) {
  /** @type {Promise<unknown>} */
  let tail = Promise.resolve();
  return {
    /**
     * @param {string} command
     * @param {Record<string, unknown>} args
     * @param {() => boolean} [stillWanted]
     * @param {boolean} [atReply] the test is made again when the reply
     *   arrives; false when the caller makes its own
     * @returns {Promise<any>}
     */
    send(command, args, stillWanted, atReply = true) {
      const turn = tail.then(async () => {
        if (stillWanted && !stillWanted()) throw new Error(REPLACED);
        const value = await invoke(command, args);
        if (atReply && stillWanted && !stillWanted()) throw new Error(REPLACED);
        return value;
      });
      tail = turn.then(
        () => undefined,
        () => undefined,
      );
      return turn;
    },
  };
}

/**
 * The key of one opened revision; results read for it are stored with it.
 * @param {any} document
 */
export function snapshotKey(document) {
  if (!document || typeof document !== "object") return "";
  const info = document.info && typeof document.info === "object" ? document.info : {};
  return `${info.scanId ?? ""}:${document.documentToken ?? ""}:${document.path ?? ""}`;
}

/**
 * The serials of intake reads: a reply applies only when it is not older than
 * the newest applied one.
 */
export function createIntakeSerials() {
  let next = 0;
  let applied = 0;
  return {
    take: () => ++next,
    /** @param {number} serial */
    accept(serial) {
      if (serial < applied) return false;
      applied = serial;
      return true;
    },
  };
}
