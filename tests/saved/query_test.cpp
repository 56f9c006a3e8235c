// The file table of a saved scan: request reading, sort orders, the derived
// read table and its indexes, scopes, filters, paging and cancellation.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "saved/query.h"
#include "saved/query_fixture.h"
#include "saved/walk.h"

namespace quillmere::saved {
namespace {

using namespace qfix;

// A backward page is read from its far end, so every key flips: size descending gives "size
// DESC,path ASC,seq ASC" forwards and "size ASC,path DESC,seq DESC" backwards. The tie-breakers
// path and seq stay ascending on a forward page even when the main key descends. Keys that can be
// null put an IS NULL term first, which keeps records without a value last in both directions, and
// first when read backwards.
TEST(SavedQuerySort, OrderTextsReverseForBackwardPages) {
    struct Case {
        Sort sort;
        bool descending;
        bool before;
        std::string_view text;
    };
    const Case cases[] = {
        {Sort::Completion, false, false, "seq ASC"},
        {Sort::Completion, true, true, "seq ASC"},
        {Sort::Path, true, false, "path DESC,seq ASC"},
        {Sort::Path, false, true, "path DESC,seq DESC"},
        {Sort::Name, false, false, "name ASC,path ASC,seq ASC"},
        {Sort::Type, true, false, "kind DESC,path ASC,seq ASC"},
        {Sort::Size, true, false, "(size) IS NULL ASC,size DESC,path ASC,seq ASC"},
        {Sort::Size, true, true, "(size) IS NULL DESC,size ASC,path DESC,seq DESC"},
        {Sort::CountMethod, false, false, "(count_method) IS NULL ASC,count_method ASC,path ASC,seq ASC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sort::order_by(c.sort, c.descending, c.before), c.text) << c.sort.json_name();
}

// Reading a request checks its form only: names, variants and types. Values that are well formed
// but out of bounds get through here and are refused by the query itself, with kind Invalid
// instead of Json.
TEST(SavedQueryRequest, ReadsDefaultsAndRefusesWhatItDoesNotKnow) {
    auto q = Query::from_json_text("{}");
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->scope, RecordScope::All);
    EXPECT_EQ(q->limit, 100u);
    EXPECT_EQ(q->offset, 0u);
    EXPECT_EQ(q->sort, Sort::Completion);
    EXPECT_TRUE(q->include_details);
    // The optionals are tested for presence, not value, so a `before` of 0 would count as set
    // here.
    EXPECT_FALSE(q->direct_children || q->descending || q->before || q->location || q->search);

    // A null is accepted for `location` and `search`, which may be absent, whereas the table below
    // expects `limit` to refuse one.
    q = Query::from_json_text(
        R"({"scope":"unscannedFolders","sort":"populatedCells","descending":true,"kinds":["A"],"location":null,)"
        R"("search":null,"before":7,"duplicate":{"contentSha256":"ab","sizeBytes":3},"recordIndex":2})");
    ASSERT_TRUE(q.ok()) << q.error().message;
    EXPECT_EQ(q->scope, RecordScope::UnscannedFolders);
    EXPECT_EQ(q->sort, Sort::PopulatedCells);
    EXPECT_EQ(q->before, 7u);
    EXPECT_EQ(q->duplicate->size_bytes, 3u);

    // Each second text is only a part of the message expected. 4294967296 is 2^32, one more than a
    // u32 holds, so it fails as a type error while reading and not as a page bound.
    const std::pair<std::string_view, std::string_view> refused[] = {
        {R"({"bogus":1})", "unknown field `bogus`"},
        {R"({"limit":1,"limit":2})", "duplicate field `limit`"},
        {R"({"scope":"everything"})", "unknown variant `everything`"},
        {R"({"scope":3})", "enum RecordScope"},
        {R"({"sort":true})", "enum Sort"},
        {R"({"limit":null})", "u32"},
        {R"({"limit":4294967296})", "u32"},
        {R"({"duplicate":{"contentSha256":"ab","sizeBytes":1,"x":1}})", "unknown field `x`"},
        {R"({"duplicate":{"contentSha256":"ab"}})", "missing field `sizeBytes`"},
        {R"({"location":{"path":"a","extra":1}})", "unknown field `extra`"},
        {R"("all")", "struct Query"},
    };
    for (const auto& [text, expected] : refused) {
        auto bad = Query::from_json_text(text);
        ASSERT_FALSE(bad.ok()) << text;
        EXPECT_NE(bad.error().message.find(expected), std::string::npos) << text << ": " << bad.error().message;
        EXPECT_EQ(bad.error().kind, ErrorKind::Json);
    }
}

// Twelve records of every kind the scopes tell apart, in this seq order.
std::vector<json::Value> mixed_records() {
    // file() gives an "ok" record one PDF page. Without erasing those metrics the record would
    // carry two page counts; this way its estimated 2 pages are the only one the sort by pages can
    // use.
    json::Value notes = file("docs/sub/notes.txt");
    notes.as_object()->erase("metrics");
    notes["pageCount"] = count(2, "estimated");
    notes["wordCount"] = json::Value(50);
    // Position in this list is the record's seq, which the paging cases below name directly, so a
    // record added or moved here changes their numbers. Only records 1, 2 and 5 have a size, which
    // leaves nine nulls for the sort by size.
    return {
        pdf("docs/b.pdf", 3, 300),                               // 1
        pdf("docs/A.pdf", 1, 100),                               // 2
        notes,                                                   // 3
        file("docs/broken.pdf", "damaged"),                      // 4
        with(file("Report.PDF", "passwordRequired"), "sizeBytes", 50),  // 5
        discovery_issue("locked"),                               // 6
        folder_record("skipped", "skippedLink"),                 // 7
        folder_record("unread", "inaccessible"),                 // 8
        file("docs/a.zip", "archiveExpanded"),                   // 9
        member("docs/a.zip", {"x/y.pdf"}, 2),                    // 10
        member("docs/a.zip", {"top.pdf"}, 1),                    // 11
        with(pdf("docs/warned.pdf", 4), "warnings", parse(R"(["Odd"])")),  // 12
    };
}

// Each query runs on the same reader, so later cases use the read table and indexes that earlier
// ones made. A wrong order here can therefore come from an index as well as from the selection.
TEST(SavedQueryPage, ScopesSortsAndFiltersSelectTheRightRecordsInOrder) {
    Scan scan(mixed_records());
    struct Case {
        std::string_view query;
        std::vector<std::string> paths;
    };
    // Everything below "docs" in seq order, archive members included, as a folder filter without
    // `directChildren` reaches all levels.
    const std::vector<std::string> docs = {"docs/b.pdf", "docs/A.pdf", "docs/sub/notes.txt", "docs/broken.pdf",
                                           "docs/a.zip", "docs/a.zip!/x/y.pdf", "docs/a.zip!/top.pdf", "docs/warned.pdf"};
    // The nine records without a size, by path. They follow the sized ones in this same order
    // whether the sort ascends or descends, because only the size key turns round.
    const std::vector<std::string> nulls = {"docs/a.zip", "docs/a.zip!/top.pdf", "docs/a.zip!/x/y.pdf",
                                            "docs/broken.pdf", "docs/sub/notes.txt", "docs/warned.pdf",
                                            "locked", "skipped", "unread"};
    // Takes its first list by value, so the shared lists above stay as they are from case to case.
    auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Paths sort by their bytes, so "Report.PDF" comes before "docs/A.pdf", while names sort
    // folded and put it after "notes.txt". Equal keys fall back to the path: at 2 pages each,
    // "docs/a.zip!/x/y.pdf" precedes "docs/sub/notes.txt" even with pages descending. A folder
    // matches whole components, so "doc" finds nothing in "docs", and trailing slashes are
    // ignored. Outcomes match by exact case, and repeating one does not repeat its records.
    const Case cases[] = {
        {R"({"scope":"files"})",
         {"docs/b.pdf", "docs/A.pdf", "docs/sub/notes.txt", "docs/broken.pdf", "Report.PDF", "docs/a.zip",
          "docs/a.zip!/x/y.pdf", "docs/a.zip!/top.pdf", "docs/warned.pdf"}},
        {R"({"scope":"review"})", {"docs/broken.pdf", "Report.PDF", "docs/warned.pdf"}},
        {R"({"scope":"notCounted"})", {"docs/broken.pdf", "Report.PDF"}},
        {R"({"scope":"coverage"})", {"locked", "unread"}},
        {R"({"scope":"unscannedFolders"})", {"locked", "unread"}},
        {R"({"sort":"path"})",
         {"Report.PDF", "docs/A.pdf", "docs/a.zip", "docs/a.zip!/top.pdf", "docs/a.zip!/x/y.pdf", "docs/b.pdf",
          "docs/broken.pdf", "docs/sub/notes.txt", "docs/warned.pdf", "locked", "skipped", "unread"}},
        {R"({"sort":"size"})", join({"Report.PDF", "docs/A.pdf", "docs/b.pdf"}, nulls)},
        {R"({"sort":"size","descending":true})", join({"docs/b.pdf", "docs/A.pdf", "Report.PDF"}, nulls)},
        {R"({"sort":"name"})",
         {"docs/A.pdf", "docs/a.zip", "docs/b.pdf", "docs/broken.pdf", "locked", "docs/sub/notes.txt", "Report.PDF",
          "skipped", "docs/a.zip!/top.pdf", "unread", "docs/warned.pdf", "docs/a.zip!/x/y.pdf"}},
        {R"({"sort":"type"})",
         {"locked", "skipped", "unread", "Report.PDF", "docs/A.pdf", "docs/a.zip!/top.pdf", "docs/a.zip!/x/y.pdf",
          "docs/b.pdf", "docs/broken.pdf", "docs/warned.pdf", "docs/sub/notes.txt", "docs/a.zip"}},
        {R"({"scope":"files","sort":"pages","descending":true})",
         {"docs/warned.pdf", "docs/b.pdf", "docs/a.zip!/x/y.pdf", "docs/sub/notes.txt", "docs/A.pdf",
          "docs/a.zip!/top.pdf", "Report.PDF", "docs/a.zip", "docs/broken.pdf"}},
        {R"({"search":"A.PDF"})", {"docs/A.pdf"}},
        {R"({"search":""})", join(join({}, {}), {})},  // replaced below: every record
        {R"({"folder":"docs/"})", docs},
        {R"({"folder":"docs"})", docs},
        {R"({"folder":"docs/sub///"})", {"docs/sub/notes.txt"}},
        {R"({"folder":"doc"})", {}},
        {R"({"kinds":["PDF","pdf"],"outcome":"damaged"})", {"docs/broken.pdf"}},
        {R"({"outcomes":["OK"]})", {}},
        {R"({"outcomes":["damaged","passwordRequired","damaged"]})", {"docs/broken.pdf", "Report.PDF"}},
        {R"({"kind":"ZIP"})", {"docs/a.zip"}},
        {R"({"recordIndex":5})", {"Report.PDF"}},
        {R"({"location":{"path":"docs/a.zip","archives":[""]}})", {"docs/a.zip!/x/y.pdf", "docs/a.zip!/top.pdf"}},
        {R"({"location":{"path":"docs"}})", docs},
        {R"({"directChildren":true})", {"Report.PDF", "locked", "skipped", "unread"}},
        {R"({"directChildren":true,"scope":"files"})", {"Report.PDF"}},
        {R"({"directChildren":true,"location":{"path":"docs"}})",
         {"docs/b.pdf", "docs/A.pdf", "docs/broken.pdf", "docs/warned.pdf"}},
        {R"({"directChildren":true,"location":{"path":"docs/a.zip","archives":[""]}})", {"docs/a.zip!/top.pdf"}},
    };
    for (const Case& c : cases) {
        auto page = scan.reader().query(query_of(c.query));
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        std::vector<std::string> expected = c.paths;
        // This case takes its expectation from the fixture itself: every path in the order the
        // records were appended, which is also the default order.
        if (c.query == R"({"search":""})") {
            expected.clear();
            for (const auto& r : mixed_records()) expected.push_back(*r.get("relativePath")->as_string());
        }
        EXPECT_EQ(paths_of(*page), expected) << c.query;
        // The total counts all matches and not just the page. Here the two agree because twelve
        // records fit the default limit of 100.
        EXPECT_EQ(page->total, expected.size()) << c.query;
    }
}

// A record's index is its seq and starts at 1, so the record at position i carries i + 1, and the
// file id agrees with it in a scan written in one go.
TEST(SavedQueryPage, EveryRecordCarriesItsIndexAndSortedKeys) {
    Scan scan(mixed_records());
    auto page = scan.reader().query(Query{});
    ASSERT_TRUE(page.ok());
    ASSERT_EQ(page->records.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(member_at(page->records[i], {"recordIndex"}).as_u64(), i + 1);
        EXPECT_EQ(member_at(page->records[i], {"fileId"}).as_u64(), i + 1);
    }
    const std::string text = page->to_json_text();
    // rfind with start 0 asks whether the text begins with this prefix. The page's own members
    // keep a fixed order, "offset" first, whereas a record's keys are sorted, which puts "fileId"
    // ahead of "kind".
    EXPECT_EQ(text.rfind(R"({"offset":0,"total":12,"nextOffset":null,"records":[{"fileId":1,"kind":"file",)", 0), 0u)
        << text.substr(0, 120);
}

TEST(SavedQueryPage, ARecordWithoutFileIdGetsItsRecordIndex) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    fixture::build_scan(doc, {pdf("a.pdf", 1), pdf("b.pdf", 1)});
    // The stored record is rewritten without a `fileId` and with a `recordIndex` of 99. The page
    // must take both from the row's seq, 2, so the 99 in the payload may not show through.
    fixture::corrupt_payload(doc, 2, R"({"metrics":{"pdfPages":1},"recordIndex":99,"recordType":"file",)"
                                     R"("relativePath":"b.pdf","status":"ok","warnings":[]})");
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    auto page = reader->query(query_of(R"({"recordIndex":2})"));
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_EQ(page->records.size(), 1u);
    EXPECT_EQ(member_at(page->records[0], {"fileId"}).as_u64(), 2u);
    EXPECT_EQ(member_at(page->records[0], {"recordIndex"}).as_u64(), 2u);
}

// `before` is a position, not a seq: the page ends just ahead of it and starts `limit` earlier,
// but not below 0. With limit 5, `before` 12 gives offset 7 and positions 7 to 11, and `before` 3
// gives only the three records from 0.
TEST(SavedQueryPage, PagesForwardsAndBackwards) {
    Scan scan(mixed_records());
    Reader& r = scan.reader();
    struct Case {
        std::string_view query;
        std::uint64_t offset;
        std::vector<std::uint64_t> seqs;
        std::optional<std::uint64_t> next;
    };
    // An `offset` sent along with `before` has no effect: 3 still yields 7. `next` is the position
    // after the page, or null once that reaches the total of 12, so an empty page at `before` 0
    // still points to 0. In the last case the sizes 300 and 100 take positions 0 and 1, so the
    // page from 2 holds record 5 and then the first two nulls by path, 9 and 11.
    const Case cases[] = {
        {R"({"limit":5})", 0, {1, 2, 3, 4, 5}, 5},
        {R"({"limit":5,"offset":10})", 10, {11, 12}, std::nullopt},
        {R"({"limit":5,"offset":20})", 20, {}, std::nullopt},
        {R"({"limit":5,"before":12})", 7, {8, 9, 10, 11, 12}, std::nullopt},
        {R"({"limit":5,"before":12,"offset":3})", 7, {8, 9, 10, 11, 12}, std::nullopt},
        {R"({"limit":5,"before":3})", 0, {1, 2, 3}, 3},
        {R"({"limit":5,"before":0})", 0, {}, 0},
        {R"({"limit":1000,"before":12,"sort":"path","descending":true})", 0,
         {8, 7, 6, 12, 3, 4, 1, 10, 11, 9, 2, 5}, std::nullopt},
        {R"({"limit":3,"before":5,"sort":"size","descending":true})", 2, {5, 9, 11}, 5},
    };
    for (const Case& c : cases) {
        auto page = r.query(query_of(c.query));
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        std::vector<std::uint64_t> seqs;
        // Seqs start at 1, so the 0 given for a missing index can't match an expected one.
        for (const auto& rec : page->records) seqs.push_back(member_at(rec, {"recordIndex"}).as_u64().value_or(0));
        EXPECT_EQ(seqs, c.seqs) << c.query;
        EXPECT_EQ(page->offset, c.offset) << c.query;
        EXPECT_EQ(page->total, 12u) << c.query;
        EXPECT_EQ(page->next_offset, c.next) << c.query;
    }
    // A backward page lists what the forward page at its offset lists.
    auto back = r.query(query_of(R"({"limit":4,"before":9,"sort":"name"})"));
    // The backward page ends at 9 and holds 4, so it starts at 5. Its rows are fetched in reversed
    // order and must be turned round again to equal this forward page.
    auto forward = r.query(query_of(R"({"limit":4,"offset":5,"sort":"name"})"));
    ASSERT_TRUE(back.ok() && forward.ok());
    EXPECT_EQ(back->offset, 5u);
    EXPECT_EQ(paths_of(*back), paths_of(*forward));
}

// These requests all have a valid form, so query_of must read them without complaint and the
// refusal must come from the query. The reader is shared by all cases, so a refusal must also
// leave it fit for the next request.
TEST(SavedQueryPage, RefusesOutOfBoundRequests) {
    Scan scan(mixed_records());
    std::string many = R"({"kinds":[)";
    // One type more than the 1000 that the case at the end of this test gets accepted. Repeating
    // the same type does not lower the count.
    for (int i = 0; i < 1001; ++i) many += (i ? ",\"k\"" : "\"k\"");
    many += "]}";
    std::string levels = R"({"location":{"path":"a.zip","archives":[)";
    for (int i = 0; i < 65; ++i) levels += (i ? ",\"\"" : "\"\"");
    levels += "]}}";
    // The search alone is exactly 8 MiB, 8388608 bytes. The one byte of `kind` takes the sum over
    // the limit, which shows that the criteria are measured together.
    const std::string big_search = R"({"search":")" + std::string(8388608, 'x') + R"(","kind":"a"})";
    // 9223372036854775808 is 2^63, which fits the unsigned field but is one more than SQLite's
    // signed 64-bit integers hold. `before` may equal the total, 12, as the paging cases do, so 13
    // is the first value refused.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"limit":0})", msg::kPageBounds},
        {R"({"limit":1001})", msg::kPageBounds},
        {R"({"offset":9223372036854775808})", msg::kPageBounds},
        {R"({"before":9223372036854775808})", msg::kPageBounds},
        {many, msg::kTooManyCriteria},
        {big_search, msg::kCriteriaTooLarge},
        {R"({"recordIndex":9223372036854775808})", msg::kRecordIndex},
        {levels, folders::kLocationTooLarge},
        {R"({"duplicate":{"contentSha256":"xyz","sizeBytes":1}})", duplicates::kInvalidIdentity},
        {R"({"before":13})", msg::kBeforeBeyond},
    };
    for (const auto& [text, message] : cases) {
        auto page = scan.reader().query(query_of(text));
        ASSERT_FALSE(page.ok()) << text.substr(0, 60);
        EXPECT_EQ(page.error().message, message) << text.substr(0, 60);
        EXPECT_EQ(page.error().kind, ErrorKind::Invalid);
    }
    // The largest limit is itself allowed; 1001 above is the first one refused.
    EXPECT_TRUE(scan.reader().query(query_of(R"({"limit":1000})")).ok());
    // Exactly 8 MiB of criteria pass: 1000 types of 8388 bytes and a folder
    // of 608.
    std::string exact = R"({"folder":")" + std::string(608, 'f') + R"(","kinds":[)";
    // 1000 + i runs from 1000 to 1999, so every type differs and its number always takes 4 digits.
    // With 8384 letters that makes 8388 bytes each and 8388000 in all, and the folder's 608 bring
    // it to 8388608.
    for (int i = 0; i < 1000; ++i) exact += (i ? ",\"" : "\"") + std::to_string(1000 + i) + std::string(8384, 'k') + "\"";
    exact += "]}";
    auto page = scan.reader().query(query_of(exact));
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->total, 0u);
}

// Leaving out details drops the two lists of sheets but keeps the counts beside them, so a table
// can still show a workbook's figures. A record without a workbook must come out the same either
// way.
TEST(SavedQueryPage, LeavesSheetInventoriesOutWithoutDetails) {
    Scan scan({workbook("book.xlsx", 10), pdf("a.pdf", 1)});
    auto lean = scan.reader().query(query_of(R"({"includeDetails":false})"));
    auto full = scan.reader().query(Query{});
    // Whichever of the two failed supplies the message; calling error() on the one that succeeded
    // would not be valid.
    ASSERT_TRUE(lean.ok() && full.ok()) << (lean.ok() ? full.error().message : lean.error().message);
    ASSERT_EQ(lean->records.size(), 2u);
    ASSERT_EQ(full->records.size(), 2u);
    const json::Value x = member_at(lean->records[0], {"metrics", "xlsx"});
    ASSERT_TRUE(x.is_object());
    EXPECT_FALSE(x.get("sheets") || x.get("chartsheets"));
    EXPECT_EQ(member_at(x, {"populatedCells"}).as_u64(), 10u);
    EXPECT_EQ(member_at(full->records[0], {"metrics", "xlsx", "sheets"}).size(), 2u);
    EXPECT_EQ(lean->records[1], full->records[1]);
}

// Each record carries a warning of 3 MiB. Two make about 6 MiB and a third would pass 8, so the
// page stops at two although its limit is 100. The next offset is then 2, the position of the
// record left out, so a caller that follows it skips nothing.
TEST(SavedQueryPage, EndsAPageEarlyPastEightMebibytes) {
    std::vector<json::Value> records;
    for (int i = 0; i < 3; ++i)
        records.push_back(with(pdf("big" + std::to_string(i) + ".pdf", 1), "warnings",
                               json::Value(json::Value::Array{json::Value(std::string(3u << 20, 'w'))})));
    Scan scan(records);
    auto first = scan.reader().query(Query{});
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->records.size(), 2u);
    EXPECT_EQ(first->next_offset, 2u);
    auto rest = scan.reader().query(query_of(R"({"offset":2})"));
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(paths_of(*rest), std::vector<std::string>{"big2.pdf"});
    EXPECT_EQ(rest->next_offset, std::nullopt);
}

