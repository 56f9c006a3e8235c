// @ts-check
// The file details dialog: everything the saved scan holds about one record
// (outcome, figures, method, paper sizes, media duration, the sheet
// breakdown of a workbook, the standard-grid assumptions, ZIP provenance,
// warnings, limits and the settings used). It stands over the review dialog:
// "Back" returns to the review, closing closes both. It changes nothing.
//
//   a.openDetails(record, opener)
import { h } from "./dom.js";
import {
  BASIS_LABELS,
  CONTAINER_LABELS,
  DURATION_METHOD_LABELS,
  cellsText,
  durationText,
  formatCount,
  gridAssumptions,
  isMediaFile,
  isObject,
  isUnscannedLocation,
  lastComponent,
  list,
  methodLabel,
  obj,
  outcomeExplanation,
  outcomeText,
  pagesText,
  pdfPagesBySize,
  plural,
  recordFileName,
  str,
  toBig,
  validMediaDuration,
  visibleName,
  wordLabel,
} from "./format.js";
import { extend } from "./registry.js";
import { dialog, isolated, pdfSizes } from "./ui.js";

/** @typedef {import("./registry.js").App} App */

const NOT_RECORDED = "Not recorded";
const GRID_LIMITS = [
  "Leading and trailing blanks are excluded; interior gaps and hidden row or column slots remain.",
  "Formatting, wrapping, merged extents and objects are ignored.",
  "Formulas are not recalculated. Actual printed pages may differ.",
];

/** @param {unknown} v */
const whole = (v) => Number.isSafeInteger(v) && /** @type {number} */ (v) >= 0;

/**
 * The rows of the sheet breakdown: the saved worksheet records over the page
 * count's sheet entries of the same name, else those entries.
 * @param {any} record
 * @param {any} sheetDetails
 */
export function sheetRows(record, sheetDetails) {
  const entries = list(obj(obj(record.pageCount).supporting).sheets).filter((e) => isObject(e) && typeof e.name === "string");
  const saved = list(obj(sheetDetails).records).filter(isObject);
  if (saved.length) {
    /** @type {Map<string, any>} the first entry of each name */
    const byName = new Map();
    for (const e of entries) if (!byName.has(e.name)) byName.set(e.name, e);
    return saved.map((r) => ({ ...(byName.get(r.name) ?? {}), ...r, saved: true }));
  }
  return entries.map((e) => ({ ...e, saved: false }));
}

/**
 * The cells of one sheet row.
 * @param {any} row
 */
export function sheetCells(row) {
  const areas = list(row.areas).filter(
    (a) => isObject(a) && ["leftColumn", "rightColumn", "firstRow", "lastRow"].every((k) => whole(a[k])),
  );
  const range = whole(row.columns) && whole(row.rows)
    ? `${formatCount(row.columns)} columns × ${formatCount(row.rows)} rows`
    : areas.length
      ? areas.map((a) => `Columns ${a.leftColumn}–${a.rightColumn} · Rows ${a.firstRow}–${a.lastRow}`).join("; ")
      : NOT_RECORDED;
  const gridAreas = areas.filter((a) => whole(a.horizontalPages) && whole(a.verticalPages));
  const grid = whole(row.horizontalPages) && whole(row.verticalPages)
    ? `${formatCount(row.horizontalPages)} × ${formatCount(row.verticalPages)}`
    : gridAreas.length
      ? gridAreas.map((a) => `${formatCount(a.horizontalPages)} × ${formatCount(a.verticalPages)}`).join("; ")
      : NOT_RECORDED;
  return {
    name: str(row.name),
    range,
    cells: row.saved && whole(row.populatedCells) ? formatCount(row.populatedCells) : NOT_RECORDED,
    grid,
    pages: whole(row.pages) ? `~${formatCount(row.pages)}` : NOT_RECORDED,
    hasRange: (whole(row.columns) && whole(row.rows)) || areas.length > 0,
    hasGrid: (whole(row.horizontalPages) && whole(row.verticalPages)) || areas.length > 0,
    hasPages: whole(row.pages),
  };
}

