/*
 * Counts the pages of a spreadsheet by one of three routes and checks saved tab counts against the
 * record they came with. The workbook is read first; the counting mode then picks a geometry
 * estimate with a grid fallback, a render through a supplied callback, or an assignment of one
 * page per selected tab. Routes share one readers::SheetCounts, whose messages grow as steps fail,
 * so a failed page count still leaves the cell metrics in place. The same select function serves
 * fresh counts and the validators, so a saved tab count is proved by running its selection again
 * and comparing the results.
 */
#include "xlsx/counting.h"


#include <set>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/unicode.h"
#include "xlsx/biff.h"
#include "xlsx/estimate.h"

namespace quillmere::xlsx {

// Five extensions are accepted here, but the routes are narrower: source_format takes xlsx and
// xlsm for tab assignment, and native takes xlsx alone.
bool supports(std::string_view path) {
    for (std::string_view ext : {"xlsx", "xlsm", "xlsb", "xls", "ods"}) {
        if (paths::has_extension(path, ext)) return true;
    }
    return false;
}

readers::SheetCounts count_with_profile(const std::filesystem::path& path, const control::WorkControl& work,
                                        const pages::SpreadsheetProfile& profile) {
    // The read finishes before the estimate starts, and the same work control is passed to both,
    // so a stop raised in either is seen by the final check in standard_route.
    return counting::standard_route(count_controlled(path, work), profile, work);
}

}  // namespace quillmere::xlsx