TEST(SavedQueryPage, UntrustedPathTextIsOnlyEverData) {
    // These names hold what SQL and LIKE treat specially: "%", "_", "\", quotes and a whole
    // statement. "a_b" and "axb" come as a pair because a search for "a_b" would find both if "_"
    // were still a wildcard.
    const std::vector<std::string> names = {
        "odd/100%.pdf", "odd/a_b.pdf", "odd/axb.pdf", R"(odd/back\slash.pdf)", "odd/quote'\".pdf",
        "odd/'); DROP TABLE records; --.pdf", "ÄBC/Straße.pdf", "odd/\u039F\u0394\u039F\u03A3",
    };
    std::vector<json::Value> records;
    for (const auto& n : names) records.push_back(pdf(n, 1));
    records.push_back(member("odd/z.zip", {"in\"ner/%_\\.pdf"}));
    Scan scan(records);
    struct Case {
        std::string query;
        std::vector<std::string> paths;
    };
    // Search compares folded text on both sides, so "äb" finds "ÄBC". Folding lowers letters one
    // by one and does not turn "ß" into "ss", which is why "STRASSE" finds nothing.
    const Case cases[] = {
        {R"({"search":"%"})", {"odd/100%.pdf", "odd/z.zip!/in\"ner/%_\\.pdf"}},
        {R"({"search":"a_b"})", {"odd/a_b.pdf"}},
        {R"({"search":"\\"})", {R"(odd/back\slash.pdf)", "odd/z.zip!/in\"ner/%_\\.pdf"}},
        {R"({"search":"'); drop table"})", {"odd/'); DROP TABLE records; --.pdf"}},
        {R"({"search":"äb"})", {"ÄBC/Straße.pdf"}},
        {R"({"search":"STRASSE"})", {}},
        // A word-final capital sigma folds to the final small sigma on both sides.
        {"{\"search\":\"\u039F\u0394\u039F\u03A3\"}", {"odd/\u039F\u0394\u039F\u03A3"}},
        {R"({"folder":"ÄBC"})", {"ÄBC/Straße.pdf"}},
        {R"({"location":{"path":"odd/z.zip","archives":["in\"ner"]}})", {"odd/z.zip!/in\"ner/%_\\.pdf"}},
    };
    for (const Case& c : cases) {
        auto page = scan.reader().query(query_of(c.query));
        ASSERT_TRUE(page.ok()) << c.query << ": " << page.error().message;
        EXPECT_EQ(paths_of(*page), c.paths) << c.query;
    }
    auto all = scan.reader().query(Query{});
    ASSERT_TRUE(all.ok());
    // The records are all still there after the searches, the one whose name spells a DROP TABLE
    // included: eight names and one archive member.
    EXPECT_EQ(all->total, names.size() + 1);
}

