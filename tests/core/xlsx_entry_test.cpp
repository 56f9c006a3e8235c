/*
 * Checks workbook counting from file to outcome: small workbooks go into a temporary directory,
 * are counted under an estimate, native or tab profile, and are compared by status, metrics, page
 * count and exact messages. The native route takes its renderer as a function, so a scripted one
 * decides the answer and shows whether it was asked. Stops are set on a ScanControl and reach the
 * counting through the WorkControl built from it. The relabelling tests skip files and pass
 * ready-made metrics to standard_route. Tests change the fixture's workbook between writes, so the
 * order of steps matters.
 */
#include "xlsx/counting.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "xlsx/estimate.h"

namespace quillmere::xlsx::counting {
namespace {

using office_render::OfficeLayoutPolicy;
using office_render::PrintAreaPolicy;
using office_render::SheetSelection;
using pages::SpreadsheetCountingProfile;
using scan::Status;
using testing::worksheet;
using Strings = std::vector<std::string>;

// Builds a new ScanControl on each call, so a stop or a used-up check in one count cannot reach
// the next.
control::WorkControl fresh() { return testing::without_deadline(control::ScanControl("entry-test")); }

SpreadsheetCountingProfile native_profile(SheetSelection sheets = SheetSelection::all()) {
    return SpreadsheetCountingProfile::local_office_layout(1, std::move(sheets), PrintAreaPolicy::NativePrintRange);
}

SpreadsheetCountingProfile tab_profile(SheetSelection sheets = SheetSelection::all()) {
    return SpreadsheetCountingProfile::one_page_per_tab(1, std::move(sheets));
}

// A scripted render: records its calls and answers with `answer`.
struct ScriptedRender {
    // Copied out on each call, after `during` has run, so a test may still change it until the
    // render returns.
    scan::ReaderOutcome answer;
    std::function<void()> during;  // runs inside the render (a stop arriving)
    // One entry per call, which makes its size the number of times the render was asked.
    std::vector<OfficeLayoutPolicy> policies;

    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive the count that uses it.
    Render seam() {
        return [this](const std::filesystem::path&, const control::WorkControl&, const OfficeLayoutPolicy& policy) {
            // The policy is recorded before `during` runs, so the call is on record even when a
            // stop arrives inside it.
            policies.push_back(policy);
            if (during) during();
            return answer;
        };
    }
};

// Seven pages is a figure the fixture's workbook does not give by itself (the estimate finds 1,
// the tab count 3), so seeing 7 proves that the count came from the render.
pages::PageCount rendered_count() {
    pages::PageCount c;
    c.pages = 7;
    c.basis = pages::PageBasis::Rendered;
    c.method = "spreadsheet-rendered-pdf";
    c.method_version = "office/1";
    return c;
}

class XlsxEntry : public ::testing::Test {
protected:
    // The three tabs differ in visibility and in kind, so one workbook serves the estimate (the
    // visible Data sheet) and the tab count (all three). B2 holds a formula with no stored value
    // and still counts as populated.
    XlsxEntry() {
        // Data (A1:B2, populated), a hidden sheet and a very hidden chart sheet.
        book_.sheet("Data", worksheet(R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row>)"
                                      R"(<row r="2"><c r="B2"><f>A1</f></c></row></sheetData>)"));
        book_.sheet("Notes", worksheet("<sheetData/>"), "hidden");
        book_.chartsheet("Chart", "veryHidden");
    }
    // The book is built at the moment of the call. Later changes to it appear in files written
    // afterwards and leave earlier files as they were.
    std::filesystem::path write(const std::string& name, const testing::XlsxBook& book) {
        return dir_.write(name, book.build());
    }
    std::filesystem::path write(const std::string& name) { return write(name, book_); }

    testing::TempDir dir_;
    testing::XlsxBook book_;
    // Left at its defaults, which mean Standard pages and not the saved print layout. The standard
    // grid fallback depends on that.
    pages::SpreadsheetProfile print_;
};

TEST_F(XlsxEntry, StandardRoute) {
    auto out = count_with_counting_profile(write("Report.xlsx"), fresh(), print_, SpreadsheetCountingProfile::estimate());
    // The streamed message is evaluated only when the assertion fails, so the empty list of a good
    // count is not indexed.
    ASSERT_EQ(out.outcome.status, Status::Ok) << out.outcome.messages[0];
    ASSERT_TRUE(out.metrics);
    // A1 with its value and B2 with its formula.
    EXPECT_EQ(out.metrics->populated_cells, 2u);
    ASSERT_TRUE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.page_count->method, "spreadsheet-cell-layout");
    EXPECT_EQ(out.outcome.page_count->pages, 1u);
    EXPECT_TRUE(out.outcome.messages.empty());

