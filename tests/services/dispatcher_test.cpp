// The command service's state and busy rules, the dispatcher's refusals and
// the small commands it answers itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/unicode.h"
#include "services/apple_service.h"
#include "services/service_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using fixture::call;
using fixture::error_of;
using fixture::Fakes;
using testing::TempDir;

// Fixture for the command service: the service runs over a temporary Quillmere root and the fakes,
// and tests reach it through cmd() or set its public state directly. The destructor body ends a
// scan that is still running and drains the queues while the service is alive. Only then do the
// members go.
class Service : public ::testing::Test {
protected:
    Service() {
        // The results folder exists before the service is built; IntakeStateRightAfterCreation
        // expects this very path as the default destination.
        fs::create_directories(results());
        service = std::make_unique<AppleService>(root().string(), fakes.defaults, fakes.host);
    }
    ~Service() override {
        if (service && service->document->isRunning()) {
            service->document->cancel();
            (void)fixture::run(fakes, service->document->stopAndWait());
        }
        fakes.drain();
    }
    fs::path root() const { return dir.path() / "Quillmere"; }
    fs::path results() const { return root() / "Results"; }
    // The arguments are JSON text. The default is an empty object, so a command that needs an
    // argument answers with its own error, such as "Missing path", and not with a parse failure.
    Outcome<std::string> cmd(const std::string& name, const std::string& args = "{}") {
        return call(fakes, *service, name, args);
    }
    // A scan that runs until the test lets it end.
    void start_running_scan(const std::shared_ptr<fixture::Gate>& gate) {
        // The gated runtime goes into the host before the new session is created from that host.
        // The session is started directly, without start_scan, so the helper makes the source file
        // and the Scan-1 folder itself.
        fakes.host.engine = std::make_shared<apple::ScanRuntime>(fixture::gated(gate));
        service->document = DocumentSession::create(fakes.host);
        dir.write("src/a.txt", "a");
        fs::create_directories(dir.path() / "out" / "Scan-1");
        fixture::run(fakes, service->document->start((dir.path() / "src").string(),
                                                     (dir.path() / "out" / "Scan-1" / "Results.quillmere").string(),
                                                     ScanDefaults{}, std::nullopt));
        // ASSERT_TRUE leaves only this helper. The calling test goes on even when the scan did not
        // start.
        ASSERT_TRUE(service->document->isRunning()) << service->document->error().value_or("");
    }

    TempDir dir;
    Fakes fakes;
    // Declared last, so it is destroyed first, before the fakes and the temporary folder it was
    // built on.
    std::unique_ptr<AppleService> service;
};

// The two rules overlap but neither contains the other: a permission request is busy without being
// work, a read in flight is work without being busy, and a revision counts as neither.
TEST_F(Service, BusyAndWorkingRulesDiffer) {
    struct Case {
        const char* name;
        std::function<void(AppleService&)> set;
        bool busy;
        bool working;
    };
    const std::vector<Case> cases = {
        {"idle", [](AppleService&) {}, false, false},
        {"mutating", [](AppleService& s) { s.mutating = true; }, true, true},
        {"finishing",
         [this](AppleService& s) { s.finishing = Task<void>(std::make_shared<detail::TaskState<void>>(fakes.host.scheduler)); },
         true, true},
        {"export", [](AppleService& s) { s.export_ = apple::ReportExport::create(); }, true, true},
        {"recovery", [](AppleService& s) { s.recovery = apple::DocumentRecovery::create(); }, true, true},
        {"permission request", [this](AppleService&) { fakes.permission_pending = true; }, true, false},
        {"read in flight",
         [](AppleService& s) { s.reads.emplace("r", AppleService::Read{apple::SavedResults::create(), "scan_report"}); },
         false, true},
        {"revision", [](AppleService& s) { s.revision = apple::SavedResults::create(); }, false, false},
    };
    for (const Case& c : cases) {
        AppleService s(root().string(), fakes.defaults, fakes.host);
        // The state set by a case dies with its own service, but the permission flag lives in the
        // shared fakes and would leak into the next case.
        fakes.permission_pending = false;
        c.set(s);
        EXPECT_EQ(s.documentBusy(), c.busy) << c.name;
        EXPECT_EQ(s.isWorking(), c.working) << c.name;
        fakes.permission_pending = false;
    }
    auto gate = std::make_shared<fixture::Gate>();
    start_running_scan(gate);
    EXPECT_TRUE(service->documentBusy());
    EXPECT_TRUE(service->isWorking());
    // No path is passed. An idle service would answer "Missing path", as
    // RemoveRecentAnswersTheIntake shows, so this text proves that the busy check comes first.
    EXPECT_EQ(error_of(cmd("remove_recent")), "Another native operation is running") << "before its arguments";
    EXPECT_EQ(error_of(cmd("start_scan")), "Another native operation is running");
    gate->release();
}