// Joins `times` copies of `piece`, for which std::string has no constructor when the piece is
// longer than one character.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Searches as long as the criteria allow match as short ones do: literally,
// "%", "_" and "\" included, however many of them there are.
TEST(SavedQueryPage, LongSearchesMatchLiterally) {
    const std::string xs(60000, 'x');
    const std::string marks = repeated("%_\\", 20000);
    // The third name has "y" where the second has "_", so it would also match `marks` if the
    // underscore acted as a wildcard.
    Scan scan({pdf("deep/" + xs + ".pdf", 1), pdf("odd/" + marks + ".pdf", 1),
               pdf("odd/" + repeated("%y\\", 20000) + ".pdf", 1), pdf("plain.pdf", 1)});
    // The longest run of "x" in a path is 60000, so one more must find nothing, and so must a run
    // followed by a "y". The ".PDF" case shows that long searches are folded as well.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {xs, {"deep/" + xs + ".pdf"}},
        {xs + ".PDF", {"deep/" + xs + ".pdf"}},
        {xs + "y", {}},
        {std::string(60001, 'x'), {}},
        {marks, {"odd/" + marks + ".pdf"}},
        {marks + "%", {}},
    };
    for (const auto& [search, paths] : cases) {
        // Set directly instead of through JSON text, where each backslash in `marks` would first
        // have to be escaped.
        Query q;
        q.search = search;
        auto page = scan.reader().query(q);
        ASSERT_TRUE(page.ok()) << search.size() << ": " << page.error().message;
        EXPECT_EQ(paths_of(*page), paths) << search.substr(0, 20) << "... of " << search.size() << " bytes";
    }
}

