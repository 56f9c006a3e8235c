// Private read snapshots: the copy, the change test, the open checks and the
// life of the private folder.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "saved/saved.h"
#include "saved/validation.h"
#include "support/full_disk.h"
#include "support/owners.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"

namespace quillmere::saved {
namespace {

namespace fs = std::filesystem;

json::Value record(std::string path) {
    auto v = json::parse(R"({"recordType":"file","status":"ok","warnings":[],"metrics":{"pdfPages":1}})");
    json::Value r = std::move(v).value();
    r["relativePath"] = json::Value(std::move(path));
    return r;
}

void raw_exec(const fs::path& doc, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(doc.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// Every test gets its own system temporary folder, so that the private
// folders of its readers can be counted.
class SavedReader : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) old_tmp_ = old;
        tmp_ = dir_.path() / "tmp";
        fs::create_directory(tmp_);
        setenv("TMPDIR", tmp_.c_str(), 1);
    }
    void TearDown() override {
        if (old_tmp_) setenv("TMPDIR", old_tmp_->c_str(), 1);
        else unsetenv("TMPDIR");
    }

    std::size_t private_folders() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(tmp_)) n += e.path().filename().string().rfind("quillmere-read-", 0) == 0;
        return n;
    }

    // A finished document holding `n` records.
    fs::path finished(const std::string& name, int n = 2) {
        fs::path doc = dir_.path() / name;
        auto w = Writer::create(doc, std::nullopt);
        EXPECT_TRUE(w.ok());
        for (int i = 0; i < n; ++i) EXPECT_TRUE(w->append_value(record("f" + std::to_string(i) + ".pdf")).ok());
        auto done = saved::fixture::finish_stated(std::move(w).value(), json::parse(R"({"status":"complete"})").value(), "completed");
        EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message);
        return doc;
    }

    testing::TempDir dir_;
    fs::path tmp_;
    std::optional<std::string> old_tmp_;
};

