// The report ledger, the unsigned sum aggregate and the totals by file type.
#include <gtest/gtest.h>

#include "saved/query.h"
#include "saved/query_fixture.h"
#include "saved/report.h"
#include "saved/revisions.h"
#include "saved/walk.h"
#include "scan.h"
#include "support/saved_finish.h"

namespace quillmere::saved::report {
namespace {

using namespace qfix;

// The largest 64-bit unsigned value, 2^64 - 1. One page more must be reported as an overflow and
// not wrap to 0.
constexpr std::uint64_t kMax = 18446744073709551615ull;

// A workbook whose pages are estimated by the standard grid. The method version and profile
// attached to the count are what the ledger collects in its list of grid profiles, where equal
// pairs appear once.
json::Value grid(std::string path, std::uint64_t pages) {
    json::Value r = workbook(std::move(path), 5);
    json::Value c = count(pages, "estimated", "spreadsheet-standard-grid");
    c["methodVersion"] = json::Value("quillmere-grid/1");
    c["profile"] = parse(R"({"version":1,"kind":"spreadsheetStandardGrid"})");
    r["pageCount"] = std::move(c);
    return r;
}

// Fifteen records chosen so that the ledger's terms get different mixes of them. The numbers at
// the line ends are positions in the list; adding or changing a record shifts the totals expected
// in the next test.
std::vector<json::Value> ledger_records() {
    json::Value archive_record = file("bad.dat", "damaged");
    archive_record["kind"] = json::Value("archive");
    json::Value pdf_sized = pdf("a.pdf", 3);
    // Sizes for all three pages, two A4 and one Letter. The other PDFs in the list give none, so
    // their pages fall under the unavailable size.
    pdf_sized["metrics"]["paperSizes"] = parse(R"({"A4":2,"Letter":1})");
    return {
        pdf_sized,                                                                       // 1
        member("z.zip", {"in.pdf"}, 2),                                                  // 2
        file("Data/Archive.ZIP", "archiveExpanded"),                                     // 3
        discovery_issue("locked"),                                                       // 4
        folder_record("skip", "skippedLink"),                                            // 5
        archive_record,                                                                  // 6
        workbook("book.xlsx", 10),                                                       // 7
        grid("grid.xlsx", 4),                                                            // 8
        grid("grid2.xlsx", 4),                                                           // 9
        with(file("odd.xyz", "unsupported"), "warnings", parse(R"(["Extension .xyz: pages uncounted by rule"])")),
        file("plain.bin", "unsupported"),                                                // 11
        assigned_by_rule("p.abc", "abc", 5),                                             // 12
        file("prov.pdf", "provisional"),                                                 // 13
        with(pdf("w.pdf", 1), "warnings", parse(R"(["Odd"])")),                          // 14
        file(".zip", "archiveExpanded"),                                                 // 15
    };
}

TEST(SavedReportLedger, CountsEveryRecordByItsTerms) {
    Scan scan(ledger_records());
    auto ledger = scan.reader().report();
    ASSERT_TRUE(ledger.ok()) << ledger.error().message;
    const ReportLedger& l = *ledger;
    // The discovery issue and the folder record are not files, which leaves 13 of 15. The member
    // inside z.zip is a file but not a physical one, hence 12 below.
    EXPECT_EQ(l.files, 13u);
    EXPECT_EQ(l.physical_files, 12u);
    EXPECT_EQ(l.archive_members, 1u);
    EXPECT_EQ(l.zip_containers, 1u);  // not ".zip": a name that is only an extension has none
    EXPECT_EQ(l.folder_issues, 1u);
    EXPECT_EQ(l.coverage_records, 2u);
    EXPECT_EQ(l.review_files, 4u);
    EXPECT_EQ(l.not_counted_files, 5u);
    EXPECT_EQ(l.provisional_files, 1u);
    // a.pdf, the PDF inside z.zip and w.pdf, with 3 + 2 + 1 = 6 pages. The provisional PDF adds
    // neither a file nor pages here.
    EXPECT_EQ(l.pdf.files, 3u);
    EXPECT_EQ(l.pdf.pages, 6u);
    EXPECT_EQ(l.xlsx.files, 3u);
    // 10 cells from book.xlsx and 5 from each of the two grid workbooks.
    EXPECT_EQ(l.xlsx.populated_cells, 20u);
    EXPECT_EQ(l.xlsx.populated_rows, 3u);
    EXPECT_EQ(l.xlsx.formula_cells, 6u);
    EXPECT_EQ(l.xlsx.worksheets, 6u);
    EXPECT_EQ(l.xlsx.chartsheets, 3u);
    EXPECT_EQ(l.paper_sizes.count("A4"), 2u);
    EXPECT_EQ(l.paper_sizes.count("Letter"), 1u);
    // The two pages of in.pdf and the one of w.pdf, whose records name no paper size.
    EXPECT_EQ(l.paper_sizes.count(paper_sizes::kSizeUnavailable), 3u);
    EXPECT_EQ(l.audit.unresolved_files, 5u);  // damaged, workbook without count, plain.bin, provisional, warned pdf
    // Two grid workbooks of 4 pages each. book.xlsx has no page count, so it is the one
    // spreadsheet without pages.
    EXPECT_EQ(l.audit.spreadsheet_pages.estimated, 8u);
    EXPECT_EQ(l.audit.spreadsheets_without_pages, 1u);
    EXPECT_EQ(l.audit.standard_grid_files, 2u);
    EXPECT_EQ(l.audit.standard_grid_pages, 8u);
    // Both grid workbooks carry the same method version and profile, so one entry stands for two
    // files.
    ASSERT_EQ(l.audit.standard_grid_profiles.size(), 1u);
    EXPECT_EQ(json::to_string(l.audit.standard_grid_profiles[0]),
              R"({"methodVersion":"quillmere-grid/1","profile":{"kind":"spreadsheetStandardGrid","version":1}})");
    EXPECT_EQ(l.audit.containers_without_pages, 1u);
    EXPECT_EQ(l.audit.extra_coverage, 0u);
    EXPECT_EQ(l.audit.extra_review, 1u);
    EXPECT_EQ(l.discovery_finished, std::nullopt);
    EXPECT_EQ(l.discovery_coverage, std::nullopt);

    // The figures it shares with the summary rebuilt from the same records.
    ASSERT_TRUE(scan.reader().info.summary.has_value());
    const json::Value& summary = *scan.reader().info.summary;
    // The keys are asserted first because the comparisons below dereference the pointers that get
    // returns.
    for (std::string_view key : {"pageCounts", "wordCounts", "paperSizes", "files", "coverageIssues", "reviewItems"})
        ASSERT_NE(summary.get(key), nullptr) << key;
    EXPECT_EQ(l.page_counts.to_json_value(), *summary.get("pageCounts"));
    EXPECT_EQ(l.word_counts.to_json(), *summary.get("wordCounts"));
    EXPECT_EQ(l.paper_sizes.to_json_value(), *summary.get("paperSizes"));
    EXPECT_EQ(l.files, summary.get("files")->as_u64());
    EXPECT_EQ(l.coverage_records, summary.get("coverageIssues")->as_u64());
    EXPECT_EQ(l.review_files, summary.get("reviewItems")->as_u64());

    const std::string text = l.to_json_text();
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test. It pins the order of the members in the text as well as their values.
    EXPECT_EQ(text.rfind(R"({"files":13,"physicalFiles":12,"archiveMembers":1,"zipContainers":1,"folderIssues":1,)"
                         R"("coverageRecords":2,"reviewFiles":4,"notCountedFiles":5,"provisionalFiles":1,)"
                         R"("pdf":{"files":3,"pages":6},"xlsx":{"files":3,"populatedCells":20,)",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(R"(,"discoveryFinished":null,"discoveryCoverage":null})"), std::string::npos);
}

// A discovery field of the wrong type or with an unknown word is read as absent, and the report
// still succeeds. The number 1 does not pass for true, and "Complete" with a capital is not a
// known coverage.
TEST(SavedReportLedger, TakesDiscoveryFieldsOnlyInTheirOwnForms) {
    const std::pair<std::string_view, std::pair<std::optional<bool>, std::optional<std::string>>> cases[] = {
        {R"({"status":"complete","discoveryFinished":true,"discoveryCoverage":"discovering"})", {true, "discovering"}},
        {R"({"status":"complete","discoveryFinished":"yes","discoveryCoverage":"other"})", {std::nullopt, std::nullopt}},
        {R"({"status":"complete","discoveryFinished":1,"discoveryCoverage":"Complete"})", {std::nullopt, std::nullopt}},
    };
    for (const auto& [summary, expected] : cases) {
        // Without records the totals must come out as zero or empty, not as an error.
        Scan scan({}, parse(summary));
        auto l = scan.reader().report();
        ASSERT_TRUE(l.ok()) << l.error().message;
        EXPECT_EQ(l->discovery_finished, expected.first) << summary;
        EXPECT_EQ(l->discovery_coverage, expected.second) << summary;
        EXPECT_EQ(l->files, 0u);
        EXPECT_TRUE(l->paper_sizes.empty());
        EXPECT_EQ(l->page_counts, pages::PageLedger());
        EXPECT_TRUE(l->audit.standard_grid_profiles.empty());
    }
}

TEST(SavedReportLedger, RefusesTotalsPastTheUnsignedRange) {
    // A total of exactly the maximum is still valid; the limit is passed by the next page, as the
    // second scan shows.
    Scan exact({pdf("a.pdf", kMax)}, parse(R"({"status":"complete"})"));
    auto l = exact.reader().report();
    ASSERT_TRUE(l.ok()) << l.error().message;
    EXPECT_EQ(l->pdf.pages, kMax);

    Scan over({pdf("a.pdf", kMax), pdf("b.pdf", 1)}, parse(R"({"status":"complete"})"));
    auto failed = over.reader().report();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, ErrorKind::Invalid);

    // The first addition reaches the maximum. The second must fail and leave the total as it was,
    // so a caller that gets the error does not hold a wrapped value.
    std::uint64_t total = kMax - 1;
    EXPECT_TRUE(add(total, 1).ok());
    auto overflow = add(total, 1);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message, kTotalOverflow);
    EXPECT_EQ(total, kMax);
}

TEST(SavedReportLedger, StopsWhenCancelled) {
    Scan scan(ledger_records());
    export_::detail::CheckpointProbe probe(3);  // the start, the first row, the second row
    // Cancellation falls while the rows are being read. The caller gets an error and no ledger, so
    // totals over part of the records cannot be mistaken for the whole.
    auto l = scan.reader().report();
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.error().message, "Export cancelled");
}

