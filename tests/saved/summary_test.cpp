// The summary of a saved scan rebuilt from its records.
#include <limits>

#include "duplicates.h"
#include "saved/export_fixture.h"
#include "saved/folders.h"
#include "saved/query.h"
#include "saved/report.h"
#include "saved/summary.h"
#include "scan.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace quillmere::saved {
namespace {

using namespace fixture;
using summary::SummaryAccumulator;

// Records that carry this value with the same size are meant to fall into one duplicate group. Its
// length matters: the key test below shows 64 characters accepted, while 63 and 65 form no group.
const std::string kHash(64, 'A');

// The field order is part of the contract, because both totals_of and the case table fill this
// struct by position. For example {"partial", 1, 1, 1, 0, 0, 0} reads as one file, one coverage
// issue, one review item and nothing verified.
struct Totals {
    std::string status;
    std::uint64_t files, coverage_issues, review_items, verified_documents, verified_pdf_pages, verified_cells;
};

// Every key read here must be present with the expected type, since each lookup is dereferenced
// without a check. Use it only on the finished summary of an accumulator.
Totals totals_of(const json::Value& s) {
    return Totals{*s.get("status")->as_string(),
                  *s.get("files")->as_u64(),
                  *s.get("coverageIssues")->as_u64(),
                  *s.get("reviewItems")->as_u64(),
                  *s.get("verifiedDocuments")->as_u64(),
                  *s.get("verifiedPdfPages")->as_u64(),
                  *s.get("verifiedPopulatedCells")->as_u64()};
}

// Pushes the parsed records in order into a fresh accumulator, so no state carries over between
// calls. A refused push is reported with its text and the loop goes on, so the returned summary
// then lacks that record.
json::Value summarize_all(const std::vector<std::string>& records, bool partial = false, bool duplicates = false) {
    SummaryAccumulator acc;
    for (const std::string& text : records) {
        auto pushed = acc.push(parse(text));
        EXPECT_TRUE(pushed.ok()) << text << ": " << pushed.error().message;
    }
    // Finishing consumes the accumulator, which is why it is moved; nothing may be pushed
    // afterwards.
    return std::move(acc).finish(partial, duplicates);
}

// Writes `records` into a new saved scan at `doc`, finished with the summary
// a scan adds up from them, and returns that summary.
scan::ScanSummary write_scan(const fs::path& doc, const std::vector<scan::FileRecord>& records, bool duplicates) {
    // Default options here must match those of any summary later compared with this one, as the
    // reversed summary in the folding test does.
    scan::ScanSummary live = scan::new_summary(scan::ScanOptions{});
    ::quillmere::duplicates::Index index;
    auto created = Writer::create(doc, doc.parent_path());
    EXPECT_TRUE(created.ok());
    // A function that returns a value cannot use the ASSERT macros, so a failed create is recorded
    // by the EXPECT and then leaves here with the still empty summary.
    if (!created.ok()) return live;
    Writer w = std::move(created).value();
    // Each record goes to the file, the running summary and the duplicate index in the same pass,
    // so the stored summary describes exactly the stored records.
    for (const scan::FileRecord& r : records) {
        EXPECT_TRUE(w.append(r).ok()) << r.relative_path;
        EXPECT_TRUE(live.add(r).ok()) << r.relative_path;
        index.add(r);
    }
    // The duplicate part has to be set before the summary is turned into JSON below, or the stored
    // copy would lack it. Without the flag the index is filled but its result is not used.
    if (duplicates) live.duplicates = index.summary(true, false);
    EXPECT_TRUE(saved::fixture::finish_stated(std::move(w), json::to_value(live), "completed").ok());
    return live;
}

// The summary rebuilt from a saved scan's records; each of its keys checked
// against the summary the scan wrote.
json::Value rebuilt_as_written(Reader& reader, bool duplicates) {
    // The rebuild reads through the reader's own connection and does not take its totals from
    // reader.info.summary, which serves only as the expected value.
    auto rebuilt = import::summarize(reader.connection, false, duplicates);
    EXPECT_TRUE(rebuilt.ok()) << rebuilt.error().message;
    // Callers must test is_object() on the result, because a failed rebuild comes back as a
    // default value that has no members to read.
    if (!rebuilt.ok()) return json::Value();
    const json::Value& stored = *reader.info.summary;
    // The loop follows the rebuilt keys, so a key held only by the stored summary is not looked
    // at. A test that depends on a certain key being rebuilt asks for it itself, as the folding
    // test does for "warnings".
    for (const auto& [key, value] : *rebuilt->as_object()) {
        const json::Value* written = stored.get(key);
        EXPECT_NE(written, nullptr) << key;
        // EXPECT_NE lets the test continue after a missing key, so the pointer is tested again
        // before it is dereferenced.
        if (written) {
            // Comparing the serialized text covers nested objects and arrays whole and prints both
            // sides on a mismatch.
            EXPECT_EQ(json::to_string(value), json::to_string(*written)) << key;
        }
    }
    return std::move(rebuilt).value();
}

// With no records, the status can come only from the partial flag, so both values are tried.
TEST(SavedSummary, EmptyScanHasOnlyZerosAndTheEmptyDuplicateSummary) {
    for (bool partial : {false, true}) {
        json::Value s = summarize_all({}, partial, true);
        // The exact count catches a member that is added or dropped without this test being
        // updated. It includes "duplicates", which is requested here.
        EXPECT_EQ(s.size(), 14u);
        EXPECT_EQ(*s.get("recordType")->as_string(), "summary");
        EXPECT_EQ(s.get("schemaVersion")->as_u64(), 1u);
        Totals t = totals_of(s);
        EXPECT_EQ(t.status, partial ? "partial" : "complete");
        // The counts are unsigned and cannot cancel each other out, so one sum checks that all six
        // are zero.
        EXPECT_EQ(t.files + t.coverage_issues + t.review_items + t.verified_documents + t.verified_pdf_pages +
                      t.verified_cells,
                  0u);
        EXPECT_EQ(json::to_string(*s.get("paperSizes")), "{}");
        EXPECT_EQ(json::to_string(*s.get("outcomes")), "{}");
        // The partial flag has to reach the duplicate summary too, so the expected value is built
        // from an empty index with the same flag.
        EXPECT_EQ(*s.get("duplicates"), json::to_value(::quillmere::duplicates::Index().summary(true, partial)));
        EXPECT_EQ(*s.get("pageCounts"), pages::PageLedger().to_json_value());
        EXPECT_EQ(*s.get("wordCounts"), words::WordTotals().to_json());
    }
}

TEST(SavedSummary, ClassifiesEachKindOfRecord) {
    // The next three records build on each other: a plain PDF, the same with a warning, and the
    // warned one with a correction of kind "reviewed". Their review items go 0, 1, 0 while the
    // verified totals stay at one document and three pages.
    const std::string pdf = R"({"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":3}})";
    const std::string warned = R"({"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":["w"],"metrics":{"pdfPages":3}})";
    const std::string reviewed =
        R"({"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":["w"],"metrics":{"pdfPages":3},)"
        R"("correction":{"kind":"reviewed"},"originalResult":{"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":["w"],"metrics":{"pdfPages":3}}})";
    // Each case is summarized alone, so its expected totals are the contribution of a single
    // record. In this table the status is "partial" exactly where a coverage issue is counted,
    // although the partial flag passed in is false.
    struct Case {
        const char* name;
        std::string record;
        Totals expected;
    } cases[] = {
        {"verified pdf", pdf, {"complete", 1, 0, 0, 1, 3, 0}},
        {"warning makes a review item", warned, {"complete", 1, 0, 1, 1, 3, 0}},
        {"a reviewed correction settles it", reviewed, {"complete", 1, 0, 0, 1, 3, 0}},
        {"unsupported", R"({"recordType":"file","relativePath":"a.bin","status":"unsupported","warnings":[]})",
         {"complete", 1, 0, 0, 0, 0, 0}},
        {"timeout", R"({"recordType":"file","relativePath":"a.bin","status":"timeout","warnings":[]})",
         {"complete", 1, 0, 1, 0, 0, 0}},
        {"discovery issue",
         R"({"recordType":"discoveryIssue","relativePath":"locked","status":"inaccessible","warnings":["denied"]})",
         {"partial", 0, 1, 0, 0, 0, 0}},
        {"coverage flag",
         R"({"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":1},"coverageIssue":true})",
         {"partial", 1, 1, 0, 1, 1, 0}},
        {"expanded archive",
         R"({"recordType":"file","kind":"archive","relativePath":"a.zip","status":"archiveExpanded","warnings":[]})",
         {"complete", 1, 0, 0, 0, 0, 0}},
        {"damaged archive",
         R"({"recordType":"file","kind":"archive","relativePath":"a.zip","status":"damaged","warnings":[]})",
         {"partial", 1, 1, 1, 0, 0, 0}},
        {"ok entry: verified but not a document",
         R"({"recordType":"file","kind":"entry","relativePath":"a.zip!/b.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":4,"paperSizes":{"A4":4}}})",
         {"partial", 0, 1, 0, 1, 4, 0}},
        {"ok entry workbook",
         R"({"recordType":"file","kind":"entry","relativePath":"a.zip!/b.xlsx","status":"ok","warnings":[],"metrics":{"xlsx":{"worksheetCount":1,"populatedCells":7,"populatedRows":2,"formulaCells":0,"hiddenPopulatedCells":0,"chartsheetCount":0}}})",
         {"partial", 0, 1, 0, 1, 0, 7}},
        {"media is not verified",
         R"({"recordType":"file","relativePath":"a.wav","status":"ok","warnings":[],"metrics":{"media":{"durationMs":5,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1","limitations":["x"]}}})",
         {"complete", 1, 0, 0, 0, 0, 0}},
    };
    // Archive entries show how the totals part ways: an entry adds nothing to files and counts as
    // a coverage issue, yet its 4 PDF pages or 7 populated cells still reach the verified totals.
    for (const Case& c : cases) {
        json::Value s = summarize_all({c.record});
        Totals t = totals_of(s);
        const Totals& e = c.expected;
        EXPECT_EQ(t.status, e.status) << c.name;
        EXPECT_EQ(t.files, e.files) << c.name;
        EXPECT_EQ(t.coverage_issues, e.coverage_issues) << c.name;
        EXPECT_EQ(t.review_items, e.review_items) << c.name;
        EXPECT_EQ(t.verified_documents, e.verified_documents) << c.name;
        EXPECT_EQ(t.verified_pdf_pages, e.verified_pdf_pages) << c.name;
        EXPECT_EQ(t.verified_cells, e.verified_cells) << c.name;
        const json::Value record = parse(c.record);
        // Outcomes are keyed by the record's own status text and count records that files leaves
        // out, such as the discovery issue under "inaccessible".
        EXPECT_EQ(s.get("outcomes")->get(*record.get("status")->as_string())->as_u64(), 1u) << c.name;
        // Only ok documents add paper sizes; an incomplete summary has an
        // incomplete duplicate check.
        if (std::string_view(c.name) == "ok entry: verified but not a document") {
            // The entry states four A4 pages, which count as verified pages but must not appear in
            // the breakdown.
            EXPECT_EQ(json::to_string(*s.get("paperSizes")), "{}");
        }
        if (e.status == "partial") {
            // The first summary was made without duplicates, so the record is summarized again
            // with them switched on.
            const json::Value duplicates = summarize_all({c.record}, false, true);
            EXPECT_EQ(*duplicates.get("duplicates")->get("status")->as_string(), "partial") << c.name;
        }
    }
    // The plain PDF gives a page count but no sizes, so all three of its pages land under the
    // label for unavailable sizes instead of being dropped.
    EXPECT_EQ(json::to_string(*summarize_all({pdf}).get("paperSizes")), R"({"Size unavailable":3})");
}

