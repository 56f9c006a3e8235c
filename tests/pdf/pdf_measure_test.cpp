// The engine side of PDF measurement: pdf::measure and pdf::read_pdf.
#include <gtest/gtest.h>
#include <qpdf/qpdf-c.h>
#include <sys/wait.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "control.h"
#include "paper_sizes.h"
#include "pdf/governor.h"
#include "pdf/pdf.h"
#include "support/fake_clock.h"
#include "support/installed.h"
#include "support/pdf_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

using paper_sizes::PaperSizes;
using scan::Status;

// Each call starts from a fresh ScanControl, so a cancel or resource stop set in one test cannot
// reach a measurement that is meant to run to its end.
control::WorkControl unlimited() { return testing::without_deadline(control::ScanControl()); }

std::filesystem::path fixture(const char* name) {
    return std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/pdf" / name;
}

// The view points into the caller's string, so that string must outlive the call it is passed to.
// A missing password stays nullopt and an empty one becomes an empty view: PasswordRules treats
// the two as separate cases.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The closing diagnostic entry expected after a stop: the shared prefix followed by the name of
// the status that ended the read.
std::string stopped(Status status) { return std::string(pdf::kStoppedPrefix) + std::string(scan::status_name(status)); }

TEST(PdfMeasure, CountsAndSizesAreReconciledWithTheDeclaredCount) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        // The counts in this map also give the expected page count, which is their sum.
        PaperSizes::Map sizes;
        std::vector<std::string> diagnostics;
    };
    // A page below 128 /Pages nodes is deeper than the walk goes: the
    // declared count stands, provisionally, and the sizes are fitted to it.
    PdfNode deep = pdf_page("/MediaBox [0 0 420 595]");
    // Each turn puts one more /Pages node above the page. The root that `three` and `one` add
    // makes 129, so the page lies beyond the 128 levels named in the diagnostic while its siblings
    // stay within reach.
    for (int level = 0; level < 128; ++level) deep = pdf_pages({deep});
    // Two boxes can be reached for three declared pages. The expected map keeps Letter and A4 and
    // fills the gap with one "Size unavailable", so that the sizes still sum to 3.
    PdfNode three = pdf_pages({pdf_page("/MediaBox [0 0 612 792]"), pdf_page("/MediaBox [0 0 595 842]"), deep});
    PdfNode one = pdf_pages({pdf_page(), pdf_page(), deep});
    // Two pages can be reached but one is declared. Nothing tells which of them the count means,
    // so the expected map holds a single "Size unavailable" instead of one of the two Letter
    // sizes.
    one.count = "1";
    const std::vector<std::string> too_deep = {std::string(pdf::kPageTreeTooDeep) + "128 levels"};
    // In the last case the unit scales the box before it is named: 306 x 396 with /UserUnit 2 is
    // 612 x 792 points, which is Letter.
    const std::vector<Case> cases = {
        {"two sizes for three pages", pdf_document(three), Status::Provisional,
         {{"Letter", 1}, {"A4", 1}, {"Size unavailable", 1}}, too_deep},
        {"more sizes than pages", pdf_document(one), Status::Provisional, {{"Size unavailable", 1}}, too_deep},
        {"pages without a box", pdf_document(pdf_pages({pdf_page(""), pdf_page()})), Status::Ok,
         {{"Letter", 1}, {"Size unavailable", 1}}, {}},
        {"user unit", pdf_document(pdf_pages({pdf_page("/MediaBox [0 0 306 396] /UserUnit 2")})), Status::Ok,
         {{"Letter", 1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name, so each has to be measured before the next one is
        // written.
        pdf::Measurement m = pdf::measure(dir.write("m.pdf", c.bytes), unlimited(), std::nullopt);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.diagnostics, c.diagnostics);
        // An ASSERT, because the checks below dereference the optional.
        ASSERT_TRUE(m.counted.has_value());
        std::uint64_t total = 0;
        for (const auto& [label, n] : c.sizes) total += n;
        // Sizes and page count must agree: for `three` that is 1 + 1 + 1 = 3 pages, the
        // unavailable one included.
        EXPECT_EQ(m.counted->first, total);
        EXPECT_EQ(m.counted->second.counts(), c.sizes);
    }
}

TEST(PdfMeasure, FileStatusesAndDiagnostics) {
    TempDir dir;
    const std::string good = pdf_simple(4);
    struct Case {
        const char* name;
        std::filesystem::path path;
        Status status;
        // Nullopt means that no count may be reported, which is not the same as a count of zero.
        std::optional<std::uint64_t> pages;
        std::string diagnostic_pattern;  // the whole first entry; empty for none
    };
    // qpdf begins its messages with the path it was given: the reasons keep
    // the rest, its position detail included, and no folder of this machine.
    // A file qpdf gives up on keeps the warnings it met on the way.
    const std::string unreadable =
        "(can't find PDF header\n)?file is damaged\n[^\n]+\nAttempting to reconstruct cross-reference table\n"
        "unable to find trailer dictionary while recovering damaged file";
    // The files are written while this table is built and are read afterwards, so each needs its
    // own name. The optional first line of `unreadable` lets one pattern serve both the file cut
    // to a third and the 2048 percent signs. The absent path is named but not written.
    const std::vector<Case> cases = {
        {"plain", dir.write("plain.pdf", good), Status::Ok, 4, ""},
        {"recovered", dir.write("wrong.pdf", pdf_simple(4, "[0 0 612 792]", {.xref = PdfXref::WrongOffsets})),
         Status::Provisional, 4,
         "file is damaged\n\\(object 1 0, offset \\d+\\): expected n n obj\n"
         "Attempting to reconstruct cross-reference table"},
        // Only a page is out of place: qpdf rebuilds the table when the walk
        // reaches it, and the count is no more certain than above.
        {"recovered in the page walk",
         dir.write("wrong-page.pdf", pdf_simple(4, "[0 0 612 792]", {.misplaced = {4}})), Status::Provisional, 4,
         "file is damaged\n\\(object 4 0, offset \\d+\\): expected n n obj\n"
         "Attempting to reconstruct cross-reference table"},
        {"recovered, with no page in its tree",
         dir.write("no-kids.pdf", pdf_without_kids("5", {.xref = PdfXref::WrongOffsets})), Status::Damaged,
         std::nullopt,
         "PDF page count disagrees with its page tree \\(0 pages found\\)\n"
         "file is damaged\n\\(object 1 0, offset \\d+\\): expected n n obj\n"
         "Attempting to reconstruct cross-reference table"},
        {"truncated", dir.write("cut.pdf", good.substr(0, good.size() / 3)), Status::Damaged, std::nullopt,
         unreadable},
        {"garbage", dir.write("noise.pdf", std::string(2048, '%')), Status::Damaged, std::nullopt, unreadable},
        {"absent", dir.path() / "absent.pdf", Status::Inaccessible, std::nullopt, "open: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pdf::Measurement m = pdf::measure(c.path, unlimited(), std::nullopt);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(m.counted.has_value(), c.pages.has_value());
        // Tests both sides, so that a mismatch reported by the line above does not go on to
        // dereference an empty optional.
        if (c.pages && m.counted) {
            EXPECT_EQ(m.counted->first, *c.pages);
        }
        if (c.diagnostic_pattern.empty()) {
            EXPECT_TRUE(m.diagnostics.empty());
        } else {
            ASSERT_EQ(m.diagnostics.size(), 1u);
            // regex_match has to cover the whole entry, newlines included, so an extra or missing
            // message fails here. regex_search would let it pass.
            EXPECT_TRUE(std::regex_match(m.diagnostics[0], std::regex(c.diagnostic_pattern))) << m.diagnostics[0];
            // Needed beside the pattern: the `[^\n]+` line in `unreadable` would accept a message
            // with the temporary folder in it.
            EXPECT_EQ(m.diagnostics[0].find(dir.path().string()), std::string::npos) << m.diagnostics[0];
        }
    }
}

TEST(PdfMeasure, PasswordRules) {
    TempDir dir;
    const auto plain = dir.write("plain.pdf", pdf_simple(1));
    const auto encrypted = fixture("encrypted-aes256.pdf");
    struct Case {
        const char* name;
        std::filesystem::path path;
        // Nullopt gives no password at all; an empty string gives one of length zero.
        std::optional<std::string> password;
        Status status;
        std::string first_diagnostic;  // empty: no diagnostics
    };
    // 1024 bytes is the longest password accepted. The plain file shows that an over-long
    // password, or one with a NUL, is refused even where none is needed. The NUL case passes its
    // length, 5, because the literal would otherwise end after "ab". "user-secre" is the user
    // password less its last letter, so a comparison of prefixes would be caught.
    const std::vector<Case> cases = {
        {"1024 bytes", plain, std::string(1024, 'p'), Status::Ok, ""},
        {"1025 bytes", plain, std::string(1025, 'p'), Status::PasswordRequired, std::string(pdf::kInvalidPassword)},
        {"NUL", plain, std::string("ab\0cd", 5), Status::PasswordRequired, std::string(pdf::kInvalidPassword)},
        {"empty on a plain file", plain, std::string(), Status::Ok, ""},
        {"user password", encrypted, "user-secret", Status::Ok, ""},
        {"owner password", encrypted, "owner-secret", Status::Ok, ""},
        {"wrong password", encrypted, "user-secre", Status::PasswordRequired, "invalid password"},
        {"empty password", encrypted, std::string(), Status::PasswordRequired, "invalid password"},
        {"no password", encrypted, std::nullopt, Status::PasswordRequired, "invalid password"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pdf::Measurement m = pdf::measure(c.path, unlimited(), view(c.password));
        EXPECT_EQ(m.status, c.status);
        // Among these cases a count goes with Ok alone; a refused password must not leave pages
        // behind.
        EXPECT_EQ(m.counted.has_value(), c.status == Status::Ok);
        if (c.first_diagnostic.empty()) {
            // The streamed entry is evaluated only when the expectation fails, and then the list
            // is not empty, so the index is valid.
            EXPECT_TRUE(m.diagnostics.empty()) << m.diagnostics[0];
        } else {
            ASSERT_EQ(m.diagnostics.size(), 1u);
            EXPECT_NE(m.diagnostics[0].find(c.first_diagnostic), std::string::npos) << m.diagnostics[0];
            // An empty password is skipped because find("") succeeds at position 0 in any string,
            // and the check below would fail for every message.
            if (c.password && !c.password->empty()) {
                EXPECT_EQ(m.diagnostics[0].find(*c.password), std::string::npos);
            }
        }
    }

    // The explicit length 7 keeps the NUL inside the path. Without it the string would end after
    // "a" and the test would try to open another name. The refusal has its own message and is
    // reported as Inaccessible, not as damage.
    pdf::NativeCount nul = pdf::read_pdf(std::string("a\0b.pdf", 7), unlimited(), std::nullopt, nullptr);
    EXPECT_EQ(nul.status, Status::Inaccessible);
    EXPECT_EQ(nul.diagnostics, std::vector<std::string>{std::string(pdf::kPathContainsNul)});
}

TEST(PdfMeasure, DiagnosticsAreCleanedWithThePasswordRedactedFirst) {
    struct Case {
        const char* name;
        std::string bytes;
        // Tells the cleaner that the bytes were cut, which it could not learn from the bytes
        // themselves.
        bool truncated;
        std::optional<std::string> password;
        std::string text;
    };
    // Two cases depend on the order. Replacing invalid UTF-8 first would turn "\xff\xfe" into
    // replacement characters that no longer match the password, and trimming first would strip the
    // outer spaces of " pw x pw ", so that neither " pw " would be found. An empty password must
    // redact nothing. The cut marker brings its own leading space, so it follows even a text
    // trimmed to nothing.
    const std::vector<Case> cases = {
        {"white space only", " \n\t\r ", false, std::nullopt, ""},
        {"trimmed", "  file.pdf: damaged \n", false, std::nullopt, "file.pdf: damaged"},
        {"invalid UTF-8", "bad \xff byte", false, std::nullopt, "bad \xEF\xBF\xBD byte"},
        {"cut", "a long warning", true, std::nullopt, "a long warning [diagnostics truncated]"},
        {"only cut", " ", true, std::nullopt, " [diagnostics truncated]"},
        {"password", "open s3cret.pdf; s3cret again", false, "s3cret", "open [redacted].pdf; [redacted] again"},
        {"password and cut", "s3cret s3cr", true, "s3cret", "[redacted] s3cr [diagnostics truncated]"},
        {"empty password", "nothing to hide", false, "", "nothing to hide"},
        {"password with spaces at the edges", " pw x pw ", false, " pw ", "[redacted]x[redacted]"},
        {"password that is not UTF-8", "key=\xff\xfe!", false, "\xff\xfe", "key=[redacted]!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pdf::clean_diagnostics(c.bytes, c.truncated, view(c.password)), c.text);
    }
}

TEST(PdfMeasure, NativeStatusesMapToFileStatuses) {
    // Codes 0 to 7 each have their own meaning. The values past them, tried with 8, 9 and the
    // largest, become Damaged, so an unknown code is not taken for success.
    const std::vector<std::pair<std::uint32_t, Status>> table = {
        {0, Status::Ok},           {1, Status::Provisional},   {2, Status::PasswordRequired},
        {3, Status::Damaged},      {4, Status::Inaccessible},  {5, Status::Cancelled},
        {6, Status::Timeout},      {7, Status::ResourceLimit}, {8, Status::Damaged},
        {9, Status::Damaged},      {UINT32_MAX, Status::Damaged},
    };
    for (const auto& [native, status] : table) EXPECT_EQ(pdf::status_of(native), status) << native;
}

TEST(PdfMeasure, AStopDuringOrAfterTheNativeCallWins) {
    TempDir dir;
    // The wrong offsets make the native side return warnings along with its count. Those warnings
    // are how the loop below recognises a stop that fell after the native call had finished.
    const auto path = dir.write("twelve.pdf", pdf_simple(12, "[0 0 612 792]", {.xref = PdfXref::WrongOffsets}));
    // The n+1st stop test reports Timeout: wherever it falls, inside qpdf's
    // reading, in the page walk or in the re-test after the native call, the
    // result is Timeout without pages.
    bool stopped_after_the_call = false;
    // The loop needs no upper bound: it ends at the first n that is at least the number of stop
    // tests a full read makes. Each turn takes a new control, so that the tests are counted from
    // zero again.
    for (std::uint64_t n = 0;; ++n) {
        control::ScanControl control;
        testing::stop_after_checks(control, n, Status::Timeout);
        pdf::Measurement m = pdf::measure(path, testing::without_deadline(control), std::nullopt);
        // No stop was hit, so the read ran to its end. Provisional is the normal result here,
        // because the table had to be rebuilt.
        if (m.status != Status::Timeout) {
            EXPECT_EQ(m.status, Status::Provisional);
            ASSERT_TRUE(m.counted.has_value());
            EXPECT_EQ(m.counted->first, 12u);
            break;
        }
        // ASSERT ends the whole test at the first bad n, so the same failure is not repeated for
        // each later one.
        ASSERT_FALSE(m.counted.has_value()) << n;
        // back() on an empty vector is undefined, so this has to come before it.
        ASSERT_FALSE(m.diagnostics.empty());
        ASSERT_EQ(m.diagnostics.back(), stopped(Status::Timeout)) << n;
        // The native warnings come first and the stop entry last. A stop during the native call
        // has a deadline or governor message in the first place instead.
        if (m.diagnostics.size() == 2 && m.diagnostics[0].find("file is damaged") != std::string::npos) {
            // The native side counted 12 pages with its warnings; the
            // deadline passed before the final test.
            stopped_after_the_call = true;
        } else {
            ASSERT_EQ(m.diagnostics.size(), 2u) << n;
            ASSERT_TRUE(m.diagnostics[0] == pdf::kDeadlineMessage || m.diagnostics[0] == pdf::kGovernorStopped)
                << n << ": " << m.diagnostics[0];
        }
    }
    // Without this the test would pass even if no n had fallen between the native call and the
    // final test.
    EXPECT_TRUE(stopped_after_the_call);

    // Flags set before the call: the resource stop comes before the cancel.
    control::ScanControl cancelled;
    cancelled.cancel();
    pdf::Measurement m = pdf::measure(path, testing::without_deadline(cancelled), std::nullopt);
    EXPECT_EQ(m.status, Status::Cancelled);
    EXPECT_EQ(m.diagnostics, (std::vector<std::string>{std::string(pdf::kCancelledMessage), stopped(Status::Cancelled)}));

    control::ScanControl both;
    // With n = 0 the very first stop test reports the resource stop. The cancel is set as well,
    // and the result must still be ResourceLimit, so the rank of the flags decides and not which
    // was set last.
    testing::stop_after_checks(both, 0, Status::ResourceLimit);
    both.cancel();
    m = pdf::measure(path, testing::without_deadline(both), std::nullopt);
    EXPECT_EQ(m.status, Status::ResourceLimit);
    EXPECT_EQ(m.diagnostics, (std::vector<std::string>{std::string(pdf::kStoppedMessage), stopped(Status::ResourceLimit)}));

    // A deadline that has passed on the scan's clock.
    testing::ScopedFakeClock fake;
    // The deadline equals the current time and the clock does not move, so reaching the deadline
    // already counts as having passed it.
    control::WorkControl late = control::WorkControl::with_deadline(control::ScanControl(), fake.now());
    m = pdf::measure(path, late, std::nullopt);
    EXPECT_EQ(m.status, Status::Timeout);
    EXPECT_EQ(m.diagnostics, (std::vector<std::string>{std::string(pdf::kDeadlineMessage), stopped(Status::Timeout)}));
}

TEST(PdfMeasure, TheStopCallbackSeesFlagsAtOnceAndADeadlineSoon) {
    testing::ScopedFakeClock fake;
    control::ScanControl control;
    control::WorkControl work = control::WorkControl::with_deadline(control, fake.now() + std::chrono::seconds(1));
    // The callback receives its state as an untyped pointer, so this must be the address of a
    // WorkControl, and that object has to outlive the calls.
    void* context = &work;
    const int entry = pdf::governor::kEntryPhase;
    EXPECT_EQ(pdf::check(context, pdf::governor::kGatePhase), 0);
    EXPECT_EQ(pdf::check(context, entry), 0);

    // The clock is read on every kClockInterval-th call, and on every call
    // before the gate, with which each operation begins.
    fake.advance(std::chrono::seconds(2));
    // Starts at 1 for the entry call made above, before the clock moved. Each call that still
    // returns 0 adds one, so the expired deadline has to show before the count exceeds
    // kClockInterval.
    std::uint32_t calls = 1;
    while (pdf::check(context, entry) == 0) ASSERT_LE(++calls, pdf::kClockInterval);
    EXPECT_EQ(pdf::check(context, pdf::governor::kGatePhase), QUILLMERE_PDF_DEADLINE_EXCEEDED);

    // The flags on every call, in their order.
    control::WorkControl open = control::WorkControl::with_deadline(control, fake.now() + std::chrono::hours(1));
    // The new deadline is an hour ahead of the moved clock, so whatever the calls below return
    // comes from the flags and not from the time.
    EXPECT_EQ(pdf::check(&open, pdf::governor::kGatePhase), 0);
    control.cancel();
    // This call comes straight after the one above, in the entry phase, so the cancel is seen
    // without waiting for the next reading of the clock.
    EXPECT_EQ(pdf::check(&open, entry), QUILLMERE_PDF_CANCELLED);
    testing::stop_after_checks(control, 0, Status::ResourceLimit);
    // The cancel is still set; the resource stop outranks it.
    EXPECT_EQ(pdf::check(&open, entry), QUILLMERE_PDF_RESOURCE_LIMIT);
}

// A native operation that keeps the gate from its first step until told.
struct GateHolder {
    // Guards `inside` and `release`, which the native thread and the test thread both use.
    std::mutex mutex;
    std::condition_variable changed;
    // Set by the callback once the operation has entered its first step and so holds the gate.
    bool inside = false;
    // Stays true once set, so later callbacks of the same operation pass straight through.
    bool release = false;
    std::thread thread;

    // Returns only after the native thread has reported that it is inside. A read started after
    // construction therefore finds the gate taken, with no sleep or race.
    explicit GateHolder(const std::filesystem::path& path) {
        // Started in the body, when the other members exist, because the thread uses them through
        // `this` at once. The path is captured by copy, since the thread can outlive the
        // constructor's argument.
        thread = std::thread([this, path] {
            quillmere_pdf_result result{};
            unsigned char buffer[256];
            quillmere_pdf_count(path.c_str(), &GateHolder::stop, this, &result, buffer, sizeof buffer);
        });
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers a notification sent before this wait began, as well as a spurious
        // wake-up.
        changed.wait(lock, [&] { return inside; });
    }
    // Opens before joining: a test that leaves early through an ASSERT would otherwise wait here
    // for a thread that nobody releases.
    ~GateHolder() {
        open();
        thread.join();
    }
    // May be called more than once. The tests open the gate themselves, and the destructor does so
    // again without effect.
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    // Static, with the holder passed as context, because the native call takes a plain function
    // pointer.
    static int stop(void* context, int phase) {
        auto* self = static_cast<GateHolder*>(context);
        // Other phases return at once. Blocking in the gate phase would stop the operation before
        // it had the gate, and the gate would then be free for others.
        if (phase != pdf::governor::kEntryPhase) return 0;
        std::unique_lock<std::mutex> lock(self->mutex);
        self->inside = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->release; });
        return 0;
    }
};

// Counts the stop tests of a control and answers `answer` to them.
struct CountedChecks final : control::StopProbe {
    std::mutex mutex;
    std::condition_variable changed;
    // Grows by one with each stop test; next() compares it with the number the caller has already
    // seen.
    std::uint64_t checks = 0;
    // Written by the test thread and read in consult() on the reading thread, so a change needs
    // the mutex. Nullopt lets the read go on.
    std::optional<Status> answer;
    bool done = false;  // the read has returned

    // Runs on the thread that makes the stop test. It notifies on each call, so the test can act
    // in step with the polls of a waiting read.
    std::optional<Status> consult() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++checks;
        changed.notify_all();
        return answer;
    }
    // Waits for a stop test after the `seen`-th, or the end of the read.
    bool next(std::uint64_t& seen) {
        // `seen` is moved to the latest count and not just one further: with 3 seen and 5 made,
        // the call returns at once and leaves 5. It returns false once the read has ended, which
        // also ends the caller's loop.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return checks > seen || done; });
        seen = checks;
        return !done;
    }
    // Called by the reader thread after measure() returns. It wakes a test that would otherwise
    // wait for a stop test that no longer comes.
    void finish() {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        changed.notify_all();
    }
    // Whether the read returns within `limit`: a bound for a read that is
    // wrongly stuck, never reached by one that works.
    bool ends_within(std::chrono::seconds limit) {
        // wait_for measures real time, so moving the fake clock neither shortens nor lengthens
        // this bound.
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return done; });
    }
};

