// The read commands as a user meets them at the edges: a temporary folder
// that fills while a read builds its tables, a standard output left in
// non-blocking mode, and still images that the user chose to leave
// uncounted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cli_runner.h"
#include "saved/export_fixture.h"
#include "saved/query_fixture.h"
#include "support/full_disk.h"
#include "support/image_writer.h"

namespace quillmere::cli {
namespace {

using namespace runner;

class CliReads : public CliTest {};

// The private copy fits under the disk's limit; the tables that a name sort
// and the duplicate groups build beside it do not. The error names the
// temporary folder, with the system's own text.
TEST_F(CliReads, ADiskThatFillsWhileTablesAreBuiltNamesTheTemporaryFolder) {
    const fs::path doc = dir() / "long.quillmere";
    saved::qfix::build_long_names(doc, 3000);
    const fs::path temp = dir() / "temp";
    fs::create_directory(temp);
    Launch l;
    l.extra_env = {"TMPDIR=" + temp.string()};
    const auto copy_size = fs::file_size(doc);
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"query", "long.quillmere", "--sort", "name", "--limit", "1"},
          std::vector<std::string>{"duplicates", "long.quillmere"}}) {
        SCOPED_TRACE(words[0]);
        const Ran r = [&] {
            testing::FullDisk full(copy_size + 65536);
            return cli(words, l);
        }();
        expect_error_line(r, "operationFailed", "");
        const json::Value line = parse_line(lines_of(r.err).empty() ? "{}" : lines_of(r.err)[0]);
        const std::string message = line.get("error") ? text_at(*line.get("error"), "message") : "";
        const std::string named = "Temporary folder " + temp.string() + ": ";
        EXPECT_TRUE(message == named + "File too large (os error 27)" || message == named + "database or disk is full") << message;
        EXPECT_EQ(names_in(temp), std::vector<std::string>{}) << "the failed read leaves nothing behind";
    }
    const json::Value page = only_document(cli({"query", "long.quillmere", "--sort", "name", "--limit", "1"}, l));
    EXPECT_EQ(page.get("total")->as_u64(), 3000u);
}