TEST_F(SavedReader, OpensAFinishedDocumentFromItsOwnPrivateCopy) {
    fs::path doc = finished("a.quillmere", 3);
    std::vector<std::string> copied;
    auto r = detail::open_controlled(doc, control::ScanControl(), [&] {
        for (const auto& folder : fs::directory_iterator(tmp_))
            for (const auto& e : fs::directory_iterator(folder)) copied.push_back(e.path().filename().string());
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    // The copy, beside the mark naming the process that made it.
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, (std::vector<std::string>{".quillmere-owner", "scan.quillmere"}));
    EXPECT_EQ(r->info.state, "completed");
    EXPECT_EQ(r->info.coverage, "complete");
    EXPECT_EQ(*r->connection.query_int64("SELECT count(*) FROM records"), 3);

    // The copy is private, read-only and defensive.
    struct stat st {};
    ASSERT_EQ(::stat(r->snapshot->document().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int defensive = -1, trusted = -1;
    sqlite3_db_config(r->connection.handle(), SQLITE_DBCONFIG_DEFENSIVE, -1, &defensive);
    sqlite3_db_config(r->connection.handle(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, -1, &trusted);
    EXPECT_EQ(defensive, 1);
    EXPECT_EQ(trusted, 0);
    EXPECT_EQ(*r->connection.query_int64("PRAGMA query_only"), 1);
    EXPECT_FALSE(r->connection.exec("DELETE FROM records;").ok());

    // Two opens, two folders; a fork keeps the copy after its reader is gone.
    auto second = Reader::open(doc);
    ASSERT_TRUE(second.ok());
    EXPECT_NE(second->snapshot->folder.path(), r->snapshot->folder.path());
    EXPECT_EQ(private_folders(), 2u);
    auto fork = Reader::fork_controlled(*r, control::ScanControl());
    ASSERT_TRUE(fork.ok());
    fs::path shared = r->snapshot->folder.path();
    { Reader gone = std::move(r).value(); }
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_EQ(*fork->connection.query_int64("SELECT count(*) FROM records"), 3);
    { Reader gone = std::move(fork).value(); }
    EXPECT_FALSE(fs::exists(shared));
    { Reader gone = std::move(second).value(); }
    EXPECT_EQ(private_folders(), 0u);
    // The source was never touched.
    EXPECT_FALSE(fs::exists(doc.string() + "-wal"));
}

// What the temporary folder cannot hold, or a temporary folder that is
// gone, is its own fault, never the saved scan's; the text stays the
// system's.
TEST_F(SavedReader, APrivateCopyThatCannotBeMadeIsTheTemporaryFoldersFault) {
    fs::path doc = finished("a.quillmere", 40);
    const auto size = fs::file_size(doc);
    {
        testing::FullDisk full(size / 2);
        auto r = Reader::open(doc);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().subject, Subject::TempFolder);
        EXPECT_EQ(r.error().code, EFBIG) << r.error().message;
    }
    EXPECT_EQ(private_folders(), 0u);
    fs::remove_all(tmp_);
    auto gone = Reader::open(doc);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().subject, Subject::TempFolder);
    EXPECT_EQ(gone.error().code, ENOENT);
    // A saved scan that is missing stays the saved scan's.
    fs::create_directory(tmp_);
    auto missing = Reader::open(dir_.path() / "none.quillmere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(about(Subject::SavedScan, missing.error()).subject, Subject::SavedScan);
}

TEST_F(SavedReader, ReadsARunningScanAsInterrupted) {
    fs::path doc = dir_.path() / "live.quillmere";
    auto w = Writer::create(doc, std::nullopt);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->append_value(record("a.pdf")).ok());
    w->info.coverage = "complete";
    ASSERT_TRUE(w->persist().ok());
    ASSERT_TRUE(fs::exists(doc.string() + "-wal"));
    auto r = Reader::open(doc);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->info.state, "interrupted");
    EXPECT_EQ(r->info.coverage, "partial");
    EXPECT_EQ(*r->connection.query_int64("SELECT count(*) FROM records"), 1);
    // Later appends are not seen by an open reader.
    ASSERT_TRUE(w->append_value(record("b.pdf")).ok());
    EXPECT_EQ(*r->connection.query_int64("SELECT count(*) FROM records"), 1);
    auto again = Reader::open(doc);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again->connection.query_int64("SELECT count(*) FROM records"), 2);
    // Through a link from elsewhere, the log next to the real file counts.
    fs::create_directory(dir_.path() / "elsewhere");
    fs::path link = dir_.path() / "elsewhere" / "link.quillmere";
    fs::create_symlink(doc, link);
    auto linked = Reader::open(link);
    ASSERT_TRUE(linked.ok()) << linked.error().message;
    EXPECT_EQ(*linked->connection.query_int64("SELECT count(*) FROM records"), 2);
}

TEST_F(SavedReader, ASourceThatChangesWhileCopiedIsRefused) {
    const std::string changed(msg::kChanged);
    // A live scan appending during the copy.
    {
        fs::path doc = dir_.path() / "live.quillmere";
        auto w = Writer::create(doc, std::nullopt);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->append_value(record("a.pdf")).ok());
        auto r = detail::open_controlled(doc, control::ScanControl(), [&] { ASSERT_TRUE(w->append_value(record("b.pdf")).ok()); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, changed);
    }
    // A log that appears between the two metadata reads.
    {
        fs::path doc = finished("b.quillmere");
        auto r = detail::open_controlled(doc, control::ScanControl(), [&] { std::ofstream(doc.string() + "-wal").put('\0'); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, changed);
    }
    // A size change with the modification time put back.
    {
        fs::path doc = finished("c.quillmere");
        struct stat st {};
        ASSERT_EQ(::stat(doc.c_str(), &st), 0);
        auto r = detail::open_controlled(doc, control::ScanControl(), [&] {
            std::ofstream(doc, std::ios::app | std::ios::binary).put('\0');
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, doc.c_str(), times, 0), 0);
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message, changed);
    }
    EXPECT_EQ(private_folders(), 0u);
}

TEST_F(SavedReader, ALogThatCannotBeExaminedIsAnErrorNotAbsent) {
    fs::path doc = finished("loop.quillmere");
    fs::create_symlink("loop.quillmere-wal", doc.string() + "-wal");  // a link to itself
    auto r = Reader::open(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().code, ELOOP);

    // A FIFO in place of the log never blocks the reader.
    fs::path fifo_doc = finished("fifo.quillmere");
    ASSERT_EQ(::mkfifo((fifo_doc.string() + "-wal").c_str(), 0600), 0);
    auto f = Reader::open(fifo_doc);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message, msg::kNotAFile);
    EXPECT_EQ(private_folders(), 0u);
}

