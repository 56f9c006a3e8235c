// @ts-check
// The scan settings dialog: the settings list, the Scan and export, Report
// order and ZIP files pages, the extension rules with their form, and the
// profile editors. Every change goes into `defaults` only and applies to the
// next scan.
//
//   a.openSettings()                    // the settings list
//   a.openSettings("zip" | "list" | "text" | …, opener)   // a chip's page; closing focuses `opener`
//   a.openSettings({ kind }), ({ zip: true }), ({ rule }), ({ from: "review" })
//   normaliseRules(rules) → { rules } | { error }    textPageError(profile) → "" | message
import { h } from "./dom.js";
import { formatCount, lastComponent, obj, validCountingProfile, wordShortText } from "./format.js";
import { accessBusy, accessControl, watchAccess } from "./office.js";
import { extend } from "./registry.js";
import { dialog, isolated, waitingPress } from "./ui.js";

const MAX_RULES = 64;
const MAX_PAGES = 9223372036854775807n;
const EDITORS = {
  word: { title: "Word", section: "Word pages", help: "Text estimates use saved page size and margins when supported and Text paper settings otherwise. Microsoft Word counts print pages for eligible DOC and DOCX files. DOCM stays uncounted in that mode." },
  spreadsheet: { title: "Spreadsheets", section: "Spreadsheet pages", help: "Excel uses the selected tabs and saved print areas. Estimates use the cell range and page settings. Cell totals stay separate." },
  presentation: { title: "Slides", section: "Presentation pages", help: "Choose how many slides fit on a page. Quillmere counts the slide or notes slots." },
  image: { title: "Images", section: "Image pages", help: "TIFF pages are counted. Other still images can count as one page each. Animations stay uncounted." },
  text: { title: "Text", section: "Text pages", help: "Estimates use Courier. Paper dimensions are in points (72 pt = 1 inch). Email attachments are excluded." },
  delimited: { title: "CSV & TSV", section: "CSV and TSV pages", help: "Table estimates use the Text page settings." },
  performance: { title: "Scan speed", section: "Scan speed", help: "Automatic speed chooses how many files to count at once. The time limit applies to each file." },
};
/** @typedef {keyof typeof EDITORS} EditorKind */
const PROFILE_KEYS = { word: "wordProfile", spreadsheet: "spreadsheetProfile", presentation: "presentationProfile", image: "imageProfile", text: "textProfile", delimited: "delimitedProfile" };
const BUILT_IN = {
  word: { version: 1, mode: "legacyBodyEstimate" },
  spreadsheet: { version: 1, paperWidthPoints: 612, paperHeightPoints: 792, marginPoints: 72, scalePercent: 100, savedPrintLayout: false, includeHidden: false },
  presentation: { version: 1, includeHidden: false, slidesPerPage: 1, notesPages: false },
  image: { version: 1, stillImages: "fitOnePage" },
  text: { version: 1, countWords: true, paperWidthPoints: 612, paperHeightPoints: 792, marginPoints: 72, fontSizePoints: 10, lineSpacingPercent: 120, tabWidth: 4, wrap: true },
  delimited: { version: 1, mode: "sourceText", columnWidthCells: 20 },
};
const KIND_TEXTS = {
  onePage: ["1 page each", "Adds one assigned page per file."],
  assigned: ["Set pages", "Adds the page count you set for each file."],
  uncounted: ["Do not count", "Keeps files in the scan without a page count."],
  sourceText: ["Estimate as text", "Uses Text settings for files that can be read as text."],
};
const UNSUPPORTED = "These settings use an unsupported version and are kept unchanged.";
const PAPERS = [["Letter", 612, 792], ["A4", 595, 842]];
const WORD_MODES = ["legacyBodyEstimate", "localLayoutRender"];
const MAX_TAB_TEXT = 262400;
// What the host's Office render service offers, read when an editor opens;
// until then (and when the read fails) Word and Excel are unavailable: their
// methods cannot be newly chosen (a stored one is kept).
/** @typedef {{ word: boolean, excel: boolean, permissionPreparation: boolean }} OfficeCapabilities */
const NO_OFFICE = Object.freeze({ word: false, excel: false, permissionPreparation: false });

/**
 * The capabilities a reply grants: each only when answered exactly true.
 * @param {unknown} reply
 * @returns {OfficeCapabilities}
 */
export function officeCapabilities(reply) {
  const r = obj(reply);
  return { word: r.word === true, excel: r.excel === true, permissionPreparation: r.permissionPreparation === true };
}

// ---------------------------------------------------------------- rules

/**
 * The stored form of a rule list, or the first reason it is refused.
 * @param {unknown[]} rules
 * @returns {{ rules: { extension: string, handling: Record<string, any> }[] } | { error: string }}
 */
export function normaliseRules(rules) {
  if (rules.length > MAX_RULES) return { error: "Use at most 64 extension rules" };
  const out = [];
  const seen = new Set();
  for (const rule of rules) {
    const r = obj(rule);
    const extension = String(r.extension ?? "").replace(/^\./, "").toLowerCase();
    if (!/^[a-z0-9_-]{1,32}$/.test(extension)) return { error: "Use extensions of 1–32 letters, digits, underscores or hyphens" };
    if (seen.has(extension)) return { error: "Each extension may have one rule" };
    seen.add(extension);
    const handling = obj(r.handling);
    if (handling.kind === "assigned") {
      const pages = assignedPages(handling.pages);
      if (pages === null) return { error: "Fixed pages must be a whole number from 1 to 9,223,372,036,854,775,807" };
      out.push({ extension, handling: { kind: "assigned", pages } });
    } else {
      out.push({ extension, handling: { kind: handling.kind } });
    }
  }
  out.sort((x, y) => (x.extension < y.extension ? -1 : x.extension > y.extension ? 1 : 0));
  return { rules: out };
}

/**
 * The canonical decimal text of an assigned page count, or null.
 * @param {unknown} pages
 */
