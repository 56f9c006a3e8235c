// The page's reconciler in Debian's Chromium: a focused button keeps its
// element and the focus when the children around it come and go in the
// shapes the views use.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node --test tests/web/dom.test.mjs
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readdir } from "node:fs/promises";
import path from "node:path";
import { launch, openPage, webDir } from "./page-harness.mjs";

let browser;
let domModule;
let uiModule;

before(async () => {
  assert.ok(webDir, "QUILLMERE_WEB_DIR names the generated page");
  const assets = await readdir(path.join(webDir, "assets"));
  domModule = "/assets/" + assets.find((name) => name.startsWith("dom-"));
  uiModule = "/assets/" + assets.find((name) => name.startsWith("ui-"));
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

// [shape, the children of a section before and after (made by `h` with the
// flag false, then true), the focused button's text]. Each runs in the page.
const SHAPES = [
  [
    "the children before it go with a condition",
    (h, gone) => [gone ? null : h("p", {}, "12 of 40 files"), gone ? null : h("div", { class: "meter" }), h("button", {}, "Stop")],
    "Stop",
  ],
  [
    "a child of another tag takes its old place in a filtered list",
    (h, busy) => [busy ? h("span", { class: "spinner" }) : null, h("button", {}, "Stop")].filter(Boolean),
    "Stop",
  ],
  [
    "a child of its own tag comes before it with a condition",
    (h, shown) => [shown ? h("button", {}, "Find files") : null, h("button", {}, "Stop")],
    "Stop",
  ],
];

test("a focused button keeps its element and the focus as its siblings come and go", async () => {
  const { page, errors, close } = await openPage(browser, { initScript: () => {} });
  const seen = [];
  for (const [shape, children, label] of SHAPES) {
    const result = await page.evaluate(
      async ([url, source, text]) => {
        const { h, render } = await import(url);
        const make = (0, eval)(`(${source})`);
        const root = document.body.appendChild(document.createElement("div"));
        render(root, h("section", {}, make(h, false)));
        const button = [...root.querySelectorAll("button")].find((b) => b.textContent === text);
        button.focus();
        render(root, h("section", {}, make(h, true)));
        const now = [...root.querySelectorAll("button")].find((b) => b.textContent === text);
        const outcome = {
          same: now === button,
          focused: document.activeElement === button,
          children: [...root.firstChild.children].map((el) => el.textContent || el.className),
        };
        root.remove();
        return outcome;
      },
      [domModule, children.toString(), label],
    );
    const expected = await page.evaluate(
      async ([url, source]) => {
        const { h } = await import(url);
        return (0, eval)(`(${source})`)(h, true).filter(Boolean).map((v) => v.children[0]?.text ?? v.props.class);
      },
      [domModule, children.toString()],
    );
    seen.push([shape, result]);
    assert.deepEqual(result.children, expected, shape);
  }
  assert.deepEqual(
    seen.map(([shape, r]) => [shape, r.same, r.focused]),
    SHAPES.map(([shape]) => [shape, true, true]),
  );
  assert.deepEqual(errors, []);
  await close();
});

test("a focused button that a render moves among keyed siblings gets the focus back, as the page paints", async () => {
  const { page, errors, close } = await openPage(browser, { initScript: () => {} });
  const result = await page.evaluate(
    async ([domUrl, uiUrl]) => {
      const { h, render } = await import(domUrl);
      const { focusPlace, keepFocus } = await import(uiUrl);
      const root = document.body.appendChild(document.createElement("div"));
      const rows = (order) => h("ul", {}, order.map((name) => h("li", { key: name }, h("button", {}, name))));
      render(root, rows(["a.pdf", "b.pdf", "c.pdf"]));
      const button = [...root.querySelectorAll("button")].find((b) => b.textContent === "c.pdf");
      button.focus();
      // The page's paint: where the focus stands, the render, the hand-off.
      const held = focusPlace(root);
      render(root, rows(["c.pdf", "a.pdf", "b.pdf"]));
      const lost = document.activeElement !== button;
      let fallback = false;
      keepFocus(held, () => { fallback = true; });
      const outcome = { moved: root.querySelector("button") === button, lost, focused: document.activeElement === button, fallback };
      root.remove();
      return outcome;
    },
    [domModule, uiModule],
  );
  // The browser drops the focus of an element it moves; the paint gives it back.
  assert.deepEqual(result, { moved: true, lost: true, focused: true, fallback: false });
  assert.deepEqual(errors, []);
  await close();
});
