// @ts-check
// The page's DOM builder and keyed reconciler.
//
//   import { h, render } from "./dom.js";
//   render(root, h("section", { "aria-label": "Scan summary" }, [h("h2", {}, title), count]));
//
// A view is a plain function from the state and the actions to nodes made by
// `h`. Every render reconciles the real DOM with the new nodes: an element is
// kept when its tag (and `key`, when given) match, so focus, selection and
// what the user typed survive a render. Texts always become text nodes; the
// only way to make an element is `h`, and nothing is ever parsed as markup.
//
// A child without a key holds the place of its argument to `h` (and, inside
// an array, its place in that array): a child that comes or goes with a
// condition (`busy ? spinner : null`) never makes its neighbours change
// places, so a focused button after it is kept, not made anew. A child whose
// place is new takes an element of its tag unless a child of the new render
// that would keep that element by its place claims it: in
// `[busy ? spinner : null, button].filter(Boolean)` the button keeps its
// element though the spinner took the button's old place.
//
// The children that go are removed before the rest are placed, so an element
// that stays where it was is never moved (a moved element loses the focus).
//
// Props: `key` (identity among siblings), `on<event>` (a function; the
// listener stays, the handler is swapped), `value`, `checked`, `selected`,
// `open`, `disabled` as properties, `ref` (called with the element after each
// render), any other as an attribute (true → present and empty; false, null
// or undefined → removed).
// A node object handed back unchanged from the previous render leaves its
// element and subtree untouched (refs below it do not run again).

/**
 * @typedef {{ text: string }} TextNode
 * @typedef {{ tag: string, props: Record<string, any>, children: VNode[], places?: string[] }} ElementNode
 * @typedef {TextNode | ElementNode} VNode
 * @typedef {VNode | string | number | bigint | null | undefined | boolean | any[]} Child
 */

/** @typedef {{ tag: string, key: unknown, handlers: Map<string, (e: Event) => void>, props: Record<string, any>, last?: VNode }} Meta */

/** @type {WeakMap<Node, Meta>} */
const meta = new WeakMap();

/** The place of an unkeyed child among its siblings (see the header). @type {WeakMap<Node, string>} */
const places = new WeakMap();

const PROPERTIES = new Set(["value", "checked", "selected", "open", "disabled", "indeterminate"]);

/**
 * Flattens children; false, true, null and undefined vanish (keeping their
 * place); numbers and texts become text nodes. `at` receives each child's
 * place: its index, and inside an array the array's place and the index.
 * @param {Child[]} children
 * @param {VNode[]} [out]
 * @param {string[]} [at]
 * @param {string} [prefix]
 * @returns {VNode[]}
 */
function flatten(children, out = [], at = [], prefix = "") {
  children.forEach((child, i) => {
    if (child === null || child === undefined || child === false || child === true) return;
    const place = prefix + i;
    if (Array.isArray(child)) flatten(child, out, at, `${place}.`);
    else {
      out.push(typeof child === "object" ? child : { text: String(child) });
      at.push(place);
    }
  });
  return out;
}

/**
 * An element node.
 * @param {string} tag
 * @param {Record<string, any> | null} [props]
 * @param {...Child} children
 * @returns {ElementNode}
 */
export function h(tag, props, ...children) {
  /** @type {string[]} */
  const at = [];
  return { tag, props: props ?? {}, children: flatten(children, [], at), places: at };
}

/**
 * A decorative icon: a span of class `icon icon-<name>`, hidden from
 * assistive technology.
 * @param {string} name
 */
export const icon = (name) => h("span", { class: `icon icon-${name}`, "aria-hidden": "true" });

/**
 * A text with break opportunities after path separators, dots, hyphens and
 * underscores, and where a lower-case letter meets an upper-case one
 * ("BoardMinutes"): text nodes with `<wbr>` elements between them, so that a
 * long name breaks there before the style sheet breaks it anywhere.
 * @param {string} text
 * @returns {VNode[]}
 */
export function breakable(text) {
  const out = [];
  let start = 0;
  for (let i = 0; i + 1 < text.length; i++) {
    if ("/\\._-".includes(text[i]) || (/\p{Ll}/u.test(text[i]) && /\p{Lu}/u.test(text[i + 1]))) {
      out.push({ text: text.slice(start, i + 1) }, h("wbr"));
      start = i + 1;
    }
  }
  out.push({ text: text.slice(start) });
  return out;
}

/**
 * A figure as the page formats it ("123,456,789,012"), with a break
 * opportunity after each group separator: a figure wider than its column
 * wraps between its digit groups instead of running over the next column.
 * @param {string} text
 * @returns {VNode[]}
 */
export function breakableFigure(text) {
  const out = [];
  let start = 0;
  for (let i = 1; i < text.length; i++) {
    if (/[0-9]/.test(text[i]) && !/[0-9]/.test(text[i - 1])) {
      out.push({ text: text.slice(start, i) }, h("wbr"));
      start = i;
    }
  }
  out.push({ text: text.slice(start) });
  return out;
}

/**
 * @param {Node} node
 * @param {VNode} v
 */
function matches(node, v) {
  if ("text" in v) return node.nodeType === 3;
  const m = meta.get(node);
  return !!m && m.tag === v.tag && m.key === v.props.key;
}

/**
 * @param {Element} el
 * @param {Meta} m
 * @param {Record<string, any>} props
 */
