// The saved-scan document as the writer makes it: schema, header values,
// pragmas, metadata, appended records and their columns, finishing.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stdexcept>

#include "saved/saved.h"
#include "saved/scan_sink.h"
#include "saved/validation.h"
#include "scan.h"
#include "support/full_disk.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace quillmere::saved {
namespace {

namespace fs = std::filesystem;

// A text that does not parse marks the test as failed, yet a default Value still comes back: a
// function that returns a value cannot use the ASSERT macros, which return nothing.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : json::Value();
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with expected content still fails.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds an "ok" record with the page count that a PDF record is expected to carry. It sets no
// fileId, scanId, kind or schemaVersion, because append_value supplies them. Tests that add up
// pages rely on the default of 3.
json::Value pdf_record(std::string path, std::uint64_t pages = 3) {
    json::Value r = parse(R"({"recordType":"file","status":"ok","warnings":[]})");
    r["relativePath"] = json::Value(std::move(path));
    r["metrics"]["pdfPages"] = json::Value(pages);
    return r;
}

// Reads a document directly, bypassing the store (for checking what it wrote).
class RawDb {
public:
    // The read-only flag makes a missing document an error, where a read-write-create open would
    // leave a new empty file behind. It also means that looking at a document cannot change it
    // while its writer is still open.
    explicit RawDb(const fs::path& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
    // sqlite3_close accepts a null handle, and it releases the connection only when no statement
    // is left unfinalized; rows finalizes each statement it prepares.
    ~RawDb() { sqlite3_close(db_); }
    // Gives each column as text, so the integer 7 arrives as "7" and an SQL NULL as the word
    // "NULL". If the SQL does not prepare, st stays null: the expectation reports it, the step
    // returns something other than a row, and finalizing null does nothing.
    std::vector<std::vector<std::string>> rows(const std::string& sql) const {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // SQLite owns this text and may release it at the next step or at finalize, so it
                // is copied into the row at once.
                const unsigned char* t = sqlite3_column_text(st, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) const {
        auto r = rows(sql);
        return r.empty() ? std::string("<none>") : r[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

// The conditional in the message matters because the error may be asked for only when creation
// failed. Leaving out the source gives a document whose metadata names none.
Writer make_writer(const fs::path& path, std::optional<fs::path> source = std::nullopt) {
    auto w = Writer::create(path, source);
    EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error().message);
    return std::move(w).value();
}

TEST(SavedWriter, CreatesTheExactSchemaHeaderAndFirstMetadata) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "a.quillmere";
    // Pins the length of the SQL that creates a document, so an edit that adds or drops even one
    // space in it fails here before the finer checks below.
    EXPECT_EQ(kCreationBatch.size(), 867u);
    Writer w = make_writer(doc, dir.path());

    struct stat st {};
    ASSERT_EQ(::stat(doc.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries. What remains must be read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    {
        RawDb raw(doc);
        // The application id, the user version and WAL mode are stored in the database file, so a
        // second connection can check them. Settings that live in a connection are read through
        // the writer's own handle further down.
        EXPECT_EQ(raw.one("PRAGMA application_id"), "1363955026");
        EXPECT_EQ(raw.one("PRAGMA user_version"), "1");
        EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
        auto schema = raw.rows("SELECT type, name, tbl_name FROM sqlite_schema ORDER BY name");
        std::set<std::string> names;
        for (auto& row : schema) names.insert(row[0] + ":" + row[1]);
        // The set must match exactly, so an extra index fails as surely as a missing one. SQLite
        // adds no automatic index for records, because an INTEGER PRIMARY KEY is the row id
        // itself.
        EXPECT_EQ(names, (std::set<std::string>{"table:scan_info", "table:records", "index:records_path",
                                                "index:records_kind", "index:records_outcome", "index:records_size",
                                                "index:records_pages", "index:records_cells",
                                                "index:records_modified"}));
        // SQLite keeps the text of a CREATE statement, spacing included, so this compares the
        // column order, types and NOT NULL marks in one go.
        EXPECT_EQ(raw.one("SELECT sql FROM sqlite_schema WHERE name='records'"),
                  "CREATE TABLE records (seq INTEGER PRIMARY KEY, path TEXT NOT NULL, kind TEXT NOT NULL, outcome TEXT "
                  "NOT NULL, size INTEGER, modified INTEGER, pages INTEGER, cells INTEGER, payload TEXT NOT NULL)");
        // With seq as the second key, records that share a modified time come out of the index in
        // the order they were stored.
        EXPECT_EQ(raw.one("SELECT sql FROM sqlite_schema WHERE name='records_modified'"),
                  "CREATE INDEX records_modified ON records(modified,seq)");
        EXPECT_EQ(raw.one("SELECT count(*) FROM records"), "0");

        std::string payload = raw.one("SELECT payload FROM scan_info WHERE id=1");
        json::Value info = parse(payload);
        // Thirteen counts the null members too: a value that is not yet known is written as null
        // and not left out.
        EXPECT_EQ(info.size(), 13u);
        // Keys in declared order.
        EXPECT_EQ(payload.rfind("{\"schemaVersion\":1,\"scanId\":\"", 0), 0u) << payload;
        // Order can be checked only on the text, not on the parsed value. The scan id, source and
        // start time change from run to run, so the text is matched in the fixed pieces between
        // them.
        EXPECT_NE(payload.find("\"revision\":0,\"source\":"), std::string::npos);
        EXPECT_NE(payload.find(",\"finishedUtc\":null,\"elapsedMs\":null,\"state\":\"running\",\"coverage\":\"partial\","
                               "\"summary\":null,\"duplicateCheckRequested\":null,\"sourcePathStyle\":null,"
                               "\"settings\":null}"),
                  std::string::npos)
            << payload;
        EXPECT_EQ(*info.get("scanId")->as_string(), w.scan_id());
        EXPECT_EQ(*info.get("source")->as_string(), dir.path().string());
        EXPECT_TRUE(info.get("startedUtc")->is_string());
    }
    // The writer's own connection settings.
    sqlite3* h = w.connection.handle();
    // These settings belong to one connection and are not stored in the file, so they have to be
    // asked of the writer's handle; a RawDb would report its own defaults.
    auto pragma = [h](const char* sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
        sqlite3_step(st);
        std::int64_t v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return v;
    };
    EXPECT_EQ(pragma("PRAGMA synchronous"), 2);   // FULL
    EXPECT_EQ(pragma("PRAGMA trusted_schema"), 0);
    // A negative cache_size counts KiB instead of pages, so -8192 means 8 MiB whatever the page
    // size is.
    EXPECT_EQ(pragma("PRAGMA cache_size"), -8192);
    EXPECT_EQ(pragma("PRAGMA temp_store"), 1);    // FILE
}

TEST(SavedWriter, CreateRefusesLeftoversAndExistingFiles) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "b.quillmere";
    // An empty side file is enough for a refusal even though no document of that name exists.
    // SQLite would take such a file as belonging to the new database.
    dir.write("b.quillmere-shm", "");
    auto r = Writer::create(doc, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, msg::kArtifacts);
    EXPECT_FALSE(fs::exists(doc));

    // Creation must never replace a file. The error carries the system's EEXIST, and reading the
    // content back shows that the file was not truncated on the way to failing.
    fs::path existing = dir.write("c.quillmere", "keep me");
    auto e = Writer::create(existing, std::nullopt);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind, ErrorKind::Io);
    EXPECT_EQ(e.error().code, EEXIST);
    EXPECT_EQ(read_file(existing), "keep me");

    auto empty = Writer::create(fs::path(), std::nullopt);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message, "cannot make an empty path absolute");
}

// An output folder appears only whole, holding its running saved scan and
// the empty results file; nothing is left where it is refused or stopped.
TEST(SavedWriter, AnOutputFolderAppearsWithItsSavedScanOnly) {
    testing::TempDir dir;
    const fs::path out = dir.path() / "out";
    const control::ScanControl stopped;
    // Cancelling before the call means create_folder meets the request during its own work. The
    // parent must then be empty, which rules out a leftover staging folder as well as "out"
    // itself.
    stopped.cancel();
    auto cancelled = Writer::create_folder(out, dir.path(), "results.jsonl", stopped);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // Even an empty folder counts as taken, and nothing may be put into it. It is removed
    // afterwards so that the listing of the parent below can expect "out" alone.
    fs::create_directory(dir.path() / "taken");
    auto taken = Writer::create_folder(dir.path() / "taken", dir.path(), "results.jsonl", control::ScanControl());
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, EEXIST);
    EXPECT_TRUE(fs::is_empty(dir.path() / "taken"));
    fs::remove(dir.path() / "taken");

    // The mask decides the folder's permissions: 0777 without 022 is the 0755 checked below. It
    // applies to the whole process, so it is put back straight after the call, before an ASSERT
    // can leave the test.
    const mode_t mask = ::umask(022);
    auto made = Writer::create_folder(out, dir.path(), "results.jsonl", control::ScanControl());
    ::umask(mask);
    ASSERT_TRUE(made.ok()) << made.error().message;
    // The paths are compared in canonical form because the temporary directory may itself be
    // reached through a symbolic link.
    EXPECT_EQ(made->folder, fs::canonical(out));
    EXPECT_EQ(made->writer.destination, fs::canonical(out) / "scan.quillmere");
    ASSERT_TRUE(made->writer.append_value(pdf_record("a.pdf")).ok());
    // Writes through the descriptor that create_folder handed over. Finding the same bytes later
    // under out/results.jsonl proves that the descriptor belongs to the file at its final place.
    EXPECT_EQ(::write(made->lines.get(), "x\n", 2), 2);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"out"}) << "no staging folder is left";
    names.clear();
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
    // A directory iterator promises no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // The -shm and -wal files are expected here because the writer still has the document open in
    // WAL mode.
    EXPECT_EQ(names, (std::vector<std::string>{"results.jsonl", "scan.quillmere", "scan.quillmere-shm",
                                               "scan.quillmere-wal"}));
    EXPECT_EQ(fs::status(out).permissions(), fs::perms(0755));
    EXPECT_EQ(read_file(out / "results.jsonl"), "x\n");
    // Finishing takes the writer out of made, so the document is read afterwards through a new
    // Reader and no longer through made->writer.
    auto finished = saved::fixture::finish_stated(std::move(made->writer), parse(R"({"status":"complete"})"), "completed");
    ASSERT_TRUE(finished.ok()) << finished.error().message;
    auto reader = Reader::open(out / "scan.quillmere");
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    // The fallback of -1 keeps a failed query from looking like a count.
    EXPECT_EQ(reader->connection.query_int64("SELECT count(*) FROM records").value_or(-1), 1);
}