TEST(SavedQueryFunctions, FoldAndNameFollowTheirRules) {
    Scan scan({pdf("a/b/report.PDF", 1)});
    // Runs a statement on the reader's own connection, since the functions and the TEMP table
    // exist only there. A failure returns "<error>", so the caller's comparison fails too and no
    // column is read from a statement without a row.
    auto text = [&](const char* sql) -> std::string {
        auto st = scan.reader().connection.prepare(sql);
        EXPECT_TRUE(st.ok()) << sql;
        if (!st.ok()) return std::string("<error>");
        auto step = st->step();
        EXPECT_TRUE(step.ok()) << sql << ": " << (step.ok() ? "" : step.error().message);
        return step.ok() ? std::string(st->column_text(0)) : std::string("<error>");
    };
    EXPECT_EQ(text("SELECT quillmere_fold('\u00C4B \u039F\u0394\u039F\u03A3 \u0130')"),
              "\u00E4b \u03BF\u03B4\u03BF\u03C2 i\u0307");
    // The name is what follows the last slash, so a path that ends in one has an empty name and a
    // path without any is its own name.
    EXPECT_EQ(text("SELECT quillmere_name('a/b/report.PDF')"), "report.PDF");
    EXPECT_EQ(text("SELECT quillmere_name('a/b/')"), "");
    EXPECT_EQ(text("SELECT quillmere_name('plain')"), "plain");
    // An integer, a null and a blob are refused instead of being converted to text. The statement
    // still prepares, as the function sees its argument only when it is stepped.
    for (const char* sql : {"SELECT quillmere_fold(1)", "SELECT quillmere_name(NULL)", "SELECT quillmere_fold(x'41')"}) {
        auto st = scan.reader().connection.prepare(sql);
        ASSERT_TRUE(st.ok());
        EXPECT_FALSE(st->step().ok()) << sql;
    }
    // The read table is made by the first query on a connection, so one must run before the table
    // can be read. Its name column holds the folded name, "report.pdf", and not the text
    // quillmere_name returns.
    ASSERT_TRUE(scan.reader().query(Query{}).ok());
    EXPECT_EQ(text("SELECT name || '|' || folded_path FROM quillmere_read_records"), "report.pdf|a/b/report.pdf");
}