namespace quillmere::xlsx::counting {
namespace {

// These limits hold for freshly read and for saved inventories alike, because both pass through
// select. Exactly 1024 tabs are admitted and 1025 are refused.
constexpr std::size_t kMaxTabs = 1024;
// Measured in bytes of the stored string, not in characters, so a name in a multi-byte script
// reaches the limit with fewer letters.
constexpr std::size_t kMaxNameBytes = 1024;
constexpr std::size_t kMaxParserVersionBytes = 256;

// Comparison is exact, so a saved visibility that differs in case or spelling makes select refuse
// the whole inventory.
bool visibility_known(std::string_view v) { return v == kVisible || v == kHidden || v == kVeryHidden; }

// The tab-assignment profile and facts of a count, read strictly.
struct Provenance {
    TabProfile profile;
    TabSupporting facts;
};

// Turns the two JSON values of a count back into typed records. The profile is read first, so when
// both are malformed the caller gets the profile's error.
quillmere::Result<Provenance, std::string> read_provenance(const pages::PageCount& count) {
    Provenance p;
    auto profile = json::from_value<TabProfile>(count.profile);
    if (!profile) return err(std::string(kInvalidTabProfile));
    p.profile = std::move(profile).value();
    auto facts = json::from_value<TabSupporting>(count.supporting);
    if (!facts) return err(std::string(kInvalidTabFacts));
    p.facts = std::move(facts).value();
    return p;
}

// The entries of one saved tab list, with their kind.
std::optional<std::string> append_tabs(const json::Value& metrics, std::string_view list_key, std::string_view count_key,
                                       std::string_view kind, std::vector<Tab>& out) {
    // A missing key and a value that is not an array end in the same error; an empty array is
    // accepted when its declared count is 0.
    const json::Value* list = metrics.get(list_key);
    const json::Value::Array* items = list ? list->as_array() : nullptr;
    if (items == nullptr) return std::string(kLacksInventory);
    const json::Value* count = metrics.get(count_key);
    const std::optional<std::uint64_t> declared = count ? count->as_u64() : std::nullopt;
    // The declared count guards against a list that was cut or extended: three entries under a
    // count of 2 are refused, as is a count that is absent or not an unsigned integer.
    if (!declared || *declared != items->size()) return std::string(kInventoryCountDiffers);
    for (const json::Value& item : *items) {
        const json::Value* name = item.get("name");
        if (name == nullptr || !name->is_string()) return std::string(kTabNameMissing);
        const json::Value* visibility = item.get("visibility");
        if (visibility == nullptr || !visibility->is_string()) return std::string(kTabVisibilityMissing);
        // Visibility is only known to be a string at this point; its value is checked later by
        // select. On an error in a later entry the tabs already appended stay in out, so the
        // caller must drop the vector, as inventory_tabs does.
        out.push_back(Tab{*name->as_string(), std::string(kind), *visibility->as_string()});
    }
    return std::nullopt;
}

// Treats an explicit JSON null like a missing key, so a record may spell an unused metric either
// way.
bool absent_or_null(const json::Value* v) { return v == nullptr || v->is_null(); }

}  // namespace

std::string tab_assignment_unavailable(std::string_view reason) {
    return fmt::format("Tab assignment unavailable: {}", reason);
}

// ---------------------------------------------------------------- records

json::Outcome Tab::read_json(json::Reader in, Tab& out) {
    // The keys here must stay the same as in write_json, since saved counts are read back through
    // this function during validation. The same holds for the two record pairs below.
    return in.record("Tab").field("name", out.name).field("kind", out.kind).field("visibility", out.visibility).read();
}

void Tab::write_json(json::Writer& w) const {
    w.begin_object().member("name", name).member("kind", kind).member("visibility", visibility).end_object();
}

json::Outcome TabProfile::read_json(json::Reader in, TabProfile& out) {
    return in.record("TabProfile")
        .field("kind", out.kind)
        .field("version", out.version)
        .field("countingProfile", out.counting_profile)
        .read();
}

void TabProfile::write_json(json::Writer& w) const {
    w.begin_object()
        .member("kind", kind)
        .member("version", version)
        .member("countingProfile", counting_profile)
        .end_object();
}

json::Outcome TabSupporting::read_json(json::Reader in, TabSupporting& out) {
    return in.record("TabSupporting")
        .field("sourceFormat", out.source_format)
        .field("parserVersion", out.parser_version)
        .field("measurementAvailable", out.measurement_available)
        .field("measurementReason", out.measurement_reason)
        .field("tabs", out.tabs)
        .read();
}

void TabSupporting::write_json(json::Writer& w) const {
    w.begin_object()
        .member("sourceFormat", source_format)
        .member("parserVersion", parser_version)
        .member("measurementAvailable", measurement_available)
        .member("measurementReason", measurement_reason)
        .member("tabs", tabs)
        .end_object();
}

// ---------------------------------------------------------------- operations

std::optional<std::string> source_format(std::string_view path) {
    std::optional<std::string> ext = paths::lower_extension(path);
    // Matching is on the lowercased extension, and that lowercase form is what gets returned and
    // stored: Book.XLSM gives xlsm. Other spreadsheet extensions give no value, which assign
    // reports as an unavailable method.
    if (ext && (*ext == "xlsx" || *ext == "xlsm")) return ext;
    return std::nullopt;
}

// Lists worksheets first and chartsheets after them, whatever their order in the workbook.
// inventory_tabs builds its list in the same order, and validate_record compares the two element
// by element, so both must change together.
std::vector<Tab> tabs(const XlsxMetrics& metrics) {
    std::vector<Tab> out;
    out.reserve(metrics.sheets.size() + metrics.chartsheets.size());
    for (const SheetMetrics& s : metrics.sheets) out.push_back(Tab{s.name, std::string(kWorksheet), s.visibility});
    for (const Chartsheet& c : metrics.chartsheets) out.push_back(Tab{c.name, std::string(kChartsheet), c.visibility});
    return out;
}

// Rebuilds from saved metrics the list that tabs makes from live ones. The worksheet call must
// come before the chartsheet call to keep that order.
quillmere::Result<std::vector<Tab>, std::string> inventory_tabs(const json::Value& metrics) {
    std::vector<Tab> out;
    if (auto e = append_tabs(metrics, "sheets", "worksheetCount", kWorksheet, out)) return err(std::move(*e));
    if (auto e = append_tabs(metrics, "chartsheets", "chartsheetCount", kChartsheet, out)) return err(std::move(*e));
    return out;
}

// Checks the whole inventory before choosing from it, so one bad tab refuses the request even if
// that tab would not have been selected. The result keeps inventory order, not the order of the
// requested names. An empty result is not an error: asking for visible tabs when all are hidden
// yields no tabs.
quillmere::Result<std::vector<Tab>, std::string> select(const std::vector<Tab>& tabs,
                                             const office_render::SheetSelection& selection) {
    if (tabs.size() > kMaxTabs) return err(std::string(kInventoryInvalid));
    std::vector<std::string> lowered;
    lowered.reserve(tabs.size());
    std::set<std::string, std::less<>> seen;
    for (const Tab& tab : tabs) {
        if (tab.name.empty() || tab.name.size() > kMaxNameBytes || unicode::has_control(tab.name)) {
            return err(std::string(kInventoryInvalid));
        }
        std::string form = unicode::full_lower(tab.name);
        // Names are unique without regard to case, so Data and DATA in one workbook are refused;
        // otherwise a requested name could match two tabs. The insert copies form, which leaves it
        // free to be moved into lowered below.
        if (!seen.insert(form).second) return err(std::string(kInventoryInvalid));
        if (!visibility_known(tab.visibility) || (tab.kind != kWorksheet && tab.kind != kChartsheet)) {
            return err(std::string(kInventoryInvalid));
        }
        // Each failure above returns, so lowered gets exactly one entry per tab and can be indexed
        // in step with tabs in the final loop.
        lowered.push_back(std::move(form));
    }
    std::set<std::string, std::less<>> wanted;
    if (selection.kind == office_render::SheetSelection::Kind::Named) {
        for (const std::string& name : selection.names) {
            std::string form = unicode::full_lower(name);
            // One unknown name fails the whole selection rather than being skipped, so a caller is
            // not handed a smaller count than it asked for.
            if (!seen.contains(form)) return err(std::string(kSelectedTabAbsent));
            // A set absorbs repeated requests: Data and data together still admit a single tab.
            wanted.insert(std::move(form));
        }
    }
    std::vector<Tab> out;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        bool admitted = false;
        switch (selection.kind) {
            case office_render::SheetSelection::Kind::All: admitted = true; break;
            // Hidden and very hidden tabs are both left out, because just the exact visible value
            // is admitted.
            case office_render::SheetSelection::Kind::Visible: admitted = tabs[i].visibility == kVisible; break;
            case office_render::SheetSelection::Kind::Named: admitted = wanted.contains(lowered[i]); break;
        }
        if (admitted) out.push_back(tabs[i]);
    }
    return out;
}

