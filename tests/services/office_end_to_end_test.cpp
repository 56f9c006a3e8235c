// The installed render service end to end: the process's own registration
// with the engine, a scan that renders through the scripted Office, and a
// render killed mid-way that the user-confirmed recovery then resolves.
// Registration is once per process, so every case runs in a child process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "pages.h"
#include "scan.h"
#include "services/office_install.h"
#include "services/office_retention.h"
#include "support/child.h"
#include "support/native_writer.h"
#include "support/scripted_office.h"

namespace quillmere::production {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedOffice;
using Response = ScriptedOffice::Response;
constexpr auto kWord = NativeOfficeApplication::word;
constexpr auto kExcel = NativeOfficeApplication::excel;

// The process's registration over the scripted Office of an installed rig.
void installProcess(testing::InstalledRig& rig) {
    // installNativeOfficeLayout takes no arguments, so the process-wide registration is where the
    // scripted Office is handed in, and that has to happen before the install.
    NativeOfficeRegistration::process().useHost(rig.office);
    ASSERT_EQ(installNativeOfficeLayout(), 0);
    ASSERT_TRUE(nativeOfficeLayoutRegistered());
}

// A folder with one gate-admitted DOCX, or XLSX.
fs::path source(const testing::InstalledRig& rig, NativeOfficeApplication kind = kWord) {
    const fs::path src = fs::path(rig.tree.home()) / "src";
    fs::create_directory(src);
    if (kind == kWord) {
        testing::native::docx().write(src / "report.docx");
    } else {
        testing::native::xlsx({"Sheet1"}).write(src / "book.xlsx");
    }
    return src;
}

// A scan that counts Word documents and workbooks natively.
std::vector<scan::FileRecord> scanNatively(const fs::path& src) {
    scan::ScanOptions options;
    // Both counting profiles are set whatever the folder holds, so one helper serves the DOCX and
    // the XLSX case.
    options.word_profile.mode = pages::WordMode::LocalLayoutRender;
    options.spreadsheet_counting_profile = pages::SpreadsheetCountingProfile::local_office_layout(
        1, office_render::SheetSelection::visible(), office_render::PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
    std::vector<scan::FileRecord> records;
    // The result speaks for the scan as a whole; what became of a single file is in the status of
    // its record, which the callback collects.
    auto scanned = scan::scan_in_process(src, std::nullopt, std::nullopt, options,
                                         [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                             records.push_back(r);
                                             return {};
                                         });
    // EXPECT rather than ASSERT, because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(scanned.ok()) << scanned.error().message;
    return records;
}

// Returns bare entry names, so a caller has to put the root in front to get a path. rfind with
// position 0 can match only at the start, which makes it a prefix test.
std::vector<std::string> scratchFolders(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& name : testing::namesIn(root)) {
        if (name.rfind(kScratchPrefix, 0) == 0) out.push_back(name);
    }
    return out;
}

// Falls back to the whole text when it does not parse or has no string "state", so a failed
// comparison prints what the service really answered.
std::string stateOf(const std::string& snapshot) {
    auto v = json::parse(snapshot);
    const json::Value* s = v ? v->get("state") : nullptr;
    return s && s->as_string() ? *s->as_string() : snapshot;
}

// One file through the engine, the callback, the pipeline and the scripted
// application: counted with the pages of the PDF the application exported,
// and everything put back.
void scanRendersThroughTheInstalledService(NativeOfficeApplication kind) {
    testing::InstalledRig rig;
    installProcess(rig);
    // The scripted page count differs by application, 3 for Word and 2 for Excel, and is what the
    // record must show at the end.
    rig.office.app(kind).pages = kind == kWord ? 3 : 2;
    // Taken before the scan, as the yardstick for the check that the render put the application's
    // settings back.
    const auto before = rig.office.app(kind).properties;
    const std::string kept = rig.tree.home() + "/kept.pdf";
    // The inner callback finds the PDF already in the export folder, so it runs after the
    // application has written it and before the service removes it.
    rig.office.on(kind == kWord ? "sWRD" : "smXL", kind == kWord ? "1420" : "xSwA", "", 1, [&](ScriptedOffice&) {
        return Response::then([&](ScriptedOffice&) {
            const std::string folder = rig.exportFolder(kind);
            const auto names = testing::namesIn(folder);
            // A failure here leaves only this lambda. The kept copy is then absent and the qpdf
            // step below fails in turn.
            ASSERT_EQ(names.size(), 1u);
            // The export folder must be empty once the scan is over, so the page check needs its
            // own copy outside it.
            fs::copy_file(folder + "/" + names.front(), kept);
        });
    });
    const auto records = scanNatively(source(rig, kind));
    ASSERT_EQ(records.size(), 1u);
    const auto& r = records.front();
    ASSERT_EQ(r.status, scan::Status::Ok) << json::to_string(r.to_json_value());
    ASSERT_TRUE(r.page_count);
    // qpdf gives a page count that does not depend on the service's own counting. The record must
    // agree with it and with the scripted number.
    const auto npages = testing::runCommand("qpdf --show-npages " + testing::shellQuote(kept));
    ASSERT_EQ(npages.status, 0) << "qpdf must be installed";
    EXPECT_EQ(r.page_count->pages, std::stoull(npages.out));
    EXPECT_EQ(r.page_count->pages, kind == kWord ? 3u : 2u);
    EXPECT_EQ(r.page_count->method, kind == kWord ? "word-rendered-pdf" : "spreadsheet-rendered-pdf");
    EXPECT_TRUE(rig.office.refused.empty());

    EXPECT_TRUE(scratchFolders(rig.tree.root()).empty());
    EXPECT_TRUE(testing::namesIn(rig.exportFolder(kind)).empty());
    EXPECT_EQ(rig.office.app(kind).properties, before);
    EXPECT_TRUE(rig.office.app(kind).documents.empty());
    EXPECT_FALSE(fs::exists(rig.marker()));
    EXPECT_EQ(stateOf(nativeOfficeStatusSnapshot()), "idle");
}

TEST(OfficeEndToEnd, ScanRendersThroughTheInstalledService) {
    testing::in_child([] { scanRendersThroughTheInstalledService(kWord); });
}

TEST(OfficeEndToEnd, ScanRendersAWorkbookThroughTheInstalledService) {
    testing::in_child([] { scanRendersThroughTheInstalledService(kExcel); });
}

TEST(OfficeEndToEnd, RenderKilledAfterTheExportIsRecovered) {
    testing::in_child([] {
        testing::InstalledRig rig;
        installProcess(rig);
        rig.office.start(kWord);  // the same Word process for the render and the recovery
        const auto before = rig.office.word.properties;
        // fork gives the child its own copy of the scripted Office, so what the child does to it
        // reaches the parent only through this file and the load below.
        rig.office.stateFile = rig.tree.home() + "/office-state.json";
        const fs::path src = source(rig);

        const pid_t renderer = ::fork();
        ASSERT_GE(renderer, 0);
        if (renderer == 0) {
            rig.office.on("sWRD", "1420", "", 1, [](ScriptedOffice&) {
                // SIGKILL cannot be caught, so no destructor or cleanup code of the render runs,
                // and the exported PDF, settings, open document and scratch folder are left as
                // they were.
                return Response::then([](ScriptedOffice&) { ::kill(::getpid(), SIGKILL); });
            });
            (void)scanNatively(src);
            ::_exit(3);  // not reached
        }
        int status = 0;
        ASSERT_EQ(::waitpid(renderer, &status, 0), renderer);
        // A child that never reached the export would leave with exit code 3 and fail here,
        // instead of passing for a killed render.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        ASSERT_TRUE(rig.office.load());
        EXPECT_NE(rig.office.word.properties, before);  // the render's safety settings stayed
        ASSERT_EQ(rig.office.word.documents.size(), 1u);
        rig.office.word.documents.clear();  // the user closes the copy
        rig.office.stateFile.clear();

        // The child chose the scratch folder's name, so the parent finds it by prefix. Exactly one
        // match ties it to the killed render.
        const auto scratches = scratchFolders(rig.tree.root());
        ASSERT_EQ(scratches.size(), 1u);
        const std::string scratch = rig.tree.root() + "/" + scratches.front();
        ASSERT_EQ(testing::namesIn(rig.exportFolder(kWord)).size(), 1u);

        // Compared as whole text, so key order and the version number are pinned along with the
        // state.
        EXPECT_EQ(nativeOfficeStatusSnapshot(), R"({"canRecover":true,"state":"recoveryRequired","version":1})");
        const std::string reply = recoverIdleNativeOfficePreferences(true);
        auto v = json::parse(reply);
        ASSERT_TRUE(v.ok()) << reply;
        EXPECT_EQ(stateOf(reply), "recovered") << reply;
        // The killed render left a PDF that was not confirmed. Recovery does not delete it: it
        // ends up in the scratch folder under the retained name, and the export folder is empty
        // for the next render.
        EXPECT_EQ(v->get("retainedUnconfirmedExport")->as_bool(), true) << reply;
        EXPECT_TRUE(fs::exists(scratch + "/" + std::string(kRetainedExportName)));
        EXPECT_TRUE(testing::namesIn(rig.exportFolder(kWord)).empty());
        EXPECT_EQ(rig.office.word.properties, before);
        EXPECT_FALSE(fs::exists(rig.marker()));
        EXPECT_EQ(nativeOfficeStatusSnapshot(), R"({"canRecover":false,"state":"idle","version":1})");
    });
}

}  // namespace
}  // namespace quillmere::production