TEST(SavedQueryIndex, BuildsOnlyTheIndexesAQueryNeeds) {
    Scan scan(mixed_records());
    // A failed ASSERT in here leaves only the lambda; the test goes on to its next statement.
    auto run = [&](std::string_view q) {
        auto page = scan.reader().query(query_of(q));
        ASSERT_TRUE(page.ok()) << q << ": " << page.error().message;
    };
    run("{}");
    EXPECT_EQ(scan.derived_indexes(), (std::vector<std::string>{"quillmere_read_path", "quillmere_read_seq"}));
    run(R"({"scope":"files","sort":"path"})");
    EXPECT_EQ(scan.derived_indexes(),
              (std::vector<std::string>{"quillmere_read_files", "quillmere_read_path", "quillmere_read_seq"}));
    // A sort index's name ends in two flags: whether it covers file records only, and whether it
    // descends. Review lists files, so this makes Path_1_1; coverage also lists what is not a
    // file, so its size sort makes Size_0_1. The last query keeps completion order over files and
    // needs only quillmere_read_files_seq.
    run(R"({"scope":"review","sort":"path","descending":true})");
    run(R"({"scope":"coverage","sort":"size","descending":true})");
    run(R"({"scope":"notCounted"})");
    EXPECT_EQ(scan.derived_indexes(),
              (std::vector<std::string>{"quillmere_read_Path_1_1", "quillmere_read_Size_0_1", "quillmere_read_files",
                                        "quillmere_read_files_seq", "quillmere_read_path", "quillmere_read_seq"}));

    // Every sort index lists exactly the forward order text; file scopes
    // index file records only.
    for (std::uint8_t s = Sort::Path; s <= Sort::Modified; ++s) {
        for (bool descending : {false, true}) {
            for (const char* scope : {"all", "files"}) {
                const Sort sort = static_cast<Sort::Value>(s);
                std::string q = std::string(R"({"scope":")") + scope + R"(","sort":")" + std::string(sort.json_name()) +
                                R"(","descending":)" + (descending ? "true" : "false") + "}";
                run(q);
                // Ascending path order has no index of this kind, because quillmere_read_path and
                // quillmere_read_files already serve it.
                if (sort == Sort::Path && !descending) continue;
                const bool files = std::string_view(scope) == "files";
                const std::string name = "quillmere_read_" + std::string(sort.display_name()) + (files ? "_1_" : "_0_") +
                                         (descending ? "1" : "0");
                auto st = scan.reader().connection.prepare("SELECT sql FROM temp.sqlite_schema WHERE name=?1");
                ASSERT_TRUE(st.ok());
                ASSERT_TRUE(st->bind_text(1, name).ok());
                ASSERT_EQ(st->step().value_or(sqlite::Step::Done), sqlite::Step::Row) << name;
                // SQLite can read rows straight from an index only if its terms agree with the
                // ORDER BY, so both must come from the same text. Size descending over files, for
                // example, is quillmere_read_Size_1_1 on "(size) IS NULL ASC,size DESC,path
                // ASC,seq ASC" with the is_file condition.
                std::string expected = "CREATE INDEX " + name + " ON quillmere_read_records(" +
                                       Sort::order_by(sort, descending, false) + ")" + (files ? " WHERE is_file=1" : "");
                EXPECT_EQ(st->column_text(0), expected);
            }
        }
    }
}

