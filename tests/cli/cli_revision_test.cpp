// correct, undo and retry as the command line ends them, stopped around the
// moment their new revision is published: a stop seen before leaves nothing
// at --output and exits 130; once the revision is published it stands, even
// when the stop comes right after it, and its information is printed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/cli.h"
#include "saved/retry.h"
#include "saved/revision_fixture.h"
#include "saved/revisions.h"
#include "support/pdf_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::cli {
namespace {

namespace fs = std::filesystem;
using saved::corrections::Correction;

// What `body` writes to standard output.
std::string printed_by(const std::function<void()>& body) {
    // The folder goes away when this function returns; the return statement has read the file into
    // a string by then.
    testing::TempDir dir;
    const fs::path file = dir.path() / "stdout";
    // Text buffered before the switch belongs to the real output; without this flush it would land
    // in the file and be taken for what `body` wrote.
    std::fflush(stdout);
    const int kept = ::dup(STDOUT_FILENO);
    const int into = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(kept, 0);
    EXPECT_GE(into, 0);
    EXPECT_EQ(::dup2(into, STDOUT_FILENO), STDOUT_FILENO);
    ::close(into);
    body();
    // What `body` printed may still sit in the stdio buffer, so it is flushed while descriptor 1
    // still leads to the file, before the kept descriptor is put back.
    std::fflush(stdout);
    EXPECT_EQ(::dup2(kept, STDOUT_FILENO), STDOUT_FILENO);
    ::close(kept);
    return saved::fixture::read_file(file);
}

// The staging folders left in `folder`.
std::vector<std::string> staging_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const std::string& name : saved::fixture::names_in(folder))
        if (name.starts_with(".quillmere-")) names.push_back(name);
    return names;
}

using Work = std::function<saved::Result<saved::ScanInfo>(saved::Reader&, const fs::path&, const control::ScanControl&)>;