    // A visible chart sheet: the estimate and the grid both refuse it.
    book_.sheets.back().state = "";
    out = count_with_counting_profile(write("chart.xlsx"), fresh(), print_, SpreadsheetCountingProfile::estimate());
    // Failing to find pages is not a failure to read: the status stays Ok and the metrics are
    // kept, while the page count is absent and the message says why.
    EXPECT_EQ(out.outcome.status, Status::Ok);
    EXPECT_TRUE(out.metrics);
    EXPECT_FALSE(out.outcome.page_count);
    // Both reasons are reported in the order the methods were tried, the cell layout first and the
    // grid second, joined by a semicolon.
    EXPECT_EQ(out.outcome.messages, Strings{"Spreadsheet pages unavailable: Chartsheet printable pages are unavailable; "
                                            "Chart sheets have no populated grid bounds"});

    // A drawing: the standard grid stands in and says why.
    book_.sheets.back().state = "hidden";
    book_.sheets[0].part = worksheet(R"(<sheetData><row><c><v>1</v></c></row></sheetData><drawing r:id="rId1"/>)");
    // The chart sheet is hidden again, so the drawing is the one thing left that the cell layout
    // refuses. The grid needs no more than populated bounds and can still answer.
    out = count_with_counting_profile(write("drawing.xlsx"), fresh(), print_, SpreadsheetCountingProfile::estimate());
    ASSERT_TRUE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.page_count->method, "spreadsheet-standard-grid");
    EXPECT_EQ(out.outcome.messages,
              Strings{"Standard grid estimate used: Drawing and embedded-object print extents are unavailable"});

    // Unreadable workbooks keep the reader's status and message.
    out = count_with_counting_profile(dir_.write("broken.xlsx", "not a zip"), fresh(), print_,
                                      SpreadsheetCountingProfile::estimate());
    EXPECT_EQ(out.outcome.status, Status::Damaged);
    EXPECT_FALSE(out.metrics);
    EXPECT_EQ(out.outcome.messages.size(), 1u);
    // The file is read before the tab route looks at anything else, so a bad .xlsb ends with the
    // reader's error and not with a message about tabs.
    out = count_with_counting_profile(dir_.write("book.xlsb", "x"), fresh(), print_, tab_profile());
    EXPECT_EQ(out.outcome.status, Status::Damaged);
    EXPECT_EQ(out.outcome.messages, Strings{"ZIP directory missing"});
}

