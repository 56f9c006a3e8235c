// @ts-check
// The page: its frame, the host client and the host events.
import { createHostClient, errorText, hasAppleMarker, subscribe } from "./host.js";

const logo = new URL("./lockup-reversed.svg", import.meta.url).href;

/** The host events the page listens to, and whether a failed subscription is shown. */
const HOST_EVENTS = /** @type {const} */ ([
  ["menu-command", true],
  ["active-close", true],
  ["native-open", true],
  ["workspace-foreground", false],
]);

/**
 * @param {string} tag
 * @param {Record<string, string>} attributes
 * @param {(Node | string)[]} children
 */
function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
  node.append(...children);
  return node;
}

/**
 * Renders the frame into `root` and starts the host subscriptions; the
 * returned function ends them.
 * @param {HTMLElement} root
 * @param {Window} win
 */
export function start(root, win) {
  const host = createHostClient(win);
  const pageError = element("p", { class: "page-error", role: "alert" });
  /** @param {unknown} failure */
  const showError = (failure) => {
    pageError.textContent = errorText(failure);
  };
  root.replaceChildren(
    element("div", { class: "frame", "data-host": host.mode, "data-apple": String(hasAppleMarker(win)) }, [
      element("header", { class: "band" }, [element("img", { src: logo, alt: "Quillmere" })]),
      element("main", { class: "workspace" }, [
        element("p", { class: "notice" }, ["Choose a folder to take inventory of its documents."]),
        pageError,
      ]),
    ]),
  );
  const stops = HOST_EVENTS.map(([event, shown]) =>
    subscribe(host, event, () => {}, shown ? showError : undefined),
  );
  return () => {
    for (const stop of stops) stop();
  };
}

const root = document.getElementById("root");
if (root) start(root, window);