// Each command runs first with a stop budget too large to use up, which gives the number of stop
// tests it makes. Further runs of the same work then stop at its last test or just after it, so no
// timing is involved.
TEST(CliRevision, AStopBeforePublicationLeavesNothingAndARevisionPublishedStands) {
    testing::TempDir dir;
    const fs::path src = dir.path() / "src";
    dir.write("src/a.pdf", testing::pdf_simple(2));
    const fs::path doc = dir.path() / "s.quillmere";
    saved::fixture::build(doc, {saved::fixture::pdf_record("a.pdf", 1)},
                          {.source = src, .summary = R"({"discoveryCoverage":"complete","discoveryFinished":true})"});
    // Undo needs a document that already holds a correction, so one is made here; correct and
    // retry start from the plain scan.
    const fs::path corrected = dir.path() / "c.quillmere";
    {
        auto reader = saved::Reader::open(doc);
        ASSERT_TRUE(reader.ok());
        ASSERT_TRUE(saved::corrections::apply_correction(*reader, corrected, 1, Correction::reviewed()).ok());
    }
    const fs::path out = dir.path() / "o";
    fs::create_directory(out);

    struct Command {
        std::string name;
        fs::path source;
        Work work;
        PartialRevision partial = PartialRevision::ExitsComplete;
    };
    const std::vector<Command> commands = {
        {"correct", doc,
         [](saved::Reader& reader, const fs::path& destination, const control::ScanControl&) {
             // The control parameter is not used here: a stop can reach this work only through the
             // reader, which was opened under the same control.
             return saved::corrections::apply_correction(reader, destination, 1, Correction::assigned(5));
         }},
        {"undo", corrected,
         [](saved::Reader& reader, const fs::path& destination, const control::ScanControl&) {
             // No correction at all, std::nullopt, is how an undo is asked for; the call is
             // otherwise the same as for correct.
             return saved::corrections::apply_correction(reader, destination, 1, std::nullopt);
         }},
        {"retry", doc,
         [&](saved::Reader& reader, const fs::path& destination, const control::ScanControl& control) {
             return saved::corrections::retry_record(reader, destination, 1, src, std::nullopt, control);
         },
         PartialRevision::ExitsPartial},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // The stop tests the work makes, the last of them just before the
        // revision is published. The command's snapshot is read under the
        // command's control, as the command line reads it.
        std::int64_t tests = 0;
        {
            const control::ScanControl control;
            auto reader = saved::Reader::open_controlled(c.source, control);
            ASSERT_TRUE(reader.ok());
            constexpr std::int64_t kPlenty = 1000000;
            // The countdown starts after the reader is open, so the tests made while opening are
            // not counted. The runs below keep this order, or their budgets would no longer fit
            // the count.
            const auto countdown = testing::stop_after_checks(control, kPlenty, scan::Status::Cancelled);
            // The counting run writes outside `out`, which is searched for staging folders later.
            // It has to succeed, since a run that ended early would give too small a count.
            ASSERT_TRUE(c.work(*reader, dir.path() / ("counted-" + c.name + ".quillmere"), control).ok());
            // If the work makes 7 tests, 999993 are left of the million and `tests` is 7.
            tests = kPlenty - countdown->checks_left();
        }
        // With a count of 0, `tests - 1` would wrap round to a huge unsigned budget below, and no
        // stop would ever come.
        ASSERT_GE(tests, 1);

        for (const bool after : {false, true}) {
            SCOPED_TRACE(after ? "stopped just after publication" : "stopped just before publication");
            const control::ScanControl control;
            auto reader = saved::Reader::open_controlled(c.source, control);
            ASSERT_TRUE(reader.ok());
            // With 7 tests counted, a budget of 6 lets six pass and stops the seventh, the last
            // before publication; a budget of 7 lets the whole work through and leaves the stop
            // for the next test.
            const auto countdown = testing::stop_after_checks(control, static_cast<std::uint64_t>(after ? tests : tests - 1),
                                                              scan::Status::Cancelled);
            const fs::path destination = out / (c.name + (after ? "-after" : "-before") + ".quillmere");
            const saved::Result<saved::ScanInfo> result = c.work(*reader, destination, control);
            if (after) {
                // The work has spent its budget exactly, so the control is not cancelled yet. The
                // extra check below cancels it, after publication but before end_revision looks at
                // it.
                EXPECT_FALSE(control.is_cancelled());
                (void)testing::without_deadline(control).check();  // the next stop test answers the stop
            }
            // In both rounds end_revision meets a cancelled control, so only the result it is
            // given can make the exit code differ.
            EXPECT_TRUE(control.is_cancelled());

            int code = -1;
            const std::string printed = printed_by([&] {
                auto ended = end_revision(result, control, c.name, c.partial, RunControls{}, Observed{});
                // An error from end_revision becomes -1, which matches neither expected code, 0 or
                // 130.
                code = ended.ok() ? ended.value() : -1;
            });
            if (after) {
                ASSERT_TRUE(result.ok()) << result.error().message;
                EXPECT_EQ(code, 0);
                EXPECT_EQ(printed, result.value().to_json_text() + "\n");
                // The document is opened again from disk, to show that the file itself carries the
                // revision the result reports.
                auto published = saved::Reader::open(destination);
                ASSERT_TRUE(published.ok());
                EXPECT_EQ(published->info.revision, result.value().revision);
            } else {
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error().message, "Export cancelled");
                EXPECT_EQ(code, 130);
                EXPECT_EQ(printed, "");
                EXPECT_FALSE(fs::exists(destination));
            }
            // This holds for both rounds: a published revision must have cleared its staging
            // folder just as a stopped one has.
            EXPECT_EQ(staging_in(out), std::vector<std::string>{});
        }

        // A stop that a probe answers with Timeout at the last test, which
        // leaves the control itself uncancelled, leaves nothing either: the
        // command fails with that stop.
        const control::ScanControl control;
        auto reader = saved::Reader::open_controlled(c.source, control);
        ASSERT_TRUE(reader.ok());
        const auto countdown =
            testing::stop_after_checks(control, static_cast<std::uint64_t>(tests - 1), scan::Status::Timeout);
        const fs::path destination = out / (c.name + "-timeout.quillmere");
        const saved::Result<saved::ScanInfo> result = c.work(*reader, destination, control);
        ASSERT_FALSE(result.ok());
        // The message is the same as for a cancelled run. What differs is the control, which stays
        // uncancelled, so end_revision hands the error back instead of giving 130.
        EXPECT_EQ(result.error().message, "Export cancelled");
        EXPECT_FALSE(control.is_cancelled());
        EXPECT_FALSE(fs::exists(destination));
        EXPECT_EQ(staging_in(out), std::vector<std::string>{});
        const std::string printed = printed_by([&] {
            auto ended = end_revision(result, control, c.name, c.partial, RunControls{}, Observed{});
            // An ASSERT that fails here leaves only the lambda, so printed_by still puts standard
            // output back.
            ASSERT_FALSE(ended.ok());
            EXPECT_EQ(ended.error().message, "Export cancelled");
        });
        EXPECT_EQ(printed, "");
    }
}

}  // namespace
}  // namespace quillmere::cli
