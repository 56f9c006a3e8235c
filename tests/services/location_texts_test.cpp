// The window's texts for a location that fails: where the text is the
// system's, the reply names the location's role and path; a folder whose
// path is not UTF-8 is refused before anything is made.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "services/apple_service.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::entries;
using fixture::error_of;
using fixture::Fakes;
using fixture::js;
using testing::TempDir;

// A service over a temporary tree that holds one source file and an existing results folder.
// Commands go through the fixture, so a test sees the same reply text as the window.
class LocationTexts : public ::testing::Test {
protected:
    LocationTexts() {
        dir.write("src/a.txt", "alpha\n");
        fs::create_directories(results());
        service = std::make_unique<AppleService>((dir.path() / "Quillmere").string(), fakes.defaults, fakes.host);
    }
    ~LocationTexts() override {
        // A start that was meant to fail but went through would leave a scan running. It is
        // cancelled and waited for here, while the service, the fakes and the folder still exist.
        if (service->document->isRunning()) {
            service->document->cancel();
            (void)fixture::run(fakes, service->document->stopAndWait());
        }
        fakes.drain();
    }
    fs::path results() const { return dir.path() / "Quillmere" / "Results"; }
    std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }
    Outcome<std::string> cmd(const std::string& name, const std::string& args) {
        return fixture::call(fakes, *service, name, args);
    }
    Outcome<std::string> start(const std::string& source, const std::string& destination) {
        // Both paths are recorded as choices before the command names them, so the request matches
        // what was picked and the refusal comes from the location itself.
        service->choices["source"] = source;
        service->choices["destination"] = destination;
        return cmd("start_scan", R"({"request":{"source":)" + js(source) + R"(,"destination":)" + js(destination) +
                                     R"(,"includeZip":true,"duplicates":false,"automaticConcurrency":true,)"
                                     R"("concurrency":4,"timeoutSeconds":120,"automaticReports":false,)"
                                     R"("pathOrder":false}})");
    }
    // A recent scan recorded with bookmarks of its document and folder.
    void recent(const std::string& id, const std::string& folder) {
        // The document is written before it is recorded, so the bookmarks are taken of something
        // that exists; a case may then move it away.
        dir.write(folder + "/Results.quillmere", "x");
        fixture::run(fakes, service->intake.rememberStarted(id, at("src"), at(folder + "/Results.quillmere"), at(folder)));
    }

    TempDir dir;
    Fakes fakes;
    // Declared last and so destroyed first, before the fakes and the folder it was built on.
    std::unique_ptr<AppleService> service;
};

TEST_F(LocationTexts, EachReplyNamesItsLocation) {
    // A folder path just short of the system's limit, whose per-scan folder
    // is one name too long for it.
    std::string crowded = at("out");
    // Each "/." adds two bytes and still names the same directory, so the path reaches 4,070 or
    // 4,071 bytes without deep folders. Linux allows 4,096 with the closing null, which leaves the
    // folder itself reachable but little room for another name.
    fs::create_directories(crowded);
    while (crowded.size() < 4070) crowded += "/.";

    struct Case {
        std::string name;
        // The action runs when the loop reaches its case, not when the table is built.
        std::function<Outcome<std::string>()> act;
        std::string path;      // named by the reply
        std::string expected;  // the whole text
    };
    // The order matters: the summary case relies on the recent scan that the case before it
    // recorded and moved away. A missing saved scan has a text of the service's own, while the
    // other two end in the system's error.
    const std::vector<Case> cases = {
        {"a folder opened from the file manager that has gone",
         [&] { return fixture::run(fakes, service->admitOpenedURLs({at("gone")}, Lease())); }, at("gone"),
         "Opened item " + at("gone") + ": No such file or directory (os error 2)"},
        {"a recent scan whose folder moved, opened",
         [&] {
             recent("moved-id", "moved");
             fs::rename(dir.path() / "moved", dir.path() / "moved-away");
             return cmd("open_scan", R"({"path":)" + js(at("moved/Results.quillmere")) + "}");
         },
         at("moved/Results.quillmere"), "Saved scan " + at("moved/Results.quillmere") + " is no longer there"},
        {"the same recent scan, summarised",
         [&] {
             return cmd("recent_scan_summary",
                        R"({"scanId":"moved-id","path":)" + js(at("moved/Results.quillmere")) + "}");
         },
         at("moved/Results.quillmere"), "Saved scan " + at("moved/Results.quillmere") + " is no longer there"},
        {"a picked saved scan removed since",
         [&] {
             // This file is never written; the recorded choice alone stands for the earlier pick.
             service->choices["scan"] = at("deleted.quillmere");
             return cmd("open_scan", R"({"path":)" + js(at("deleted.quillmere")) + "}");
         },
         at("deleted.quillmere"), "Saved scan " + at("deleted.quillmere") + " is no longer there"},
        {"a results folder that cannot hold the scan's folder", [&] { return start(at("src"), crowded); }, crowded,
         "Results folder " + crowded + ": File name too long (os error 36)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = error_of(c.act());
        EXPECT_EQ(shown, c.expected);
        // The expected texts contain the path, so this adds nothing when they match. When the
        // wording differs, it still tells whether the location was named.
        EXPECT_NE(shown.find(c.path), std::string::npos);
    }
    // Counted under the short name, which is the same directory as the crowded path.
    EXPECT_EQ(entries(dir.path() / "out"), 0u) << "nothing is left in the crowded folder";
}

// A source or results folder that resolves to a path that is not UTF-8
// cannot be handed to the engine: the start is refused and makes nothing.
TEST_F(LocationTexts, AFolderWhosePathIsNotUtf8IsRefused) {
    // In UTF-8 the byte E9 must be followed by two continuation bytes, so both names are invalid,
    // though Linux accepts them. When editing, keep a character that is not a hex digit after the
    // escape, or it becomes part of it.
    fs::create_directories(dir.path() / "caf\xe9");
    fs::create_directories(dir.path() / "r\xe9sultats");
    dir.write("caf\xe9/a.txt", "alpha\n");
    // The links have plain ASCII names, so the request is valid text and the bad bytes appear only
    // once the link is resolved.
    fs::create_directory_symlink(dir.path() / "caf\xe9", dir.path() / "source-link");
    fs::create_directory_symlink(dir.path() / "r\xe9sultats", dir.path() / "results-link");
    EXPECT_EQ(error_of(start(at("source-link"), results().string())), "Scan source path is not valid UTF-8");
    EXPECT_EQ(error_of(start(at("src"), at("results-link"))), "Output path is not valid UTF-8");
    // Checking the locations without starting gives the same refusal as the start.
    EXPECT_EQ(error_of(cmd("validate_locations",
                           R"({"source":)" + js(at("src")) + R"(,"destination":)" + js(at("results-link")) + "}")),
              "Output path is not valid UTF-8");
    // The first start had a good results folder, so the source must be refused before anything is
    // made there.
    EXPECT_EQ(entries(results()), 0u);
    EXPECT_EQ(entries(dir.path() / "r\xe9sultats"), 0u) << "no probe, no per-scan folder";
    EXPECT_TRUE(service->intake.recents().empty());
}

}  // namespace
}  // namespace quillmere::production