TEST(SavedReportSum, AddsDecimalTextAndRefusesAnythingElse) {
    Scan scan({});
    // Runs the aggregate over a SELECT that must name its column x. An aggregate without GROUP BY
    // yields one row even for empty input, so the step result is checked for errors alone. The sum
    // comes back as text because SQLite's own integers are signed 64-bit and cannot hold the upper
    // half of the range.
    auto sum = [&](const std::string& values) -> Result<std::string> {
        auto st = scan.reader().connection.prepare("SELECT quillmere_u64_sum(x) FROM (" + values + ")");
        if (!st.ok()) return err(from_db(std::move(st).error()));
        auto step = st->step();
        if (!step.ok()) return err(from_db(std::move(step).error()));
        return std::string(st->column_text(0));
    };
    // A leading plus sign is accepted, NULL is skipped, and no rows at all sum to "0". The last
    // entry has an integer column but no row, so the integer is never seen.
    const std::pair<std::string, std::string> sums[] = {
        {"SELECT '18446744073709551615' AS x UNION ALL SELECT '0'", "18446744073709551615"},
        {"SELECT '+7' AS x UNION ALL SELECT NULL", "7"},
        {"SELECT NULL AS x", "0"},
        {"SELECT 1 AS x WHERE 0", "0"},
    };
    for (const auto& [values, expected] : sums) {
        auto r = sum(values);
        ASSERT_TRUE(r.ok()) << values << ": " << r.error().message;
        EXPECT_EQ(*r, expected) << values;
    }
    auto overflow = sum("SELECT '18446744073709551615' AS x UNION ALL SELECT '1'");
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message, kTotalOverflow);
    // Input must be text holding an unsigned number in range. The integer 5 is refused for its
    // type, as is the blob x'31' although its byte is the digit 1; 18446744073709551616 is one
    // past the maximum.
    for (const char* bad : {"SELECT '-1' AS x", "SELECT '1.5' AS x", "SELECT 5 AS x", "SELECT '' AS x",
                            "SELECT '18446744073709551616' AS x", "SELECT x'31' AS x"})
        EXPECT_FALSE(sum(bad).ok()) << bad;
}