function assignedPages(pages) {
  let text;
  if (typeof pages === "number") {
    if (!Number.isSafeInteger(pages)) return null;
    text = String(pages);
  } else if (typeof pages === "string") text = pages;
  else return null;
  if (!/^[0-9]{1,32}$/.test(text)) return null;
  const value = BigInt(text);
  return value >= 1n && value <= MAX_PAGES ? value.toString() : null;
}

/** @param {unknown} profile the stored extension profile */
function rulesEditable(profile) {
  if (profile === undefined || profile === null) return true;
  const p = obj(profile);
  return p.version === 1 && Array.isArray(p.rules) && p.rules.every((r) => Object.hasOwn(KIND_TEXTS, obj(obj(r).handling).kind));
}

/** @param {unknown} rule */
function ruleValue(rule) {
  const handling = obj(obj(rule).handling);
  if (handling.kind === "assigned") return `${formatCount(handling.pages)} ${String(handling.pages) === "1" ? "page" : "pages"} each`;
  return KIND_TEXTS[/** @type {keyof typeof KIND_TEXTS} */ (handling.kind)]?.[0] ?? "";
}

/**
 * @param {Record<string, any>} d the defaults
 * @returns {any[]}
 */
const currentRules = (d) => (Array.isArray(d.extensionProfile?.rules) ? d.extensionProfile.rules : []);

// ---------------------------------------------------------------- text page

/**
 * Why a text or estimate page cannot be used, or "" (the host's start
 * validation applies the same rule).
 * @param {{ paperWidthPoints: number, paperHeightPoints: number, marginPoints: number, fontSizePoints?: number, lineSpacingPercent?: number }} p
 */
export function textPageError(p) {
  const w = p.paperWidthPoints - 2 * p.marginPoints;
  const hgt = p.paperHeightPoints - 2 * p.marginPoints;
  if (w <= 0 || hgt <= 0) return "Margins must leave a printable area";
  if (p.fontSizePoints === undefined || p.lineSpacingPercent === undefined) return "";
  const columns = Math.floor((w * 1000) / (p.fontSizePoints * 600));
  const lines = Math.floor((hgt * 100) / (p.fontSizePoints * p.lineSpacingPercent));
  return columns >= 2 && lines >= 1 ? "" : "The page must fit at least two characters and one line";
}

// ---------------------------------------------------------------- dialog state

/**
 * @typedef {{ kind: "list" | "rules" | "editor" | "archives" | "scanning" | "reportOrder", editor?: EditorKind, opener?: string }} Page
 * @typedef {{ pages: Page[], zip: boolean, from: string, draft: Record<string, any>, form: Record<string, any> | null, error: string, undo: unknown[] | null, seq: number, office?: OfficeCapabilities }} Settings
 */

/**
 * The focus bookkeeping of the dialog: the control to focus on the shown
 * page, the page whose title was focused, the page count, and the control
 * that opened the dialog (the focus goes back there when it closes).
 * @param {import("./registry.js").App} app
 */
function local(app) {
  app.root.settingsFocus ??= { focus: "", shown: -1, seq: 0, opener: null };
  return /** @type {{ focus: string, shown: number, seq: number, opener: Element | null }} */ (app.root.settingsFocus);
}

/**
 * The number of the page shown next: every opening and every page change
 * takes a new one, so that each focuses its title once.
 * @param {import("./registry.js").App} app
 */
const nextSeq = (app) => ++local(app).seq;

/**
 * @param {unknown} target
 * @returns {Page}
 */
function firstPage(target) {
  if (typeof target === "string") {
    if (target === "zip") return { kind: "archives" };
    if (Object.hasOwn(EDITORS, target)) return { kind: "editor", editor: /** @type {EditorKind} */ (target) };
    return { kind: "list" };
  }
  const t = obj(target);
  if (t.zip) return { kind: "archives" };
  if (t.rule) return { kind: "rules" };
  if (typeof t.kind === "string" && Object.hasOwn(EDITORS, t.kind)) return { kind: "editor", editor: /** @type {EditorKind} */ (t.kind) };
  return { kind: "list" };
}

/**
 * The editor's starting values: the built-in profile with the stored one laid over it.
 * @param {EditorKind} kind
 * @param {Record<string, any>} d
 */
function startDraft(kind, d) {
  if (kind === "performance") {
    return { automaticConcurrency: d.automaticConcurrency !== false, concurrency: String(d.concurrency ?? 4), timeoutSeconds: String(d.timeoutSeconds ?? 120) };
  }
  const stored = d[PROFILE_KEYS[kind]];
  const p = { ...BUILT_IN[kind], ...(stored && typeof stored === "object" ? stored : {}) };
  const draft = { ...p };
  if (kind === "text" || kind === "spreadsheet") {
    const paper = PAPERS.find(([, w, hh]) => w === p.paperWidthPoints && hh === p.paperHeightPoints);
    draft.paper = paper ? paper[0] : "Custom";
    for (const k of ["paperWidthPoints", "paperHeightPoints", "marginPoints", "fontSizePoints", "lineSpacingPercent", "tabWidth", "scalePercent"]) {
      if (k in p) draft[k] = String(p[k]);
    }
    draft.countWords = p.countWords !== false;
  }
  if (kind === "spreadsheet") {
    const c = d.spreadsheetCountingProfile;
    const counting = validCountingProfile(c) ? obj(c) : { mode: "estimate" };
    draft.mode = counting.mode;
    const sheets = obj(counting.sheets);
    draft.sheets = sheets.kind === "all" || sheets.kind === "named" ? sheets.kind : "visible";
    draft.names = sheets.kind === "named" && Array.isArray(sheets.names) ? sheets.names.join("\n") : "";
  }
  if (kind === "presentation") draft.layout = p.notesPages ? "notes" : String(p.slidesPerPage);
  if (kind === "delimited") draft.columnWidthCells = String(p.columnWidthCells);
  return draft;
}

/**
 * @param {EditorKind} kind
 * @param {Record<string, any>} d
 */