// A pending permission request refuses commands that open or resume work but lets copying,
// cancelling a read and reading the intake through. Closing is stricter: even cancel_scan is
// refused.
TEST_F(Service, RefusalsComeBeforeTheTable) {
    fakes.permission_pending = true;
    EXPECT_EQ(error_of(cmd("open_scan", R"({"path":"/x"})")), "Finish the Office permission request before continuing");
    EXPECT_EQ(error_of(cmd("resume_workspace")), "Finish the Office permission request before continuing");
    EXPECT_EQ(cmd("copy_text", R"({"text":"t"})").value(), "null");
    EXPECT_EQ(cmd("cancel_read").value(), "null") << "it passes";
    EXPECT_EQ(cmd("intake_state").ok(), true);
    // Cleared first, so the refusals below can come only from the closing state.
    fakes.permission_pending = false;

    service->cancelOperations();
    EXPECT_EQ(fakes.closed_permissions, std::vector<std::string>{service->officePermissionOwner});
    EXPECT_EQ(error_of(cmd("resume_workspace")), "The native workspace is closing");
    EXPECT_EQ(error_of(cmd("cancel_scan")), "The native workspace is closing");
}

TEST_F(Service, EveryCommandOfTheTableAnswers) {
    // The rows run one after another on the same service with empty arguments, so many may answer
    // with an error. The test asks only that a handler exists and that the error is not the one
    // for an unavailable command.
    for (const Command& row : AppleService::commands()) {
        ASSERT_NE(row.handler, nullptr) << row.name;
        auto reply = cmd(std::string(row.name));
        EXPECT_EQ(error_of(reply).find("not available in this build"), std::string::npos) << row.name;
    }
    EXPECT_EQ(error_of(cmd("Scan_update")), "Unknown native command: Scan_update");
}

TEST_F(Service, CopyTextUpToOneMebibyte) {
    // The limit is inclusive: 1048576 bytes are copied, 1048577 are refused. Empty text counts as
    // missing, not as a copy of nothing.
    EXPECT_EQ(cmd("copy_text", R"({"text":")" + std::string(1u << 20, 'x') + "\"}").value(), "null");
    EXPECT_EQ(fakes.desktop->copied->size(), 1u << 20);
    EXPECT_EQ(error_of(cmd("copy_text", R"({"text":")" + std::string((1u << 20) + 1, 'x') + "\"}")),
              "Text is too large to copy");
    EXPECT_EQ(error_of(cmd("copy_text", R"({"text":""})")), "Missing text");
    fakes.desktop->copy_works = false;
    EXPECT_EQ(error_of(cmd("copy_text", R"({"text":"x"})")), "The text could not be copied");
    // This build's desktop has no clipboard.
    fakes.host.desktop = std::shared_ptr<const platform::Desktop>(std::shared_ptr<const platform::Desktop>(),
                                                                  &platform::headless_desktop());
    // The pointer above aliases an empty shared_ptr: it refers to the headless desktop without
    // owning it, so nothing tries to delete that object.
    EXPECT_EQ(error_of(cmd("copy_text", R"({"text":"x"})")), "The text could not be copied");
}

