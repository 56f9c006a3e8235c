/*
 * Picks a reader by file extension and, for XLSX packages, assembles the workbook's metrics from
 * its parts. `read_controlled` follows the package relationships to the workbook part, builds the
 * wrapping formats and the shared-string table, and then reads the sheet list. The formats and
 * strings must be complete before the sheet loop, since every worksheet read borrows them. Each
 * worksheet then gets its print ranges from the defined names gathered with the list.
 * `count_controlled` turns the result, an error or a stop request into one outcome with messages.
 */
#include "xlsx/workbook.h"

#include <unordered_set>

#include "base/number.h"
#include "base/paths.h"
#include "readers.h"
#include "xlsx/areas.h"
#include "xlsx/biff.h"
#include "xlsx/ods.h"
#include "xlsx/xlsb.h"

namespace quillmere::xlsx {
namespace {

// ---------------------------------------------------------------- other formats

// The readers of the other workbook formats, one function each.
Result<XlsxMetrics> read_ods(const std::filesystem::path& path, const control::WorkControl& work) {
    return ods::read(path, work);
}

Result<XlsxMetrics> read_xls(const std::filesystem::path& path, const control::WorkControl& work) {
    return biff::read(path, work);
}

Result<XlsxMetrics> read_xlsb(const std::filesystem::path& path, const control::WorkControl& work) {
    return xlsb::read(path, work);
}

// ---------------------------------------------------------------- helpers

bool known_visibility(std::string_view v) { return v == kVisible || v == kHidden || v == kVeryHidden; }

// Dialog sheets and Excel 4 macro sheets: valid sheets of a workbook that
// this reader does not read.
bool unread_sheet_kind(std::string_view type_uri) {
    return relationship_kind(type_uri, "dialogsheet") ||
           type_uri == "http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet" ||
           type_uri == "http://schemas.microsoft.com/office/2006/relationships/xlIntlMacrosheet";
}

// The relationship id of a `sheet` element: local name "id" in the
// officeDocument relationships namespace.
std::optional<std::string_view> relationship_id(const xml::Element& e) {
    for (const xml::Attribute& a : e.attributes) {
        // The test uses the resolved namespace rather than the prefix, and accepts both forms of
        // the relationships namespace. A plain `id` attribute without a namespace does not match.
        if (a.local == "id" && (a.namespace_ == kOfficeRelationships || a.namespace_ == kOfficeRelationshipsStrict)) {
            return std::string_view(a.value);
        }
    }
    return std::nullopt;
}

// The target of the only relationship of `kind`: none without one; the read
// happens before a second one is refused.
struct Found {
    // Points into the `Relationships` that was searched, so that map must outlive the result. Null
    // means no relationship of the kind was found.
    const Relationship* first = nullptr;
    bool repeated = false;
};

Found find_kind(const Relationships& rels, std::string_view kind) {
    Found found;
    for (const auto& [id, rel] : rels) {
        if (!relationship_kind(rel.type_uri, kind)) continue;
        if (found.first == nullptr) {
            found.first = &rel;
        } else {
            found.repeated = true;
        }
    }
    return found;
}

// ---------------------------------------------------------------- workbook part

struct SheetEntry {
    std::string name;
    std::string visibility;
    // The key into the workbook's relationships, which lead to the sheet's part.
    std::string id;
};

struct PrintName {
    std::string name;
    // Position in the workbook's sheet list, counted from 0 and including chartsheets. It is empty
    // when the attribute is absent or is not a number.
    std::optional<std::uint64_t> local_sheet;
    std::string text;
};

inline constexpr std::string_view kPrintAreaName = "_xlnm.Print_Area";
inline constexpr std::string_view kPrintTitlesName = "_xlnm.Print_Titles";

// Event handler that collects the sheets in document order along with the print areas and print
// titles. The two public vectors are complete only after the XML read has succeeded.
class WorkbookPart {
public:
    std::vector<SheetEntry> entries;
    std::vector<PrintName> print_names;