/**
 * The grid panel of a standard-grid estimate.
 * @param {any} count
 */
function gridPanel(count) {
  const parts = gridAssumptions(count).split(" · ");
  const first = /^(.+) columns × (.+) rows per page$/.exec(parts[0] ?? "");
  if (parts.length !== 7 || !first) return h("p", {}, "Saved grid assumptions unavailable");
  const [, c, r] = first;
  return h(
    "div",
    { class: "grid-panel" },
    h(
      "p",
      { class: "grid-formula" },
      h("span", { "aria-hidden": "true" }, `⌈Columns ÷ ${c}⌉ × ⌈Rows ÷ ${r}⌉ = Estimated pages per sheet`),
      h("span", { class: "visually-hidden" }, `Round columns divided by ${c} up, times rows divided by ${r} up, for estimated pages per sheet`),
    ),
    h(
      "dl",
      {},
      [
        ["Page capacity", `${c} columns × ${r} rows`],
        ["Cell dimensions", `${parts[1]} × ${parts[2]}`],
        ["Paper size", parts[3].replace(/ paper$/, "")],
        ["Page margins", parts[4].replace(/ margins$/, "")],
        ["Print scale", parts[5].replace(/ scale$/, "")],
        ["Outer bounds", parts[6]],
      ].map(([k, val]) => h("div", { key: k }, h("dt", {}, k), h("dd", {}, val))),
    ),
  );
}