TEST_F(Service, IntakeStateRightAfterCreation) {
    // bridgeString returns a JSON string with its quotes, so it is spliced into the expected text
    // without adding any.
    const std::string destination = bridgeString(results().string()).value();
    // The whole text is compared, so the alphabetical key order and every default are pinned. A
    // new setting or a changed default must be entered here too.
    EXPECT_EQ(cmd("intake_state").value(),
              R"({"defaults":{"automaticConcurrency":true,"automaticReports":true,"concurrency":4,)"
              R"("delimitedProfile":{"columnWidthCells":20,"mode":"sourceText","version":1},"destination":)" +
                  destination +
                  R"(,"duplicates":false,"extensionProfile":{"rules":[],"version":1},)"
                  R"("imageProfile":{"stillImages":"fitOnePage","version":1},"includeCloudOnly":false,)"
                  R"("includeZip":true,"pathOrder":false,)"
                  R"("presentationProfile":{"includeHidden":false,"notesPages":false,"slidesPerPage":1,"version":1},)"
                  R"("source":"","spreadsheetProfile":{"includeHidden":false,"marginPoints":72,)"
                  R"("paperHeightPoints":792,"paperWidthPoints":612,"savedPrintLayout":false,"scalePercent":100,)"
                  R"("version":1},"textProfile":{"countWords":true,"fontSizePoints":10,"lineSpacingPercent":120,)"
                  R"("marginPoints":72,"paperHeightPoints":792,"paperWidthPoints":612,"tabWidth":4,"version":1,)"
                  R"("wrap":true},"timeoutSeconds":120},"recents":[]})");
    EXPECT_EQ(cmd("results_folder").value(), destination);
}

TEST_F(Service, RemoveRecentAnswersTheIntake) {
    fixture::run(fakes, service->intake.rememberStarted("id-1", "/src", "/r/Scan-1/Results.quillmere", std::nullopt));
    fixture::run(fakes, service->intake.rememberStarted("id-2", "/src", "/r/Scan-2/Results.quillmere", std::nullopt));
    auto state = fixture::parse(cmd("intake_state").value());
    ASSERT_EQ(state.get("recents")->size(), 2u);
    // The newest scan comes first: id-2 was remembered last and stands at index 0, so id-1 is at
    // index 1.
    EXPECT_EQ(json::to_string(*state.get("recents")->at(1)),
              R"({"coverage":"partial","path":"/r/Scan-1/Results.quillmere","scanId":"id-1","source":"/src",)"
              R"("startedUtc":null,"state":"running"})");
    EXPECT_EQ(error_of(cmd("remove_recent", R"({"scanId":"id-1"})")), "Missing path") << "path is read first";
    // The reply is the intake after the removal, so the caller sees the shortened list without
    // asking for intake_state again.
    auto after = fixture::parse(cmd("remove_recent", R"({"path":"/r/Scan-1/Results.quillmere","scanId":"id-1"})").value());
    ASSERT_EQ(after.get("recents")->size(), 1u);
    EXPECT_EQ(*after.get("recents")->at(0)->get("scanId")->as_string(), "id-2");
}

TEST_F(Service, AdmissionIsExactButForCanonicalEquivalence) {
    const std::string decomposed = "/Users/Ame\xCC\x81lie";  // e + combining acute
    const std::string composed = unicode::nfc(decomposed);
    // Guards the test itself: if both spellings were the same bytes, the next check would say
    // nothing about canonical equivalence.
    ASSERT_NE(composed, decomposed);
    service->choices["source"] = decomposed;
    EXPECT_EQ(service->admitted(composed, "source").value(), decomposed) << "the stored location itself";
    // A trailing slash, another letter case and a mere part of the path are each a different
    // location. Only the Unicode form may differ.
    for (const std::string& other : {decomposed + "/", std::string("/users/ame\xCC\x81lie"), std::string("Users")}) {
        EXPECT_EQ(error_of(service->admitted(other, "source")), "Choose this location with the native picker") << other;
    }
    EXPECT_FALSE(service->admitted(decomposed, "destination").ok()) << "each kind needs its own choice";
    service->openedFolders = {"/opened"};
    // An opened folder is admitted as a source without a picker choice, but this does not carry
    // over to exports.
    EXPECT_TRUE(service->admitted("/opened", "source").ok());
    EXPECT_FALSE(service->admitted("/opened", "export").ok());
}