TEST(SavedSummary, OffersOnlyWellFormedKeysToTheDuplicateIndex) {
    // The size member is spliced in as raw JSON, key included, so that a case can pick the key or
    // supply null. The hash is placed between quotes and must need no escaping.
    const auto with = [](std::string hash, std::string size_member) {
        return R"({"recordType":"file","relativePath":"a.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":1},"contentSha256":")" +
               hash + "\"," + size_member + "}";
    };
    struct Case {
        std::string hash;
        std::string size_member;
        std::uint64_t groups;
    } cases[] = {
        {kHash, R"("sizeBytes":10)", 1},
        {kHash, R"("size":10)", 1},  // the legacy size stands in
        {std::string(63, 'A'), R"("sizeBytes":10)", 0},
        {std::string(65, 'A'), R"("sizeBytes":10)", 0},
        {kHash, R"("sizeBytes":null,"size":null)", 0},
    };
    // The same record is pushed twice, so a key that is accepted gives one group of two and a key
    // that is rejected gives none. A bad hash or a missing size must not make the push itself
    // fail.
    for (const Case& c : cases) {
        const std::string r = with(c.hash, c.size_member);
        json::Value s = summarize_all({r, r}, false, true);
        EXPECT_EQ(s.get("duplicates")->get("groups")->as_u64(), c.groups) << r;
    }
}

