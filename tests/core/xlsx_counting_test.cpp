/*
 * Checks how workbook tabs become an assigned page count and how such a count is judged later. The
 * tabs are taken from the metrics, narrowed by a sheet selection and turned into a count that
 * carries its own tab list and profile. `validate_count` tests that count against itself,
 * `validate_record` against the inventory stored beside it, and `validate_selection` tests a
 * selection against saved metrics alone. Most refusal tests start from one valid value, copy it,
 * change it and expect one exact error. The last test shows that the entry function rejects a bad
 * profile before it needs the file.
 */
#include "xlsx/counting.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "control.h"
#include "base/json.h"
#include "pages.h"
#include "support/stops.h"

namespace quillmere {
namespace {

using office_render::SheetSelection;
using pages::SpreadsheetCountingProfile;
using xlsx::counting::Tab;

// Bad JSON in a test is reported but does not stop it: the caller gets a null value, since the
// function has to return something.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

Tab sheet(std::string name, std::string visibility = "visible") {
    return Tab{std::move(name), "worksheet", std::move(visibility)};
}

// Reduces tabs to their names in the order given, so that comparisons cover the order as well as
// the choice.
std::vector<std::string> names(const std::vector<Tab>& tabs) {
    std::vector<std::string> out;
    for (const Tab& t : tabs) out.push_back(t.name);
    return out;
}

// A workbook with two worksheets (one hidden) and a very hidden chart sheet.
xlsx::XlsxMetrics workbook(std::optional<std::string> parser_version = std::nullopt) {
    // Neither format nor parser version is given here by default. The assignment test shows
    // `quillmere-xlsx/1` for such a workbook, so that is what an absent version is read as.
    auto m = xlsx::XlsxMetrics::from_sheets(
        std::nullopt, std::move(parser_version),
        {xlsx::SheetMetrics{"Data", "visible", 4, 2, 1, 0}, xlsx::SheetMetrics{"Summary", "hidden"}},
        {xlsx::Chartsheet{"Chart", "veryHidden"}});
    EXPECT_TRUE(m.ok());
    return *m;
}

// Version 1 with the given selection, the profile that the assignment and validation tests rely
// on.
SpreadsheetCountingProfile per_tab(SheetSelection sheets) {
    return SpreadsheetCountingProfile::one_page_per_tab(1, std::move(sheets));
}

// The record a scan stores for a tab assignment of `workbook()`.
json::Value stored_record(const pages::PageCount& count) {
    // Members are created as they are assigned, including the nested `metrics`. The count is
    // stored in the record too, although `validate_record` also receives it as an argument of its
    // own.
    json::Value record = json::Value::object();
    record["recordType"] = "file";
    record["relativePath"] = "book.xlsx";
    record["status"] = "ok";
    record["metrics"]["pdfPages"] = nullptr;
    record["metrics"]["xlsx"] = workbook().to_json();
    record["pageCount"] = count.to_json_value();
    return record;
}

TEST(XlsxCounting, SupportsAndSourceFormat) {
    // Letter case is ignored, the last extension decides, and the member after `!/` is judged in
    // an archive path.
    for (const char* yes : {"Report.XLSX", "a.xlsm", "b.xlsb", "archive.tar.xls", "c.ODS", "z.zip!/d.xlsx"}) {
        EXPECT_TRUE(xlsx::supports(yes)) << yes;
    }
    // An extension needs a name before it (`.xlsx` fails) and must match in full and at the very
    // end.
    for (const char* no : {".xlsx", "a.csv", "xlsx", "a.xlsx.bak", "a.xlsxx", ""}) EXPECT_FALSE(xlsx::supports(no)) << no;

    EXPECT_EQ(xlsx::counting::source_format("Book.XLSM"), "xlsm");
    EXPECT_EQ(xlsx::counting::source_format("dir/book.xlsx"), "xlsx");
    // The narrower of the two functions: `.xls` is a supported spreadsheet, yet it has no source
    // format, which is why `assign` refuses it further down.
    EXPECT_EQ(xlsx::counting::source_format("book.xls"), std::nullopt);
    EXPECT_EQ(xlsx::counting::source_format(".xlsx"), std::nullopt);
}

TEST(XlsxCounting, SelectAdmitsTabsInTabOrder) {
    const std::vector<Tab> tabs = xlsx::counting::tabs(workbook());
    // Worksheets come first and chart sheets follow; hidden tabs are in the list as well, with
    // their visibility kept for the selection to judge.
    EXPECT_EQ(tabs, (std::vector<Tab>{sheet("Data"), sheet("Summary", "hidden"), Tab{"Chart", "chartsheet", "veryHidden"}}));

    auto all = xlsx::counting::select(tabs, SheetSelection::all());
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(*all, tabs);
    auto visible = xlsx::counting::select(tabs, SheetSelection::visible());
    ASSERT_TRUE(visible.ok());
    // Both grades of hiding are left out: `hidden` on Summary and `veryHidden` on Chart.
    EXPECT_EQ(names(*visible), (std::vector<std::string>{"Data"}));
    auto none = xlsx::counting::select({sheet("A", "hidden"), sheet("B", "veryHidden")}, SheetSelection::visible());
    ASSERT_TRUE(none.ok());
    // Choosing from a workbook without visible tabs succeeds with an empty list; it becomes a
    // count of 0 pages, not an error.
    EXPECT_TRUE(none->empty());

    const std::vector<Tab> three = {sheet("Data"), sheet("Summary"), sheet("Notes")};
    // Names match without regard to case, and the result follows the workbook, not the request:
    // asking for `summary`, `Data` gives `Data`, `Summary`, in the workbook's spelling.
    auto named = xlsx::counting::select(three, SheetSelection::named({"summary", "Data"}));
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(names(*named), (std::vector<std::string>{"Data", "Summary"}));
    // Lower-case forms that differ (sharp s, double s) stay distinct.
    auto sharp = xlsx::counting::select({sheet("Stra\xc3\x9f" "e"), sheet("STRASSE")}, SheetSelection::named({"strasse"}));
    ASSERT_TRUE(sharp.ok());
    // Lower-casing leaves the sharp s alone, so `strasse` matches one tab and the two names do not
    // count as duplicates.
    EXPECT_EQ(names(*sharp), (std::vector<std::string>{"STRASSE"}));
}

// An invalid inventory is refused whatever the selection asks for, so a bad tab cannot slip
// through because it would not have been chosen.
TEST(XlsxCounting, SelectRefusals) {
    std::vector<Tab> many;
    // One tab more than the 1,024 allowed, with different names so that the duplicate rule does
    // not apply.
    for (int i = 0; i < 1025; ++i) many.push_back(sheet("S" + std::to_string(i)));
    struct Case {
        std::vector<Tab> tabs;
        SheetSelection selection;
        std::string_view error;
    };
    // Duplicates are found beyond ASCII too: the second case pairs Ä with ä. The bytes `c2 85` are
    // U+0085, a control character outside ASCII, refused like the tab character before it.
    // Visibility words must match in case, so `Visible` fails.
    const Case cases[] = {
        {{sheet("Sheet1"), sheet("SHEET1")}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet("\xc3\x84pfel"), sheet("\xc3\xa4PFEL")}, SheetSelection::visible(), xlsx::counting::kInventoryInvalid},
        {many, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet("")}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet(std::string(1025, 'x'))}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet("a\tb")}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet("a\xc2\x85" "b")}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet("A", "Visible")}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{Tab{"A", "dialogsheet", "visible"}}, SheetSelection::all(), xlsx::counting::kInventoryInvalid},
        {{sheet("A")}, SheetSelection::named({"B"}), xlsx::counting::kSelectedTabAbsent},
    };
    for (const Case& c : cases) {
        auto r = xlsx::counting::select(c.tabs, c.selection);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    // The table above holds its own copy of `many`. With one tab removed and a name of 1,024
    // bytes, both limits are met exactly and at once, and the list is accepted.
    many.pop_back();
    many.back().name = std::string(1024, 'x');
    EXPECT_TRUE(xlsx::counting::select(many, SheetSelection::all()).ok());
}