TEST_F(Service, ValidateLocationsTellsWhetherTheResultsLieInsideTheSource) {
    fs::create_directories(dir.path() / "a" / "b" / "c");
    // "a/bc" begins with the text "a/b" but is its sibling. A comparison of plain prefixes would
    // wrongly place it inside the source.
    fs::create_directories(dir.path() / "a" / "bc");
    const std::string source = (dir.path() / "a" / "b").string();
    service->choices["source"] = source;
    auto validate = [&](const fs::path& destination) {
        // The destination is recorded as chosen before the command runs, so admission passes and
        // the answer depends on the folder itself.
        service->choices["destination"] = destination.string();
        return cmd("validate_locations", R"({"source":)" + bridgeString(source).value() + R"(,"destination":)" +
                                             bridgeString(destination.string()).value() + "}");
    };
    EXPECT_EQ(*fixture::parse(validate(dir.path() / "a" / "bc").value()).get("insideSource")->as_bool(), false);
    auto inside = fixture::parse(validate(dir.path() / "a" / "b" / "c").value());
    EXPECT_EQ(*inside.get("insideSource")->as_bool(), true);
    EXPECT_EQ(*inside.get("source")->as_string(), source);
    dir.write("file", "x");
    EXPECT_EQ(error_of(validate(dir.path() / "file")), "Choose a writable results folder");
    EXPECT_EQ(error_of(cmd("validate_locations", R"({"source":"/elsewhere","destination":"/x"})")),
              "Choose this location with the native picker");
    EXPECT_EQ(error_of(cmd("validate_locations", R"({"destination":"/x"})")), "Missing source");
}

TEST_F(Service, CapacityOfOneMebibyteIsEnough) {
    struct Case {
        // Two layers: an outer value with an empty inner one is a query that worked but gave no
        // figure, which passes. An empty outer value goes with the error of a failed query, which
        // is reported.
        std::optional<std::optional<std::uint64_t>> capacity;
        std::optional<int> error;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::optional<std::uint64_t>(1u << 20), std::nullopt, "<ok>"},
        {std::optional<std::uint64_t>((1u << 20) - 1), std::nullopt, "Not enough disk space for saved results"},
        {std::optional<std::uint64_t>(), std::nullopt, "<ok>"},
        {std::nullopt, EIO, "Export folder " + dir.path().string() + ": Input/output error (os error 5)"},
    };
    for (const Case& c : cases) {
        fakes.resources->capacity = c.capacity;
        fakes.resources->capacity_error = c.error;
        EXPECT_EQ(error_of(AppleService::checkResultCapacity(dir.path().string(), fakes.host, msg::kExportFolder)),
                  c.expected);
    }
}

TEST_F(Service, CancelExportOnlyStopsWhatIsThere) {
    EXPECT_EQ(cmd("cancel_export").value(), "null");
    EXPECT_FALSE(service->stopPendingAutomaticExport);
    // This task state is never completed, so the service looks as if it were still finishing a
    // scan. The stop flag needs both this and automatic reports switched on.
    service->finishing = Task<void>(std::make_shared<detail::TaskState<void>>(fakes.host.scheduler));
    ScanDefaults off;
    off.automaticReports = false;
    service->intake.setOptions(off);
    EXPECT_EQ(cmd("cancel_export").value(), "null");
    EXPECT_FALSE(service->stopPendingAutomaticExport) << "automatic reports off";
    service->intake.setOptions(ScanDefaults{});
    EXPECT_EQ(cmd("cancel_export").value(), "null");
    EXPECT_TRUE(service->stopPendingAutomaticExport);
    service->finishing = Task<void>();
    // With nothing to cancel, these commands still answer null instead of an error.
    for (const char* name : {"cancel_recovery", "cancel_revision", "cancel_scan"}) EXPECT_EQ(cmd(name).value(), "null");
    service->recovery = apple::DocumentRecovery::create();
    EXPECT_EQ(cmd("cancel_recovery").value(), "null");
    EXPECT_TRUE(service->recoveryCancelled);
}

}  // namespace
}  // namespace quillmere::production