TEST(SavedWriter, SourceRootIsTheParentOfARegularFileElseAsGiven) {
    testing::TempDir dir;
    fs::path file = dir.write("in/a.pdf", "%PDF");
    // The source is an existing regular file, so the stored root is the folder around it, "in",
    // and not the file.
    Writer a = make_writer(dir.path() / "1.quillmere", file);
    EXPECT_EQ(*a.info.source, (dir.path() / "in").string());
    // This relative path is not looked up under the temporary directory. It comes back as written,
    // neither made absolute nor cut to its parent.
    Writer b = make_writer(dir.path() / "2.quillmere", fs::path("in/sub"));
    EXPECT_EQ(*b.info.source, "in/sub");
    Writer c = make_writer(dir.path() / "3.quillmere");
    EXPECT_FALSE(c.info.source.has_value());
}

TEST(SavedWriter, AppendNumbersRewritesAndFillsTheColumns) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "d.quillmere";
    Writer w = make_writer(doc);
    // The style is what lets the writer read backslashes in relativePath as separators when it
    // fills the path column. It has to be set before the records are appended.
    w.info.source_path_style = "windows";

    auto first = w.append_value(pdf_record("Dir\\Report.PDF", 7));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->get("fileId")->as_u64(), 1u);
    EXPECT_EQ(*first->get("kind")->as_string(), "file");
    EXPECT_EQ(first->get("schemaVersion")->as_u64(), 1u);
    EXPECT_EQ(*first->get("scanId")->as_string(), w.scan_id());

    // A refused record uses no number.
    json::Value bad = pdf_record("x.pdf");
    // Status names are matched by case: "ok" is accepted, "OK" is not. The next stored record gets
    // number 2, which shows that this one left no gap.
    bad["status"] = json::Value("OK");
    auto refused = w.append_value(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, msg::kUnknownOutcome);

    // A record copied from another file keeps its earliest identity.
    json::Value copied = parse(
        R"({"recordType":"file","relativePath":"a\\b.zip!/c\\d.txt","status":"unsupported","warnings":[],
            "scanId":"A","fileId":7,"sizeBytes":10,"size":99,"modifiedUtc":"2025-03-01T12:00:00.250+00:00"})");
    // The record arrives with scanId "A" and fileId 7. Both move to sourceScanId and sourceFileId,
    // and the record then takes this writer's scan id and the number 2.
    auto second = w.append_value(copied);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_EQ(*second->get("sourceScanId")->as_string(), "A");
    EXPECT_EQ(second->get("sourceFileId")->as_u64(), 7u);
    EXPECT_EQ(second->get("fileId")->as_u64(), 2u);
    // Appending the stored result again must not stack identities. Its scanId and fileId are now
    // this writer's, but the source members already exist, so they stay "A" and 7 and are not
    // overwritten with this scan's id and 2.
    auto third = w.append_value(*second);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(*third->get("sourceScanId")->as_string(), "A");
    EXPECT_EQ(third->get("sourceFileId")->as_u64(), 7u);
    EXPECT_EQ(third->get("fileId")->as_u64(), 3u);
    // Three records stored and one refused leave 4 as the next number.
    EXPECT_EQ(w.next_file_id, 4u);

    // Media metrics make schema version 2; a null media keeps 1.
    json::Value media = parse(
        R"({"recordType":"file","relativePath":"s.wav","status":"ok","warnings":[],"metrics":{"media":
            {"durationMs":1500,"container":"wav","method":"pcm-sample-frames","parserVersion":"quillmere-media/1",
             "limitations":["x"]}}})");
    auto fourth = w.append_value(media);
    ASSERT_TRUE(fourth.ok()) << fourth.error().message;
    EXPECT_EQ(fourth->get("schemaVersion")->as_u64(), 2u);
    json::Value null_media = pdf_record("n.pdf");
    // The key is present but its value is null, so the schema version must follow from the value
    // and not from the mere presence of the key.
    null_media["metrics"]["media"] = json::Value();
    auto fifth = w.append_value(null_media);
    ASSERT_TRUE(fifth.ok());
    EXPECT_EQ(fifth->get("schemaVersion")->as_u64(), 1u);
    json::Value cells = parse(
        R"({"recordType":"file","relativePath":"t.xlsx","status":"ok","warnings":[],"schemaVersion":1,"modifiedUnixMs":5,
            "metrics":{"xlsx":{"worksheetCount":1,"populatedCells":42,"populatedRows":2,"formulaCells":0,
            "hiddenPopulatedCells":0,"chartsheetCount":0,"sheets":[],"chartsheets":[]}}})");
    // This record gives its time as the number modifiedUnixMs instead of a date text, and its
    // metrics hold a cell count instead of pages, so it covers the other source of each column.
    ASSERT_TRUE(w.append_value(cells).ok());

    // The writer is still open, so the rows are visible to this second connection only because
    // each append has been committed.
    RawDb raw(doc);
    auto rows = raw.rows("SELECT seq,path,kind,outcome,size,modified,pages,cells FROM records ORDER BY seq");
    ASSERT_EQ(rows.size(), 6u);
    // The kind column comes from the extension in lower case, so "Report.PDF" gives "pdf", while
    // the payload's own "kind" member stays "file".
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "Dir/Report.PDF", "pdf", "ok", "NULL", "NULL", "7", "NULL"}));
    // Only the path up to "!/" has its backslashes turned into slashes; the entry name "c\d.txt"
    // inside the archive keeps its own. The kind follows that entry, sizeBytes 10 wins over the
    // older size 99, and the date with .250 seconds becomes 1740830400250 milliseconds.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "a/b.zip!/c\\d.txt", "txt", "unsupported", "10",
                                                 "1740830400250", "NULL", "NULL"}));
    EXPECT_EQ(rows[5], (std::vector<std::string>{"6", "t.xlsx", "xlsx", "ok", "NULL", "5", "NULL", "42"}));
    // Payloads are compact with sorted keys.
    std::string payload = raw.one("SELECT payload FROM records WHERE seq=1");
    // The value that append_value returns is the one it stored, so callers can use it without
    // reading the document again.
    EXPECT_EQ(payload, json::to_string(*first));
    EXPECT_EQ(payload.rfind("{\"fileId\":1,\"kind\":\"file\",\"metrics\":{\"pdfPages\":7}", 0), 0u) << payload;
}

