// @ts-check
// Where the page's feature modules plug in. A module calls `extend` once, at
// import, and main.js imports it with one import line. The
// asset generator refuses import cycles, so a feature module imports only
// dom.js, state.js, format.js, host.js, registry.js, ui.js and, for its
// helpers, report.js or scan.js, never main.js.
//
//   extend({
//     name: "tree",
//     initial: { expanded: ["root"] },                 // merged into the first state
//     actions: (app) => ({ openReview(target) { ... } }),
//     derive: (app, s) => ({ folders, reading: loading }), // merged into the view state
//     slots: { "workbench.folders": (s, a, app) => h("div", {}, ...) },
//     hostEvents: { "workspace-foreground": (app) => { ... } },
//     onStart: (app) => () => { /* ends with the page */ },
//     onState: (app, s, previous) => { ... },          // after every change
//   });
//
// Slots (rendered in registration order where they stand; a view state `s`,
// the actions `a`, the app):
//   "home"               under the intake panel on the home route
//   "notices"            after the page error and notice
//   "moreActions"        items of the "More actions" menu after "Open saved scan"
//                        and "Copy summary"
//   "toolbar.find"       before "Scan settings" (report only)
//   "toolbar.settings"   the "Scan settings" button (every route)
//   "toolbar.export"     after "New scan" (report only)
//   "receipt"            under the summary ledger
//   "workbench.folders", "workbench.files"   the workbench views; a tab is shown
//                        only for a registered view ("By type" is built in)
//   "inspector"          beside the workbench view
//   "running.tree"       under the running view's position
//   "dialogs"            after the main region
// A control that opens something exists only when its action is registered:
// the exception buttons and "Scan details" need `openReview`, the intake chips
// need `openSettings`.

/**
 * @typedef {object} App
 * @property {import("./host.js").HostClient} host
 * @property {import("./state.js").Store} store
 * @property {import("./state.js").Runner} runner
 * @property {{ send: (command: string, args: Record<string, unknown>, stillWanted?: () => boolean, atReply?: boolean) => Promise<any> }} saved
 *   the saved-read queue of this host client
 * @property {Record<string, (...args: any[]) => any>} actions the newest actions object
 * @property {Record<string, any>} root root bookkeeping (active scan id, serials, counters)
 * @property {() => boolean} ended the page has ended
 */

/**
 * @typedef {object} Extension
 * @property {string} name
 * @property {Record<string, any>} [initial]
 * @property {(app: App) => Record<string, (...args: any[]) => any>} [actions]
 * @property {(app: App, s: Record<string, any>) => Record<string, any>} [derive]
 * @property {Record<string, (s: Record<string, any>, a: Record<string, any>, app: App) => any>} [slots]
 * @property {Record<string, (app: App, payload: unknown) => void>} [hostEvents]
 * @property {(app: App) => (void | (() => void))} [onStart]
 * @property {(app: App, s: Record<string, any>, previous: Record<string, any>) => void} [onState]
 * @property {(win: Window) => import("./host.js").HostClient} [sample] the sample backend
 */

/** @type {Extension[]} */
const extensions = [];

/** @param {Extension} extension */
export function extend(extension) {
  extensions.push(extension);
}

/** @returns {readonly Extension[]} */
export function registered() {
  return extensions;
}

/**
 * The nodes of every renderer of one slot.
 * @param {string} name
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {App} app
 */
export function slot(name, s, a, app) {
  return extensions.flatMap((e) => {
    const renderer = e.slots?.[name];
    return renderer ? [renderer(s, a, app)] : [];
  });
}

/** @param {string} name */
export function hasSlot(name) {
  return extensions.some((e) => !!e.slots?.[name]);
}
