// Paging one saved record's worksheets, chart sheets and diagnostics.
#include <gtest/gtest.h>

#include "saved/details.h"
#include "saved/query_fixture.h"

namespace quillmere::saved::details {
namespace {

using namespace qfix;

// Stores seven records in a saved scan, overwrites the payloads of three of them with lists the
// record rules refuse, and reads the result through Reader::details. Queries are JSON text, so a
// case covers parsing as well as paging. One test compares totals, reported totals, item counts
// and next offsets; the other compares refusals. The damage has to follow the build, because
// validate_record refuses those payloads. Record numbers in the queries are positions in
// detail_records, counted from 1.
DetailQuery detail(std::string_view text) {
    auto q = DetailQuery::from_json_text(text);
    EXPECT_TRUE(q.ok()) << text << ": " << (q.ok() ? "" : q.error().message);
    return q.ok() ? std::move(q).value() : DetailQuery{};
}

std::vector<json::Value> detail_records() {
    // Two worksheets are stored while worksheetCount says 3, so record 1 pages with total 2 and
    // reported total 3: the total counts the list, the reported total repeats the record's own
    // figure.
    json::Value declared = workbook("book.xlsx", 10, 2, 1);
    declared["metrics"]["xlsx"]["worksheetCount"] = json::Value(3);
    json::Value warned = pdf("warned.pdf", 1);
    // With 250 warnings, a query without a limit returns 100 items and next offset 100, which pins
    // the default page size.
    for (int i = 0; i < 250; ++i) warned["warnings"].push_back(json::Value("warning " + std::to_string(i)));
    json::Value null_sheets = workbook("null.xlsx", 1);
    // A null list reads as empty: record 4 pages with total 0 while its worksheetCount still
    // reports 2.
    null_sheets["metrics"]["xlsx"]["sheets"] = json::Value();
    return {declared, warned, pdf("plain.pdf", 1), null_sheets, workbook("object.xlsx", 1),
            workbook("case.xlsx", 1, 1, 0), workbook("bare.xlsx", 1, 0, 1)};
}

// Records 5 to 7 with lists that the record rules refuse, stored behind the
// store's back as a document written before those rules holds them: the
// details read pages them with the same rules.
void damage_lists(const fs::path& doc) {
    json::Value object_sheets = workbook("object.xlsx", 1);
    object_sheets["metrics"]["xlsx"]["sheets"] = parse(R"({"name":"S"})");
    json::Value bad_visibility = workbook("case.xlsx", 1, 1, 0);
    bad_visibility["metrics"]["xlsx"]["sheets"].as_array()->at(0)["visibility"] = json::Value("VeryHidden");
    json::Value bare = workbook("bare.xlsx", 1, 0, 1);
    // This sheet has no cell counts, so the worksheets of record 7 are refused, yet its one chart
    // sheet still pages: a read checks the section it is asked for.
    bare["metrics"]["xlsx"]["sheets"].push_back(parse(R"({"name":"Bare","visibility":"veryHidden"})"));
    std::int64_t seq = 5;
    for (const json::Value& r : {object_sheets, bad_visibility, bare}) {
        // If the rules came to accept one of these payloads, the refusals expected later would
        // lose their cause; this check fails first.
        EXPECT_FALSE(validate_record(r).ok());
        fixture::corrupt_payload(doc, seq++, json::to_string(r));
    }
}

TEST(SavedDetails, PagesTheListsOfOneRecord) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    fixture::build_scan(doc, detail_records());
    damage_lists(doc);
    auto opened = Reader::open(doc);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    Reader& r = *opened;
    struct Case {
        std::string_view query;
        std::uint64_t total;
        std::optional<std::uint64_t> reported;
        std::size_t items;
        std::optional<std::uint64_t> next;
    };
    // A page holds what is left after the offset, cut at the limit: offset 200 of 250 with limit
    // 100 gives 50 items and no next offset. Offset 300 is past the end and gives an empty page,
    // not an error. A query may also be an array in field order, and a section an object with a
    // null value.
    const Case cases[] = {
        {R"({"recordIndex":1})", 2, 3, 2, std::nullopt},
        {R"({"recordIndex":1,"section":"chartsheets"})", 1, 1, 1, std::nullopt},
        {R"({"recordIndex":1,"section":"diagnostics"})", 0, 0, 0, std::nullopt},
        {R"({"recordIndex":2,"section":"diagnostics","offset":200,"limit":100})", 250, 250, 50, std::nullopt},
        {R"({"recordIndex":2,"section":"diagnostics"})", 250, 250, 100, 100},
        {R"({"recordIndex":2,"section":"diagnostics","offset":300})", 250, 250, 0, std::nullopt},
        {R"({"recordIndex":2,"section":"diagnostics","limit":1000})", 250, 250, 250, std::nullopt},
        {R"({"recordIndex":3})", 0, std::nullopt, 0, std::nullopt},
        {R"({"recordIndex":4})", 0, 2, 0, std::nullopt},
        {R"({"recordIndex":7,"section":"chartsheets"})", 1, 1, 1, std::nullopt},
        {R"([2,"diagnostics",249])", 250, 250, 1, std::nullopt},
        {R"({"recordIndex":1,"section":{"chartsheets":null}})", 1, 1, 1, std::nullopt},
    };
    for (const Case& c : cases) {
        auto page = r.details(detail(c.query));
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        EXPECT_EQ(page->total, c.total) << c.query;
        EXPECT_EQ(page->reported_total, c.reported) << c.query;
        EXPECT_EQ(page->records.size(), c.items) << c.query;
        EXPECT_EQ(page->next_offset, c.next) << c.query;
    }
    auto tail = r.details(detail(R"({"recordIndex":2,"section":"diagnostics","offset":248})"));
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->to_json_text(), R"({"recordIndex":2,"section":"diagnostics","total":250,"reportedTotal":250,)"
                                    R"("nextOffset":null,"records":["warning 248","warning 249"]})");
    auto sheets = r.details(detail(R"({"recordIndex":1,"limit":1,"offset":1})"));
    ASSERT_TRUE(sheets.ok());
    EXPECT_EQ(json::to_string(sheets->records.at(0)),
              R"({"formulaCells":0,"hiddenPopulatedCells":0,"name":"Sheet2","populatedCells":1,"populatedRows":1,)"
              R"("visibility":"visible"})");
}