TEST(SavedSummary, AFailedPushChangesNothing) {
    // The cell count is the largest 64-bit unsigned value. The first push fits because the total
    // starts at zero; pushing the record again goes past the range and is refused.
    const std::string big_sheet =
        R"({"recordType":"file","relativePath":"a.xlsx","status":"ok","warnings":["w"],"sizeBytes":5,"contentSha256":")" + kHash +
        R"(","metrics":{"xlsx":{"worksheetCount":1,"populatedCells":18446744073709551615,"populatedRows":1,"formulaCells":0,"hiddenPopulatedCells":0,"chartsheetCount":0}}})";
    // Hash and size equal those of the sheet above, so the accumulator already holds a duplicate
    // group when the failing record arrives.
    const std::string pdf = R"({"recordType":"file","relativePath":"b.pdf","status":"ok","warnings":[],"sizeBytes":5,"contentSha256":")" +
                            kHash + R"(","metrics":{"pdfPages":2,"paperSizes":{"A4":2}}})";
    // The three records fail on different checks: a total that overflows, a warning that is a
    // number, and a breakdown of 3 pages against a page count of 2.
    struct Case {
        std::string record;
        std::string message;
    } cases[] = {
        {big_sheet, "Saved aggregate overflow"},
        {R"({"recordType":"file","relativePath":"b.pdf","status":"ok","warnings":[1],"metrics":{"pdfPages":2}})",
         "Warnings must be strings"},
        {R"({"recordType":"file","relativePath":"b.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":2,"paperSizes":{"A4":3}}})",
         "Invalid PDF paper size breakdown"},
    };
    for (const Case& c : cases) {
        SummaryAccumulator acc;
        ASSERT_TRUE(acc.push(parse(big_sheet)).ok());
        ASSERT_TRUE(acc.push(parse(pdf)).ok());
        // The copy is taken after the two good pushes and before the bad one, so it holds the
        // state that the failed push has to leave behind.
        SummaryAccumulator before = acc;
        auto pushed = acc.push(parse(c.record));
        ASSERT_FALSE(pushed.ok());
        EXPECT_EQ(pushed.error().message, c.message);
        // Both sides are finished with duplicates on, so a leftover in the index shows as well as
        // one in the totals. In the overflow case the refused sheet would otherwise be a third
        // copy in the group.
        EXPECT_EQ(std::move(acc).finish(false, true), std::move(before).finish(false, true)) << c.message;
    }
}