TEST(SavedWriter, StillImagesWithoutACountOnlyWhereTheScanLeavesThemUncounted) {
    testing::TempDir dir;
    // An "ok" image with no metrics at all: whether it may be stored depends only on the scan's
    // image policy.
    const json::Value image = parse(R"({"recordType":"file","relativePath":"scan.png","status":"ok","warnings":[]})");
    struct Case {
        std::optional<pages::StillImagePolicy> policy;  // none: a scan saved without settings
        bool stored;
    } cases[] = {{std::nullopt, true}, {pages::StillImagePolicy::Uncounted, true}, {pages::StillImagePolicy::FitOnePage, false}};
    int n = 0;
    for (const Case& c : cases) {
        // Each case has its own document, since the settings stay with the writer. The counter has
        // already moved on when it is printed, so a failure message for the first case shows 1.
        Writer w = make_writer(dir.path() / ("img-" + std::to_string(n++) + ".quillmere"));
        if (c.policy) {
            scan::ScanOptions options;
            options.image_profile.still_images = *c.policy;
            // The policy must be in place before the append, because that is when the record is
            // checked against it. With no settings, the uncounted image is accepted.
            ASSERT_TRUE(w.set_scan_options(options).ok());
        }
        auto r = w.append_value(image);
        EXPECT_EQ(r.ok(), c.stored) << n;
        if (!r.ok()) {
            EXPECT_EQ(r.error().message, msg::kVerifiedLacksMetrics);
        }
    }
}

