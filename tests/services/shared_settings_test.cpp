// Windows of several processes on one settings file: each window's scans
// stay listed after another window saves, a scan another process is still
// writing keeps "running" through a window's settle, and a settings file
// that cannot be written is reported once while the scans go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "platform/user_defaults.h"
#include "saved/saved.h"
#include "services/apple_service.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::error_of;
using fixture::Fakes;
using fixture::js;
using fixture::parse;
using testing::TempDir;

class SharedSettings : public ::testing::Test {
protected:
    SharedSettings() {
        for (const char* folder : {"x", "y", "z"}) dir.write(std::string(folder) + "/a.txt", "alpha beta\n");
        fs::create_directories(dir.path() / "Quillmere" / "Results");
    }
    ~SharedSettings() override { fakes.drain(); }

    fs::path settings() const { return dir.path() / "config" / "quillmere"; }
    // A window: a command service over its own reading of the settings file.
    std::unique_ptr<AppleService> window() {
        return std::make_unique<AppleService>((dir.path() / "Quillmere").string(),
                                              platform::FileDefaults::open(settings()), fakes.host);
    }
    Outcome<std::string> cmd(AppleService& w, const std::string& name, const std::string& args = "{}") {
        return fixture::call(fakes, w, name, args);
    }
    // Scans the folder `name` in `w` to its end; the scan's id.
    std::string scan(AppleService& w, const std::string& name) {
        const std::string source = (dir.path() / name).string();
        const std::string results = (dir.path() / "Quillmere" / "Results").string();
        w.choices["source"] = source;
        auto started = cmd(w, "start_scan",
                           R"({"request":{"source":)" + js(source) + R"(,"destination":)" + js(results) +
                               R"(,"includeZip":true,"duplicates":false,"automaticConcurrency":true,"concurrency":4,)"
                               R"("timeoutSeconds":120,"automaticReports":false,"pathOrder":false}})");
        EXPECT_TRUE(started.ok()) << error_of(started);
        if (!started) return {};
        const std::string id = *parse(*started).get("scanId")->as_string();
        for (int i = 0; i < 100000; ++i) {
            auto reply = cmd(w, "scan_update", R"({"scanId":)" + js(id) + "}");
            EXPECT_TRUE(reply.ok()) << error_of(reply);
            if (!reply || parse(*reply).get("document")) break;
            fakes.main->run_until([] { return false; }, std::chrono::milliseconds(2));
        }
        return id;
    }
    // What intake_state lists: scan id to state.
    std::map<std::string, std::string> shown(AppleService& w) {
        std::map<std::string, std::string> states;
        auto reply = cmd(w, "intake_state");
        EXPECT_TRUE(reply.ok()) << error_of(reply);
        if (!reply) return states;
        const json::Value intake = parse(*reply);
        for (const json::Value& entry : *intake.get("recents")->as_array()) {
            states[*entry.get("scanId")->as_string()] = *entry.get("state")->as_string();
        }
        return states;
    }
    std::string path_of(AppleService& w, const std::string& id) {
        for (const RecentScan& entry : w.intake.recents()) {
            if (entry.id == id) return entry.path;
        }
        return {};
    }

    TempDir dir;
    Fakes fakes;
};

// Window B opens before window A records anything; each scans a folder.
TEST_F(SharedSettings, TwoWindowsEachKeepTheirScans) {
    auto a = window();
    auto b = window();
    const std::string x = scan(*a, "x");
    const std::string y = scan(*b, "y");
    using States = std::map<std::string, std::string>;
    EXPECT_EQ(shown(*window()), (States{{x, "completed"}, {y, "completed"}}))
        << "B's saves keep A's finished scan as A recorded it last";
    EXPECT_EQ(shown(*b), (States{{x, "completed"}, {y, "completed"}})) << "B lists what it saved";

    // A removes its scan; B, which still listed it, saves its next scan.
    ASSERT_TRUE(cmd(*a, "remove_recent", R"({"scanId":)" + js(x) + R"(,"path":)" + js(path_of(*a, x)) + "}").ok());
    const std::string z = scan(*b, "z");
    EXPECT_EQ(shown(*window()), (States{{y, "completed"}, {z, "completed"}})) << "a removal stays removed";
    fakes.drain();
}

// A window of another process has started a scan and is writing its
// document: a window that opens or closes meanwhile leaves the entry
// running; once that process is killed, the next window settles it.
TEST_F(SharedSettings, AScanAnotherProcessWritesKeepsRunning) {
    const fs::path document = dir.path() / "Quillmere" / "Results" / "Scan-other" / "Results.quillmere";
    fs::create_directories(document.parent_path());
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // The other window: its own main thread and pool, the same file.
        ::close(ready[0]);
        ::close(hold[1]);
        Fakes own;
        auto created = saved::Writer::create(document, dir.path() / "x");
        if (!created) ::_exit(2);
        ScanIntake intake(platform::FileDefaults::open(settings()), own.host);
        fixture::run(own, intake.rememberStarted(created->scan_id(), (dir.path() / "x").string(), document.string(),
                                                 document.parent_path().string()));
        const std::string id = created->scan_id();
        if (::write(ready[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(3);
        ::close(ready[1]);
        char byte = 0;
        (void)::read(hold[0], &byte, 1);  // until killed
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    std::string id;
    char buffer[64];
    for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) id.append(buffer, static_cast<std::size_t>(n));
    ::close(ready[0]);
    ASSERT_FALSE(id.empty()) << "the other window recorded its scan";

    {
        auto opened = window();
        EXPECT_EQ(shown(*opened)[id], "running") << "the settle at the start leaves it";
        EXPECT_TRUE(fixture::run(fakes, opened->close()).ok());
        fakes.drain();
    }
    EXPECT_EQ(shown(*window())[id], "running") << "the settle at the close leaves it too";

    ::kill(writer, SIGKILL);
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    ::close(hold[1]);
    EXPECT_EQ(shown(*window())[id], "interrupted") << "a killed writer's scan is settled";
    EXPECT_EQ(shown(*window())[id], "interrupted") << "and saved so";
    fakes.drain();
}

// The settings folder cannot be made: every save fails, the scan runs and
// is listed, and the first failure is told once, on standard error and in
// the intake reply.
TEST_F(SharedSettings, ASettingsFileThatCannotBeWrittenIsReportedOnce) {
    dir.write("config/quillmere", "a file where the settings folder goes");
    auto w = window();
    auto quiet = cmd(*w, "intake_state");
    ASSERT_TRUE(quiet.ok());
    EXPECT_EQ(parse(*quiet).get("settingsWarning"), nullptr) << "left out while nothing failed";

    ::testing::internal::CaptureStderr();
    const std::string x = scan(*w, "x");
    const std::string y = scan(*w, "y");
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(shown(*w), (std::map<std::string, std::string>{{x, "completed"}, {y, "completed"}}));

    auto reply = cmd(*w, "intake_state");
    ASSERT_TRUE(reply.ok());
    const json::Value intake = parse(*reply);
    const json::Value* warning = intake.get("settingsWarning");
    ASSERT_NE(warning, nullptr) << *reply;
    const std::string expected =
        "Settings file " + (settings() / "settings.json").string() + ": Not a directory (os error 20)";
    EXPECT_EQ(*warning->as_string(), expected);
    EXPECT_EQ(told, expected + "\n") << "one line for the whole session";
    fakes.drain();
}

}  // namespace
}  // namespace quillmere::production