TEST(SavedSummary, RebuildMatchesTheSummaryTheScanWrote) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "a.quillmere";

    std::vector<scan::FileRecord> records;
    // The returned reference points into the vector and is valid only until the next add, which
    // may reallocate. Fill in each record before adding another.
    const auto add = [&](std::string path, scan::Status status) -> scan::FileRecord& {
        scan::FileRecord r;
        r.relative_path = std::move(path);
        r.status = status;
        // Sizes grow with the position, so no two records share one by accident; the third record,
        // for example, gets 102.
        r.size_bytes = 100 + records.size();
        return records.emplace_back(std::move(r));
    };
    for (std::string name : {"report.pdf", "copy/report.pdf"}) {
        scan::FileRecord& r = add(name, scan::Status::Ok);
        // The second copy would have received 101, so the size is set by hand to make both copies
        // agree on hash and size.
        r.size_bytes = 100;
        r.content_sha256 = kHash;
        r.metrics.emplace().pdf_pages = 2;
        // The sizes must add up to the page count: one A4 and one Letter page make the two pages
        // set above.
        r.metrics->paper_sizes.emplace(paper_sizes::PaperSizes::Map{{"A4", 1}, {"Letter", 1}});
        r.page_count = pages::PageCount::pdf(2, "11.3.0");
    }
    {
        scan::FileRecord& r = add("book.xlsx", scan::Status::Ok);
        auto workbook = xlsx::XlsxMetrics::from_sheets(std::nullopt, std::nullopt,
                                                       {xlsx::SheetMetrics{"Sheet1", "visible", 12, 3, 1, 0}}, {});
        ASSERT_TRUE(workbook.ok());
        r.metrics.emplace().xlsx = *workbook;
    }
    add("notes.txt", scan::Status::Unsupported).word_count = 42;
    add("broken.docx", scan::Status::Damaged).warnings.push_back("Damaged package");
    {
        scan::FileRecord& r = add("song.wav", scan::Status::Ok);
        r.metrics.emplace().media = parse(
            R"({"durationMs":1000,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1","limitations":["Sample frames only"]})");
    }
    add("slow.pdf", scan::Status::Timeout).warnings.push_back("Timed out");

    write_scan(doc, records, true);
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    const json::Value rebuilt = rebuilt_as_written(*reader, true);
    ASSERT_TRUE(rebuilt.is_object());
    // The group is formed by the two report.pdf records, which are the only ones given a content
    // hash.
    EXPECT_EQ(rebuilt.get("duplicates")->get("groups")->as_u64(), 1u);
    // These are the damaged document and the timed-out PDF. The unsupported text file and the
    // audio file carry no warning and need no review.
    EXPECT_EQ(rebuilt.get("reviewItems")->as_u64(), 2u);

    // A payload that is not JSON ends the rebuild with the parser's error.
    corrupt_payload(doc, 3, R"({"status":"ok","status":"ok"})");
    // Opening still succeeds after the payload of record 3 was replaced by one that repeats a key;
    // the error comes only when the rebuild parses that record.
    auto copy = Reader::open(doc);
    ASSERT_TRUE(copy.ok());
    auto broken = import::summarize(copy->connection, false, false);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().kind, ErrorKind::Json);
}