// Follows one assignment from the workbook to the stored text and back, then tries the cases that
// give no pages or no count.
TEST(XlsxCounting, AssignBuildsAValidCount) {
    std::vector<std::string> messages;
    auto count = xlsx::counting::assign("Book.XLSX", workbook(), per_tab(SheetSelection::all()), messages);
    ASSERT_TRUE(count.has_value());
    EXPECT_TRUE(messages.empty());
    // One page for each of the three tabs, the chart sheet and the hidden sheet included, because
    // the selection is `all`.
    EXPECT_EQ(count->pages, 3u);
    EXPECT_EQ(count->basis, pages::PageBasis::Assigned);
    // The exact text is compared, with members in alphabetical order. The format is in lower case
    // although the path says `XLSX`.
    EXPECT_EQ(json::to_string(count->supporting),
              R"({"measurementAvailable":false,"measurementReason":"tabRule","parserVersion":"quillmere-xlsx/1",)"
              R"("sourceFormat":"xlsx","tabs":[{"kind":"worksheet","name":"Data","visibility":"visible"},)"
              R"({"kind":"worksheet","name":"Summary","visibility":"hidden"},)"
              R"({"kind":"chartsheet","name":"Chart","visibility":"veryHidden"}]})");
    // The profile wraps the counting profile under a kind of its own; `is_tab_count` recognises a
    // count by this kind.
    EXPECT_EQ(json::to_string(count->profile),
              R"({"countingProfile":{"mode":"onePagePerTab","sheets":{"kind":"all"},"version":1},)"
              R"("kind":"spreadsheetTabAssignment","version":1})");
    EXPECT_TRUE(xlsx::counting::is_tab_count(*count));
    EXPECT_EQ(xlsx::counting::validate_count(*count), std::nullopt);
    // The general check has to accept the count as well, not just the tab rules.
    EXPECT_EQ(count->validate(), std::nullopt);
    // Written and read back, it still validates.
    auto back = pages::PageCount::from_json_text(count->to_json_text());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(xlsx::counting::validate_count(*back), std::nullopt);

    // No visible tab: 0 pages, which validates too.
    auto hidden = xlsx::XlsxMetrics::from_sheets(std::nullopt, "x/1", {xlsx::SheetMetrics{"H", "hidden"}}, {});
    // The selection leaves nothing, but there is still a count: 0 pages differs from having no
    // count at all.
    auto empty = xlsx::counting::assign("b.xlsm", *hidden, per_tab(SheetSelection::visible()), messages);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->pages, 0u);
    EXPECT_EQ(xlsx::counting::validate_count(*empty), std::nullopt);

    // A refusal returns no count and adds one message. The calls that succeeded added none, so the
    // list below holds exactly these two, in call order.
    EXPECT_FALSE(xlsx::counting::assign("b.xls", workbook(), per_tab(SheetSelection::all()), messages));
    EXPECT_FALSE(xlsx::counting::assign("b.xlsx", workbook(), per_tab(SheetSelection::named({"Gone"})), messages));
    EXPECT_EQ(messages, (std::vector<std::string>{std::string(xlsx::counting::kMethodUnavailable),
                                                  "Tab assignment unavailable: A selected tab is absent from the workbook"}));
}