TEST(SavedWriter, ScanRecordsRoundTrip) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "rt.quillmere";
    Writer w = make_writer(doc);
    scan::FileRecord pdf;
    pdf.relative_path = "in/a.zip";
    pdf.status = scan::Status::Ok;
    pdf.size_bytes = 1234;
    pdf.modified_unix_ms = json::u128{1700000000123};
    pdf.metrics = scan::Metrics{};
    pdf.metrics->pdf_pages = 2;
    pdf.page_count = pages::PageCount::pdf(2, "11.3.0");
    // The record's path names the archive while its metrics describe a PDF inside it. The last two
    // checks of this test use that difference.
    pdf.archive = scan::ArchiveSource{"in/a.zip", 99, std::nullopt, {"docs/b.pdf"}};
    pdf.content_sha256 = std::string(64, 'a');
    pdf.warnings = {"first", "second"};
    scan::FileRecord issue;
    issue.record_type = scan::RecordType::DiscoveryIssue;
    issue.relative_path = "locked";
    issue.status = scan::Status::Inaccessible;
    issue.coverage_issue = true;
    issue.warnings = {"Permission denied (os error 13)"};
    auto stored = w.append_record(pdf);
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    ASSERT_TRUE(w.append(issue).ok());

    // The writer has not finished, so this also shows that a running scan can be opened and read.
    auto r = Reader::open(doc);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto st = r->connection.prepare("SELECT payload FROM records ORDER BY seq");
    ASSERT_TRUE(st.ok());
    std::vector<scan::FileRecord> back;
    while (*st->step() == sqlite::Step::Row) {
        // The column text is parsed before the next step, since a statement's column text does not
        // outlive the row it stands on.
        auto rec = json::from_text<scan::FileRecord>(st->column_text(0));
        ASSERT_TRUE(rec.ok()) << rec.error().to_string();
        back.push_back(std::move(rec).value());
    }
    ASSERT_EQ(back.size(), 2u);
    // The stored payload also holds members that the writer added, such as fileId and scanId. They
    // must not disturb the comparison of the parsed record with the one that went in.
    EXPECT_EQ(back[0], pdf);
    EXPECT_EQ(back[1], issue);
    // The kind column follows the extension of relative_path, here "zip", and not the PDF metrics
    // or the archive entry. A query for kind "pdf" therefore finds nothing, and the size column
    // holds size_bytes, 1234.
    EXPECT_EQ(*r->connection.query_int64("SELECT count(*) FROM records WHERE kind='pdf' AND path='in/a.zip'"), 0);
    EXPECT_EQ(*r->connection.query_int64("SELECT count(*) FROM records WHERE kind='zip' AND size=1234"), 1);
}

// The two steps a scan uses: records prepared ahead of their commits are
// numbered in turn and stored as append stores them; a refused one uses no
// number, and a commit out of turn stores nothing.
TEST(SavedWriter, PreparedRecordsCommitInTheirTurn) {
    testing::TempDir dir;
    Writer w = make_writer(dir.path() / "p.quillmere");
    // One record is stored first, so the preparer has to take up the writer's count at 2 and
    // cannot simply begin at 1.
    ASSERT_TRUE(w.append_value(pdf_record("first.pdf")).ok());
    RecordPreparer preparer = w.preparer();
    auto second = preparer.prepare_value(pdf_record("second.pdf", 4));
    ASSERT_TRUE(second.ok()) << second.error().message;
    // Placed between two good records on purpose: if the refusal used a number, the third record
    // would get 4 instead of 3.
    json::Value bad = pdf_record("bad.pdf");
    bad["status"] = json::Value("OK");
    ASSERT_FALSE(preparer.prepare_value(bad).ok());
    auto third = preparer.prepare_value(pdf_record("third.pdf"));
    ASSERT_TRUE(third.ok()) << third.error().message;
    // Both numbers were given before either record was committed, so the preparer counts on its
    // own and does not wait for the writer.
    EXPECT_EQ(second->file_id, 2u);
    EXPECT_EQ(third->file_id, 3u);
    EXPECT_EQ(second->payload, json::to_string(second->record));
    EXPECT_EQ(second->pages, std::optional<std::int64_t>(4));

    // The writer expects number 2 and is offered 3. The refusal changes neither side: the same
    // prepared record commits without trouble once number 2 is stored.
    auto early = w.commit(*third);
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().message, msg::kRecordOutOfOrder);
    ASSERT_TRUE(w.commit(*second).ok());
    ASSERT_TRUE(w.commit(*third).ok());
    EXPECT_EQ(w.next_file_id, 4u);
    // The commits moved the writer's own count forward, so a plain append carries on at 4 after
    // prepared records.
    auto after = w.append_value(pdf_record("fourth.pdf"));
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->get("fileId")->as_u64(), 4u);

    RawDb raw(w.destination);
    EXPECT_EQ(raw.rows("SELECT seq,path,pages FROM records ORDER BY seq"),
              (std::vector<std::vector<std::string>>{
                  {"1", "first.pdf", "3"}, {"2", "second.pdf", "4"}, {"3", "third.pdf", "3"}, {"4", "fourth.pdf", "3"}}));
    // A commit stores the bytes made during preparation and does not write the record out afresh.
    EXPECT_EQ(raw.one("SELECT payload FROM records WHERE seq=2"), second->payload);
}