// Breakdowns past their bound fold into "Other sizes" however they are added
// up: the summary the scan wrote, the one rebuilt from the saved records (in
// the order they were stored), the report and each folder's totals agree.
TEST(SavedSummary, AFoldedBreakdownIsTheSameHoweverItIsAddedUp) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "a.quillmere";
    // `n` pages, each of a size of its own from `first` on.
    const auto sized = [](std::string path, int first, int n, paper_sizes::PaperSizes::Map named = {}) {
        scan::FileRecord r;
        r.relative_path = std::move(path);
        r.status = scan::Status::Ok;
        // Equal values of i give equal labels, so two files whose ranges overlap share sizes. With
        // n at 0 the loop adds nothing and only the named sizes remain.
        for (int i = first; i < first + n; ++i) named.emplace(paper_sizes::PaperSizes::label(72 + i, 5000), 1);
        std::uint64_t pages = 0;
        // The page total is summed before the map is moved into the metrics, and it keeps the
        // count equal to the breakdown: docs/a.pdf gets 400 + 5 = 405 pages.
        for (const auto& [label, count] : named) pages += count;
        r.metrics.emplace().pdf_pages = pages;
        r.metrics->paper_sizes.emplace(std::move(named));
        r.page_count = pages::PageCount::pdf(pages, "11.3.0");
        return r;
    };
    // 1,100 other sizes in all, 1,100 of them below docs/ and 300 in other/.
    const std::vector<scan::FileRecord> records = {
        sized("docs/a.pdf", 0, 400, {{"Letter", 5}}), sized("docs/b.pdf", 400, 400), sized("other/c.pdf", 100, 300),
        sized("docs/d.pdf", 800, 300), sized("e.pdf", 0, 0, {{"A4", 3}})};

    const scan::ScanSummary live = write_scan(doc, records, false);
    // Adding the records backwards crosses the bound at a different record, which must change
    // neither the breakdown nor the warning.
    scan::ScanSummary reversed = scan::new_summary(scan::ScanOptions{});
    for (auto r = records.rbegin(); r != records.rend(); ++r) ASSERT_TRUE(reversed.add(*r).ok());
    EXPECT_EQ(live.paper_sizes, reversed.paper_sizes);
    // Folding adds up pages, not distinct sizes: 400 + 400 + 300 + 300 = 1400, even though
    // other/c.pdf repeats sizes from docs/a.pdf. The named A4 and Letter entries stay separate.
    EXPECT_EQ(live.paper_sizes.to_json_text(), R"({"A4":3,"Letter":5,"Other sizes":1400})");
    // Several records arrive around the fold, but the warning must be listed once.
    EXPECT_EQ(live.warnings, std::vector<std::string>{std::string(paper_sizes::kOtherSizesFolded)});
    EXPECT_EQ(reversed.warnings, live.warnings);

    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    const json::Value rebuilt = rebuilt_as_written(*reader, false);
    ASSERT_TRUE(rebuilt.is_object());
    ASSERT_NE(rebuilt.get("warnings"), nullptr);

    auto ledger = reader->report();
    ASSERT_TRUE(ledger.ok()) << ledger.error().message;
    EXPECT_EQ(ledger->paper_sizes, live.paper_sizes);

    auto folders = reader->folders(folders::FolderQuery{});
    ASSERT_TRUE(folders.ok()) << folders.error().message;
    // e.pdf lies at the top level, so it yields no folder record and its A4 pages appear in
    // neither breakdown below.
    ASSERT_EQ(folders->records.size(), 2u);
    EXPECT_EQ(folders->records[0].name, "docs");
    // The folder's own total is past the bound: 400 + 400 + 300 pages fold to 1100, without the
    // 300 from other/.
    EXPECT_EQ(folders->records[0].paper_sizes.to_json_text(), R"({"Letter":5,"Other sizes":1100})");
    EXPECT_EQ(folders->records[1].name, "other");
    // The 300 sizes of this folder are within the bound, so they must equal the record's breakdown
    // entry by entry.
    EXPECT_EQ(folders->records[1].paper_sizes, *records[2].metrics->paper_sizes);
}