std::vector<json::Value> type_records() {
    json::Value words = file("w.docx");
    // Without metrics the document's pages can come from its page count alone, here an estimate of
    // 4.
    words.as_object()->erase("metrics");
    words["pageCount"] = count(4, "estimated");
    return {
        pdf("a.pdf", 2),
        pdf("b.PDF", 3),
        words,
        file("c.zip", "archiveExpanded"),
        assigned_by_rule("r.zip", "zip", 2),
        assigned_by_rule("p.abc", "abc", 5),
        workbook("book.xlsx", 10),
        file("bad.xlsx", "damaged"),
        discovery_issue("locked"),
        folder_record("dir", "inaccessible"),
    };
}

TEST(SavedReportTypes, TotalsEachFileTypeInByteOrder) {
    // Ten records give five types. The discovery issue and the folder record belong to none, and
    // b.PDF joins a.pdf because the extension's case is ignored.
    Scan scan(type_records());
    auto page = scan.reader().types(0, 100);
    ASSERT_TRUE(page.ok()) << page.error().message;
    EXPECT_EQ(page->total, 5u);
    EXPECT_EQ(page->next_offset, std::nullopt);
    ASSERT_EQ(page->records.size(), 5u);
    // extension, files, counted, uncounted, profile unknown; rollup: unresolved,
    // pages, counted, rendered, estimated, assigned, measured, cells,
    // spreadsheets, excluded, containers.
    struct Row {
        std::string_view extension;
        // The values stand in the order listed above and have to match the got array in the loop
        // below, position by position.
        std::uint64_t v[15];
    };
    // Pages assigned by rule enter the rollup but leave the file among the uncounted ones, as for
    // abc. In zip, r.zip brings the 2 assigned pages and the one uncounted file, while the
    // expanded c.zip is a container and neither counted nor uncounted. In xlsx both files are
    // unresolved and excluded, and the 10 cells come from book.xlsx.
    const Row rows[] = {
        {"abc", {1, 0, 1, 0, 0, 5, 0, 0, 0, 5, 1, 0, 0, 0, 0}},
        {"docx", {1, 1, 0, 0, 0, 4, 0, 0, 4, 0, 1, 0, 0, 0, 0}},
        {"pdf", {2, 2, 0, 2, 0, 5, 5, 0, 0, 0, 2, 0, 0, 0, 0}},
        {"xlsx", {2, 0, 2, 0, 2, 0, 0, 0, 0, 0, 0, 10, 1, 2, 0}},
        {"zip", {2, 0, 1, 0, 0, 2, 0, 0, 0, 2, 1, 0, 0, 0, 1}},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        const TypeCount& t = page->records[i];
        const TypeRollup& r = t.rollup;
        const std::uint64_t got[15] = {t.files,       t.page_counted_files, t.page_uncounted_files,
                                       t.page_profile_unknown_files, r.unresolved_files, r.pages,
                                       r.counted,     r.rendered,           r.estimated,
                                       r.assigned,    r.measured,           r.cells,
                                       r.spreadsheets, r.excluded,          r.containers};
        EXPECT_EQ(t.extension, rows[i].extension);
        for (int k = 0; k < 15; ++k) EXPECT_EQ(got[k], rows[i].v[k]) << t.extension << " value " << k;
    }
    // The JSON text fixes the member names and their order, which the comparison of values above
    // does not cover.
    EXPECT_EQ(json::to_text(page->records[1]),
              R"({"extension":"docx","files":1,"pageCountedFiles":1,"pageUncountedFiles":0,)"
              R"("pageProfileUnknownFiles":0,"rollup":{"unresolvedFiles":0,"pages":4,"counted":0,"rendered":0,)"
              R"("estimated":4,"assigned":0,"measured":1,"cells":0,"spreadsheets":0,"excluded":0,"containers":0}})");

    // Offset 1 with limit 2 skips abc and returns docx and pdf; the next page then starts at 1 + 2
    // = 3.
    auto middle = scan.reader().types(1, 2);
    ASSERT_TRUE(middle.ok());
    ASSERT_EQ(middle->records.size(), 2u);
    EXPECT_EQ(middle->records[0].extension, "docx");
    EXPECT_EQ(middle->records[1].extension, "pdf");
    EXPECT_EQ(middle->next_offset, 3u);
    // An offset equal to the total is a valid, empty page rather than an error.
    auto past = scan.reader().types(5, 10);
    ASSERT_TRUE(past.ok());
    EXPECT_TRUE(past->records.empty());
    EXPECT_EQ(past->next_offset, std::nullopt);
}