    Result<void> operator()(const xml::Event& event, xml::Stack stack) {
        switch (event.kind) {
            case xml::Event::Start: return start(*event.element, stack);
            case xml::Event::Text:
                // The text can come in several pieces and is joined here. Nothing is kept while
                // `current_` is empty, which is how other defined names are dropped.
                if (current_ && !stack.empty() && stack.back().main("definedName")) current_->text += event.text;
                return {};
            case xml::Event::End:
                if (current_ && event.element->main("definedName")) {
                    // The name is stored only at its end tag, when its text is whole. The reset
                    // stops later text from being added to it.
                    print_names.push_back(std::move(*current_));
                    current_.reset();
                }
                return {};
            case xml::Event::Instruction: return {};
        }
        return {};
    }

private:
    Result<void> start(const xml::Element& e, xml::Stack stack) {
        if (stack.empty()) {
            if (!e.main("workbook")) return err(damaged(kInvalidWorkbookRoot));
            return {};
        }
        if (stack.size() == 1 && e.main("sheets")) {
            if (sheets_seen_) return err(damaged(kDuplicateSheets));
            sheets_seen_ = true;
            return {};
        }
        // With two elements open, `stack[1]` is the parent of the starting element, so the tests
        // below accept only grandchildren of the root.
        if (stack.size() != 2) return {};
        if (e.main("sheet") && stack[1].main("sheets")) return sheet(e);
        if (e.main("definedName") && stack[1].main("definedNames")) {
            const auto name = e.attr("name");
            if (!name || (*name != kPrintAreaName && *name != kPrintTitlesName)) return {};
            std::optional<std::uint64_t> local;
            if (auto text = e.attr("localSheetId")) {
                // An unreadable index is treated like a missing one, which later withholds the
                // print area instead of failing the workbook.
                if (auto index = number::parse_unsigned(*text)) local = *index;
            }
            current_ = PrintName{std::string(*name), local, {}};
        }
        return {};
    }

    Result<void> sheet(const xml::Element& e) {
        if (entries.size() >= kMaxSheets) return err(limit(kSheetLimit));
        QM_TRY(std::string_view name, e.required("name"));
        // The insertion comes last in the condition, so only a name of valid length enters the
        // set. A name already there makes it fail, which refuses duplicates.
        if (name.empty() || scalar_count(name) > kMaxSheetNameScalars || !names_.emplace(name).second) {
            return err(damaged(kInvalidSheetName));
        }
        const auto id = relationship_id(e);
        if (!id) return err(damaged(kSheetIdMissing));
        const std::string_view state = e.attr("state").value_or(kVisible);
        if (!known_visibility(state)) return err(damaged(kInvalidVisibility));
        entries.push_back(SheetEntry{std::string(name), std::string(state), std::string(*id)});
        return {};
    }

    std::unordered_set<std::string> names_;
    // Holds a value only between the start and end of a print area or print titles name.
    std::optional<PrintName> current_;
    bool sheets_seen_ = false;
};

// Whether the part's root is a SpreadsheetML chartsheet; the rest of the
// part is read under the XML reader's limits and not looked at.
Result<void> read_chartsheet(const package::Package& package, std::string_view part) {
    auto handler = [](const xml::Event& event, xml::Stack stack) -> Result<void> {
        // The stack is empty only when the root starts, so this test runs its course once and
        // later elements pass unchecked.
        if (event.kind == xml::Event::Start && stack.empty() && !event.element->main("chartsheet")) {
            return err(damaged(kInvalidChartsheetRoot));
        }
        return {};
    };
    return package.xml(part, kMaxLargePart, handler);
}

// The print ranges of worksheet `index` into its layout. A later setting of
// the reason replaces an earlier one; the rectangles of all print areas of
// the sheet together are held to the print-area limit.
void apply_print_ranges(const std::vector<PrintName>& names, std::uint64_t index, std::string_view sheet,
                        layout::SheetLayout& layout) {
    for (const PrintName& p : names) {
        // A name without a sheet cannot be assigned, so it sets the reason on every worksheet.
        // That is why this test comes before the index comparison.
        if (!p.local_sheet) {
            layout.print_area_reason = std::string(kPrintRangeSheet);
            continue;
        }
        if (*p.local_sheet != index) continue;
        if (p.name == kPrintTitlesName) {
            layout.print_area_reason = std::string(kPrintTitles);
            continue;
        }
        auto rects = layout::areas(p.text, sheet);
        if (!rects) {
            layout.print_area_reason = std::move(rects).error();
            continue;
        }
        // The limit applies to the running total. A name that would exceed it adds none of its
        // rectangles, while those of earlier names stay in the list next to the reason.
        if (layout.print_areas.size() + rects->size() > layout::kMaxPrintRanges) {
            layout.print_area_reason = std::string(layout::kPrintAreaLimit);
            continue;
        }
        layout.print_areas.insert(layout.print_areas.end(), rects->begin(), rects->end());
    }
}

}  // namespace

// ---------------------------------------------------------------- styles and strings

Result<WrapFormats> wrapping_styles(const package::Package& package, std::string_view part) {
    // `Inherit` means the cell format has no `alignment` element of its own and takes the setting
    // of the style it refers to.
    enum class Wrap : std::uint8_t { Inherit, No, Yes };
    struct CellFormat {
        // Index into the `cellStyleXfs` entries, collected in `styles`.
        std::uint64_t style = 0;
        Wrap wrap = Wrap::Inherit;
    };
    std::vector<bool> styles;
    std::vector<CellFormat> cells;
    auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
        if (event.kind != xml::Event::Start) return {};
        const xml::Element& e = *event.element;
        if (stack.empty()) {
            if (!e.main("styleSheet")) return err(damaged(kInvalidStylesRoot));
            return {};
        }
        if (stack.size() == 2 && e.main("xf")) {
            if (stack[1].main("cellStyleXfs")) {
                // Each `xf` adds an entry even without an alignment, because other parts refer to
                // these formats by position.
                styles.push_back(false);
            } else if (stack[1].main("cellXfs")) {
                std::uint64_t style = 0;
                // A missing or unreadable `xfId` falls back to style 0.
                if (auto text = e.attr("xfId")) style = number::parse_unsigned(*text).value_or(0);
                cells.push_back(CellFormat{style, Wrap::Inherit});
            }
        } else if (stack.size() == 3 && e.main("alignment")) {
            const auto text = e.attr("wrapText");
            // An `alignment` without `wrapText` counts as an explicit no. For a cell format this
            // overrides a wrapping style rather than inheriting from it.
            const bool wrap = text && (*text == "1" || *text == "true");
            // The `alignment` comes inside its `xf`, so the last entry pushed is the one it
            // belongs to. Alignments under other parents are ignored.
            if (stack[1].main("cellXfs") && !cells.empty()) {
                cells.back().wrap = wrap ? Wrap::Yes : Wrap::No;
            } else if (stack[1].main("cellStyleXfs") && !styles.empty()) {
                styles.back() = wrap;
            }
        }
        return {};
    };
    QM_TRY_VOID(package.xml(part, kMaxStylesPart, handler));
    WrapFormats out;
    for (std::size_t n = 0; n < cells.size(); ++n) {
        const CellFormat& f = cells[n];
        // Inheritance is resolved only after the whole part is read, so the order of the two lists
        // does not matter. With `styles` as {false, true}, an inheriting format with style 1
        // wraps, one with style 0 does not, and neither does one with style 2, which is out of
        // range.
        if (f.wrap == Wrap::Yes || (f.wrap == Wrap::Inherit && f.style < styles.size() && styles[f.style])) out.set(n);
    }
    return out;
}