// Either sign is enough, the method name or the kind in the profile, so changing one of them does
// not take a count out of the tab rules.
TEST(XlsxCounting, IsTabCountByMethodOrProfileKind) {
    pages::PageCount c;
    c.method = "spreadsheet-tab-assignment";
    EXPECT_TRUE(xlsx::counting::is_tab_count(c));
    c.method = "pdf-document";
    EXPECT_FALSE(xlsx::counting::is_tab_count(c));
    // The method is still `pdf-document` here; the kind alone decides.
    c.profile = parsed(R"({"kind":"spreadsheetTabAssignment"})");
    EXPECT_TRUE(xlsx::counting::is_tab_count(c));
    // The kind has to be the string itself; an array that contains it does not count.
    c.profile = parsed(R"({"kind":["spreadsheetTabAssignment"]})");
    EXPECT_FALSE(xlsx::counting::is_tab_count(c));
}

TEST(XlsxCounting, ValidateCountRefusals) {
    std::vector<std::string> messages;
    // The visible selection yields one tab, Data, and 1 page. The cases below depend on that:
    // adding a tab means setting the pages to 2.
    const pages::PageCount good =
        *xlsx::counting::assign("book.xlsx", workbook(), per_tab(SheetSelection::visible()), messages);
    ASSERT_EQ(xlsx::counting::validate_count(good), std::nullopt);

    struct Case {
        const char* what;
        std::function<void(pages::PageCount&)> change;
        std::string_view error;
    };
    // The errors differ by what is wrong: the form of the profile, the form of the facts, the
    // embedded profile, the agreement between them, or the tab list itself.
    const Case cases[] = {
        {"profile with an extra member", [](auto& c) { c.profile["extra"] = 1; }, xlsx::counting::kInvalidTabProfile},
        {"profile not an object", [](auto& c) { c.profile = json::Value("x"); }, xlsx::counting::kInvalidTabProfile},
        {"facts without tabs", [](auto& c) { c.supporting.as_object()->erase("tabs"); }, xlsx::counting::kInvalidTabFacts},
        {"embedded profile version 2", [](auto& c) { c.profile["countingProfile"]["version"] = 2; },
         pages::kUseCountingProfile1},
        {"embedded estimate profile",
         [](auto& c) { c.profile["countingProfile"] = parsed(R"({"mode":"estimate","version":1})"); },
         xlsx::counting::kTabRouteDiffers},
        {"source format in capitals", [](auto& c) { c.supporting["sourceFormat"] = "XLSX"; },
         xlsx::counting::kInconsistentProvenance},
        {"pages differ from tabs", [](auto& c) { c.pages = 2; }, xlsx::counting::kInconsistentProvenance},
        {"limitation twice", [](auto& c) { c.limitations.push_back(c.limitations[0]); },
         xlsx::counting::kInconsistentProvenance},
        {"other method", [](auto& c) { c.method = "spreadsheet-cell-layout"; }, xlsx::counting::kInconsistentProvenance},
        {"estimated basis", [](auto& c) { c.basis = pages::PageBasis::Estimated; },
         xlsx::counting::kInconsistentProvenance},
        {"measurement available", [](auto& c) { c.supporting["measurementAvailable"] = true; },
         xlsx::counting::kInconsistentProvenance},
        {"empty parser version", [](auto& c) { c.supporting["parserVersion"] = ""; },
         xlsx::counting::kInconsistentProvenance},
        {"parser version of 257 bytes", [](auto& c) { c.supporting["parserVersion"] = std::string(257, 'v'); },
         xlsx::counting::kInconsistentProvenance},
        {"a hidden tab under a visible selection",
         [](auto& c) {
             // Pages are raised together with the tab list, so the two agree and the fault left
             // over is a hidden tab that a visible selection would not have admitted.
             c.pages = 2;
             c.supporting["tabs"].push_back(parsed(R"({"name":"H","kind":"worksheet","visibility":"hidden"})"));
         },
         xlsx::counting::kInconsistentProvenance},
        {"duplicate tab names",
         [](auto& c) {
             // Pages agree with the tabs again, but `DATA` equals `Data` when case is ignored. The
             // list itself is then invalid, and this is reported in place of the inconsistency.
             c.pages = 2;
             c.supporting["tabs"].push_back(parsed(R"({"name":"DATA","kind":"worksheet","visibility":"visible"})"));
         },
         xlsx::counting::kInventoryInvalid},
    };
    for (const Case& c : cases) {
        pages::PageCount changed = good;
        c.change(changed);
        // Even the damaged counts are still taken for tab counts, as one of the two signs remains
        // in each. Otherwise a changed method or profile would be a way round the tab rules.
        EXPECT_TRUE(xlsx::counting::is_tab_count(changed)) << c.what;
        EXPECT_EQ(xlsx::counting::validate_count(changed), std::optional<std::string>(c.error)) << c.what;
    }
    // A count whose method differs but whose profile kind says tab assignment
    // is judged as one.
    pages::PageCount other = good;
    // Goes through the general `validate()`, which must pass the count on to the tab rules on the
    // strength of its profile kind.
    other.method = "my-method";
    EXPECT_EQ(other.validate(), std::optional<std::string>(xlsx::counting::kInconsistentProvenance));
}