// The sink both front ends scan into: a prepared record's commit holds the
// bytes it stores and the results line it writes, the line being the stored
// payload; a commit's failure, an exception among them, is the scan's error
// with the front end's text.
TEST(SavedWriter, TheScanSinkHoldsWhatItsCommitStoresAndWrites) {
    testing::TempDir dir;
    Writer w = make_writer(dir.path() / "s.quillmere");
    RecordPreparer preparer = w.preparer();
    scan::FileRecord record;
    record.relative_path = "a.pdf";
    record.status = scan::Status::Ok;
    record.metrics = scan::Metrics{};
    record.metrics->pdf_pages = 2;
    record.page_count = pages::PageCount::pdf(2, "11.3.0");
    std::vector<std::string> lines;
    // The prefix makes it visible whether an error went through the front end's wording.
    const auto shown = [](const Error& error) { return "shown: " + error.message; };
    // Holds the writer by reference, so w has to outlive the sinks built on this function.
    const auto commit = [&w](const PreparedRecord& r) { return w.commit(r); };
    const scan::RecordSink with_lines =
        record_sink(preparer, shown, commit, [&lines](std::string_view line) -> quillmere::Result<void, std::string> {
            lines.emplace_back(line);
            return {};
        });
    const scan::RecordSink without_lines = record_sink(preparer, shown, commit);

    // Preparing and committing are separate steps: prepare returns an object that knows its byte
    // count, and calling that object with the record performs the commit.
    auto first = with_lines.prepare(record);
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE((*first)(record).ok());
    // Both sinks share one preparer, so this record gets number 2 although it goes through another
    // sink. The first must be committed by then, since the writer accepts numbers only in turn.
    auto second = without_lines.prepare(record);
    ASSERT_TRUE(second.ok()) << second.error().message;
    ASSERT_TRUE((*second)(record).ok());
    RawDb raw(w.destination);
    const std::string payload = raw.one("SELECT payload FROM records WHERE seq=1");
    EXPECT_EQ(lines, std::vector<std::string>{payload + "\n"});
    // The payload counts twice, once for the document and once for the results line, plus one byte
    // for the newline: a payload of 300 bytes gives 601. Without a line function only the payload
    // counts.
    EXPECT_EQ(first->bytes, 2 * payload.size() + 1);
    EXPECT_EQ(second->bytes, raw.one("SELECT payload FROM records WHERE seq=2").size());

    // This commit function never reaches the writer. The numbers that the preparer gives to the
    // two failing records are therefore not stored, and nothing is committed to w after them.
    const scan::RecordSink refusing = record_sink(preparer, shown, [](const PreparedRecord&) -> Result<void> {
        return err(invalid("no room"));
    });
    const scan::RecordSink throwing = record_sink(preparer, shown, [](const PreparedRecord&) -> Result<void> {
        throw std::runtime_error("thrown");
    });
    // A returned error passes through the front end's wording, giving "shown: no room". The text
    // of a thrown exception is used as it is, so "thrown" has no prefix, and the exception does
    // not leave the sink.
    for (const auto& [sink, message] : {std::pair{&refusing, "shown: no room"}, std::pair{&throwing, "thrown"}}) {
        auto prepared = sink->prepare(record);
        ASSERT_TRUE(prepared.ok()) << prepared.error().message;
        auto committed = (*prepared)(record);
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().message, message);
    }
}

TEST(SavedWriter, ColumnIntegerRuleAndRecordSizeLimit) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "e.quillmere";
    Writer w = make_writer(doc);
    // A size beyond the signed range gives way to the legacy key; a date that
    // does not read gives no value.
    json::Value legacy = parse(R"({"recordType":"file","relativePath":"f","status":"unsupported","warnings":[],
                                   "sizeBytes":18446744073709551615,"size":5,"modifiedUtc":"yesterday"})");
    // 18446744073709551615 is the largest unsigned 64-bit value and lies above
    // 9223372036854775807, the largest an SQLite integer holds. The size column therefore takes 5
    // from the older key.
    ASSERT_TRUE(w.append_value(legacy).ok());

    // Largest record that fits, and one byte more.
    json::Value big = parse(R"({"recordType":"file","relativePath":"g","status":"unsupported","warnings":[]})");
    // The empty pad goes in before measuring, so that its key, quotes and comma are already part
    // of the base length.
    big["pad"] = json::Value(std::string());
    json::Value probe = big;
    // Adds the members that the writer will add, with values of the same printed length; the
    // record before this one took number 1, so this one will be 2. The length of the probe is then
    // the full size of the stored payload without its padding.
    probe["fileId"] = json::Value(std::uint64_t{2});
    probe["kind"] = json::Value("file");
    probe["schemaVersion"] = json::Value(std::uint64_t{1});
    probe["scanId"] = json::Value(w.scan_id());
    std::size_t base = json::to_string(probe).size();
    // Each "x" needs no escaping and adds exactly one byte. With a base of 200, the padding would
    // be 4194304 - 200 = 4194104 characters, and the payload would land exactly on the limit.
    big["pad"] = json::Value(std::string(static_cast<std::size_t>(kMaxRecordBytes) - base, 'x'));
    json::Value over = big;
    over["pad"] = json::Value(std::string(static_cast<std::size_t>(kMaxRecordBytes) - base + 1, 'x'));
    // The record that is one byte too long goes first. Its refusal uses no number, so the record
    // that fits still gets the 2 that the probe assumed.
    auto refused = w.append_value(over);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, msg::kRecordTooLarge);
    auto fits = w.append_value(big);
    ASSERT_TRUE(fits.ok()) << fits.error().message;

    RawDb raw(doc);
    EXPECT_EQ(raw.one("SELECT size=5 AND modified IS NULL FROM records WHERE seq=1"), "1");
    // length() counts characters for text, so the cast to BLOB is needed to get bytes, the unit of
    // the limit.
    EXPECT_EQ(raw.one("SELECT length(CAST(payload AS BLOB)) FROM records WHERE seq=2"), "4194304");
}

