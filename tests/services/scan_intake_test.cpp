// The scan intake: folder validation on real trees, the per-scan folder,
// leases, and the persisted scan defaults and recent scans.
#include "services/scan_intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "services/service_fixture.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::Fakes;
using fixture::run;
using testing::TempDir;

// Counts direct children, not the contents of subfolders. The iterator throws when the folder is
// missing, so callers pass one that exists.
std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Turns success and failure into one comparable string, so a table can list "ok" beside the exact
// message a user would see.
std::string error_name(const quillmere::Result<void, IntakeError>& r) {
    return r ? std::string("ok") : std::string(message(r.error()));
}

// Gives each test its own temporary tree and its own fakes. Intakes made within one test share
// those fakes, so what one of them persists can be read by the next.
class Intake : public ::testing::Test {
protected:
    // The protected root is named here but not created. Tests that need it on disk make the
    // folders themselves.
    Intake() {
        fakes.host.protected_root = (dir.path() / "Volumes" / "Corvalstone").string();
        dir.write("src/a.txt", "a");
        fs::create_directories(dir.path() / "out");
    }
    std::string at(const std::string& relative) const { return (dir.path() / relative).string(); }
    std::unique_ptr<ScanIntake> make() { return std::make_unique<ScanIntake>(fakes.defaults, fakes.host); }
    // Decodes what was actually persisted, not what an intake holds in memory. It throws when the
    // key was never persisted, so tests that expect no list count the key instead.
    std::vector<RecentScan> stored_recents() {
        auto bytes = fakes.defaults->persisted().at(std::string(kRecentsKey));
        return decode_text<std::vector<RecentScan>>(std::string(bytes.begin(), bytes.end()), json::Limits{}).value();
    }
    // Puts raw bytes in the store, including ones an intake would not write itself. Call it before
    // make(), as the tests look at the result through an intake constructed afterwards.
    void store(std::string_view key, const std::string& text) {
        fakes.defaults->set(key, platform::Bytes(text.begin(), text.end()));
    }

    TempDir dir;
    Fakes fakes;
};

TEST_F(Intake, ValidationOfRealTrees) {
    fs::create_directories(dir.path() / "Volumes" / "Corvalstone" / "in");
    // This folder's name merely begins with the protected root's name. It must be accepted, so a
    // comparison of plain string prefixes would fail the test.
    fs::create_directories(dir.path() / "Volumes" / "CorvalstoneArchive");
    fs::create_directories(dir.path() / "src" / "inner");
    // The link leads into the protected root from outside. The case "vault-link/new" names
    // something that does not exist yet, so the check has to resolve the part of the path that
    // does.
    fs::create_directory_symlink(dir.path() / "Volumes" / "Corvalstone", dir.path() / "vault-link");
    fs::create_directory_symlink(dir.path() / "src", dir.path() / "src-link");
    dir.write("file.txt", "x");
    // The single byte 0xE9 at the end of a name is not valid UTF-8. The link below has a valid
    // name of its own and an invalid target, so its cases fail only if the resolved path is
    // checked too.
    fs::create_directories(dir.path() / "caf\xe9");
    fs::create_directory_symlink(dir.path() / "caf\xe9", dir.path() / "latin1-link");
    struct Case {
        std::string source;
        std::string destination;
        std::string expected;
    };
    const std::string protected_msg = "Choose a destination outside Corvalstone";
    // Some cases break two rules to fix the order of the checks. A missing source with a protected
    // destination reports the protected destination, and so does a protected destination that is
    // not valid UTF-8. Source and destination are compared after resolving "..", and links, yet a
    // results folder inside the source is allowed.
    const std::vector<Case> cases = {
        {at("missing"), at("Volumes/Corvalstone/in"), protected_msg},
        {at("src"), at("Volumes/Corvalstone"), protected_msg},
        {at("src"), at("vault-link/new"), protected_msg},
        {at("src"), at("Volumes/CorvalstoneArchive"), "ok"},
        {at("file.txt"), at("out"), "Choose an available source folder"},
        {at("missing"), at("out"), "Choose an available source folder"},
        {at("src"), at("file.txt"), "Choose a writable results folder"},
        {at("src"), at("missing"), "Choose a writable results folder"},
        {at("src"), at("out/../src"), "Choose a results folder separate from the source"},
        {at("src"), at("src-link"), "Choose a results folder separate from the source"},
        {at("src"), at("src/inner"), "ok"},
        {at("src"), at("out"), "ok"},
        {at("caf\xe9"), at("out"), "Scan source path is not valid UTF-8"},
        {at("latin1-link"), at("out"), "Scan source path is not valid UTF-8"},
        {at("src"), at("caf\xe9"), "Output path is not valid UTF-8"},
        {at("src"), at("latin1-link"), "Output path is not valid UTF-8"},
        {at("src"), at("Volumes/Corvalstone/caf\xe9"), protected_msg},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_name(ScanIntake::validate(c.source, c.destination, fakes.host)), c.expected)
            << c.source << " -> " << c.destination;
    }
    // The folder was accepted as a destination above, and validation must leave it as empty as it
    // was.
    EXPECT_EQ(entries(dir.path() / "out"), 0u) << "no probe is left";
    EXPECT_EQ(entries(dir.path() / "caf\xe9"), 0u) << "nor one in a folder that was refused";
    EXPECT_EQ(entries(dir.path() / "src" / "inner"), 0u);
}