// Builds the count from tabs that have already been selected; nothing is checked here. The fixed
// method, version and limitation strings are the ones validate_count demands, so a change to one
// side makes saved counts fail on the other.
pages::PageCount tab_count(std::vector<Tab> selected, const pages::SpreadsheetCountingProfile& profile,
                           std::string source_format, std::string parser_version) {
    pages::PageCount count;
    // Must be read before selected is moved into the facts further down. Three selected tabs give
    // three pages, however much each tab holds.
    count.pages = selected.size();
    count.basis = pages::PageBasis::Assigned;
    count.method = std::string(kTabMethod);
    count.method_version = std::string(kTabMethodVersion);
    count.profile = json::to_value(TabProfile{std::string(kTabProfileKind), 1, profile});
    count.limitations = {std::string(kTabLimitation)};
    // The two measurement fields keep the defaults of TabSupporting; validate_count accepts a
    // false measurement_available and kTabMeasurementReason there.
    TabSupporting facts;
    facts.source_format = std::move(source_format);
    facts.parser_version = std::move(parser_version);
    facts.tabs = std::move(selected);
    count.supporting = json::to_value(facts);
    return count;
}

// On failure the reason goes into messages and no count is returned, so the caller can keep the
// metrics it already has. The path is used for its extension alone.
std::optional<pages::PageCount> assign(std::string_view path, const XlsxMetrics& metrics,
                                       const pages::SpreadsheetCountingProfile& profile,
                                       std::vector<std::string>& messages) {
    std::optional<std::string> format = source_format(path);
    if (!format) {
        messages.emplace_back(kMethodUnavailable);
        return std::nullopt;
    }
    auto selected = select(tabs(metrics), profile.sheets);
    if (!selected) {
        messages.push_back(tab_assignment_unavailable(selected.error()));
        return std::nullopt;
    }
    return tab_count(std::move(selected).value(), profile, std::move(*format),
                     metrics.parser_version.value_or(std::string(kXlsxParserVersion)));
}

// Either mark is enough, the method or the profile kind. A count whose method was altered but
// whose profile still says tab assignment is therefore recognised, and can be sent to validation.
// Recognition says nothing about consistency.
bool is_tab_count(const pages::PageCount& count) {
    if (count.method == kTabMethod) return true;
    const json::Value* kind = count.profile.get("kind");
    const std::string* text = kind ? kind->as_string() : nullptr;
    return text != nullptr && *text == kTabProfileKind;
}

