/*
 * Runs whole renders against a scripted model of Word and Excel and checks what each one leaves
 * behind. A rig joins the service, the model and a folder tree; a test hooks a reaction to the nth
 * matching event, renders, and compares the reply with the journal, receipt, marker, export
 * folders and preference values. A failure whose clean-up is confirmed ends in a receipt, an
 * uncertain one keeps its journal and blocks later renders, and one before the first journal
 * leaves no record. The last tests call single steps of the renderer directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "services/office_render_service.h"
#include "support/fake_clock.h"
#include "support/scripted_office.h"

namespace quillmere::production {
namespace {

using testing::RenderRig;
using testing::ScriptedOffice;
using Response = ScriptedOffice::Response;
using Request = RenderRig::Request;
constexpr auto kWord = NativeOfficeApplication::word;
constexpr auto kExcel = NativeOfficeApplication::excel;

using testing::exists;

// What a render left: the journal resolved into its receipt, still pending
// (stage "cleanup-pending"), or never written.
enum class Journal { Receipt, Pending, None };

// Status and reason are compared only for "failed". The other two states leave them empty, which
// does not claim that the reply has none.
struct Expect {
    std::string state;  // "complete", "failed", "cleanupPending"
    std::string status = {};
    std::string reason = {};
    Journal journal = Journal::Receipt;
};

Expect complete() { return {"complete", "", "", Journal::Receipt}; }
// The default fits a failure after the journal was written: clean-up finished and the receipt
// remains. Pass Journal::None when the render stops before that point.
Expect failed(std::string status, std::string reason, Journal journal = Journal::Receipt) {
    return {"failed", std::move(status), std::move(reason), journal};
}
Expect pending() { return {"cleanupPending", "", "", Journal::Pending}; }

// A reply that does not parse is reported here and replaced by an empty object, so text() then
// yields empty strings.
json::Value parse(const std::string& reply) {
    auto v = json::parse(reply);
    EXPECT_TRUE(v.ok()) << reply;
    return v ? std::move(v).value() : json::Value::object();
}

// An absent member and one that is not a string both give "", so compare with a nonempty text
// where presence matters.
std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

// The model holds its first preference values and no document.
void expectRestored(const RenderRig& rig, const ScriptedOffice& first) {
    EXPECT_TRUE(rig.office.word.documents.empty());
    EXPECT_TRUE(rig.office.excel.documents.empty());
    for (const auto& [kind, now, then] : {std::tuple{"Word", &rig.office.word, &first.word},
                                          std::tuple{"Excel", &rig.office.excel, &first.excel}}) {
        // The loop follows the earlier copy: it finds a changed or vanished preference, but not
        // one that was added since.
        for (const auto& [code, value] : then->properties) {
            EXPECT_EQ(now->properties.at(code), value) << kind << " " << code;
        }
    }
}

// Reply, journal, per-user marker, export folders and `pending` after one render.
void expectOutcome(RenderRig& rig, const Request& request, const std::string& reply, const Expect& e) {
    const json::Value v = parse(reply);
    // A fatal assertion in this helper leaves only the helper. The caller goes on with its own
    // checks.
    ASSERT_EQ(text(v, "state"), e.state) << reply;
    if (e.state == "failed") {
        EXPECT_EQ(text(v, "status"), e.status) << reply;
        EXPECT_EQ(text(v, "reason"), e.reason) << reply;
    }
    const std::string journal = rig.journalOf(request);
    const std::string receipt = rig.receiptOf(request);
    switch (e.journal) {
        // With no journal there must be no marker either; a marker left alone would point to a
        // request that nothing on disk explains.
        case Journal::None:
            EXPECT_FALSE(exists(journal));
            EXPECT_FALSE(exists(receipt));
            EXPECT_FALSE(exists(rig.marker()));
            break;
        // The journal has moved to the receipt's name, so exactly one of the two paths may exist,
        // and the marker must be gone.
        case Journal::Receipt: {
            EXPECT_FALSE(exists(journal));
            ASSERT_TRUE(exists(receipt));
            EXPECT_FALSE(exists(rig.marker()));
            auto record = NativeOfficeRecoveryRecord::read(testing::contentOf(receipt));
            ASSERT_TRUE(record.ok()) << record.error().reason;
            EXPECT_EQ(record->requestID, request.id);
            break;
        }
        // The journal, the marker, the ownership in the reply and the service's own pending entry
        // must all tell of the same request, since recovery and later renders start from them.
        case Journal::Pending: {
            ASSERT_TRUE(exists(journal));
            auto record = NativeOfficeRecoveryRecord::read(testing::contentOf(journal));
            ASSERT_TRUE(record.ok()) << record.error().reason;
            EXPECT_EQ(record->stage, journal_stage::kCleanupPending);
            EXPECT_TRUE(exists(rig.marker()));
            const json::Value* ownership = v.get("ownership");
            ASSERT_NE(ownership, nullptr) << reply;
            EXPECT_EQ(text(*ownership, "journal"), journal);
            EXPECT_EQ(text(*ownership, "requestId"), request.id);
            ASSERT_TRUE(rig.service.pending.has_value());
            EXPECT_EQ(rig.service.pending->at("journal"), journal);
            break;
        }
    }
    if (e.journal != Journal::Pending) {
        EXPECT_FALSE(rig.service.pending.has_value());
        for (auto kind : {kWord, kExcel}) {
            // The folder of an application that was not used need not exist. Where it does, no
            // exported PDF may remain in it.
            if (exists(rig.exportFolder(kind))) {
                EXPECT_TRUE(testing::namesIn(rig.exportFolder(kind)).empty());
            }
        }
    }
}

void touch(const std::string& path) { ::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }

// Counts pages with the external qpdf program, independently of the service. The result -1 equals
// no expected page count, so a missing tool fails the test.
int qpdfPages(const std::string& pdf) {
    const auto r = testing::runCommand("qpdf --show-npages " + testing::shellQuote(pdf));
    EXPECT_EQ(r.status, 0) << "qpdf must be installed";
    return r.status == 0 ? std::stoi(r.out) : -1;
}

// Adds a document as a user would have it: editable and with a path outside the rig's tree. It
// goes to the end of the list, so documents.front() remains whatever was opened earlier.
void openDocument(ScriptedOffice& office, NativeOfficeApplication kind, std::string name) {
    ScriptedOffice::Document d;
    d.name = std::move(name);
    d.path = "/Users/someone/" + d.name;
    d.readOnly = false;
    d.sheets = {{"Sheet1", true}};
    office.app(kind).documents.push_back(std::move(d));
}

using Setup = std::function<void(RenderRig&)>;

// One row of a table test. setup changes the rig before the render, and also holds checks that the
// general outcome does not cover.
struct Case {
    std::string what;
    Setup setup;
    Expect expect;
    bool restored = true;  // the model is back as it was (checked unless pending)
    std::function<void(const RenderRig&)> also = {};
};

void runCases(const std::vector<Case>& cases, const std::function<Request(RenderRig&)>& make) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RenderRig rig;
        // The copy is taken before the setup runs. A setup that itself changes the model, such as
        // one that opens a document, therefore needs restored == false, or its own change would be
        // reported as not restored.
        const ScriptedOffice first = rig.office;
        // The request's files are in place before the setup, so a setup may act on them.
        const Request request = make(rig);
        if (c.setup) c.setup(rig);
        const std::string reply = rig.render(request);
        expectOutcome(rig, request, reply, c.expect);
        if (c.expect.journal != Journal::Pending && c.restored) expectRestored(rig, first);
        if (c.also) c.also(rig);
    }
}

// Makes a setup that gives a fixed response to the nth matching event. Everything is captured by
// value because the setup runs long after the table was built. An empty property does not narrow
// the match to one preference.
Setup on(std::string cls, std::string id, std::string property, int nth, Response response) {
    return [=](RenderRig& rig) { rig.office.on(cls, id, property, nth, [response](ScriptedOffice&) { return response; }); };
}

// The action sees the model after the event has taken effect: in the "odoc" case below,
// documents.back() is the copy that this event opened.
Setup then(std::string cls, std::string id, std::string property, int nth, std::function<void(ScriptedOffice&)> act) {
    return on(std::move(cls), std::move(id), std::move(property), nth, Response::then(std::move(act)));
}

// ---------------------------------------------------------------- complete renders

TEST(NativeRender, WordRendersDocAndDocxEndToEnd) {
    for (std::string_view extension : {"docx", "doc"}) {
        SCOPED_TRACE(extension);
        RenderRig rig;
        // This number comes back as the qpdf page count, which ties the delivered file to the
        // model's export.
        rig.office.word.pages = 5;
        const ScriptedOffice first = rig.office;
        const Request request = rig.word(extension);
        const std::string reply = rig.render(request);
        expectOutcome(rig, request, reply, complete());
        expectRestored(rig, first);

        const json::Value v = parse(reply);
        const json::Value& context = *v.get("context");
        EXPECT_EQ(text(context, "rendererId"), "com.microsoft.Word");
        EXPECT_EQ(text(context, "layoutPolicyId"), "word-installed-pdf-v13");
        EXPECT_EQ(text(context, "rendererExecutableSha256"), testing::sha256Of("scripted Word executable"));
        EXPECT_EQ(text(context, "fontPolicyId"), "word-app-font-resource-inventory-v1");
        EXPECT_EQ(text(*v.get("appliedPolicy"), "kind"), "wordCurrentPrintSettings");
        // The older format reports one limitation more than docx, 7 against 6.
        EXPECT_EQ(v.get("limitations")->size(), extension == "doc" ? 7u : 6u);
        EXPECT_EQ(qpdfPages(request.output), 5);
        struct stat st {};
        ASSERT_EQ(::lstat(request.output.c_str(), &st), 0);
        // The mask keeps the set-id and sticky bits too, so the output must be exactly readable
        // and writable by its owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);

        // Every event waited at most 30 s; the Word process was launched once.
        EXPECT_EQ(rig.office.launches, 1);
        for (const auto& logged : rig.office.log) EXPECT_LE(logged.timeout, 30.0);
        EXPECT_EQ(rig.office.count("core", "setd"), 4);  // two preferences set, two restored
        EXPECT_EQ(rig.office.count("sWRD", "1420"), 1);
        auto receipt = NativeOfficeRecoveryRecord::read(testing::contentOf(rig.receiptOf(request)));
        ASSERT_TRUE(receipt.ok());
        // The receipt shows the last stage the journal reached; resolving it does not write a
        // further one.
        EXPECT_EQ(receipt->stage, journal_stage::kClosingAndRestoring);
        EXPECT_EQ(receipt->version, 6);
        ASSERT_TRUE(receipt->wordProcess.has_value());
        // The receipt names the process that was actually launched, so a later reader can tell it
        // from another Word.
        EXPECT_EQ(receipt->wordProcess->pid, rig.office.word.processes.front().pid);
    }
}

TEST(NativeRender, ExcelRendersVisibleAndNamedWorksheets) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named" : "visible");
        RenderRig rig;
        rig.office.excel.pages = 2;
        // The visible variant gets two worksheets; the named one keeps the single default sheet,
        // because named selection requires exactly one physical worksheet.
        if (!named) rig.office.excel.openedSheets = {{"Data", true}, {"Chart data", true}};
        const ScriptedOffice first = rig.office;
        const Request request = named ? rig.excel("named", std::vector<std::string>{"Sheet1"}) : rig.excel();
        const std::string reply = rig.render(request);
        expectOutcome(rig, request, reply, complete());
        expectRestored(rig, first);

        const json::Value v = parse(reply);
        const json::Value& sheets = *v.get("appliedPolicy")->get("sheets");
        EXPECT_EQ(text(sheets, "kind"), named ? "named" : "visible");
        // The reply has a names member only for the named selection, not an empty one for
        // "visible".
        EXPECT_EQ(sheets.get("names") != nullptr, named);
        EXPECT_EQ(text(*v.get("appliedPolicy"), "printAreas"), "savedPrintAreasOrNativePrintRange");
        EXPECT_EQ(text(*v.get("context"), "layoutPolicyId"),
                  "excel-static-xlsx-visible-worksheets-whole-workbook-v3-guarded");
        EXPECT_EQ(v.get("limitations")->size(), 5u);
        EXPECT_EQ(qpdfPages(request.output), 2);
        // One creation and two closes: the guard is made by the render, outlives the workbook and
        // is closed last.
        EXPECT_EQ(rig.office.count("core", "crel"), 1);
        EXPECT_EQ(rig.office.count("core", "clos"), 2);   // the workbook, then the guard
        EXPECT_EQ(rig.office.count("core", "setd"), 6);   // three preferences set, three restored
        auto receipt = NativeOfficeRecoveryRecord::read(testing::contentOf(rig.receiptOf(request)));
        ASSERT_TRUE(receipt.ok());
        EXPECT_EQ(receipt->version, 4);
        // The guard's phase and the journal's stage both end in closed, so the record shows that
        // no workbook of the request is left open.
        EXPECT_EQ(receipt->excelGuard->phase, guard_phase::kClosed);
        EXPECT_EQ(receipt->stage, journal_stage::kClosedGuard);
    }
}

// ---------------------------------------------------------------- Word failures

TEST(NativeRender, TransportCodesAtSetupOpenAndExport) {
    // The two-element arrays hold an event's class and id. Both applications go through the same
    // three points, so one loop serves both.
    struct Route {
        NativeOfficeApplication application;
        std::string preference, open[2], exporting[2];
    };
    const Route routes[] = {{kWord, "1179", {"aevt", "odoc"}, {"sWRD", "1420"}},
                            {kExcel, "Xaso", {"smXL", "1169"}, {"smXL", "xSwA"}}};
    for (const auto& route : routes) {
        const std::string name(applicationName(route.application));
        std::vector<Case> cases;
        for (std::int32_t code : {-1712, -609, -600, -1743}) {
            const std::string c = std::to_string(code);
            // These two codes leave it open whether the preference was set, so setup cannot be
            // declared undone. The other two mean that the event did not take effect, and clean-up
            // can finish.
            const bool uncertain = code == -1712 || code == -609;
            // The permission code has its own text without a number. For Word and -600 the
            // expected reason is "Word event failed (-600); no dialog was accepted".
            const std::string reason = code == -1743 ? name + " Automation permission is unavailable"
                                                     : name + " event failed (" + c + "); no dialog was accepted";
            cases.push_back({name + " setup " + c, on("core", "setd", route.preference, 1, Response::failing(code)),
                             uncertain ? pending() : failed(code == -1712 ? "timeout" : "inaccessible", reason)});
            // An open or an export that may have happened is never cleaned up
            // blindly: the request keeps its journal and export.
            cases.push_back({name + " open " + c, on(route.open[0], route.open[1], "", 1, Response::failing(code)), pending()});
            // The code makes no difference here, unlike at setup: even -600 and -1743 leave the
            // export pending.
            cases.push_back({name + " export " + c,
                             on(route.exporting[0], route.exporting[1], "", 1, Response::failing(code)), pending()});
        }
        // The lambda picks the request for the route; runCases builds a fresh rig per row, so a
        // pending row does not block the next.
        runCases(cases, [&](RenderRig& rig) { return route.application == kWord ? rig.word() : rig.excel(); });
    }
}

TEST(NativeRender, WordUserActionsAndOfficeAnswers) {
    // With samePid the new process keeps the old number, so only its launch identity can give it
    // away.
    auto relaunch = [](bool samePid) { return [samePid](ScriptedOffice& o) { o.relaunch(kWord, samePid); }; };
    auto another = [](ScriptedOffice& o) { openDocument(o, kWord, "Other.docx"); };
    // The rows follow the progress of a render. Before the first journal a foreign change is a
    // plain failure with no record; once preferences were touched, a foreign document, process or
    // path makes the state uncertain and therefore pending. Defects in the input or the PDF still
    // end in "failed" with a receipt, because Word itself can be put back.
    const std::vector<Case> cases = {
        {"a document is open already", [](RenderRig& rig) { rig.office.start(kWord); openDocument(rig.office, kWord, "Open.docx"); },
         failed("unsupported", "Close other Office documents before local layout counting", Journal::None), false},
        {"relaunch before the journal", then("core", "cnte", "", 1, relaunch(false)),
         failed("unsupported", "Word process changed", Journal::None)},
        {"relaunch under the same pid after setup began", then("core", "setd", "", 2, relaunch(true)), pending()},
        {"another document during setup", then("core", "setd", "", 2, another), pending()},
        {"another document during export", then("sWRD", "1420", "", 1, another), pending()},
        {"the path renamed during repagination",
         then("sWRD", "1421", "", 1, [](ScriptedOffice& o) { o.word.documents.front().path += ".renamed"; }), pending()},
        {"a third value", then("sWRD", "1420", "", 1, [](ScriptedOffice& o) {
             // Neither the value found at the start nor the one the render set, so somebody else
             // must have chosen it.
             o.word.properties["1179"] = AEDesc::enumerated(0x00A30002);
         }), pending(), true, [](const RenderRig& rig) {
             // Not overwritten, and the rows after it stay as they were set.
             EXPECT_EQ(rig.office.word.properties.at("1179"), AEDesc::enumerated(0x00A30002));
             EXPECT_EQ(rig.office.word.properties.at("wSet/3552"), AEDesc::boolean(false));
             EXPECT_TRUE(rig.office.word.documents.empty());
         }},
        {"the user put a preference back", then("sWRD", "1420", "", 1, [](ScriptedOffice& o) {
             // This is the value from before the render, so the restoration finds its work already
             // done.
             o.word.properties["1179"] = AEDesc::enumerated(0x00A30001);
         }), complete(), true, [](const RenderRig& rig) {
             EXPECT_EQ(rig.office.count("core", "setd", "1179"), 1);  // read back, never written again
         }},
        {"opened editable all the same", then("aevt", "odoc", "", 1, [](ScriptedOffice& o) {
             // The event asked for a read-only copy. The render has to read the state back and
             // must not rely on its own request.
             o.word.documents.back().readOnly = false;
         }),
         failed("unsupported", "Office did not confirm read-only input")},
        {"preference without a form", on("core", "getd", "1179", 1, Response::answering(AEDesc::text("1"))),
         failed("unsupported", "Office safety preferences could not be confirmed", Journal::None)},
        {"a count as a list", on("core", "cnte", "", 1, Response::answering(AEDesc::keyed(fourCC("list"), {}))),
         complete()},
        {"no export", [](RenderRig& rig) { rig.office.word.exportKind = ScriptedOffice::Export::Nothing; }, pending()},
        {"not a PDF", [](RenderRig& rig) { rig.office.word.exportKind = ScriptedOffice::Export::NotPdf; },
         failed("unsupported", "Word export is not a PDF")},
        {"over max_pdf_bytes", [](RenderRig& rig) { rig.office.word.exportPadding = 2 << 20; },
         failed("resourceLimit", "Word export exceeds its byte limit")},
    };
    runCases(cases, [](RenderRig& rig) { return rig.word(); });
}

TEST(NativeRender, WordFirstInventoryRetry) {
    // Makes the first document count fail with the given code and then runs the action, so that
    // the model can change before the count is asked again.
    auto interrupted = [](std::int32_t code, std::function<void(ScriptedOffice&)> act) {
        Response r = Response::failing(code);
        r.after = std::move(act);
        return on("core", "cnte", "", 1, r);
    };
    // The original error stays in the reply when the second attempt is refused too; a reason for
    // that refusal is appended to it.
    const std::string timedOut = "Word event failed (-1712); no dialog was accepted";
    // A count changes nothing in Word, so after a time-out or a missing process it may be repeated
    // on a fresh, verified connection. Only a second answer of zero documents lets the render go
    // on; a refused permission is not tried again. None of the failures leaves a journal, as no
    // preference has been set yet.
    const std::vector<Case> cases = {
        {"time-out, then zero documents", interrupted(-1712, {}), complete()},
        {"process missing, then zero documents", interrupted(-600, {}), complete()},
        {"fresh connection refused", interrupted(-1712, [](ScriptedOffice& o) { o.word.runningCheck = -67050; }),
         failed("timeout", timedOut + ". Fresh Word trust/admission refused: Running Word signature differs",
                Journal::None)},
        {"a document appeared", interrupted(-1712, [](ScriptedOffice& o) { openDocument(o, kWord, "Late.docx"); }),
         failed("timeout", timedOut, Journal::None), false},
        {"permission refused: no retry", interrupted(-1743, {}),
         failed("inaccessible", "Word Automation permission is unavailable", Journal::None)},
    };
    runCases(cases, [](RenderRig& rig) { return rig.word(); });
}

TEST(NativeRender, WordCleanupDeadlineUsedUp) {
    RenderRig rig;
    testing::ScopedFakeClock fake;
    // The model must use the same clock as the service; otherwise its slow answer would not use up
    // the clean-up time.
    rig.office.clock = &fake;
    // The clean-up's own path check (the fifth read of '1500') takes the whole 2 s.
    rig.office.on("core", "getd", "1500", 5, [](ScriptedOffice&) { return Response::slow(std::chrono::seconds(2)); });
    const Request request = rig.word();
    const std::string reply = rig.render(request);
    expectOutcome(rig, request, reply, pending());
    EXPECT_EQ(rig.office.log.back().eventClass, "core");
    EXPECT_EQ(rig.office.log.back().property, "1500");  // nothing was sent after it
    // The event was given the full 2 s and consumed them, so no time was left for closing the
    // document.
    EXPECT_EQ(rig.office.log.back().timeout, 2.0);
    EXPECT_EQ(rig.office.word.documents.size(), 1u);   // the copy stays open for recovery
}

// Cancelling stops the render but not its clean-up: both rows end in a receipt and restored
// preferences. Even when everything has been done and confirmed, a late cancellation turns the
// result into "failed".
TEST(NativeRender, CancellationBeforeDuringAndAfterCleanup) {
    struct Stop {
        std::string what;
        std::string cls, id, property;
        int nth;
        Expect expect;
    };
    const std::vector<Stop> stops = {
        {"during safety setup", "core", "setd", "", 1, failed("cancelled", "Local Office request cancelled")},
        // The last event of the clean-up is the read-back of the second preference.
        {"after clean-up confirmed everything", "core", "getd", "3552", 4,
         failed("cancelled", "Local Office request cancelled")},
    };
    for (const auto& s : stops) {
        SCOPED_TRACE(s.what);
        RenderRig rig;
        const ScriptedOffice first = rig.office;
        // Shared between the model's reaction, which sets the flag, and the control callback,
        // which reads it. The flag changes at the chosen event and not after some elapsed time.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        rig.office.on(s.cls, s.id, s.property, s.nth,
                      [cancelled](ScriptedOffice&) { return Response::then([cancelled](ScriptedOffice&) { *cancelled = true; }); });
        const Request request = rig.word();
        const std::string reply = rig.render(request, [cancelled] {
            // The argument is in milliseconds, so each answer leaves a full minute and the
            // deadline plays no part.
            return *cancelled ? NativeOfficeControlState::cancelled() : NativeOfficeControlState::running(60'000);
        });
        expectOutcome(rig, request, reply, s.expect);
        expectRestored(rig, first);
    }
    RenderRig rig;
    const Request request = rig.word();
    const std::string reply = rig.render(request, [] { return NativeOfficeControlState::cancelled(); });
    expectOutcome(rig, request, reply, failed("cancelled", "Local Office request cancelled", Journal::None));
    // Cancelled from the start, the render sends no event at all, not even the first count.
    EXPECT_TRUE(rig.office.log.empty());
}

// ---------------------------------------------------------------- Excel failures

TEST(NativeRender, ExcelGuardWorkbook) {
    // At this moment the list holds only the blank guard, since it is created before the workbook
    // is opened.
    auto rename = [](std::string name) {
        return [name](ScriptedOffice& o) { o.excel.documents.front().name = name; };
    };
    // Lets the creation reply refer to the guard by position instead of by name, and chooses the
    // number of the next "Book" the model hands out.
    auto byIndex = [](int book) {
        return [book](RenderRig& rig) {
            rig.office.excel.createdByIndex = true;
            rig.office.excel.nextBook = book;
        };
    };
    // The guard must be recognised beyond doubt as the blank workbook this render created: a name
    // of "Book" and a plausible number, no path, marked saved, and alone. Book1 passes, while
    // Book0, Book1234567 and Workbook1 do not. When recognition fails, a workbook already exists
    // that might be the user's, so nothing is closed and the request stays pending.
    const std::vector<Case> cases = {
        {"a workbook is open already", [](RenderRig& rig) { rig.office.start(kExcel); openDocument(rig.office, kExcel, "Open.xlsx"); },
         failed("unsupported", "Close other Office documents before local layout counting", Journal::None), false},
        {"a reference by index", byIndex(1), complete()},
        {"Book0", byIndex(0), pending()},
        {"Book1234567", byIndex(1234567), pending()},
        {"Workbook1", [&](RenderRig& rig) {
             // Two setups are combined by calling each on the same rig: first the reply by index,
             // then the rename after creation.
             byIndex(1)(rig);
             then("core", "crel", "", 1, rename("Workbook1"))(rig);
         }, pending()},
        {"the reply names Book2, workbook 1 is Book3", [&](RenderRig& rig) {
             // The reply still says Book2 while the workbook is now called Book3, so the two
             // sources contradict each other.
             rig.office.excel.nextBook = 2;
             then("core", "crel", "", 1, rename("Book3"))(rig);
         }, pending()},
        {"the blank has a path", then("core", "crel", "", 1, [](ScriptedOffice& o) { o.excel.documents.front().path = "/x/Book1.xlsx"; }),
         pending()},
        {"the blank is unsaved", then("core", "crel", "", 1, [](ScriptedOffice& o) { o.excel.documents.front().saved = false; }),
         pending()},
        {"another workbook while the guard is created",
         then("core", "crel", "", 1, [](ScriptedOffice& o) { openDocument(o, kExcel, "User.xlsx"); }), pending()},
        {"another workbook while the guard is captured",
         then("core", "getd", "1208", 1, [](ScriptedOffice& o) { openDocument(o, kExcel, "User.xlsx"); }), pending()},
        {"relaunched between stages",
         then("core", "getd", "1830", 1, [](ScriptedOffice& o) { o.relaunch(kExcel, true); }), pending(), true,
         [](const RenderRig& rig) { EXPECT_EQ(rig.office.count("core", "clos"), 0); }},
        {"a second workbook during the export",
         then("smXL", "xSwA", "", 1, [](ScriptedOffice& o) { openDocument(o, kExcel, "User.xlsx"); }), pending()},
        {"a new calculation mode",
         then("smXL", "xSwA", "", 1, [](ScriptedOffice& o) { o.excel.properties["1208"] = AEDesc::enumerated(0x023DEFD9); }),
         pending()},
        {"the mode changes between the two baseline readings",
         then("core", "getd", "1208", 1, [](ScriptedOffice& o) { o.excel.properties["1208"] = AEDesc::enumerated(0x023E0002); }),
         pending()},
    };
    runCases(cases, [](RenderRig& rig) { return rig.excel(); });
}

TEST(NativeRender, ExcelSafetyPreferencesAndCalculation) {
    // Changes the preference before the render starts, so the value counts as the user's own. The
    // snapshot for expectRestored is older still.
    auto property = [](std::string code, AEDesc value) {
        return [code, value](RenderRig& rig) { rig.office.excel.properties[code] = value; };
    };
    // The first row skips the restoration check because the short 2 returns in another AE form,
    // which the end of this test examines.
    std::vector<Case> cases = {
        {"'Xaso' as the short 2", property("Xaso", AEDesc::int16(2)), complete(), false},
        {"'1331' read back as the long 1", on("core", "getd", "1331", 2, Response::answering(AEDesc::int32(1))),
         failed("unsupported", "Office safety policy could not be confirmed")},
        {"a third value before restoration",
         then("smXL", "xSwA", "", 1, [](ScriptedOffice& o) { o.excel.properties["Xaso"] = AEDesc::enumerated(0x00A30002); }),
         pending()},
    };
    // The calculation settings are read once the guard is open, so a value that cannot be
    // accepted, here a negative or non-finite number, leaves the request pending and not merely
    // failed.
    for (auto [what, value] : std::vector<std::pair<std::string, AEDesc>>{
             {"'1271' negative", AEDesc::float64(-1)},
             {"'1271' infinite", AEDesc::float64(INFINITY)},
             {"'1271' NaN", AEDesc::float64(NAN)}}) {
        cases.push_back({what, property("1271", value), pending()});
    }
    // Zero has the right type for this preference but is refused as a value to record and restore.
    cases.push_back({"'1272' zero", property("1272", AEDesc::int32(0)), pending()});
    cases.push_back({"'1208' unknown mode", property("1208", AEDesc::enumerated(0x023DEFD8)), pending()});
    runCases(cases, [](RenderRig& rig) { return rig.excel(); });

    // The short 2 comes back as its enumerated form.
    RenderRig rig;
    rig.office.excel.properties["Xaso"] = AEDesc::int16(2);
    const Request request = rig.excel();
    expectOutcome(rig, request, rig.render(request), complete());
    // Both forms carry the same choice: the enumerated value is 0x00A30000 with the short 2 in its
    // low half.
    EXPECT_EQ(rig.office.excel.properties.at("Xaso"), AEDesc::enumerated(0x00A30002));

    // A preference that held its target already is set once and never restored by a write.
    RenderRig atTarget;
    // This preference already has the value the render wants, so it is the case where setting and
    // restoring differ in number.
    atTarget.office.excel.properties["1203"] = AEDesc::boolean(true);
    const ScriptedOffice first = atTarget.office;
    const Request again = atTarget.excel();
    expectOutcome(atTarget, again, atTarget.render(again), complete());
    expectRestored(atTarget, first);
    EXPECT_EQ(atTarget.office.count("core", "setd", "1203"), 1);
    // Three sets and two restores make 5, against 6 in the ordinary render.
    EXPECT_EQ(atTarget.office.count("core", "setd"), 5);
}

TEST(NativeRender, ExcelWorkbookScopeAndInventory) {
    // Replaces the sheets that the model shows when the workbook is opened; chart sheets are
    // counted apart from worksheets.
    auto sheets = [](std::vector<ScriptedOffice::Sheet> list, int charts = 0) {
        return [list, charts](RenderRig& rig) {
            rig.office.excel.openedSheets = list;
            rig.office.excel.openedChartSheets = charts;
        };
    };
    // The first text refers to the number and kind of the sheets, the second to their names and
    // visibility, so each row also shows which of the two checks stopped it.
    const std::string refused =
        "Excel requires only visible ordinary worksheets; named selection requires one physical worksheet";
    const std::string unconfirmed = "Excel worksheet names or visibility were not confirmed";
    std::vector<ScriptedOffice::Sheet> many(257, {"S", true});
    // The sheets become S0 to S256. Distinct names keep the duplicate check out of the way, so the
    // refusal is due to the number 257.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "S" + std::to_string(i);
    // Names that differ only in case, such as Data and DATA, count as duplicates. Counts must
    // arrive as a bounded integer: the real 1.0, the text "1" and 2^40 are refused before a
    // journal exists. The startup folder is looked at more than once, so a file that appears after
    // the first preference was set is still caught, this time with a receipt.
    const std::vector<Case> cases = {
        {"a chart sheet", sheets({{"Sheet1", true}}, 1), failed("unsupported", refused)},
        {"257 worksheets", sheets(many), failed("unsupported", refused)},
        {"no sheets", sheets({}), failed("unsupported", refused)},
        {"Data and DATA", sheets({{"Data", true}, {"DATA", true}}), failed("unsupported", unconfirmed)},
        {"a hidden worksheet", sheets({{"Data", true}, {"Hidden", false}}), failed("unsupported", unconfirmed)},
        {"hidden after the export",
         then("smXL", "xSwA", "", 1, [](ScriptedOffice& o) { o.excel.documents.back().sheets.front().visible = false; }),
         failed("unsupported", unconfirmed)},
        {"a count as the real 1.0", on("core", "cnte", "X141", 1, Response::answering(AEDesc::float64(1.0))),
         failed("unsupported", "Excel workbook inventory is not a bounded typed count", Journal::None)},
        {"a count as the text 1", on("core", "cnte", "X141", 1, Response::answering(AEDesc::text("1"))),
         failed("unsupported", "Excel workbook inventory is not a bounded typed count", Journal::None)},
        {"a count of 2^40", on("core", "cnte", "X141", 1, Response::answering(AEDesc::int64(1ll << 40))),
         failed("unsupported", "Excel workbook inventory is not a bounded typed count", Journal::None)},
        {"an alternate startup folder before the guard",
         then("core", "getd", "1202", 1, [](ScriptedOffice& o) { o.excel.properties["1202"] = AEDesc::text("/Alt"); }),
         failed("unsupported", "Excel startup configuration changed"), false},
        {"a file in the startup folder before the guard",
         then("core", "setd", "", 1, [](ScriptedOffice& o) { touch(o.startupFolder + "/Personal.xlsb"); }),
         failed("unsupported", "Excel startup directory metadata is incomplete, changed or nonempty")},
        {"a startup folder that is not empty",
         [](RenderRig& rig) { touch(rig.office.startupFolder + "/Personal.xlsb"); },
         failed("unsupported", "Excel startup directory metadata is incomplete, changed or nonempty", Journal::None)},
    };
    runCases(cases, [](RenderRig& rig) { return rig.excel(); });

    // A named request compares the name exactly: "sheet1" is not "Sheet1", although the duplicate
    // check above ignores case.
    const std::vector<Case> named = {
        {"two worksheets", sheets({{"Sheet1", true}, {"Sheet2", true}}), failed("unsupported", refused)},
        {"sheet1 for Sheet1", sheets({{"sheet1", true}}),
         failed("unsupported", "Excel worksheet does not match the requested name")},
    };
    runCases(named, [](RenderRig& rig) { return rig.excel("named", std::vector<std::string>{"Sheet1"}); });
}

// Each fixed parameter of each event, changed or left out on its way to
// Office: the scripted Office refuses the event (or, for the read-only
// flag, opens the copy editable), and the render never completes.
TEST(NativeRender, EveryFixedEventParameterIsHeld) {
    struct Parameter {
        NativeOfficeApplication application;
        std::string eventClass, eventId;
        int nth;  // the nth event of that class and id
        std::string keyword;
        AEDesc other;  // a value of the same kind that differs
    };
    const AEDesc yes = AEDesc::boolean(true);
    const AEDesc no = AEDesc::boolean(false);
    // Each row changes one parameter in an otherwise correct event. For Excel's close the number
    // tells the two apart: 1 is the workbook, 2 the guard.
    const std::vector<Parameter> parameters = {
        {kWord, "aevt", "odoc", 1, "5830", no},
        {kWord, "aevt", "odoc", 1, "5241", yes},
        {kWord, "aevt", "odoc", 1, "5462", yes},
        {kWord, "aevt", "odoc", 1, "5835", yes},
        {kWord, "aevt", "odoc", 1, "5853", yes},
        {kWord, "sWRD", "1420", 1, "5238", AEDesc::enumerated(0x02310012)},
        {kWord, "sWRD", "1420", 1, "5241", yes},
        {kWord, "core", "clos", 1, "savo", AEDesc::enumerated(fourCC("yes "))},
        {kWord, "core", "cnte", 1, "kocl", AEDesc::typeCode(fourCC("X141"))},
        {kExcel, "smXL", "1169", 1, "XOul", AEDesc::enumerated(0x02B60001)},
        {kExcel, "smXL", "1169", 1, "5291", no},
        {kExcel, "smXL", "1169", 1, "XoEd", no},
        {kExcel, "smXL", "1169", 1, "XoiR", no},
        {kExcel, "smXL", "1169", 1, "5288", yes},
        {kExcel, "smXL", "1169", 1, "5245", yes},
        {kExcel, "smXL", "xSwA", 1, "1813", AEDesc::enumerated(0x02BC0038)},
        {kExcel, "smXL", "xSwA", 1, "5244", yes},
        {kExcel, "smXL", "xSwA", 1, "5245", yes},
        {kExcel, "core", "clos", 1, "savo", AEDesc::enumerated(fourCC("yes "))},  // the workbook
        {kExcel, "core", "clos", 2, "savo", AEDesc::enumerated(fourCC("ask "))},  // the guard
        {kExcel, "core", "cnte", 1, "kocl", AEDesc::typeCode(fourCC("docu"))},
        {kExcel, "core", "crel", 1, "kocl", AEDesc::typeCode(fourCC("XwSH"))},
    };
    for (const auto& p : parameters) {
        for (bool leftOut : {false, true}) {
            const std::string what = std::string(applicationName(p.application)) + " " + p.eventClass + "/" + p.eventId +
                                     " #" + std::to_string(p.nth) + " '" + p.keyword + "' " +
                                     (leftOut ? "left out" : "changed");
            SCOPED_TRACE(what);
            RenderRig rig;
            const Request request = p.application == kWord ? rig.word() : rig.excel();
            // Counts the matching events and remains readable after the render, when the test
            // makes sure that the event was really sent.
            auto seen = std::make_shared<int>(0);
            rig.office.rewrite = [&p, leftOut, seen](ScriptedOffice::Event& e) {
                // The counter grows only when class and id both match, because the condition stops
                // at the first true part. Events of other kinds do not shift the numbering.
                if (e.eventClass != p.eventClass || e.eventId != p.eventId || ++*seen != p.nth) return;
                auto& items = e.parameters;
                const AECode keyword = OfficeAE::code(p.keyword);
                const auto found = std::find_if(items.begin(), items.end(), [&](const AEItem& i) { return i.keyword == keyword; });
                // The parameter has to be in the genuine event; a row with a wrong keyword fails
                // here and does not pass unnoticed.
                ASSERT_NE(found, items.end());
                if (leftOut) {
                    items.erase(found);
                } else {
                    found->value = p.other;
                }
            };
            const json::Value v = parse(rig.render(request));
            const std::string state = text(v, "state");
            EXPECT_TRUE(state == "failed" || state == "cleanupPending") << json::to_string(v);
            EXPECT_EQ(*seen >= p.nth, true) << "the event was never sent";
            // Only a changed read-only flag gets past the model. If it is left out, the event is
            // refused like the others.
            const bool readOnlyFlag = p.keyword == (p.application == kWord ? "5830" : "5291");
            if (readOnlyFlag && !leftOut) {
                // Opened editable: caught before anything is exported. Word
                // closes it unsaved; Excel's guard check refuses to touch an
                // editable workbook and leaves it for recovery.
                EXPECT_TRUE(rig.office.refused.empty());
                if (p.application == kWord) {
                    EXPECT_EQ(text(v, "reason"), "Office did not confirm read-only input");
                    EXPECT_TRUE(rig.office.word.documents.empty());
                } else {
                    EXPECT_EQ(state, "cleanupPending");
                    // The guard and the workbook are both still open, with the editable workbook
                    // last in the list.
                    ASSERT_EQ(rig.office.excel.documents.size(), 2u);
                    EXPECT_FALSE(rig.office.excel.documents.back().readOnly);
                }
            } else {
                // Exactly one entry means that the refused event was not sent a second time.
                EXPECT_EQ(rig.office.refused, std::vector<std::string>{p.eventClass + "/" + p.eventId});
            }
            // The export runs once if the altered event is the export itself or a later close, and
            // not at all if it comes earlier.
            EXPECT_EQ(rig.office.count(p.application == kWord ? "sWRD" : "smXL", p.application == kWord ? "1420" : "xSwA"),
                      p.eventId == "1420" || p.eventId == "xSwA" || p.eventId == "clos" ? 1 : 0);
            // However the render ended, the input file must have its original bytes.
            EXPECT_EQ(testing::sha256Of(testing::contentOf(request.input)),
                      testing::sha256Of(p.application == kWord ? "PK\3\4 scripted document" : "PK\3\4 scripted workbook"));
        }
    }
}

// ---------------------------------------------------------------- the service

TEST(NativeRenderService, PendingOwnershipAnswersEveryLaterRender) {
    RenderRig rig;
    // A time-out while setting the first preference leaves its state uncertain, the simplest way
    // to a pending request.
    rig.office.on("core", "setd", "", 1, [](ScriptedOffice&) { return Response::failing(-1712); });
    const Request first = rig.word();
    const std::string reply = rig.render(first);
    expectOutcome(rig, first, reply, pending());
    const auto events = rig.office.log.size();
    const Request second = rig.excel();
    // The second request is for the other application and still gets the first reply word for
    // word: one pending request blocks both.
    EXPECT_EQ(rig.render(second), reply);
    EXPECT_EQ(rig.office.log.size(), events);
    EXPECT_FALSE(exists(rig.journalOf(second)));
}

// A scratch folder that the journal writer refuses (not private): the first
// journal never exists and nothing in Office has changed, so the render
// fails with the writer's reason and the service stays usable.
TEST(NativeRenderService, RefusedFirstJournalWriteFailsWithoutPending) {
    for (auto kind : {kWord, kExcel}) {
        SCOPED_TRACE(applicationName(kind));
        RenderRig rig;
        const ScriptedOffice first = rig.office;
        const Request refused = kind == kWord ? rig.word() : rig.excel();
        // Group access is enough to make the scratch unacceptable; the owner is unchanged.
        ASSERT_EQ(::chmod(refused.scratch.c_str(), 0750), 0);
        expectOutcome(rig, refused, rig.render(refused),
                      failed("unsupported", "Office intent requires owned private scratch", Journal::None));
        expectRestored(rig, first);
        // The journal has to be on disk before the first preference is set, so a refused write
        // means that nothing was changed.
        EXPECT_EQ(rig.office.count("core", "setd"), 0);
        EXPECT_EQ(testing::namesIn(refused.scratch).size(), 1u);  // the input copy, no temporary file

        // A new request with its own scratch, because the first folder keeps its mode of 0750.
        const Request next = kind == kWord ? rig.word() : rig.excel();
        expectOutcome(rig, next, rig.render(next), complete());
        expectRestored(rig, first);
    }
}

TEST(NativeRenderService, LeftoverJournalIsThePreviousRequest) {
    RenderRig rig;
    // A journal the recovery root's own walk finds, at a depth the admission does not list.
    const std::string old = rig.tree.scratch("quillmere-office-layout-Old001");
    rig.tree.folder(old + "/nested");
    // The file holds only an empty object and so names no request; the reply uses the fixed id
    // "previous-request".
    rig.tree.file(old + "/nested/" + std::string(kJournalName), "{}");
    const Request request = rig.word();
    const std::string reply = rig.render(request);
    const json::Value v = parse(reply);
    EXPECT_EQ(text(v, "state"), "cleanupPending");
    EXPECT_EQ(text(*v.get("ownership"), "requestId"), "previous-request");
    EXPECT_EQ(text(*v.get("ownership"), "journal"), old + "/nested/" + std::string(kJournalName));
    ASSERT_TRUE(rig.service.pending.has_value());
    EXPECT_TRUE(rig.office.log.empty());
    // The leftover is remembered like the service's own pending request, so another new request
    // gets the same reply.
    EXPECT_EQ(rig.render(rig.word()), reply);
}

TEST(NativeRenderService, OccupiedJournalPathIsNeitherOverwrittenNorRemembered) {
    RenderRig rig;
    const Request request = rig.word();
    // The reaction is tied to a preference read that precedes the journal, so the path is free
    // when the render starts and taken when it wants to write.
    rig.office.on("core", "getd", "1179", 1, [&](ScriptedOffice&) {
        return Response::then([&](ScriptedOffice&) { rig.tree.file(rig.journalOf(request), "someone else's"); });
    });
    const std::string reply = rig.render(request);
    const json::Value v = parse(reply);
    EXPECT_EQ(text(v, "state"), "cleanupPending");
    EXPECT_EQ(text(*v.get("ownership"), "journal"), rig.journalOf(request));
    EXPECT_EQ(testing::contentOf(rig.journalOf(request)), "someone else's");
    // The reply is cleanupPending, but the file is not the service's own, so it must not be stored
    // as a pending request that would answer later renders.
    EXPECT_FALSE(rig.service.pending.has_value());
    EXPECT_FALSE(exists(rig.marker()));
    // No preference was set, as there was no journal to record it.
    EXPECT_EQ(rig.office.count("core", "setd"), 0);
}

TEST(NativeRenderService, SecondRenderWhileOneRuns) {
    RenderRig rig;
    const Request first = rig.word();
    const Request second = rig.word();
    std::string concurrent;
    rig.office.on("core", "cnte", "", 1, [&](ScriptedOffice&) {
        // The second render runs while the first is held inside its count event. It needs a thread
        // of its own, and the join works only because the service refuses at once; if it waited
        // for the first render, neither could go on.
        std::thread other([&] { concurrent = rig.render(second); });
        other.join();
        // The default response lets the count proceed normally, so the first render completes.
        return Response();
    });
    expectOutcome(rig, first, rig.render(first), complete());
    EXPECT_EQ(concurrent, NativeOfficeLayoutService::failed("unsupported", "Another local Office request is active"));
    EXPECT_FALSE(exists(rig.journalOf(second)));
    EXPECT_FALSE(exists(rig.receiptOf(second)));
}

TEST(NativeRenderService, RequestRefusalsBeforeOffice) {
    RenderRig rig;
    const Request good = rig.word();
    // Passes raw JSON to the service and so skips the rig's own rendering helper; the texts below
    // are deliberately altered.
    auto reply = [&](const std::string& json) { return parse(rig.service.render(json, testing::runningControl())); };
    std::string big = good.json;
    // The member goes in before the closing brace, so the text remains valid JSON and only its
    // length is refused.
    big.insert(big.size() - 1, ",\"padding\":\"" + std::string(32768, 'x') + "\"");
    const json::Value tooLarge = reply(big);
    EXPECT_EQ(text(tooLarge, "status"), "resourceLimit");
    EXPECT_EQ(text(tooLarge, "reason"), "Office request is too large");
    // An array and an object without the required members get the same general reason, without
    // detail about what was wrong.
    EXPECT_EQ(text(reply("[1]"), "reason"), "Local Office request failed");
    EXPECT_EQ(text(reply(R"({"input":"/x"})"), "reason"), "Local Office request failed");
    std::string unknown = good.json;
    // 24 is the length of "wordCurrentPrintSettings", so exactly the policy's name is exchanged.
    unknown.replace(unknown.find("wordCurrentPrintSettings"), 24, "pageImages");
    EXPECT_EQ(text(reply(unknown), "reason"), "Unknown native Office policy");
    std::string outside = good.json;
    // Only the first occurrence of the scratch path is replaced, which makes the paths in the
    // request disagree about the private folder.
    outside.replace(outside.find(good.scratch), good.scratch.size(), rig.tree.root());
    EXPECT_EQ(text(reply(outside), "reason"), "Use a unique owned Office copy and fresh PDF in private scratch");
    // None of the refusals reached Office or left a marker behind.
    EXPECT_TRUE(rig.office.log.empty());
    EXPECT_FALSE(exists(rig.marker()));

    // The locks were given back: the same request still renders.
    expectOutcome(rig, good, rig.render(good), complete());

    rig.service.sharedOfficeApplicationSupport.reset();
    EXPECT_EQ(text(reply(rig.word().json), "reason"), "Shared Office admission is unavailable");
}

TEST(NativeRenderService, LinuxFindsNoOffice) {
    RenderRig rig;
    // Without a host the service must report a missing application in its reply and must not reach
    // for the model.
    rig.service.host = nullptr;
    for (const Request& request : {rig.word(), rig.excel()}) {
        const bool excel = request.input.find(".xlsx") != std::string::npos;
        expectOutcome(rig, request, rig.render(request),
                      failed("unsupported", std::string("Installed Microsoft ") + (excel ? "Excel" : "Word") + " is unavailable",
                             Journal::None));
    }
}

// ---------------------------------------------------------------- local steps

TEST(NativeRenderSteps, EventTimeouts) {
    RenderRig rig;
    testing::ScopedFakeClock fake;
    NativeOfficeControlState state = NativeOfficeControlState::running(0);
    // The callback reads state by reference, so each case below changes the control's answer
    // without building a new renderer.
    NativeOfficeRender render(rig.service, rig.office, [&] { return state; });
    struct Case {
        NativeOfficeControlState state;
        double seconds;  // or the failure below
        std::string status, reason;
    };
    // Milliseconds become seconds with a ceiling of 30: 1500 gives 1.5 and 45000 gives 30. The
    // largest 64-bit value must also give 30 and not wrap around, and zero time left counts as an
    // expired deadline.
    const Case cases[] = {
        {NativeOfficeControlState::running(1500), 1.5, "", ""},
        {NativeOfficeControlState::running(45000), 30, "", ""},
        {NativeOfficeControlState::running(UINT64_MAX), 30, "", ""},
        {NativeOfficeControlState::running(0), 0, "timeout", "Local Office deadline expired"},
        {NativeOfficeControlState::deadlineExpired(), 0, "timeout", "Local Office deadline expired"},
        {NativeOfficeControlState::cancelled(), 0, "cancelled", "Local Office request cancelled"},
        {NativeOfficeControlState::stopped(), 0, "resourceLimit", "Local Office resource limit reached"},
    };
    for (const auto& c : cases) {
        state = c.state;
        auto t = render.remaining();
        if (c.reason.empty()) {
            ASSERT_TRUE(t.ok());
            EXPECT_EQ(*t, c.seconds);
        } else {
            ASSERT_FALSE(t.ok());
            EXPECT_EQ(t.error().status, c.status);
            EXPECT_EQ(t.error().reason, c.reason);
            // The refusal comes before anything is sent, so there is no doubt about Office's
            // state.
            EXPECT_FALSE(t.error().uncertain);
        }
    }

    // Clean-up events: the time left on the monotonic clock, at most 2 s.
    state = NativeOfficeControlState::cancelled();  // not consulted with a deadline
    // 5 s left are cut to 2.0, while 500 ms are passed on as 0.5. Exactly at the deadline nothing
    // is left and the call fails.
    EXPECT_EQ(render.eventTimeout(fake.now() + std::chrono::seconds(5)).value(), 2.0);
    EXPECT_EQ(render.eventTimeout(fake.now() + std::chrono::milliseconds(500)).value(), 0.5);
    auto passed = render.eventTimeout(fake.now());
    ASSERT_FALSE(passed.ok());
    EXPECT_EQ(passed.error().reason, "Office cleanup deadline expired");
    EXPECT_EQ(passed.error().status, "timeout");
    // A missed clean-up deadline is uncertain, unlike the same status above, because the clean-up
    // may be only partly done.
    EXPECT_TRUE(passed.error().uncertain);

    // No transport, or a passed deadline: nothing is sent.
    auto unconnected = render.get(OfficeAE::property("1179", AEDesc::null()), fake.now() + std::chrono::seconds(1));
    ASSERT_FALSE(unconnected.ok());
    EXPECT_EQ(unconnected.error().reason, "Office connection unavailable");
    // Now a transport exists, so the next refusal is due to the deadline alone; the empty log
    // shows that it came before sending.
    render.events = std::make_unique<WordAppleEvents>(rig.office, kWord);
    EXPECT_FALSE(render.get(OfficeAE::property("1179", AEDesc::null()), fake.now()).ok());
    EXPECT_TRUE(rig.office.log.empty());
}

// The renderer compares the running Word with the recorded process before each get. Neither a
// second process nor a relaunch may receive an event meant for the first.
TEST(NativeRenderSteps, WordProcessIsCheckedBeforeEveryEvent) {
    RenderRig rig;
    NativeOfficeRender render(rig.service, rig.office, testing::runningControl());
    render.events = std::make_unique<WordAppleEvents>(rig.office, kWord);
    auto identity = render.events->connect(testing::runningControl());
    ASSERT_TRUE(identity.ok());
    // Pid and launch time together make up the identity, since a pid can be reused.
    render.wordProcess = NativeWordProcessRecord::fromIdentity(identity->pid, identity->launchBits).value();
    const AEDesc property = OfficeAE::property("1179", AEDesc::null());
    EXPECT_TRUE(render.get(property).ok());
    const std::size_t sent = rig.office.log.size();

    // The same refusal weighs differently by history: with preferences already touched the error
    // is uncertain, otherwise it is a plain failure. If the call succeeded, the last comparison
    // sets !touched against touched and fails as well.
    auto changed = [&](bool touched) {
        render.preferencesTouched = touched;
        auto r = render.get(property);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.ok() ? "" : r.error().reason, "Word process changed");
        EXPECT_EQ(r.ok() ? !touched : r.error().uncertain, touched);
    };
    rig.office.start(kWord);  // two running Word processes
    changed(false);
    // Removes the second process first, so that the relaunch is the only difference in the next
    // check.
    rig.office.word.processes.pop_back();
    rig.office.relaunch(kWord, true);  // the same pid, another launch
    changed(true);
    // The number of logged events has not grown, so both refusals came before sending.
    EXPECT_EQ(rig.office.log.size(), sent);
}

// Judges a recorded observation of the open document. The input proof supplies the digest to
// compare with, so it is set before the first call.
TEST(NativeRenderSteps, ObservationJudgement) {
    RenderRig rig;
    NativeOfficeRender render(rig.service, rig.office, testing::runningControl());
    NativeOfficeInputProof proof;
    proof.sha256 = std::string(64, 'a');
    render.inputProof = proof;
    // Takes the two counts as JSON values and not as integers, so that a test can pass a wrong
    // type.
    auto record = [](std::string pathClass, bool readOnly, json::Value before, json::Value after, std::string sha) {
        json::Value v = json::Value::object();
        v["documentPathClass"] = std::move(pathClass);
        v["readOnly"] = readOnly;
        v["documentsBefore"] = std::move(before);
        v["documentsAfter"] = std::move(after);
        v["inputCopySHA256"] = std::move(sha);
        return v;
    };
    const std::string a = std::string(64, 'a');
    // The one accepted form: the path is the input, the copy is read-only, there is one document
    // before and after, and the digest equals the proof's. Every check below departs from it in a
    // single field.
    EXPECT_TRUE(render.unchanged(record("input", true, 1, 1, a)));
    EXPECT_FALSE(render.unchanged(record("export", true, 1, 1, a)));
    EXPECT_FALSE(render.unchanged(record("unrecognized", true, 1, 1, a)));
    EXPECT_FALSE(render.unchanged(record("input", false, 1, 1, a)));
    EXPECT_FALSE(render.unchanged(record("input", true, 1, 2, a)));
    // The real 1.0 is refused although it equals 1 as a number: a count has to be an integer in
    // the JSON.
    EXPECT_FALSE(render.unchanged(record("input", true, 1.0, 1, a)));
    EXPECT_FALSE(render.unchanged(record("input", true, "1", 1, a)));
    EXPECT_FALSE(render.unchanged(record("input", true, 1, 1, std::string(64, 'b'))));
    json::Value missing = record("input", true, 1, 1, a);
    // A missing member is treated as a failed condition and not as a default.
    missing.as_object()->erase("readOnly");
    EXPECT_FALSE(render.unchanged(missing));
}

}  // namespace
}  // namespace quillmere::production