TEST(SavedWriter, ScanOptionsBecomeSettings) {
    testing::TempDir dir;
    Writer w = make_writer(dir.path() / "f.quillmere");
    scan::ScanOptions options;
    options.duplicates = true;
    // 3 seconds and 999999999 nanoseconds are 3999.999999 milliseconds. The setting must read
    // 3999: the rest is cut off, not rounded up to 4000.
    options.file_timeout = control::Duration{3, 999999999};
    // Written with a dot and in capitals to show that the stored rule is brought to the plain form
    // "zip".
    options.extension_profile.rules.push_back(
        policies::ExtensionRule{".ZIP", policies::ExtensionHandling::source_text()});
    ASSERT_TRUE(w.set_scan_options(options).ok());
    ASSERT_TRUE(w.info.settings.has_value());
    const SavedSettings& s = *w.info.settings;
    EXPECT_EQ(s.rule_version, "quillmere-content/1");
    EXPECT_EQ(s.xlsx_parser_version, "quillmere-xlsx/1");
    // The version belongs to the PDF library in use and varies with it, so only its presence is
    // checked.
    EXPECT_FALSE(s.qpdf_version.empty());
    EXPECT_TRUE(s.include_zip);
    EXPECT_EQ(s.file_timeout_ms, u128{3999});
    EXPECT_EQ(s.extension_profile->rules.at(0).extension, "zip");
    EXPECT_EQ(w.info.duplicate_check_requested, true);
    std::string text = s.to_json_text();
    EXPECT_EQ(text.rfind("{\"ruleVersion\":\"quillmere-content/1\",\"qpdfVersion\":", 0), 0u) << text;
    // The three timeouts stand next to each other in a fixed order. The first is the value set
    // above; the other two were not set and show the defaults, 120000 ms or two minutes each.
    EXPECT_NE(text.find("\"fileTimeoutMs\":3999,\"zipTimeoutMs\":120000,\"hashTimeoutMs\":120000,"), std::string::npos);

    struct Case {
        std::function<void(scan::ScanOptions&)> change;
        std::string_view message;
    };
    // Each case spoils one member of otherwise default options, so the expected message can come
    // only from that member. 201 is the first column width past the limit of 200, and "a b" fails
    // because of its space.
    const Case cases[] = {
        {[](scan::ScanOptions& o) { o.delimited_profile.column_width_cells = 201; },
         "Choose table profile 1 and 1–200 column cells"},
        {[](scan::ScanOptions& o) { o.word_profile.version = 2; }, "Use Word profile 1"},
        {[](scan::ScanOptions& o) { o.spreadsheet_counting_profile.version = 2; },
         "Use spreadsheet counting profile 1"},
        {[](scan::ScanOptions& o) {
             o.extension_profile.rules.push_back(policies::ExtensionRule{"a b", policies::ExtensionHandling::one_page()});
         },
         "Use an extension of 1–32 letters, digits, underscores or hyphens"},
    };
    for (const auto& c : cases) {
        scan::ScanOptions o;
        c.change(o);
        auto r = w.set_scan_options(o);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(SavedWriter, CheckpointShowsTheRunningScan) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "g.quillmere";
    Writer w = make_writer(doc);
    // A checkpoint needs no records. It already carries a summary, marked partial, although the
    // scan's state is still "running".
    auto empty = w.checkpoint(control::ScanControl());
    ASSERT_TRUE(empty.ok()) << empty.error().message;
    EXPECT_EQ(empty->info.state, "running");
    EXPECT_EQ(empty->info.coverage, "partial");
    ASSERT_TRUE(empty->info.summary.has_value());
    EXPECT_EQ(*empty->info.summary->get("status")->as_string(), "partial");
    EXPECT_EQ(*empty->info.summary->get("coverage")->as_string(), "partial");
    EXPECT_EQ(*empty->info.summary->get("scanId")->as_string(), w.scan_id());

    // The first checkpoint is still held here, and that must not keep the writer from appending.
    ASSERT_TRUE(w.append_value(pdf_record("a.pdf")).ok());
    ASSERT_TRUE(w.append_value(pdf_record("b.pdf")).ok());
    auto two = w.checkpoint(control::ScanControl());
    ASSERT_TRUE(two.ok()) << two.error().message;
    auto n = two->connection.query_int64("SELECT count(*) FROM records");
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(two->info.summary->get("files")->as_u64(), 2u);
    // The writer carries on after its checkpoint.
    ASSERT_TRUE(w.append_value(pdf_record("c.pdf")).ok());
    // The checkpoint keeps the view it was taken with: a third record is stored by now, but its
    // connection still counts 2.
    EXPECT_EQ(*two->connection.query_int64("SELECT count(*) FROM records"), 2);
}

TEST(SavedWriter, FinishCompletesTheSummaryAndEmptiesTheLog) {
    testing::TempDir dir;
    // The stored texts of the states, which every saved scan holds.
    const std::pair<State, std::string_view> texts[] = {
        {State::Running, "running"},     {State::Completed, "completed"},     {State::Cancelled, "cancelled"},
        {State::Failed, "failed"},       {State::Interrupted, "interrupted"},
    };
    for (const auto& [state, text] : texts) {
        // Both directions are checked against the same table, so a text that is written can also
        // be read back to its state.
        EXPECT_EQ(state_text(state), text);
        EXPECT_EQ(state_named(text), state);
    }
    // The match is exact: a different case or an empty text gives no state, where a fallback would
    // hide a damaged value.
    EXPECT_EQ(state_named("Completed"), std::nullopt);
    EXPECT_EQ(state_named(""), std::nullopt);
    // "running", and a text that names no state, are no terminal state.
    for (const std::string_view refused : {"running", "done"}) {
        // Finishing uses up its writer even when it is refused, so each attempt gets a new
        // document.
        Writer w = make_writer(dir.path() / ("r-" + std::string(refused) + ".quillmere"));
        auto r = saved::fixture::finish_stated(std::move(w), parse(R"({"status":"complete"})"), refused);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, msg::kTerminalState);
    }
    {
        Writer w = make_writer(dir.path() / "r.quillmere");
        // Here the state is given as a State and not as text, which shows that finish refuses
        // Running itself and does not leave this to the reading of the name.
        auto r = std::move(w).finish(parse(R"({"status":"complete"})"), scan::ScanStatus::Complete, State::Running);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, msg::kTerminalState);
    }
    struct Case {
        State state;
        scan::ScanStatus given;
        std::string summary;
        std::string coverage;
        std::string status;
        std::string root;
    };
    // The final state can override the summary that is passed in. In the third case the summary
    // says "complete", but the cancelled state stores "cancelled" with partial coverage, while its
    // own root "kept" survives; in the fourth, "cancelled" becomes "interrupted". A completed scan
    // takes its coverage from the given status.
    const Case cases[] = {
        {State::Completed, scan::ScanStatus::Complete, R"({"status":"complete"})", "complete", "complete", "<source>"},
        {State::Completed, scan::ScanStatus::Partial, R"({"status":"partial"})", "partial", "partial", "<source>"},
        {State::Cancelled, scan::ScanStatus::Cancelled, R"({"status":"complete","root":"kept"})", "partial", "cancelled",
         "kept"},
        {State::Interrupted, scan::ScanStatus::Cancelled, R"({"status":"cancelled"})", "partial", "interrupted",
         "<source>"},
    };
    int i = 0;
    for (const auto& c : cases) {
        fs::path doc = dir.path() / ("f" + std::to_string(i++) + ".quillmere");
        Writer w = make_writer(doc, dir.path());
        ASSERT_TRUE(w.set_scan_options(scan::ScanOptions()).ok());
        ASSERT_TRUE(w.append_value(pdf_record("a.pdf")).ok());
        auto done = std::move(w).finish(parse(c.summary), c.given, c.state);
        ASSERT_TRUE(done.ok()) << done.error().message;
        EXPECT_EQ(done->state, state_text(c.state));
        EXPECT_EQ(done->coverage, c.coverage);
        EXPECT_TRUE(done->finished_utc.has_value());
        EXPECT_TRUE(done->elapsed_ms.has_value());
        const json::Value& s = *done->summary;
        EXPECT_EQ(*s.get("status")->as_string(), c.status);
        EXPECT_EQ(*s.get("coverage")->as_string(), c.coverage);
        // "<source>" stands for the temporary directory and is resolved here. It applies when the
        // summary brings no root, and the writer's source is then used.
        EXPECT_EQ(*s.get("root")->as_string(), c.root == "<source>" ? dir.path().string() : c.root);
        // The summaries passed in lack these members, so finish has added them from the scan's
        // metadata. No path style was set, hence the null; the settings are an object because
        // set_scan_options was called.
        EXPECT_TRUE(s.get("sourcePathStyle")->is_null());
        EXPECT_EQ(s.get("revision")->as_u64(), 0u);
        EXPECT_TRUE(s.get("settings")->is_object());

        std::error_code ec;
        // The error_code form does not throw when the file is missing. A log that is gone and a
        // log of zero bytes are both accepted, since either way the whole scan is in the main
        // file.
        auto wal_size = fs::file_size(doc.string() + "-wal", ec);
        EXPECT_TRUE(ec || wal_size == 0);
        RawDb raw(doc);
        // Reads the metadata through a separate connection, which shows that the values returned
        // by finish were also stored.
        json::Value stored = parse(raw.one("SELECT payload FROM scan_info"));
        EXPECT_EQ(*stored.get("state")->as_string(), state_text(c.state));
        EXPECT_TRUE(stored.get("finishedUtc")->is_string());
        EXPECT_TRUE(stored.get("elapsedMs")->is_integer());
        EXPECT_EQ(stored.get("summary")->get("status")->as_string()->c_str(), c.status);
    }

    // A scan that stopped without a summary gets one rebuilt from its records.
    fs::path doc = dir.path() / "incomplete.quillmere";
    Writer w = make_writer(doc);
    ASSERT_TRUE(w.append_value(pdf_record("a.pdf")).ok());
    // No summary is passed, so its file count of 1 can come only from the stored record. This
    // writer was made without a source, which is why the root is null.
    auto done = std::move(w).finish_incomplete(State::Failed, false);
    ASSERT_TRUE(done.ok()) << done.error().message;
    EXPECT_EQ(done->state, "failed");
    EXPECT_EQ(*done->summary->get("status")->as_string(), "failed");
    EXPECT_EQ(done->summary->get("files")->as_u64(), 1u);
    EXPECT_TRUE(done->summary->get("root")->is_null());
}

