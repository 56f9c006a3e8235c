/*
 * Turns an OpenDocument spreadsheet package into per-sheet metrics by feeding XML events through
 * small handlers. The read function checks the media type and manifest, gathers the styles of
 * styles.xml, then leaves the content part to read_content, where a styles handler and a content
 * handler normally share one pass. The content handler finds its place by stack depth and passes
 * columns, rows and cells to the one open Sheet, whose finished record joins the result. Both
 * handlers work on the same Styles object, so a style that arrives after the first table started
 * forces a second pass.
 */
#include "xlsx/ods.h"

#include <cmath>

#include "base/number.h"
#include "office.h"
#include "xlsx/layout.h"
#include "xlsx/package.h"

namespace quillmere::xlsx::ods {

using office::kOdfDrawing;
using office::kOdfOffice;
using office::kOdfTable;
using office::kOdfText;
using xml::Element;
using xml::Event;
using xml::Stack;

// ---------------------------------------------------------------- attributes and values

std::optional<std::string_view> attr(const Element& element, std::string_view namespace_uri, std::string_view local) {
    return office::attr(element, {namespace_uri}, local);
}

bool is(const Element& element, std::string_view local) { return office::is(element, office::kOdfStyle, local); }

Result<void> root(const Element& element, std::string_view expected) {
    if (!office::is(element, kOdfOffice, expected)) return err(damaged(kInvalidRoot));
    auto version = attr(element, kOdfOffice, "version");
    // The text is compared whole, so a missing version and a spelling such as "1.20" are refused
    // alike.
    if (!version ||
        !(*version == "1.0" || *version == "1.1" || *version == "1.2" || *version == "1.3" || *version == "1.4")) {
        return err(Error{scan::Status::Unsupported, std::string(kUnsupportedVersion)});
    }
    return {};
}

Result<std::string> name(std::string_view bytes) {
    // The limit counts bytes, not characters, so a name in a multi-byte script reaches it with
    // fewer than 1,024 characters.
    if (bytes.empty() || bytes.size() > kMaxName) return err(limit(kNameLimit));
    return std::string(bytes);
}

Result<bool> hidden(const Element& element) {
    auto visibility = attr(element, kOdfTable, "visibility");
    if (!visibility || *visibility == "visible") return false;
    if (*visibility == "collapse" || *visibility == "filter") return true;
    return err(damaged(kInvalidVisibility));
}

// The last two bytes choose the points per unit and the rest is the number: "2in" gives 2 * 72 =
// 144 points, returned as 144000 milli-points. Failures are plain reason texts rather than an
// Error, so a caller can keep them as a geometry reason without failing the file.
quillmere::Result<std::uint64_t, std::string> length(std::string_view value) {
    // With fewer than two bytes the subtraction below would wrap around and substr would throw.
    if (value.size() < 2) return err(std::string(kUnsupportedUnits));
    const std::string_view unit = value.substr(value.size() - 2);
    double per_unit = 0;
    if (unit == "pt") {
        per_unit = 1;
    } else if (unit == "in") {
        per_unit = 72;
    } else if (unit == "cm") {
        per_unit = 72 / 2.54;
    } else if (unit == "mm") {
        per_unit = 72 / 25.4;
    } else if (unit == "pc") {
        per_unit = 12;
    } else {
        return err(std::string(kUnsupportedUnits));
    }
    auto number = number::parse_float(value.substr(0, value.size() - 2));
    if (!number) return err(std::string(kInvalidGeometry));
    const double points = *number * per_unit;
    // The range is tested after the conversion, so it bounds points whatever the unit: "200in" is
    // 14400 points and is refused although its number is small. A product that overflowed to
    // infinity is caught here too.
    if (!std::isfinite(points) || !(points >= 0) || points > 10000) return err(std::string(kInvalidGeometry));
    return layout::milli(points, static_cast<double>(layout::kMilliPerPoint));
}

Result<std::uint32_t> repeat(const Element& element, std::string_view local, std::uint32_t maximum) {
    // An absent attribute is read as the text "1", so it takes the same path as a written count.
    auto value = number::parse_u32(attr(element, kOdfTable, local).value_or("1"));
    if (!value) return err(damaged(std::move(value).error()));
    if (*value == 0) return err(damaged(kZeroRepeat));
    if (*value > maximum) return err(limit(kPositionLimit));
    return *value;
}

Result<bool> boolean(std::string_view value) {
    if (value == "true" || value == "1") return true;
    if (value == "false" || value == "0") return false;
    return err(damaged(kInvalidBoolean));
}

// Reads number and designator pairs from left to right and keeps the rank of the last one.
// "PT1H30M" sets time at the T, then takes H as rank 3 and M as rank 4. "PT30M1H" fails, since H
// has rank 3 after M had rank 4.
bool duration(std::string_view value) {
    std::size_t i = 0;
    if (i < value.size() && value[i] == '-') ++i;
    if (i >= value.size() || value[i] != 'P') return false;
    ++i;
    // Ranks of the designators in their required order: Y M D, then after
    // "T" H M S.
    int last = -1;
    // Decides what M means: months with rank 1 before the T, minutes with rank 4 after it.
    bool time = false;
    bool any = false;
    while (i < value.size()) {
        if (value[i] == 'T') {
            if (time) return false;
            time = true;
            ++i;
            // A T with nothing behind it, as in "P1DT", is refused.
            if (i == value.size()) return false;
            continue;
        }
        std::size_t digits = 0;
        std::size_t points = 0;
        while (i < value.size() && ((value[i] >= '0' && value[i] <= '9') || value[i] == '.')) {
            if (value[i] == '.') {
                ++points;
            } else {
                ++digits;
            }
            ++i;
        }
        // The end-of-text test also guards the read of the designator on the next line; "P12"
        // stops here because its number has no designator.
        if (digits == 0 || points > 1 || i == value.size()) return false;
        const char designator = value[i++];
        int rank = -1;
        if (!time) {
            rank = designator == 'Y' ? 0 : designator == 'M' ? 1 : designator == 'D' ? 2 : -1;
        } else {
            rank = designator == 'H' ? 3 : designator == 'M' ? 4 : designator == 'S' ? 5 : -1;
        }
        // Equal ranks fail as well as falling ones, so no component can appear twice.
        if (rank < 0 || rank <= last) return false;
        if (points == 1 && rank != 5) return false;
        last = rank;
        any = true;
    }
    // Still false for a bare "P", which never enters the loop.
    return any;
}

namespace {

bool row_group(std::string_view local) {
    return local == "table-rows" || local == "table-row-group" || local == "table-header-rows";
}

bool column_group(std::string_view local) {
    return local == "table-columns" || local == "table-column-group" || local == "table-header-columns";
}

}  // namespace

// Stack entries run from the document root down, with the table at index 3. A row directly in its
// table has depth 4, so the loop has nothing to test; a row in table-header-rows inside
// table-row-group has depth 6, and entries 4 and 5 must both be row groups of the table namespace.
bool grid_path(Stack stack, std::size_t depth, bool row_family) {
    // The depth and size tests come first because they make the access to stack[3] valid.
    if (depth <= 3 || stack.size() < depth || !office::is(stack[3], kOdfTable, "table")) return false;
    for (std::size_t i = 4; i < depth; ++i) {
        const Element& e = stack[i];
        if (e.namespace_ != kOdfTable) return false;
        if (row_family ? !row_group(e.local) : !column_group(e.local)) return false;
    }
    return true;
}

Result<void> check(const control::WorkControl& work) {
    if (auto status = work.check()) return err(damaged(control::stopped_message(*status)));
    return {};
}

bool stop_error(const Error& error) {
    // A stop shares the Damaged status with ordinary failures, so the message prefix is what tells
    // them apart. It has to match the text that stopped_message produces, or SharedPass would hold
    // a stop back until the end of the read.
    return error.status == scan::Status::Damaged && error.message.starts_with("Document work stopped: ");
}

// ---------------------------------------------------------------- handlers

Result<void> ManifestHandler::operator()(const Event& event, Stack stack) {
    if (event.kind != Event::Start) return {};
    const Element& e = *event.element;
    if (stack.empty()) {
        if (!office::is(e, kManifestNamespace, "manifest")) return err(damaged(kInvalidManifest));
    } else if (office::is(e, kManifestNamespace, "encryption-data")) {
        return err(Error{scan::Status::PasswordRequired, std::string(kEncrypted)});
    }
    return {};
}

Result<void> StylesHandler::operator()(const Event& event, Stack stack) {
    // The root is checked before the event reaches the collector, so no style is taken from a
    // document of the wrong kind or version.
    if (event.kind == Event::Start && stack.empty()) QM_TRY_VOID(root(*event.element, expected_root));
    return styles.collect(event, stack);
}

namespace {

// Names that must belong to the table namespace inside a sheet; start_in_sheet fails on the same
// local name in another namespace instead of skipping it and losing cells or positions.
bool grid_element(std::string_view local) {
    return local == "table-row" || local == "table-cell" || local == "table-column" || local == "table-row-group" ||
           local == "covered-table-cell" || local == "table-column-group";
}

// Content whose extent only native layout can measure.
bool native_content(const Element& e) {
    const std::string_view l = e.local;
    if (e.namespace_ == kOdfDrawing) return true;
    if (e.namespace_ == kOdfTable) return l == "table-source" || l == "scenario" || l == "shapes";
    if (e.namespace_ == kOdfText) {
        return l == "note" || l == "hidden-text" || l == "tracked-changes" || l == "hidden-paragraph";
    }
    if (e.namespace_ == kOdfOffice) return l == "annotation" || l == "forms" || l == "dde-source";
    return false;
}

bool cell_element(const Element& e) {
    return (e.local == "table-cell" || e.local == "covered-table-cell") && e.namespace_ == kOdfTable;
}

// Where text inside a cell stands: inside a paragraph, an annotation, a
// drawing.
struct Enclosing {
    bool paragraph = false;
    bool annotation = false;
    bool drawing = false;
};

// Looks at the whole ancestor stack, so the flags tell that something encloses the position, not
// in which order. A paragraph inside an annotation sets both flags, which is why callers test
// annotation besides paragraph.
Enclosing enclosing(Stack stack) {
    Enclosing found;
    for (const Element& e : stack) {
        if (e.local == "p" && e.namespace_ == kOdfText) {
            found.paragraph = true;
        } else if (e.namespace_ == kOdfDrawing) {
            found.drawing = true;
        } else if (e.local == "annotation" && e.namespace_ == kOdfOffice) {
            found.annotation = true;
        }
    }
    return found;
}

}  // namespace

// Styles and work control are held by reference and must outlive the handler.
ContentHandler::ContentHandler(const Styles& styles, const control::WorkControl& work) : styles_(styles), work_(work) {}

ContentHandler::~ContentHandler() = default;

Result<void> ContentHandler::operator()(const Event& event, Stack stack) {
    if (auto stop = work_.io_check(); !stop) return err(Error::from(stop.error()));
    switch (event.kind) {
        case Event::Start:
            return start(*event.element, stack);
        case Event::End:
            return end(*event.element, stack);
        case Event::Text:
            text(event.text, stack);
            return {};
        case Event::Instruction:
            return {};
    }
    return {};
}

// Routes a start by its number of ancestors: 0 is the document root, 1 the body, 2 the
// spreadsheet, 3 a table. The early returns for the lower depths also make the access to stack[2]
// valid.
Result<void> ContentHandler::start(const Element& e, Stack stack) {
    const std::size_t depth = stack.size();
    if (depth == 0) return root(e, kContentRoot);
    if (depth == 1) {
        if (office::is(e, kOdfOffice, "body")) {
            if (body_) return err(damaged(kDuplicateBody));
            body_ = true;
        }
        return {};
    }
    if (depth == 2) {
        if (office::is(e, kOdfOffice, "spreadsheet") && office::is(stack[1], kOdfOffice, "body")) {
            if (spreadsheet_) return err(damaged(kDuplicateSpreadsheet));
            spreadsheet_ = true;
        }
        return {};
    }
    if (!office::is(stack[2], kOdfOffice, "spreadsheet")) return {};
    if (e.local == "table") {
        if (e.namespace_ != kOdfTable) {
            // A foreign element named "table" is an error where a sheet belongs; deeper down it is
            // handled like other content.
            if (depth == 3) return err(damaged(kTableNamespace));
        } else {
            if (depth != 3 || sheet_) return err(Error{scan::Status::Unsupported, std::string(kNestedTables)});
            if (sheets_.size() >= kMaxSheets) return err(limit(kSheetLimit));
            // Set before Sheet::open, which already uses styles and may fail because one is not
            // yet declared. With the flag up, a style arriving later still triggers the second
            // read, which replaces that failure.
            tables_started_ = true;
            QM_TRY(Sheet sheet, Sheet::open(e, styles_, work_));
            // The name stays in the set after its sheet is finished, so duplicates are found
            // across the workbook. It is read here, before the sheet is moved from.
            if (!sheet_names_.insert(sheet.record().name).second) return err(damaged(kDuplicateSheetName));
            sheet_.emplace(std::move(sheet));
            return {};
        }
    }
    if (!sheet_) return {};
    return start_in_sheet(e, stack);
}

Result<void> ContentHandler::start_in_sheet(const Element& e, Stack stack) {
    const std::size_t depth = stack.size();
    const bool table = e.namespace_ == kOdfTable;
    const std::string_view local = e.local;
    if (!table && grid_element(local)) return err(damaged(kGridNamespace));
    // Records a reason and goes on: the cells are still counted, and only the page geometry is
    // given up.
    if (native_content(e)) sheet_->reason(kNativeContent);
    if (table) {
        if (local == "table-row-group" || local == "table-column-group") {
            if (auto display = attr(e, kOdfTable, "display")) {
                QM_TRY(bool shown, boolean(*display));
                if (!shown) return err(Error{scan::Status::Unsupported, std::string(kCollapsedGroup)});
            }
        }
        // Selects the family whose ancestors are allowed, so a row group inside a column group
        // fails the path test.
        const bool rows = row_group(local);
        if (rows || column_group(local)) {
            if (!grid_path(stack, depth, rows)) return err(Error{scan::Status::Unsupported, std::string(kGroupPath)});
            return {};
        }
        if (local == "table-column") {
            if (!grid_path(stack, depth, false)) return err(Error{scan::Status::Unsupported, std::string(kColumnPath)});
            return sheet_->column(e, styles_, work_);
        }
        if (local == "table-row") {
            if (!grid_path(stack, depth, true)) return err(Error{scan::Status::Unsupported, std::string(kRowPath)});
            return sheet_->row(e, styles_, work_);
        }
        if (local == "table-cell" || local == "covered-table-cell") {
            // Counts cell elements across all tables, a repeated cell once; the populated cells
            // that repeats stand for are counted apart, in logical_cells_.
            if (++physical_cells_ > kMaxPhysicalCells) return err(limit(kPhysicalCellLimit));
            // The row must be the direct parent, so a cell wrapped in any other element is
            // refused.
            if (!office::is(stack.back(), kOdfTable, "table-row")) return err(damaged(kCellOutsideTableRow));
            return sheet_->start_cell(e, styles_, work_);
        }
        return {};
    }
    // These elements stand for characters but produce no text event, so a cell holding just a tab
    // would otherwise look empty.
    if (e.namespace_ == kOdfText && (local == "s" || local == "tab" || local == "line-break")) {
        if (!sheet_->cell_open()) return {};
        const Enclosing where = enclosing(stack);
        if (!where.paragraph || where.annotation) return {};
        if (local == "s") {
            // The count is only validated; one space or fifty mark the cell as having content in
            // the same way.
            auto count = number::parse_u32(attr(e, kOdfText, "c").value_or("1"));
            if (!count) return err(damaged(std::move(count).error()));
            if (*count == 0) return err(damaged(kZeroTextSpace));
        }
        sheet_->show_content();
    }
    return {};
}

Result<void> ContentHandler::end(const Element& e, Stack stack) {
    if (sheet_) {
        // Covered cells were opened by start_cell like ordinary ones, so both kinds have to be
        // closed here. The logical count is passed by reference and runs on from table to table.
        if (cell_element(e)) return sheet_->finish_cell(work_, logical_cells_);
        if (office::is(e, kOdfTable, "table-row")) return sheet_->end_row();
    }
    // At an end event the stack still includes the closing element, so a table that started with 3
    // ancestors ends with a size of 4.
    if (stack.size() == 4 && office::is(e, kOdfTable, "table")) {
        if (!sheet_) return err(damaged(kTableBoundary));
        // The sheet is moved out and the member cleared before finishing, because finish consumes
        // the sheet and an engaged sheet_ means an open table to the other methods.
        Sheet sheet = std::move(*sheet_);
        sheet_.reset();
        QM_TRY(SheetMetrics record, std::move(sheet).finish(work_, axes_));
        sheets_.push_back(std::move(record));
    }
    return {};
}

void ContentHandler::text(std::string_view text, Stack stack) {
    if (text.empty() || !sheet_ || !sheet_->cell_open()) return;
    const Enclosing where = enclosing(stack);
    // Text outside a paragraph, such as the line breaks and indentation between a cell's tags,
    // does not count as display content.
    if (where.paragraph && !where.drawing && !where.annotation) sheet_->show_content();
}

Result<XlsxMetrics> ContentHandler::finish() && {
    // A sheet still open here means its table never ended. The call consumes the handler, since
    // the finished sheets are moved into the result.
    if (!body_ || !spreadsheet_ || sheet_) return err(damaged(kBodyMissing));
    auto metrics = XlsxMetrics::from_sheets(std::string(kFormat), std::string(kParserVersion), std::move(sheets_), {});
    if (!metrics) return err(damaged(std::move(metrics).error()));
    return std::move(metrics).value();
}

// ---------------------------------------------------------------- reader

namespace {

// The styles handler over every event of "content.xml", and the content
// handler beside it until it fails or a style arrives after the first
// table (the tables must then be read again). A stop ends the read.
struct SharedPass {
    StylesHandler automatic;
    ContentHandler& content;
    // The first content failure, held until the read ends; from then on the content handler gets
    // no more events.
    std::optional<Error> content_error;
    bool late_styles = false;

