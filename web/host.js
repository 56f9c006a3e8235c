// @ts-check
// The host client: the one object through which the page reaches its host.
//
//   const host = createHostClient(window);
//   const state = await host.invoke("intake_state");          // args {} when none
//   const stop = subscribe(host, "native-open", drain, showError);
//   show(errorText(failure));                                  // host texts unchanged
//
// Inside the desktop shell the window carries the shell's framework
// (`__QUILLMERE_HOST__`, with invoke and listen) and the marker
// `__QUILLMERE_APPLE__`; every command then travels as the IPC command
// "apple_service" with `command` and `args`. Anywhere else the page runs on
// the sample backend.

/** @typedef {"source" | "destination" | "export" | "recovery" | "scan"} ChooseKind */

/**
 * The page's view of its host.
 * @typedef {object} HostClient
 * @property {"native" | "sample"} mode
 * @property {(command: string, args?: Record<string, unknown>) => Promise<unknown>} invoke
 * @property {((event: string, handler: (payload: unknown) => void) => Promise<() => void>) | undefined} listen
 * @property {((text: string) => Promise<void>) | undefined} copyText
 * @property {(kind: ChooseKind) => Promise<string | null>} choose
 */

/**
 * The shell's framework object, defined before any page script runs.
 * @typedef {object} HostFramework
 * @property {(command: string, payload: { command: string, args: unknown }) => Promise<unknown>} invoke
 * @property {(event: string, handler: (payload: unknown) => void) => Promise<() => void>} listen
 */

/**
 * @param {Window} win
 * @returns {HostFramework | undefined}
 */
function framework(win) {
  const host = /** @type {{ __QUILLMERE_HOST__?: HostFramework }} */ (/** @type {unknown} */ (win)).__QUILLMERE_HOST__;
  return host && typeof host.invoke === "function" ? host : undefined;
}

/**
 * True when the shell's own marker is present: commands go to the native
 * command service, which also serves pickers, the clipboard and Finder opens.
 * @param {Window} win
 */
export function hasAppleMarker(win) {
  return Object.prototype.hasOwnProperty.call(win, "__QUILLMERE_APPLE__");
}

/**
 * @param {HostFramework} host
 * @returns {HostClient}
 */
function nativeClient(host) {
  /** @type {HostClient["invoke"]} */
  const invoke = (command, args) => host.invoke("apple_service", { command, args: args ?? {} });
  return {
    mode: "native",
    invoke,
    listen: (event, handler) => host.listen(event, (payload) => handler(payload)),
    copyText: (text) => invoke("copy_text", { text }).then(() => undefined),
    choose: (kind) => /** @type {Promise<string | null>} */ (invoke("choose", { kind })),
  };
}

/** @returns {HostClient} */
function sampleClient() {
  /** @type {HostClient["invoke"]} */
  const invoke = (command) => Promise.reject(`Sample command unavailable: ${command}`);
  return {
    mode: "sample",
    invoke,
    listen: undefined,
    copyText: undefined,
    choose: (kind) => /** @type {Promise<string | null>} */ (invoke("choose", { kind })),
  };
}

/**
 * Chooses the client once, when the page starts; outside the shell the
 * sample backend answers, when one is built in.
 * @param {Window} win
 * @param {((win: Window) => HostClient) | undefined} [sample]
 * @returns {HostClient}
 */
export function createHostClient(win, sample) {
  const host = framework(win);
  if (host) return nativeClient(host);
  return sample ? sample(win) : sampleClient();
}

/**
 * Subscribes to one host event until the returned function is called. A
 * subscription that stands only after that is removed at once, and its
 * handler never runs.
 * @param {HostClient} client
 * @param {string} event
 * @param {(payload: unknown) => void} handler
 * @param {(error: unknown) => void} [failed] called when the subscription cannot be made
 * @param {() => void} [ready] called once the subscription stands
 * @returns {() => void}
 */
export function subscribe(client, event, handler, failed, ready) {
  let ended = false;
  /** @type {(() => void) | null} */
  let unlisten = null;
  if (client.listen) {
    client.listen(event, (payload) => {
      if (!ended) handler(payload);
    }).then(
      (stop) => {
        if (ended) stop();
        else {
          unlisten = stop;
          if (ready) ready();
        }
      },
      (error) => {
        if (!ended && failed) failed(error);
      },
    );
  }
  return () => {
    ended = true;
    if (unlisten) {
      const stop = unlisten;
      unlisten = null;
      stop();
    }
  };
}

/**
 * The text the page shows for a failure: a host's error text unchanged, an
 * error of the page's own as "Error: " and its message.
 * @param {unknown} failure
 */
export function errorText(failure) {
  return String(failure);
}
