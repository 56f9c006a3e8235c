// Recovery of saved scans that did not complete: a writer killed in the
// middle, stopped scans with a summary, batches and cancellation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "saved/recovery.h"
#include "saved/validation.h"
#include "revision_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::saved::import {
namespace {

namespace fs = std::filesystem;
using fixture::parse;

// The index goes into both the path and sizeBytes, so a record read back tells its position:
// record 7 is dir/file-7.pdf with a size of 7. The tests use this to detect a lost, doubled or
// reordered record.
json::Value pdf(std::uint64_t i) {
    json::Value r = fixture::pdf_record("dir/file-" + std::to_string(i) + ".pdf", 1);
    r["sizeBytes"] = json::Value(i);
    return r;
}

using fixture::issue_record;

// Passes the summary text and the state on as given, so a test can store a summary that disagrees
// with the records or is malformed. The adjust callback gets the writer to set further scan info.
void build(const fs::path& path, const std::vector<json::Value>& records, std::string summary, std::string state,
           std::function<void(Writer&)> adjust = {}) {
    fixture::build(path, records, {.summary = std::move(summary), .state = std::move(state), .adjust = std::move(adjust)});
}

// What the file at `path` holds, read behind the store's back: its stored
// state and its number of records.
std::pair<std::string, std::int64_t> stored_state(const fs::path& path) {
    sqlite3* db = nullptr;
    // This function returns a value, so it has to use EXPECT here: gtest's ASSERT macros need a
    // void function.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::pair<std::string, std::int64_t> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT json_extract(payload,'$.state'),(SELECT count(*) FROM records) FROM scan_info", -1,
                       &st, nullptr);
    // Without a row the result stays an empty state and a count of 0, which matches none of the
    // expectations below.
    if (sqlite3_step(st) == SQLITE_ROW) {
        out.first = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        out.second = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Puts records through fixture::unstamped before they are compared, so lists from different
// documents can be equal. The fixture:: qualifier in the loop is needed, as the bare name would
// call this function again.
std::vector<json::Value> records_of(const fs::path& doc) {
    std::vector<json::Value> out;
    for (json::Value& r : fixture::records_of(doc)) out.push_back(fixture::unstamped(std::move(r)));
    return out;
}

// Runs in the forked child until it is killed. A number goes into the pipe after its append has
// returned successfully, so what the parent reads is a lower bound on what the file must hold.
// Failures leave through _exit, which skips the exit handlers and gtest state copied from the
// parent, with a different code for each step.
[[noreturn]] void child_writer(const fs::path& doc, int ack) {
    auto w = Writer::create(doc, doc.parent_path());
    if (!w.ok()) _exit(3);
    w->info.source_path_style = "posix";
    // The path style has to be in the document before the kill, since recovery is expected to
    // carry "posix" over.
    if (!w->persist().ok()) _exit(4);
    for (std::uint64_t i = 1;; ++i) {
        if (!w->append_value(pdf(i)).ok()) _exit(5);
        // Eight bytes are far below the size up to which a pipe write is atomic, so the parent
        // reads whole numbers and not parts of them.
        if (::write(ack, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(6);
    }
}

TEST(Recovery, WriterKilledMidScanIsRecoveredWithEveryReturnedRecord) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "killed.quillmere", recovered = dir.path() / "recovered.quillmere";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        child_writer(doc, fds[1]);
    }
    ::close(fds[1]);
    // With the parent's copy of the write end closed, the child holds the last one, so a read
    // returns end of file if the child dies early, instead of blocking for good.
    std::uint64_t acknowledged = 0, id = 0;
    while (acknowledged < 40 && ::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acknowledged = id;
    // SIGKILL cannot be caught, so no destructor or handler in the child gets to finish the
    // document.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting comes before the second read loop: once the child is gone nothing more can enter the
    // pipe, and draining it gives the final acknowledged number.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    while (::read(fds[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) acknowledged = id;
    ::close(fds[0]);
    ASSERT_GE(acknowledged, 40u);

    // The reader is closed at the end of the inner block, before the bytes of the file are taken
    // for comparison.
    ScanInfo source;
    {
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        source = reader->info;
    }
    const std::string before = fixture::read_file(doc);
    auto info = recover(doc, recovered);
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(fixture::read_file(doc), before) << "the source is only read";

    EXPECT_EQ(info->state, "interrupted");
    EXPECT_EQ(info->coverage, "partial");
    // The recovered scan is a new document with its own id, while source, path style and start
    // time are carried over. Finish and elapsed time stay empty, as the killed writer never
    // recorded an end.
    EXPECT_NE(info->scan_id, source.scan_id);
    EXPECT_EQ(info->source, source.source);
    EXPECT_EQ(info->source_path_style, std::optional<std::string>("posix"));
    EXPECT_EQ(info->started_utc, source.started_utc);
    EXPECT_FALSE(info->finished_utc);
    EXPECT_FALSE(info->elapsed_ms);
    const std::vector<json::Value> records = records_of(recovered);
    // The kill can fall between an append and its write to the pipe. If record 57 was stored but
    // not yet announced, acknowledged is 56 and the file holds 57, so one extra record is allowed.
    ASSERT_GE(records.size(), acknowledged);
    ASSERT_LE(records.size(), acknowledged + 1);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(*records[i].get("sizeBytes"), json::Value(i + 1));
    EXPECT_EQ(*info->summary->get("status"), json::Value("interrupted"));
    EXPECT_EQ(*info->summary->get("files"), json::Value(records.size()));

    // The info returned by recover must be what was stored, not a variant that exists in memory
    // alone.
    auto reopened = Reader::open(recovered);
    ASSERT_TRUE(reopened.ok());
    EXPECT_EQ(reopened->info.to_json_text(), info->to_json_text());
}

TEST(Recovery, StoppedScansKeepWhatTheirSummaryKnew) {
    testing::TempDir dir;
    const fs::path completed = dir.path() / "completed.quillmere", cancelled = dir.path() / "cancelled.quillmere",
                   failed = dir.path() / "failed.quillmere";
    // A completed scan is refused before the destination is created, so no stray file remains.
    build(completed, {pdf(1)}, R"({"status":"complete"})", "completed");
    auto refused = recover(completed, dir.path() / "never.quillmere");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Completed scan: export or open it instead of recovery");
    EXPECT_FALSE(fs::exists(dir.path() / "never.quillmere"));

    SavedSettings settings;
    settings.concurrency = 3;
    // The records hold two issues but the summary claims five. The larger figure has to survive,
    // because the summary may know of gaps that left no record.
    build(cancelled, {pdf(1), issue_record(), issue_record()},
          R"({"discoveryFinished":false,"discoveryCoverage":"partial","coverageIssues":5,"warnings":["w"]})", "cancelled",
          [&](Writer& w) {
              w.info.revision = 4;
              w.info.source_path_style = "windows";
              w.info.settings = settings;
              w.info.duplicate_check_requested = true;
          });
    const fs::path first = dir.path() / "first.quillmere", second = dir.path() / "second.quillmere";
    auto one = recover(cancelled, first);
    ASSERT_TRUE(one.ok()) << one.error().message;
    const json::Value& s = *one->summary;
    EXPECT_EQ(*s.get("coverageIssues"), json::Value(5));
    EXPECT_EQ(*s.get("discoveryFinished"), json::Value(false));
    EXPECT_EQ(*s.get("discoveryCoverage"), json::Value("partial"));
    EXPECT_EQ(*s.get("warnings"), parse(R"(["w"])"));
    // The source summary has no duplicates entry; the requested check shows up in the rebuilt
    // summary as partial.
    EXPECT_EQ(*s.get("duplicates")->get("status"), json::Value("partial"));
    EXPECT_EQ(one->revision, 4u);
    EXPECT_EQ(one->source_path_style, std::optional<std::string>("windows"));
    ASSERT_TRUE(one->settings);
    EXPECT_EQ(one->settings->concurrency, 3u);
    EXPECT_EQ(one->duplicate_check_requested, std::optional<bool>(true));

    // Recovering the same source twice gives two scans with different ids and equal records.
    auto two = recover(cancelled, second);
    ASSERT_TRUE(two.ok());
    EXPECT_NE(one->scan_id, two->scan_id);
    EXPECT_EQ(records_of(first), records_of(second));
    EXPECT_EQ(records_of(first), records_of(cancelled));

    // A summary count below the rebuilt one never lowers it.
    build(failed, {issue_record(), issue_record(), issue_record()}, R"({"coverageIssues":1})", "failed");
    auto three = recover(failed, dir.path() / "third.quillmere");
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(*three->summary->get("coverageIssues"), json::Value(3));

    auto again = recover(cancelled, first);
    ASSERT_FALSE(again.ok()) << "an existing destination is refused";
}

TEST(Recovery, RetainSummaryCoverage) {
    // A source count above the rebuilt one, with a missing count taken as 0, replaces it and turns
    // the status partial. The duplicates status follows, and is added if absent, unless it is
    // "notRequested". With 3 rebuilt against 1, or nothing against 0, the summary is unchanged.
    const struct {
        const char* rebuilt;
        const char* source;
        const char* expected;  // the rebuilt summary afterwards, or the error
    } cases[] = {
        {R"({"coverageIssues":2,"status":"complete","duplicates":{"status":"complete"}})",
         R"({"discoveryFinished":true,"discoveryCoverage":"discovering","coverageIssues":5})",
         R"({"coverageIssues":5,"discoveryCoverage":"discovering","discoveryFinished":true,"duplicates":{"status":"partial"},"status":"partial"})"},
        {R"({"coverageIssues":2,"status":"complete","duplicates":{"status":"notRequested"}})", R"({"coverageIssues":3})",
         R"({"coverageIssues":3,"duplicates":{"status":"notRequested"},"status":"partial"})"},
        {R"({"status":"complete"})", R"({"coverageIssues":1})",
         R"({"coverageIssues":1,"duplicates":{"status":"partial"},"status":"partial"})"},
        {R"({"coverageIssues":3,"status":"complete"})", R"({"coverageIssues":1})", R"({"coverageIssues":3,"status":"complete"})"},
        {R"({"status":"complete"})", R"({"coverageIssues":0})", R"({"status":"complete"})"},
        {"{}", R"({"discoveryFinished":"yes"})", "Invalid discovery completion"},
        {"{}", R"({"discoveryCoverage":"finished"})", "Invalid discovery coverage"},
        {"{}", R"({"discoveryFinished":true,"coverageIssues":-1})", "Invalid summary coverage count"},
        {"{}", R"({"coverageIssues":1.5})", "Invalid summary coverage count"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        json::Value rebuilt = parse(c.rebuilt);
        auto r = retain_summary_coverage(rebuilt, parse(c.source));
        // One column serves both outcomes: on success the changed summary is compared as text, on
        // failure the error message is.
        EXPECT_EQ(r.ok() ? json::to_string(rebuilt) : r.error().message, c.expected);
    }
}

TEST(Recovery, BatchesOfAThousandSurviveAFailure) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.quillmere";
    std::vector<json::Value> records;
    for (std::uint64_t i = 1; i <= 2500; ++i) records.push_back(pdf(i));
    build(source, records, R"({"discoveryCoverage":"complete"})", "cancelled");

    {
        // Cancelled while record 1,500 or so is copied (two checkpoints a record).
        control::ScanControl control;
        const fs::path left = dir.path() / "cancelled.quillmere";
        auto reader = Reader::open_controlled(source, control);
        ASSERT_TRUE(reader.ok());
        export_::detail::CheckpointProbe probe(3000);
        auto out = recover_reader_controlled(*reader, left, control);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, "Export cancelled");
        // The copy commits in batches of 1,000. Stopping near record 1,500 keeps the first batch
        // and drops the roughly 500 records of the open one, and the state is still "running"
        // because the final state is written last.
        EXPECT_EQ(stored_state(left), std::make_pair(std::string("running"), std::int64_t{1000}));
        EXPECT_EQ(reader->info.state, "cancelled") << "the caller's reader is left as it was";

        // What is left behind can be recovered in turn.
        auto later = recover(left, dir.path() / "later.quillmere");
        ASSERT_TRUE(later.ok()) << later.error().message;
        EXPECT_EQ(*later->summary->get("files"), json::Value(1000));
    }
    {
        const fs::path all = dir.path() / "all.quillmere";
        control::ScanControl control;
        auto out = recover_controlled(source, all, control);
        ASSERT_TRUE(out.ok()) << out.error().message;
        // Two full batches and a remainder of 500 give 2,500, so the last short batch must be
        // committed too.
        EXPECT_EQ(stored_state(all), std::make_pair(std::string("interrupted"), std::int64_t{2500}));
        EXPECT_EQ(control.snapshot("progress", 0).active_path, std::nullopt) << "idle after success";
    }

    // A broken summary is found after the copy: the destination stays, running.
    const fs::path broken = dir.path() / "broken.quillmere", left = dir.path() / "broken-left.quillmere";
    build(broken, {pdf(1), pdf(2)}, R"({"discoveryCoverage":"sideways"})", "failed");
    auto out = recover(broken, left);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, "Invalid discovery coverage");
    // Both records are present although they fill no batch: the remainder is committed before the
    // summary is checked.
    EXPECT_EQ(stored_state(left), std::make_pair(std::string("running"), std::int64_t{2}));
}

}  // namespace
}  // namespace quillmere::saved::import