function editable(kind, d) {
  if (kind === "performance") return true;
  if (kind === "spreadsheet") {
    const c = d.spreadsheetCountingProfile;
    if (c !== undefined && c !== null && !validCountingProfile(c)) return false;
    if (obj(c).mode === "localOfficeLayout" || obj(c).mode === "onePagePerTab") return true;
  }
  const stored = d[PROFILE_KEYS[kind]];
  if (stored === undefined || stored === null) return true;
  return obj(stored).version === 1 && (kind !== "word" || WORD_MODES.includes(obj(stored).mode));
}

/**
 * The counting profile a spreadsheet draft asks for, or why it cannot be stored.
 * @param {Record<string, any>} draft
 * @param {Record<string, any>} d the stored settings
 * @param {OfficeCapabilities} office
 * @returns {{ profile: Record<string, any> } | { error: string }}
 */
function countingResult(draft, d, office) {
  const stored = d.spreadsheetCountingProfile;
  const mode = draft.mode;
  if (mode === "localOfficeLayout" && !office.excel && obj(stored).mode !== "localOfficeLayout") {
    return { error: "Excel print counting unavailable in this build" };
  }
  const invalid = { error: "Choose a counting method and 1–256 distinct tab names when needed" };
  if (mode === "estimate") return { profile: { version: 1, mode } };
  const text = String(draft.names ?? "");
  if (draft.sheets === "named" && text.length > MAX_TAB_TEXT) return invalid;
  const sheets =
    draft.sheets === "named" ? { kind: "named", names: text.split(/\r?\n/).filter((line) => line.trim() !== "") }
    : { kind: draft.sheets === "all" ? "all" : "visible" };
  const profile = mode === "localOfficeLayout"
    ? { version: 1, mode, sheets, printAreas: "savedPrintAreasOrNativePrintRange" }
    : { version: 1, mode, sheets };
  if (!validCountingProfile(profile)) return invalid;
  if (mode === "localOfficeLayout" && (sheets.kind === "all" || (sheets.kind === "named" && sheets.names?.length !== 1)) &&
      JSON.stringify(sameOrder(profile)) !== JSON.stringify(sameOrder(stored))) {
    return { error: "Excel requires visible tabs or one named visible tab in a single-sheet workbook, using saved print areas" };
  }
  return { profile };
}

/** @param {unknown} c a counting profile's members in one order, to compare */
function sameOrder(c) {
  const p = obj(c);
  const sheets = obj(p.sheets);
  return [p.version, p.mode, p.printAreas, sheets.kind, sheets.names];
}

/** @param {import("./registry.js").App} app */
function actions(app) {
  const { store } = app;
  /** @returns {Settings} */
  const settings = () => store.get().settings;
  /** @param {Partial<Settings>} partial */
  const update = (partial) => store.set({ settings: { ...settings(), ...partial } });
  const disabled = () => {
    const s = store.get();
    return !!s.busy || !!s.closing || app.root.activeScanId !== "" || app.runner.running();
  };
  /** @param {Record<string, any>} partial */
  const changeDefaults = (partial) => store.set({ defaults: { ...store.get().defaults, ...partial } });
  // Read once each time an editor opens; a late answer for an editor that
  // has since closed is dropped.
  const readOffice = () => {
    const st = settings();
    const page = st?.pages[st.pages.length - 1];
    if (!st || page?.kind !== "editor") return;
    const seq = st.seq;
    /** @param {OfficeCapabilities} office */
    const settle = (office) => {
      if (app.ended() || store.get().dialog !== "settings" || settings()?.seq !== seq) return;
      update({ office });
    };
    app.host.invoke("office_capabilities").then((reply) => settle(officeCapabilities(reply)), () => settle({ ...NO_OFFICE }));
  };
  /** @param {Page} page */
  const withDraft = (page) => (page.kind === "editor" && page.editor ? startDraft(page.editor, store.get().defaults ?? {}) : {});
  const a = {
    changeDefaults,
    chooseDestination() {
      // The row keeps the focus while its folder chooser is open, and until
      // the page is no longer busy with it.
      return app.runner.run(async () => {
        store.set({ destinationChoosing: true });
        const chosen = await app.host.choose("destination");
        if (typeof chosen === "string" && chosen) changeDefaults({ destination: chosen });
      }).finally(() => {
        if (store.get().destinationChoosing) store.set({ destinationChoosing: false });
      });
    },
    /**
     * @param {unknown} [target]
     * @param {Element | null} [opener] the control that opens it, else the focused one
     */
    openSettings(target, opener) {
      const page = firstPage(target);
      // A control to focus again belongs to the dialog's last opening; a
      // page that opens another keeps the opener of the first.
      local(app).focus = "";
      if (store.get().dialog !== "settings") local(app).opener = opener ?? document.activeElement;
      const rule = obj(obj(target).rule);
      const d = store.get().defaults ?? {};
      let form = null;
      if (page.kind === "rules" && typeof rule.extension === "string") {
        const index = currentRules(d).findIndex((r) => obj(r).extension === rule.extension);
        form = index >= 0 ? { index, ...formOf(currentRules(d)[index]) } : { index: -1, ...formOf(rule) };
      }
      store.set({
        dialog: "settings",
        settings: {
          pages: [page],
          zip: d.includeZip !== false,
          from: obj(target).from === "review" ? "review" : "",
          draft: withDraft(page),
          form,
          error: "",
          undo: null,
          seq: nextSeq(app),
          office: NO_OFFICE,
        },
      });
      readOffice();
    },
    /**
     * @param {Page} page
     * @param {string} [opener]
     */
    pushSettings(page, opener) {
      const st = settings();
      update({ pages: [...st.pages, { ...page, opener }], draft: withDraft(page), form: null, error: "", seq: nextSeq(app), office: NO_OFFICE });
      readOffice();
    },
    backSettings() {
      const st = settings();
      if (st.pages.length <= 1) return a.closeSettings();
      const popped = st.pages[st.pages.length - 1];
      local(app).focus = popped.opener ?? "";
      update({ pages: st.pages.slice(0, -1), draft: {}, form: null, error: "", seq: nextSeq(app) });
    },
    closeSettings() {
      const from = settings()?.from;
      const opener = local(app).opener;
      local(app).opener = null;
      if (from === "review" && store.get().reviewTarget) {
        store.set({ dialog: "review", settings: undefined });
        return;
      }
      // The focus goes back before the dialog goes, as the other dialogs' does.
      app.actions.focusAfterDialog?.(opener);
      store.set({ dialog: undefined, settings: undefined });
    },
    /** @param {Record<string, any>} partial */
    setDraft(partial) {
      update({ draft: { ...settings().draft, ...partial } });
    },
    /** @param {Record<string, any> | null} form */
    setRuleForm(form) {
      update({ form, error: "" });
    },
    /** @param {boolean} value */
    setZip(value) {
      update({ zip: value });
    },
    saveZip() {
      if (disabled()) return;
      changeDefaults({ includeZip: settings().zip });
      a.backSettings();
    },
    savePathOrder() {
      if (disabled()) return;
      changeDefaults({ pathOrder: !!settings().draft.pathOrder });
      a.backSettings();
    },
    saveEditor() {
      if (disabled()) return;
      const st = settings();
      const page = st.pages[st.pages.length - 1];
      if (!page.editor) return;
      if (accessBusy(store.get())) return;
      const result = editorResult(page.editor, st.draft, store.get().defaults ?? {}, st.office ?? NO_OFFICE);
      if ("error" in result) return update({ error: result.error });
      changeDefaults(result.defaults);
      a.backSettings();
    },
    saveRule() {
      if (disabled()) return;
      const st = settings();
      const form = st.form;
      if (!form) return;
      const rules = [...currentRules(store.get().defaults ?? {})];
      const edited = { extension: form.extension.trim(), handling: form.kind === "assigned" ? { kind: "assigned", pages: form.pages.trim() } : { kind: form.kind } };
      if (form.index >= 0) rules[form.index] = edited;
      else rules.push(edited);
      const result = normaliseRules(rules);
      if ("error" in result) return update({ error: result.error });
      changeDefaults({ extensionProfile: { version: 1, rules: result.rules } });
      local(app).focus = `rule-${edited.extension.replace(/^\./, "").toLowerCase()}`;
      update({ form: null, error: "" });
    },
    cancelRule() {
      const form = settings().form;
      const rule = form && form.index >= 0 ? currentRules(store.get().defaults ?? {})[form.index] : null;
      local(app).focus = rule ? `rule-${obj(rule).extension}` : "add-rule";
      update({ form: null, error: "" });
    },
    /** @param {number} index */
    removeRule(index) {
      if (disabled()) return;
      const rules = currentRules(store.get().defaults ?? {});
      changeDefaults({ extensionProfile: { version: 1, rules: rules.filter((_, i) => i !== index) } });
      local(app).focus = "undo-remove";
      update({ undo: rules });
    },
    undoRemove() {
      const undo = settings().undo;
      if (disabled() || !undo) return;
      changeDefaults({ extensionProfile: { version: 1, rules: undo } });
      update({ undo: null });
    },
  };
  return a;
}