TEST_F(Intake, PermissionsAreCheckedAsTheUser) {
    // Root passes the ordinary permission checks, so the refusals can be seen only from a process
    // that gave up root, and giving it up needs root first.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    const std::unique_ptr<TempDir> reachable = testing::reachable_temp_dir();
    if (!reachable) GTEST_SKIP() << testing::kUnreachable;
    // These two names hide the fixture's members on purpose: the paths below must lie in the
    // folder that the unprivileged child can reach.
    const TempDir& dir = *reachable;
    const auto at = [&](const std::string& relative) { return (dir.path() / relative).string(); };
    dir.write("src/a.txt", "a");
    fs::create_directories(dir.path() / "locked");
    fs::create_directories(dir.path() / "readonly");
    fs::create_directories(dir.path() / "writable");
    // Others need the execute bit on the parent to get to anything below it. Without it each case
    // would fail for that reason and not because of the folder being tested.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path() / "src", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // With owner rights alone, the child can neither list nor enter this source.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    fs::permissions(dir.path() / "readonly", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path() / "writable", fs::perms::all);
    // Each step returns its own number because the outcome comes back as an exit code: 10 for the
    // unreadable source, 11 for the read-only destination, 12 for the pair that should pass. The
    // parent then expects 0.
    const int code = testing::as_nobody([&] {
        if (error_name(ScanIntake::validate(at("locked"), at("writable"), fakes.host)) !=
            "Choose an available source folder")
            return 10;
        if (error_name(ScanIntake::validate(at("src"), at("readonly"), fakes.host)) !=
            "Choose a writable results folder")
            return 11;
        if (error_name(ScanIntake::validate(at("src"), at("writable"), fakes.host)) != "ok") return 12;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(entries(dir.path() / "readonly"), 0u);
    EXPECT_EQ(entries(dir.path() / "writable"), 0u);
}

// The failures are provoked one at a time, each fixed before the next call, so the order is
// pinned: options first, then source, then destination.
TEST_F(Intake, PrepareScanChecksInOrderAndReservesAFolder) {
    auto intake = make();
    ScanDefaults bad;
    bad.concurrency = 0;
    bad.automaticConcurrency = false;
    intake->setOptions(bad);
    EXPECT_EQ(fixture::error_of(run(fakes, intake->prepareScan())),
              "Check page settings, extension rules, workers and timeout")
        << "even with no folders chosen";
    intake->setOptions(ScanDefaults{});
    EXPECT_EQ(fixture::error_of(run(fakes, intake->prepareScan())), "Choose an available source folder");
    intake->chooseSource(at("src"));
    EXPECT_EQ(fixture::error_of(run(fakes, intake->prepareScan())), "Choose a writable results folder");
    // The destination is a link so that two things can be told apart: the returned path keeps the
    // link's name, while the folders appear in its target.
    fs::create_directory_symlink(dir.path() / "out", dir.path() / "out-link");
    intake->chooseDestination(at("out-link"));
    // Two calls with nothing changed between them must reserve different folders, or two scans
    // would share one document.
    auto first = run(fakes, intake->prepareScan());
    auto second = run(fakes, intake->prepareScan());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->source, at("src"));
    const fs::path folder = fs::path(first->document).parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path() / "out-link") << "inside the destination as chosen";
    EXPECT_EQ(fs::path(first->document).filename(), "Results.quillmere");
    EXPECT_EQ(folder.filename().string().substr(0, 5), "Scan-");
    // The name is the 5 characters of "Scan-" followed by 36 more, 41 in all.
    EXPECT_EQ(folder.filename().string().size(), 5u + 36u);
    EXPECT_NE(first->document, second->document);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(first->document)) << "the intake only names the document";
    // Counted through the link's target: one folder for each successful call, with nothing left by
    // the failed calls or by checking the destination.
    EXPECT_EQ(entries(dir.path() / "out"), 2u);
}

