// Cancellation points of saved-scan work and the record walk over a snapshot.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "saved/export_fixture.h"
#include "saved/walk.h"
#include "support/temp_dir.h"

namespace quillmere::saved {
namespace {

using namespace fixture;

// Keeps what a walk handed over after the record itself is gone, so that the order can be checked
// once the walk has ended.
struct Visit {
    std::int64_t seq;
    std::string path;
};

// A control passed in stays connected to the reader: cancelling it after the open still stops
// later walks and statements, which the tests below depend on. The default is a fresh control that
// nobody cancels.
Reader open_scan(const fs::path& path, const control::ScanControl& control = control::ScanControl()) {
    auto r = Reader::open_controlled(path, control);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return std::move(r).value();
}

TEST(SavedWalk, VisitsRecordsInPathOrSeqOrder) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "a.quillmere";
    build_scan(doc, {pdf_record("b.pdf"), pdf_record("a.pdf"), pdf_record("b.pdf"), pdf_record("a.pdf"),
                     pdf_record("C.pdf")});
    Reader reader = open_scan(doc);
    // Sequence numbers follow insertion, starting at 1. In path order the capital C sorts before
    // the lower-case names, and equal paths keep their sequence order, so a.pdf gives 2, 4 and
    // b.pdf gives 1, 3.
    struct Case {
        bool path_order;
        std::vector<std::int64_t> seqs;
    } cases[] = {{true, {5, 2, 4, 1, 3}}, {false, {1, 2, 3, 4, 5}}};
    for (const Case& c : cases) {
        std::vector<Visit> visits;
        auto walked = reader.each(c.path_order, [&](json::Value& record, std::int64_t seq) -> Result<void> {
            // Parsed and validated, with the fields the store added.
            EXPECT_EQ(*record.get("kind")->as_string(), "file");
            visits.push_back({seq, *record.get("relativePath")->as_string()});
            return {};
        });
        ASSERT_TRUE(walked.ok()) << walked.error().message;
        std::vector<std::int64_t> seqs;
        for (const Visit& v : visits) seqs.push_back(v.seq);
        EXPECT_EQ(seqs, c.seqs) << c.path_order;
        if (c.path_order) {
            EXPECT_EQ(visits[1].path, "a.pdf");
        }
    }
}

TEST(SavedWalk, StopsAtTheFirstCancelledCheckpoint) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "a.quillmere";
    build_scan(doc, {pdf_record("1.pdf"), pdf_record("2.pdf"), pdf_record("3.pdf"), pdf_record("4.pdf")});
    // Cancelled during the action of record `cancel_in` (0: before the walk).
    for (std::size_t cancel_in : {0u, 1u, 3u}) {
        control::ScanControl control;
        // The reader is opened before any cancel, so the error can come only from the walk.
        Reader reader = open_scan(doc, control);
        if (cancel_in == 0) control.cancel();
        std::size_t handed = 0;
        auto walked = reader.each(false, [&](json::Value&, std::int64_t) -> Result<void> {
            // The action cancels but still reports success, so the walk has to notice at its next
            // checkpoint. With cancel_in at 0 this comparison is never true, as the counter is
            // raised first.
            if (++handed == cancel_in) control.cancel();
            return {};
        });
        ASSERT_FALSE(walked.ok());
        EXPECT_EQ(walked.error().message, "Export cancelled");
        EXPECT_EQ(walked.error().kind, ErrorKind::Cancelled);
        // The record during which the cancel came is finished and the next is not handed over:
        // with 3, the fourth record is not seen.
        EXPECT_EQ(handed, cancel_in);
    }
    // The resource-stop flag alone stops nothing.
    control::ScanControl stopped;
    Reader reader = open_scan(doc, stopped);
    // This sets the stopped state without a cancel, so the walk below must still deliver all four
    // records.
    stopped.memory_failure("Resident memory budget exceeded");
    ASSERT_TRUE(stopped.is_stopped());
    std::size_t handed = 0;
    EXPECT_TRUE(reader.each(true, [&](json::Value&, std::int64_t) -> Result<void> {
                          ++handed;
                          return {};
                      }).ok());
    EXPECT_EQ(handed, 4u);
    EXPECT_TRUE(export_::checkpoint(stopped).ok());
}

TEST(SavedWalk, EndsWithTheFirstBadRecordOrActionError) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "a.quillmere";
    build_scan(doc, {pdf_record("1.pdf"), pdf_record("2.pdf"), pdf_record("3.pdf")});
    // An empty message means that only the error kind is compared, which keeps the test
    // independent of the parser's wording.
    struct Case {
        std::string payload;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        // SQLite's JSON functions take duplicate keys; the walk's parser does not.
        {R"({"recordType":"file","recordType":"file"})", ErrorKind::Json, ""},
        {R"({"recordType":"file","relativePath":"2.pdf","status":"ok"})", ErrorKind::Invalid, "Invalid file record"},
    };
    for (const Case& c : cases) {
        const fs::path copy = dir.path() / "bad.quillmere";
        // copy_file refuses an existing target, so the copy left by the previous case is removed
        // first. On the first pass there is nothing to remove, which is not an error.
        fs::remove(copy);
        fs::copy_file(doc, copy);
        corrupt_payload(copy, 2, c.payload);
        Reader reader = open_scan(copy);
        std::vector<std::int64_t> seqs;
        auto walked = reader.each(false, [&](json::Value&, std::int64_t seq) -> Result<void> {
            seqs.push_back(seq);
            return {};
        });
        ASSERT_FALSE(walked.ok());
        EXPECT_EQ(walked.error().kind, c.kind) << walked.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(walked.error().message, c.message);
        }
        // Record 1 was handed over before record 2 was found bad, so records are checked as the
        // walk reaches them, and the action does not see the bad one or the one after it.
        EXPECT_EQ(seqs, std::vector<std::int64_t>{1});
    }
    // An action's error ends the walk unchanged.
    Reader reader = open_scan(doc);
    std::size_t handed = 0;
    auto walked = reader.each(false, [&](json::Value&, std::int64_t) -> Result<void> {
        ++handed;
        return err(invalid("stop here"));
    });
    ASSERT_FALSE(walked.ok());
    EXPECT_EQ(walked.error().message, "stop here");
    EXPECT_EQ(handed, 1u);
}