    Result<void> operator()(const Event& event, Stack stack) {
        // Comparing the change count around the styles handler shows whether this very event
        // declared or altered a kept style.
        const std::uint64_t before = automatic.styles.changes();
        // Styles go first, so a style failure wins over a content failure on the same event.
        QM_TRY_VOID(automatic(event, stack));
        // After a late style the tables are no longer followed, but styles are still collected to
        // the end for the second read.
        if (late_styles) return {};
        // Tested before the held content error, so a late style also discards a failure that may
        // have come from its absence.
        if (automatic.styles.changes() != before && content.tables_started()) {
            late_styles = true;
            return {};
        }
        if (content_error) return {};
        auto r = content(event, stack);
        if (r) return {};
        if (stop_error(r.error())) return r;  // a stop ends the read at once, as in the second pass
        content_error = std::move(r).error();
        return {};
    }
};

}  // namespace

Result<XlsxMetrics> read_content(const ContentSource& source, Styles& styles, const control::WorkControl& work) {
    {
        // The inner scope releases the sheets of an abandoned first pass before the tables are
        // read again.
        ContentHandler content(styles, work);
        SharedPass pass{StylesHandler{styles, kContentRoot}, content, std::nullopt, false};
        QM_TRY_VOID(source(xml::HandlerRef(pass)));
        if (!pass.late_styles) {
            if (pass.content_error) return err(std::move(*pass.content_error));
            return std::move(content).finish();
        }
    }
    // A fresh handler starts with empty sheet names and zero counters; reusing the first would
    // report every table already seen as a duplicate. The source must be able to deliver the part
    // a second time from its beginning.
    ContentHandler content(styles, work);
    QM_TRY_VOID(source(xml::HandlerRef(content)));
    return std::move(content).finish();
}

Result<XlsxMetrics> read(const std::filesystem::path& path, const control::WorkControl& work) {
    QM_TRY(package::Package pkg, package::Package::open_controlled(path, work, package::NameRule::Exact));
    QM_TRY(std::string media_type, pkg.bytes(kMimetypePart, kMaxMimetype));
    // Compared byte for byte, so even a trailing line break after the media type is refused.
    if (media_type != kMediaType) return err(damaged(kMediaTypeRequired));
    // The manifest is optional, but when present it is read before the other XML parts, so
    // declared encryption is reported as such and not as a parse failure in one of them.
    if (pkg.contains(kManifestPart)) {
        ManifestHandler manifest;
        QM_TRY_VOID(pkg.xml(kManifestPart, kMaxManifest, manifest));
    }
    // One object takes the styles of both parts, those of styles.xml first, so tables can refer to
    // either.
    Styles styles;
    if (pkg.contains(kStylesPart)) {
        StylesHandler collect{styles, kStylesRoot};
        QM_TRY_VOID(pkg.xml(kStylesPart, kMaxStyles, collect));
    }
    // The lambda captures the package by reference and may run twice, both times within this call.
    return read_content(
        [&](xml::HandlerRef handler) { return pkg.xml_ref(kContentPart, kMaxContent, handler); }, styles, work);
}

}  // namespace quillmere::xlsx::ods