// Runs the native route over a table of render answers, then over a stop that arrives during the
// render, and last without a scripted render.
TEST_F(XlsxEntry, NativeRouteThroughTheRenderSeam) {
    struct Case {
        std::string what;
        std::string file;
        SpreadsheetCountingProfile profile;
        // Has no effect in the rows where render_called is false, since the render is then never
        // asked.
        Status render_status;           // the scripted answer
        // False where the route must give up before rendering: an extension it does not take, or a
        // selection that does not match the workbook.
        bool render_called;
        Status status;
        bool metrics;
        bool count;
        Strings messages;
    };
    const std::string unavailable_method(kMethodUnavailable);
    // The render's failures fall into two groups. Unsupported and Damaged cost only the page
    // count: the outcome stays Ok, the metrics remain and a second message follows the render's
    // own. Timeout, Cancelled, ResourceLimit and ChangedDuringRead end the whole count, so their
    // status is passed on and the metrics are dropped. The first row also shows that the extension
    // is matched without regard to case.
    const Case cases[] = {
        {"ok", "Report.XLSX", native_profile(), Status::Ok, true, Status::Ok, true, true, {"rendered"}},
        {"xlsm", "book.xlsm", native_profile(), Status::Ok, false, Status::Ok, true, false, {unavailable_method}},
        {"no extension", "book", native_profile(), Status::Ok, false, Status::Ok, true, false, {unavailable_method}},
        {"absent tab", "book.xlsx", native_profile(SheetSelection::named({"Missing"})), Status::Ok, false, Status::Ok,
         true, false,
         {"Native spreadsheet selection unavailable: A selected tab is absent from the workbook; no estimate "
          "substituted."}},
        {"unsupported", "book.xlsx", native_profile(), Status::Unsupported, true, Status::Ok, true, false,
         {"rendered", "Native spreadsheet pages unavailable (Unsupported); cell and tab inventory retained; no "
                      "estimate substituted."}},
        {"damaged", "book.xlsx", native_profile(), Status::Damaged, true, Status::Ok, true, false,
         {"rendered", "Native spreadsheet pages unavailable (Damaged); cell and tab inventory retained; no estimate "
                      "substituted."}},
        {"timeout", "book.xlsx", native_profile(), Status::Timeout, true, Status::Timeout, false, false, {"rendered"}},
        {"cancelled", "book.xlsx", native_profile(), Status::Cancelled, true, Status::Cancelled, false, false,
         {"rendered"}},
        {"resource", "book.xlsx", native_profile(), Status::ResourceLimit, true, Status::ResourceLimit, false, false,
         {"rendered"}},
        {"changed", "book.xlsx", native_profile(), Status::ChangedDuringRead, true, Status::ChangedDuringRead, false,
         false, {"rendered"}},
    };
    for (const Case& c : cases) {
        ScriptedRender render;
        render.answer.status = c.render_status;
        render.answer.messages = {"rendered"};
        // A page count accompanies an Ok answer only, so the other rows cannot pass by picking up
        // a leftover count.
        if (c.render_status == Status::Ok) render.answer.page_count = rendered_count();
        auto out = count_with_render(write(c.file), fresh(), print_, c.profile, render.seam());
        EXPECT_EQ(render.policies.size(), c.render_called ? 1u : 0u) << c.what;
        EXPECT_EQ(out.outcome.status, c.status) << c.what;
        EXPECT_EQ(out.metrics.has_value(), c.metrics) << c.what;
        EXPECT_EQ(out.outcome.page_count.has_value(), c.count) << c.what;
        EXPECT_EQ(out.outcome.messages, c.messages) << c.what;
        if (c.count) {
            EXPECT_EQ(out.outcome.page_count->pages, 7u) << c.what;
        }
        if (c.render_called) {
            // The render must receive the tab selection of the profile itself, together with the
            // native print range policy.
            EXPECT_EQ(render.policies[0],
                      OfficeLayoutPolicy::spreadsheet(c.profile.sheets, PrintAreaPolicy::NativePrintRange))
                << c.what;
        }
    }

    // A render that returns Ok after the deadline passed is discarded.
    control::ScanControl scan("late");
    ScriptedRender late;
    late.answer.status = Status::Ok;
    late.answer.page_count = rendered_count();
    // The stop is set from inside the render and allows no further checks. Reading the workbook
    // has finished by then, so the first check after the render is the one that fails. Set any
    // earlier, it would stop the read and leave the render untested.
    late.during = [&] { testing::stop_after_checks(scan, 0, Status::Timeout); };
    // The WorkControl is built before the stop is set on `scan`, so the test relies on the two
    // sharing their stop state.
    auto out = count_with_render(write("late.xlsx"), testing::without_deadline(scan), print_,
                                 native_profile(), late.seam());
    EXPECT_EQ(out.outcome.status, Status::Timeout);
    EXPECT_FALSE(out.metrics);
    EXPECT_FALSE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.messages, Strings{"Workbook processing stopped: Timeout"});

    // Without a layout provider in the process.
    out = count_with_counting_profile(write("plain.xlsx"), fresh(), print_, native_profile());
    // A process without a provider behaves like a render that answers Unsupported: the provider's
    // message comes first, then the note that the inventory was kept.
    EXPECT_EQ(out.outcome.status, Status::Ok);
    EXPECT_TRUE(out.metrics);
    EXPECT_EQ(out.outcome.messages,
              (Strings{std::string(office_render::kProviderUnavailable),
                       "Native spreadsheet pages unavailable (Unsupported); cell and tab inventory retained; no "
                       "estimate substituted."}));
}

