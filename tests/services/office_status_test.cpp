/*
 * Lays out journals, receipts, markers and lock files in a real folder tree and checks which
 * single state the admission inspection reports for them. The fixture joins the tree with a table
 * of answers to signal 0, a control callback and a step hook, and condenses the returned JSON to a
 * short string. Whether the recorded owner process lives decides between busy, recoverable and
 * unknown. Contradictory or malformed files call for an operator, and anything that changes during
 * the inspection gives unknown.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "base/json.h"
#include "platform/office_host.h"
#include "services/office_admission.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using testing::kRequestId;
using testing::kScratchName;
using testing::OfficeTree;

// The Office layer with signal 0 answered from a table (else the real kill).
struct Signals : platform::OfficeHost {
    // Maps a pid to the errno that signal 0 would give, with 0 meaning that the process exists.
    std::map<pid_t, int> answers;
    int signalZero(pid_t pid) const override {
        auto found = answers.find(pid);
        return found != answers.end() ? found->second : OfficeHost::signalZero(pid);
    }
};

// This pid belongs to the table, not to a real process; without an entry for it the answer would
// depend on what happens to run on the machine.
constexpr std::int32_t kOwner = 4242;

struct Inspected {
    OfficeTree tree;
    Signals host;
    NativeOfficeControl control = testing::runningControl();
    StepHook hook;

    // The owner is dead unless a test says otherwise, which is the condition under which recovery
    // is offered.
    Inspected() { host.answers[kOwner] = ESRCH; }

    std::string shared() const { return tree.base() + "/Quillmere Office"; }
    std::string markerPath() const { return shared() + "/Pending.json"; }

    // A Word journal in a scratch folder, with its private input copy.
    std::string journal(std::string_view scratchName = kScratchName, std::optional<std::string> bytes = std::nullopt) {
        const std::string scratch = tree.scratch(scratchName);
        tree.inputCopy(scratch, "docx", "PK input", kRequestId);
        // Only an absent value selects the valid Word journal. An empty string is written as it is
        // and gives a file of zero bytes.
        if (!bytes) bytes = *testing::wordJournal(scratch, kRequestId, kOwner).bytes();
        return tree.file(scratch + "/" + std::string(kJournalName), *bytes);
    }

    // The shared folder with its lock and, unless empty, a marker.
    void sharedFolder(bool lock = true) {
        tree.folder(shared());
        // Leaving out the lock lets a test place a marker in a folder that has none, a state that
        // must not be taken for a normal one.
        if (lock) tree.file(shared() + "/Office.lock", "");
    }

    // Describes the tree's root by its current device and inode as decimal text, and the same
    // request and owner as the default journal. A test that wants a disagreement changes one field
    // of the result.
    NativeOfficeAdmission::Marker marker(std::string_view scratchName = kScratchName) const {
        struct stat st {};
        ::lstat(tree.root().c_str(), &st);
        NativeOfficeAdmission::Marker m;
        m.rootID = std::string(kShippingIdentifier);
        m.device = std::to_string(static_cast<std::uint64_t>(st.st_dev));
        m.inode = std::to_string(static_cast<std::uint64_t>(st.st_ino));
        m.scratch = std::string(scratchName);
        m.requestID = std::string(kRequestId);
        m.application = "com.microsoft.Word";
        m.ownerPID = kOwner;
        return m;
    }
    void writeMarker(const NativeOfficeAdmission::Marker& m) {
        // The marker is written with the service's own encoder, so a refusal comes from its fields
        // and not from its formatting.
        tree.file(markerPath(), *NativeOfficeLayoutService::encode(m.value()));
    }

    // The suffix appears only when canRecover is the boolean true. Comparing with plain "busy"
    // therefore also checks that no recovery is offered, and a missing state shows up as "?".
    std::string state() {
        const json::Value v = NativeOfficeAdmission::inspect(tree.base(), tree.root(), control, host, hook);
        const json::Value* s = v.get("state");
        const json::Value* c = v.get("canRecover");
        std::string out = s && s->as_string() ? *s->as_string() : "?";
        if (c && c->as_bool() && *c->as_bool()) out += "+canRecover";
        return out;
    }
};

TEST(OfficeInspection, SharedFolderMarkerAndOwner) {
    {
        Inspected t;
        EXPECT_EQ(t.state(), "idle");
        t.sharedFolder(false);
        EXPECT_EQ(t.state(), "idle");  // no lock, no marker: goes on
        t.writeMarker(t.marker());
        EXPECT_EQ(t.state(), "operatorReview");  // a marker without its lock
    }
    {
        Inspected t;
        t.journal();
        EXPECT_EQ(t.state(), "recoveryRequired+canRecover");
        // 0, EPERM and ESRCH are the three outcomes of the probe. EPERM means that a process
        // exists but may not be signalled, so it must not count as dead.
        t.host.answers[kOwner] = 0;
        EXPECT_EQ(t.state(), "busy");
        t.host.answers[kOwner] = EPERM;
        EXPECT_EQ(t.state(), "unknown");
        t.host.answers[kOwner] = ESRCH;
        t.sharedFolder();
        // A marker that agrees with the journal adds no obstacle; the answer is the same as with
        // the journal alone.
        t.writeMarker(t.marker());
        EXPECT_EQ(t.state(), "recoveryRequired+canRecover");
    }
}

// Neither child has an entry in the table, so both probes reach the real kill.
TEST(OfficeInspection, RealChildrenAsOwner) {
    Inspected t;
    const pid_t sleeping = ::fork();
    if (sleeping == 0) {
        ::pause();
        ::_exit(0);
    }
    // The second child must be waited for before it is used as owner: until then it is a zombie,
    // and signal 0 still finds it.
    const pid_t reaped = ::fork();
    if (reaped == 0) ::_exit(0);
    ::waitpid(reaped, nullptr, 0);
    const std::string scratch = t.tree.scratch();
    t.tree.inputCopy(scratch, "docx", "PK input", kRequestId);
    const std::string journal = scratch + "/" + std::string(kJournalName);
    t.tree.file(journal, *testing::wordJournal(scratch, kRequestId, sleeping).bytes());
    EXPECT_EQ(t.state(), "busy");
    t.tree.file(journal, *testing::wordJournal(scratch, kRequestId, reaped).bytes());
    EXPECT_EQ(t.state(), "recoveryRequired+canRecover");
    ::kill(sleeping, SIGKILL);
    ::waitpid(sleeping, nullptr, 0);
}

// Nearly every case starts from a state that would be recoverable or idle and adds one
// contradiction, so the expected answer hangs on that one thing.
TEST(OfficeInspection, FindingsForOperatorReview) {
    struct Case {
        const char* name;
        std::function<void(Inspected&)> arrange;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"two journals",
         [](Inspected& t) {
             t.journal();
             t.journal("quillmere-office-layout-Second");
         },
         "operatorReview"},
        {"a journal of another installation",
         [](Inspected& t) {
             // The journal lies under another known root and its content is only an empty object;
             // its presence is enough.
             const std::string other = t.tree.otherRoot(1) + "/" + std::string(kScratchName);
             t.tree.folder(other);
             t.tree.file(other + "/" + std::string(kJournalName), "{}");
         },
         "operatorReview"},
        {"marker names another scratch",
         [](Inspected& t) {
             t.journal();
             t.sharedFolder();
             t.writeMarker(t.marker("quillmere-office-layout-Other"));
         },
         "operatorReview"},
        {"marker of another root identity",
         [](Inspected& t) {
             t.journal();
             t.sharedFolder();
             auto m = t.marker();
             // Device and identifier still match, so the inode alone tells this root from the one
             // recorded.
             m.inode = "1";
             t.writeMarker(m);
         },
         "operatorReview"},
        {"marker, journal and its receipt",
         [](Inspected& t) {
             const std::string journal = t.journal();
             // The receipt has the journal's own bytes. Even identical copies conflict, because a
             // resolved journal should have left its old name.
             t.tree.file(parentPath(journal) + "/" + receiptName(kRequestId), testing::contentOf(journal));
             t.sharedFolder();
             t.writeMarker(t.marker());
         },
         "operatorReview"},
        {"marker without journal or receipt",
         [](Inspected& t) {
             // The scratch exists but is empty, so the marker points to a request of which nothing
             // can be read.
             t.tree.scratch();
             t.sharedFolder();
             t.writeMarker(t.marker());
         },
         "operatorReview"},
        {"marker disagrees with the journal's owner",
         [](Inspected& t) {
             t.journal();
             t.sharedFolder();
             auto m = t.marker();
             m.ownerPID = kOwner + 1;
             t.writeMarker(m);
         },
         "operatorReview"},
        {"scratch name that is a link",
         [](Inspected& t) {
             const std::string target = t.tree.folder(t.tree.home() + "/elsewhere");
             // The link's name carries the scratch prefix but leads outside the root. A failing
             // assertion here leaves only the lambda, and the loop would still go on to compare
             // the state.
             ASSERT_EQ(::symlink(target.c_str(), (t.tree.root() + "/quillmere-office-layout-Link").c_str()), 0);
         },
         "operatorReview"},
        {"journal of 65,537 bytes", [](Inspected& t) { t.journal(kScratchName, std::string(65537, ' ')); },
         "operatorReview"},
        {"empty journal", [](Inspected& t) { t.journal(kScratchName, std::string()); }, "operatorReview"},
        {"journal that is not JSON", [](Inspected& t) { t.journal(kScratchName, "{not json"); }, "operatorReview"},
        {"input copy of mode 0640",
         [](Inspected& t) {
             // The journal stays valid; only the input copy becomes readable by the group.
             t.journal();
             ::chmod((t.tree.root() + "/" + std::string(kScratchName) + "/Quillmere-" + std::string(kRequestId) + ".docx")
                         .c_str(),
                     0640);
         },
         "operatorReview"},
        {"a scratch folder without journal is ignored; the bare prefix is a scratch name",
         [](Inspected& t) { t.tree.scratch("quillmere-office-layout-"); }, "idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inspected t;
        c.arrange(t);
        EXPECT_EQ(t.state(), c.expected);
    }
}

TEST(OfficeInspection, ResolvedReceiptWithMarker) {
    Inspected t;
    const std::string journal = t.journal();
    const std::string receipt = parentPath(journal) + "/" + receiptName(kRequestId);
    // Renaming leaves the receipt without a journal, as after a run that resolved its journal but
    // stopped before removing the marker. That state is recoverable, unlike the one where both
    // files exist.
    ASSERT_EQ(::rename(journal.c_str(), receipt.c_str()), 0);
    ::unlink((parentPath(journal) + "/Quillmere-" + std::string(kRequestId) + ".docx").c_str());  // not required
    t.sharedFolder();
    t.writeMarker(t.marker());
    EXPECT_EQ(t.state(), "recoveryRequired+canRecover");
    // A live owner still has precedence over a receipt that is already resolved.
    t.host.answers[kOwner] = 0;
    EXPECT_EQ(t.state(), "busy");
}

// Without the change each tree would report recoveryRequired+canRecover. The hook makes the change
// in the middle of the inspection, so the expected unknown shows that what was first seen is
// compared again.
TEST(OfficeInspection, ChangesBetweenObservationsAndStops) {
    struct Case {
        const char* name;
        const char* step;
        std::function<void(Inspected&)> change;
    };
    const std::vector<Case> cases = {
        {"journal rewritten before the owner test", "owner",
         [](Inspected& t) {
             const std::string scratch = t.tree.root() + "/" + std::string(kScratchName);
             // The replacement is itself a valid journal with the same owner and only another
             // stage, so the refusal is due to the change and not to bad content.
             t.tree.file(scratch + "/" + std::string(kJournalName),
                         *testing::wordJournal(scratch, kRequestId, kOwner, journal_stage::kOpeningCopy).bytes());
         }},
        {"marker created", "observed",
         [](Inspected& t) {
             t.sharedFolder();
             t.writeMarker(t.marker());
         }},
        {"journal added", "observed", [](Inspected& t) { t.journal("quillmere-office-layout-Late"); }},
        {"journal removed", "observed",
         [](Inspected& t) {
             ::unlink((t.tree.root() + "/" + std::string(kScratchName) + "/" + std::string(kJournalName)).c_str());
         }},
        {"known root appears", "observed", [](Inspected& t) { t.tree.otherRoot(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Inspected t;
        t.journal();
        bool done = false;
        t.hook = [&](std::string_view step) {
            // The change is made once, even if the step is announced again. The later check of
            // done shows that the step was reached at all.
            if (step == c.step && !done) {
                done = true;
                c.change(t);
            }
        };
        EXPECT_EQ(t.state(), "unknown");
        EXPECT_TRUE(done);
    }
    // A control that stops the inspection gives unknown as well, never a state derived from
    // partial findings.
    Inspected stopped;
    stopped.journal();
    stopped.control = [] { return NativeOfficeControlState::deadlineExpired(); };
    EXPECT_EQ(stopped.state(), "unknown");
    stopped.control = [] { return NativeOfficeControlState::cancelled(); };
    EXPECT_EQ(stopped.state(), "unknown");
}

}  // namespace
}  // namespace quillmere::production
