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
// Props: `key` (identity among siblings), `on<event>` (a function; the
// listener stays, the handler is swapped), `value`, `checked`, `selected`,
// `open`, `disabled` as properties, `ref` (called with the element after each
// render), any other as an attribute (true → present and empty; false, null
// or undefined → removed).
// A node object handed back unchanged from the previous render leaves its
// element and subtree untouched (refs below it do not run again).

/**
 * @typedef {{ text: string }} TextNode
 * @typedef {{ tag: string, props: Record<string, any>, children: VNode[] }} ElementNode
 * @typedef {TextNode | ElementNode} VNode
 * @typedef {VNode | string | number | bigint | null | undefined | boolean | any[]} Child
 */

/** @typedef {{ tag: string, key: unknown, handlers: Map<string, (e: Event) => void>, props: Record<string, any>, last?: VNode }} Meta */

/** @type {WeakMap<Node, Meta>} */
const meta = new WeakMap();

const PROPERTIES = new Set(["value", "checked", "selected", "open", "disabled", "indeterminate"]);

/**
 * Flattens children; false, true, null and undefined vanish; numbers and
 * texts become text nodes.
 * @param {Child[]} children
 * @param {VNode[]} [out]
 * @returns {VNode[]}
 */
function flatten(children, out = []) {
  for (const child of children) {
    if (child === null || child === undefined || child === false || child === true) continue;
    if (Array.isArray(child)) flatten(child, out);
    else if (typeof child === "object") out.push(child);
    else out.push({ text: String(child) });
  }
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
  return { tag, props: props ?? {}, children: flatten(children) };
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
  patchChildren(el, v.children, inSvg && v.tag !== "foreignObject");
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
  patchChildren(el, v.children, inSvg && v.tag !== "foreignObject");
}

/** @type {[Element, (el: Element) => void][]} */
let refs = [];

/**
 * @param {Node} parent
 * @param {VNode[]} children
 * @param {boolean} svg
 */
function patchChildren(parent, children, svg) {
  /** @type {Map<unknown, Node>} */
  const keyed = new Map();
  /** @type {Node[]} */
  const loose = [];
  for (const node of Array.from(parent.childNodes)) {
    const m = meta.get(node);
    if (m && m.key !== undefined) keyed.set(m.key, node);
    else loose.push(node);
  }
  let cursor = 0;
  /** @type {Node[]} */
  const next = [];
  for (const v of children) {
    /** @type {Node | undefined} */
    let node;
    const key = "text" in v ? undefined : v.props.key;
    if (key !== undefined) {
      node = keyed.get(key);
      if (node && matches(node, v)) keyed.delete(key);
      else node = undefined;
    } else {
      for (let i = cursor; i < loose.length; i++) {
        if (matches(loose[i], v)) {
          node = loose[i];
          cursor = i + 1;
          break;
        }
      }
    }
    if (node) update(node, v, svg);
    else node = create(v, svg);
    if (!("text" in v) && typeof v.props.ref === "function") refs.push([/** @type {Element} */ (node), v.props.ref]);
    next.push(node);
  }
  let at = parent.firstChild;
  for (const node of next) {
    if (node === at) at = at.nextSibling;
    else parent.insertBefore(node, at);
  }
  while (at) {
    const after = at.nextSibling;
    parent.removeChild(at);
    at = after;
  }
}

/**
 * Reconciles the children of `root` with `nodes`.
 * @param {Element} root
 * @param {Child} nodes
 */
export function render(root, nodes) {
  refs = [];
  patchChildren(root, flatten([nodes]), false);
  const pending = refs;
  refs = [];
  for (const [el, ref] of pending) ref(el);
}