// Counts one page per selected tab, whatever the tab holds, and covers the selections and
// workbooks that this route refuses.
TEST_F(XlsxEntry, TabRoute) {
    auto out = count_with_counting_profile(write("book.xlsm"), fresh(), print_, tab_profile());
    ASSERT_TRUE(out.outcome.page_count);
    // Data, the hidden Notes and the very hidden Chart each count as one page, because the default
    // selection takes all tabs.
    EXPECT_EQ(out.outcome.page_count->pages, 3u);
    EXPECT_EQ(out.outcome.page_count->method, "spreadsheet-tab-assignment");
    // The format comes back in lower case. Unlike the native route, this one accepts .xlsm.
    EXPECT_EQ(*out.outcome.page_count->supporting.get("sourceFormat")->as_string(), "xlsm");
    EXPECT_EQ(*out.outcome.page_count->supporting.get("parserVersion")->as_string(), "quillmere-xlsx/1");
    EXPECT_EQ(validate_count(*out.outcome.page_count), std::nullopt);

    // Only the visible sheet; a blank one counts.
    book_.sheets[0].state = "hidden";
    // With Data hidden as well, no tab is visible. An empty selection is still a valid answer, so
    // the count is present and equals 0, unlike the refusals below, which have no count.
    out = count_with_counting_profile(write("hidden.xlsx"), fresh(), print_, tab_profile(SheetSelection::visible()));
    ASSERT_TRUE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.page_count->pages, 0u);

    // Without an extension the workbook can still be read, so the metrics are there, but the tab
    // method is not offered.
    out = count_with_counting_profile(write("book"), fresh(), print_, tab_profile());
    EXPECT_EQ(out.outcome.status, Status::Ok);
    EXPECT_TRUE(out.metrics);
    EXPECT_FALSE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.messages, Strings{std::string(kMethodUnavailable)});

    out = count_with_counting_profile(write("absent.xlsx"), fresh(), print_,
                                      tab_profile(SheetSelection::named({"Other"})));
    EXPECT_TRUE(out.metrics);
    EXPECT_EQ(out.outcome.messages, Strings{"Tab assignment unavailable: A selected tab is absent from the workbook"});

    // Tab names that differ only in case: the estimate counts, the tab and native routes refuse.
    book_.sheet("DATA", worksheet("<sheetData/>"));
    // One file serves all three routes, so their different answers come from the profile and not
    // from the workbook.
    const auto twins = write("twins.xlsx");
    EXPECT_TRUE(count_with_counting_profile(twins, fresh(), print_, SpreadsheetCountingProfile::estimate())
                    .outcome.page_count);
    EXPECT_EQ(count_with_counting_profile(twins, fresh(), print_, tab_profile()).outcome.messages,
              Strings{"Tab assignment unavailable: Workbook tab inventory is invalid or ambiguous"});
    ScriptedRender render;
    EXPECT_EQ(count_with_render(twins, fresh(), print_, native_profile(), render.seam()).outcome.messages,
              Strings{"Native spreadsheet selection unavailable: Workbook tab inventory is invalid or ambiguous; no "
                      "estimate substituted."});
    // The ambiguous names are found before rendering, so the render must not have been called.
    EXPECT_TRUE(render.policies.empty());
}

// Stops the count at each of its checks in turn and expects the same clean result every time: the
// stop's status, one message, and neither metrics nor pages.
TEST_F(XlsxEntry, StopsAtEveryCheck) {
    const auto path = write("stops.xlsx");
    for (const SpreadsheetCountingProfile& profile : {SpreadsheetCountingProfile::estimate(), tab_profile()}) {
        control::ScanControl counting("checks");
        // An allowance far above what a small workbook uses lets this run finish, so that the
        // countdown shows how many checks it made.
        const auto countdown = testing::stop_after_checks(counting, 1000000, Status::Cancelled);
        ASSERT_EQ(count_with_counting_profile(path, testing::without_deadline(counting), print_, profile)
                      .outcome.status,
                  Status::Ok);
        // If 999,990 checks were left, the run made 10, and the loop below would allow 0 to 9.
        // Allowing all 10 would let the count finish, hence the strict comparison.
        const auto checks = static_cast<std::uint64_t>(1000000 - countdown->checks_left());
        for (std::uint64_t allowed = 0; allowed < checks; ++allowed) {
            // Alternating the status shows that the reported one comes from the stop and is not
            // fixed in the counting code.
            const Status stop = allowed % 2 ? Status::ResourceLimit : Status::Cancelled;
            control::ScanControl scan("stop");
            testing::stop_after_checks(scan, allowed, stop);
            auto out = count_with_counting_profile(path, testing::without_deadline(scan), print_, profile);
            EXPECT_EQ(out.outcome.status, stop) << allowed;
            // Metrics may already have been read when a late check fails. They must be dropped all
            // the same.
            EXPECT_FALSE(out.metrics) << allowed;
            EXPECT_FALSE(out.outcome.page_count) << allowed;
            EXPECT_EQ(out.outcome.messages,
                      Strings{fmt::format("Workbook processing stopped: {}", scan::status_name(stop))})
                << allowed;
        }
    }
}

// ---------------------------------------------------------------- relabelling

XlsxMetrics formatted(std::string format, std::string parser, bool drawing = false) {
    // One visible sheet with a 2 by 2 block, which fits on a single page under the default
    // profile.
    SheetMetrics s{"S", "visible", 1, 1, 0, 0};
    s.layout.populated = s.layout.visible_populated = layout::Rect{1, 1, 2, 2};
    // With this reason set, the cell layout refuses the sheet and standard_route has to turn to
    // the grid.
    if (drawing) s.layout.unavailable.emplace(layout::kDrawings);
    return *XlsxMetrics::from_sheets(std::move(format), std::move(parser), {s}, {});
}

