// Import of legacy journals written here line by line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "saved/import.h"
#include "export_fixture.h"
#include "refused_writes.h"
#include "support/temp_dir.h"

namespace quillmere::saved::import {
namespace {

namespace fs = std::filesystem;
using fixture::parse;

std::string record_line(int i, std::string_view extra = "") {
    std::string line = R"({"recordType":"file","relativePath":"dir/f)" + std::to_string(i) +
                       R"(.pdf","status":"ok","warnings":[],"metrics":{"pdfPages":3})";
    if (!extra.empty()) line += "," + std::string(extra);
    return line + "}\n";
}

std::string summary_line(std::string_view status, std::string_view extra = "") {
    std::string line = R"({"recordType":"summary","schemaVersion":1,"status":")" + std::string(status) + "\"";
    if (!extra.empty()) line += "," + std::string(extra);
    return line + "}\n";
}

// Stored state and per-record (path, kind) columns, read behind the store.
struct Stored {
    std::string state;
    std::vector<std::pair<std::string, std::string>> rows;
};

Stored stored(const fs::path& path) {
    Stored out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT json_extract(payload,'$.state') FROM scan_info", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) out.state = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT path,kind FROM records ORDER BY seq", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(LegacyImport, RefusedJournals) {
    const std::string id = R"("scanId":"s1")";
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
        testing::TempDir dir;
        const fs::path journal = dir.write("journal.jsonl", c.journal);
        auto out = import_journal(journal, dir.path() / "imported.quillmere");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message.substr(0, c.message.size()), c.message) << out.error().message;
        EXPECT_EQ(fixture::read_file(journal), c.journal) << "the journal is never changed";
        EXPECT_EQ(fs::exists(dir.path() / "imported.quillmere"), c.created);
    }

    // Which path an operating-system error is about.
    testing::TempDir dir;
    auto missing = import_journal(dir.path() / "absent.jsonl", dir.path() / "imported.quillmere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(missing.error().subject, Subject::Source);
    EXPECT_FALSE(fs::exists(dir.path() / "imported.quillmere"));
    const fs::path journal = dir.write("journal.jsonl", record_line(1));
    dir.write("taken.quillmere", "");
    auto taken = import_journal(journal, dir.path() / "taken.quillmere");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, EEXIST);
    EXPECT_EQ(taken.error().subject, Subject::Output);
}

TEST(LegacyImport, ImportedScans) {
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
        EXPECT_EQ(*info->summary->get("status"), json::Value(c.status));
        EXPECT_EQ(info->coverage, std::string_view(c.status) == "complete" ? "complete" : "partial");
        EXPECT_EQ(info->duplicate_check_requested, std::optional<bool>(c.duplicates_requested));
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(reader->info.to_json_text(), info->to_json_text());
        EXPECT_EQ(stored(doc).rows.size(), c.records);
    }
}

TEST(LegacyImport, ScanMetadataAndPathStyles) {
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
        EXPECT_EQ(info->source, std::optional<std::string>(*parse(c.root).as_string()));
        EXPECT_EQ(info->revision, 3u);
        EXPECT_EQ(info->started_utc, std::optional<std::string>("2020-01-02T03:04:05+00:00"));
        EXPECT_EQ(info->finished_utc, std::optional<std::string>("2020-01-02T03:05:05+00:00"));
        EXPECT_EQ(info->elapsed_ms, std::optional<u128>(60000));
        EXPECT_FALSE(info->settings);
        EXPECT_EQ(*info->summary->get("note"), json::Value("kept")) << "journal-only members survive";
        const Stored s = stored(doc);
        ASSERT_EQ(s.rows.size(), 1u);
        EXPECT_EQ(s.rows[0].first, c.first_path);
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
    const fs::path doc = fs::canonical(dir.path()) / "imported.quillmere";
    const fs::path journal = dir.write("journal.jsonl", record_line(1) + record_line(2) +
                                                            summary_line("complete", R"("finishedUtc":"2020-01-02T03:05:05+00:00")"));
    Result<ScanInfo> imported = err(invalid("not run"));
    {
        testing::RefusedWrites refused(doc.string());
        imported = import_journal(journal, doc);
    }
    ASSERT_TRUE(imported.ok()) << imported.error().message;
    EXPECT_EQ(imported->state, "completed");
    EXPECT_GT(fs::file_size(doc.string() + "-wal"), 0u) << "the fold was refused";
    auto reader = Reader::open(doc);
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    EXPECT_EQ(reader->info.state, "completed");
    EXPECT_EQ(reader->info.finished_utc, std::optional<std::string>("2020-01-02T03:05:05+00:00"));
    EXPECT_EQ(reader->info.to_json_text(), imported->to_json_text());
    EXPECT_EQ(reader->connection.query_int64("SELECT count(*) FROM records").value_or(-1), 2);
}

}  // namespace
}  // namespace quillmere::saved::import