/** @param {unknown} rule */
function formOf(rule) {
  const handling = obj(obj(rule).handling);
  return {
    extension: String(obj(rule).extension ?? ""),
    kind: Object.hasOwn(KIND_TEXTS, handling.kind) ? handling.kind : "onePage",
    pages: handling.kind === "assigned" ? String(handling.pages ?? "1") : "1",
  };
}

/**
 * What saving an editor stores, or why it cannot.
 * @param {EditorKind} kind
 * @param {Record<string, any>} draft
 * @param {Record<string, any>} [d] the stored settings
 * @param {OfficeCapabilities} [office] what the host offers
 * @returns {{ defaults: Record<string, any> } | { error: string }}
 */
export function editorResult(kind, draft, d = {}, office = NO_OFFICE) {
  const n = (/** @type {string} */ k) => Number(draft[k]);
  if (kind === "word") {
    if (draft.mode === "localLayoutRender" && !office.word && obj(d.wordProfile).mode !== "localLayoutRender") return { error: "Word counting unavailable in this build" };
    if (!WORD_MODES.includes(draft.mode)) return { error: "Choose a Word counting method" };
    return { defaults: { wordProfile: { version: 1, mode: draft.mode } } };
  }
  if (kind === "spreadsheet") {
    if (draft.mode === "estimate") {
      const paper = PAPERS.find(([name]) => name === draft.paper);
      const width = Number(paper ? paper[1] : draft.paperWidthPoints);
      const height = Number(paper ? paper[2] : draft.paperHeightPoints);
      if (!(width > 2 * n("marginPoints") && height > 2 * n("marginPoints"))) return { error: "Margins must leave a printable area" };
      const counting = countingResult(draft, d, office);
      if ("error" in counting) return counting;
      const spreadsheetProfile = {
        ...obj(d.spreadsheetProfile), version: 1, paperWidthPoints: width, paperHeightPoints: height, marginPoints: n("marginPoints"),
        savedPrintLayout: !!draft.savedPrintLayout, scalePercent: n("scalePercent"), includeHidden: !!draft.includeHidden,
      };
      return { defaults: { spreadsheetCountingProfile: counting.profile, spreadsheetProfile } };
    }
    const counting = countingResult(draft, d, office);
    return "error" in counting ? counting : { defaults: { spreadsheetCountingProfile: counting.profile } };
  }
  if (kind === "performance") {
    return { defaults: { automaticConcurrency: !!draft.automaticConcurrency, concurrency: n("concurrency"), timeoutSeconds: n("timeoutSeconds") } };
  }
  if (kind === "text") {
    const paper = PAPERS.find(([name]) => name === draft.paper);
    const p = {
      version: 1,
      countWords: draft.countWords !== false,
      paperWidthPoints: paper ? paper[1] : n("paperWidthPoints"),
      paperHeightPoints: paper ? paper[2] : n("paperHeightPoints"),
      marginPoints: n("marginPoints"),
      fontSizePoints: n("fontSizePoints"),
      lineSpacingPercent: n("lineSpacingPercent"),
      tabWidth: n("tabWidth"),
      wrap: !!draft.wrap,
    };
    const error = textPageError(/** @type {any} */ (p));
    return error ? { error } : { defaults: { textProfile: p } };
  }
  if (kind === "presentation") {
    const notes = draft.layout === "notes";
    return { defaults: { presentationProfile: { version: 1, includeHidden: !!draft.includeHidden, slidesPerPage: notes ? 1 : Number(draft.layout), notesPages: notes } } };
  }
  if (kind === "image") return { defaults: { imageProfile: { version: 1, stillImages: draft.stillImages === "uncounted" ? "uncounted" : "fitOnePage" } } };
  return { defaults: { delimitedProfile: { version: 1, mode: draft.mode === "table" ? "table" : "sourceText", columnWidthCells: n("columnWidthCells") } } };
}