TEST_F(SavedReader, RefusesWhatIsNotASavedScan) {
    fs::path folder = dir_.path() / "folder.quillmere";
    fs::create_directory(folder);
    auto not_file = Reader::open(folder);
    ASSERT_FALSE(not_file.ok());
    EXPECT_EQ(not_file.error().message, msg::kNotAFile);

    fs::path doc = finished("real.quillmere");
    fs::path link = dir_.path() / "link.quillmere";
    fs::create_symlink(doc, link);
    EXPECT_TRUE(Reader::open(link).ok());

    fs::path text = dir_.write("text.quillmere", std::string(4096, 'x'));
    auto garbage = Reader::open(text);
    ASSERT_FALSE(garbage.ok());
    EXPECT_EQ(garbage.error().kind, ErrorKind::Database);
    EXPECT_EQ(garbage.error().message, "file is not a database");

    fs::path plain = dir_.path() / "plain.quillmere";
    std::ofstream(plain).close();
    raw_exec(plain, "CREATE TABLE t(x);");
    auto other = Reader::open(plain);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().message, msg::kNotSupported);

    fs::path newer = finished("newer.quillmere");
    raw_exec(newer, "PRAGMA user_version=2;");
    auto v2 = Reader::open(newer);
    ASSERT_FALSE(v2.ok());
    EXPECT_EQ(v2.error().message, msg::kNotSupported);
    EXPECT_EQ(private_folders(), 0u);
}