// The time a read waits for the native gate is not its own: ten seconds of
// waiting move a one-second deadline ten seconds later, and the file is
// counted; a cancel or a resource stop still ends the wait at once.
TEST(PdfMeasure, TheWaitForTheGateDoesNotCountAgainstTheDeadline) {
    TempDir dir;
    const auto held = dir.write("held.pdf", pdf_simple(1));
    const auto waiting = dir.write("waiting.pdf", pdf_simple(2));
    struct Case {
        const char* name;
        std::optional<Status> stop;  // none: the clock moves on while it waits
        Status status;
    };
    for (const Case& c : std::vector<Case>{{"the clock moves on", std::nullopt, Status::Ok},
                                           {"cancelled", Status::Cancelled, Status::Cancelled},
                                           {"resource stop", Status::ResourceLimit, Status::ResourceLimit}}) {
        SCOPED_TRACE(c.name);
        // Each case gets its own fake clock, installed before the deadline is computed from it.
        testing::ScopedFakeClock fake;
        control::ScanControl control;
        auto probe = std::make_shared<CountedChecks>();
        ASSERT_TRUE(control.attach(probe));
        const control::WorkControl work =
            control::WorkControl::with_deadline(control, fake.now() + std::chrono::seconds(1));
        // Saved now, because the read moves the deadline held by `work`.
        const clock::Instant deadline = *work.deadline();

        // Has to be constructed before the reader starts; otherwise the read could take the gate
        // first and would have nothing to wait for.
        GateHolder holder(held);
        // Written by the reader thread and looked at only after join(), so it needs no lock.
        pdf::Measurement m;
        std::thread reader([&] {
            m = pdf::measure(waiting, work, std::nullopt);
            probe->finish();
        });
        std::uint64_t seen = 0;
        if (c.stop) {
            // Waits for the first stop test, so that the stop reaches a read already under way and
            // not one that has yet to begin.
            probe->next(seen);
            if (*c.stop == Status::Cancelled) {
                control.cancel();
            } else {
                // consult() reads the answer on the other thread under this same mutex.
                std::lock_guard<std::mutex> lock(probe->mutex);
                probe->answer = c.stop;
            }
            // Ends without the gate, which the holder keeps meanwhile.
            const bool ended = probe->ends_within(std::chrono::seconds(60));
            // Opened after the outcome is recorded and before the join. A read that did wait for
            // the gate can then finish, and the test fails instead of hanging.
            holder.open();
            reader.join();
            EXPECT_TRUE(ended) << "the read waited for the gate";
        } else {
            // A tenth of a second after each poll of the waiting read: never
            // more than that passes unseen by it.
            for (int step = 0; step < 100 && probe->next(seen); ++step) fake.advance(std::chrono::milliseconds(100));
            // The clock has made its steps by now, so the read can take the gate and count under
            // the deadline it has moved.
            holder.open();
            reader.join();
            ASSERT_TRUE(work.deadline().has_value());
            // 100 steps of 100 ms make ten seconds, and the whole wait must be credited: a
            // deadline at start + 1 s now stands at start + 11 s. `work` is const here, yet the
            // read changes the deadline it holds.
            EXPECT_EQ(*work.deadline() - deadline, std::chrono::seconds(10));
        }
        EXPECT_EQ(m.status, c.status) << ::testing::PrintToString(m.diagnostics);
        EXPECT_EQ(m.counted.has_value(), c.status == Status::Ok);
    }
}

