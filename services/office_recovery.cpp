// The idle recovery: the procedure around the Office conversation, the
// checkpoints made around every event, the two restoration sequences and
// the reply; and the shared walk of the recovery root.
#include "services/office_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/sha256.h"
#include "platform/office_host.h"
#include "services/locations.h"
#include "services/office_admission.h"
#include "services/office_events.h"
#include "services/office_export.h"
#include "services/office_retention.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Replaces the text of an error that isNative() does not mark as native; a native error's own
// reason goes into the reply unchanged.
constexpr std::string_view kGenericFailure = "Idle preference recovery refused or incomplete; journal retained";
constexpr std::string_view kOfficeChanged = "Office preference changed concurrently; journal retained";
constexpr std::string_view kExcelChanged = "Excel preference changed concurrently; journal retained";
// Counts the directories open at once, root included. Each level keeps a descriptor open, so the
// bound also limits descriptors: with 256 levels open, a further subdirectory ends the walk as
// incomplete.
constexpr std::size_t kMaxWalkDepth = 256;

// Reply types that idle() accepts as a count. Any other type makes it ask again in another form,
// and a second odd reply counts as not idle.
bool integerType(AECode type) {
    return type == ae::kLong || type == ae::kShort || type == ae::kMagnitude || type == ae::kComp;
}

// One recovery run: its context and the operations around each event.
class IdleRecovery {
public:
    // Keeps references to all three arguments, so they must outlive the run. One object serves one
    // run: the fields are filled step by step and not reset for a second.
    IdleRecovery(NativeOfficeLayoutService& service, platform::OfficeHost& host, const NativeOfficeControl& control)
        : service_(service), host_(host), control_(control) {}

    // Runs recover(), then lets go of what it acquired on success and failure alike, and only then
    // builds the JSON. An error becomes a "failed" reply here, so the caller always gets a string.
    std::string run() {
        auto outcome = recover();
        // Released in this order: the journal, the root lock, the admission.
        journalHandle_.reset();
        // The explicit unlock frees the lock at once, even if a duplicate of the descriptor is
        // still open elsewhere; closing alone would leave it held until the last duplicate went.
        if (rootLock_) {
            ::flock(rootLock_.get(), LOCK_UN);
            rootLock_.reset();
        }
        // Left to the destructor, members would go in reverse order of declaration, with holder_
        // ahead of the journal handle. The resets fix the order by hand.
        holder_.reset();
        admission_.reset();
        if (outcome) return NativeOfficeLayoutService::json(*outcome);
        const NativeOfficeError& e = outcome.error();
        json::Value v = json::Value::object();
        v["state"] = "failed";
        v["status"] = std::string(kUnsupported);
        v["reason"] = e.isNative() ? e.reason : std::string(kGenericFailure);
        // Still false when the failure came before the journal was parsed, so an early refusal
        // carries none of these fields.
        if (eligible_) {
            v["calculationVerified"] = false;
            v["guardCreationReconciled"] = false;
            v["countCredit"] = false;
        }
        return NativeOfficeLayoutService::json(v);
    }

private:
    // ---------------------------------------------------------------- the procedure