TEST_F(Intake, OnlyAnEmptyReservationIsDiscarded) {
    auto intake = make();
    // Four folders, of which one qualifies. The others each miss one condition: one holds a file,
    // one lacks the "Scan-" prefix and one lies under the protected root.
    fs::create_directories(dir.path() / "out" / "Scan-empty");
    dir.write("out/Scan-used/Results.quillmere", "x");
    fs::create_directories(dir.path() / "out" / "Other");
    fs::create_directories(dir.path() / "Volumes" / "Corvalstone" / "Scan-p");
    for (const char* folder : {"out/Scan-empty", "out/Scan-used", "out/Other", "Volumes/Corvalstone/Scan-p"}) {
        // The argument is the document's path, and the folder to discard is its parent. The
        // document itself need not exist, as it does not for the empty folders.
        run(fakes, intake->discardUnusedReservation(at(folder) + "/Results.quillmere"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "Scan-empty"));
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "Scan-used" / "Results.quillmere"));
    EXPECT_TRUE(fs::exists(dir.path() / "out" / "Other"));
    EXPECT_TRUE(fs::exists(dir.path() / "Volumes" / "Corvalstone" / "Scan-p"));
}

TEST_F(Intake, LeasesStopExactlyWhatTheyStarted) {
    fakes.scope->refused = {"/refused"};
    {
        // A refused path is left out while the rest keep their order. When nothing could be
        // started the lease still exists with an empty list, so callers need no null check.
        Lease lease = SecurityScopeLease::make(fakes.host.scope, {"/a", "/refused", "/b"});
        EXPECT_EQ(lease->urls(), (std::vector<std::string>{"/a", "/b"}));
        Lease empty = SecurityScopeLease::make(fakes.host.scope, {"/refused"});
        EXPECT_TRUE(empty->urls().empty());
    }
    // Both leases ended with the block. "/refused" is absent because access that never started
    // must not be stopped.
    EXPECT_EQ(fakes.scope->stopped, (std::vector<std::string>{"/a", "/b"}));
    auto intake = make();
    intake->chooseSource("/first");
    intake->chooseSource("/second");
    EXPECT_EQ(fakes.scope->stopped.back(), "/first") << "the old lease goes after the new one exists";
    const auto before = intake->changes();
    intake->chooseSource("/second");
    EXPECT_EQ(intake->changes(), before + 1) << "the lease notifies, the equal source does not";
}

// ---------------------------------------------------------------- persisted settings