Result<Strings> shared_strings(const package::Package& package, std::string_view part) {
    Strings strings;
    // Shared by the handler's calls: cleared when an `si` starts, raised by its text and stored
    // when it ends.
    bool visible = false;
    auto handler = [&](const xml::Event& event, xml::Stack stack) -> Result<void> {
        switch (event.kind) {
            case xml::Event::Start:
                if (stack.empty()) {
                    if (!event.element->main("sst")) return err(damaged(kInvalidSharedStringsRoot));
                } else if (event.element->main("si")) {
                    if (stack.size() != 1) return err(damaged(kSharedStringNesting));
                    visible = false;
                }
                return {};
            case xml::Event::Text: {
                // Once the item is known to be visible, further text needs no look. Otherwise only
                // non-empty text directly inside a `t` counts.
                if (visible || event.text.empty() || stack.empty() || !stack.back().main("t")) return {};
                bool in_item = false;
                for (const xml::Element& open : stack) {
                    // Text below an `rPh` leaves the flag as it was, so an item with no other text
                    // is stored as not visible.
                    if (open.main("rPh")) return {};
                    in_item = in_item || open.main("si");
                }
                visible = in_item;
                return {};
            }
            case xml::Event::End:
                // Every `si` pushes one bit, empty items included, since cells refer to items by
                // position and a skipped one would shift all that follow.
                if (event.element->main("si")) return strings.push(visible);
                return {};
            case xml::Event::Instruction: return {};
        }
        return {};
    };
    QM_TRY_VOID(package.xml(part, kMaxLargePart, handler));
    return strings;
}

// ---------------------------------------------------------------- the XLSX reader

