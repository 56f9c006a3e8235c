// Windows of several processes on one settings file: each window's scans
// stay listed after another window saves, a scan another process is still
// writing keeps "running" through a window's settle and in its summary, and
// a settings file or lock that cannot be written is reported once while the
// scans go on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/owner.h"
#include "platform/user_defaults.h"
#include "saved/saved.h"
#include "services/apple_service.h"
#include "services/service_fixture.h"
#include "support/owners.h"
#include "support/saved_finish.h"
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

// A window of another process that scans into `document`: it creates the
// document with one record and records the scan as started in the settings
// file, then waits; finish_scan has it finish the document (the window
// stays open), kill ends the process.
class OtherWindow {
public:
    OtherWindow(const fs::path& settings, const fs::path& source, const fs::path& document) {
        int ready[2];
        int go[2];
        int done[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0 || ::pipe(done) != 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            ::close(done[0]);
            run(settings, source, document, ready[1], go[0], done[1]);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ::close(done[1]);
        go_ = go[1];
        done_ = done[0];
        char buffer[64];
        for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;)
            id_.append(buffer, static_cast<std::size_t>(n));
        ::close(ready[0]);
    }
    ~OtherWindow() {
        kill();
        if (go_ >= 0) ::close(go_);
        if (done_ >= 0) ::close(done_);
    }
    OtherWindow(const OtherWindow&) = delete;
    OtherWindow& operator=(const OtherWindow&) = delete;