TEST_F(Intake, StoredDefaultsAreUsedOnlyWhenValid) {
    struct Case {
        const char* stored;
        std::int64_t concurrency;
    };
    // A concurrency of 4 is the built-in default and marks stored text that was rejected. A lone
    // includeZip is not merged with the defaults, and a concurrency of 0 with automatic
    // concurrency off decodes but is not valid. The last text is accepted, giving 9, though its
    // includeCloudOnly is ignored.
    const std::vector<Case> cases = {
        {"not json", 4},
        {R"({"includeZip":true})", 4},
        {R"({"includeZip":true,"duplicates":false,"automaticConcurrency":false,"concurrency":0,)"
         R"("timeoutSeconds":120,"automaticReports":true,"pathOrder":false})",
         4},
        {R"({"includeZip":true,"duplicates":false,"automaticConcurrency":false,"concurrency":9,)"
         R"("timeoutSeconds":120,"automaticReports":true,"pathOrder":false,"includeCloudOnly":true})",
         9},
    };
    for (const Case& c : cases) {
        // Fresh fakes for each case keep an earlier stored text from influencing the next result.
        Fakes local;
        local.defaults->set(kDefaultsKey, platform::Bytes(c.stored, c.stored + std::strlen(c.stored)));
        ScanIntake intake(local.defaults, local.host);
        EXPECT_EQ(intake.options().concurrency, c.concurrency) << c.stored;
        EXPECT_FALSE(intake.options().includeCloudOnly) << "never read from the store";
    }
    ScanIntake none(nullptr, fakes.host);
    EXPECT_TRUE(none.options() == ScanDefaults{});
    run(fakes, none.rememberStarted("id", "/src", "/r/Scan-1/Results.quillmere", std::nullopt));
    EXPECT_EQ(none.recents().size(), 1u) << "recording works in memory without a store";
}

TEST_F(Intake, RememberDefaultsStoresNormalisedValidSettings) {
    auto intake = make();
    ScanDefaults settings;
    settings.includeCloudOnly = true;
    // The profile is removed to show that saving fills it in. Both the stored text and the
    // intake's own options end up with an empty version 1 profile.
    settings.extensionProfile.reset();
    intake->setOptions(settings);
    run(fakes, intake->rememberDefaults());
    const auto stored = fakes.defaults->persisted().at(std::string(kDefaultsKey));
    const std::string text(stored.begin(), stored.end());
    EXPECT_NE(text.find(R"("extensionProfile":{"version":1,"rules":[]})"), std::string::npos) << text;
    EXPECT_EQ(text.find("includeCloudOnly"), std::string::npos);
    ASSERT_TRUE(intake->options().extensionProfile.has_value());

    // The two rules differ only by a leading dot and by case. The text decodes, so it is
    // rememberDefaults that refuses them, and the persist count of 0 shows that it does so before
    // writing.
    auto decoded = ScanDefaults::from_json_text(
        R"({"includeZip":true,"duplicates":false,"automaticConcurrency":true,"concurrency":4,"timeoutSeconds":120,)"
        R"("automaticReports":true,"pathOrder":false,"extensionProfile":{"version":1,"rules":[)"
        R"({"extension":"pdf","handling":{"kind":"onePage"}},{"extension":".PDF","handling":{"kind":"onePage"}}]}})");
    ASSERT_TRUE(decoded.ok());
    Fakes other;
    ScanIntake duplicate(other.defaults, other.host);
    duplicate.setOptions(decoded.value());
    run(other, duplicate.rememberDefaults());
    EXPECT_EQ(other.defaults->persists(), 0u) << "rules that do not normalise store nothing";
}

// Builds a finished entry without bookmarks, so resolving it has nothing but the path to go by.
RecentScan entry(const std::string& id, const std::string& path) {
    RecentScan r;
    r.id = id;
    r.source = "/src";
    r.state = "completed";
    r.coverage = "complete";
    r.path = path;
    return r;
}

TEST_F(Intake, TheRecentListHoldsTwenty) {
    std::vector<RecentScan> many;
    // The newest entry comes first, so id-0 is the most recent. Loading 25 keeps id-0 to id-19,
    // and adding "new" in front pushes out id-19 and leaves id-18 last.
    for (int i = 0; i < 25; ++i) many.push_back(entry("id-" + std::to_string(i), "/r/" + std::to_string(i)));
    store(kRecentsKey, json::to_text(many, json::WriteOptions{.escape_slash = true}));
    auto intake = make();
    ASSERT_EQ(intake->recents().size(), 20u);
    EXPECT_EQ(intake->recents().back().id, "id-19");
    run(fakes, intake->rememberStarted("new", "/src", "/r/new", std::nullopt));
    ASSERT_EQ(intake->recents().size(), 20u);
    EXPECT_EQ(intake->recents().front().id, "new");
    EXPECT_EQ(intake->recents().back().id, "id-18") << "the oldest goes";
    EXPECT_EQ(stored_recents().size(), 20u);
    // An id that is a number instead of a string makes the whole list undecodable. The new intake
    // starts empty and does not fail.
    store(kRecentsKey, "[{\"id\":1}]");
    EXPECT_TRUE(make()->recents().empty()) << "a list that does not decode is empty";
}