Result<XlsxMetrics> read_controlled(const std::filesystem::path& path, const control::WorkControl& work) {
    if (auto stop = work.check()) return err(stopped(*stop));
    QM_TRY(package::Package pkg, package::Package::open_controlled(path, work, package::NameRule::AsciiCaseInsensitive));

    QM_TRY(Relationships root, relationships(pkg, ""));
    const Found office = find_kind(root, "officeDocument");
    if (office.first == nullptr) return err(damaged(kWorkbookRelationshipMissing));
    if (office.repeated) return err(damaged(kDuplicateWorkbookRelationship));
    const std::string workbook = office.first->target;
    QM_TRY(Relationships rels, relationships(pkg, workbook));

    WrapFormats wraps;
    // A stylesheet that cannot be read does not fail the workbook. Its message is kept for the
    // geometry reason of every worksheet, and `wraps` stays empty.
    std::optional<std::string> styles_failure;
    const Found styles = find_kind(rels, "styles");
    if (styles.first != nullptr) {
        auto read = wrapping_styles(pkg, styles.first->target);
        if (read) {
            wraps = std::move(read).value();
        } else {
            styles_failure = std::move(read).error().message;
        }
    }
    if (styles.repeated) return err(damaged(kDuplicateStyles));

    Strings strings;
    const Found shared = find_kind(rels, "sharedStrings");
    if (shared.first != nullptr) {
        QM_TRY(strings, shared_strings(pkg, shared.first->target));
    }
    // Unlike with styles, a failed read of the first table has already returned its own error, so
    // a repeated relationship is reported only when that table was readable.
    if (shared.repeated) return err(damaged(kDuplicateSharedStrings));

    WorkbookPart part;
    QM_TRY_VOID(pkg.xml(workbook, kMaxWorkbookPart, part));
    if (part.entries.empty()) return err(damaged(kNoSheets));

    std::vector<SheetMetrics> sheets;
    std::vector<Chartsheet> chartsheets;
    std::unordered_set<std::string> targets;
    for (std::size_t i = 0; i < part.entries.size(); ++i) {
        const SheetEntry& entry = part.entries[i];
        const auto rel = rels.find(entry.id);
        if (rel == rels.end()) return err(damaged(kSheetRelationshipMissing));
        // Two sheet entries that lead to the same part are refused, as its cells would otherwise
        // be counted twice.
        if (!targets.insert(rel->second.target).second) return err(damaged(kRepeatedSheetPart));
        if (relationship_kind(rel->second.type_uri, "chartsheet")) {
            QM_TRY_VOID(read_chartsheet(pkg, rel->second.target));
            chartsheets.push_back(Chartsheet{entry.name, entry.visibility});
            continue;
        }
        if (!relationship_kind(rel->second.type_uri, "worksheet")) {
            // Known sheet kinds that this reader does not handle give Unsupported, while an
            // unknown kind gives Damaged. The message is the same for both.
            if (unread_sheet_kind(rel->second.type_uri))
                return err(Error{scan::Status::Unsupported, std::string(kUnsupportedSheetType)});
            return err(damaged(kUnsupportedSheetType));
        }
        QM_TRY(SheetMetrics sheet,
               sheet::read(pkg, rel->second.target, entry.name, entry.visibility, strings, wraps));
        // The stylesheet failure replaces any reason the sheet read has set. Without the wrapping
        // formats, that read could not have noticed rows of automatic height.
        if (styles_failure) sheet.layout.geometry_reason = styles_failure;
        // `i` runs over all entries, chartsheets too, so it matches the `localSheetId` numbering.
        // An index into `sheets` would drift after the first chartsheet.
        apply_print_ranges(part.print_names, i, entry.name, sheet.layout);
        sheets.push_back(std::move(sheet));
    }
    auto metrics = XlsxMetrics::from_sheets(std::nullopt, std::nullopt, std::move(sheets), std::move(chartsheets));
    if (!metrics) return err(damaged(std::move(metrics).error()));
    return std::move(metrics).value();
}

// ---------------------------------------------------------------- dispatch

WorkbookOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work) {
    const std::optional<std::string> ext = paths::lower_extension(path.native());
    // The extension is already in lower case. A missing or unknown one falls through to the XLSX
    // reader, which then accepts or refuses the content.
    Result<XlsxMetrics> read = ext == "ods"    ? read_ods(path, work)
                               : ext == "xls"  ? read_xls(path, work)
                               : ext == "xlsb" ? read_xlsb(path, work)
                                               : read_controlled(path, work);
    WorkbookOutcome out;
    // A stop request takes precedence over whatever the reader returned: even finished metrics are
    // dropped, and an error caused by the stop is reported as the stop itself.
    if (auto stop = work.check()) {
        out.status = *stop;
        out.messages.push_back(stopped(*stop).message);
        return out;
    }
    if (!read) {
        out.status = read.error().status;
        out.messages.push_back(std::move(read).error().message);
        return out;
    }
    out.metrics = std::move(read).value();
    // The notes go with a successful result, so `messages` can be non-empty without an error.
    // Callers must look at the status or the metrics instead.
    if (out.metrics->format == "XLS") out.messages.emplace_back(kXlsNote);
    if (out.metrics->format == "XLSB") out.messages.emplace_back(kXlsbNote);
    return out;
}

}  // namespace quillmere::xlsx