TEST(SavedDetails, RefusesBadRequestsAndBadStoredLists) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    fixture::build_scan(doc, detail_records());
    damage_lists(doc);
    fixture::corrupt_payload(doc, 3, R"({"metrics":{"pdfPages":1},"recordType":"file","relativePath":"plain.pdf",)"
                                     R"("status":"ok","warnings":["fine",7]})");
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    // Limits run from 1 to 1000, both of which the other test uses. The refused offset is 2 to the
    // power 63, one more than a signed 64-bit integer holds.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"recordIndex":1,"limit":0})", kInvalidBounds},
        {R"({"recordIndex":1,"limit":1001})", kInvalidBounds},
        {R"({"recordIndex":1,"offset":9223372036854775808})", kInvalidBounds},
        {R"({"recordIndex":99})", "No saved record 99"},
        {R"({"recordIndex":3,"section":"diagnostics"})", kInvalidDiagnostics},
        {R"({"recordIndex":5})", kNotAnArray},
        {R"({"recordIndex":6})", kInvalidSheet},
        {R"({"recordIndex":7})", kInvalidWorksheet},
    };
    for (const auto& [text, message] : cases) {
        auto page = reader->details(detail(text));
        ASSERT_FALSE(page.ok()) << text;
        EXPECT_EQ(page.error().message, message) << text;
    }
    // These fail while the text is read, before a reader is involved: an unknown key, a missing
    // recordIndex, a section in the wrong case, a section given as a number, and a repeated key.
    for (std::string_view text : {R"({"recordIndex":1,"bogus":1})", R"({"section":"worksheets"})",
                                  R"({"recordIndex":1,"section":"Worksheets"})", R"({"recordIndex":1,"section":2})",
                                  R"({"recordIndex":1,"recordIndex":1})"})
        EXPECT_FALSE(DetailQuery::from_json_text(text).ok()) << text;
    auto typed = DetailQuery::from_json_text(R"({"recordIndex":1,"section":2})");
    ASSERT_FALSE(typed.ok());
    EXPECT_NE(typed.error().message.find("enum DetailSection"), std::string::npos) << typed.error().message;

    // The fork gets a control of its own. The cancel comes before the read, so a query that would
    // otherwise page record 1 must stop with the cancel message.
    auto fork = Reader::fork_controlled(*reader, control::ScanControl());
    ASSERT_TRUE(fork.ok()) << fork.error().message;
    Reader cancelled = std::move(fork).value();
    cancelled.control.cancel();
    auto stopped = cancelled.details(detail(R"({"recordIndex":1})"));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "Export cancelled");
}

}  // namespace
}  // namespace quillmere::saved::details