/**
 * The sheet breakdown of a workbook.
 * @param {any} record
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function sheetBreakdown(record, v, a) {
  const sd = obj(v.sheetDetails);
  const rows = sheetRows(record, sd).map(sheetCells);
  const cols = { range: rows.some((r) => r.hasRange), grid: rows.some((r) => r.hasGrid), pages: rows.some((r) => r.hasPages) };
  const offset = Number(sd.offset) || 0;
  const total = toBig(sd.total);
  const reported = toBig(sd.reportedTotal);
  const shown = list(sd.records).length;
  const anyMissing = rows.some((r) => r.cells === NOT_RECORDED || (cols.range && r.range === NOT_RECORDED) || (cols.grid && r.grid === NOT_RECORDED) || (cols.pages && r.pages === NOT_RECORDED));
  return h(
    "section",
    { class: "sheet-breakdown", "aria-label": "Sheet breakdown" },
    h("h3", {}, "Sheet breakdown"),
    sd.loading ? h("p", { role: "status" }, h("span", { class: "spinner", "aria-hidden": "true" }), "Loading saved sheets") : null,
    sd.error ? h("p", { class: "tone-warning" }, sd.error) : null,
    !rows.length && !sd.loading && !sd.error ? h("p", {}, "Sheet details weren’t recorded for this scan.") : null,
    rows.length
      ? h(
          "table",
          {},
          h("caption", { class: "visually-hidden" }, "Saved spreadsheet calculations"),
          h(
            "thead",
            {},
            h("tr", {}, h("th", {}, "Sheet"), cols.range ? h("th", {}, "Used range") : null, h("th", {}, "Cells"), cols.grid ? h("th", {}, "Page grid") : null, cols.pages ? h("th", {}, "Est. pages") : null),
          ),
          h(
            "tbody",
            {},
            rows.map((r, i) =>
              h("tr", { key: String(i) }, h("td", {}, r.name), cols.range ? h("td", {}, r.range) : null, h("td", {}, r.cells), cols.grid ? h("td", {}, r.grid) : null, cols.pages ? h("td", {}, r.pages) : null),
            ),
          ),
        )
      : null,
    total !== null && total > BigInt(shown)
      ? h(
          "div",
          { class: "paging" },
          h("span", {}, `${formatCount(offset + 1)}–${formatCount(offset + shown)} of ${plural(sd.total, "sheet")}`),
          h("button", { type: "button", "aria-label": "Previous sheets", disabled: !!sd.loading || offset === 0, onclick: () => a.previousSheetDetails() }, "Previous"),
          h("button", { type: "button", "aria-label": "Next sheets", disabled: !!sd.loading || toBig(sd.nextOffset) === null, onclick: () => a.nextSheetDetails() }, "Next"),
        )
      : null,
    reported !== null && total !== null && reported > total ? h("p", {}, `${plural(sd.reportedTotal, "sheet")} reported; ${formatCount(sd.total)} saved`) : null,
    anyMissing ? h("p", { class: "note" }, "Not recorded means unavailable in the saved scan.") : null,
  );
}

/**
 * The dialog's content for one record.
 * @param {any} record
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function detailsBody(record, v, a) {
  const count = obj(record.pageCount);
  const hasCount = isObject(record.pageCount);
  const metrics = obj(record.metrics);
  const xlsx = isObject(metrics.xlsx) ? metrics.xlsx : null;
  const status = str(record.status);
  const pages = pagesText(record);
  const limitations = list(count.limitations).map(str);
  const warnings = list(record.warnings).map(str);
  /** @type {any[]} */
  const out = [];
  if (status !== "ok") {
    out.push(
      h(
        "div",
        { class: "details-outcome" },
        h("span", { class: "icon icon-alert", "aria-hidden": "true" }),
        h("p", {}, count.basis === "assigned" ? "Assigned by rules" : outcomeText(record)),
        h("p", {}, status === "passwordRequired" ? "Use Unlock in Review to count this file." : outcomeExplanation(record)),
      ),
    );
  }
  if (status === "ok" && xlsx && !pages.includes(" · ")) out.push(h("p", {}, "Cells were counted; no page estimate is available."));
  if (isUnscannedLocation(record)) {
    out.push(h("p", {}, "This folder wasn’t scanned. Files inside it aren’t included."));
  } else {
    const [figure, basis] = pages.split(" · ");
    const word = wordLabel(record);
    out.push(
      h(
        "dl",
        { class: "figures" },
        h("div", {}, h("dt", {}, basis ?? "Pages"), h("dd", {}, basis ? `${count.basis === "estimated" ? "~" : ""}${figure}` : pages)),
        word ? h("div", {}, h("dt", {}, word), h("dd", {}, record.wordCount === undefined || record.wordCount === null ? NOT_RECORDED : formatCount(record.wordCount))) : null,
        h("div", {}, h("dt", {}, "How counted"), h("dd", {}, methodLabel(record.pageCount))),
        status === "provisional" && metrics.pdfPages !== undefined && metrics.pdfPages !== null ? h("div", {}, h("dt", {}, "Unverified PDF pages"), h("dd", {}, formatCount(metrics.pdfPages))) : null,
        xlsx
          ? status === "provisional"
            ? h("div", {}, h("dt", {}, "Unverified spreadsheet cells"), h("dd", {}, formatCount(xlsx.populatedCells)))
            : h("div", {}, h("dt", {}, "Spreadsheet cells"), h("dd", {}, cellsText(record)))
          : null,
        xlsx && status === "ok" ? h("div", {}, h("dt", {}, "Sheets"), h("dd", {}, formatCount(xlsx.worksheetCount))) : null,
        xlsx && status === "ok" && (toBig(xlsx.chartsheetCount) ?? 0n) > 0n ? h("div", {}, h("dt", {}, "Chart sheets"), h("dd", {}, formatCount(xlsx.chartsheetCount))) : null,
      ),
    );
    out.push(pdfSizes(pdfPagesBySize(metrics.paperSizes, metrics.pdfPages), { open: true }));
  }
  if (isMediaFile(record)) {
    const media = obj(metrics.media);
    const valid = validMediaDuration(record);
    out.push(
      h(
        "section",
        { "aria-label": "Media duration" },
        h("h3", {}, "Media duration"),
        h(
          "dl",
          {},
          h("div", {}, h("dt", {}, "Declared duration"), h("dd", {}, durationText(record))),
          valid ? h("div", {}, h("dt", {}, "Container"), h("dd", {}, CONTAINER_LABELS[str(media.container)] ?? str(media.container))) : null,
          valid ? h("div", {}, h("dt", {}, "Duration method"), h("dd", {}, DURATION_METHOD_LABELS[str(media.method)] ?? str(media.method))) : null,
        ),
        valid
          ? [
              h("p", {}, "Saved container timeline. Duration does not contribute pages."),
              h("details", {}, h("summary", {}, "Duration limits"), h("ul", {}, [...list(media.limitations).map(str), `Reader: ${str(media.parserVersion)}`].map((x, i) => h("li", { key: String(i) }, x)))),
            ]
          : h(
              "p",
              {},
              count.method === "extension-assignment"
                ? "The extension rule skipped duration reading."
                : status === "unsupported"
                  ? "No duration was recorded. This format, track scope or selected handling is unsupported."
                  : status === "ok"
                    ? "Duration was not recorded in this scan. A new scan is needed to read a supported media timeline."
                    : "No verified duration is available. Review the file status and saved diagnostics.",
            ),
      ),
    );
  }
  if (status === "provisional") out.push(h("p", {}, "Unverified, so not in the totals."));
  if (xlsx && status === "ok") out.push(sheetBreakdown(record, v, a));
  if (count.method === "spreadsheet-standard-grid") {
    out.push(
      h(
        "section",
        { "aria-label": "Standard grid estimate" },
        h("h3", {}, "Standard grid estimate"),
        gridPanel(record.pageCount),
        h("details", {}, h("summary", {}, "Grid estimate limits"), h("ul", {}, GRID_LIMITS.map((x, i) => h("li", { key: String(i) }, x)))),
      ),
    );
  }
  if (isObject(record.archive)) {
    out.push(
      h(
        "section",
        { "aria-label": "Inside a ZIP file" },
        h("h3", {}, "Inside a ZIP file"),
        h("p", {}, isolated([str(record.archive.path), ...list(record.archive.entries).map(str)].join(" → "))),
      ),
    );
  }
  if (warnings.length) out.push(h("section", { "aria-label": "Warnings" }, h("h3", {}, "Warnings"), h("ul", {}, warnings.map((w, i) => h("li", { key: String(i) }, w)))));
  if (limitations.length) out.push(h("details", {}, h("summary", {}, "Limits of this method"), h("ul", {}, limitations.map((x, i) => h("li", { key: String(i) }, x)))));
  if (hasCount) out.push(h("details", {}, h("summary", {}, "Settings used"), h("pre", {}, JSON.stringify(count.profile ?? null, null, 2))));
  void BASIS_LABELS;
  return out;
}