TEST(SavedReportTypes, RefusesBadPagesOverflowAndCancellation) {
    Scan scan(type_records());
    // The limit must lie between 1 and 1,000, and the offset must fit a signed 64-bit integer:
    // 9223372036854775808 is 2^63, one too many.
    for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint32_t>{0, 0}, {0, 1001}, {9223372036854775808ull, 1}}) {
        auto page = scan.reader().types(offset, limit);
        ASSERT_FALSE(page.ok());
        EXPECT_EQ(page.error().message, kInvalidTypePage);
    }
    // The largest limit allowed, one below the refused 1,001.
    EXPECT_TRUE(scan.reader().types(0, 1000).ok());

    Scan empty({});
    auto none = empty.reader().types(0, 10);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->total, 0u);
    EXPECT_EQ(none->to_json_text(), R"({"total":0,"nextOffset":null,"records":[]})");

    Scan huge({pdf("a.pdf", kMax), pdf("b.pdf", 1)}, parse(R"({"status":"complete"})"));
    auto overflow = huge.reader().types(0, 10);
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message, kTotalOverflow);
    // The whole error is compared, not just its text, because the pages further down must fail
    // with this same error.
    EXPECT_EQ(overflow.error(), (Error{ErrorKind::Database, std::string(kTotalOverflow), 1}));

    // Only the groups up to the end of the page are summed, those before the
    // offset included.
    Scan later({pdf("a.abc", 1), pdf("b.pdf", kMax), pdf("c.pdf", 1), pdf("d.xyz", 1)},
               parse(R"({"status":"complete"})"));
    // The second round repeats the calls on the same reader: a failed page must not spoil a later
    // good one, nor may a good one hide the overflow afterwards.
    for (int round = 0; round < 2; ++round) {
        auto first = later.reader().types(0, 1);
        ASSERT_TRUE(first.ok()) << first.error().message;
        EXPECT_EQ(first->total, 3u);
        ASSERT_EQ(first->records.size(), 1u);
        EXPECT_EQ(first->next_offset, 1u);
        // The groups are abc, pdf and xyz, and the pdf pages overflow. The first two pages contain
        // pdf itself. The third asks for xyz alone, but fails because pdf lies before its offset.
        for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint32_t>{0, 2}, {1, 1}, {2, 1}}) {
            auto page = later.reader().types(offset, limit);
            ASSERT_FALSE(page.ok()) << offset;
            EXPECT_EQ(page.error(), overflow.error());
        }
    }

    // The fork is cancelled before its first call, so the request must stop even though its page
    // and its data are valid.
    Reader cancelled = scan.fork();
    cancelled.control.cancel();
    auto stopped = cancelled.types(0, 10);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, "Export cancelled");
}