TEST_F(Intake, RecordingAStartedScanAddsNothingThatIsKnown) {
    dir.write("r/Scan-1/Results.quillmere", "x");
    auto intake = make();
    const std::string document = at("r/Scan-1/Results.quillmere");
    run(fakes, intake->rememberStarted("id-1", at("src"), document, at("r/Scan-1")));
    // The reference points into the intake's list, so it is used only before the next call that
    // could change that list.
    const RecentScan& first = intake->recents().front();
    EXPECT_EQ(first.state, "running");
    EXPECT_EQ(first.coverage, "partial");
    EXPECT_FALSE(first.started.has_value());
    EXPECT_TRUE(first.bookmark.has_value());
    EXPECT_TRUE(first.directoryBookmark.has_value());
    const std::size_t persists = fakes.defaults->persists();
    // One call repeats the id with another path, the other repeats the path with another id.
    // Either match is enough for the scan to count as known, and the existing entry is left as it
    // was.
    run(fakes, intake->rememberStarted("id-1", at("src"), at("other"), std::nullopt));
    run(fakes, intake->rememberStarted("id-2", at("src"), document, std::nullopt));
    EXPECT_EQ(intake->recents().size(), 1u);
    EXPECT_EQ(fakes.defaults->persists(), persists) << "and saves nothing";
    // Bookmarks are stored as standard Base64, paths with "\/".
    const auto bytes = fakes.defaults->persisted().at(std::string(kRecentsKey));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find(R"("bookmark":"UU1CSw)"), std::string::npos) << text;
    EXPECT_NE(text.find("\\/Results.quillmere"), std::string::npos);
}

TEST_F(Intake, RememberReplacesEveryEntrySharingIdOrPath) {
    dir.write("r/doc.quillmere", "x");
    auto intake = make();
    const std::string document = at("r/doc.quillmere");
    // Newest first, the list is now scan, other, third. The call to remember matches "scan" by id
    // and "other" by path, so both give way to one new entry in front and two entries remain.
    run(fakes, intake->rememberStarted("third", "/s", "/elsewhere", std::nullopt));
    run(fakes, intake->rememberStarted("other", "/s", document, at("r")));
    run(fakes, intake->rememberStarted("scan", "/s", "/old/path", std::nullopt));
    SavedScanInfo info;
    info.scanId = "scan";
    info.state = "completed";
    info.coverage = "complete";
    info.startedUtc = "2024-01-01T00:00:00Z";
    info.summary = SavedSummary{};
    info.summary->discoveryFinished = true;
    info.summary->discoveryCoverage = "complete";
    // No new bookmark can be made for the folder from here on. The one in the result must
    // therefore come from "other", which was recorded with this folder.
    fakes.scope->no_bookmark = {at("r")};
    run(fakes, intake->remember(info, document, at("r")));
    ASSERT_EQ(intake->recents().size(), 2u);
    const RecentScan& front = intake->recents().front();
    EXPECT_EQ(front.id, "scan");
    EXPECT_EQ(front.source, "doc.quillmere") << "no saved source: the document's name";
    EXPECT_EQ(front.started, info.startedUtc);
    EXPECT_EQ(front.discoveryFinished, std::optional<bool>(true));
    EXPECT_TRUE(front.directoryBookmark.has_value()) << "the older entry's folder bookmark is kept";
    EXPECT_EQ(intake->recents().back().id, "third");
}

