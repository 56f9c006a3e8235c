/*
 * Checks that per-sheet counts are summed into workbook metrics, written as JSON and read back.
 * from_sheets builds the totals and refuses a sum beyond 64 bits, to_json writes the record and
 * from_json decodes it with exact error texts. The round trip ties the three together.
 */
#include "xlsx/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace quillmere {
namespace {

using xlsx::Chartsheet;
using xlsx::SheetMetrics;
using xlsx::XlsxMetrics;

// A text that does not parse is recorded as a failure and yields a default value, so the calling
// test can go on.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

TEST(XlsxMetrics, OneEmptyWorksheetWritesSortedWithoutFormat) {
    auto m = XlsxMetrics::from_sheets(std::nullopt, std::nullopt, {SheetMetrics{"Sheet1", "visible"}}, {});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->worksheet_count, 1u);
    EXPECT_EQ(m->chartsheet_count, 0u);
    EXPECT_EQ(json::to_string(m->to_json()),
              R"({"chartsheetCount":0,"chartsheets":[],"formulaCells":0,"hiddenPopulatedCells":0,"populatedCells":0,)"
              R"("populatedRows":0,"sheets":[{"formulaCells":0,"hiddenPopulatedCells":0,"name":"Sheet1",)"
              R"("populatedCells":0,"populatedRows":0,"visibility":"visible"}],"worksheetCount":1})");
}

TEST(XlsxMetrics, SumsOverSheetsAndRoundTripsLargeCounts) {
    // 2^53 + 1 is the first whole number a double cannot hold, so a count passing through floating
    // point would come back changed.
    const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
    auto m = XlsxMetrics::from_sheets("XLSB", "quillmere-biff12/1",
                                      {SheetMetrics{"A", "visible", 3, 1, 2, 0}, SheetMetrics{"B", "hidden", big, 2, 0, big}},
                                      {Chartsheet{"Chart1", "veryHidden"}});
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->populated_cells, big + 3);
    EXPECT_EQ(m->populated_rows, 3u);
    EXPECT_EQ(m->formula_cells, 2u);
    EXPECT_EQ(m->hidden_populated_cells, big);
    EXPECT_EQ(m->chartsheet_count, 1u);
    const std::string text = json::to_string(m->to_json());
    // The sum is 9007199254740992 + 1 + 3, written digit for digit.
    EXPECT_NE(text.find(R"("populatedCells":9007199254740996)"), std::string::npos) << text;
    auto back = XlsxMetrics::from_json(parsed(text));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(*back, *m);

    // The greatest 64-bit count plus 1 would wrap to 0, so the sum is refused.
    auto overflow = XlsxMetrics::from_sheets(std::nullopt, std::nullopt,
                                             {SheetMetrics{"A", "visible", UINT64_MAX}, SheetMetrics{"B", "visible", 1}}, {});
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error(), "Workbook metric overflow");
}

// Stored records read back as the worker decodes them.
TEST(XlsxMetrics, ReadingStoredRecords) {
    const std::string counts =
        R"("worksheetCount":3,"populatedCells":1,"populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0,"chartsheetCount":0)";
    const std::string sheet =
        R"({"name":"S","visibility":"","populatedCells":1,"populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0,"extra":1})";
    struct Case {
        std::string text;
        const char* error;  // nullptr: accepted
    };
    // Unknown fields and a null or absent format are accepted. A list of the wrong type is
    // reported as missing. A format of the wrong type is reported although the counts are absent
    // too, so types are checked before missing fields are.
    const Case cases[] = {
        {"{" + counts + R"(,"sheets":[)" + sheet + R"(],"chartsheets":[],"format":null,"more":true})", nullptr},
        {"{" + counts + R"(,"sheets":[],"chartsheets":[]})", nullptr},
        {"{" + counts + R"(,"sheets":[]})", "Missing chartsheets"},
        {"{" + counts + R"(,"sheets":{},"chartsheets":[]})", "Missing worksheets"},
        {"5", "missing field `worksheetCount`"},
        {R"({"format":7})", "invalid type: integer `7`, expected a string"},
        {R"({"worksheetCount":null})", "invalid type: null, expected u64"},
        {R"({"worksheetCount":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {"{" + counts + R"(,"sheets":[{"name":"S","visibility":"visible"}],"chartsheets":[]})",
         "missing field `populatedCells`"},
        {"{" + counts + R"(,"sheets":[],"chartsheets":[{"name":"C"}]})", "missing field `visibility`"},
    };
    for (const Case& c : cases) {
        auto m = XlsxMetrics::from_json(parsed(c.text));
        if (c.error == nullptr) {
            // The streamed message is evaluated when the check fails, so error() is not called on
            // a good result.
            EXPECT_TRUE(m.ok()) << c.text << ": " << m.error().message;
        } else {
            ASSERT_FALSE(m.ok()) << c.text;
            EXPECT_EQ(m.error().message, c.error) << c.text;
        }
    }
    auto first = XlsxMetrics::from_json(parsed(cases[0].text));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->worksheet_count, 3u);  // counts are not compared with the lists
    EXPECT_EQ(first->format, std::nullopt);
    ASSERT_EQ(first->sheets.size(), 1u);
    // The empty visibility is kept as text and not checked against known words.
    EXPECT_EQ(first->sheets[0].visibility, "");
}

}  // namespace
}  // namespace quillmere
