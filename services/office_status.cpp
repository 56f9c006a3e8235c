// The admission inspection behind the Office status snapshot: two
// observations of everything the admission looks at, and a state only when
// both agree.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "platform/office_host.h"
#include "services/locations.h"
#include "services/office_admission.h"
#include "services/office_export.h"
#include "services/office_render_service.h"

namespace quillmere::production {
namespace {

using namespace status_word;
using Admission = NativeOfficeAdmission;
using RootMap = std::map<std::string, std::string>;

// Joins device and inode as unsigned decimals, so device 16 and inode 4021 give "16:4021". The
// marker check in inspect builds the same form from the marker's two fields, so the separator and
// number format must stay in step there.
std::string identityText(const struct stat& st) {
    return std::to_string(static_cast<std::uint64_t>(st.st_dev)) + ":" +
           std::to_string(static_cast<std::uint64_t>(st.st_ino));
}

// True for ENOENT alone. Any other lstat failure, such as EACCES, counts as present, so the caller
// goes on to its identity or read step and the trouble surfaces there instead of passing for a
// missing file. A dangling link is present too.
bool absent(std::string_view path) {
    auto look = lstatNoFollow(path);
    return !look && look.error() == ENOENT;
}

json::Value snapshot(std::string_view state, bool canRecover) {
    json::Value v = json::Value::object();
    v["canRecover"] = canRecover;
    v["state"] = std::string(state);
    v["version"] = std::int64_t{1};
    return v;
}

// The existing known roots: path -> "device:inode".
OfficeResult<RootMap> roots(std::string_view base) {
    RootMap out;
    for (const auto& entry : Admission::catalog(base)) {
        // A known root that does not exist is skipped, but one that exists and fails its identity
        // check fails the whole map.
        if (absent(entry.root)) continue;
        QM_TRY(struct stat st, Admission::identity(entry.root, true, true));
        out[entry.root] = identityText(st);
    }
    return out;
}

// Sorted, so two listings of the same journals compare equal whatever order they were found in.
std::vector<std::string> journalTexts(const std::vector<Admission::JournalEntry>& journals) {
    std::vector<std::string> out;
    for (const auto& j : journals) out.push_back(j.label + ":" + j.journal);
    std::sort(out.begin(), out.end());
    return out;
}

// What the first observation saw, for the second one.
struct Observation {
    std::string base;
    struct stat baseIdentity {};
    RootMap roots;
    // No value means there was no marker, which is distinct from a marker file with no bytes.
    std::optional<std::string> marker;
    std::optional<struct stat> shared;
    std::vector<Admission::JournalEntry> journals;
};

// Serves one run: inspect fills first_ while deciding on a state, and finish reads the same things
// again and compares them with it. The control, host and hook are held by reference and must
// outlive the object.
class Inspection {
public:
    Inspection(const NativeOfficeControl& control, const platform::OfficeHost& host, const StepHook& hook)
        : control_(control), host_(host), hook_(hook) {}

    // Turns every error into a snapshot, so callers never see a failure. A native timeout,
    // cancellation or resource limit says nothing about the disk and becomes "unknown"; any other
    // error becomes "operatorReview". Neither allows recovery.
    json::Value run(std::string_view applicationSupport, std::string_view recoveryRoot) {
        auto decided = inspect(applicationSupport, recoveryRoot);
        if (decided) return std::move(decided).value();
        const std::string& status = decided.error().status;
        const bool stop = decided.error().isNative() &&
                          (status == kTimeout || status == kCancelled || status == kResourceLimit);
        return snapshot(stop ? "unknown" : "operatorReview", false);
    }

private:
    void step(std::string_view name) const {
        if (hook_) hook_(name);
    }

    // Even a conflict is reported only after the second observation, since a change in progress
    // could have caused it; finish then answers "unknown" instead.
    OfficeResult<json::Value> review() { return finish("operatorReview", false); }