TEST(XlsxCounting, ValidateRecordAgainstItsInventory) {
    std::vector<std::string> messages;
    // All three tabs are assigned, so the saved inventory must match the tab list of the count in
    // full.
    const pages::PageCount count = *xlsx::counting::assign("book.xlsx", workbook(), per_tab(SheetSelection::all()), messages);
    const json::Value good = stored_record(count);
    EXPECT_EQ(xlsx::counting::validate_record(good, count, "book.xlsx"), std::nullopt);
    // The format is taken from the member inside the archive, without regard to case.
    EXPECT_EQ(xlsx::counting::validate_record(good, count, "a.zip!/Book.XLSX"), std::nullopt);

    struct Case {
        const char* what;
        std::function<void(json::Value&)> change;
        std::string path;
        std::string_view error;
    };
    // A record that disagrees with its count gives the mismatch error, whereas an inventory that
    // is absent, ambiguous or at odds with its own total gives an error of its own.
    const Case cases[] = {
        {"status not ok", [](auto& r) { r["status"] = "timeout"; }, "book.xlsx", xlsx::counting::kInventoryMismatch},
        {"PDF pages beside the workbook", [](auto& r) { r["metrics"]["pdfPages"] = 3; }, "book.xlsx",
         xlsx::counting::kInventoryMismatch},
        {"media beside the workbook", [](auto& r) { r["metrics"]["media"] = json::Value::object(); }, "book.xlsx",
         xlsx::counting::kInventoryMismatch},
        {"path of another format", [](auto&) {}, "book.xlsm", xlsx::counting::kInventoryMismatch},
        {"other parser version", [](auto& r) { r["metrics"]["xlsx"]["parserVersion"] = "quillmere-xlsx/2"; },
         "book.xlsx", xlsx::counting::kInventoryMismatch},
        {"format of another kind", [](auto& r) { r["metrics"]["xlsx"]["format"] = "XLSB"; }, "book.xlsx",
         xlsx::counting::kInventoryMismatch},
        {"inventory grew",
         [](auto& r) {
             // The list and its total both go to 3, so the saved inventory is consistent in itself
             // and fails only against the count. The next case raises the total alone and gets the
             // other error.
             r["metrics"]["xlsx"]["sheets"].push_back(
                 parsed(R"({"name":"New","visibility":"visible","populatedCells":0,"populatedRows":0,"formulaCells":0,"hiddenPopulatedCells":0})"));
             r["metrics"]["xlsx"]["worksheetCount"] = 3;
         },
         "book.xlsx", xlsx::counting::kInventoryMismatch},
        {"count differs from the list", [](auto& r) { r["metrics"]["xlsx"]["worksheetCount"] = 3; }, "book.xlsx",
         xlsx::counting::kInventoryCountDiffers},
        {"no metrics", [](auto& r) { r["metrics"] = nullptr; }, "book.xlsx", xlsx::counting::kLacksInventory},
        {"ambiguous saved inventory", [](auto& r) { (*r["metrics"]["xlsx"]["sheets"].as_array())[1]["name"] = "DATA"; },
         "book.xlsx", xlsx::counting::kInventoryInvalid},
    };
    for (const Case& c : cases) {
        json::Value changed = good;
        c.change(changed);
        EXPECT_EQ(xlsx::counting::validate_record(changed, count, c.path), std::optional<std::string>(c.error)) << c.what;
    }
    json::Value with_format = good;
    // The workbook was stored without a format; stating the matching one is accepted too, while
    // `XLSB` in the table above is not.
    with_format["metrics"]["xlsx"]["format"] = "XLSX";
    EXPECT_EQ(xlsx::counting::validate_record(with_format, count, "book.xlsx"), std::nullopt);

    pages::PageCount inconsistent = count;
    // 1 page for three tabs: the count is refused on its own facts although the record is sound.
    inconsistent.pages = 1;
    EXPECT_EQ(xlsx::counting::validate_record(good, inconsistent, "book.xlsx"),
              std::optional<std::string>(xlsx::counting::kInconsistentProvenance));
}