// A record stored before breakdowns had a bound, with 1,500 sizes of its
// own: it reads back as it was stored, and the totals over it fold.
TEST(SavedSummary, ARecordStoredPastTheBoundStillReads) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "old.quillmere";
    json::Value sizes = json::Value::object();
    // The object is filled directly, without a PaperSizes map, so all 1,500 labels go into the
    // record unfolded. One page each matches the 1,500 pages given to pdf_record below.
    for (int i = 0; i < 1500; ++i) sizes[paper_sizes::PaperSizes::label(72 + i, 5000)] = json::Value(std::uint64_t{1});
    json::Value old = pdf_record("old.pdf", 1500);
    old["metrics"]["paperSizes"] = sizes;
    build_scan(doc, {old});

    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    const json::Value& summary = *reader->info.summary;
    EXPECT_EQ(json::to_string(*summary.get("paperSizes")), R"({"Other sizes":1500})");
    auto page = reader->query(Query{});
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_EQ(page->records.size(), 1u);
    // Compared with the object built above, so a fold applied while reading a single record would
    // show here.
    EXPECT_EQ(*page->records[0].get("metrics")->get("paperSizes"), sizes);
    auto ledger = reader->report();
    ASSERT_TRUE(ledger.ok()) << ledger.error().message;
    EXPECT_EQ(ledger->paper_sizes.to_json_text(), R"({"Other sizes":1500})");
}

}  // namespace
}  // namespace quillmere::saved