// Only entries that still say "running" change, in place; a document that
// could not be read, or that holds another scan, leaves "interrupted"; one
// that was changing while it was read is still being written.
TEST_F(Intake, SettlingGivesRunningEntriesTheirSavedState) {
    auto intake = make();
    // Recorded in this order, the list runs read, done, other, gone, busy. Remembering "done" as
    // completed below moves it to the front, which gives the order expected at the end.
    run(fakes, intake->rememberStarted("busy", "/s", "/r/busy", std::nullopt));
    run(fakes, intake->rememberStarted("gone", "/s", "/r/gone", std::nullopt));
    run(fakes, intake->rememberStarted("other", "/s", "/r/other", std::nullopt));
    run(fakes, intake->rememberStarted("done", "/s", "/r/done", std::nullopt));
    run(fakes, intake->rememberStarted("read", "/s", "/r/read", std::nullopt));
    SavedScanInfo finished;
    finished.scanId = "done";
    finished.state = "completed";
    finished.coverage = "complete";
    run(fakes, intake->remember(finished, "/r/done", std::nullopt));
    SavedScanInfo cancelled;
    cancelled.scanId = "read";
    cancelled.state = "cancelled";
    cancelled.coverage = "partial";
    cancelled.startedUtc = "2024-01-01T00:00:00Z";
    cancelled.summary = SavedSummary{};
    cancelled.summary->discoveryFinished = false;
    SavedScanInfo elsewhere = cancelled;
    elsewhere.scanId = "someone-else";
    // This carries the right id and path for "done" but a cancelled state. It must have no effect,
    // since that entry no longer says "running".
    SavedScanInfo again = cancelled;
    again.scanId = "done";

    const std::size_t persists = fakes.defaults->persists();
    // The first item has a known id with the wrong path, the second a known path with an unknown
    // id. Settling needs both to match, unlike remember, where one is enough.
    run(fakes, intake->settle({{"read", "/r/elsewhere", cancelled}, {"missing", "/r/read", cancelled}}));
    EXPECT_EQ(fakes.defaults->persists(), persists) << "nothing matched: nothing saved";
    // The items come in a different order from the list, and the list keeps its own. "gone" and
    // "busy" both lack information: the final true on "busy" is what keeps it running instead of
    // interrupted.
    run(fakes, intake->settle({{"read", "/r/read", cancelled},
                               {"other", "/r/other", elsewhere},
                               {"gone", "/r/gone", std::nullopt},
                               {"done", "/r/done", again},
                               {"busy", "/r/busy", std::nullopt, true}}));
    std::vector<std::string> shown;
    for (const RecentScan& entry : intake->recents()) shown.push_back(entry.id + " " + entry.state + " " + entry.coverage);
    EXPECT_EQ(shown, (std::vector<std::string>{"done completed complete", "read cancelled partial",
                                               "other interrupted partial", "gone interrupted partial",
                                               "busy running partial"}));
    EXPECT_EQ(intake->recents()[1].started, cancelled.startedUtc);
    EXPECT_EQ(intake->recents()[1].discoveryFinished, std::optional<bool>(false));
    EXPECT_FALSE(intake->recents()[3].owner.has_value()) << "a settled entry names no writer";
    EXPECT_TRUE(intake->recents()[4].owner.has_value()) << "a running one names its writer";
    EXPECT_EQ(stored_recents().size(), 5u);
    EXPECT_EQ(stored_recents()[3].state, "interrupted");
}

TEST_F(Intake, RemoveRecentSavesOnlyAChange) {
    auto intake = make();
    run(fakes, intake->rememberStarted("a", "/s", "/r/a", std::nullopt));
    run(fakes, intake->rememberStarted("a2", "/s", "/r/b", std::nullopt));
    const std::size_t persists = fakes.defaults->persists();
    run(fakes, intake->removeRecent("missing", std::nullopt));
    // The id belongs to one entry and the path to the other. When a path is given both must match,
    // so nothing is removed; without a path, as further down, the id decides alone.
    run(fakes, intake->removeRecent("a", std::string("/r/b")));
    EXPECT_EQ(fakes.defaults->persists(), persists);
    EXPECT_EQ(intake->recents().size(), 2u);
    run(fakes, intake->removeRecent("a", std::nullopt));
    EXPECT_EQ(intake->recents().size(), 1u);
    EXPECT_EQ(stored_recents().size(), 1u);
}