    OfficeResult<json::Value> recover() {
        // Refusals come cheapest first: control state, root folder, admission, root lock, then the
        // tree. Nothing is sent to Office until the journal, its folder, the input and the absent
        // owner have been checked.
        const std::string root = standardizedPath(service_.recoveryRoot);
        QM_TRY_VOID(timeout());
        QM_TRY(struct stat rootIdentity, privateItem(root, true, false));
        if (!service_.sharedOfficeApplicationSupport) {
            return officeFail(kUnsupported, "Shared Office admission is unavailable");
        }
        // Admission comes before the root lock and is given back after it. Its resolvedJournal()
        // later decides whether this run talks to Office at all.
        QM_TRY(admission_, NativeOfficeAdmission::create(*service_.sharedOfficeApplicationSupport, root,
                                                         NativeOfficeAdmission::Purpose::recovery, control_));
        QM_TRY(rootLock_, NativeOfficeLayoutService::acquireRootLock(root, control_));

        // The one journal.
        std::vector<std::string> found;
        // The visitor never asks to stop, because a second journal further on must be seen too. A
        // symbolic link anywhere in the tree, or one entry above the limit, refuses the recovery.
        std::size_t entries = 0;
        auto walked = walkRecoveryRoot(root, [&](const std::string& path, std::string_view name,
                                                 const struct stat& st) -> OfficeResult<bool> {
            QM_TRY_VOID(timeout());
            if (++entries > kMaxRecoveryWalkEntries || S_ISLNK(st.st_mode)) {
                return officeFail(kUnsupported, "Ambiguous recovery tree");
            }
            if (name == kJournalName) found.push_back(path);
            return false;
        });
        if (!walked) return err(std::move(walked).error());
        if (*walked == WalkEnd::unopened) return officeFail(kInaccessible, "Recovery inspection failed");
        // An empty tree is acceptable when the admission still knows a resolved journal; that path
        // then takes the place of the one not found.
        if (found.empty() && admission_->resolvedJournal()) found.push_back(*admission_->resolvedJournal());
        // Zero or two journals are refused, and so is an incomplete walk, since the part not
        // visited could hold another journal.
        if (*walked == WalkEnd::incomplete || found.size() != 1) {
            return officeFail(kUnsupported, "Recovery requires exactly one active journal or its shared resolved receipt");
        }
        journal_ = found.front();
        // The expected layout is root, then a scratch folder with the known prefix, then the
        // journal. The folder above the scratch is compared with the root by file identity and not
        // by path text.
        const std::string scratch = parentPath(journal_);
        auto parent = privateItem(parentPath(scratch), true, false);
        if (!parent || !sameIdentity(*parent, rootIdentity) ||
            lastComponent(scratch).substr(0, kScratchPrefix.size()) != kScratchPrefix) {
            return officeFail(kUnsupported, "Unexpected recovery scratch");
        }
        QM_TRY(scratchIdentity_, privateItem(scratch, true, false));
        QM_TRY(struct stat journalStat, privateItem(journal_, false, false));
        // Checked before any read, so an empty or oversized journal is refused without loading it.
        if (journalStat.st_size <= 0 || static_cast<std::uint64_t>(journalStat.st_size) > kMaxJournalBytes) {
            return officeFail(kResourceLimit, "Recovery journal size differs");
        }
        // O_NOFOLLOW refuses a link put in the journal's place, and O_NONBLOCK keeps the open from
        // hanging should the name now belong to a FIFO.
        auto opened = openPath(journal_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (!opened) return officeFail(kInaccessible, "Recovery journal cannot be opened");
        journalHandle_ = std::move(opened).value();
        // The path was examined before it was opened. Comparing the open descriptor with that
        // earlier look catches a file swapped in between.
        auto held = statFd(journalHandle_.get());
        if (!held || !sameIdentity(*held, journalStat)) {
            return officeFail(kUnsupported, "Recovery journal changed while opening");
        }
        // One byte beyond the limit is requested so that growth shows even in a journal of exactly
        // the limit. With a size of 100 seen earlier, reading 99 or 101 bytes is refused.
        QM_TRY(journalBytes_, readFromStart(journalHandle_.get(), kMaxJournalBytes + 1));
        if (journalBytes_.size() != static_cast<std::size_t>(journalStat.st_size)) {
            return officeFail(kUnsupported, "Recovery journal read is incomplete");
        }
        // Identity, size and bytes form the baseline that fileCheckpoint() compares against for
        // the rest of the run.
        journalIdentity_ = journalStat;
        QM_TRY(record_, NativeOfficeRecoveryRecord::read(journalBytes_));
        journalDigest_ = sha256Text(sha256::digest(journalBytes_));

        eligible_ = record_.excelExplicitRestorationEligible();
        // A resolved journal means the preferences were dealt with earlier and file cleanup alone
        // remains. active_ and resolved_ are opposites from here on.
        active_ = !admission_->resolvedJournal();
        resolved_ = !active_;
        const bool word = record_.application == NativeOfficeApplication::word;

        // The input copy, directly in the scratch folder.
        QM_TRY(struct stat inputFolder, privateItem(parentPath(record_.input), true, false));
        // What follows the stem must be exactly a known extension. For request "A1",
        // "Quillmere-A1.docx" yields "docx" and passes for Word, while "Quillmere-A1.b.docx"
        // yields "b.docx" and a foreign stem yields an empty text; both are refused.
        const std::string inputName = lastComponent(record_.input);
        const std::string stem = "Quillmere-" + record_.requestID + ".";
        const std::string extension = inputName.substr(0, stem.size()) == stem ? inputName.substr(stem.size()) : "";
        const bool named = word ? (extension == "doc" || extension == "docx") : extension == "xlsx";
        if (!named || !sameIdentity(inputFolder, scratchIdentity_)) {
            return officeFail(kUnsupported, "Recovery input is outside its owned scratch");
        }
        // Skipped in one case: a resolved journal with an input proof. An earlier resolve() may
        // already have removed that input, so its absence must not block the cleanup.
        if (!(record_.inputProof && !active_)) {
            QM_TRY_VOID(NativeOfficeLayoutService::regular(record_.input, kMaxInputCopyBytes));
            QM_TRY(struct stat input, privateItem(record_.input, false, true));
            // A second hard link would let the same file be changed under another name, so a
            // proven input must have exactly one.
            if (record_.inputProof && input.st_nlink != 1) {
                return officeFail(kUnsupported, "Active recovery input is not a private owned copy");
            }
            // Baseline for the later checkpoints. It stays empty when the block is skipped, and
            // the checkpoints then leave the input alone.
            inputSnapshot_ = input;
        }
        QM_TRY_VOID(ownerAbsent());
        // The full proof is verified here and once more after the restoration. The checkpoints in
        // between compare file attributes only, since they run around nearly every event.
        if (active_ && record_.wordProcess && record_.inputProof) {
            QM_TRY_VOID(record_.inputProof->verify(record_.input, false, true, control_));
        }
        // Marks a Word export whose record yields no proof. Such an export is kept and validated,
        // never removed, unless a later step replaces its holder with an ordinary one.
        if (record_.version == 6 && record_.exportRecord) {
            QM_TRY(auto proof, NativeExcelExport::recoveryProof(*record_.exportRecord, record_.uuid,
                                                                NativeOfficeApplication::word));
            wordExportUnproven_ = !proof.has_value();
        }
        {
            // Only a definite "no such file" counts as absent. If the look fails for another
            // reason, such as a denied search, the reply says the PDF is retained.
            auto pdf = lstatNoFollow(child_location(scratch, kRenderedPdfName));
            copiedPdfRetained_ = pdf || pdf.error() != ENOENT;
        }
        // Rebuilt from the standardized root and the folder's name, so the export code receives
        // the scratch below the same root text as its other argument.
        scratchPath_ = child_location(root, lastComponent(scratch));
        QM_TRY_VOID(unchanged());

        // The resolved case leaves here, before any search for a running Office process, so it
        // succeeds with Word or Excel closed.
        if (!active_) return receiptPath(root);

        // The export holder.
        if (wordExportUnproven_) {
            // Assumes retention first. It is withdrawn only when the preparation returns a holder
            // that reports recoveryAbsence; without a holder it stays set and plainSequence() does
            // the retaining.
            retainWordExport_ = true;
            QM_TRY(holder_, NativeExcelExport::prepareUnconfirmedWordExport(root, record_.uuid, *record_.exportRecord,
                                                                             scratchPath_, control_));
            if (holder_) retainWordExport_ = !holder_->recoveryAbsence;
        } else if (record_.exportRecord) {
            QM_TRY(holder_, NativeExcelExport::recovering(root, record_.uuid, *record_.exportRecord,
                                                          record_.application, control_));
        }

        // The recorded Office process, never launched.
        const std::string appName(applicationName(record_.application));
        const auto instances = host_.running(bundleIdentifier(record_.application));
        // None running leaves nothing to restore into, and with two it would be unclear which one
        // holds the changed preferences.
        if (instances.size() != 1) {
            return officeFail(kUnsupported, "Recovery requires the existing " + appName + " process; no launch attempted");
        }
        const platform::RunningOffice& app = instances.front();
        // A process id can be reused after a restart, so the launch bits must match as well. A new
        // Word with the old pid is refused.
        auto sameBirth = [&](std::int32_t pid, const std::string& bits) {
            return !app.terminated && app.pid == pid && launchBitsOf(app) == bits;
        };
        if (record_.wordProcess && !sameBirth(record_.wordProcess->pid, record_.wordProcess->launchBits)) {
            return officeFail(kUnsupported, "Word recovery requires the recorded process and birth");
        }
        if (record_.excelGuard && !sameBirth(record_.excelGuard->pid, record_.excelGuard->launchBits)) {
            return officeFail(kUnsupported,
                              "Excel recovery requires the recorded process and launch; no settings were replayed");
        }
        // The channel is bound to the instance just checked. The identity it reports on connecting
        // is compared with the record again, because the process could have been replaced
        // meanwhile.
        channel_ = std::make_unique<WordAppleEvents>(host_, record_.application, ConnectTrace{}, app);
        QM_TRY(identity_, channel_->connect(control_));
        if (record_.excelGuard && (identity_.pid != record_.excelGuard->pid ||
                                   identity_.launchBits != record_.excelGuard->launchBits)) {
            return officeFail(kUnsupported, "Excel recovery process identity differs; journal retained");
        }
        QM_TRY_VOID(sameOperatorProcess());
        // An Excel guard in the record selects the sequence that can close a leftover guard
        // workbook; records without one take the plain restoration.
        if (record_.excelGuard) {
            QM_TRY_VOID(guardSequence());
        } else {
            QM_TRY_VOID(plainSequence(root));
        }

        // Finish.
        QM_TRY_VOID(unchanged());
        // The closing order matters: files unchanged, input proven, export removed, files checked
        // again, and only then the journal resolved. A failure at any step returns before
        // resolve(), so a later run can still find the journal.
        if (record_.wordProcess && record_.inputProof) {
            QM_TRY_VOID(record_.inputProof->verify(record_.input, false, true, control_));
        }
        if (!wordExportUnproven_ && holder_) {
            QM_TRY_VOID(holder_->removeAfterConfirmedOfficeCleanup(true));
            // Without this reset the next unchanged() would ask the holder to validate an artifact
            // that was just removed.
            holder_.reset();
        }
        QM_TRY_VOID(unchanged());
        QM_TRY_VOID(resolve(scratch));
        // Cleared after resolve() succeeded; on an earlier failure the service keeps its pending
        // state.
        service_.pending.reset();
        return recovered(true);
    }

    // Finishes a journal whose receipt already exists. No event is sent and no preference is read
    // or written, which is why the reply reports preferencesRestored as false.
    OfficeResult<json::Value> receiptPath(const std::string& root) {
        if (wordExportUnproven_ && record_.exportRecord) {
            // No holder was prepared and no idle check applies on this path, hence the null holder
            // and the empty checkpoint. When nothing comes back to retain, the ordinary
            // recovering() holder takes over.
            QM_TRY(holder_, NativeExcelExport::retainUnconfirmedWordExport(root, record_.uuid, *record_.exportRecord,
                                                                            scratchPath_, journalDigest_, true, nullptr,
                                                                            control_, {}));
            retainedUnconfirmedExport_ = holder_ != nullptr;
            if (!holder_) {
                QM_TRY(holder_, NativeExcelExport::recovering(root, record_.uuid, *record_.exportRecord,
                                                              NativeOfficeApplication::word, control_));
            }
            QM_TRY_VOID(unchanged());
        }
        QM_TRY_VOID(resolve(parentPath(journal_)));
        service_.pending.reset();
        return recovered(false);
    }

    // Hands the admission a callback that does the last file work. The retained export is
    // validated before and after the input is removed, so a removal that disturbed it is reported
    // as an error.
    OfficeResult<void> resolve(const std::string& scratch) {
        auto afterReceipt = [&]() -> OfficeResult<void> {
            if (wordExportUnproven_ && holder_) QM_TRY_VOID(holder_->validateRetainedArtifact(control_));
            // With a retained unconfirmed export, or without a proof for the input, the input copy
            // stays where it is and the reply says so.
            if (!retainedUnconfirmedExport_ && record_.inputProof) {
                auto removed = record_.inputProof->removeAfterResolution(record_.input, scratch, scratchIdentity_,
                                                                        !active_, control_);
                if (removed) {
                    inputRetained_ = false;
                } else {
                    // A failed removal does not fail the recovery. The path is looked at again:
                    // gone means not retained, while any other result, including an unreadable
                    // folder, counts as retained.
                    auto look = lstatNoFollow(record_.input);
                    inputRetained_ = look || look.error() != ENOENT;
                }
            }
            if (wordExportUnproven_ && holder_) QM_TRY_VOID(holder_->validateRetainedArtifact(control_));
            return {};
        };
        return admission_->resolve(journal_, record_.uuid, record_.application, afterReceipt);
    }

    // Shared by both successful endings. With restored false, an extra field tells the caller that
    // cleanup had been confirmed by an earlier run.
    json::Value recovered(bool restored) const {
        json::Value v = json::Value::object();
        v["state"] = "recovered";
        v["preferencesRestored"] = restored;
        if (!restored) v["cleanupPreviouslyConfirmed"] = true;
        v["documentsOpened"] = std::int64_t{0};
        v["countCredit"] = false;
        v["inputRetained"] = inputRetained_;
        v["copiedPdfRetained"] = copiedPdfRetained_;
        v["retainedUnconfirmedExport"] = retainedUnconfirmedExport_;
        if (eligible_) {
            v["calculationVerified"] = false;
            v["guardCreationReconciled"] = false;
        }
        return v;
    }

    // ---------------------------------------------------------------- checkpoints

    OfficeResult<double> timeout() const {
        // Serves as the cancellation check and as the time limit for one event. 500 ms remaining
        // gives 0.5 seconds, 5000 ms gives the cap of 2.0, so one slow reply cannot use up the
        // whole allowance.
        const NativeOfficeControlState state = control_();
        if (!state.proceeds()) return officeFail(kCancelled, "Recovery control stopped");
        return std::min(static_cast<double>(state.remainingMs) / 1000.0, 2.0);
    }

    // Accepts an item only if this user owns it, its kind and permission bits fit and its path
    // passes isRealPath(). The look does not follow a link, so a link fails the kind test. All
    // refusals share one text.
    static OfficeResult<struct stat> privateItem(const std::string& path, bool directory, bool readOnlyAllowed) {
        constexpr std::string_view kDiffers = "Recovery file ownership or private path differs";
        auto look = lstatNoFollow(path);
        if (!look || look->st_uid != ::getuid()) return officeFail(kUnsupported, kDiffers);
        bool kind;
        if (directory) {
            kind = S_ISDIR(look->st_mode) && (look->st_mode & 0777) == 0700;
        } else if (readOnlyAllowed) {
            // Setting the owner's write bit before comparing lets 0400 pass along with 0600: 0400
            // | 0200 is 0600. The wider mask also refuses set-id and sticky bits, which the other
            // two branches do not look at.
            kind = S_ISREG(look->st_mode) && ((look->st_mode & 07777) | 0200) == 0600;
        } else {
            kind = S_ISREG(look->st_mode) && (look->st_mode & 0777) == 0600;
        }
        if (!kind || !isRealPath(path)) return officeFail(kUnsupported, kDiffers);
        return *look;
    }

    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves
    // absence; a permission error means something runs under that pid. A pid reused by a stranger
    // therefore refuses the recovery and does not let it through.
    OfficeResult<void> ownerAbsent() const {
        if (host_.signalZero(static_cast<pid_t>(record_.ownerPID)) != ESRCH) {
            return officeFail(kUnsupported, "Recovery owner is live or cannot be confirmed absent");
        }
        return {};
    }

    // Compares the files with the baselines taken in recover(): the input proof, the export
    // holder, the input snapshot, then the journal. Parts that do not apply to the record are
    // skipped.
    OfficeResult<void> fileCheckpoint() {
        if (record_.wordProcess && !resolved_ && record_.inputProof) {
            auto look = lstatNoFollow(record_.input);
            if (!look) return officeFail(kUnsupported, "Office recovery input is missing or inaccessible");
            if (!record_.inputProof->matches(*look)) return officeFail(kUnsupported, "Office recovery input proof differs; retained");
        }
        if (holder_) QM_TRY_VOID(holder_->validateRetainedArtifact(control_));
        // Identity is compared for any snapshot. Link count, mode, size and modification time are
        // added only when the record carries an input proof.
        if (inputSnapshot_) {
            auto now = privateItem(record_.input, false, true);
            if (!now || !sameIdentity(*now, *inputSnapshot_)) {
                return officeFail(kUnsupported, "Recovery input changed; journal retained");
            }
            const struct stat& was = *inputSnapshot_;
            if (record_.inputProof &&
                (now->st_nlink != 1 || now->st_mode != was.st_mode || now->st_size != was.st_size ||
                 now->st_mtim.tv_sec != was.st_mtim.tv_sec || now->st_mtim.tv_nsec != was.st_mtim.tv_nsec)) {
                return officeFail(kUnsupported, "Active recovery input changed concurrently; retained");
            }
        }
        constexpr std::string_view kJournalChanged = "Recovery journal changed; retained";
        auto look = privateItem(journal_, false, false);
        if (!look) return officeFail(kUnsupported, kJournalChanged);
        // The bytes come from the descriptor held since the start, while the identity comes from
        // the path. Together they catch both an edit in place and another file moved over the
        // name; either check alone would miss one of them.
        QM_TRY(std::string bytes, readFromStart(journalHandle_.get(), kMaxJournalBytes + 1));
        if (!sameIdentity(*look, journalIdentity_) || look->st_size != journalIdentity_.st_size || bytes != journalBytes_) {
            return officeFail(kUnsupported, kJournalChanged);
        }
        return {};
    }

    // The general checkpoint: control still proceeds, the owner is still absent, the files are as
    // they were. It must pass again right before each irreversible step.
    OfficeResult<void> unchanged() {
        QM_TRY_VOID(timeout());
        QM_TRY_VOID(ownerAbsent());
        return fileCheckpoint();
    }

    // Records with a Word process repeat the whole checkpoint around their events. Others pass
    // here and rely on the calls to unchanged() in the sequences.
    OfficeResult<void> wordChecks() {
        if (!record_.wordProcess) return {};
        return unchanged();
    }

    // Asks the system afresh each time, because Excel can quit and be relaunched between two
    // events. Passes at once for a record without a guard.
    OfficeResult<void> sameRecordedExcelProcess() const {
        if (!record_.excelGuard) return {};
        const auto instances = host_.running(bundleIdentifier(NativeOfficeApplication::excel));
        if (instances.size() != 1 || instances.front().terminated || instances.front().pid != record_.excelGuard->pid ||
            launchBitsOf(instances.front()) != record_.excelGuard->launchBits) {
            return officeFail(kUnsupported, "Excel recovery process changed; journal retained");
        }
        return {};
    }

    // Two comparisons are needed: the identity the channel connected to against the record, then
    // the system's current list against that identity. The second notices a process that ended
    // after the connection was made. Passes at once for a record without a Word process.
    OfficeResult<void> sameOperatorProcess() const {
        if (!record_.wordProcess) return {};
        if (!identity_.pid || !identity_.launchBits || *identity_.pid != record_.wordProcess->pid ||
            *identity_.launchBits != record_.wordProcess->launchBits) {
            return officeFail(kUnsupported, "Word recovery transport process differs");
        }
        const auto instances = host_.running(bundleIdentifier(record_.application));
        if (instances.size() != 1 || instances.front().terminated || instances.front().pid != *identity_.pid ||
            launchBitsOf(instances.front()) != record_.wordProcess->launchBits) {
            return officeFail(kUnsupported, "Word recovery process changed; retained");
        }
        return {};
    }

    // ---------------------------------------------------------------- events

    OfficeResult<AEDesc> direct(std::string_view id, const std::vector<AEItem>& parameters) {
        // Sends one event without any process or file check; callers place those around it. The
        // time limit is worked out anew for each event, so a cancelled run stops before the next
        // send.
        QM_TRY(double seconds, timeout());
        return channel_->send(OfficeAE::code("core"), OfficeAE::code(id), parameters, seconds);
    }

    // The checked form of direct(). The process is compared again after the reply, so an answer
    // from a replaced process is discarded.
    OfficeResult<AEDesc> send(std::string_view id, const std::vector<AEItem>& parameters) {
        QM_TRY_VOID(sameOperatorProcess());
        QM_TRY_VOID(wordChecks());
        QM_TRY(AEDesc reply, direct(id, parameters));
        QM_TRY_VOID(sameOperatorProcess());
        return reply;
    }

    std::string_view documentClass() const {
        return record_.application == NativeOfficeApplication::word ? "docu" : "X141";
    }

    // The null direct object stands for the application itself, so the count covers its top-level
    // objects of the given class.
    static std::vector<AEItem> countOf(std::string_view cls) {
        return {{ae::kDirectObject, AEDesc::null()}, {OfficeAE::code("kocl"), AEDesc::typeCode(OfficeAE::code(cls))}};
    }

    // Succeeds only when the application reports zero open documents; an unclear answer is an
    // error. Eligible records use the one strict Excel count, with the process compared on both
    // sides, while the others may try two forms of the question.
    OfficeResult<void> idle() {
        if (eligible_) {
            QM_TRY_VOID(unchanged());
            QM_TRY_VOID(sameRecordedExcelProcess());
            QM_TRY_VOID(sameOperatorProcess());
            QM_TRY(AEDesc reply, direct("cnte", countOf("X141")));
            QM_TRY_VOID(sameOperatorProcess());
            QM_TRY(std::int32_t n, OfficeAE::strictCount(reply));
            if (n != 0) {
                return officeFail(kUnsupported,
                                  "Excel safety restoration requires zero workbooks; no unknown guard will be adopted or closed");
            }
            return sameRecordedExcelProcess();
        }
        QM_TRY_VOID(sameOperatorProcess());
        QM_TRY_VOID(wordChecks());
        QM_TRY(AEDesc reply, direct("cnte", {{ae::kDirectObject, OfficeAE::objects(documentClass())}}));
        QM_TRY_VOID(sameOperatorProcess());
        // The first form counts through an object specifier. If the reply is not an integer, the
        // count is asked once more by class name, this time through send() with its own checks.
        if (!integerType(reply.type)) {
            QM_TRY(reply, send("cnte", countOf(documentClass())));
        }
        const auto count = integerType(reply.type) ? OfficeAE::longValue(reply) : std::nullopt;
        if (!count || *count != 0) {
            return officeFail(kUnsupported, std::string(applicationName(record_.application)) + " is not confirmed idle");
        }
        return {};
    }

    // Fetches one property with the process compared before and after. The raw reply passes
    // through OfficeAE::preference together with the target value before anyone compares it.
    OfficeResult<AEDesc> read(const PreferenceTriple& p) {
        QM_TRY_VOID(sameOperatorProcess());
        QM_TRY_VOID(wordChecks());
        QM_TRY(AEDesc reply, direct("getd", {{ae::kDirectObject, p.property}}));
        QM_TRY_VOID(sameOperatorProcess());
        return OfficeAE::preference(reply, p.target);
    }

    // With a Word process the read sits between two idle checks, so a document opened meanwhile is
    // noticed. Other records read directly: guardSequence() relies on that while its workbook is
    // still open, when idle() would refuse.
    OfficeResult<AEDesc> current(const PreferenceTriple& p) {
        if (record_.wordProcess) QM_TRY_VOID(idle());
        QM_TRY(AEDesc value, read(p));
        if (record_.wordProcess) QM_TRY_VOID(idle());
        return value;
    }

    // Stricter than current(): idle before and after for every record, and twice on each side with
    // a Word process. Used once Excel must have no workbook open.
    OfficeResult<AEDesc> idleCurrent(const PreferenceTriple& p) {
        QM_TRY_VOID(idle());
        if (record_.wordProcess) QM_TRY_VOID(idle());
        QM_TRY(AEDesc value, read(p));
        QM_TRY_VOID(idle());
        if (record_.wordProcess) QM_TRY_VOID(idle());
        return value;
    }

    // The reply's value is ignored; success here means only that the event was answered. Callers
    // must read the property back to learn whether the value took hold.
    OfficeResult<void> write(const PreferenceTriple& p, const AEDesc& value) {
        QM_TRY_VOID(send("setd", {{ae::kDirectObject, p.property}, {OfficeAE::code("data"), value}}));
        return {};
    }

    // The journal explains two values: the one set for the job and the one before it. With
    // previous 1 and target 3, a current 1 or 3 passes, while 2 means someone else changed it and
    // must not be overwritten.
    static bool either(const AEDesc& v, const PreferenceTriple& p) {
        return OfficeAE::same(v, p.target) || OfficeAE::same(v, p.previous);
    }

    // Both sequences call this after reading all preferences and before their first write, so a
    // refusal for a foreign value happens with nothing claimed. guardSequence() claims twice when
    // it also closes a guard.
    OfficeResult<void> claim() { return admission_->claim(journal_, record_.uuid, record_.application); }

    // ---------------------------------------------------------------- the two sequences

    OfficeResult<std::int32_t> workbooks() {
        QM_TRY(AEDesc reply, direct("cnte", countOf("X141")));
        QM_TRY_VOID(sameOperatorProcess());
        return OfficeAE::strictCount(reply);
    }

    // Proves that the single open workbook is the recorded guard and nothing of the user's. It
    // only reads, and counts workbooks before and after so that one opened during the checks is
    // noticed.
    OfficeResult<void> verifiedGuard() {
        const NativeExcelGuardRecord& guard = *record_.excelGuard;
        QM_TRY_VOID(unchanged());
        QM_TRY_VOID(sameRecordedExcelProcess());
        QM_TRY_VOID(sameOperatorProcess());
        if (record_.wordProcess) QM_TRY_VOID(unchanged());
        QM_TRY(std::int32_t before, workbooks());
        if (before != 1) {
            return officeFail(kUnsupported,
                              "Close the Quillmere target first; guard recovery requires only its confirmed internal blank");
        }
        QM_TRY_VOID(guard.verifyBlank([&](const AEDesc& specifier) {
            return send("getd", {{ae::kDirectObject, specifier}});
        }));
        // Collects each calculation property in canonical form under its code, so the comparison
        // with the recorded tuple does not depend on how Excel typed the replies.
        CalculationTuple read;
        for (std::string_view code : OfficeAE::calculationProperties()) {
            QM_TRY(AEDesc value, send("getd", {{ae::kDirectObject, OfficeAE::property(code, AEDesc::null())}}));
            QM_TRY(read[std::string(code)], OfficeAE::calculationCanonical(value, code));
        }
        if (!guard.calculation || !OfficeAE::calculationMatches(read, *guard.calculation)) {
            return officeFail(kUnsupported, "Excel guard calculation tuple differs; no calculation settings were written");
        }
        QM_TRY_VOID(sameOperatorProcess());
        if (record_.wordProcess) QM_TRY_VOID(unchanged());
        QM_TRY(std::int32_t after, workbooks());
        if (after != 1) return officeFail(kUnsupported, "Excel recovery inventory changed");
        return {};
    }

    // Two stages: if the recorded guard is still open, set the safety values and close it; then,
    // with no workbook open, bring back the previous values. With no guard open the first stage is
    // skipped.
    OfficeResult<void> guardSequence() {
        const NativeExcelGuardRecord& guard = *record_.excelGuard;
        const auto& prefs = record_.preferences;
        QM_TRY_VOID(unchanged());
        QM_TRY_VOID(sameRecordedExcelProcess());
        QM_TRY(AEDesc counted, send("cnte", countOf("X141")));
        QM_TRY(std::int32_t n, OfficeAE::strictCount(counted));
        // One workbook is accepted only if the record says a guard was created or was being closed
        // and its calculation tuple is known. One workbook with any other phase, or two workbooks,
        // ends the run before anything is written.
        const bool guardOpen = n == 1 && (guard.phase == guard_phase::kCreated || guard.phase == guard_phase::kClosing) &&
                               guard.calculation.has_value();
        if (n != 0 && !guardOpen) {
            return officeFail(kUnsupported, "Excel recovery requires zero workbooks or its exact recorded guard alone");
        }
        if (n == 1) {
            QM_TRY_VOID(verifiedGuard());
            QM_TRY_VOID(verifiedGuard());
            // Every preference is read before the claim, so a foreign value in the last one stops
            // the run before the first has been written.
            for (const auto& p : prefs) {
                QM_TRY(AEDesc v, current(p));
                if (!either(v, p)) return officeFail(kUnsupported, kExcelChanged);
            }
            QM_TRY_VOID(claim());
            for (const auto& p : prefs) {
                QM_TRY_VOID(verifiedGuard());
                QM_TRY(AEDesc v, current(p));
                if (!either(v, p)) return officeFail(kUnsupported, kExcelChanged);
                // While the guard is open the target is written, not the previous value: the
                // safety settings must be in force during the close. The previous values return
                // only after Excel reports zero workbooks.
                if (!OfficeAE::same(v, p.target)) QM_TRY_VOID(write(p, p.target));
                QM_TRY(AEDesc back, current(p));
                if (!OfficeAE::same(back, p.target)) {
                    return officeFail(kInaccessible, "Excel safety setup readback failed; guard was not closed");
                }
            }
            // After the last write the guard and all values are checked together once more, since
            // an earlier preference may have changed while later ones were being set.
            QM_TRY_VOID(verifiedGuard());
            for (const auto& p : prefs) {
                QM_TRY(AEDesc v, current(p));
                if (!OfficeAE::same(v, p.target)) {
                    return officeFail(kUnsupported, "Excel safety controls changed before guard close");
                }
            }
            const auto object = guard.object();
            if (!object) return officeFail(kUnsupported, "Confirmed Excel guard reference unavailable");
            // Closes exactly the referenced workbook and answers the save question with no. The
            // code has four characters, so its two trailing spaces belong to it.
            QM_TRY_VOID(send("clos", {{ae::kDirectObject, *object},
                                      {OfficeAE::code("savo"), AEDesc::enumerated(OfficeAE::code("no  "))}}));
        }
        // Confirms that the close really left zero workbooks. The stage below must not begin while
        // one is open.
        QM_TRY_VOID(idle());
        QM_TRY_VOID(idle());
        for (const auto& p : prefs) {
            QM_TRY(AEDesc v, idleCurrent(p));
            if (!either(v, p)) return officeFail(kUnsupported, kExcelChanged);
        }
        QM_TRY_VOID(claim());
        // The order of restoration is fixed here and does not follow the journal. Each entry is
        // found by comparing property descriptors, and the record must contain all three.
        for (std::string_view code : {"1203", "Xaso", "1331"}) {
            const AEDesc property = OfficeAE::property(code, AEDesc::null());
            auto found = std::find_if(prefs.begin(), prefs.end(),
                                      [&](const PreferenceTriple& p) { return OfficeAE::same(p.property, property); });
            if (found == prefs.end()) return officeFail(kUnsupported, "Excel safety preference is missing");
            QM_TRY(AEDesc v, idleCurrent(*found));
            // A value already back at previous needs no write, which lets a run that stopped
            // halfway be repeated: finished entries pass, the rest are written. The readback below
            // applies in both cases.
            if (OfficeAE::same(v, found->previous)) {
                // already as it was
            } else if (OfficeAE::same(v, found->target)) {
                QM_TRY_VOID(idle());
                QM_TRY_VOID(write(*found, found->previous));
                QM_TRY_VOID(idle());
            } else {
                return officeFail(kUnsupported, kExcelChanged);
            }
            QM_TRY(AEDesc back, idleCurrent(*found));
            if (!OfficeAE::same(back, found->previous)) {
                return officeFail(kInaccessible, "Excel safety restoration readback failed");
            }
        }
        // A last pass over the whole record, because each single readback proves its own property
        // only at that moment.
        for (const auto& p : prefs) {
            QM_TRY(AEDesc v, idleCurrent(p));
            if (!OfficeAE::same(v, p.previous)) {
                return officeFail(kInaccessible, "Excel final safety restoration readback failed");
            }
        }
        return idle();
    }

    // Restoration for records without an Excel guard: confirm idle, check all values, claim,
    // settle an unproven export, then write the previous values back and read them again.
    OfficeResult<void> plainSequence(const std::string& root) {
        const auto& prefs = record_.preferences;
        QM_TRY_VOID(idle());
        QM_TRY_VOID(idle());
        for (const auto& p : prefs) {
            QM_TRY(AEDesc v, current(p));
            if (!either(v, p)) return officeFail(kUnsupported, kOfficeChanged);
        }
        QM_TRY_VOID(claim());
        // The export is settled after the claim and before the first preference is written, so a
        // failure here leaves the preferences as they were found.
        if (retainWordExport_ && record_.exportRecord) {
            auto checkpoint = [&]() -> OfficeResult<void> {
                QM_TRY_VOID(unchanged());
                QM_TRY_VOID(idle());
                return idle();
            };
            // Ownership of the prepared holder passes into the call and whatever comes back
            // replaces it. A null result means nothing was retained, and the ordinary recovering()
            // holder is used.
            QM_TRY(holder_, NativeExcelExport::retainUnconfirmedWordExport(root, record_.uuid, *record_.exportRecord,
                                                                            scratchPath_, journalDigest_, false,
                                                                            std::move(holder_), control_, checkpoint));
            retainedUnconfirmedExport_ = holder_ != nullptr;
            if (!holder_) {
                QM_TRY(holder_, NativeExcelExport::recovering(root, record_.uuid, *record_.exportRecord,
                                                              NativeOfficeApplication::word, control_));
            }
            // Settling the export may have taken a while, so files and idleness are established
            // again before any write.
            QM_TRY_VOID(unchanged());
            QM_TRY_VOID(idle());
            QM_TRY_VOID(idle());
        }
        // Undone in reverse: preferences recorded as A, B, C are restored as C, B, A. Files,
        // idleness and the current value are checked again for each one, as the user can act
        // between two events.
        for (auto p = prefs.rbegin(); p != prefs.rend(); ++p) {
            QM_TRY_VOID(unchanged());
            QM_TRY_VOID(idle());
            QM_TRY(AEDesc v, current(*p));
            if (!either(v, *p)) return officeFail(kUnsupported, kOfficeChanged);
            if (!OfficeAE::same(v, p->previous)) QM_TRY_VOID(write(*p, p->previous));
            QM_TRY(AEDesc back, current(*p));
            if (!OfficeAE::same(back, p->previous)) {
                return officeFail(kInaccessible, "Recovery readback failed; journal retained");
            }
        }
        QM_TRY_VOID(idle());
        // Reads the full set once more after the last write; a value that slipped back fails the
        // run while the journal is still unresolved.
        for (const auto& p : prefs) {
            QM_TRY(AEDesc v, current(p));
            if (!OfficeAE::same(v, p.previous)) {
                return officeFail(kInaccessible, "Recovery final readback failed; journal retained");
            }
        }
        return {};
    }

    NativeOfficeLayoutService& service_;
    platform::OfficeHost& host_;
    const NativeOfficeControl& control_;

    std::unique_ptr<NativeOfficeAdmission> admission_;
    files::Fd rootLock_;
    std::string journal_;
    // Stays open for the whole run so that the checkpoints can reread the same file even if its
    // name is moved or replaced.
    files::Fd journalHandle_;
    std::string journalBytes_;
    // Passed to the export retention code in both paths; the checkpoints compare the bytes
    // themselves.
    std::string journalDigest_;
    struct stat journalIdentity_ {};
    struct stat scratchIdentity_ {};
    NativeOfficeRecoveryRecord record_;
    bool resolved_ = false;
    std::optional<struct stat> inputSnapshot_;
    // Null when the record has no export, and again after a confirmed removal. fileCheckpoint()
    // validates it whenever it is set.
    std::unique_ptr<NativeExcelExport> holder_;
    std::unique_ptr<WordAppleEvents> channel_;
    NativeOfficeIdentity identity_;
    std::string scratchPath_;

    bool eligible_ = false;
    bool active_ = true;
    bool wordExportUnproven_ = false;
    bool retainWordExport_ = false;
    bool retainedUnconfirmedExport_ = false;
    // Starts true so that the reply claims removal only after it was confirmed.
    bool inputRetained_ = true;
    bool copiedPdfRetained_ = false;
};

}  // namespace