// Saved scans that break the reads, and a temporary folder that is not
// there: each error line names what it is about (the saved scan, with the
// record it found damaged; the temporary folder, with its path).
TEST_F(CliReads, WhatBreaksAReadIsNamedInItsErrorLine) {
    const std::vector<json::Value> records = {saved::qfix::pdf("a.pdf", 1), saved::qfix::pdf("docs/b.pdf", 2)};
    saved::fixture::build_scan(dir() / "plain.quillmere", records);
    saved::fixture::build_scan(dir() / "shadow.quillmere", records);
    saved::fixture::exec_sql(dir() / "shadow.quillmere", "CREATE TABLE json_each(value TEXT);");
    saved::fixture::build_scan(dir() / "view.quillmere", records);
    saved::fixture::exec_sql(dir() / "view.quillmere", "CREATE VIEW JSON_EACH AS SELECT 1 AS value;");
    // A payload cut short, as a torn write leaves it: the file itself is sound.
    saved::fixture::build_scan(dir() / "torn.quillmere", records);
    saved::fixture::corrupt_payload(dir() / "torn.quillmere", 2, json::to_string(records[1]).substr(0, 30));
    // JSON to SQLite, but not a record: a key given twice.
    saved::fixture::build_scan(dir() / "twice.quillmere", records);
    std::string twice = json::to_string(records[1]);
    twice.insert(1, R"("status":"ok",)");
    saved::fixture::corrupt_payload(dir() / "twice.quillmere", 2, twice);
    const std::string missing = (dir() / "missing").string();
    struct Case {
        std::vector<std::string> words;
        std::string temp;     // TMPDIR, when not the suite's own
        std::string message;  // a prefix of the error line's message
    };
    const std::string shadowed = "Saved scan: a table or view takes the name of the SQL function json_each";
    const std::vector<Case> cases = {
        {{"query", "shadow.quillmere"}, "", shadowed},
        {{"duplicates", "shadow.quillmere"}, "", shadowed},
        {{"details", "view.quillmere", "--record-index", "1"}, "", shadowed},
        {{"query", "torn.quillmere"}, "", "Saved scan: record 2: "},
        {{"export", "torn.quillmere", "--output", "e"}, "", "Saved scan: record 2: "},
        {{"query", "twice.quillmere"}, "", "Saved scan: record 2: duplicate field `status`"},
        {{"inspect", "plain.quillmere"}, missing, "Temporary folder " + missing + ": No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        Launch l;
        if (!c.temp.empty()) l.extra_env = {"TMPDIR=" + c.temp};
        const Ran r = cli(c.words, l);
        expect_error_line(r, "operationFailed", "");
        const json::Value line = parse_line(lines_of(r.err).empty() ? "{}" : lines_of(r.err)[0]);
        const std::string message = line.get("error") ? text_at(*line.get("error"), "message") : "";
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    }
    EXPECT_FALSE(fs::exists(dir() / "e"));
}

// Standard output a pipe that another user of it left in non-blocking mode,
// read only once the command has filled it, and then a little at a time:
// the command waits for room each time and prints the whole document.
TEST_F(CliReads, ANonBlockingStandardOutputGetsTheWholeDocument) {
    saved::qfix::build_long_names(dir() / "many.quillmere", 300);
    int in[2], out[2], errp[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(errp, O_CLOEXEC), 0);
    ::close(in[1]);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK), 0);
    Launch l;
    l.args = {"--cli", "query", "many.quillmere", "--limit", "300"};
    l.cwd = dir();
    const pid_t pid = spawn_exe(l, in[0], out[1], errp[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(errp[1]);
    ASSERT_GT(pid, 0);
    std::string errors;
    std::thread error_reader([&] { collect(errp[0], errors); });

    // Nothing is read until the pipe is full or the command has ended.
    const int capacity = ::fcntl(out[0], F_GETPIPE_SZ);
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GT(capacity, 0);
    ASSERT_GE(ended, 0);
    for (;;) {
        int queued = 0;
        ASSERT_EQ(::ioctl(out[0], FIONREAD, &queued), 0);
        if (queued >= capacity) break;
        pollfd gone{ended, POLLIN, 0};
        if (::poll(&gone, 1, 10) > 0) break;
    }
    ::close(ended);
    std::string text;
    char piece[1024];
    for (;;) {
        const ssize_t n = ::read(out[0], piece, sizeof piece);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(piece, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    error_reader.join();
    EXPECT_EQ(exit_code_of(pid), 0) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_GT(text.size(), static_cast<std::size_t>(capacity) * 2);
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 1u) << text.size() << " bytes";
    const json::Value page = parse_line(lines[0]);
    EXPECT_EQ(page.get("total")->as_u64(), 300u);
    EXPECT_EQ(page.get("records")->size(), 300u);
}

// A still image that the scan's image profile leaves uncounted has no count
// by the user's own choice: no read counts it as a file still to decide, as
// the scan's summary and the review scope do not. It stays a file without a
// measured count; an animated image, uncounted for its own reason, still
// needs a decision.
TEST_F(CliReads, StillImagesLeftUncountedByChoiceNeedNoDecision) {
    testing::image::PngSpec still;
    still.width = 3;
    still.height = 2;
    testing::image::PngSpec animated;
    animated.animation_before_data = true;
    tmp_.write("pics/photos/still.png", testing::image::png(still));
    tmp_.write("pics/moving/anim.png", testing::image::png(animated));
    const Ran scanned =
        cli({"scan", "pics", "--output", "pics.quillmere", "--image-profile", R"({"stillImages":"uncounted","version":1})"});
    ASSERT_EQ(scanned.code, 0) << scanned.err;
    const auto scan_lines = lines_of(scanned.out);
    ASSERT_FALSE(scan_lines.empty());
    const json::Value summary = parse_line(scan_lines.back());
    ASSERT_NE(summary.get("reviewItems"), nullptr) << scan_lines.back();
    EXPECT_EQ(summary.get("reviewItems")->as_u64(), 1u);

    const json::Value report = only_document(cli({"report", "pics.quillmere"}));
    EXPECT_EQ(report.get("report")->get("audit")->get("unresolvedFiles")->as_u64(), 1u);
    EXPECT_EQ(report.get("report")->get("reviewFiles")->as_u64(), 1u);

    const json::Value types = only_document(cli({"types", "pics.quillmere"}));
    ASSERT_EQ(types.get("records")->size(), 1u);
    const json::Value& png = *types.get("records")->at(0);
    EXPECT_EQ(png.get("rollup")->get("unresolvedFiles")->as_u64(), 1u);
    EXPECT_EQ(png.get("pageUncountedFiles")->as_u64(), 2u);

    const json::Value folders = only_document(cli({"folders", "pics.quillmere"}));
    ASSERT_EQ(folders.get("records")->size(), 2u);
    for (const json::Value& node : *folders.get("records")->as_array())
        EXPECT_EQ(node.get("reviewFiles")->as_u64(), text_at(node, "name") == "moving" ? 1u : 0u) << text_at(node, "name");

    const json::Value review = only_document(cli({"query", "pics.quillmere", "--scope", "review"}));
    ASSERT_EQ(review.get("total")->as_u64(), 1u);
    EXPECT_EQ(text_at(*review.get("records")->at(0), "relativePath"), "moving/anim.png");
}

}  // namespace
}  // namespace quillmere::cli