// The totals live in each reader's own TEMP schema: an object of the same
// name in the document is neither read nor touched, and every reader of a
// snapshot builds its own.
TEST(SavedReportTypes, AnObjectOfTheTableNameInTheDocumentIsLeftAlone) {
    Scan plain(type_records());
    auto expected = plain.reader().types(0, 100);
    ASSERT_TRUE(expected.ok()) << expected.error().message;
    // Counts objects of that name in the document's own schema, leaving TEMP out. The callers turn
    // a failed query into -1, which equals neither expected count, so an error cannot pass for an
    // answer.
    const auto in_main = [](Reader& reader) {
        return reader.connection.query_int64("SELECT count(*) FROM main.sqlite_schema WHERE name='quillmere_read_types'");
    };
    EXPECT_EQ(in_main(plain.reader()).value_or(-1), 0) << "nothing is built in the snapshot's own schema";
    // A fork builds its own totals and must reach the same text as the reader it came from.
    auto forked = plain.fork().types(0, 100);
    ASSERT_TRUE(forked.ok()) << forked.error().message;
    EXPECT_EQ(forked->to_json_text(), expected->to_json_text());

    // Tables, views and indexes share one set of names within a schema, so each of the three would
    // collide if the totals were built in the document. If the view or the table were read by
    // mistake, the word "mine" would turn up in the result.
    const struct {
        const char* name;
        const char* sql;
    } objects[] = {
        {"view", "CREATE VIEW quillmere_read_types AS SELECT 'mine' AS c0;"},
        {"table", "CREATE TABLE quillmere_read_types(c0 TEXT); INSERT INTO quillmere_read_types VALUES('mine');"},
        {"index", "CREATE INDEX quillmere_read_types ON records(seq);"},
    };
    for (const auto& o : objects) {
        SCOPED_TRACE(o.name);
        testing::TempDir dir;
        const fs::path doc = dir.path() / "scan.quillmere";
        fixture::build_scan(doc, type_records());
        // The object is in the file before the reader opens it, so it is part of the snapshot that
        // is read.
        fixture::exec_sql(doc, o.sql);
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        auto page = reader->types(0, 100);
        ASSERT_TRUE(page.ok()) << page.error().message;
        EXPECT_EQ(page->to_json_text(), expected->to_json_text());
        EXPECT_EQ(in_main(*reader).value_or(-1), 1) << "the document's own object stays";
    }
}