TEST_F(SavedReader, RefusesADamagedDocument) {
    fs::path doc = finished("damaged.quillmere", 400);
    std::int64_t root = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(doc.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_schema WHERE name='records_path'", -1, &st, nullptr);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        root = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    ASSERT_GT(root, 1);
    // Scribble over the cells of the index's root page, keeping its header.
    {
        std::fstream f(doc, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp((root - 1) * 4096 + 12);
        std::string junk(4096 - 12, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto r = Reader::open(doc);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message.rfind("Saved scan integrity: ", 0), 0u) << r.error().message;
    EXPECT_GT(r.error().message.size(), std::string("Saved scan integrity: ").size()) << r.error().message;
    EXPECT_EQ(private_folders(), 0u);
}

// Metadata that the reads refuse: the writer never stores it (the document
// keeps what it held), and one written behind the store's back is refused.
TEST_F(SavedReader, ChecksMetadataAndSizeLimits) {
    struct Case {
        std::string name;
        std::function<void(ScanInfo&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"capital", [](ScanInfo& i) { i.state = "Completed"; }, std::string(msg::kMetadata)},
        {"noid", [](ScanInfo& i) { i.scan_id.clear(); }, std::string(msg::kMetadata)},
        {"coverage", [](ScanInfo& i) { i.coverage = "full"; }, std::string(msg::kMetadata)},
        {"schema", [](ScanInfo& i) { i.schema_version = 2; }, std::string(msg::kSchema)},
    };
    for (const auto& c : cases) {
        fs::path doc = dir_.path() / (c.name + ".quillmere");
        std::string refused_text;
        {
            auto w = Writer::create(doc, std::nullopt);
            ASSERT_TRUE(w.ok());
            c.change(w->info);
            auto refused = w->persist();
            ASSERT_FALSE(refused.ok()) << c.name;
            EXPECT_EQ(refused.error().message, c.message) << c.name;
            refused_text = w->info.to_json_text();
        }
        {
            auto kept = Reader::open(doc);
            ASSERT_TRUE(kept.ok()) << c.name << ": " << kept.error().message;
            EXPECT_EQ(kept->info.state, "interrupted") << c.name;
        }
        raw_exec(doc, "UPDATE scan_info SET payload='" + refused_text + "';");
        auto r = Reader::open(doc);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }

    fs::path doc = finished("limits.quillmere", 0);
    raw_exec(doc, "INSERT INTO records(path,kind,outcome,payload) VALUES('p','','ok',printf('%.*c',4194305,'x'));");
    auto record_limit = Reader::open(doc);
    ASSERT_FALSE(record_limit.ok());
    EXPECT_EQ(record_limit.error().message, msg::kRecordTooLarge);

    fs::path meta = finished("meta.quillmere", 0);
    raw_exec(meta, "UPDATE scan_info SET payload=printf('%.*c',67108865,' ');");
    auto meta_limit = Reader::open(meta);
    ASSERT_FALSE(meta_limit.ok());
    EXPECT_EQ(meta_limit.error().message, msg::kMetadataTooLarge);

    fs::path broken = finished("json.quillmere", 0);
    raw_exec(broken, "UPDATE scan_info SET payload='{\"schemaVersion\":1}';");
    auto bad_json = Reader::open(broken);
    ASSERT_FALSE(bad_json.ok());
    EXPECT_EQ(bad_json.error().kind, ErrorKind::Json);
    EXPECT_NE(bad_json.error().message.find("missing field `scanId`"), std::string::npos) << bad_json.error().message;
    EXPECT_EQ(private_folders(), 0u);
}

// Faults of the saved scan itself that its reads find (a table in the place
// of a function the reads use, a record cut short, a record that holds a
// key twice) are about the saved scan: shown, their texts name it once.
TEST_F(SavedReader, TheSavedScansOwnFaultsAreAboutIt) {
    const fs::path shadow = finished("shadow.quillmere");
    raw_exec(shadow, "CREATE TABLE json_each(value TEXT);");
    const fs::path torn = finished("torn.quillmere");
    raw_exec(torn, "UPDATE records SET payload=substr(payload,1,30) WHERE seq=2;");
    const fs::path twice = finished("twice.quillmere");
    raw_exec(twice, "UPDATE records SET payload='{\"status\":\"ok\",'||substr(payload,2) WHERE seq=2;");
    const auto walked = [](const fs::path& doc) -> Result<void> {
        QM_TRY(Reader reader, Reader::open(doc));
        return reader.each(false, [](json::Value&, std::int64_t) -> Result<void> { return {}; });
    };
    struct Case {
        fs::path doc;
        std::string message;  // the start of the error's text
    };
    const Case cases[] = {
        {shadow, "a table or view takes the name of the SQL function json_each"},
        {torn, "record 2: "},
        {twice, "record 2: duplicate field `status`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.doc.filename().string());
        const auto r = walked(c.doc);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().subject, Subject::SavedScan);
        EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << r.error().message;
        EXPECT_EQ(shown_text(r.error()), "Saved scan: " + r.error().message);
    }
    // The system's texts are shown as they are, whatever they are about.
    const Error missing = about(Subject::SavedScan, from_io(io::Error::os(ENOENT)));
    EXPECT_EQ(shown_text(missing), "No such file or directory (os error 2)");
    EXPECT_EQ(private_folders(), 0u);
}

// What ended processes left staging beside saved scans is swept once per
// folder and process, however often the process opens a saved scan there:
// what is left there after that sweep stays until the set of swept folders
// is made afresh, as the next process starts with it.
TEST_F(SavedReader, EachFolderIsSweptOncePerProcess) {
    const fs::path doc = finished("a.quillmere");  // making it swept its folder
    const fs::path left = dir_.path() / (std::string(kExportStaging) + "dead01");
    fs::create_directory(left);
    std::ofstream(left / std::string(scratch::kOwnerMark)) << testing::mark_of(testing::ended_owner());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Reader::open(doc).ok());
        EXPECT_TRUE(fs::exists(left)) << "open " << i;
    }
    scratch::SweptFolders::process().clear();
    ASSERT_TRUE(Reader::open(doc).ok());
    EXPECT_FALSE(fs::exists(left));
}

TEST_F(SavedReader, CancellingRemovesThePrivateFolder) {
    fs::path doc = finished("c.quillmere");
    control::ScanControl control;
    auto r = detail::open_controlled(doc, control, [&] { control.cancel(); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.error().message, "Export cancelled");
    EXPECT_EQ(private_folders(), 0u);

    auto before = Reader::open_controlled(doc, control);
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error().message, "Export cancelled");

    auto open = Reader::open(doc);
    ASSERT_TRUE(open.ok());
    auto fork = Reader::fork_controlled(*open, control);
    ASSERT_FALSE(fork.ok());
    EXPECT_EQ(fork.error().message, "Export cancelled");
    EXPECT_EQ(*open->connection.query_int64("SELECT count(*) FROM records"), 2);
}

}  // namespace
}  // namespace quillmere::saved