// Checks a count against itself, without the record's inventory. Returns no value when it holds
// and the reason otherwise; the selection test comes last because it relies on a profile that has
// passed its own validation.
std::optional<std::string> validate_count(const pages::PageCount& count) {
    auto read = read_provenance(count);
    if (!read) return std::move(read).error();
    const Provenance& p = *read;
    const pages::SpreadsheetCountingProfile& counting = p.profile.counting_profile;
    if (auto e = counting.validate()) return e;
    if (counting.mode != pages::SpreadsheetCountingProfile::Mode::OnePagePerTab) return std::string(kTabRouteDiffers);
    const TabSupporting& f = p.facts;
    // Prefixing a file name lets source_format judge the stored format. Only the exact lowercase
    // spelling survives the round trip: a stored XLSX gives xlsx and differs, and a stored a.xlsx
    // also gives xlsx and differs.
    const std::string spelled = "Input." + f.source_format;
    const bool consistent = count.basis == pages::PageBasis::Assigned && count.method == kTabMethod &&
                            count.method_version == kTabMethodVersion && p.profile.kind == kTabProfileKind &&
                            p.profile.version == 1 && !f.measurement_available &&
                            f.measurement_reason == kTabMeasurementReason && !f.parser_version.empty() &&
                            f.parser_version.size() <= kMaxParserVersionBytes && !unicode::has_control(f.parser_version) &&
                            source_format(spelled) == f.source_format && count.pages == f.tabs.size();
    if (!consistent) return std::string(kInconsistentProvenance);
    auto selected = select(f.tabs, counting.sheets);
    if (!selected) return std::move(selected).error();
    // Selecting from an already selected list must change nothing. With a visible selection, a
    // hidden tab in the facts would drop out here and expose the mismatch; with named tabs, a
    // requested name missing from the facts fails in select itself.
    if (*selected != f.tabs || count.limitations != std::vector<std::string>{std::string(kTabLimitation)}) {
        return std::string(kInconsistentProvenance);
    }
    return std::nullopt;
}

// Ties a count to the record that carries it. Once the count holds by itself, the tabs are
// selected again from the record's own inventory and must equal the stored ones in content and
// order. Since validate_count has already tied the page number to the tab list, this settles the
// page number too.
std::optional<std::string> validate_record(const json::Value& record, const pages::PageCount& count,
                                           std::string_view relative_path) {
    if (auto e = validate_count(count)) return e;
    auto read = read_provenance(count);
    if (!read) return std::move(read).error();
    const Provenance& p = *read;
    // Stands in for a missing xlsx object, so that its absence is reported as a missing inventory
    // instead of needing an error path of its own.
    static const json::Value kNull;
    const json::Value* metrics = record.get("metrics");
    const json::Value* stored = metrics ? metrics->get("xlsx") : nullptr;
    auto inventory = inventory_tabs(stored ? *stored : kNull);
    // This return also protects the code below: past it, stored and metrics are not null and may
    // be dereferenced.
    if (!inventory) return std::move(inventory).error();

    const TabSupporting& f = p.facts;
    const json::Value* status = record.get("status");
    const std::string* parser = stored->get("parserVersion") ? stored->get("parserVersion")->as_string() : nullptr;
    const std::string* format = stored->get("format") ? stored->get("format")->as_string() : nullptr;
    const bool matches = status != nullptr && status->as_string() != nullptr && *status->as_string() == "ok" &&
                         absent_or_null(metrics->get("pdfPages")) && absent_or_null(metrics->get("media")) &&
                         source_format(relative_path) == f.source_format &&
                         (parser ? *parser : std::string(kXlsxParserVersion)) == f.parser_version &&
                         (format == nullptr || paths::equals_ignore_ascii_case(*format, f.source_format));
    if (!matches) return std::string(kInventoryMismatch);

    auto selected = select(*inventory, p.profile.counting_profile.sheets);
    if (!selected) return std::move(selected).error();
    if (*selected != f.tabs) return std::string(kInventoryMismatch);
    return std::nullopt;
}

// Tells whether a selection could be applied to saved metrics. The selected tabs are thrown away;
// only the error, if there is one, matters.
std::optional<std::string> validate_selection(const json::Value& metrics,
                                              const office_render::SheetSelection& selection) {
    auto inventory = inventory_tabs(metrics);
    if (!inventory) return std::move(inventory).error();
    auto selected = select(*inventory, selection);
    if (!selected) return std::move(selected).error();
    return std::nullopt;
}

// ---------------------------------------------------------------- entry