// The read table's name function, standing in for the store's own: it
// cancels the reader's control at the first row the build reaches, so the
// cancel comes while the build runs.
void cancel_at_first_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    // The control arrives as the function's user data, so it must outlive the registration. The
    // path is returned unchanged as the name, which lets the build carry on until something
    // notices the cancel.
    static_cast<const control::ScanControl*>(sqlite3_user_data(ctx))->cancel();
    sqlite3_result_value(ctx, argv[0]);
}

// A call cancelled in the middle of its build leaves nothing half made: the
// statement it stopped in is undone, and the next call on the same
// connection, under a new control, makes what is missing and answers.
TEST(SavedQueryIndex, ACancelledBuildIsFinishedByTheNextCall) {
    std::vector<json::Value> records = mixed_records();
    // Rows enough that the build goes on well past the cancel.
    for (int i = 0; i < 300; ++i) records.push_back(pdf("more/p" + std::to_string(i) + ".pdf", 1));
    Scan scan(records);
    Reader& reader = scan.reader();
    // Registering the same name, argument count and encoding again replaces the store's function,
    // on this connection only. It has to happen before the first query, since that is what builds
    // the table and calls the function.
    ASSERT_EQ(sqlite3_create_function_v2(reader.connection.handle(), "quillmere_name", 1, SQLITE_UTF8, &reader.control,
                                         cancel_at_first_name, nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto stopped = reader.query(Query{});
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(reader.control.is_cancelled());
    // The stop reaches the build as an interrupt of the running statement, so it is reported as a
    // database error. The mask reduces an extended SQLite code to its primary one.
    EXPECT_EQ(stopped.error().kind, ErrorKind::Database);
    EXPECT_EQ(stopped.error().code & 0xff, SQLITE_INTERRUPT) << stopped.error().message;
    EXPECT_EQ(reader.connection.query_int64("SELECT count(*) FROM temp.sqlite_schema").value_or(-1), 0)
        << "the interrupted build left something behind";

    ASSERT_TRUE(query_functions(reader.connection).ok());
    reader.control = control::ScanControl();
    ASSERT_TRUE(export_::sqlite_control(reader.connection, reader.control).ok());
    auto page = reader.query(query_of(R"({"scope":"files"})"));
    ASSERT_TRUE(page.ok()) << page.error().message;
    // Nine of the twelve mixed records are files, and the 300 added ones make 309.
    EXPECT_EQ(page->total, 309u);
    EXPECT_EQ(scan.derived_indexes(),
              (std::vector<std::string>{"quillmere_read_files", "quillmere_read_files_seq", "quillmere_read_path",
                                        "quillmere_read_seq"}));
}

// A stop that comes while the build runs, but after its statements last
// looked (they test the control every 1000 steps, so a short build can end
// without seeing it), still ends the call before it reads anything: a query
// that matches nothing says "Export cancelled" instead of answering, and a
// duplicates read starts no build after the read table. What was made stays
// made; the next call, under a new control, makes the rest and answers.
TEST(SavedQueryIndex, AStopTheBuildDidNotSeeEndsTheCallBeforeItReads) {
    std::vector<json::Value> records = mixed_records();
    // Same fingerprint and same size, so these two form the only duplicate group. They also raise
    // the number of files from nine to eleven.
    records.push_back(hashed_as(pdf("twins/1.pdf", 1), 'd', 4));
    records.push_back(hashed_as(pdf("twins/2.pdf", 1), 'd', 4));
    Scan scan(records);
    // The stop arrives at the build's first name; nothing in SQLite tests it.
    auto stop_unseen = [](Reader& reader) {
        ASSERT_EQ(sqlite3_create_function_v2(reader.connection.handle(), "quillmere_name", 1, SQLITE_UTF8,
                                             &reader.control, cancel_at_first_name, nullptr, nullptr, nullptr),
                  SQLITE_OK);
        reader.connection.set_progress_handler(0, {});
    };
    auto resume = [](Reader& reader) {
        ASSERT_TRUE(query_functions(reader.connection).ok());
        reader.control = control::ScanControl();
        ASSERT_TRUE(export_::sqlite_control(reader.connection, reader.control).ok());
    };
    // Kind Cancelled, not Database as in the test before: here the call's own check finds the
    // stop, not a running statement. The parameter is generic because it takes both a page and a
    // duplicates result.
    auto expect_stopped = [](const auto& result, std::string_view what) {
        ASSERT_FALSE(result.ok()) << what << " answered after the stop";
        EXPECT_EQ(result.error().kind, ErrorKind::Cancelled) << what << ": " << result.error().message;
    };
    // With no matching row, a check made before each row would never run. Only a check between the
    // build and the reading can end this call.
    const Query nothing = query_of(R"({"search":"no such file"})");

    Reader files = scan.fork();
    stop_unseen(files);
    expect_stopped(files.query(nothing), "the query");
    // Both indexes exist, so the build did finish, and the refusal came after it.
    EXPECT_EQ(Scan::indexes_of(files), (std::vector<std::string>{"quillmere_read_path", "quillmere_read_seq"}));
    resume(files);
    auto page = files.query(nothing);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->total, 0u);
    EXPECT_EQ(files.query(query_of(R"({"scope":"files"})")).value_or(Page{}).total, 11u);

    Reader groups = scan.fork();
    stop_unseen(groups);
    expect_stopped(groups.duplicate_groups(0, 10), "the duplicates read");
    // The fallback values are chosen to fail: if the lookup itself fails, the read table counts as
    // missing here and the duplicates table as present below.
    EXPECT_TRUE(detail::temp_has(groups.connection, "table", "quillmere_read_records").value_or(false));
    EXPECT_FALSE(detail::temp_has(groups.connection, "table", "quillmere_read_duplicates").value_or(true))
        << "a build began after the stop";
    resume(groups);
    auto answered = groups.duplicate_groups(0, 10);
    ASSERT_TRUE(answered.ok()) << answered.error().message;
    ASSERT_EQ(answered->records.size(), 1u);
    EXPECT_EQ(answered->records[0].files, 2u);
}

// Every fork builds in its own connection, at the same time as the others.
TEST(SavedQueryIndex, ForksQueryingAtOnceBuildTheirOwn) {
    Scan scan(mixed_records());
    Reader a = scan.fork();
    Reader b = scan.fork();
    // Both results start as errors, so a thread that never assigned its own could not pass for a
    // success. Each thread writes only its own result and uses only its own fork, and the results
    // are read after both joins.
    Result<Page> pa = err(invalid("unset")), pb = err(invalid("unset"));
    std::thread ta([&] { pa = a.query(query_of(R"({"sort":"size"})")); });
    std::thread tb([&] { pb = b.query(query_of(R"({"sort":"name","scope":"files"})")); });
    ta.join();
    tb.join();
    ASSERT_TRUE(pa.ok()) << pa.error().message;
    ASSERT_TRUE(pb.ok()) << pb.error().message;
    EXPECT_EQ(pa->total, 12u);
    EXPECT_EQ(pb->total, 9u);
    EXPECT_EQ(Scan::indexes_of(a),
              (std::vector<std::string>{"quillmere_read_Size_0_0", "quillmere_read_path", "quillmere_read_seq"}));
    EXPECT_EQ(Scan::indexes_of(b), (std::vector<std::string>{"quillmere_read_Name_1_0", "quillmere_read_files",
                                                             "quillmere_read_path", "quillmere_read_seq"}));
    // The reader the forks came from has built nothing: TEMP tables and indexes belong to one
    // connection, so the forks' work does not show here.
    EXPECT_EQ(scan.derived_indexes(), std::vector<std::string>{});
}

TEST(SavedQueryCancel, StopsAtTheStartOrBeforeARow) {
    Scan scan(mixed_records());
    Reader cancelled = scan.fork();
    // The cancel is set before the call, so it ends at the first check, before any table is built.
    cancelled.control.cancel();
    auto page = cancelled.query(Query{});
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message, "Export cancelled");

    Reader live = scan.fork();
    // Building now keeps the number of checks in the next call fixed. With a build still to do,
    // the third one could fall somewhere else.
    ASSERT_TRUE(live.query(Query{}).ok());  // builds the table
    {
        // Start, end of the index step, then the first row.
        export_::detail::CheckpointProbe probe(3);
        auto stopped_page = live.query(Query{});
        ASSERT_FALSE(stopped_page.ok());
        EXPECT_EQ(stopped_page.error().kind, ErrorKind::Cancelled);
    }
    // The reader stays usable for a new control.
    Reader again = scan.fork();
    // This fork has its own connection and control, so neither the cancelled fork nor the stopped
    // call affects it.
    EXPECT_TRUE(again.query(Query{}).ok());
}

}  // namespace
}  // namespace quillmere::saved