function applyProps(el, m, props) {
  for (const name of Object.keys(m.props)) {
    if (name in props) continue;
    if (name.startsWith("on")) {
      const type = name.slice(2).toLowerCase();
      const handler = m.handlers.get(type);
      if (handler) el.removeEventListener(type, handler);
      m.handlers.delete(type);
    } else if (PROPERTIES.has(name)) {
      /** @type {any} */ (el)[name] = name === "value" ? "" : false;
      el.removeAttribute(name);
    } else if (name !== "key" && name !== "ref") el.removeAttribute(name);
  }
  for (const [name, value] of Object.entries(props)) {
    if (name === "key" || name === "ref") continue;
    if (name.startsWith("on") && typeof value === "function") {
      const type = name.slice(2).toLowerCase();
      if (!m.handlers.has(type)) {
        /** @param {Event} e */
        const listener = (e) => {
          const current = meta.get(el)?.props[name];
          if (typeof current === "function") current(e);
        };
        m.handlers.set(type, listener);
        el.addEventListener(type, listener);
      }
    } else if (PROPERTIES.has(name)) {
      const target = /** @type {any} */ (el);
      const next = name === "value" ? String(value ?? "") : !!value;
      if (target[name] !== next) target[name] = next;
      if (name === "disabled" || name === "open") {
        if (next) el.setAttribute(name, "");
        else el.removeAttribute(name);
      }
    } else if (value === false || value === null || value === undefined) {
      el.removeAttribute(name);
    } else {
      const text = value === true ? "" : String(value);
      if (el.getAttribute(name) !== text) el.setAttribute(name, text);
    }
  }
  m.props = props;
}

const SVG = "http://www.w3.org/2000/svg";

/**
 * @param {VNode} v
 * @param {boolean} svg
 * @returns {Node}
 */
function create(v, svg) {
  if ("text" in v) return document.createTextNode(v.text);
  const inSvg = svg || v.tag === "svg";
  const el = inSvg ? document.createElementNS(SVG, v.tag) : document.createElement(v.tag);
  /** @type {Meta} */
  const m = { tag: v.tag, key: v.props.key, handlers: new Map(), props: {}, last: v };
  meta.set(el, m);
  applyProps(el, m, v.props);
  patchChildren(el, v.children, inSvg && v.tag !== "foreignObject", v.places);
  return el;
}

/**
 * @param {Node} node
 * @param {VNode} v
 * @param {boolean} svg
 */
function update(node, v, svg) {
  if ("text" in v) {
    if (node.nodeValue !== v.text) node.nodeValue = v.text;
    return;
  }
  const el = /** @type {Element} */ (node);
  const m = /** @type {Meta} */ (meta.get(el));
  // A view that hands back the node object it rendered last time keeps the
  // element and everything below it as they are.
  if (m.last === v) return;
  m.last = v;
  applyProps(el, m, v.props);
  const inSvg = svg || v.tag === "svg";
  patchChildren(el, v.children, inSvg && v.tag !== "foreignObject", v.places);
}

/** @type {[Element, (el: Element) => void][]} */
let refs = [];

/**
 * @param {Node} parent
 * @param {VNode[]} children
 * @param {boolean} svg
 * @param {string[]} [at] the children's places; by index when absent
 */
function patchChildren(parent, children, svg, at) {
  /** @type {Map<unknown, Node>} */
  const keyed = new Map();
  /** @type {Map<string, Node>} */
  const placed = new Map();
  /** @type {Node[]} */
  const loose = [];
  for (const node of Array.from(parent.childNodes)) {
    const m = meta.get(node);
    if (m && m.key !== undefined) keyed.set(m.key, node);
    else {
      loose.push(node);
      const place = places.get(node);
      if (place !== undefined) placed.set(place, node);
    }
  }
  const placeOf = (/** @type {number} */ i) => at?.[i] ?? String(i);
  // The places this render fills, each with its child: an element there of
  // the child's kind is kept for that child.
  /** @type {Map<string, VNode>} */
  const claimed = new Map();
  children.forEach((v, i) => {
    if ("text" in v || v.props.key === undefined) claimed.set(placeOf(i), v);
  });
  /** @param {Node} node */
  const claimedByPlace = (node) => {
    const held = places.get(node);
    const child = held === undefined ? undefined : claimed.get(held);
    return child !== undefined && matches(node, child);
  };
  /** @type {Set<Node>} */
  const used = new Set();
  let cursor = 0;
  /** @type {Node[]} */
  const next = [];
  children.forEach((v, i) => {
    /** @type {Node | undefined} */
    let node;
    const key = "text" in v ? undefined : v.props.key;
    const place = placeOf(i);
    if (key !== undefined) {
      node = keyed.get(key);
      if (node && matches(node, v)) keyed.delete(key);
      else node = undefined;
    } else {
      const same = placed.get(place);
      if (same && !used.has(same) && matches(same, v)) node = same;
      else {
        for (let j = cursor; j < loose.length; j++) {
          const candidate = loose[j];
          if (used.has(candidate) || claimedByPlace(candidate)) continue;
          if (matches(candidate, v)) {
            node = candidate;
            cursor = j + 1;
            break;
          }
        }
      }
      if (node) used.add(node);
    }
    if (node) update(node, v, svg);
    else node = create(v, svg);
    if (key === undefined) places.set(node, place);
    if (!("text" in v) && typeof v.props.ref === "function") refs.push([/** @type {Element} */ (node), v.props.ref]);
    next.push(node);
  });
  const kept = new Set(next);
  for (const node of Array.from(parent.childNodes)) {
    if (!kept.has(node)) parent.removeChild(node);
  }
  let pos = parent.firstChild;
  for (const node of next) {
    if (node === pos) pos = pos.nextSibling;
    else parent.insertBefore(node, pos);
  }
}

/**
 * Reconciles the children of `root` with `nodes`.
 * @param {Element} root
 * @param {Child} nodes
 */
export function render(root, nodes) {
  refs = [];
  /** @type {string[]} */
  const at = [];
  patchChildren(root, flatten([nodes], [], at), false, at);
  const pending = refs;
  refs = [];
  for (const [el, ref] of pending) ref(el);
}