TEST(SavedWalk, ProgressHandlerInterruptsALongStatement) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "a.quillmere";
    // The scan can be empty because the statement below generates its own 200,000 rows.
    build_scan(doc, {});
    control::ScanControl control;
    Reader reader = open_scan(doc, control);
    const std::string_view count =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200000) SELECT count(*) FROM n";
    // The uncancelled run proves that the statement works by itself, so the later failure is due
    // to the cancel alone.
    auto whole = reader.connection.query_int64(count);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, 200000);

    control.cancel();
    // SQLite calls a progress handler only now and then while a statement runs, so the statement
    // must be long enough to reach a call. A very short one could finish despite the cancel.
    auto stopped = reader.connection.query_int64(count);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, SQLITE_INTERRUPT);

    // Installing on a closed connection is refused.
    sqlite::Connection closed;
    EXPECT_FALSE(export_::sqlite_control(closed, control).ok());
}

// ---------------------------------------------------------------- writer

control::ScanControl* g_cancel_on_signal = nullptr;
// A signal handler receives only the signal number, so it finds the control through the global
// pointer. It may interrupt any code, so cancel() has to remain async-signal-safe, without locks
// or allocation.
extern "C" void cancel_on_signal(int) {
    if (g_cancel_on_signal) g_cancel_on_signal->cancel();
}

TEST(SavedWalk, ControlledWriterStopsBeforeTheNextPiece) {
    // The first 64 KiB fill a pipe of exactly that size; the second piece
    // blocks until a signal cancels the control and interrupts the call.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    files::Fd read_end(fds[0]);
    // The kernel may round the requested capacity up, and the call returns the real one. The byte
    // counts below hold only if it is exactly 65536.
    ASSERT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, 65536), 65536);
    control::ScanControl control;
    g_cancel_on_signal = &control;
    struct sigaction action {}, previous {};
    action.sa_handler = cancel_on_signal;  // no SA_RESTART: the write is interrupted
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> done{false};
    Result<void> written;
    // The thread works on locals of this test by reference and takes over the write end, so it
    // must be joined before they are used again or go out of scope.
    std::thread writer([&] {
        export_::ControlledWriter out(control, files::Fd(fds[1]));
        written = out.write_all(std::string(200 * 1024, 'x'));
        done = true;
    });
    int queued = 0;
    // Waiting for a full pipe makes sure that the first piece is through before the first signal;
    // an earlier cancel could leave fewer bytes.
    while (queued < 65536) {
        ASSERT_EQ(::ioctl(read_end.get(), FIONREAD, &queued), 0);
        std::this_thread::yield();
    }
    // One signal might land just before the thread enters the blocking write and interrupt
    // nothing, so signals are repeated until the call returns. The thread is not yet joined, which
    // keeps its handle valid.
    while (!done) {
        ::pthread_kill(writer.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    // The join comes before the old signal action is restored, because a late SIGUSR1 under the
    // default action would end the process. It also makes the result in written visible here.
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    g_cancel_on_signal = nullptr;

    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "Export cancelled");
    // The buffer is larger than the 200 KiB offered, so a single read would show any bytes beyond
    // the first piece.
    std::string drained(300 * 1024, '\0');
    ssize_t n = ::read(read_end.get(), drained.data(), drained.size());
    EXPECT_EQ(n, 65536);

    // After a cancel nothing reaches the file, buffered or not.
    testing::TempDir dir;
    const fs::path out_path = dir.path() / "out";
    {
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        control::ScanControl later;
        // With a capacity of 16, the first 10 bytes fit. The next 10 would make 20, so both pieces
        // go to the file, and "tail" then waits in the buffer.
        export_::BufferedWriter buffered(export_::ControlledWriter(later, files::Fd(fd)), 16);
        ASSERT_TRUE(buffered.write("0123456789").ok());  // held in the buffer
        ASSERT_TRUE(buffered.write("abcdefghij").ok());  // over capacity: handed over
        ASSERT_TRUE(buffered.write("tail").ok());
        later.cancel();
        // Writing to the inner writer skips the buffer and shows the refusal directly.
        auto single = buffered.inner().write("x");
        ASSERT_FALSE(single.ok());
        EXPECT_EQ(single.error().message, "Export cancelled");
    }  // dropped: "tail" is refused
    // The file is read after the block so that the buffered writer has already been destroyed.
    // Only the 20 bytes handed over before the cancel may be there.
    EXPECT_EQ(read_file(out_path), "0123456789abcdefghij");
}

}  // namespace
}  // namespace quillmere::saved