// ---------------------------------------------------------------- views

/**
 * @param {Page} page
 */
function pageTitle(page) {
  if (page.kind === "editor" && page.editor) return EDITORS[page.editor].title;
  /** @type {Record<string, string>} */
  const titles = { list: "Scan settings", rules: "File types", archives: "ZIP files", scanning: "Scan and export", reportOrder: "Report order" };
  return titles[page.kind] ?? "Scan settings";
}

/** @param {unknown} stored */
function customText(stored) {
  if (stored === undefined || stored === null) return "";
  return obj(stored).version === 1 ? "Custom" : "Unsupported";
}

/** @param {Record<string, any>} d */
const zipRuleIndex = (d) => currentRules(d).findIndex((r) => obj(r).extension === "zip");

/**
 * A row of the settings list: a button with its label and value. While
 * `waiting` (its own folder chooser is open) it keeps the focus and does
 * nothing.
 * @param {string} id
 * @param {string} label
 * @param {import("./dom.js").Child} value
 * @param {boolean} off
 * @param {() => void} onclick
 * @param {boolean} [waiting]
 */
function row(id, label, value, off, onclick, waiting = false) {
  return h(
    "button",
    { type: "button", class: "settings-row", key: id, "data-focus": id, disabled: off && !waiting, ...waitingPress(waiting, onclick) },
    h("span", { class: "settings-row-label" }, label),
    value ? [" ", h("span", { class: "settings-row-value" }, value)] : null,
  );
}