// Still images that the scan's image profile leaves uncounted: "ok", with
// neither a page count nor metrics. Written with those settings, or with
// none (the writer then cannot tell why the image has no count).
fs::path images_scan(const fs::path& folder, bool profile_uncounted) {
    // Three images without a count for different reasons: one plain, one with a warning to review,
    // and one animated and therefore unsupported. The profile explains the missing count of the
    // plain one alone.
    json::Value still = file("photos/still.png");
    still.as_object()->erase("metrics");
    json::Value warned = with(still, "relativePath", json::Value("photos/warned.png"));
    warned["warnings"] = parse(R"(["Name is not valid UTF-8"])");
    json::Value moving = with(file("photos/moving.png", "unsupported"), "warnings",
                              parse(R"(["Animated PNG has no still-image page assignment"])"));
    const fs::path path = folder / "scan.quillmere";
    auto created = Writer::create(path, folder);
    EXPECT_TRUE(created.ok()) << created.error().message;
    // A function that returns a value cannot use ASSERT, so a failed creation ends it here, before
    // the result is moved from. The caller then fails when it opens the path.
    if (!created.ok()) return path;
    Writer w = std::move(created).value();
    // Without this step the document carries no scan options, and the same plain image has to
    // count as undecided.
    if (profile_uncounted) {
        scan::ScanOptions options;
        options.image_profile.still_images = pages::StillImagePolicy::Uncounted;
        EXPECT_TRUE(w.set_scan_options(options).ok());
    }
    // The order of appending is the order in which the review query below is expected to list the
    // paths.
    for (const json::Value& r : {still, warned, moving}) {
        auto appended = w.append_value(r);
        EXPECT_TRUE(appended.ok()) << appended.error().message;
    }
    EXPECT_TRUE(saved::fixture::finish_incomplete_stated(std::move(w), "completed", false).ok());
    return path;
}