TEST(PdfMeasure, VersionIsTheInstalledLibrarys) {
    // Compared with what the library itself reports at run time, so the test needs no change when
    // qpdf is upgraded.
    EXPECT_EQ(pdf::version(), std::string(qpdf_get_qpdf_version()));
    EXPECT_FALSE(pdf::version().empty());
}

// ---------------------------------------------------------------------------
// Cross-checks with independent tools (qpdf, poppler-utils).

struct Ran {
    int code = -1;  // the exit status; -1 when the command did not run or end
    std::string out;
};

// Standard error is discarded, so `out` holds standard output alone. The command goes through the
// shell, so paths in it need quoted().
Ran run_tool(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return ran;
    std::array<char, 4096> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) ran.out.append(chunk.data(), n);
    // pclose waits for the command and returns a wait status, not the exit code itself.
    const int status = ::pclose(pipe);
    // A failed pclose gives -1, and a command killed by a signal has no exit status; both leave
    // -1. A program the shell cannot find still counts as run, with exit code 127, which is why
    // the tests check installed() first.
    ran.code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// A non-zero exit still yields the output. This matters for the recovered file, where qpdf prints
// its count but exits with 3 because of warnings.
std::optional<std::string> tool_output(const std::string& command) {
    Ran ran = run_tool(command);
    if (ran.code < 0) return std::nullopt;
    // The move is written out because `ran.out` is a member: returning it by name would copy the
    // string.
    return std::move(ran.out);
}