/** @param {unknown} c the stored counting profile */
function spreadsheetListText(c) {
  if (c === undefined || c === null) return "Estimate";
  if (!validCountingProfile(c)) return "Unknown";
  const mode = obj(c).mode;
  return mode === "localOfficeLayout" ? "Microsoft Excel" : mode === "onePagePerTab" ? "One page per tab" : "Estimate";
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function listPage(s, a, off) {
  const d = s.defaults ?? {};
  const rules = currentRules(d);
  const editor = (/** @type {EditorKind} */ kind) =>
    row(`editor-${kind}`, EDITORS[kind].title, customText(d[PROFILE_KEYS[/** @type {keyof typeof PROFILE_KEYS} */ (kind)]]), off, () =>
      a.pushSettings({ kind: "editor", editor: kind }, `editor-${kind}`),
    );
  return [
    h(
      "div",
      { class: "settings-group", role: "group", "aria-label": "Scan workflow" },
      h("h3", {}, "Scan workflow"),
      row("scanning", "Scan and export", d.automaticReports ? "Auto-export on" : "Auto-export off", off, () => a.pushSettings({ kind: "scanning" }, "scanning")),
      row("editor-performance", "Scan speed", "", off, () => a.pushSettings({ kind: "editor", editor: "performance" }, "editor-performance")),
    ),
    h("section", { class: "settings-group", "aria-label": "Page counting" }, h("h3", {}, "Page counting"),
      row("editor-word", "Word", wordShortText(d.wordProfile), off, () => a.pushSettings({ kind: "editor", editor: "word" }, "editor-word")),
      row("editor-spreadsheet", "Spreadsheets", spreadsheetListText(d.spreadsheetCountingProfile), off, () =>
        a.pushSettings({ kind: "editor", editor: "spreadsheet" }, "editor-spreadsheet")),
      editor("presentation"), editor("image"), editor("text"), editor("delimited")),
    h(
      "section",
      { class: "settings-group", "aria-label": "File handling" },
      h("h3", {}, "File handling"),
      row("rules", "File types", rules.length ? formatCount(rules.length) : "", off, () => a.pushSettings({ kind: "rules" }, "rules")),
      row("archives", "ZIP files", zipRuleIndex(d) >= 0 ? "Custom rule" : d.includeZip === false ? "Skipped" : "Included", off, () =>
        a.pushSettings({ kind: "archives" }, "archives"),
      ),
    ),
  ];
}

/**
 * @param {string} label
 * @param {boolean} checked
 * @param {boolean} off
 * @param {(value: boolean) => void} onchange
 */
function checkbox(label, checked, off, onchange) {
  return h(
    "label",
    { class: "settings-check", key: label },
    h("input", { type: "checkbox", checked, disabled: off, onchange: (/** @type {Event} */ e) => onchange(/** @type {HTMLInputElement} */ (e.target).checked) }),
    label,
  );
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function scanningPage(s, a, off) {
  const d = s.defaults ?? {};
  const destination = String(d.destination ?? "");
  const shown = destination === "" ? "Default folder" : lastComponent(destination) || destination;
  return [
    h("div", { role: "group", "aria-label": "Reports", class: "settings-group" }, h("h3", {}, "Reports"),
      checkbox("Export reports automatically", !!d.automaticReports, off, (v) => a.changeDefaults({ automaticReports: v }))),
    row("destination", "Results folder", destination === "" ? shown : isolated(shown), off, () => a.chooseDestination(), !!s.destinationChoosing),
    shown !== destination && destination !== "" ? h("details", { class: "settings-path" }, h("summary", {}, "Folder path"), h("p", {}, isolated(destination))) : null,
    row("reportOrder", "Report order", d.pathOrder ? "File path" : "Completion order", off, () => a.pushSettings({ kind: "reportOrder" }, "reportOrder")),
    checkbox("Find duplicates", !!d.duplicates, off, (v) => a.changeDefaults({ duplicates: v })),
    checkbox("Download cloud-only files", !!d.includeCloudOnly, off, (v) => a.changeDefaults({ includeCloudOnly: v })),
  ];
}

/**
 * @param {() => void} onsave
 * @param {Record<string, any>} a
 * @param {boolean} off
 * @param {string} [saveText]
 */
function saveCancel(onsave, a, off, saveText = "Save") {
  return h(
    "div",
    { class: "settings-actions" },
    h("button", { type: "button", class: "primary", disabled: off, onclick: onsave }, saveText),
    h("button", { type: "button", class: "secondary", onclick: () => a.backSettings() }, "Cancel"),
  );
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function reportOrderPage(s, a, off) {
  const st = /** @type {Settings} */ (s.settings);
  const value = st.draft.pathOrder ?? !!s.defaults?.pathOrder;
  return [
    checkbox("Sort exports by path", value, off, (v) => a.setDraft({ pathOrder: v })),
    h("p", { class: "settings-help" }, "Files appear in completion order when this is off."),
    saveCancel(() => a.savePathOrder(), a, off),
  ];
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function archivesPage(s, a, off) {
  const st = /** @type {Settings} */ (s.settings);
  const d = s.defaults ?? {};
  const ruled = zipRuleIndex(d) >= 0;
  return [
    checkbox("Count contents", st.zip, off || ruled, (v) => a.setZip(v)),
    ruled
      ? h("p", { class: "settings-help" }, "A .zip rule replaces this option",
          h("button", { type: "button", disabled: off, onclick: () => a.openSettings({ rule: { extension: "zip" } }) }, "Edit rule"))
      : null,
    h("details", { class: "settings-disclosure" }, h("summary", {}, "How ZIPs work"),
      h("p", {}, "Pages come from the files inside. ZIP containers add no pages. Up to three ZIP levels. Unread or skipped contents stay unknown.")),
    saveCancel(() => a.saveZip(), a, off),
  ];
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function rulesPage(s, a, off) {
  const st = /** @type {Settings} */ (s.settings);
  const d = s.defaults ?? {};
  if (!rulesEditable(d.extensionProfile)) return [h("p", { class: "settings-help" }, "These rules need a newer app. They haven’t been changed.")];
  if (st.form) return ruleForm(st, a, off);
  const rules = currentRules(d);
  return [
    rules.length
      ? h(
          "ul",
          { class: "settings-rules" },
          rules.map((rule, i) => {
            const ext = String(obj(rule).extension);
            return h(
              "li",
              { key: ext },
              h("button", { type: "button", class: "settings-row", "data-focus": `rule-${ext}`, "data-focus-key": "rule-form", "aria-label": `Edit .${ext} rule`, disabled: off, onclick: () => a.setRuleForm({ index: i, ...formOf(rule) }) },
                h("span", { class: "settings-row-label" }, "." + ext), h("span", { class: "settings-row-value" }, ruleValue(rule))),
              h("button", { type: "button", class: "settings-remove", "aria-label": `Remove .${ext} rule`, disabled: off, onclick: () => a.removeRule(i) }, "×"),
            );
          }),
        )
      : h("p", { class: "settings-help" }, "No custom rules"),
    h("div", { class: "settings-actions" },
      h("button", { type: "button", class: "secondary", "data-focus": "add-rule", "data-focus-key": "rule-form", disabled: off || rules.length >= MAX_RULES, onclick: () => a.setRuleForm({ index: -1, extension: "", kind: "onePage", pages: "1" }) }, "Add file type"),
      st.undo ? h("button", { type: "button", class: "secondary", "data-focus": "undo-remove", disabled: off, onclick: () => a.undoRemove() }, "Undo remove") : null),
    h("details", { class: "settings-disclosure" }, h("summary", {}, "How rules work"),
      h("p", {}, "Rules apply to every file of that type in future scans. They don’t add a new format reader or change this result. Use the extension, such as .dwg. Up to 64 types.")),
  ];
}

/**
 * @param {Settings} st
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function ruleForm(st, a, off) {
  const form = /** @type {Record<string, any>} */ (st.form);
  const set = (/** @type {Record<string, any>} */ partial) => a.setRuleForm({ ...form, ...partial });
  const zip = form.extension.trim().replace(/^\./, "").toLowerCase() === "zip";
  const kind = /** @type {keyof typeof KIND_TEXTS} */ (form.kind);
  return [
    h(
      "form",
      { class: "settings-form", "aria-label": "File type rule", onsubmit: (/** @type {Event} */ e) => { e.preventDefault(); a.saveRule(); } },
      h("h3", {}, "File type rule"),
      field("File type",
        // The field takes the focus of the button that opened the form.
        h("input", { type: "text", name: "extension", "data-focus-key": "rule-form", placeholder: ".dwg", required: true, autocomplete: "off", spellcheck: "false", autocapitalize: "off", value: form.extension, disabled: off,
          oninput: (/** @type {Event} */ e) => set({ extension: /** @type {HTMLInputElement} */ (e.target).value }) })),
      field("Count as",
        h("select", { name: "kind", disabled: off, onchange: (/** @type {Event} */ e) => {
          const value = /** @type {HTMLSelectElement} */ (e.target).value;
          set(value === "assigned" ? { kind: value, pages: "1" } : { kind: value });
        } },
          Object.entries(KIND_TEXTS).map(([k, [label]]) => h("option", { key: k, value: k, selected: k === kind }, label)))),
      kind === "assigned"
        ? field("Pages per file",
            h("input", { type: "text", name: "pages", inputmode: "numeric", required: true, value: form.pages, disabled: off,
              oninput: (/** @type {Event} */ e) => set({ pages: /** @type {HTMLInputElement} */ (e.target).value }) }))
        : null,
      h("p", { class: "settings-help" }, KIND_TEXTS[kind][1] + (zip ? " ZIP contents will stay unscanned." : "")),
      st.error ? h("p", { class: "settings-error", role: "alert" }, st.error) : null,
      h("div", { class: "settings-actions" },
        h("button", { type: "submit", class: "primary", disabled: off }, "Save rule"),
        h("button", { type: "button", class: "secondary", onclick: () => a.cancelRule() }, "Cancel")),
    ),
  ];
}

/**
 * A field of a form: its label's words, then the control (and any hint
 * under it), on a row of their own. The label names the control.
 * @param {string} label
 * @param {import("./dom.js").Child} control
 * @param {...import("./dom.js").Child} more under the control
 */
function field(label, control, ...more) {
  return h("label", { key: label, class: more.length ? "settings-field stacked" : "settings-field" },
    h("span", { class: "settings-field-label" }, label), control, ...more);
}

/**
 * A whole-number input bound to a draft key.
 * @param {string} label
 * @param {string} key
 * @param {number} min
 * @param {number} max
 * @param {Record<string, any>} draft
 * @param {Record<string, any>} a
 * @param {boolean} off
 */
function whole(label, key, min, max, draft, a, off) {
  return field(label,
    h("input", { type: "number", name: key, step: "1", min: String(min), max: String(max), required: true, value: draft[key], disabled: off,
      oninput: (/** @type {Event} */ e) => a.setDraft({ [key]: /** @type {HTMLInputElement} */ (e.target).value }) }));
}

/**
 * A choice among options, bound to a draft key.
 * @param {string} label
 * @param {string} key
 * @param {[string, string][]} options value and label
 * @param {Record<string, any>} draft
 * @param {Record<string, any>} a
 * @param {boolean} off
 * @param {string[]} [unavailable] values shown but not selectable
 */
function choice(label, key, options, draft, a, off, unavailable = []) {
  return field(label,
    h("select", { name: key, disabled: off, onchange: (/** @type {Event} */ e) => a.setDraft({ [key]: /** @type {HTMLSelectElement} */ (e.target).value }) },
      options.map(([value, text]) => h("option", { key: value, value, selected: String(draft[key]) === value, disabled: unavailable.includes(value) }, text))));
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {boolean} off
 * @param {EditorKind} kind
 * @param {import("./registry.js").App} app
 */
function editorPage(s, a, off, kind, app) {
  const st = /** @type {Settings} */ (s.settings);
  const draft = st.draft;
  const office = st.office ?? NO_OFFICE;
  if (!editable(kind, s.defaults ?? {})) return [h("p", { class: "settings-help" }, UNSUPPORTED)];
  const check = (/** @type {string} */ label, /** @type {string} */ key) => checkbox(label, !!draft[key], off, (v) => a.setDraft({ [key]: v }));
  /** @type {any[]} */
  let fields = [];
  const paperFields = () => [
    choice("Paper size", "paper", [["Letter", "Letter"], ["A4", "A4"], ["Custom", "Custom"]], draft, a, off),
    draft.paper === "Custom" ? [whole("Width (pt)", "paperWidthPoints", 144, 2000, draft, a, off), whole("Height (pt)", "paperHeightPoints", 144, 2000, draft, a, off)] : null,
    whole("Margins (pt)", "marginPoints", 0, 500, draft, a, off),
  ];
  const d = s.defaults ?? {};
  if (kind === "word") {
    const note = draft.mode !== "localLayoutRender" ? "Estimates pages from text, using saved page size and margins when supported."
      : office.word ? "Uses desktop Word to count print pages. Microsoft’s privacy and security settings apply."
      : "Word is unavailable here. Choose Text estimate for your next scan.";
    fields = [
      choice("Counting method", "mode", [["localLayoutRender", office.word ? "Microsoft Word" : "Word unavailable"], ["legacyBodyEstimate", "Text estimate"]], draft, a, off,
        office.word || obj(d.wordProfile).mode === "localLayoutRender" ? [] : ["localLayoutRender"]),
      h("p", { class: "settings-help", key: "note" }, note),
      accessControl(s, app, off),
    ];
  } else if (kind === "spreadsheet") {
    const excel = draft.mode === "localOfficeLayout";
    fields = [
      office.excel || obj(d.spreadsheetCountingProfile).mode === "localOfficeLayout" ? h("p", { class: "settings-help", key: "privacy" }, "Microsoft’s privacy and security settings apply.") : null,
      choice("Counting method", "mode",
        [["localOfficeLayout", office.excel ? "Microsoft Excel (slower)" : "Microsoft Excel (unavailable)"], ["estimate", "Estimate (faster)"], ["onePagePerTab", "One page per tab (assigned)"]],
        draft, a, off, office.excel ? [] : ["localOfficeLayout"]),
      draft.mode === "estimate" ? [
        check("Use saved print layout", "savedPrintLayout"),
        check("Include hidden cells and sheets", "includeHidden"),
        paperFields(),
        whole("Scale (%)", "scalePercent", 10, 400, draft, a, off),
      ] : [
        choice("Tabs", "sheets", [["visible", "Visible tabs"], ["all", "All tabs, including hidden"], ["named", "Named tabs"]], draft, a, off, excel ? ["all"] : []),
        draft.sheets === "named" ? field("Tab names",
          h("textarea", { name: "names", required: true, maxlength: String(MAX_TAB_TEXT), value: draft.names ?? "", disabled: off,
            oninput: (/** @type {Event} */ e) => a.setDraft({ names: /** @type {HTMLTextAreaElement} */ (e.target).value }) }),
          h("span", { class: "settings-help" }, excel ? "One visible tab · Single-sheet workbook only" : "One tab name per line")) : null,
        excel ? [
          choice("Print areas", "printAreas", [["saved", "Use saved print areas"], ["ignored", "Ignore saved print areas"]], { printAreas: "saved" }, a, off, ["ignored"]),
          h("p", { class: "settings-help", key: "excel" }, office.excel ? "Eligible XLSX only · No formulas, hidden tabs or chart sheets" : "Excel print counting unavailable in this build · No estimate fallback"),
        ] : h("p", { class: "settings-help", key: "tabs" }, "Assigns one page to each selected tab, including blank tabs."),
      ],
      accessControl(s, app, off),
    ];
  } else if (kind === "text") {
    fields = [
      check("Count words in DOCX and plain text", "countWords"),
      paperFields(),
      whole("Font size (pt)", "fontSizePoints", 6, 72, draft, a, off),
      whole("Line spacing (%)", "lineSpacingPercent", 80, 300, draft, a, off),
      whole("Tab width", "tabWidth", 1, 16, draft, a, off),
      check("Wrap long lines", "wrap"),
    ];
  } else if (kind === "performance") {
    fields = [
      check("Automatic speed", "automaticConcurrency"),
      whole("Files at once", "concurrency", 1, 16, draft, a, off),
      whole("Time limit per file (seconds)", "timeoutSeconds", 1, 86400, draft, a, off),
    ];
  } else if (kind === "presentation") {
    fields = [
      choice("Page layout", "layout", [["1", "One slide per page"], ["notes", "Notes pages"], ...["2", "3", "4", "6", "9"].map((n) => /** @type {[string, string]} */ ([n, `${n} slides per page`]))], draft, a, off),
      check("Include hidden slides", "includeHidden"),
    ];
  } else if (kind === "image") {
    fields = [choice("Still images", "stillImages", [["fitOnePage", "One page per image"], ["uncounted", "Leave uncounted"]], draft, a, off)];
  } else {
    fields = [
      choice("CSV and TSV layout", "mode", [["sourceText", "Source text"], ["table", "Table estimate"]], draft, a, off),
      whole("Column width (characters)", "columnWidthCells", 1, 200, draft, a, off),
    ];
  }
  return [
    h(
      "form",
      { class: "settings-form", "aria-label": EDITORS[kind].section, onsubmit: (/** @type {Event} */ e) => { e.preventDefault(); a.saveEditor(); } },
      fields,
      st.error ? h("p", { class: "settings-error", role: "alert" }, st.error) : null,
      h("div", { class: "settings-actions" },
        h("button", { type: "submit", class: "primary", disabled: off || accessBusy(s) }, "Save"),
        h("button", { type: "button", class: "secondary", onclick: () => a.backSettings() }, "Cancel")),
      h("details", { class: "settings-disclosure" }, h("summary", {}, "How it works"), h("p", {}, EDITORS[kind].help)),
    ),
  ];
}

/**
 * @param {Record<string, any>} s
 * @param {Record<string, any>} a
 * @param {import("./registry.js").App} app
 */
function settingsDialog(s, a, app) {
  const st = /** @type {Settings} */ (s.settings);
  const page = st.pages[st.pages.length - 1];
  const off = !!s.busy || app.root.activeScanId !== "" || s.route === "running";
  const title = pageTitle(page);
  const back = st.pages.length > 1 || page.kind !== "list" || st.from === "review";
  const notes = [
    off ? "Available after this scan" : "",
    page.kind === "scanning" ? "Changes save automatically." : "",
    page.kind === "reportOrder" ? "For your next export" : "",
  ].filter(Boolean);
  const body =
    page.kind === "list" ? listPage(s, a, off)
    : page.kind === "scanning" ? scanningPage(s, a, off)
    : page.kind === "reportOrder" ? reportOrderPage(s, a, off)
    : page.kind === "archives" ? archivesPage(s, a, off)
    : page.kind === "rules" ? rulesPage(s, a, off)
    : editorPage(s, a, off, /** @type {EditorKind} */ (page.editor), app);
  const focus = local(app);
  return dialog(
    { key: "settings", label: title, onClose: () => a.closeSettings() },
    h(
      "div",
      {
        class: "settings",
        /** @param {Element} el */
        ref: (el) => {
          if (focus.focus) {
            const target = el.querySelector(`[data-focus="${focus.focus}"]`);
            if (target instanceof HTMLElement) {
              focus.focus = "";
              target.focus();
              return;
            }
          }
          // A page shown afresh focuses its title, after the dialog frame's
          // own first focus on its content box.
          if (focus.shown !== st.seq) {
            focus.shown = st.seq;
            const heading = el.querySelector("h2");
            if (heading instanceof HTMLElement && !focus.focus) queueMicrotask(() => heading.isConnected && heading.focus());
          }
        },
      },
      h("div", { class: "settings-header" },
        back ? h("button", { type: "button", class: "secondary settings-back", onclick: () => a.backSettings() }, "Back") : null,
        h("h2", { tabindex: "-1", "data-focus-home": "" }, title)),
      notes.map((text) => h("p", { class: "settings-note", key: text }, text)),
      // The page behind is inert while the dialog is open: a failure of its
      // own operations (a folder that cannot be chosen) shows here.
      s.error ? h("p", { class: "dialog-error", role: "alert", key: "error" }, s.error) : null,
      body,
    ),
  );
}

/**
 * The application whose access check the shown editor has, or null: Word
 * with the Word method, Excel with the Excel method, each only when the host
 * offers the application and permission preparation.
 * @param {Record<string, any>} s
 * @returns {"word" | "excel" | null}
 */
export function accessWanted(s) {
  const st = /** @type {Settings | undefined} */ (s.settings);
  const page = st?.pages[st.pages.length - 1];
  if (s.dialog !== "settings" || !st || page?.kind !== "editor" || !page.editor) return null;
  const office = st.office ?? NO_OFFICE;
  if (!office.permissionPreparation || !editable(page.editor, s.defaults ?? {})) return null;
  if (page.editor === "word" && office.word && st.draft.mode === "localLayoutRender") return "word";
  if (page.editor === "spreadsheet" && office.excel && st.draft.mode === "localOfficeLayout") return "excel";
  return null;
}

extend({
  name: "settings",
  initial: { settings: undefined },
  actions,
  onState: (app, s, previous) => {
    if (s.settings !== previous.settings || s.dialog !== previous.dialog || s.defaults !== previous.defaults) {
      queueMicrotask(() => {
        if (!app.ended()) watchAccess(app, accessWanted(app.store.get()));
      });
    }
  },
  slots: {
    "toolbar.settings": (s, a) =>
      h("button", { type: "button", class: "secondary", onclick: (/** @type {MouseEvent} */ e) => a.openSettings(undefined, e.currentTarget) }, "Scan settings"),
    dialogs: (s, a, app) => (s.dialog === "settings" && s.settings ? settingsDialog(s, a, app) : null),
  },
});
