// Saving the 64th extension rule on the File types page of the scan settings
// dialog, in Debian's Chromium with a scripted host: 63 rules stored, the
// rule form filled, then the time from its submission to the rules page
// re-rendered with 64 rows and the new rule's row focused, style and layout
// included. The rule is
// removed again between runs. Median and worst of --runs saves (default 30);
// exits non-zero when the median reaches 50 ms.
//
//   QUILLMERE_WEB_DIR=build/release/generated/web node bench/page_rules_bench.mjs --runs 30
import { launch, openPage } from "../tests/web/page-host.mjs";
import { option, stats } from "./page_bench_stats.mjs";

const runs = option("runs", 30);
const rules = Array.from({ length: 63 }, (_, i) => ({
  extension: `e${String(i).padStart(2, "0")}`,
  handling: i % 3 === 0 ? { kind: "assigned", pages: String(1000 + i) } : { kind: i % 3 === 1 ? "uncounted" : "onePage" },
}));
const browser = await launch();
const { page, close } = await openPage(browser, {
  host: {},
  init: {
    content: `{
      const base = window.__answer;
      window.__answer = (command, args) => command === "intake_state"
        ? { defaults: { extensionProfile: { version: 1, rules: ${JSON.stringify(rules)} } }, recents: [] }
        : base(command, args);
    }`,
  },
});
const box = page.getByRole("dialog");
await page.getByRole("button", { name: "Scan settings" }).click();
await box.getByRole("button", { name: "File types63" }).click();
await box.getByRole("button", { name: "Edit .e62 rule" }).waitFor();
const times = [];
for (let i = 0; i < runs; i++) {
  const extension = `z${i}`;
  await box.getByRole("button", { name: "Add file type" }).click();
  await box.getByLabel("File type", { exact: true }).fill(`.${extension.toUpperCase()}`);
  await box.getByLabel("Count as").selectOption("assigned");
  await box.getByLabel("Pages per file").fill("0012");
  times.push(
    await page.evaluate(
      (ext) =>
        new Promise((resolve, reject) => {
          const form = document.querySelector('form[aria-label="File type rule"]');
          if (!(form instanceof HTMLFormElement)) return reject(new Error("no rule form"));
          const done = () =>
            document.querySelectorAll(".settings-rules li").length === 64 && document.activeElement?.getAttribute("data-focus") === `rule-${ext}`;
          const start = performance.now();
          const finish = () => {
            observer.disconnect();
            void document.body.offsetHeight; // style and layout of the new page count too
            resolve(performance.now() - start);
          };
          const observer = new MutationObserver(() => done() && finish());
          observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
          form.requestSubmit();
          if (done()) finish();
        }),
      extension,
    ),
  );
  await box.getByRole("button", { name: `Remove .${extension} rule` }).click();
  await box.getByRole("button", { name: "Edit .e62 rule" }).waitFor();
}
const figures = stats(times);
console.log(JSON.stringify({ rules: 64, runs, ...figures }));
await close();
await browser.close();
if (figures.medianMs >= 50) process.exitCode = 1;
