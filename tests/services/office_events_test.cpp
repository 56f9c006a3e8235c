/*
 * Drives WordAppleEvents against a scripted Office in a temporary folder, for Word and for Excel.
 * A connection checks the installed bundle, launches or reuses a process, checks the running one,
 * and then hashes the executable and inventories the fonts. Only after that can send deliver
 * events, and it fails again once the bound process has been replaced. The remaining tests pin the
 * pure parts: how an error code becomes a status and flags, and how launch times and file URLs are
 * written.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/sha256.h"
#include "services/office_events.h"
#include "support/scripted_office.h"

namespace quillmere::production {
namespace {

using testing::ScriptedOffice;
using testing::TempDir;
using Response = ScriptedOffice::Response;
constexpr auto kWord = NativeOfficeApplication::word;
constexpr auto kExcel = NativeOfficeApplication::excel;

// dir has to stay declared before office: office builds its path from it, and as members are
// destroyed in reverse order the folder outlives the scripted Office that uses it.
struct Office {
    TempDir dir;
    ScriptedOffice office{dir.path().string() + "/Office"};
};

TEST(OfficeTransport, FailureMapping) {
    const AECode core = fourCC("core"), count = fourCC("cnte"), get = fourCC("getd");
    struct Case {
        std::int32_t code;
        NativeOfficeApplication application;
        AECode id;
        std::string status, reason;
        bool uncertain, missing, interrupted;
    };
    // The flags depend on more than the code. With -1712 the outcome is uncertain in all three
    // rows, but only Word's count event also marks the first inventory as interrupted; Word's get
    // and Excel's count do not. In the same way -600 reports a missing destination for Word and
    // not for Excel.
    const Case cases[] = {
        {-1743, kExcel, get, "inaccessible", "Excel Automation permission is unavailable", false, false, false},
        {-1743, kWord, count, "inaccessible", "Word Automation permission is unavailable", false, false, false},
        {-1708, kWord, get, "inaccessible", "Word event failed (-1708); no dialog was accepted", false, false, false},
        {-1712, kWord, count, "timeout", "Word event failed (-1712); no dialog was accepted", true, false, true},
        {-1712, kExcel, count, "timeout", "Excel event failed (-1712); no dialog was accepted", true, false, false},
        {-1712, kWord, get, "timeout", "Word event failed (-1712); no dialog was accepted", true, false, false},
        {-609, kWord, count, "inaccessible", "Word event failed (-609); no dialog was accepted", true, false, true},
        {-600, kWord, get, "inaccessible", "Word event failed (-600); no dialog was accepted", false, true, false},
        {-600, kExcel, get, "inaccessible", "Excel event failed (-600); no dialog was accepted", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const NativeOfficeError e = WordAppleEvents::transportFailure(c.code, c.application, core, c.id);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.uncertain, c.uncertain);
        EXPECT_EQ(e.destinationMissing, c.missing);
        EXPECT_EQ(e.initialWordInventoryInterrupted, c.interrupted);
    }
}

TEST(OfficeTransport, LaunchBitsAndFileUrls) {
    // The text is the double's own 64 bits in hex. 1,700,000,000 lies between 2^30 and 2^31, so
    // the exponent is 1023 + 30 = 1053, hex 41d; the other thirteen digits are the fraction. The
    // half second shows as the last 2, so launches within the same second still differ.
    EXPECT_EQ(launchBitsText(1'700'000'000.5), "41d954fc40200000");
    EXPECT_TRUE(OfficeAE::validLaunchBits(launchBitsText(1'700'000'000.5)));
    // The space becomes %20 and Ü its two UTF-8 bytes, %C3%9C, while the slashes stay as they are.
    // Parsing below undoes this and keeps the host apart from the path.
    EXPECT_EQ(fileURLText("/Users/a b/Ü.docx"), "file:///Users/a%20b/%C3%9C.docx");
    auto url = parseFileURL("file://localhost/Users/a%20b/%C3%9C.docx");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->path, "/Users/a b/Ü.docx");
    // In turn: no scheme, an escape cut short, an escape that is not hex, a query, and a scheme
    // other than file.
    for (std::string_view bad : {"/plain/path", "file:///a%2", "file:///a%zz", "file:///a?b", "http://x/y"}) {
        EXPECT_FALSE(parseFileURL(bad).has_value()) << bad;
    }
}

TEST(OfficeTransport, SendsToTheVerifiedProcessOnly) {
    Office o;
    WordAppleEvents events(o.office, kWord);
    const std::vector<AEItem> params{{ae::kDirectObject, OfficeAE::property("1179", AEDesc::null())}};
    // Sending before connect fails and is flagged uncertain, unlike the refusal by a bound process
    // further down, which is a definite answer.
    auto unbound = events.send(fourCC("core"), fourCC("getd"), params, 30);
    ASSERT_FALSE(unbound.ok());
    EXPECT_EQ(unbound.error().reason, "Word process is unavailable");
    EXPECT_TRUE(unbound.error().uncertain);

    ASSERT_TRUE(events.connect(testing::runningControl()).ok());
    auto read = events.send(fourCC("core"), fourCC("getd"), params, 30);
    ASSERT_TRUE(read.ok()) << read.error().reason;
    EXPECT_EQ(*read, AEDesc::enumerated(0x00A30001));
    // The caller's timeout reaches the host unchanged.
    EXPECT_EQ(o.office.log.back().timeout, 30);

    o.office.on("core", "getd", "1179", 0, [](ScriptedOffice&) { return Response::erring(-1708); });
    auto refused = events.send(fourCC("core"), fourCC("getd"), params, 30);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason, "Word event failed (-1708); no dialog was accepted");
    EXPECT_FALSE(refused.error().uncertain);

    // As the pid stays the same, only the launch time can tell that this is no longer the process
    // that was verified.
    o.office.relaunch(kWord, true);  // the same pid, another launch
    auto gone = events.send(fourCC("core"), fourCC("getd"), params, 30);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().reason, "Word process is unavailable");
}

TEST(OfficeConnection, RefusalsBeforeAnyProcessIsTouched) {
    using Edit = std::function<void(ScriptedOffice&)>;
    struct Case {
        std::string what;
        Edit edit;
        std::string reason;
    };
    // The first four rows spoil the installed application, the others the running one. Their texts
    // differ, so each row shows which check stopped the connection.
    const Case cases[] = {
        {"not installed", [](ScriptedOffice& o) { o.word.installed = false; }, "Installed Microsoft Word is unavailable"},
        {"policy", [](ScriptedOffice& o) { o.word.compile = -67052; }, "Word signature policy unavailable"},
        {"static code", [](ScriptedOffice& o) { o.word.staticCode = -67062; },
         "Installed Word code identity is unavailable (OSStatus -67062)"},
        {"modified bundle", [](ScriptedOffice& o) { o.word.staticCheck = -67061; },
         "Installed Word signature is not trusted Microsoft Office (OSStatus -67061)"},
        {"two instances", [](ScriptedOffice& o) { o.start(kWord); o.start(kWord); }, "Multiple Word instances are active"},
        {"another copy runs", [](ScriptedOffice& o) { o.start(kWord).bundle = "/Applications/Other Word.app"; },
         "Running Word identity differs"},
        {"running code", [](ScriptedOffice& o) { o.word.runningCheck = -67050; }, "Running Word signature differs"},
        {"no running code", [](ScriptedOffice& o) { o.word.runningGuest = -67068; }, "Running Word signature differs"},
        {"terminated", [](ScriptedOffice& o) { o.start(kWord).terminated = true; }, "Running Word signature differs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Office for each row, so that one row's edit cannot cause the next row's refusal.
        Office o;
        c.edit(o.office);
        WordAppleEvents events(o.office, kWord);
        auto connected = events.connect(testing::runningControl());
        ASSERT_FALSE(connected.ok());
        EXPECT_EQ(connected.error().reason, c.reason);
        EXPECT_EQ(connected.error().status, "unsupported");
        EXPECT_FALSE(events.application.has_value());
        // An empty log means that no event was sent to a process that had not passed its checks.
        EXPECT_TRUE(o.office.log.empty());
        // These two rows start no process themselves, so connect has to launch one before there is
        // running code to check. In the other rows nothing may be launched; a process begun by
        // start() does not count as a launch.
        if (c.what != "running code" && c.what != "no running code") {
            EXPECT_EQ(o.office.launches, 0);
        }
    }
}

TEST(OfficeConnection, LaunchesOnceReusesAndBindsOnlyTheExistingProcess) {
    Office o;
    std::vector<std::string> stages;
    WordAppleEvents launched(o.office, kExcel, [&](std::string_view stage, double ms) {
        // The view is copied into a string, since the list is read after the callback has
        // returned.
        stages.emplace_back(stage);
        EXPECT_GE(ms, 0);
    });
    auto first = launched.connect(testing::runningControl());
    ASSERT_TRUE(first.ok()) << first.error().reason;
    EXPECT_EQ(o.office.launches, 1);
    // Every stage, in the order they occur.
    EXPECT_EQ(stages, (std::vector<std::string>{"staticValidation", "staticSignature", "launchOrReuse", "dynamicIdentity",
                                                "dynamicSignature", "executableHash", "fontInventory"}));
    const auto& process = o.office.excel.processes.front();
    EXPECT_EQ(first->pid, process.pid);
    // The pid and the launch time together identify the process; the later recovery checks rely on
    // both.
    EXPECT_EQ(first->launchBits, launchBitsText(process.launchDate));
    EXPECT_EQ(first->context.rendererId, "com.microsoft.Excel");
    EXPECT_EQ(first->context.rendererVersion, "16.78");
    EXPECT_EQ(first->context.rendererExecutableSha256, testing::sha256Of("scripted Excel executable"));
    EXPECT_EQ(first->context.fontPolicyId, "excel-app-font-resource-inventory-v1");
    EXPECT_EQ(first->context.layoutPolicyId, "excel-static-xlsx-visible-worksheets-whole-workbook-v3-guarded");

    WordAppleEvents reused(o.office, kExcel);
    ASSERT_TRUE(reused.connect(testing::runningControl()).ok());
    EXPECT_EQ(o.office.launches, 1);

    // Through a link to the same bundle.
    const std::string link = o.dir.path().string() + "/Linked Excel.app";
    ASSERT_EQ(::symlink(o.office.excel.bundle.c_str(), link.c_str()), 0);
    const std::string real = o.office.excel.bundle;
    // The application is now named through a symlink and is still accepted, whereas a process from
    // a truly different bundle path is refused in the test above.
    o.office.excel.bundle = link;
    WordAppleEvents linked(o.office, kExcel);
    EXPECT_TRUE(linked.connect(testing::runningControl()).ok());
    o.office.excel.bundle = real;

    // Recovery binds to the one it was given, never launching.
    const platform::RunningOffice existing = o.office.running("com.microsoft.Excel").front();
    WordAppleEvents recovery(o.office, kExcel, {}, existing);
    EXPECT_TRUE(recovery.connect(testing::runningControl()).ok());
    // Same pid, new launch: recovery must refuse it, since it is no longer the process it was
    // asked to restore.
    o.office.relaunch(kExcel, true);
    WordAppleEvents stale(o.office, kExcel, {}, existing);
    auto refused = stale.connect(testing::runningControl());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().reason, "Recovery process changed; no launch attempted");
    o.office.quit(kExcel);
    auto none = WordAppleEvents(o.office, kExcel, {}, existing).connect(testing::runningControl());
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().reason, "Recovery process changed; no launch attempted");
    // Still the single launch from the first connect. Neither reuse nor a refused recovery started
    // another, even with no process left.
    EXPECT_EQ(o.office.launches, 1);
}

TEST(OfficeConnection, CancelDuringTheExecutableHashKeepsTheBinding) {
    Office o;
    WordAppleEvents events(o.office, kWord);
    // The control reports a cancel from its very first call, yet connect binds the application
    // before giving up. A caller must therefore expect a bound process even after a cancelled
    // connect.
    auto connected = events.connect([] { return NativeOfficeControlState::cancelled(); });
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().reason, "Local Office request cancelled");
    EXPECT_EQ(connected.error().status, "cancelled");
    EXPECT_TRUE(events.application.has_value());
}

TEST(OfficeConnection, FontInventory) {
    Office o;
    const std::string fonts = o.office.word.bundle + "/Contents/Resources/DFonts";
    // All arguments are fixed, so any change in the text between calls comes from the folder.
    auto inventory = [&] { return WordAppleEvents::fontInventory("com.microsoft.Word", "16.78", "OS 1", fonts); };
    auto text = inventory();
    ASSERT_TRUE(text.ok());
    // Position 0 makes this a prefix test: the identity fields come first, and Calibri.ttf heads
    // the entries.
    EXPECT_EQ(text->rfind("com.microsoft.Word|16.78|OS 1|DFonts-resource-inventory|Calibri.ttf:18:", 0), 0u) << *text;
    EXPECT_NE(text->find("|Cambria.ttc:7:"), std::string::npos);

    // 1,700,000,000 seconds and 250,000,000 nanoseconds must appear as 1700000000.25, so the
    // fraction of the file time is part of the inventory.
    struct timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (fonts + "/Calibri.ttf").c_str(), times, 0), 0);
    const std::string touched = inventory().value();
    EXPECT_NE(touched.find("|Calibri.ttf:18:1700000000.25|"), std::string::npos) << touched;
    ASSERT_EQ(::mkdir((fonts + "/Sub").c_str(), 0700), 0);
    // A subfolder gets an entry as well, with 0 after its name, and so changes the digest. A
    // different OS text changes the inventory too.
    const std::string withFolder = inventory().value();
    EXPECT_NE(withFolder.find("|Sub:0:"), std::string::npos);
    EXPECT_NE(sha256::digest(withFolder), sha256::digest(touched));
    EXPECT_NE(WordAppleEvents::fontInventory("com.microsoft.Word", "16.78", "OS 2", fonts).value(), withFolder);

    std::filesystem::remove_all(fonts);
    ASSERT_EQ(::mkdir(fonts.c_str(), 0700), 0);
    // An empty font folder is a valid inventory with no entries; a missing one is an error, and it
    // makes connect fail as well.
    EXPECT_EQ(inventory().value(), "com.microsoft.Word|16.78|OS 1|DFonts-resource-inventory");
    std::filesystem::remove_all(fonts);
    auto missing = inventory();
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().isNative());
    WordAppleEvents events(o.office, kWord);
    EXPECT_FALSE(events.connect(testing::runningControl()).ok());
}

}  // namespace
}  // namespace quillmere::production