namespace {

// The XLS description step of an estimate; the XLS reader supplies it.
void describe_xls(pages::PageCount& count) { biff::describe(count); }

void set_members(json::Value& object, std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    // Merges instead of replacing: members with other keys survive, while a value that is not an
    // object is first reset to an empty one. The relabel functions rely on this to keep what the
    // estimate wrote about itself.
    if (!object.is_object()) object = json::Value::object();
    for (const auto& [key, value] : members) object[key] = value;
}

// The stop test that ends every route: a stop replaces the whole outcome.
// The sheets' layouts have served the estimate and go no further.
readers::SheetCounts finish(readers::SheetCounts out, const control::WorkControl& work) {
    // A stop raised late, after a count was already made, still discards the metrics, pages and
    // earlier messages, so no result is handed out next to a stop status.
    if (auto stop = work.check()) {
        readers::SheetCounts stopped_out;
        stopped_out.outcome.status = *stop;
        stopped_out.outcome.messages.push_back(stopped(*stop).message);
        return stopped_out;
    }
    if (out.metrics) {
        // Layout data is cleared after the estimate has run; calling this earlier would leave
        // layout::workbook without row and column geometry.
        for (SheetMetrics& sheet : out.metrics->sheets) sheet.layout = layout::SheetLayout{};
    }
    return out;
}

// The native route over a workbook that was read; none when it returned at
// once (a stop or a source change in the render) with `out` final.
bool native(const std::filesystem::path& path, const control::WorkControl& work,
            const pages::SpreadsheetCountingProfile& counting, const Render& render, readers::SheetCounts& out) {
    const auto ext = paths::extension(path.native());
    // Macro workbooks stop here although tab assignment accepts them. True is returned because the
    // metrics are still good and the caller should go on to finish.
    if (!ext || ext->size() != 4 || !paths::equals_ignore_ascii_case(*ext, "xlsx")) {
        out.outcome.messages.emplace_back(kMethodUnavailable);
        return true;
    }
    // Used as a gate: a selection that cannot be met is reported before the render is started. The
    // chosen tabs are not kept, since the renderer gets the selection itself through the policy.
    if (auto selected = select(tabs(*out.metrics), counting.sheets); !selected) {
        out.outcome.messages.push_back(native_selection_unavailable(selected.error()));
        return true;
    }
    scan::ReaderOutcome rendered =
        render(path, work, office_render::OfficeLayoutPolicy::spreadsheet(counting.sheets, counting.print_areas));
    // Moved over before the status is looked at, so the renderer's messages are kept on each
    // branch, including those that drop the metrics.
    for (std::string& m : rendered.messages) out.outcome.messages.push_back(std::move(m));
    switch (rendered.status) {
        case scan::Status::ResourceLimit:
        case scan::Status::Timeout:
        case scan::Status::Cancelled:
        case scan::Status::ChangedDuringRead:
            // For these statuses the earlier read can no longer stand as a finished result, so
            // metrics and pages are both cleared and the render's status replaces the one from the
            // read.
            out.metrics.reset();
            out.outcome.page_count.reset();
            out.outcome.status = rendered.status;
            return false;
        case scan::Status::Ok: out.outcome.page_count = std::move(rendered.page_count); return true;
        // Other failures concern the page count alone. The status of the read and its metrics
        // remain, and a message says that no estimate took the place of the native count.
        default:
            out.outcome.messages.push_back(native_pages_unavailable(rendered.status));
            out.outcome.page_count = std::move(rendered.page_count);
            return true;
    }
}

}  // namespace

std::string grid_used(std::string_view reason) { return fmt::format("Standard grid estimate used: {}", reason); }

std::string pages_unavailable(std::string_view estimate_reason, std::string_view grid_reason) {
    return fmt::format("Spreadsheet pages unavailable: {}; {}", estimate_reason, grid_reason);
}

std::string native_selection_unavailable(std::string_view reason) {
    return fmt::format("Native spreadsheet selection unavailable: {}; no estimate substituted.", reason);
}

std::string native_pages_unavailable(scan::Status status) {
    return fmt::format(
        "Native spreadsheet pages unavailable ({}); cell and tab inventory retained; no estimate substituted.",
        scan::status_name(status));
}

