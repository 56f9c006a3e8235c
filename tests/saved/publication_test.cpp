// Publishing what was staged at its destination: never over a name that
// someone else took meanwhile, and only once the new name has reached the
// disk with its folder. A sync of that folder that fails leaves no new
// document, output folder or revision, and a report folder that says it
// failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "revision_fixture.h"
#include "saved/export.h"
#include "saved/revisions.h"
#include "support/failing_sync.h"
#include "support/saved_finish.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::saved {
namespace {

namespace fs = std::filesystem;
using fixture::names_in;
using fixture::read_file;

// A name made by someone else at the publication checkpoint, just after the
// destination was found absent, stays theirs: the move fails with EEXIST.
TEST(Publication, ANameTakenAtThePublicationCheckpointIsNeverReplaced) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> take;  // what the other one makes there
        std::function<Result<void>(const fs::path&, const control::ScanControl&)> publish;
        std::function<void(const fs::path&)> unchanged;
    };
    const Case cases[] = {
        {"a saved scan", [](const fs::path& p) { std::ofstream(p) << "theirs"; },
         [](const fs::path& p, const control::ScanControl& c) -> Result<void> {
             QM_TRY_VOID(Writer::create(p, std::nullopt, c));
             return {};
         },
         [](const fs::path& p) { EXPECT_EQ(read_file(p), "theirs"); }},
        {"an output folder", [](const fs::path& p) { fs::create_directory(p); },
         [](const fs::path& p, const control::ScanControl& c) -> Result<void> {
             QM_TRY_VOID(Writer::create_folder(p, std::nullopt, "results.jsonl", c));
             return {};
         },
         [](const fs::path& p) {
             EXPECT_TRUE(fs::is_directory(p));
             EXPECT_EQ(names_in(p), std::vector<std::string>{});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path destination = dir.path() / "out";
        const control::ScanControl control;
        const auto taken = testing::act_at_check(control, 1, [&] { c.take(destination); });
        const auto published = c.publish(destination, control);
        ASSERT_TRUE(taken->ran()) << "no stop test before the publication";
        EXPECT_FALSE(published.ok()) << "published over the name taken";
        if (!published.ok()) {
            EXPECT_EQ(published.error().kind, ErrorKind::Io);
            EXPECT_EQ(published.error().code, EEXIST) << published.error().message;
        }
        c.unchanged(destination);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out"}) << "no staging folder is left";
    }
}

// One way of making something whose name lands in `folder`, and what it
// leaves there when the folder's sync fails.
struct Publishing {
    std::string name;
    std::function<Result<void>(const fs::path& folder)> make;
    std::function<void(const fs::path& folder)> left_after_failure;
};

const std::string kFailedState =
    "{\"error\":\"Input/output error (os error 5)\",\"scanId\":null,\"status\":\"failed\"}";

std::vector<Publishing> publishings(const fs::path& source) {
    const auto nothing = [](const fs::path& folder) { EXPECT_EQ(names_in(folder), std::vector<std::string>{}); };
    return {
        {"a scan to a file",
         [](const fs::path& folder) -> Result<void> {
             QM_TRY(Writer w, Writer::create(folder / "scan.quillmere", folder));
             QM_TRY_VOID(w.append_value(fixture::pdf_record("a.pdf")));
             QM_TRY_VOID(saved::fixture::finish_incomplete_stated(std::move(w), "completed", false));
             return {};
         },
         nothing},
        {"a scan into a folder",
         [](const fs::path& folder) -> Result<void> {
             QM_TRY(OutputFolder out,
                    Writer::create_folder(folder / "out", folder, "results.jsonl", control::ScanControl()));
             QM_TRY_VOID(saved::fixture::finish_incomplete_stated(std::move(out.writer), "completed", false));
             return {};
         },
         nothing},
        {"an export",
         [source](const fs::path& folder) -> Result<void> {
             return export_::export_controlled(source, folder / "report", false, control::ScanControl());
         },
         [](const fs::path& folder) {
             EXPECT_EQ(names_in(folder), std::vector<std::string>{"report"});
             EXPECT_EQ(names_in(folder / "report"), std::vector<std::string>{"export-state.json"});
             EXPECT_EQ(read_file(folder / "report" / "export-state.json"), kFailedState);
         }},
        {"a correction",
         [source](const fs::path& folder) -> Result<void> {
             QM_TRY(Reader reader, Reader::open(source));
             QM_TRY_VOID(corrections::apply_correction(reader, folder / "revision.quillmere", 1,
                                                       corrections::Correction::assigned(5)));
             return {};
         },
         nothing},
    };
}

// A disk that reports a fault when the folder receiving the new name is
// synced fails the command about its output, where a file system that does
// not sync folders (EINVAL) publishes as usual.
TEST(Publication, AFailedSyncOfTheFolderReceivingTheNameFailsTheOutput) {
    testing::TempDir dir;
    const fs::path source = dir.path() / "source.quillmere";
    fixture::build(source, {fixture::pdf_record("a.pdf"), fixture::pdf_record("b.pdf")});
    for (const Publishing& p : publishings(source)) {
        SCOPED_TRACE(p.name);
        const fs::path failing_folder = dir.path() / (p.name + " failing");
        const fs::path unsynced_folder = dir.path() / (p.name + " unsynced");
        fs::create_directory(failing_folder);
        fs::create_directory(unsynced_folder);
        {
            testing::FailingFolderSync failing(failing_folder, EIO);
            const auto made = p.make(failing_folder);
            EXPECT_GE(failing.failures(), 1);
            EXPECT_FALSE(made.ok()) << "a failed sync reported as success";
            if (!made.ok()) {
                EXPECT_EQ(made.error().kind, ErrorKind::Io);
                EXPECT_EQ(made.error().code, EIO);
                EXPECT_EQ(made.error().subject, Subject::Output);
            }
        }
        p.left_after_failure(failing_folder);
        {
            testing::FailingFolderSync unsynced(unsynced_folder, EINVAL);
            const auto made = p.make(unsynced_folder);
            EXPECT_GE(unsynced.failures(), 1);
            EXPECT_TRUE(made.ok()) << made.error().message;
        }
        EXPECT_EQ(names_in(unsynced_folder).size(), 1u);
    }
    EXPECT_EQ(fixture::records_of(source).size(), 2u);
}

}  // namespace
}  // namespace quillmere::saved