TEST_F(Intake, AFailedWriteKeepsTheValuesForTheNextOne) {
    auto intake = make();
    fakes.defaults->fail_persist(true);
    run(fakes, intake->rememberStarted("a", "/s", "/r/a", std::nullopt));
    // The failed write leaves no list in the store, yet the change is not lost: the next
    // successful save writes "a" along with "b", which gives two entries.
    EXPECT_EQ(fakes.defaults->persisted().count(std::string(kRecentsKey)), 0u);
    fakes.defaults->fail_persist(false);
    run(fakes, intake->rememberStarted("b", "/s", "/r/b", std::nullopt));
    EXPECT_EQ(stored_recents().size(), 2u);
}

// A failed save warns once, and the warning stays while anything waits to be
// saved: a change of the recent list through a save of the defaults alone,
// the defaults through a save of the list alone. The save that leaves
// nothing unsaved clears it, and a later failure warns again.
TEST_F(Intake, TheSettingsWarningLastsUntilASaveKeepsEverything) {
    auto intake = make();
    const std::string warning =
        "Settings file " + std::string(platform::kDefaultsFile) + ": No space left on device (os error 28)";
    // Runs one piece of work with persisting switched off and returns what it wrote to standard
    // error. The work is created before the switch is set, so this relies on it reaching the store
    // only when run() drives it. Persisting is switched back on before returning, so the failure
    // affects this call alone.
    const auto failing = [&](Async<void> work) {
        fakes.defaults->fail_persist(true);
        ::testing::internal::CaptureStderr();
        run(fakes, std::move(work));
        const std::string told = ::testing::internal::GetCapturedStderr();
        fakes.defaults->fail_persist(false);
        return told;
    };
    EXPECT_EQ(failing(intake->rememberStarted("a", "/s", "/r/a", std::nullopt)), warning + "\n");
    EXPECT_EQ(intake->settingsWarning(), std::optional<std::string>(warning));
    run(fakes, intake->rememberDefaults());
    EXPECT_EQ(intake->settingsWarning(), std::optional<std::string>(warning)) << "the list is not saved yet";
    // Saving the list again writes the waiting "a" as well as "b". Nothing is then unsaved and the
    // warning goes.
    run(fakes, intake->rememberStarted("b", "/s", "/r/b", std::nullopt));
    EXPECT_EQ(stored_recents().size(), 2u);
    EXPECT_EQ(intake->settingsWarning(), std::nullopt);
    EXPECT_EQ(failing(intake->removeRecent("a", std::nullopt)), warning + "\n") << "told again";
    EXPECT_EQ(intake->settingsWarning(), std::optional<std::string>(warning));

    // This save also carries the removal of "a" that failed before, so the stored list is empty.
    // That is why a single entry is stored once "c" has been added.
    run(fakes, intake->removeRecent("b", std::nullopt));
    EXPECT_EQ(intake->settingsWarning(), std::nullopt);
    EXPECT_EQ(failing(intake->rememberDefaults()), warning + "\n");
    run(fakes, intake->rememberStarted("c", "/s", "/r/c", std::nullopt));
    EXPECT_EQ(stored_recents().size(), 1u);
    EXPECT_EQ(intake->settingsWarning(), std::optional<std::string>(warning)) << "the defaults are not saved yet";
    run(fakes, intake->rememberDefaults());
    EXPECT_EQ(intake->settingsWarning(), std::nullopt);
}