    // The scan's id; empty when the process could not record it.
    const std::string& id() const { return id_; }
    bool finish_scan() {
        char byte = 0;
        return ::write(go_, "!", 1) == 1 && ::read(done_, &byte, 1) == 1;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        (void)::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    // The child: its own main thread and pool, the same settings file.
    [[noreturn]] static void run(const fs::path& settings, const fs::path& source, const fs::path& document,
                                 int ready, int go, int done) {
        Fakes own;
        auto created = saved::Writer::create(document, source);
        if (!created) ::_exit(2);
        scan::FileRecord record;
        record.relative_path = "a.txt";
        record.status = scan::Status::Unsupported;
        if (!created->append(record)) ::_exit(3);
        ScanIntake intake(platform::FileDefaults::open(settings), own.host);
        fixture::run(own, intake.rememberStarted(created->scan_id(), source.string(), document.string(),
                                                 document.parent_path().string()));
        const std::string id = created->scan_id();
        if (::write(ready, id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(4);
        ::close(ready);
        char byte = 0;
        if (::read(go, &byte, 1) != 1) ::_exit(0);
        if (!saved::fixture::finish_incomplete_stated(std::move(*created), "completed", false)) ::_exit(5);
        if (::write(done, "!", 1) != 1) ::_exit(6);
        (void)::read(go, &byte, 1);  // until killed
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int go_ = -1;
    int done_ = -1;
    std::string id_;
};

// A window of another process has started a scan and is writing its
// document: a window that opens or closes meanwhile leaves the entry
// running; once that process is killed, the next window settles it.
TEST_F(SharedSettings, AScanAnotherProcessWritesKeepsRunning) {
    const fs::path document = dir.path() / "Quillmere" / "Results" / "Scan-other" / "Results.quillmere";
    fs::create_directories(document.parent_path());
    OtherWindow other(settings(), dir.path() / "x", document);
    const std::string id = other.id();
    ASSERT_FALSE(id.empty()) << "the other window recorded its scan";

    {
        auto opened = window();
        EXPECT_EQ(shown(*opened)[id], "running") << "the settle at the start leaves it";
        EXPECT_TRUE(fixture::run(fakes, opened->close()).ok());
        fakes.drain();
    }
    EXPECT_EQ(shown(*window())[id], "running") << "the settle at the close leaves it too";

    other.kill();
    EXPECT_EQ(shown(*window())[id], "interrupted") << "a killed writer's scan is settled";
    EXPECT_EQ(shown(*window())[id], "interrupted") << "and saved so";
    fakes.drain();
}

// Another window is writing a scan: this window's summary of it never reads
// its unfinished document as interrupted, and once the scan has ended it
// answers the saved state, although this window still lists the entry as
// running (the other window lives on).
TEST_F(SharedSettings, AScanAnotherWindowWritesIsNeverSummarizedInterrupted) {
    const fs::path document = dir.path() / "Quillmere" / "Results" / "Scan-other" / "Results.quillmere";
    fs::create_directories(document.parent_path());
    OtherWindow other(settings(), dir.path() / "x", document);
    const std::string id = other.id();
    ASSERT_FALSE(id.empty()) << "the other window recorded its scan";

    auto w = window();
    EXPECT_EQ(shown(*w)[id], "running");
    const std::string ask = R"({"path":)" + js(document.string()) + R"(,"scanId":)" + js(id) + "}";
    auto writing = cmd(*w, "recent_scan_summary", ask);
    EXPECT_EQ(error_of(writing), "The scan is still running") << "totals unavailable, never interrupted";

    ASSERT_TRUE(other.finish_scan());
    auto finished = cmd(*w, "recent_scan_summary", ask);
    ASSERT_TRUE(finished.ok()) << error_of(finished);
    EXPECT_EQ(*parse(*finished).get("state")->as_string(), "completed");
    EXPECT_EQ(parse(*finished).get("files")->as_u64(), std::optional<std::uint64_t>(1));
    other.kill();
    fakes.drain();
}

// The lock beside the settings file is held by another writer, or is not a
// regular file: the save ends in the warning, which names the lock.
TEST_F(SharedSettings, ALockThatCannotBeTakenIsNamedInTheWarning) {
    const fs::path lock = settings() / platform::kDefaultsLock;
    struct Case {
        std::string name;
        std::function<int()> place;  // a descriptor to close afterwards, or -1
        std::string error;
    };
    const std::vector<Case> cases = {
        {"held",
         [&] {
             const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             EXPECT_EQ(::flock(fd, LOCK_EX), 0);
             return fd;
         },
         "Lock wait limit: 20 ms"},
        {"a FIFO",
         [&] {
             EXPECT_EQ(::mkfifo(lock.c_str(), 0600), 0);
             return -1;
         },
         "Not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings());
        fs::create_directories(settings());
        const int held = c.place();
        ScanIntake intake(platform::FileDefaults::open(settings(), std::chrono::milliseconds(20)), fakes.host);
        ::testing::internal::CaptureStderr();
        fixture::run(fakes, intake.rememberDefaults());
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(intake.settingsWarning().has_value());
        EXPECT_EQ(*intake.settingsWarning(), "Settings file " + lock.string() + ": " + c.error);
        if (held >= 0) ::close(held);
    }
}

// Another writer holds the settings lock all along: the first save of the
// session waits it out and warns; the saves after it look only briefly, so
// the next scans start without waiting, and what they recorded is written
// once the lock is free.
TEST_F(SharedSettings, AHeldLockHoldsUpOneSaveOfTheSession) {
    fs::create_directories(settings());
    const fs::path lock = settings() / platform::kDefaultsLock;
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto store = platform::FileDefaults::open(settings(), std::chrono::milliseconds(300));
    AppleService w((dir.path() / "Quillmere").string(), store, fakes.host);
    ::testing::internal::CaptureStderr();
    const std::string x = scan(w, "x");
    const std::string y = scan(w, "y");
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(store->lock_timeouts(), 1u) << "one save of the two scans waited out the lock";
    EXPECT_EQ(told, "Settings file " + lock.string() + ": Lock wait limit: 300 ms\n") << "told once";

    ::close(held);
    const std::string z = scan(w, "z");
    EXPECT_EQ(shown(*window()), (std::map<std::string, std::string>{{x, "completed"}, {y, "completed"},
                                                                     {z, "completed"}}))
        << "the changes kept are written once the lock is free";
    EXPECT_EQ(store->lock_timeouts(), 1u);
    fakes.drain();
}

// Entries left running by writers whose end this machine cannot tell: one of
// another PID namespace (a container) or of another host sharing the
// settings file stays running through a window's settle, and its summary is
// never an interrupted scan's; one of this place whose writer has ended is
// settled, as is one naming its writer in the two-field form of earlier
// versions.
TEST_F(SharedSettings, AWriterOfAnotherPlaceKeepsItsScanRunning) {
    const owner::Owner ended = testing::ended_owner();
    const auto mark = [&](const std::function<void(owner::Place&)>& move) {
        owner::Mark named{ended, owner::here().value()};
        move(named.place);
        return owner::mark_to_text(named);
    };
    struct Case {
        std::string name;
        std::string owner;
        bool held;
    };
    const std::vector<Case> cases = {
        {"namespace", mark([](owner::Place& p) { ++p.pid_namespace; }), true},
        {"host", mark([](owner::Place& p) { p.host += "-other"; }), true},
        {"ended", mark([](owner::Place&) {}), false},
        // The machine restarted since: its earlier boot's writers have ended.
        {"earlierboot", mark([](owner::Place& p) { p.boot[0] = p.boot[0] == '0' ? '1' : '0'; }), false},
        {"twofields", owner::to_text(ended), false},
    };
    // Each scan's document is being written: created with one record, not
    // finished.
    std::vector<saved::Writer> writers;
    std::vector<RecentScan> entries;
    for (const Case& c : cases) {
        const fs::path document = dir.path() / "Quillmere" / "Results" / ("Scan-" + c.name) / "Results.quillmere";
        fs::create_directories(document.parent_path());
        auto created = saved::Writer::create(document, dir.path() / "x");
        ASSERT_TRUE(created.ok());
        scan::FileRecord record;
        record.relative_path = "a.txt";
        record.status = scan::Status::Unsupported;
        ASSERT_TRUE(created->append(record).ok());
        RecentScan entry;
        entry.id = created->scan_id();
        entry.source = (dir.path() / "x").string();
        entry.state = "running";
        entry.coverage = "partial";
        entry.path = document.string();
        entry.owner = c.owner;
        entries.push_back(std::move(entry));
        writers.push_back(std::move(created).value());
    }
    {
        auto store = platform::FileDefaults::open(settings());
        const std::string text = encode(entries).value();
        store->set(kRecentsKey, platform::Bytes(text.begin(), text.end()));
        ASSERT_TRUE(store->persist().ok());
    }

    auto w = window();
    const auto states = shown(*w);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const RecentScan& entry = entries[i];
        EXPECT_EQ(states.at(entry.id), cases[i].held ? "running" : "interrupted");
        if (!cases[i].held) continue;
        auto summary = cmd(*w, "recent_scan_summary",
                           R"({"path":)" + js(entry.path) + R"(,"scanId":)" + js(entry.id) + "}");
        EXPECT_EQ(error_of(summary), "The scan is still running");
    }
    const auto saved = shown(*window());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(saved.at(entries[i].id), cases[i].held ? "running" : "interrupted") << cases[i].name << " as saved";
    }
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