// ---------------------------------------------------------------- the walk

OfficeResult<WalkEnd> walkRecoveryRoot(std::string_view root, const WalkVisit& visit) {
    // Walks depth first with an explicit stack, calling visit for each entry before descending
    // into it. Streams stay open along the current path, so children are opened relative to their
    // parent and not by full path.
    const std::string top = standardizedPath(root);
    auto opened = openPath(top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* first = opened ? ::fdopendir(opened->get()) : nullptr;
    if (first == nullptr) return WalkEnd::unopened;
    // From here the stream owns the descriptor and closes it. Without the release it would be
    // closed twice; if fdopendir had failed, the wrapper would still own and close it.
    opened->release();
    struct Level {
        DIR* stream;
        std::string path;
    };
    std::vector<Level> stack{{first, top}};
    // Closes whatever streams are left on each early return. Declared after the stack, it is
    // destroyed first, while the levels still exist.
    struct Closer {
        std::vector<Level>& levels;
        ~Closer() {
            for (auto& level : levels) ::closedir(level.stream);
        }
    } closer{stack};
    while (!stack.empty()) {
        Level& level = stack.back();
        // readdir returns null both at the end and on an error; only errno tells them apart, and a
        // value left from an earlier call would make a normal end look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(level.stream);
        if (entry == nullptr) {
            if (errno != 0) return WalkEnd::incomplete;
            ::closedir(level.stream);
            // Popped right after its stream is closed, so that the closer does not close it a
            // second time.
            stack.pop_back();
            continue;
        }
        const std::string name(entry->d_name, ::strnlen(entry->d_name, sizeof entry->d_name));
        if (name == "." || name == "..") continue;
        auto look = statAt(::dirfd(level.stream), name);
        // An entry that disappears between listing and inspection ends the walk with an error and
        // is not skipped.
        if (!look) return err(passedOn(io::Error::os(look.error())));
        const std::string path = child_location(level.path, name);
        QM_TRY(bool stop, visit(path, name, *look));
        if (stop) return WalkEnd::stopped;
        if (!S_ISDIR(look->st_mode)) continue;
        // Too deep, or a folder that cannot be opened, is reported as incomplete. Callers must not
        // take such a walk as proof that no journal exists.
        if (stack.size() >= kMaxWalkDepth) return WalkEnd::incomplete;
        auto child = openAt(::dirfd(level.stream), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* stream = child ? ::fdopendir(child->get()) : nullptr;
        if (stream == nullptr) return WalkEnd::incomplete;
        child->release();
        // The push may move the vector's storage, so the reference taken at the top of the loop is
        // invalid afterwards; the next turn fetches it again.
        stack.push_back({stream, path});
    }
    return WalkEnd::complete;
}

// Answers whether any journal is left, so it stops at the first one, unlike recover(), which needs
// the full count. An empty result is returned only after a complete walk.
OfficeResult<std::optional<std::string>> NativeOfficeLayoutService::priorJournal() const {
    std::size_t entries = 0;
    std::optional<std::string> found;
    QM_TRY(WalkEnd end, walkRecoveryRoot(recoveryRoot, [&](const std::string& path, std::string_view name,
                                                           const struct stat& st) -> OfficeResult<bool> {
        if (++entries > kMaxRecoveryWalkEntries) {
            return officeFail(kResourceLimit, "Office recovery inspection limit reached");
        }
        if (S_ISLNK(st.st_mode)) return officeFail(kUnsupported, "Office recovery root contains a symbolic link");
        if (name == kJournalName) found = path;
        return found.has_value();
    }));
    if (end == WalkEnd::unopened) return officeFail(kInaccessible, "Office recovery root cannot be inspected");
    if (end == WalkEnd::incomplete) return officeFail(kInaccessible, "Office recovery inspection is incomplete");
    return found;
}

// Entry point for the recovery. It refuses without the caller's confirmation, and it does not wait
// for a running Office operation but answers at once.
std::string NativeOfficeLayoutService::recoverIdlePreferences(bool quiescenceConfirmed,
                                                              const NativeOfficeControl& control) {
    if (!quiescenceConfirmed) {
        return failed(kUnsupported, "Confirm the outstanding Office prompt was cancelled before recovery");
    }
    std::unique_lock<std::mutex> held(lock, std::try_to_lock);
    if (!held.owns_lock()) return failed(kUnsupported, "Another Office operation is active");
    // The temporary run is destroyed at the end of this statement, before the service lock is
    // released, so no other operation can start while it still holds resources.
    return IdleRecovery(*this, officeHost(), control).run();
}

}  // namespace quillmere::production