// Changes how an estimate describes itself, not its page number. Profile and supporting members
// are merged over the existing ones, but the limitations list is replaced as a whole. The texts
// state rules that the XLSB estimate is held to, so a change in those rules needs a change here
// and in method_version.
void relabel_xlsb(pages::PageCount& count) {
    count.method = "xlsb-cell-geometry";
    count.method_version = "quillmere-xlsb-standard/2";
    set_members(count.profile,
                {
                    {"format", "XLSB"},
                    {"rowHeights",
                     "Original manually specified BIFF12 populated-row heights; manual original defaults for interior "
                     "blank rows"},
                    {"emptyPageBands", "retain"},
                    {"oversizedAxisPolicy", "unavailable"},
                    {"numberFormat", "General"},
                    {"wrappedTextPolicy", "plain text; explicit wrap and manual row heights"},
                    {"mergePolicy", "blank nonoverlapping single-row ranges inside populated bounds"},
                    {"widthConversion", "Original BIFF12 character units; truncated reference digit-width conversion"},
                    {"primaryMaximumDigitWidthPixels", 7},
                    {"comparisonMaximumDigitWidthPixels", 8},
                    {"referenceDpi", 96},
                    {"columnFont", "Calibri 11 style; explicit 7px/8px references at 96dpi"},
                });
    count.limitations = {
        "Standard pages use General numeric or plain wrapped-text populated-cell bounds and original row/column "
        "dimensions with simple Calibri 11 styles. Populated rows require manually specified heights; missing "
        "interior dimensions leave pages unavailable. Leading blank space is excluded; interior blank space and empty "
        "page bands are retained. Hidden content follows the selected profile.",
        "This is a geometry estimate without rendering or formula recalculation. Wrapped text uses explicit manual "
        "row heights and can be clipped; this does not establish complete visible text. Only blank, nonoverlapping "
        "single-row merges inside populated bounds are admitted. Unwrapped or rich text, other nonnumeric caches, "
        "automatic heights, rotation, shrink-to-fit, automatic columns, unmodeled styles, theme fonts, row padding, "
        "other merges, drawings, printed headings/gridlines, headers/footers and printer-specific settings leave "
        "detailed geometry unavailable. Validated cell metrics remain separate. Saved XLSB print layout is "
        "unavailable.",
        "Original BIFF12 column widths are character units, not physical dimensions. Pages use a fixed 7px "
        "maximum-digit reference at 96dpi and remain unavailable when an explicit 8px comparison changes page bands. "
        "Agreement means stability between these declared references, not a universal font-width bound or faithful "
        "native printing. Native print calibration remains open.",
        "Included rows and both column references must fit within one printable page at the selected scale. Clipping "
        "or splitting inside an oversized row or column is unmodeled, so those layouts leave pages unavailable while "
        "valid cells remain readable.",
        "The exact advisory compatibility version 0/2 emitted by Excel is accepted as a documented exception to "
        "MS-XLSB. Original cells, formulas, fonts and dimensions are independently validated; unknown content remains "
        "unavailable.",
    };
    set_members(count.supporting, {{"format", "XLSB"}, {"parserVersion", "quillmere-biff12/1"}});
}

// Works like relabel_xlsb for ODS: the page number is left alone, the limitations are replaced and
// the remaining members are merged.
void relabel_ods(pages::PageCount& count) {
    count.method = "ods-cell-geometry";
    count.method_version = "quillmere-ods-standard/1";
    set_members(count.profile, {
                                   {"format", "ODS"},
                                   {"columnFont", "ODF absolute saved widths; 48pt fallback"},
                                   {"defaultRowHeightPoints", 15},
                                   {"emptyPageBands", "retain"},
                               });
    count.limitations = {
        "Standard pages use populated-cell bounds and explicit ODF row/column dimensions. Missing dimensions assume "
        "48pt columns and 15pt rows. Leading empty space is excluded; blank space between occupied cells remains. "
        "Empty page bands within these bounds are retained; native print settings may suppress them. Hidden "
        "sheets/rows/columns follow the selected profile.",
        "This is a geometry estimate without rendering or formula recalculation. Saved ODS print areas, page layouts, "
        "scaling, breaks and repeated titles are unavailable. Automatic row sizing, wrapping without a fixed height, "
        "merges, conditional/rotated cells, charts, drawings, notes and linked content leave pages unavailable while "
        "valid cell metrics remain.",
        "ODS limits: 32MiB content XML, 4MiB styles XML, 256 sheets, 2048 styles, 64 inheritance steps, 1048576 row "
        "and 16384 column positions, 262144 physical cells, 16000000 logical occupied cells, 65536 row geometry span "
        "and 262144 materialized axes. Logical repeats do not allocate cell values.",
    };
    set_members(count.supporting, {{"format", "ODS"}, {"parserVersion", "quillmere-ods/1"}});
}