/** @param {App} app */
function detailActions(app) {
  const { store } = app;
  return {
    /**
     * @param {any} record
     * @param {HTMLElement} [opener]
     */
    openDetails(record, opener) {
      app.actions.selectFile(record);
      const s = store.get();
      // Over the review it stands on the review, which keeps its own opener.
      const over = s.dialog === "review" && !!s.reviewTarget;
      app.root.detailsOpener = over ? null : opener ?? null;
      const title = lastComponent(obj(obj(s.document).info).source) || "Saved scan";
      store.set({ dialog: "details", detailsOverReview: over, reviewTarget: s.reviewTarget ?? { name: title } });
    },
    detailsBack() {
      store.set({ dialog: "review", detailsOverReview: false });
    },
  };
}

/**
 * @param {Record<string, any>} v
 * @param {Record<string, any>} a
 */
function detailsDialog(v, a) {
  const record = v.selected;
  const name = isObject(record) ? recordFileName(record) : "";
  return dialog(
    { key: "details", label: visibleName(name) || "File details", onClose: () => a.closeDialogs() },
    h(
      "div",
      { class: "dialog-header" },
      h("button", { type: "button", class: "back", "aria-label": "Back", onclick: () => a.detailsBack() }, "‹ Back"),
      h("h2", {}, isolated(name, { name: true })),
    ),
    isObject(record) ? [h("p", { class: "details-path" }, isolated(record.relativePath)), detailsBody(record, v, a)] : null,
  );
}

extend({
  name: "details",
  actions: detailActions,
  initial: { detailsOverReview: false },
  slots: { dialogs: (s, a) => (s.dialog === "details" && s.route === "report" ? detailsDialog(s, a) : null) },
});