// A final newline does not produce an extra empty line, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Paths in these commands are our own temporary files; quote them anyway.
std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

TEST(PdfMeasure, CountsAndSizesAgreeWithQpdfAndPdfinfo) {
    ASSERT_TRUE(installed("qpdf", "qpdf"));
    ASSERT_TRUE(installed("pdfinfo", "poppler-utils"));
    TempDir dir;
    // Tests inheritance of the box. The empty page in the inner node takes 420 x 595 from that
    // node, while the empty page beside it takes 792 x 1224 from the root. In order the six pages
    // are 612 x 792, 595 x 842, 420 x 595, 612 x 1008, 792 x 1224 and 200 x 300.
    PdfNode mixed = pdf_pages(
        {
            pdf_page("/MediaBox [0 0 612 792]"),
            pdf_page("/MediaBox [0 0 595 842]"),
            pdf_pages({pdf_page(""), pdf_page("/MediaBox [0 0 612 1008]")}, "/MediaBox [0 0 420 595]"),
            pdf_page(""),
            pdf_page("/MediaBox [0 0 200 300]"),
        },
        "/MediaBox [0 0 792 1224]");
    // The mixed tree is written with three kinds of cross-reference data, which must not change
    // its count or sizes.
    const std::vector<std::filesystem::path> files = {
        dir.write("mixed.pdf", pdf_document(mixed)),
        dir.write("recovered.pdf", pdf_document(mixed, {.xref = PdfXref::WrongOffsets})),
        dir.write("stream.pdf", pdf_document(mixed, {.xref = PdfXref::Stream})),
        dir.write("many.pdf", pdf_simple(37, "[0 0 842 1191]")),
        fixture("object-streams.pdf"),
    };
    // Matches the lines pdfinfo prints when given a page range, with the page number before
    // "size". The groups are width and height in points.
    const std::regex size_line(R"(Page\s+\d+ size:\s+([0-9.]+) x ([0-9.]+) pts)");
    for (const auto& path : files) {
        SCOPED_TRACE(path.filename().string());
        pdf::Measurement m = pdf::measure(path, unlimited(), std::nullopt);
        // The message falls back to an empty string, since a missing count need not come with a
        // diagnostic.
        ASSERT_TRUE(m.counted.has_value()) << (m.diagnostics.empty() ? "" : m.diagnostics[0]);

        std::optional<std::string> npages = tool_output("qpdf --show-npages " + quoted(path));
        ASSERT_TRUE(npages.has_value());
        // qpdf ends its number with a newline, so one is added before comparing.
        EXPECT_EQ(std::to_string(m.counted->first) + "\n", *npages);

        const std::string pages = std::to_string(m.counted->first);
        // The range has to run to the last page, because without one pdfinfo describes just the
        // first.
        std::optional<std::string> info = tool_output("pdfinfo -f 1 -l " + pages + " " + quoted(path));
        ASSERT_TRUE(info.has_value());
        // The expected counts go through the same PaperSizes class, so this compares the boxes
        // that were found and not the naming of sizes.
        PaperSizes expected;
        for (std::sregex_iterator it(info->begin(), info->end(), size_line), end; it != end; ++it) {
            expected.page(std::stod((*it)[1]), std::stod((*it)[2]));
        }
        // If no line matched, the expected counts stay empty and this fails, so a change in
        // pdfinfo's wording cannot pass unnoticed.
        EXPECT_EQ(m.counted->second.counts(), expected.counts()) << *info;
    }
}