// Such an image has no count by the user's own choice: it needs no decision
// in the ledger, the type totals or the folder view, as it needs no review.
// It stays a file without a measured count; an image without a count for any
// other reason still needs a decision.
TEST(SavedReportUnresolved, StillImagesTheProfileLeavesUncountedNeedNoDecision) {
    for (const bool profile : {true, false}) {
        SCOPED_TRACE(profile ? "image profile leaves still images uncounted" : "no saved settings");
        testing::TempDir dir;
        auto reader = Reader::open(images_scan(dir.path(), profile));
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        // With the profile, the warned and the animated image remain undecided. Without it the
        // plain still joins them, which makes three.
        const std::uint64_t undecided = profile ? 2 : 3;

        auto ledger = reader->report();
        ASSERT_TRUE(ledger.ok()) << ledger.error().message;
        EXPECT_EQ(ledger->audit.unresolved_files, undecided);
        // Review does not depend on the profile: the plain still carries no warning and is not
        // listed in either case.
        EXPECT_EQ(ledger->review_files, 2u);

        auto types = reader->types(0, 10);
        ASSERT_TRUE(types.ok()) << types.error().message;
        ASSERT_EQ(types->records.size(), 1u);
        EXPECT_EQ(types->records[0].rollup.unresolved_files, undecided);
        // A decision not to count is still no count, so all three images stay uncounted whichever
        // way the profile is set.
        EXPECT_EQ(types->records[0].page_uncounted_files, 3u);

        auto folders = reader->folders(folders::FolderQuery{});
        ASSERT_TRUE(folders.ok()) << folders.error().message;
        ASSERT_EQ(folders->records.size(), 1u);
        // The folder view's review_files holds the undecided files, not the figure of the same
        // name in the ledger. The ledger's review_files corresponds to flagged_files here.
        EXPECT_EQ(folders->records[0].review_files, undecided);
        EXPECT_EQ(folders->records[0].flagged_files, 2u);

        auto review = reader->query(query_of(R"({"scope":"review"})"));
        ASSERT_TRUE(review.ok()) << review.error().message;
        EXPECT_EQ(paths_of(*review), (std::vector<std::string>{"photos/warned.png", "photos/moving.png"}));
    }
}

