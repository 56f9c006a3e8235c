// Import of legacy journals written here line by line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <set>

#include "saved/details.h"
#include "saved/duplicate_groups.h"
#include "saved/export.h"
#include "saved/folders.h"
#include "saved/import.h"
#include "saved/location.h"
#include "saved/query.h"
#include "saved/report.h"
#include "saved/retry.h"
#include "saved/revisions.h"
#include "saved/validation.h"
#include "export_fixture.h"
#include "refused_writes.h"
#include "revision_fixture.h"
#include "scan.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "support/zip_writer.h"

namespace quillmere::saved::import {
namespace {

namespace fs = std::filesystem;
using fixture::parse;

// Builds one file record ending in a line feed. `extra` is raw JSON member text without a leading
// comma, spliced in unescaped before the closing brace, so a caller can give a member any type or
// value. `record_line(2)` names `dir/f2.pdf`. Each such record counts 3 PDF pages, which the
// summary totals in the cases below rely on.
std::string record_line(int i, std::string_view extra = "") {
    std::string line = R"({"recordType":"file","relativePath":"dir/f)" + std::to_string(i) +
                       R"(.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":3})";
    if (!extra.empty()) line += "," + std::string(extra);
    return line + "}\n";
}

// Builds a terminal summary the same way, with `extra` spliced in raw. The schema version is fixed
// at 1, so the case for another version spells out its whole line.
std::string summary_line(std::string_view status, std::string_view extra = "") {
    std::string line = R"({"recordType":"summary","schemaVersion":1,"status":")" + std::string(status) + "\"";
    if (!extra.empty()) line += "," + std::string(extra);
    return line + "}\n";
}

// Stored state and per-record (path, kind) columns, read behind the store.
struct Stored {
    // Stays empty when `scan_info` yields no row, so a comparison with an expected state then
    // fails.
    std::string state;
    std::vector<std::pair<std::string, std::string>> rows;
};