// A summary that would give metadata no open reads back is never
// committed: finish fails with the reader's own text, and the document
// stays as last persisted, a running scan that reads (as interrupted) with
// every record it stored.
TEST(SavedWriter, FinishNeverCommitsMetadataThatNoOpenReads) {
    testing::TempDir dir;
    // Built from the inside out: each round wraps the value so far in a new array, and the moves
    // avoid copying the nest. 130 levels go past the depth that the JSON reader accepts.
    json::Value deep(std::uint64_t{1});
    for (int i = 0; i < 130; ++i) {
        json::Value outer = json::Value::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    struct Case {
        std::string name;
        json::Value member;
        std::string message;  // the start of the error's text
    };
    const Case cases[] = {
        {"large", json::Value(std::string(static_cast<std::size_t>(kMaxMetadataBytes), 'x')),
         std::string(msg::kMetadataTooLarge)},
        {"deep", std::move(deep), "recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path doc = dir.path() / (c.name + ".quillmere");
        Writer w = make_writer(doc, dir.path());
        ASSERT_TRUE(w.set_scan_options(scan::ScanOptions()).ok());
        ASSERT_TRUE(w.append_value(pdf_record("a.pdf")).ok());
        ASSERT_TRUE(w.append_value(pdf_record("b.pdf", 5)).ok());
        json::Value summary = parse(R"({"status":"complete"})");
        summary["extra"] = c.member;
        // The writer is moved in and gone after the call, so the Reader below opens a document
        // that no live writer holds.
        auto finished = saved::fixture::finish_stated(std::move(w), std::move(summary), "completed");
        ASSERT_FALSE(finished.ok());
        // rfind with position 0 tests for a prefix. The printed text is cut to 200 characters so
        // that a failure does not flood the output.
        EXPECT_EQ(finished.error().message.rfind(c.message, 0), 0u) << finished.error().message.substr(0, 200);

        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        EXPECT_EQ(reader->info.state, "interrupted");
        // The settings from before the attempt are there but no summary is, so the refused
        // metadata was dropped as a whole and not stored in part.
        EXPECT_FALSE(reader->info.summary.has_value());
        EXPECT_TRUE(reader->info.settings.has_value());
        EXPECT_EQ(*reader->connection.query_int64("SELECT count(*) FROM records"), 2);
        // The default 3 pages of the first record and the 5 of the second make 8, so the page
        // columns survived as well as the rows.
        EXPECT_EQ(*reader->connection.query_int64("SELECT sum(pages) FROM records"), 8);
    }
}

// A commit past the file-size limit (as on a disk that fills): the error is
// the output's, in the words of the system call that failed.
TEST(SavedWriter, AWritePastTheFileSizeLimitGivesTheSystemsText) {
    testing::TempDir dir;
    Writer w = make_writer(dir.path() / "full.quillmere");
    json::Value big = parse(R"({"recordType":"file","relativePath":"g","status":"unsupported","warnings":[]})");
    // 262144 bytes of padding against a limit of 65536 make sure that the write crosses the limit.
    big["pad"] = json::Value(std::string(256 * 1024, 'x'));
    // The result is made inside the limited scope but examined outside it; the optional lets it
    // outlive that block.
    std::optional<Result<json::Value>> stored;
    {
        // The limit is meant for the append alone. The inner block ends it before the checks and
        // before the writer is closed.
        testing::FullDisk full(65536);
        stored.emplace(w.append_value(big));
    }
    ASSERT_FALSE(stored->ok());
    EXPECT_EQ(stored->error().kind, ErrorKind::Database);
    EXPECT_EQ(stored->error().message, "File too large (os error 27)");
    EXPECT_EQ(stored->error().subject, Subject::Output);
    // The error names the folder that holds the document, not the document itself.
    EXPECT_EQ(stored->error().path, dir.path().string());
}

TEST(SavedWriter, FinishFailsWhenTheLogCannotBeEmptied) {
    testing::TempDir dir;
    fs::path doc = dir.path() / "held.quillmere";
    Writer w = make_writer(doc);
    ASSERT_TRUE(w.append_value(pdf_record("a.pdf")).ok());
    // Another connection holding a read transaction keeps the log in use.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(doc.c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // BEGIN alone takes no snapshot in SQLite; the first read does. The SELECT is therefore what
    // makes this connection hold on to the log.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN; SELECT count(*) FROM records;", nullptr, nullptr, nullptr), SQLITE_OK);
    // Written after the other connection took its snapshot, so the log now holds a change that
    // this reader does not see, and it cannot be emptied while the reader remains.
    ASSERT_TRUE(w.append_value(pdf_record("b.pdf")).ok());
    auto r = saved::fixture::finish_stated(std::move(w), parse(R"({"status":"complete"})"), "completed");
    // Closing also ends the open transaction. It comes before the assertions, so a failing one
    // cannot leave the connection open.
    sqlite3_close(other);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, msg::kLogNotFolded);
}

TEST(SavedMetadata, ReadsRecordsAndLegacySettings) {
    // Only these four members are given. Reading fills in revision 0 and leaves the others without
    // a value, and writing then spells out all thirteen.
    auto info = ScanInfo::from_json_text(R"({"schemaVersion":1,"scanId":"s","state":"running","coverage":"partial"})");
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->revision, 0u);
    EXPECT_FALSE(info->source || info->summary || info->settings || info->elapsed_ms);
    EXPECT_EQ(info->to_json_text(),
              R"({"schemaVersion":1,"scanId":"s","revision":0,"source":null,"startedUtc":null,"finishedUtc":null,)"
              R"("elapsedMs":null,"state":"running","coverage":"partial","summary":null,)"
              R"("duplicateCheckRequested":null,"sourcePathStyle":null,"settings":null})");

    auto missing = ScanInfo::from_json_text(R"({"schemaVersion":1,"scanId":"s","state":"running"})");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("missing field `coverage`"), std::string::npos) << missing.error().message;
    // A repeated key is an error. Were the last one to win, this scan would silently read as
    // "completed".
    auto twice = ScanInfo::from_json_text(
        R"({"schemaVersion":1,"scanId":"s","state":"running","coverage":"partial","state":"completed"})");
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().message.find("duplicate field `state`"), std::string::npos) << twice.error().message;

    // Left without braces so that each case can add its own members before closing the object. The
    // last number is 2^128 - 1, the largest a u128 holds, which is compared with ~u128{0} below.
    const std::string complete_settings =
        R"("ruleVersion":"r","qpdfVersion":"q","xlsxParserVersion":"x","concurrency":4,"memoryBudgetBytes":1,)"
        R"("includeZip":true,"duplicates":false,"fileTimeoutMs":1,"zipTimeoutMs":2,"hashTimeoutMs":340282366920938463463374607431768211455)";
    auto settings = [](std::string text) { return saved_settings(parse(text)); };
    // Null and a legacy object that does not read give no settings.
    auto none = settings("null");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto legacy = settings(R"({"qpdfVersion":"q"})");
    ASSERT_TRUE(legacy.ok());
    EXPECT_FALSE(legacy->has_value());
    // The older object lacks the same fields as the one before, but it also has a wordProfile.
    // That is enough to stop the leniency: the failure is now reported and not turned into "no
    // settings".
    auto legacy_word = settings(R"({"qpdfVersion":"q","wordProfile":{"version":1,"mode":"legacyBodyEstimate"}})");
    ASSERT_FALSE(legacy_word.ok());
    EXPECT_NE(legacy_word.error().message.find("missing field `ruleVersion`"), std::string::npos)
        << legacy_word.error().message;
    // All required fields are present here, so the failure is due to the profile version alone,
    // and its text is the one set_scan_options gives.
    auto word2 = settings("{" + complete_settings + R"(,"wordProfile":{"version":2,"mode":"legacyBodyEstimate"}})");
    ASSERT_FALSE(word2.ok());
    EXPECT_EQ(word2.error().message, "Use Word profile 1");
    // A key that the reader does not know is skipped, so settings with added members still read.
    auto extra = settings("{" + complete_settings + R"(,"futureKey":[1,2]})");
    ASSERT_TRUE(extra.ok()) << extra.error().message;
    ASSERT_TRUE(extra->has_value());
    EXPECT_EQ((*extra)->hash_timeout_ms, ~u128{0});
    // An absent include_cloud_only stays absent and does not become false, so "not recorded" can
    // be told from "off".
    EXPECT_FALSE((*extra)->include_cloud_only.has_value());

    // The array forms.
    auto array = ScanInfo::from_json_text(
        R"([1,"s",3,null,null,null,null,"completed","complete",{"b":1,"a":2},true,"windows",null])");
    ASSERT_TRUE(array.ok()) << array.error().message;
    EXPECT_EQ(array->revision, 3u);
    EXPECT_EQ(*array->source_path_style, "windows");
    // The summary went in as b, a and comes out as a, b: its keys are sorted, unlike the
    // metadata's own members, which keep their declared order.
    EXPECT_NE(array->to_json_text().find(R"("summary":{"a":2,"b":1})"), std::string::npos);
    auto short_array = ScanInfo::from_json_text(R"([1,"s",3])");
    ASSERT_FALSE(short_array.ok());
    EXPECT_NE(short_array.error().message.find("invalid length"), std::string::npos) << short_array.error().message;
    auto settings_array = SavedSettings::from_json_value(
        parse(R"(["r","q","x",1,2,true,null,false,1,2,3,null,null,null,null,null,null,null,null])"));
    ASSERT_TRUE(settings_array.ok()) << settings_array.error().message;
}

TEST(SavedMetadata, NowIsUtcWithOffset) {
    std::string t = now();
    // 25 is the length of a time without fractions, such as 2025-03-01T12:00:00+00:00; fractions
    // may make it longer. It must be an ASSERT, because size() - 6 and t[10] below need a text at
    // least that long.
    ASSERT_GE(t.size(), 25u);
    EXPECT_EQ(t.substr(t.size() - 6), "+00:00");
    EXPECT_EQ(t[10], 'T');
}

}  // namespace
}  // namespace quillmere::saved