// Tries the detailed estimate, then the grid, and otherwise leaves the pages empty with both
// reasons in one message. The status stays that of the read throughout, so a workbook whose pages
// cannot be estimated is not turned into a failed read.
readers::SheetCounts standard_route(WorkbookOutcome read, const pages::SpreadsheetProfile& profile,
                                    const control::WorkControl& work) {
    readers::SheetCounts out;
    out.outcome.status = read.status;
    out.outcome.messages = std::move(read.messages);
    out.metrics = std::move(read.metrics);
    if (out.metrics) {
        // This reference points into out, so out must not be moved before the last use of metrics;
        // the move into finish comes after the block.
        const XlsxMetrics& metrics = *out.metrics;
        auto estimate = layout::workbook(metrics, profile, work);
        if (estimate) {
            // Format-specific descriptions apply to the detailed estimate and must be set before
            // it is moved into the outcome. A grid count keeps its own labels.
            if (metrics.format == "XLS") describe_xls(*estimate);
            if (metrics.format == "XLSB") relabel_xlsb(*estimate);
            if (metrics.format == "ODS") relabel_ods(*estimate);
            out.outcome.page_count = std::move(estimate).value();
        } else {
            // The reason the estimate failed is passed along to the grid step as well as being
            // reported in the message.
            auto grid = layout::standard_grid(metrics, profile, work, estimate.error());
            if (grid) {
                out.outcome.messages.push_back(grid_used(estimate.error()));
                out.outcome.page_count = std::move(grid).value();
            } else {
                out.outcome.messages.push_back(pages_unavailable(estimate.error(), grid.error()));
            }
        }
        const bool xls = metrics.format == "XLS";
        if (xls || metrics.format == "XLSB") {
            if (!out.outcome.page_count) {
                out.outcome.messages.emplace_back(xls ? kXlsPagesUnavailable : kXlsbPagesUnavailable);
            } else if (out.outcome.page_count->method != layout::kGridMethod) {
                out.outcome.messages.emplace_back(xls ? kXlsStandardNote : kXlsbStandardNote);
            }
        }
    }
    return finish(std::move(out), work);
}

readers::SheetCounts count_with_render(const std::filesystem::path& path, const control::WorkControl& work,
                                       const pages::SpreadsheetProfile& profile,
                                       const pages::SpreadsheetCountingProfile& counting, const Render& render) {
    readers::SheetCounts out;
    // The profile is checked before the file is opened, so bad settings end as Unsupported without
    // any reading.
    if (auto e = counting.validate()) {
        out.outcome.status = scan::Status::Unsupported;
        out.outcome.messages.push_back(std::move(*e));
        return out;
    }
    // The estimate route follows profile and takes nothing else from counting; the two other
    // routes do the reverse and leave profile unused.
    if (counting.mode == pages::SpreadsheetCountingProfile::Mode::Estimate) return count_with_profile(path, work, profile);

    WorkbookOutcome read = count_controlled(path, work);
    out.outcome.status = read.status;
    out.outcome.messages = std::move(read.messages);
    // Without metrics there is nothing to select or render, so the reader's status and messages
    // are returned as they are.
    if (!read.metrics) return out;
    out.metrics = std::move(read.metrics);
    if (counting.mode == pages::SpreadsheetCountingProfile::Mode::LocalOfficeLayout) {
        // False means native has already cleared the results and set the final status, so finish
        // is skipped and cannot replace that status.
        if (!native(path, work, counting, render, out)) return out;
    } else {
        // A failed assignment leaves page_count empty and appends its reason to the same message
        // list, while metrics and status stay.
        out.outcome.page_count = assign(path.native(), *out.metrics, counting, out.outcome.messages);
    }
    return finish(std::move(out), work);
}

readers::SheetCounts count_with_counting_profile(const std::filesystem::path& path, const control::WorkControl& work,
                                                 const pages::SpreadsheetProfile& profile,
                                                 const pages::SpreadsheetCountingProfile& counting) {
    // Supplies the office renderer as the callback; count_with_render takes it as a parameter, so
    // another renderer can be used with the same routing.
    return count_with_render(path, work, profile, counting, office_render::count_controlled);
}

}  // namespace quillmere::xlsx::counting