TEST(XlsxCounting, ValidateSelectionOfSavedInventory) {
    const json::Value metrics = workbook().to_json();
    // Named selection reaches chart sheets and very hidden tabs as well, and again ignores case.
    EXPECT_EQ(xlsx::counting::validate_selection(metrics, SheetSelection::named({"chart"})), std::nullopt);
    EXPECT_EQ(xlsx::counting::validate_selection(metrics, SheetSelection::named({"Other"})),
              std::optional<std::string>(xlsx::counting::kSelectedTabAbsent));
    struct Case {
        const char* metrics;
        std::string_view error;
    };
    // A missing list means there is no inventory, while a missing or negative total means the
    // count differs. A visibility that is not a string is reported as missing, but an unknown word
    // makes the inventory invalid.
    const Case cases[] = {
        {R"({"worksheetCount":0,"sheets":[],"chartsheetCount":0})", xlsx::counting::kLacksInventory},
        {R"({"sheets":[],"chartsheets":[],"chartsheetCount":0})", xlsx::counting::kInventoryCountDiffers},
        {R"({"worksheetCount":-1,"sheets":[],"chartsheets":[],"chartsheetCount":0})", xlsx::counting::kInventoryCountDiffers},
        {R"({"worksheetCount":1,"sheets":[{"visibility":"visible"}],"chartsheets":[],"chartsheetCount":0})",
         xlsx::counting::kTabNameMissing},
        {R"({"worksheetCount":1,"sheets":[{"name":"A","visibility":1}],"chartsheets":[],"chartsheetCount":0})",
         xlsx::counting::kTabVisibilityMissing},
        {R"({"worksheetCount":1,"sheets":[{"name":"A","visibility":"shown"}],"chartsheets":[],"chartsheetCount":0})",
         xlsx::counting::kInventoryInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(xlsx::counting::validate_selection(parsed(c.metrics), SheetSelection::all()),
                  std::optional<std::string>(c.error))
            << c.metrics;
    }
}

// The path does not exist, so a message about the profile proves that the profile is checked
// before the file is opened.
TEST(XlsxCounting, EntryValidatesTheProfileBeforeOpening) {
    const control::ScanControl scan("xlsx-entry");
    const auto work = testing::without_deadline(scan);
    const pages::SpreadsheetProfile print;

    // Version 2 of the estimate mode; the version is refused even though the mode is known.
    auto invalid = xlsx::counting::count_with_counting_profile("/nonexistent/book.xlsx", work, print,
                                                               SpreadsheetCountingProfile::estimate(2));
    EXPECT_EQ(invalid.outcome.status, scan::Status::Unsupported);
    EXPECT_EQ(invalid.outcome.messages, (std::vector<std::string>{"Use spreadsheet counting profile 1"}));
    // A refusal at this point leaves both the count and the metrics empty, as nothing has been
    // read.
    EXPECT_FALSE(invalid.outcome.page_count);
    EXPECT_FALSE(invalid.metrics);

    // `A` and `a` are not distinct, since tab names are compared without regard to case.
    auto bad_names = xlsx::counting::count_with_counting_profile("/nonexistent/book.xlsx", work, print,
                                                             per_tab(SheetSelection::named({"A", "a"})));
    EXPECT_EQ(bad_names.outcome.status, scan::Status::Unsupported);
    EXPECT_EQ(bad_names.outcome.messages, (std::vector<std::string>{"Select 1–256 distinct valid sheet names"}));
}

}  // namespace
}  // namespace quillmere