    OfficeResult<json::Value> inspect(std::string_view applicationSupport, std::string_view recoveryRoot) {
        first_.base = standardizedPath(applicationSupport);
        const std::string root = standardizedPath(recoveryRoot);
        QM_TRY_VOID(Admission::validateRoot(first_.base, root));
        QM_TRY(first_.baseIdentity, Admission::identity(first_.base, true, false));
        const std::string ownLabel = lastComponent(parentPath(root));
        const std::string shared = child_location(first_.base, kCoordinationFolderName);
        const std::string markerPath = child_location(shared, kMarkerName);
        if (!absent(shared)) {
            QM_TRY(struct stat st, Admission::identity(shared, true, true));
            first_.shared = st;
        }
        QM_TRY(first_.roots, roots(first_.base));
        if (!absent(markerPath)) {
            QM_TRY(std::string bytes, Admission::read(markerPath, kMaxMarkerBytes));
            first_.marker = std::move(bytes);
        }
        QM_TRY(first_.journals, Admission::activeJournals(first_.base, control_));
        if (first_.shared) {
            // A coordination folder without its lock file is accepted only while there is no
            // marker.
            const std::string lock = child_location(shared, kOfficeLockName);
            if (absent(lock)) {
                if (first_.marker) return review();
            } else {
                QM_TRY_VOID(Admission::identity(lock, false, false));
            }
        }

        // A journal under another root's label ends in review, and so do two or more under our
        // own. Past these checks there is at most one journal, and it carries our label.
        for (const auto& entry : first_.journals) {
            if (entry.label != ownLabel) return review();
        }
        if (first_.journals.size() >= 2) return review();
        std::optional<std::string> candidate;
        if (first_.journals.size() == 1) candidate = first_.journals.front().journal;

        std::optional<Admission::Marker> marker;
        bool receiptMode = false;
        if (first_.marker) {
            QM_TRY(marker, Admission::decode(*first_.marker));
            auto own = first_.roots.find(root);
            // The marker must name our label and also the device and inode seen for our root. A
            // root folder replaced under the same path has another inode and is refused.
            if (marker->rootID != ownLabel || own == first_.roots.end() ||
                own->second != marker->device + ":" + marker->inode) {
                return review();
            }
            const std::string scratch = child_location(root, marker->scratch);
            const std::string journal = child_location(scratch, kJournalName);
            const std::string receipt = child_location(scratch, receiptName(marker->requestID));
            // With both a journal and a marker, the journal must be at the exact path the marker
            // leads to, with no receipt beside it. With a marker alone, the receipt takes the
            // journal's place as the record to read.
            if (candidate) {
                if (*candidate != journal || !absent(receipt)) return review();
            } else {
                candidate = receipt;
                receiptMode = true;
            }
        }
        if (!candidate) return finish("idle", false);

        QM_TRY(struct stat rootIdentity, Admission::identity(root, true, true));
        const std::string scratch = parentPath(*candidate);
        // The scratch must sit directly in our root, compared by device and inode rather than by
        // path text. A failed look at the parent is a review here, not an error passed on.
        auto parent = Admission::identity(parentPath(scratch), true, true);
        if (!parent || !sameIdentity(*parent, rootIdentity) || !Admission::scratchName(lastComponent(scratch))) {
            return review();
        }
        QM_TRY(struct stat scratchIdentity, Admission::identity(scratch, true, true));

        QM_TRY(std::string bytes, Admission::read(*candidate, kMaxJournalBytes));
        QM_TRY(NativeOfficeRecoveryRecord record, NativeOfficeRecoveryRecord::read(bytes));
        // Marker and record must agree on request, application and owner process before the
        // record's owner is probed.
        if (marker && (marker->requestID != record.uuid ||
                       marker->application != bundleIdentifier(record.application) ||
                       marker->ownerPID != record.ownerPID)) {
            return review();
        }
        QM_TRY(struct stat inputFolder, Admission::identity(parentPath(record.input), true, true));
        if (!sameIdentity(inputFolder, scratchIdentity)) return review();

        // A receipt of version 3 or later skips the input checks. A version 2 receipt, and a
        // journal of any version, must still have its input copy in place.
        if (!(receiptMode && record.version >= 3)) {
            auto input = lstatNoFollow(record.input);
            // The mask keeps the set-id and sticky bits, so 0600 and 0400 pass while 04600 does
            // not. The single-link rule refuses a copy that is also reachable under another name.
            const bool inputHolds = Admission::physicalPathMatches(record.input) && input &&
                                    input->st_uid == ::getuid() && input->st_nlink == 1 && S_ISREG(input->st_mode) &&
                                    ((input->st_mode & 07777) == 0600 || (input->st_mode & 07777) == 0400) &&
                                    static_cast<std::uint64_t>(input->st_size) <= kMaxInputCopyBytes;
            if (!inputHolds) return review();
            if (!receiptMode && record.exportRecord) {
                bool eligible;
                QM_TRY(auto proof, NativeExcelExport::recoveryProof(*record.exportRecord, record.uuid, record.application));
                // A version 6 Word record without a proof takes the retention check; with a proof
                // it takes the ordinary one, as do all other records.
                if (record.version == 6 && record.application == NativeOfficeApplication::word && !proof) {
                    const std::string scratchPath = child_location(root, lastComponent(scratch));
                    QM_TRY(eligible, NativeExcelExport::unconfirmedWordRetentionEligible(root, record.uuid,
                                                                                         *record.exportRecord, scratchPath));
                } else {
                    QM_TRY(eligible, NativeExcelExport::recoveryEligible(root, record.uuid, *record.exportRecord,
                                                                         record.application));
                }
                if (!eligible) return review();
            }
        }

        const int signal = host_.signalZero(static_cast<pid_t>(record.ownerPID));
        step("owner");
        // The record is read again after the probe, because the answer about the owner only counts
        // for the record that named it. Changed bytes give "unknown" at once.
        QM_TRY(std::string again, Admission::read(*candidate, kMaxJournalBytes));
        if (again != bytes) return snapshot("unknown", false);
        // Zero means the owner still exists, so the state is "busy". Only ESRCH shows that it is
        // gone; any other result, such as EPERM, leaves the question open.
        if (signal == 0) return finish("busy", false);
        if (signal != ESRCH) return finish("unknown", false);
        // The only path that offers recovery, and finish can still withdraw it.
        return finish("recoveryRequired", true);
    }