// "A file still needs a decision" is written twice: as the SQL predicate of
// the type totals and the folder view, and in C++ for the ledger. Over
// records that take every branch of it, with the image profile leaving still
// images uncounted and not, both give every record the same answer, and the
// answer the table names.
TEST(SavedReportUnresolved, TheSqlPredicateAndTheLedgerAgreeOnEveryRecord) {
    // Erasing the metrics here and in the two records below makes sure that the answer rests on
    // the page count or the outcome, not on measured values.
    json::Value still = file("photos/still.png");
    still.as_object()->erase("metrics");
    json::Value estimated = file("notes.txt");
    estimated.as_object()->erase("metrics");
    estimated["pageCount"] = count(2, "estimated");
    json::Value assigned_count = file("odd.dat", "unsupported");
    assigned_count.as_object()->erase("metrics");
    assigned_count["pageCount"] = count(4, "assigned", "user-assignment");
    json::Value uncounted_zip = file("data/plain.zip", "unsupported");
    uncounted_zip["warnings"] = parse(R"(["Extension .zip: pages uncounted by rule"])");
    // The decision comes last with a default, so rows without a correction can leave it out. The
    // two flags differ for one row, the plain still; the same image with a warning needs a
    // decision either way.
    struct Row {
        json::Value record;
        bool plain;   // needs a decision, still images counted
        bool images;  // needs a decision, still images left uncounted
        std::optional<corrections::Correction> decision = std::nullopt;
    };
    // Pairs of similar rows separate the branches: the same warning with and without a review, and
    // a damaged file as it is, with assigned pages and left uncounted. The position of a row
    // matters, since its correction is applied by number.
    const std::vector<Row> rows = {
        {pdf("a.pdf", 3), false, false},                                             // counted from metrics
        {estimated, false, false},                                                   // counted by its page count
        {workbook("book.xlsx", 10), true, true},                                     // ok without a count
        {with(pdf("w.pdf", 1), "warnings", parse(R"(["Odd"])")), true, true},         // to review
        {with(pdf("r.pdf", 1), "warnings", parse(R"(["Odd"])")), false, false, corrections::Correction::reviewed()},
        {file("broken.pdf", "damaged"), true, true},                                 // a problem outcome
        {file("fixed.pdf", "damaged"), false, false, corrections::Correction::assigned(5)},
        {file("gone.pdf", "damaged"), false, false, corrections::Correction::uncounted()},
        {file("plain.bin", "unsupported"), true, true},                              // no count, not by rule
        {with(file("odd.xyz", "unsupported"), "warnings", parse(R"(["Extension .xyz: pages uncounted by rule"])")),
         false, false},
        {uncounted_zip, false, false},                                               // a ZIP uncounted by rule
        {assigned_by_rule("p.abc", "abc", 5), false, false},                         // assigned by rule
        {assigned_count, false, false},                                              // an assigned count
        {file("prov.pdf", "provisional"), true, true},
        {file("Data/Archive.ZIP", "archiveExpanded"), false, false},
        {with(file("warned.zip", "archiveExpanded"), "warnings", parse(R"(["Odd"])")), true, true},
        {member("z.zip", {"in.pdf"}, 2), false, false},
        {still, true, false},                                                        // the user's choice
        {with(still, "warnings", parse(R"(["Odd"])")), true, true},
        {discovery_issue("locked"), false, false},
        {folder_record("skip", "inaccessible"), false, false},
        {with(folder_record("entry", "inaccessible"), "kind", json::Value("entry")), false, false},
    };
    testing::TempDir dir;
    std::vector<json::Value> records;
    for (const Row& row : rows) records.push_back(row.record);
    // Not const, because it moves on to the newest revision as decisions are applied.
    fs::path doc = dir.path() / "scan.quillmere";
    fixture::build_scan(doc, records);
    // The decisions, one revision each.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].decision) continue;
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        const fs::path next = dir.path() / ("r" + std::to_string(i) + ".quillmere");
        // Rows count from 0 and records from 1, so row i is record i + 1. Each revision is written
        // to a new file from the one before, and the last therefore holds all the decisions.
        auto revised = corrections::apply_correction(*reader, next, static_cast<std::int64_t>(i + 1), rows[i].decision);
        ASSERT_TRUE(revised.ok()) << revised.error().message;
        doc = next;
    }
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    for (const bool images : {false, true}) {
        SCOPED_TRACE(images ? "still images left uncounted" : "still images counted");
        std::vector<bool> in_sql;
        // Ordering by seq lines the answers up with the rows table and with the records that each
        // visits below; the comparison is by position.
        auto st = reader->connection.prepare("SELECT " + predicate::unresolved(images) + " FROM records ORDER BY seq");
        ASSERT_TRUE(st.ok()) << st.error().message;
        while (st->step().value_or(sqlite::Step::Done) == sqlite::Step::Row) in_sql.push_back(st->column_int64(0) != 0);
        std::vector<bool> in_cpp;
        ASSERT_TRUE(reader->each(false, [&](json::Value& record, std::int64_t) -> Result<void> {
            // The ledger's version also needs the path style of the source, which is passed from
            // the scan info.
            in_cpp.push_back(detail::needs_decision(record, reader->info.source_path_style, images));
            return {};
        }).ok());
        // A step that fails ends the loop above just as the end of the rows does. The size check
        // turns such a short list into a failure and keeps the indexing below within bounds.
        ASSERT_EQ(in_sql.size(), rows.size());
        ASSERT_EQ(in_cpp.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(json::to_string(rows[i].record));
            // The two checks differ: this one finds a predicate that drifted from its counterpart,
            // the next finds both being wrong in the same way.
            EXPECT_EQ(in_sql[i], in_cpp[i]) << "row " << i + 1;
            EXPECT_EQ(in_cpp[i], images ? rows[i].images : rows[i].plain) << "row " << i + 1;
        }
    }
}

}  // namespace
}  // namespace quillmere::saved::report