// Goes straight to SQLite instead of through `Reader`, so what an import left on disk is checked
// independently of the reading code, including a document whose import failed halfway. The
// connection is read-only and cannot alter what it inspects.
Stored stored(const fs::path& path) {
    Stored out;
    sqlite3* db = nullptr;
    // The fatal ASSERT form returns without a value, so it cannot be used in a function that
    // returns `Stored`. A failed open is reported here and the function carries on.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT json_extract(payload,'$.state') FROM scan_info", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out.state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    // The handle is reused only after the finalize above. Ordering by `seq` makes `rows[i]` the
    // record with the i-th lowest sequence number, so callers can compare by position.
    sqlite3_prepare_v2(db, "SELECT path,kind FROM records ORDER BY seq", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(LegacyImport, RefusedJournals) {
    // Member text for `extra`. A record that has a scan ID must also have a file ID, so most cases
    // append one; the case using this text alone expects the missing file ID error. A record with
    // neither is accepted.
    const std::string id = R"("scanId":"s1")";
    // The pad of 4194304 bytes is already 4 x 1024 x 1024, so the members around it push the line
    // over the limit. In the PDF pages case two records give 3 + 3 = 6, against a claimed 10. The
    // float case claims 3.0 for a true total of 3 and is still refused, so the total has to be an
    // integer and not merely equal in value.
    const struct {
        const char* name;
        std::string journal;
        std::string_view message;  // a prefix of the error
        bool created = true;       // false: the first line fails, before the destination exists
    } cases[] = {
        {"long line", record_line(1, R"("pad":")" + std::string(4194304, 'x') + "\""), "Legacy journal record exceeds 4 MiB", false},
        {"record after summary", summary_line("complete") + record_line(1), "Records after terminal summary"},
        {"second summary", summary_line("complete") + summary_line("complete"), "Records after terminal summary"},
        {"number id", record_line(1, R"("scanId":5,"fileId":1)"), "Invalid legacy scan ID", false},
        {"id then none", record_line(1, id + R"(,"fileId":1)") + record_line(2), "Mixed or missing scan IDs"},
        {"none then id", record_line(1) + record_line(2, id + R"(,"fileId":2)"), "Mixed or missing scan IDs"},
        {"summary without id", record_line(1, id + R"(,"fileId":1)") + summary_line("complete"), "Mixed or missing scan IDs"},
        {"other id", record_line(1, id + R"(,"fileId":1)") + record_line(2, R"("scanId":"s2","fileId":2)"), "Mixed or missing scan IDs"},
        {"schema 2", R"({"recordType":"summary","schemaVersion":2,"status":"complete"})" "\n", "Unsupported summary schema", false},
        {"completed", summary_line("completed"), "Invalid legacy scan status", false},
        {"no file id", record_line(1, id), "Missing legacy file ID", false},
        {"negative file id", record_line(1, R"("fileId":-1)"), "Invalid legacy file ID", false},
        {"fractional file id", record_line(1, R"("fileId":1.5)"), "Invalid legacy file ID", false},
        {"repeated file id", record_line(1, R"("fileId":7)") + record_line(2, R"("fileId":7)"), "UNIQUE constraint failed"},
        {"pdf pages", record_line(1) + record_line(2) + summary_line("complete", R"("verifiedPdfPages":10)"),
         "Journal summary totals do not match completed records"},
        {"float pages", record_line(1) + summary_line("complete", R"("verifiedPdfPages":3.0)"),
         "Journal summary totals do not match completed records"},
        {"path style", summary_line("complete", R"("sourcePathStyle":"mac")"), "Invalid source path style"},
        {"empty root", summary_line("complete", R"("root":"")"), "Invalid original source folder"},
        {"number root", summary_line("complete", R"("root":3)"), "Invalid original source folder"},
        {"coverage", summary_line("partial", R"("discoveryCoverage":"sideways")"), "Invalid discovery coverage"},
        {"blank line", record_line(1) + "\n" + record_line(2), "EOF while parsing a value"},
        {"cut line with its line feed", record_line(1) + R"({"recordType":"file",)" "\n", "EOF while parsing"},
        {"not a journal", "hello\n", "expected value", false},
        {"invalid record", R"({"recordType":"file","relativePath":"a","status":"fine","warnings":[]})" "\n",
         "Unknown counting outcome", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory per case, because an existing destination is itself refused and would
        // hide the error under test.
        testing::TempDir dir;
        const fs::path journal = dir.write("journal.jsonl", c.journal);
        auto out = import_journal(journal, dir.path() / "imported.quillmere");
        ASSERT_FALSE(out.ok());
        // Compares just the expected prefix, so the rest of the message may vary. A message
        // shorter than the prefix still fails, because `substr` then yields the whole shorter
        // text.
        EXPECT_EQ(out.error().message.substr(0, c.message.size()), c.message) << out.error().message;
        EXPECT_EQ(fixture::read_file(journal), c.journal) << "the journal is never changed";
        // The destination comes into being once a first line has been accepted. An error on line
        // one therefore leaves nothing behind, while a later error leaves a file that the caller
        // has to deal with.
        EXPECT_EQ(fs::exists(dir.path() / "imported.quillmere"), c.created);
    }

    // Which path an operating-system error is about.
    testing::TempDir dir;
    // The error code alone does not say which of the two paths it concerns. `subject` does: a
    // missing journal points at the source, and nothing is created for it.
    auto missing = import_journal(dir.path() / "absent.jsonl", dir.path() / "imported.quillmere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().subject, Subject::Source);
    EXPECT_FALSE(fs::exists(dir.path() / "imported.quillmere"));
    const fs::path journal = dir.write("journal.jsonl", record_line(1));
    // Even a zero-length file counts as a taken destination. The journal is valid here, so the
    // destination is the one thing left to refuse.
    dir.write("taken.quillmere", "");
    auto taken = import_journal(journal, dir.path() / "taken.quillmere");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, EEXIST);
    EXPECT_EQ(taken.error().subject, Subject::Output);
}

TEST(LegacyImport, ImportedScans) {
    // `state` says how the scan ended and `status` what its summary claims. A journal without a
    // summary is interrupted and counts as having requested the duplicate check; with a summary,
    // the check counts as requested when `duplicates` holds a status other than `notRequested`,
    // and a summary lacking that member gives false. A last line cut off before its line feed is
    // dropped, leaving 2 records, whereas the same cut followed by a line feed is an error in the
    // test above.
    const struct {
        const char* name;
        std::string journal;
        const char* state;
        const char* status;
        std::size_t records;
        bool duplicates_requested;
    } cases[] = {
        {"empty journal", "", "interrupted", "interrupted", 0, true},
        {"cut last line", record_line(1) + record_line(2) + R"({"recordType":"file","rel)", "interrupted", "interrupted", 2, true},
        {"partial", record_line(1) + summary_line("partial", R"("duplicates":{"status":"notRequested"})"), "completed", "partial", 1, false},
        {"complete with an issue",
         record_line(1) + R"({"recordType":"discoveryIssue","relativePath":"x","status":"inaccessible","warnings":["no"],"coverageIssue":true})" "\n" +
             summary_line("complete", R"("duplicates":{"status":"complete"})"),
         "completed", "partial", 2, true},
        {"complete", record_line(1, R"("scanId":"s","fileId":0)") + record_line(2, R"("scanId":"s","fileId":9)") +
                         summary_line("complete", R"("scanId":"s","verifiedPdfPages":6,"verifiedPopulatedCells":0)"),
         "completed", "complete", 2, false},
        {"cancelled", record_line(1) + summary_line("cancelled"), "cancelled", "cancelled", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path doc = dir.path() / "imported.quillmere";
        auto info = import_journal(dir.write("journal.jsonl", c.journal), doc);
        ASSERT_TRUE(info.ok()) << info.error().message;
        EXPECT_EQ(info->state, c.state);
        // In the case with an issue the journal's own summary says complete, yet a record carrying
        // `coverageIssue` lowers the imported status to partial while the state remains completed.
        EXPECT_EQ(*info->summary->get("status"), json::Value(c.status));
        // Coverage is complete for a complete status alone; interrupted and cancelled scans count
        // as partial too.
        EXPECT_EQ(info->coverage, std::string_view(c.status) == "complete" ? "complete" : "partial");
        EXPECT_EQ(info->duplicate_check_requested, std::optional<bool>(c.duplicates_requested));
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        // The information returned by the import has to match what a fresh open reads back, so a
        // caller may use either without reopening the document.
        EXPECT_EQ(reader->info.to_json_text(), info->to_json_text());
        EXPECT_EQ(stored(doc).rows.size(), c.records);
    }
}

TEST(LegacyImport, ScanMetadataAndPathStyles) {
    // `root` is JSON text including its quotes, since it is spliced into the summary as it stands.
    // A drive letter or a UNC root marks the scan as Windows, a leading slash marks it as POSIX,
    // and a bare name leaves the style unset. Backslashes in record paths become slashes for
    // Windows alone; elsewhere a backslash is a legal file name character, so `Sub\A.PDF` stays
    // one name.
    const struct {
        const char* root;
        std::optional<std::string> style;
        const char* first_path;
    } cases[] = {
        {R"("C:\\Scans")", "windows", "Sub/A.PDF"},
        {R"("\\\\server\\share")", "windows", "Sub/A.PDF"},
        {R"("/Users/a/Scans")", "posix", R"(Sub\A.PDF)"},
        {R"("Scans")", std::nullopt, R"(Sub\A.PDF)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        testing::TempDir dir;
        const fs::path doc = dir.path() / "imported.quillmere";
        const std::string journal =
            R"({"recordType":"file","relativePath":"Sub\\A.PDF","status":"ok","warnings":[],"metrics":{"pdfPages":1}})" "\n" +
            summary_line("complete", std::string(R"("root":)") + c.root +
                                         R"(,"revision":3,"startedUtc":"2020-01-02T03:04:05+00:00",)"
                                         R"("finishedUtc":"2020-01-02T03:05:05+00:00","elapsedMs":60000,"settings":null,"note":"kept")");
        auto info = import_journal(dir.write("journal.jsonl", journal), doc);
        ASSERT_TRUE(info.ok()) << info.error().message;
        EXPECT_EQ(info->source_path_style, c.style);
        // Parsing `c.root` undoes the JSON escapes, so the first case compares with `C:\Scans` and
        // its single backslash.
        EXPECT_EQ(info->source, std::optional<std::string>(*parse(c.root).as_string()));
        EXPECT_EQ(info->revision, 3u);
        EXPECT_EQ(info->started_utc, std::optional<std::string>("2020-01-02T03:04:05+00:00"));
        EXPECT_EQ(info->finished_utc, std::optional<std::string>("2020-01-02T03:05:05+00:00"));
        EXPECT_EQ(info->elapsed_ms, std::optional<u128>(60000));
        // A `settings` member that is null in the journal is treated as absent.
        EXPECT_FALSE(info->settings);
        EXPECT_EQ(*info->summary->get("note"), json::Value("kept")) << "journal-only members survive";
        const Stored s = stored(doc);
        ASSERT_EQ(s.rows.size(), 1u);
        // The summary naming the root comes after the record, so the style that decides this path
        // is not yet known when the record line is read.
        EXPECT_EQ(s.rows[0].first, c.first_path);
        // The record has no `kind` member and its extension is in capitals; the stored column is
        // filled in all the same.
        EXPECT_EQ(s.rows[0].second, "pdf");
    }
}

TEST(LegacyImport, FailureKeepsCommittedBatches) {
    testing::TempDir dir;
    std::string journal;
    for (int i = 1; i <= 1500; ++i) journal += record_line(i, i == 1200 ? R"("fileId":-5)" : "");
    const fs::path doc = dir.path() / "imported.quillmere";
    auto out = import_journal(dir.write("journal.jsonl", journal), doc);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "Invalid legacy file ID");
    const Stored s = stored(doc);
    // The terminal state is never reached, so the document still says running, which tells it
    // apart from a finished import.
    EXPECT_EQ(s.state, "running");
    EXPECT_EQ(s.rows.size(), 1000u);

    auto again = import_journal(dir.path() / "journal.jsonl", doc);
    ASSERT_FALSE(again.ok()) << "an existing destination is refused";
}

// An import whose log cannot be folded into the new file once its terminal
// state is committed (the disk takes no more of that file) succeeds, and its
// destination agrees: a completed scan holding every record, its journal's
// times and the log that holds them.
TEST(LegacyImport, AnImportWhoseLastFoldFailsStandsAsTheCompletedScanItIs) {
    testing::TempDir dir;
    // Resolves symbolic links in the temporary directory, so the name handed to `RefusedWrites` is
    // the file's real path.
    const fs::path doc = fs::canonical(dir.path()) / "imported.quillmere";
    const fs::path journal = dir.write("journal.jsonl", record_line(1) + record_line(2) +
                                                            summary_line("complete", R"("finishedUtc":"2020-01-02T03:05:05+00:00")"));
    // Declared outside the block so that the result outlives `refused`. It starts as an error, so
    // the assertion below cannot pass unless the import has assigned it.
    Result<ScanInfo> imported = err(invalid("not run"));
    {
        // Lives just for the import. The reads below run after it has been destroyed.
        testing::RefusedWrites refused(doc.string());
        imported = import_journal(journal, doc);
    }
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(imported->state, "completed");
    // Proves that the situation under test really arose: the log still has content. Had the fold
    // succeeded, the remaining checks would pass without testing anything new.
    EXPECT_GT(fs::file_size(doc.string() + "-wal"), 0u) << "the fold was refused";
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->info.state, "completed");
    EXPECT_EQ(reader->info.finished_utc, std::optional<std::string>("2020-01-02T03:05:05+00:00"));
    EXPECT_EQ(reader->info.to_json_text(), imported->to_json_text());
    // A failed query becomes -1, which no count can equal.
    EXPECT_EQ(reader->connection.query_int64("SELECT count(*) FROM records").value_or(-1), 2);
}

// ---------------------------------------------------------------- every read

// Every read of a saved scan, run over the whole document: the file pages of
// every scope (with and without details, in every folder and as its direct
// children), the folder tree from its root down, every section of every
// record's details, the report, the type and duplicate pages, the location a
// retry reads, the member chain it matches on, and an export. What fails,
// one line each.
std::vector<std::string> failed_reads(const fs::path& doc) {
    std::vector<std::string> failed;
    auto reader = Reader::open(doc);
    // Nothing else can run without a reader, so a failed open is the one line returned.
    if (!reader.ok()) return {"open: " + reader.error().message};
    // Takes any result type, records a failure under the name of the read, and returns whether it
    // succeeded so that a caller can stop or skip.
    const auto note = [&](const std::string& what, const auto& result) {
        if (!result.ok()) failed.push_back(what + ": " + result.error().message);
        return result.ok();
    };
    // Every page of a file query.
    const auto pages = [&](const std::string& what, Query q) {
        // Follows `next_offset` until a page has none. A failed page also ends the loop, because
        // it offers no offset to go on from.
        q.limit = 1000;
        for (;;) {
            auto page = reader->query(q);
            if (!note(what, page) || !page->next_offset) return;
            q.offset = *page->next_offset;
        }
    };
    // The list is also the work queue: it starts with the root, and each folder listed appends its
    // children, which gives a breadth-first walk.
    std::vector<folders::FolderLocation> locations{folders::FolderLocation{}};
    // Walks by index because `push_back` may reallocate the vector and would invalidate iterators.
    // At most 64 folders are listed, but children found by then stay in the list and are still
    // queried below.
    for (std::size_t i = 0; i < locations.size() && i < 64; ++i) {
        folders::FolderQuery fq;
        fq.location = locations[i];
        fq.limit = 1000;
        auto page = reader->folders(fq);
        if (!note("folders " + locations[i].to_json_text(), page)) continue;
        for (const folders::FolderNode& node : page->records) locations.push_back(node.location);
    }
    // The loop index doubles as the enum value, so `kScopeNames` has to stay in the order of
    // `RecordScope`. The detail sections further down depend on `kSectionNames` in the same way.
    for (std::size_t scope = 0; scope < std::size(kScopeNames); ++scope) {
        for (bool details : {true, false}) {
            Query q;
            q.scope = static_cast<RecordScope>(scope);
            q.include_details = details;
            pages("query " + std::string(kScopeNames[scope]), q);
        }
    }
    for (const folders::FolderLocation& location : locations) {
        for (bool direct : {false, true}) {
            Query q;
            q.location = location;
            q.direct_children = direct;
            pages("query in " + location.to_json_text(), q);
        }
    }
    note("report", reader->report());
    note("types", reader->types(0, 1000));
    note("duplicate groups", reader->duplicate_groups(0, 1000));
    const auto count = reader->connection.query_int64("SELECT count(*) FROM records");
    // Record numbers start at 1 and are taken to run without gaps up to the count.
    for (std::int64_t seq = 1; seq <= count.value_or(0); ++seq) {
        for (std::size_t section = 0; section < std::size(details::kSectionNames); ++section) {
            details::DetailQuery dq;
            dq.record_index = seq;
            dq.section = static_cast<details::DetailSection>(section);
            dq.limit = 1000;
            note("details " + std::to_string(seq) + " " + std::string(details::kSectionNames[section]), reader->details(dq));
        }
        note("location " + std::to_string(seq), reader->file_location(seq));
    }
    // Checks that the entries key can be computed for each record visited, and rewords a failure
    // so that its message names the record.
    note("record walk", reader->each(false, [](json::Value& record, std::int64_t seq) -> Result<void> {
        auto key = corrections::entries_key(record);
        if (!key.ok()) return err(invalid("entries of " + std::to_string(seq) + ": " + key.error().message));
        return {};
    }));
    // The export goes next to the document under a name derived from it, so documents with
    // different names do not collide.
    note("export", export_::export_(doc, doc.string() + ".reports", false));
    return failed;
}

// The records of a real scan of a small folder: a text file, a workbook with
// a chartsheet, PDFs of two paper sizes, a ZIP of two PDFs, a damaged PDF and
// a folder, fingerprinted; as an export lists them, without the identity the
// next document gives them.
std::vector<json::Value> scanned_records(const testing::TempDir& dir) {
    const fs::path src = dir.path() / "src";
    dir.write("src/notes/words.txt", "Some words to count in a text file.\n");
    testing::XlsxBook book;
    book.sheet("Data", testing::worksheet(testing::numeric_rows(3, 2)));
    book.sheet("Hidden", testing::worksheet(testing::numeric_rows(1, 1)), "hidden");
    book.chartsheet("Chart");
    dir.write("src/book.xlsx", book.build());
    dir.write("src/sizes.pdf", testing::pdf_document(testing::pdf_pages(
                                   {testing::pdf_page(), testing::pdf_page("/MediaBox [0 0 595 842]"),
                                    testing::pdf_page("/MediaBox [0 0 300 400]")})));
    testing::ZipWriter inner;
    inner.add("c.pdf", testing::pdf_simple(1));
    testing::ZipWriter zip;
    zip.add("in/a.pdf", testing::pdf_simple(2));
    zip.add("in/b.pdf", testing::pdf_simple(1, "[0 0 595 842]"));
    // An archive within an archive, so that the records also include members reached through more
    // than one level.
    zip.add("inner.zip", inner.build());
    dir.write("src/box.zip", zip.build());
    dir.write("src/broken.pdf", "%PDF-1.7\nnot a PDF\n");
    fs::create_directories(src / "empty");
    const fs::path doc = dir.path() / "scanned.quillmere";
    scan::ScanOptions options;
    options.duplicates = true;
    fixture::scan_into(src, doc, options);
    // A retried file and a corrected one carry their annotations.
    const auto index_of = [&](const fs::path& at, std::string_view path) -> std::int64_t {
        const std::vector<json::Value> records = fixture::records_of(at);
        for (std::size_t i = 0; i < records.size(); ++i)
            if (*records[i].get("relativePath")->as_string() == path) return static_cast<std::int64_t>(i + 1);
        ADD_FAILURE() << "no record " << path;
        return 0;
    };
    const fs::path retried = dir.path() / "retried.quillmere";
    const fs::path corrected = dir.path() / "corrected.quillmere";
    {
        // The inner block closes this reader before the next step opens the document that the
        // retry wrote.
        auto reader = Reader::open(doc);
        EXPECT_TRUE(reader.ok());
        if (!reader.ok()) return {};
        auto r = corrections::retry_record(*reader, retried, index_of(doc, "sizes.pdf"), src, std::nullopt,
                                           control::ScanControl());
        EXPECT_TRUE(r.ok()) << r.error().message;
    }
    {
        // Starts from the retried document, not the scanned one, so the last document carries both
        // annotations. The index is looked up again in that document because it must fit the one
        // it is applied to.
        auto reader = Reader::open(retried);
        EXPECT_TRUE(reader.ok());
        if (!reader.ok()) return {};
        auto c = corrections::apply_correction(*reader, corrected, index_of(retried, "broken.pdf"),
                                               corrections::Correction::assigned(4));
        EXPECT_TRUE(c.ok()) << c.error().message;
    }
    std::vector<json::Value> records = fixture::records_of(corrected);
    // A folder that could not be read, as a scan records it.
    records.push_back(fixture::issue_record("locked"));
    // The import refuses a mix of lines with and without a scan ID and rejects repeated file IDs.
    // The tests below put these records, and many edited copies of one record, into a single
    // journal, which works once the IDs are gone.
    for (json::Value& r : records)
        for (const char* key : {"scanId", "fileId", "recordIndex"}) r.as_object()->erase(key);
    return records;
}

// Where one edit applies: object keys and array positions from the record.
using Path = std::vector<std::variant<std::string, std::size_t>>;

// Collects the path of each nested value it visits, a container before its contents. `at` is a
// shared stack: each step is pushed, copied to `out`, descended into and popped, so it is
// unchanged on return. The record itself has an empty path and is not listed, which `edited`
// relies on when it takes the last step.
void paths_of(const json::Value& v, Path& at, std::vector<Path>& out) {
    // The check comes before descending, so the longest path recorded has 7 steps.
    if (at.size() > 6) return;
    if (const json::Value::Object* object = v.as_object()) {
        for (const auto& [key, member] : *object) {
            at.emplace_back(key);
            out.push_back(at);
            paths_of(member, at, out);
            at.pop_back();
        }
    } else if (const json::Value::Array* array = v.as_array()) {
        for (std::size_t i = 0; i < array->size(); ++i) {
            // In an array of three this keeps positions 0 and 2; with one or two elements nothing
            // is skipped. It limits the number of edits while still covering both ends.
            if (i > 0 && i + 1 < array->size()) continue;  // the first and the last
            at.emplace_back(i);
            out.push_back(at);
            paths_of((*array)[i], at, out);
            at.pop_back();
        }
    }
}

// Gives a readable label such as `/metrics/xlsx/sheets/0` for failure messages. Keys are not
// escaped, so the text is not meant to be parsed back.
std::string text_of(const Path& path) {
    std::string out;
    for (const auto& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) out += "/" + *key;
        else out += "/" + std::to_string(std::get<std::size_t>(step));
    }
    return out;
}

// `record` with the value at `path` replaced by `value`, or removed when
// there is none.
json::Value edited(json::Value record, const Path& path, const std::optional<json::Value>& value) {
    json::Value* v = &record;
    // Stops one step short, at the parent container, because a member is replaced or erased
    // through its parent. The steps on the way must exist in the record; the last key may be new,
    // in which case a value is added.
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (const auto* key = std::get_if<std::string>(&path[i])) v = v->get(*key);
        else v = &(*v->as_array())[std::get<std::size_t>(path[i])];
    }
    const auto& last = path.back();
    if (const auto* key = std::get_if<std::string>(&last)) {
        if (value) (*v)[*key] = *value;
        else v->as_object()->erase(*key);
    } else {
        auto& array = *v->as_array();
        const std::size_t i = std::get<std::size_t>(last);
        if (value) array[i] = *value;
        else array.erase(array.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return record;
}

// A line whose record a read would refuse is refused by the import itself,
// with the rule it breaks: the archive of a ZIP member, the place a retry
// reads, and the sheet lists of a workbook.
TEST(LegacyImport, ALineThatAReadWouldRefuseIsRefused) {
    testing::TempDir dir;
    const std::vector<json::Value> base = scanned_records(dir);
    // Returns a copy. The results are kept in named locals because the case table holds references
    // to them.
    const auto record = [&](std::string_view path) {
        for (const json::Value& r : base)
            if (*r.get("relativePath")->as_string() == path) return r;
        ADD_FAILURE() << "no record " << path;
        return json::Value::object();
    };
    const json::Value member = record("box.zip!/in/a.pdf");
    const json::Value book = record("book.xlsx");
    const json::Value retried = record("sizes.pdf");
    // The table replaces this member. If it were absent, the edit would add one instead and test
    // something else.
    ASSERT_TRUE(retried.get("retrySourceRoot"));
    // The archive is decoded first and its meaning checked afterwards. An empty array fails on its
    // length, while `["box.zip", ["in/a.pdf"]]` has the two elements the decoder wants and is
    // refused only by the later location rule. Array positions are written as `std::size_t{0}` so
    // that they select the index alternative of the path step.
    const struct {
        const json::Value& record;
        Path path;
        json::Value value;
        std::string message;  // a prefix of the error
    } cases[] = {
        {member, {"archive"}, json::Value::array(), "invalid length 0, expected struct LocationArchive with 2 elements"},
        {member, {"archive"}, json::Value::object(), "missing field `path`"},
        {member, {"archive"}, json::Value(""), "invalid type: string \"\", expected struct LocationArchive"},
        {member, {"archive"}, json::Value("x"), "invalid type: string \"x\", expected struct LocationArchive"},
        {member, {"archive"}, json::Value(0), "invalid type: integer `0`, expected struct LocationArchive"},
        {member, {"archive", "path"}, json::Value(7), "invalid type: integer `7`, expected a string"},
        {member, {"archive", "entries"}, json::Value("in/a.pdf"), "invalid type: string \"in/a.pdf\", expected a sequence"},
        {member, {"archive", "entries"}, parse("[1]"), "invalid type: integer `1`, expected a string"},
        {member, {"archive", "entries"}, json::Value::array(), std::string(location::kInvalidArchiveLocation)},
        {member, {"archive"}, parse(R"(["box.zip", ["in/a.pdf"]])"), std::string(location::kInvalidArchiveLocation)},
        {member, {"kind"}, json::Value(5), std::string(location::kInvalidLocationRecord)},
        {retried, {"retrySourceRoot"}, json::Value(true), std::string(location::kInvalidLocationRecord)},
        {book, {"metrics", "xlsx", "sheets"}, json::Value::object(), std::string(msg::kSheetList)},
        {book, {"metrics", "xlsx", "sheets"}, json::Value("Data"), std::string(msg::kSheetList)},
        {book, {"metrics", "xlsx", "sheets", std::size_t{1}, "name"}, json::Value(1), std::string(msg::kInvalidSheet)},
        {book, {"metrics", "xlsx", "sheets", std::size_t{0}, "populatedCells"}, json::Value(-1),
         std::string(msg::kInvalidWorksheet)},
        {book, {"metrics", "xlsx", "chartsheets"}, json::Value::object(), std::string(msg::kSheetList)},
        {book, {"metrics", "xlsx", "chartsheets", std::size_t{0}, "visibility"}, json::Value("shown"),
         std::string(msg::kInvalidSheet)},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        const json::Value line = edited(c.record, c.path, c.value);
        SCOPED_TRACE(json::to_string(line));
        // Numbered names give each case an unused destination. The journal `one.jsonl` is simply
        // rewritten.
        const fs::path doc = dir.path() / ("refused-" + std::to_string(++n) + ".quillmere");
        auto out = import_journal(dir.write("one.jsonl", json::to_string(line) + "\n"), doc);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message.substr(0, c.message.size()), c.message) << out.error().message;
        EXPECT_FALSE(fs::exists(doc)) << "refused at its first line";
    }
    // The lines as the scan wrote them are taken.
    std::string journal;
    // The control for the table above: the unedited records, including the retried, corrected and
    // unreadable ones, import together and pass all the reads, so the refusals come from the
    // edits.
    for (const json::Value& r : base) journal += json::to_string(r) + "\n";
    auto taken = import_journal(dir.write("all.jsonl", journal), dir.path() / "all.quillmere");
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    // Comparing with an empty list, instead of testing for emptiness, makes the failure output
    // show which reads failed.
    EXPECT_EQ(failed_reads(dir.path() / "all.quillmere"), std::vector<std::string>{});
}

// Every single-field edit of the records of a real scan, each member
// replaced by a value of every JSON kind or removed: a line that import
// takes is one that every read answers on. The lines the record rules take
// are imported together, and a read that fails is traced to its lines.
TEST(LegacyImport, EveryReadAnswersOnWhatImportTakes) {
    testing::TempDir dir;
    const std::vector<json::Value> base = scanned_records(dir);
    // Guards the coverage of the test: with few records there would be few fields to edit.
    EXPECT_GE(base.size(), 10u);

    // `std::nullopt` removes the member, whereas the default `json::Value()` writes an explicit
    // null. The 14 entries mean that `tried` ends up as 14 times the number of paths.
    const std::vector<std::optional<json::Value>> values = {
        std::nullopt,     json::Value(),        json::Value(true),     json::Value(0),   json::Value(1),
        json::Value(-1),  json::Value(1.5),     json::Value(""),       json::Value("x"), json::Value::array(),
        parse("[1]"),     parse(R"(["x"])"),    json::Value::object(), parse(R"({"x":1})"),
    };
    struct Edit {
        std::string name;
        json::Value record;
    };
    std::vector<Edit> taken;
    std::size_t tried = 0;
    for (std::size_t r = 0; r < base.size(); ++r) {
        std::vector<Path> paths;
        Path at;
        paths_of(base[r], at, paths);
        for (const Path& path : paths) {
            for (const auto& value : values) {
                json::Value record = edited(base[r], path, value);
                ++tried;
                // A refused edit is a correct outcome and is left out. It also has to stay out of
                // the joint journal, because one refused line would fail the whole import.
                if (!validate_record(record).ok()) continue;
                taken.push_back({"record " + std::to_string(r + 1) + " " + text_of(path) + " = " +
                                     (value ? json::to_string(*value) : std::string("(removed)")),
                                 std::move(record)});
            }
        }
    }
    // Takes pointers so that the same function serves both the full list and a single edit without
    // copying records.
    const auto journal_of = [](const std::vector<const Edit*>& edits) {
        std::string journal;
        for (const Edit* e : edits) journal += json::to_string(e->record) + "\n";
        return journal;
    };
    std::vector<const Edit*> all;
    // These pointers stay valid because `taken` no longer grows after this point.
    for (const Edit& e : taken) all.push_back(&e);
    const fs::path doc = dir.path() / "edited.quillmere";
    // One joint import keeps the usual case affordable, since all the reads run once instead of
    // once per edit. The journal has no summary, so there are no totals for the edited metrics to
    // contradict.
    auto imported = import_journal(dir.write("edited.jsonl", journal_of(all)), doc);
    std::vector<std::string> failed = imported.ok() ? failed_reads(doc) : std::vector<std::string>{"import: " + imported.error().message};
    if (!failed.empty()) {
        // Which lines, each alone, make which read fail (the first few).
        std::size_t n = 0, named = 0;
        for (const Edit& e : taken) {
            // Each line tried alone costs an import and a full round of reads, so the search ends
            // after 20 culprits have been named.
            if (named == 20) break;
            const fs::path one = dir.path() / ("one-" + std::to_string(++n) + ".quillmere");
            auto alone = import_journal(dir.write("one.jsonl", journal_of({&e})), one);
            const std::vector<std::string> reads =
                alone.ok() ? failed_reads(one) : std::vector<std::string>{"import: " + alone.error().message};
            if (!reads.empty()) {
                ADD_FAILURE() << e.name << ": " << reads.front();
                ++named;
            }
        }
        // Reported even when no line fails by itself, as when a failure needs several lines
        // together; the test then still fails and shows the first joint error.
        ADD_FAILURE() << failed.size() << " reads failed over the " << taken.size() << " lines taken, first: " << failed.front();
    }
    // If the record rules refused all the edits, the reads above would have had nothing to work
    // on.
    EXPECT_FALSE(taken.empty());
    // The counts go into the test report, where a change in how many edits are tried or taken can
    // be seen without a failure.
    RecordProperty("edits", std::to_string(tried));
    RecordProperty("taken", std::to_string(taken.size()));
}

}  // namespace
}  // namespace quillmere::saved::import