// Two saves overlap: the second reads the store after the first wrote and
// reports before it. The earlier save's list, reported last, is older and
// is not shown.
TEST(RecentChanges, ASaveReportedAfterALaterOneKeepsTheLaterList) {
    // Makes a change that puts an id in front and returns whether it altered the list. A known id
    // returns false, so replaying the change over a store that already has it does not add it
    // twice.
    const auto adding = [](std::string id) {
        return [id](std::vector<RecentScan>& list) {
            for (const RecentScan& known : list) {
                if (known.id == id) return false;
            }
            RecentScan entry;
            entry.id = id;
            list.insert(list.begin(), entry);
            return true;
        };
    };
    const auto ids = [](const std::optional<std::vector<RecentScan>>& list) {
        std::vector<std::string> out;
        for (const RecentScan& entry : list.value_or(std::vector<RecentScan>{})) out.push_back(entry.id);
        return out;
    };
    RecentChanges changes;
    changes.add(adding("a"));
    std::vector<RecentScan> first;  // the store as the first save read it
    // Replaying edits the list in place: the empty "first" becomes a. The returned value must be
    // kept, because it later tells saved() which replay is being reported.
    const RecentChanges::Replayed one = changes.replay(first);
    changes.add(adding("b"));
    std::vector<RecentScan> second = first;  // read after the first save wrote
    // The first save has not been reported, so "a" may still be replayed here; being known, it
    // changes nothing. "b" goes in front and the list becomes b, a.
    const RecentChanges::Replayed two = changes.replay(second);
    // The reports arrive in reverse. If the later call simply won, the current list would fall
    // back to a alone and lose "b".
    changes.saved(two, second);
    changes.saved(one, first);
    EXPECT_EQ(ids(changes.current()), (std::vector<std::string>{"b", "a"}));
    changes.add(adding("c"));
    EXPECT_EQ(ids(changes.current()), (std::vector<std::string>{"c", "b", "a"})) << "unsaved changes on top";
}

TEST_F(Intake, AListThatCannotBeEncodedRemovesItsKey) {
    auto intake = make();
    run(fakes, intake->rememberStarted("a", "/s", "/r/a", std::nullopt));
    ASSERT_EQ(fakes.defaults->persisted().count(std::string(kRecentsKey)), 1u);
    // The byte 0xFF never occurs in valid UTF-8, so the list cannot be written as JSON. The key
    // saved a moment ago is removed, so the store does not keep a list that is out of date.
    run(fakes, intake->rememberStarted("b", "/s", "/r/not-utf8-\xff", std::nullopt));
    EXPECT_EQ(fakes.defaults->persisted().count(std::string(kRecentsKey)), 0u);
    EXPECT_EQ(intake->recents().size(), 2u) << "the list itself is kept";
}

TEST_F(Intake, ResolvingARecentScan) {
    dir.write("r/doc.quillmere", "x");
    auto intake = make();
    RecentScan plain = entry("p", at("r/doc.quillmere"));
    // The platform refuses access to the document, but resolving still succeeds with its path. The
    // refusal shows only in the lease, which holds no paths.
    fakes.scope->refused = {at("r/doc.quillmere")};
    auto resolved = run(fakes, intake->resolve(plain));
    ASSERT_TRUE(resolved.ok());
    EXPECT_EQ(resolved->url, at("r/doc.quillmere"));
    EXPECT_FALSE(resolved->directory.has_value());
    EXPECT_TRUE(resolved->access->urls().empty()) << "only what the platform let start";
    fakes.scope->refused.clear();

    RecentScan marked = plain;
    // The bookmarks must be made before the renaming below, while they still refer to the original
    // file. Moving that file and writing another at the same path is what makes the document's
    // bookmark stale.
    marked.bookmark = platform::system_security_scope().bookmark(at("r/doc.quillmere")).value();
    marked.directoryBookmark = platform::system_security_scope().bookmark(at("r")).value();
    fs::rename(dir.path() / "r" / "doc.quillmere", dir.path() / "r" / "moved");
    dir.write("r/doc.quillmere", "a new file, a stale bookmark");
    auto stale = run(fakes, intake->resolve(marked));
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ(stale->url, at("r/doc.quillmere")) << "a stale bookmark is used as it is";
    EXPECT_EQ(stale->directory, std::optional<std::string>(at("r")));
    // The lease covers the document first and then its folder, and both could start because the
    // refusals were cleared above.
    EXPECT_EQ(stale->access->urls(), (std::vector<std::string>{at("r/doc.quillmere"), at("r")}));

    // Renaming the folder takes away the document's path and its folder's together. Resolving now
    // fails, and the message names the path where the document was expected.
    fs::rename(dir.path() / "r", dir.path() / "gone");
    auto failed = run(fakes, intake->resolve(marked));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description, "Saved scan " + at("r/doc.quillmere") + " is no longer there");
}

}  // namespace
}  // namespace quillmere::production
