/*
 * Runs recovery of an interrupted Office render from start to finish against a scripted Word or
 * Excel. Interrupted stages the damage by making one chosen event time out, which leaves the
 * render's journal and input copy on disk and perhaps changed preferences or an open guard. A test
 * may alter that state, then calls recover and checks three things: the JSON reply, the events
 * sent after the render ended, and the files left behind. The last test leaves the render out and
 * checks the directory walk that looks for a journal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/json.h"
#include "services/office_admission.h"
#include "services/office_recovery.h"
#include "services/office_render_service.h"
#include "services/office_retention.h"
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

// A reply that is not JSON fails the test but yields an empty object, so the lookups that follow
// find nothing instead of crashing.
json::Value parse(const std::string& reply) {
    auto v = json::parse(reply);
    EXPECT_TRUE(v.ok()) << reply;
    return v ? std::move(v).value() : json::Value::object();
}

std::string text(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

// Keeps an absent key apart from false: an expectation of false fails if the reply leaves the key
// out.
std::optional<bool> flag(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m ? m->as_bool() : std::nullopt;
}

// The events of the log from `from` on, as "id:property" (class 'core' only).
std::vector<std::string> events(const ScriptedOffice& office, std::size_t from, std::string_view id) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < office.log.size(); ++i) {
        if (office.log[i].eventId == id) out.push_back(office.log[i].property);
    }
    return out;
}

// A render interrupted so that its journal stays: the nth 'setd' times out
// after it took effect, and the render's own clean-up cannot confirm Office.
struct Interrupted {
    RenderRig rig;
    Request request;
    std::string reply;
    std::size_t mark = 0;  // the log's size when the render ended
    int launches = 0;      // launches by then
    std::map<std::string, AEDesc> wordBefore, excelBefore;

    // `tookEffect` decides whether the event that timed out still did its work. The caller sees
    // the same error either way, so recovery has to find out by looking at Office.
    Interrupted(NativeOfficeApplication kind, const char* eventId, int nth, bool tookEffect = true,
                const char* eventClass = "core") {
        // Taken before the render touches anything; this is the state that `restored` compares
        // with.
        wordBefore = rig.office.word.properties;
        excelBefore = rig.office.excel.properties;
        rig.office.on(eventClass, eventId, "", nth,
                      [tookEffect](ScriptedOffice&) { return Response::failing(-1712, tookEffect); });
        request = kind == kWord ? rig.word() : rig.excel();
        reply = rig.render(request);
        EXPECT_EQ(text(parse(reply), "state"), "cleanupPending") << reply;
        // From here on Office answers normally, so what recovery meets is only the state left
        // behind.
        rig.office.clearScripts();
        // The render ran in this very process, which is of course alive. Without this answer
        // recovery would refuse, as the "owner alive" case below shows.
        rig.office.signals[::getpid()] = ESRCH;  // the render's process is gone
        mark = rig.office.log.size();
        launches = rig.office.launches;
    }
    std::string recover(const NativeOfficeControl& control = testing::runningControl()) {
        return rig.service.recoverIdlePreferences(true, control);
    }
    // Compares every property that existed before the render, including those the render had no
    // reason to change.
    bool restored(NativeOfficeApplication kind) const {
        const auto& now = kind == kWord ? rig.office.word.properties : rig.office.excel.properties;
        for (const auto& [code, value] : kind == kWord ? wordBefore : excelBefore) {
            if (!(now.at(code) == value)) return false;
        }
        return true;
    }
};

// A finished recovery turns the journal into a receipt, removes the marker and leaves the service
// idle. The input copy goes too unless the caller expects it to be kept. A failed ASSERT here
// leaves only this helper; the calling test goes on.
void expectRecovered(Interrupted& t, const std::string& reply, bool inputRetained = false) {
    const json::Value v = parse(reply);
    ASSERT_EQ(text(v, "state"), "recovered") << reply;
    EXPECT_EQ(flag(v, "preferencesRestored"), true);
    EXPECT_EQ(flag(v, "countCredit"), false);
    EXPECT_EQ(flag(v, "inputRetained"), inputRetained);
    EXPECT_FALSE(t.rig.service.pending.has_value());
    EXPECT_FALSE(exists(t.rig.journalOf(t.request)));
    EXPECT_TRUE(exists(t.rig.receiptOf(t.request)));
    EXPECT_FALSE(exists(t.rig.marker()));
    EXPECT_EQ(exists(t.request.input), inputRetained);
    EXPECT_EQ(t.rig.service.statusSnapshot(), R"({"canRecover":false,"state":"idle","version":1})");
}

TEST(IdleRecovery, WordPreferencesInReverseJournalOrder) {
    Interrupted t(kWord, "setd", 2);
    EXPECT_EQ(t.rig.service.statusSnapshot(), R"({"canRecover":true,"state":"recoveryRequired","version":1})");
    ::unlink(t.rig.marker().c_str());  // so the claim before the first write can be seen
    bool claimedBeforeWrites = true;
    // Returning nullopt lets the event be handled as usual, so this script only watches.
    t.rig.office.script([&](const ScriptedOffice::Event& e, ScriptedOffice&) -> std::optional<Response> {
        if (e.eventId == "setd" && !exists(t.rig.marker())) claimedBeforeWrites = false;
        return std::nullopt;
    });
    const std::string reply = t.recover();
    expectRecovered(t, reply);
    EXPECT_TRUE(claimedBeforeWrites);
    // The second write had taken effect before its answer was lost, so both settings need undoing.
    // The one written last, 3552, goes back first. Only events after `mark` count, which leaves
    // out the render's own writes.
    EXPECT_EQ(events(t.rig.office, t.mark, "setd"), (std::vector<std::string>{"3552", "1179"}));
    EXPECT_TRUE(t.restored(kWord));
    EXPECT_EQ(t.rig.office.launches, t.launches);
}

TEST(IdleRecovery, ValueAlreadyPreviousIsNotWrittenAndTheProvedExportIsRemoved) {
    // The third write is the first one of the render's own clean-up. It put 1179 back although its
    // answer was lost, so only 3552 still differs and needs a write.
    Interrupted t(kWord, "setd", 3);
    const std::string exported = t.rig.exportFolder(kWord);
    ASSERT_EQ(testing::namesIn(exported).size(), 1u);
    const std::string reply = t.recover();
    expectRecovered(t, reply);
    EXPECT_EQ(events(t.rig.office, t.mark, "setd"), (std::vector<std::string>{"3552"}));
    // Two properties, each read before the decision and again afterwards, make at least four
    // reads.
    EXPECT_GE(events(t.rig.office, t.mark, "getd").size(), 4u);  // both read back
    EXPECT_TRUE(testing::namesIn(exported).empty());
    EXPECT_EQ(flag(parse(reply), "copiedPdfRetained"), true);
    EXPECT_TRUE(t.restored(kWord));
}

TEST(IdleRecovery, ExcelGuardClosedThenRestoredInFixedOrder) {
    // The second close is the guard's. It fails without effect, so one workbook stays open for
    // recovery to identify and close.
    Interrupted t(kExcel, "clos", 2, false);  // the guard is still open
    ASSERT_EQ(t.rig.office.excel.documents.size(), 1u);
    const std::string reply = t.recover();
    expectRecovered(t, reply);
    const json::Value v = parse(reply);
    EXPECT_EQ(flag(v, "calculationVerified"), false);
    EXPECT_EQ(flag(v, "guardCreationReconciled"), false);
    EXPECT_EQ(events(t.rig.office, t.mark, "clos").size(), 1u);
    EXPECT_TRUE(t.rig.office.excel.documents.empty());
    // These writes follow a set order and not the reverse of the journal, unlike the Word test
    // above.
    EXPECT_EQ(events(t.rig.office, t.mark, "setd"), (std::vector<std::string>{"1203", "Xaso", "1331"}));
    EXPECT_TRUE(t.restored(kExcel));
}

TEST(IdleRecovery, ExcelGuardAlreadyClosedSendsNoClose) {
    // Same lost answer, but this time the close worked. Recovery must see that no workbook is left
    // and send no second close, which could hit nothing or something else.
    Interrupted t(kExcel, "clos", 2, true);
    ASSERT_TRUE(t.rig.office.excel.documents.empty());
    expectRecovered(t, t.recover());
    EXPECT_TRUE(events(t.rig.office, t.mark, "clos").empty());
    EXPECT_TRUE(t.restored(kExcel));
}

TEST(IdleRecovery, ResolvedReceiptSendsNoEvent) {
    Interrupted t(kWord, "setd", 2);
    // Stages a stop after the journal became a receipt but before the marker was removed. The
    // Office work counts as settled, so recovery only tidies up.
    ASSERT_EQ(::rename(t.rig.journalOf(t.request).c_str(), t.rig.receiptOf(t.request).c_str()), 0);
    const std::string reply = t.recover();
    const json::Value v = parse(reply);
    ASSERT_EQ(text(v, "state"), "recovered") << reply;
    // False because this call restored nothing itself; the next flag says the clean-up had been
    // confirmed earlier.
    EXPECT_EQ(flag(v, "preferencesRestored"), false);
    EXPECT_EQ(flag(v, "cleanupPreviouslyConfirmed"), true);
    EXPECT_EQ(flag(v, "inputRetained"), false);
    // An unchanged log size means that not even a reading event was sent.
    EXPECT_EQ(t.rig.office.log.size(), t.mark);
    EXPECT_FALSE(exists(t.rig.marker()));
    EXPECT_FALSE(t.rig.service.pending.has_value());
}

TEST(IdleRecovery, UnconfirmedWordExportIsRetained) {
    // Word wrote the PDF, but the export event's answer never came.
    Interrupted t(kWord, "1420", 1, true, "sWRD");
    t.rig.office.word.documents.clear();  // the user closes the copy
    const std::string exported = t.rig.exportFolder(kWord);
    ASSERT_EQ(testing::namesIn(exported).size(), 1u);
    EXPECT_EQ(t.rig.service.statusSnapshot(), R"({"canRecover":true,"state":"recoveryRequired","version":1})");
    const std::string reply = t.recover();
    // The export was never confirmed, so nothing proves whose PDF it is. It is moved out of the
    // export folder into the request's own folder, and the input copy is kept with it.
    expectRecovered(t, reply, true);
    EXPECT_EQ(flag(parse(reply), "retainedUnconfirmedExport"), true);
    EXPECT_TRUE(testing::namesIn(exported).empty());
    EXPECT_TRUE(exists(t.request.scratch + "/" + std::string(kRetainedExportName)));
    EXPECT_TRUE(exists(t.request.scratch + "/" + std::string(kRetentionIntentName)));
    EXPECT_TRUE(t.restored(kWord));
}

TEST(IdleRecovery, Refusals) {
    // `arrange` spoils one precondition after the render has been interrupted, and `reason` is the
    // exact refusal expected.
    struct Case {
        const char* name;
        NativeOfficeApplication kind;
        std::function<void(Interrupted&)> arrange;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"owner alive", kWord, [](Interrupted& t) { t.rig.office.signals.clear(); },
         "Recovery owner is live or cannot be confirmed absent"},
        {"Word not running", kWord, [](Interrupted& t) { t.rig.office.quit(kWord); },
         "Recovery requires the existing Word process; no launch attempted"},
        {"Word started again", kWord, [](Interrupted& t) { t.rig.office.relaunch(kWord, true); },
         "Word recovery requires the recorded process and birth"},
        {"Word has a document open", kWord,
         [](Interrupted& t) {
             ScriptedOffice::Document d;
             d.name = "Letter.docx";
             d.path = "/Users/someone/Letter.docx";
             t.rig.office.word.documents.push_back(d);
         },
         "Word is not confirmed idle"},
        {"a third value", kWord,
         [](Interrupted& t) { t.rig.office.word.properties["1179"] = AEDesc::enumerated(0x00A30002); },
         "Office preference changed concurrently; journal retained"},
        {"two Excel workbooks", kExcel,
         [](Interrupted& t) {
             ScriptedOffice::Document d;
             d.name = "Budget.xlsx";
             d.path = "/Users/someone/Budget.xlsx";
             t.rig.office.excel.documents.push_back(d);
         },
         "Excel recovery requires zero workbooks or its exact recorded guard alone"},
        {"a link in the recovery root", kWord,
         [](Interrupted& t) { ::symlink("/tmp", (t.request.scratch + "/link").c_str()); }, "Ambiguous recovery tree"},
        {"a second journal deeper down", kWord,
         [](Interrupted& t) {
             // The extra journal lies one folder further down in a different request's folder, so
             // the search has to go below the top level and count across requests.
             const std::string deeper = t.rig.tree.scratch("quillmere-office-layout-Other") + "/deeper";
             t.rig.tree.folder(deeper);
             t.rig.tree.file(deeper + "/" + std::string(kJournalName), "{}");
         },
         "Recovery requires exactly one active journal or its shared resolved receipt"},
        {"deadline passed", kWord, [](Interrupted&) {}, "Recovery control stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case. The failing event does not take effect here, so in the Word
        // cases only the first preference, 1179, has changed. Setting 1179 to another value then
        // matches neither the old value nor the one the render wrote.
        Interrupted t(c.kind, c.kind == kWord ? "setd" : "clos", c.kind == kWord ? 2 : 1, false);
        c.arrange(t);
        // Only the deadline case gets a control that is still running but has no time left.
        const NativeOfficeControl control = std::string_view(c.name) == "deadline passed"
                                                ? NativeOfficeControl([] { return NativeOfficeControlState::running(0); })
                                                : testing::runningControl();
        const std::string reply = t.recover(control);
        const json::Value v = parse(reply);
        EXPECT_EQ(text(v, "state"), "failed") << reply;
        EXPECT_EQ(text(v, "status"), "unsupported");
        EXPECT_EQ(text(v, "reason"), c.reason);
        // The key belongs to the Excel workbook refusal alone, so the Word cases must not carry
        // it.
        EXPECT_EQ(v.get("calculationVerified") != nullptr, c.kind == kExcel && c.reason.find("workbooks") != std::string::npos);
        // A refusal must leave everything needed for another try: no preference written, and the
        // journal, the input copy and the pending state still in place.
        EXPECT_TRUE(events(t.rig.office, t.mark, "setd").empty());
        EXPECT_TRUE(exists(t.rig.journalOf(t.request)));
        EXPECT_TRUE(exists(t.request.input));
        EXPECT_TRUE(t.rig.service.pending.has_value());
        EXPECT_EQ(t.rig.office.launches, t.launches);
    }
}

TEST(IdleRecovery, WordCountAnsweredWithANonNumberIsAskedAgain) {
    Interrupted t(kWord, "setd", 2);
    t.rig.office.script([](const ScriptedOffice::Event& e, ScriptedOffice&) -> std::optional<Response> {
        // Only the count with no property gets the unusable text answer. The later check for
        // "docu" shows that recovery asked in another way instead of reading the text as a number.
        if (e.eventId == "cnte" && e.property.empty()) return Response::answering(AEDesc::text("1"));
        return std::nullopt;
    });
    expectRecovered(t, t.recover());
    EXPECT_FALSE(events(t.rig.office, t.mark, "cnte").empty());
    const auto counts = events(t.rig.office, t.mark, "cnte");
    EXPECT_NE(std::find(counts.begin(), counts.end(), "docu"), counts.end());
}

TEST(IdleRecovery, InputCopyTouchedBetweenEvents) {
    Interrupted t(kWord, "setd", 2);
    // The first read triggers a change of the input's modification time only; the access time is
    // left alone and the bytes stay the same. Recovery had already begun, so this shows that the
    // proof is checked again along the way and not just at the start.
    t.rig.office.on("core", "getd", "", 1, [&](ScriptedOffice&) {
        return Response::then([&](ScriptedOffice&) {
            const struct timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
            ::utimensat(AT_FDCWD, t.request.input.c_str(), later, 0);
        });
    });
    const json::Value v = parse(t.recover());
    EXPECT_EQ(text(v, "reason"), "Office recovery input proof differs; retained");
    EXPECT_TRUE(exists(t.rig.journalOf(t.request)));
    EXPECT_TRUE(exists(t.request.input));
}

TEST(IdleRecovery, ConfirmationAndTheServiceLock) {
    Interrupted t(kWord, "setd", 2);
    // Without the user's confirmation recovery fails outright; the log check further down shows
    // that no event was sent for it.
    EXPECT_EQ(t.rig.service.recoverIdlePreferences(false, testing::runningControl()),
              R"({"reason":"Confirm the outstanding Office prompt was cancelled before recovery","state":"failed","status":"unsupported"})");
    std::string during;
    {
        // The lock is held here while recovery runs on another thread, since a thread must not try
        // a std::mutex it already owns. Recovery has to give up at once: if it waited for the
        // lock, the join would never return.
        std::lock_guard<std::mutex> held(t.rig.service.lock);
        std::thread other([&] { during = t.recover(); });
        other.join();
    }
    EXPECT_EQ(during, NativeOfficeLayoutService::failed("unsupported", "Another Office operation is active"));
    EXPECT_EQ(t.rig.office.log.size(), t.mark);
    // Neither refusal used anything up, so the same recovery now succeeds.
    expectRecovered(t, t.recover());
}

TEST(RecoveryWalk, PriorJournal) {
    RenderRig rig;
    auto first = rig.service.priorJournal();
    ASSERT_TRUE(first.ok()) << first.error().reason;
    // An empty tree is a success with no path, not an error.
    EXPECT_EQ(*first, std::nullopt);
    const std::string scratch = rig.tree.scratch();
    rig.tree.folder(scratch + "/deeper");
    rig.tree.file(scratch + "/deeper/" + std::string(kJournalName), "{}");
    EXPECT_EQ(*rig.service.priorJournal(), scratch + "/deeper/" + std::string(kJournalName));
    ::symlink("/tmp", (scratch + "/link").c_str());
    // The journal from the step above is still there, but a link anywhere in the tree makes the
    // walk fail instead of returning it.
    EXPECT_EQ(rig.service.priorJournal().error().reason, "Office recovery root contains a symbolic link");
    ::unlink((scratch + "/link").c_str());
    ::unlink((scratch + "/deeper/" + std::string(kJournalName)).c_str());
    // These 9,997 files plus the request folder and "deeper" make 9,999 entries, which still pass.
    // The three files added afterwards bring the total to 10,002 and the walk stops with an error,
    // so a journal it did not reach is never reported as absent.
    for (int i = 0; i < 9997; ++i) rig.tree.file(scratch + "/f" + std::to_string(i), "");
    auto full = rig.service.priorJournal();  // 9,999 entries
    ASSERT_TRUE(full.ok()) << full.error().reason;
    for (int i = 9997; i < 10000; ++i) rig.tree.file(scratch + "/f" + std::to_string(i), "");
    EXPECT_EQ(rig.service.priorJournal().error().reason, "Office recovery inspection limit reached");
}

}  // namespace
}  // namespace quillmere::production