    // The second observation.
    OfficeResult<json::Value> finish(std::string_view state, bool canRecover) {
        // The hook runs before anything is read again, so a change made during it is seen by the
        // comparisons below.
        step("observed");
        QM_TRY_VOID(Admission::running(control_()));
        const json::Value unknown = snapshot("unknown", false);
        QM_TRY(struct stat base, Admission::identity(first_.base, true, false));
        if (!sameIdentity(base, first_.baseIdentity)) return unknown;
        QM_TRY(RootMap rootsAgain, roots(first_.base));
        // Comparing whole maps catches a root that was added, removed or replaced under the same
        // path.
        if (rootsAgain != first_.roots) return unknown;
        const std::string shared = child_location(first_.base, kCoordinationFolderName);
        const std::string markerPath = child_location(shared, kMarkerName);
        if (!absent(markerPath)) {
            QM_TRY(std::string bytes, Admission::read(markerPath, kMaxMarkerBytes));
            // A marker that has appeared since, or whose bytes differ, voids the decision; the
            // next branch covers one that has vanished.
            if (!first_.marker || *first_.marker != bytes) return unknown;
        } else if (first_.marker) {
            return unknown;
        }
        if (!first_.shared) {
            if (!absent(shared)) return unknown;
        } else {
            QM_TRY(struct stat st, Admission::identity(shared, true, true));
            if (!sameIdentity(st, *first_.shared)) return unknown;
        }
        QM_TRY(auto journals, Admission::activeJournals(first_.base, control_));
        if (journalTexts(journals) != journalTexts(first_.journals)) return unknown;
        return snapshot(state, canRecover);
    }

    const NativeOfficeControl& control_;
    const platform::OfficeHost& host_;
    const StepHook& hook_;
    Observation first_;
};

}  // namespace

json::Value NativeOfficeAdmission::inspect(std::string_view applicationSupport, std::string_view recoveryRoot,
                                           const NativeOfficeControl& control, const platform::OfficeHost& host,
                                           const StepHook& hook) {
    return Inspection(control, host, hook).run(applicationSupport, recoveryRoot);
}

std::string NativeOfficeLayoutService::statusSnapshot() {
    if (!sharedOfficeApplicationSupport) return json(snapshot("unavailable", false));
    // A status request does not wait for the service's lock: while another thread holds it, the
    // answer is "busy" and the disk is not inspected.
    std::unique_lock<std::mutex> held(lock, std::try_to_lock);
    if (!held.owns_lock()) return json(snapshot("busy", false));
    const platform::OfficeHost& h = officeHost();
    // The deadline is two seconds after the host's current uptime; running into it is reported as
    // "unknown".
    const NativeOfficeControl control = uptimeControl(h, h.uptime() + std::chrono::seconds(2));
    json::Value v = NativeOfficeAdmission::inspect(*sharedOfficeApplicationSupport, recoveryRoot, control, h);
    // With something pending, an idle disk is not reported as idle. Other states stand, and
    // canRecover needs no change because "idle" already carries false.
    if (pending) {
        const json::Value* state = v.get("state");
        if (state != nullptr && state->as_string() != nullptr && *state->as_string() == "idle") {
            v["state"] = "operatorReview";
        }
    }
    return json(v);
}

}  // namespace quillmere::production