// A page tree that its declared count or its types belie: the pages the
// walk found are the figure, with their sizes, as qpdf's own page list has
// them (qpdf warns of each wrong /Type it puts right).
TEST(PdfMeasure, ATreeThatBeliesItsCountGetsTheWalkedFigure) {
    ASSERT_TRUE(installed("qpdf", "qpdf"));
    TempDir dir;
    // Takes the tree by value, so overriding the count leaves `three` intact for the other cases.
    auto declared = [](PdfNode tree, const char* count) {
        tree.count = count;
        return pdf_document(tree);
    };
    // Pages as viewers show them: typed or not, with resources and content.
    auto shown = [](std::optional<std::string> type) {
        PdfNode page = pdf_page("/MediaBox [0 0 612 792] /Resources << >> /Contents []");
        // Nullopt leaves /Type out altogether, which is a different case from a wrong type such as
        // /Font.
        page.omit_type = !type;
        if (type && *type != "/Page") page.type = type;
        return page;
    };
    PdfNode pagez = pdf_pages({shown("/Page"), shown("/Page")});
    pagez.type = "/Pagez";
    PdfNode uncounted = pdf_pages({shown("/Page"), shown("/Page"), shown("/Page")});
    // Leaves the key out, which must give the missing-count message and not a disagreement with
    // some number.
    uncounted.omit_count = true;
    const std::string mistyped(pdf::kPageMistyped);
    PdfWriter cycle;
    // Objects are numbered in the order they are added: the catalog is 1, the /Pages node 2, the
    // page 3. The references rely on that order, and the second kid, 2 0 R, is the node itself.
    cycle.add("<< /Type /Catalog /Pages 2 0 R >>");
    cycle.add("<< /Type /Pages /Kids [3 0 R 2 0 R] /Count 2147483647 >>");
    cycle.add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    const PdfNode three = pdf_pages({pdf_page(), pdf_page("/MediaBox [0 0 595 842]"), pdf_page()});
    const std::string disagrees(pdf::kCountDisagrees);
    struct Case {
        const char* name;
        std::string bytes;
        Status status;
        std::optional<PaperSizes::Map> sizes;  // none: not counted
        std::string diagnostic;
    };
    // The walk overrules the declared count in both directions: 1000000 over one page gives 1, and
    // 0 over three pages gives 3. Pages with a missing or wrong /Type are counted too. Where a
    // tree has two faults, both messages share one entry, the count first: /Count 2 over three
    // pages, one of them untyped, gives "3 pages found)", a newline and the type message.
    const std::vector<Case> cases = {
        {"as declared", pdf_document(three), Status::Ok, PaperSizes::Map{{"Letter", 2}, {"A4", 1}}, ""},
        {"one page declared as a million", declared(pdf_pages({pdf_page()}), "1000000"), Status::Provisional,
         PaperSizes::Map{{"Letter", 1}}, disagrees + "1 page found)"},
        {"one page declared as 2^63-1", declared(pdf_pages({pdf_page()}), "9223372036854775807"),
         Status::Provisional, PaperSizes::Map{{"Letter", 1}}, disagrees + "1 page found)"},
        {"three pages declared as none", declared(three, "0"), Status::Provisional,
         PaperSizes::Map{{"Letter", 2}, {"A4", 1}}, disagrees + "3 pages found)"},
        {"a kid that is its own node", cycle.build(1), Status::Damaged, std::nullopt,
         std::string(pdf::kPageTreeCycle)},
        {"two pages without /Type", pdf_document(pdf_pages({shown(std::nullopt), shown(std::nullopt)})),
         Status::Provisional, PaperSizes::Map{{"Letter", 2}}, mistyped},
        {"three pages, the middle without /Type",
         pdf_document(pdf_pages({shown("/Page"), shown(std::nullopt), shown("/Page")})), Status::Provisional,
         PaperSizes::Map{{"Letter", 3}}, mistyped},
        {"a page typed /Font", pdf_document(pdf_pages({shown("/Font")})), Status::Provisional,
         PaperSizes::Map{{"Letter", 1}}, mistyped},
        {"a root typed /Pagez", pdf_document(pagez), Status::Provisional, PaperSizes::Map{{"Letter", 2}},
         std::string(pdf::kPagesMistyped)},
        {"/Count 2 over two pages and one without /Type",
         declared(pdf_pages({shown("/Page"), shown("/Page"), shown(std::nullopt)}), "2"), Status::Provisional,
         PaperSizes::Map{{"Letter", 3}}, disagrees + "3 pages found)\n" + mistyped},
        {"no /Count over three pages", pdf_document(uncounted), Status::Provisional, PaperSizes::Map{{"Letter", 3}},
         std::string(pdf::kMissingCount)},
    };
    // Anchored at the start, so that the indented detail lines qpdf prints under each page are not
    // counted as pages.
    const std::regex page_line(R"(^page \d+: )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.write("tree.pdf", c.bytes);
        pdf::Measurement m = pdf::measure(path, unlimited(), std::nullopt);
        EXPECT_EQ(m.status, c.status);
        if (c.diagnostic.empty()) {
            EXPECT_TRUE(m.diagnostics.empty());
        } else {
            // Compares the whole list, so an additional entry fails as well as a wrong one.
            EXPECT_EQ(m.diagnostics, std::vector<std::string>{c.diagnostic});
        }
        // ASSERT, because the code below dereferences both optionals once `c.sizes` is known to be
        // set.
        ASSERT_EQ(m.counted.has_value(), c.sizes.has_value());
        // qpdf lists the pages it finds in the tree, and refuses a cycle.
        const Ran listed = run_tool("qpdf --show-pages " + quoted(path));
        if (!c.sizes) {
            // Exit code 2 is qpdf's error status: it refuses the cyclic tree too, and there is no
            // page list to compare.
            EXPECT_EQ(listed.code, 2) << listed.out;
            continue;
        }
        EXPECT_EQ(m.counted->second.counts(), *c.sizes);
        std::uint64_t pages = 0;
        for (const std::string& line : lines_of(listed.out)) pages += std::regex_search(line, page_line) ? 1 : 0;
        // 0 is success and 3 is success with warnings, which qpdf gives when it corrects a wrong
        // /Type. Any other code would make the page list useless for comparison.
        EXPECT_TRUE(listed.code == 0 || listed.code == 3) << listed.code;
        EXPECT_EQ(m.counted->first, pages) << listed.out;
    }
}

}  // namespace
}  // namespace quillmere::testing