// Stands for a successful read that left one message. The tests use "note" to see that the
// reader's messages are kept and come first.
WorkbookOutcome read_of(XlsxMetrics metrics) { return WorkbookOutcome{std::move(metrics), Status::Ok, {"note"}}; }

// The pages come from the same cell layout for each format. What changes is the record: method,
// version, profile and limitations are rewritten for XLSB and ODS, and some formats add a note of
// their own.
TEST(XlsxRelabelling, XlsbAndOdsStandardPages) {
    pages::SpreadsheetProfile print;
    auto xlsb = standard_route(read_of(formatted("XLSB", "quillmere-biff12/1")), print, fresh());
    ASSERT_TRUE(xlsb.outcome.page_count);
    const pages::PageCount& b = *xlsb.outcome.page_count;
    EXPECT_EQ(b.method, "xlsb-cell-geometry");
    EXPECT_EQ(b.method_version, "quillmere-xlsb-standard/2");
    EXPECT_EQ(b.basis, pages::PageBasis::Estimated);
    EXPECT_EQ(b.pages, 1u);
    EXPECT_EQ(b.limitations.size(), 5u);
    EXPECT_EQ(*b.profile.get("columnFont")->as_string(), "Calibri 11 style; explicit 7px/8px references at 96dpi");
    EXPECT_EQ(*b.profile.get("comparisonMaximumDigitWidthPixels")->as_u64(), 8u);
    EXPECT_EQ(*b.profile.get("kind")->as_string(), "spreadsheet");
    EXPECT_EQ(*b.supporting.get("parserVersion")->as_string(), "quillmere-biff12/1");
    EXPECT_TRUE(b.supporting.get("sheets"));
    EXPECT_EQ(xlsb.outcome.messages, (Strings{"note", std::string(kXlsbStandardNote)}));

    auto ods = standard_route(read_of(formatted("ODS", "quillmere-ods/1")), print, fresh());
    ASSERT_TRUE(ods.outcome.page_count);
    const pages::PageCount& o = *ods.outcome.page_count;
    EXPECT_EQ(o.method, "ods-cell-geometry");
    EXPECT_EQ(o.method_version, "quillmere-ods-standard/1");
    EXPECT_EQ(o.limitations.size(), 3u);
    // Comparing the whole text also catches keys that are added or lost. Compared with the plain
    // cell layout profile, this one has its own columnFont and adds defaultRowHeightPoints,
    // emptyPageBands and format.
    EXPECT_EQ(json::to_text(o.profile),
              R"({"columnFont":"ODF absolute saved widths; 48pt fallback","defaultRowHeightPoints":15,)"
              R"("emptyPageBands":"retain","format":"ODS","includeHidden":false,"kind":"spreadsheet",)"
              R"("marginPoints":72,"paperHeightPoints":792,"paperWidthPoints":612,"savedPrintLayout":false,)"
              R"("scalePercent":100,"version":1})");
    EXPECT_EQ(*o.supporting.get("format")->as_string(), "ODS");
    // ODS adds no note, so only the reader's message remains.
    EXPECT_EQ(ods.outcome.messages, Strings{"note"});

    // The grid is never relabelled and carries no format note.
    auto grid = standard_route(read_of(formatted("XLSB", "quillmere-biff12/1", true)), print, fresh());
    ASSERT_TRUE(grid.outcome.page_count);
    EXPECT_EQ(grid.outcome.page_count->method, "spreadsheet-standard-grid");
    EXPECT_EQ(grid.outcome.messages.size(), 2u);

    // No pages at all: the format's note follows the reasons.
    pages::SpreadsheetProfile saved_layout;
    // The grid accepts Standard pages only. Asking for the saved layout therefore closes the
    // fallback, while the drawing closes the cell layout, and no method is left.
    saved_layout.saved_print_layout = true;
    auto none = standard_route(read_of(formatted("XLS", "quillmere-biff8/1+x-1", true)), saved_layout, fresh());
    EXPECT_FALSE(none.outcome.page_count);
    EXPECT_EQ(none.outcome.messages,
              (Strings{"note",
                       "Spreadsheet pages unavailable: Drawing and embedded-object print extents are unavailable; "
                       "Standard grid fallback requires Standard pages",
                       std::string(kXlsPagesUnavailable)}));
}

}  // namespace
}  // namespace quillmere::xlsx::counting
