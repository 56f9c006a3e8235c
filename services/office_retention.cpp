// Export recovery and the retention of unconfirmed Word exports.
#include "services/office_retention.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/json.h"
#include "services/native_office.h"

namespace quillmere::production {
namespace {

using namespace status_word;
using Export = NativeExcelExport;
constexpr auto kWord = NativeOfficeApplication::word;

constexpr std::string_view kUnknownRequest = "Unknown Word retention request";
constexpr std::string_view kIntentDiffers = "Unconfirmed Word retention intent differs; keep recovery pending";
constexpr std::string_view kAmbiguous = "Unconfirmed Word export is missing or ambiguous; retain all recovery files";
constexpr std::string_view kIntentChanged = "Word retention intent is incomplete or changed; retain all recovery files";

// Changes only ASCII a to z, whatever the locale: "ab-1f" becomes "AB-1F". The intent's request id
// is written and compared through it, so the caller's letter case does not matter.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A scratch folder directly in the recovery root with the scratch prefix.
bool ownedScratch(std::string_view recoveryRoot, std::string_view scratch) {
    // A test on the path text alone; openScratch examines the directory itself. With the root
    // "/r", a prefixed folder "/r/x" passes but "/r/a/x" does not, because its parent is "/r/a". A
    // name shorter than the prefix simply does not match.
    const std::string s = standardizedPath(scratch);
    return parentPath(s) == standardizedPath(recoveryRoot) &&
           lastComponent(s).substr(0, kScratchPrefix.size()) == kScratchPrefix;
}

OfficeResult<OpenDirectory> openScratch(std::string_view scratch) {
    return openPrivateDirectory(standardizedPath(scratch),
                                DirectoryTexts{"Word export requires a private owned directory",
                                               "Word export directory cannot be opened",
                                               "Word export directory changed while opening"});
}

// Only ENOENT means absent. Any other error is a failure, since taking an unreadable name for a
// missing one could make the callers conclude that there is nothing to keep.
OfficeResult<bool> exists(int dirfd, std::string_view name) {
    auto look = statAt(dirfd, name);
    if (look) return true;
    if (look.error() == ENOENT) return false;
    return officeFail(kInaccessible, "Word retention namespace cannot be inspected");
}

// The lower bound is tested before the cast, so a negative size cannot turn into a huge unsigned
// one. An empty intent is refused as well.
bool intentFile(const struct stat& st) {
    return isPrivateFile(st) && st.st_size >= 1 && static_cast<std::uint64_t>(st.st_size) <= kMaxRetentionIntentBytes;
}

// The three names of a retention.
struct Places {
    // Normal progress is the folder alone, then folder and intent, then scratch and intent after
    // the move. An artifact in both places, or an intent with no artifact, is ambiguous, and
    // callers refuse it.
    bool inFolder = false;
    bool inScratch = false;
    bool intent = false;
};

// Three separate looks, not one atomic view. Code that acts on the result therefore validates the
// files again before and after moving anything.
OfficeResult<Places> places(const Export& exported, int scratchFd) {
    Places p;
    QM_TRY(p.inFolder, exists(exported.rootHandle.get(), lastComponent(exported.url)));
    QM_TRY(p.inScratch, exists(scratchFd, kRetainedExportName));
    QM_TRY(p.intent, exists(scratchFd, kRetentionIntentName));
    return p;
}

std::string reviewMessage(std::string_view word, std::string_view name) {
    const std::string w(word);
    return w + " export completion or identity is unconfirmed. Review and remove generated " + std::string(name) +
           " in the " + w + " Exports folder, then retry confirmed idle recovery. Unproved files are never removed automatically.";
}

}  // namespace

// Reads by position, so the descriptor's offset stays where it is and the same intent can be read
// again later. Callers pass the limit plus one: a file that has outgrown the limit then returns
// more bytes than allowed instead of looking complete.
OfficeResult<std::string> readFromStart(int fd, std::size_t cap) {
    std::string out(cap, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(passedOn(io::Error::last_os()));
        // The end of the file before the cap is normal; the result is cut to what was read.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

// The result is empty for any defect, without telling which. The returned proof is still raw JSON,
// and the caller has to pass it through recoveryProof before using it.
std::optional<json::Value> retentionIntentProof(std::string_view bytes, std::string_view requestID,
                                                std::string_view journalSHA256) {
    if (bytes.empty() || bytes.size() > kMaxRetentionIntentBytes) return std::nullopt;
    auto parsed = json::parse(bytes, json::Limits{.max_bytes = kMaxRetentionIntentBytes, .recursion_limit = 8});
    // The exact key check comes first because the lines below dereference all four members without
    // testing them.
    if (!parsed || !hasExactKeys(*parsed, {"journalSHA256", "proof", "requestId", "version"})) return std::nullopt;
    const json::Value& v = *parsed;
    const auto version = jsonSigned(*v.get("version"), 1, 1);
    const json::Value& id = *v.get("requestId");
    const json::Value& digest = *v.get("journalSHA256");
    // The digest ties the intent to one exact journal content: an intent written for the same
    // request but other journal bytes is refused.
    if (!version || !v.get("version")->is_integer() || id.as_string() == nullptr || *id.as_string() != upper(requestID) ||
        digest.as_string() == nullptr || *digest.as_string() != journalSHA256) {
        return std::nullopt;
    }
    return *v.get("proof");
}

// ---------------------------------------------------------------- export recovery

OfficeResult<std::unique_ptr<Export>> Export::recovering(std::string_view recoveryRoot, std::string_view requestID,
                                                         const json::Value& record, Application application,
                                                         const NativeOfficeControl& control) {
    // The record may hold no proof. That is acceptable only if the artifact turns out to be gone;
    // a file found without a matching proof is left in place with a message for the user.
    QM_TRY(std::optional<Proof> proved, recoveryProof(record, requestID, application));
    QM_TRY(std::unique_ptr<Export> exported, create(recoveryRoot, requestID, application, true));
    const std::string word(applicationName(application));
    const std::string name = lastComponent(exported->url);
    auto look = statAt(exported->rootHandle.get(), name);
    if (!look) {
        // Absence is a result of its own, marked on the export, and no descriptor is held. Only
        // ENOENT leads there.
        if (look.error() != ENOENT) return officeFail(kInaccessible, word + " recovery artifact cannot be inspected");
        exported->recoveryAbsence = true;
        return exported;
    }
    if (!proved || !proved->matches(*look)) return officeFail(kUnsupported, reviewMessage(word, name));
    // The name was checked before this open and could be replaced in between, so the open
    // descriptor is compared with the proof again. O_NOFOLLOW refuses a link, and O_NONBLOCK keeps
    // a FIFO under that name from hanging the open.
    auto opened = openAt(exported->rootHandle.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened) return officeFail(kInaccessible, word + " recovery artifact cannot be opened");
    files::Fd file = std::move(opened).value();
    const std::string changed = word + " recovery artifact changed; retain its journal";
    auto held = statFd(file.get());
    if (!held || !proved->matches(*held)) return officeFail(kUnsupported, changed);
    QM_TRY(std::string digest, exported->hash(file.get(), static_cast<std::uint64_t>(proved->bytes), control));
    // Hashing takes time, so both the descriptor and the name are compared afterwards: the first
    // shows a file altered meanwhile, the second a name that now leads to another file.
    auto heldAgain = statFd(file.get());
    auto there = statAt(exported->rootHandle.get(), name);
    if (digest != proved->sha256 || !heldAgain || !there || !proved->matches(*heldAgain) || !proved->matches(*there)) {
        return officeFail(kUnsupported, changed);
    }
    exported->proof = proved;
    // The descriptor stays with the export so that later steps refer to the very file that was
    // hashed.
    exported->retained = std::move(file);
    return exported;
}

// The cheap counterpart of recovering: it compares metadata only and neither opens nor hashes the
// file, so true does not promise that recovering will succeed. A missing artifact is eligible; a
// present one needs a matching proof.
OfficeResult<bool> Export::recoveryEligible(std::string_view recoveryRoot, std::string_view requestID,
                                            const json::Value& record, Application application) {
    QM_TRY(std::optional<Proof> proved, recoveryProof(record, requestID, application));
    QM_TRY(std::unique_ptr<Export> exported, create(recoveryRoot, requestID, application, true));
    auto look = statAt(exported->rootHandle.get(), lastComponent(exported->url));
    if (!look) {
        if (look.error() == ENOENT) return true;
        return officeFail(kInaccessible, std::string(applicationName(application)) + " recovery metadata unavailable");
    }
    return proved && proved->matches(*look);
}

// ---------------------------------------------------------------- Word retention

OfficeResult<bool> Export::unconfirmedWordRetentionEligible(std::string_view recoveryRoot, std::string_view requestID,
                                                            const json::Value& record, std::string_view scratch) {
    // This route is only for records without an export proof; with one, the answer is false. Like
    // recoveryEligible it judges by metadata and changes nothing.
    QM_TRY(std::optional<Proof> proved, recoveryProof(record, requestID, kWord));
    if (proved || !ownedScratch(recoveryRoot, scratch)) return false;
    QM_TRY(std::unique_ptr<Export> exported, create(recoveryRoot, requestID, kWord, true));
    QM_TRY(OpenDirectory dir, openScratch(scratch));
    QM_TRY(Places p, places(*exported, dir.fd.get()));
    // Nothing under any of the three names counts as eligible, since there is nothing left to
    // move.
    if (!p.inFolder && !p.inScratch && !p.intent) return true;
    // The first test refuses an artifact in both places and an intent without an artifact. After
    // it exactly one place is left, so the second refuses an artifact in the scratch folder that
    // has no intent to vouch for it.
    if (p.inFolder == p.inScratch || !(p.intent || p.inFolder)) return false;
    auto artifact = p.inFolder ? statAt(exported->rootHandle.get(), lastComponent(exported->url))
                               : statAt(dir.fd.get(), kRetainedExportName);
    // A link count of 1 rules out a second hard link to the same data. The mask 07777 includes the
    // set-id and sticky bits, so 0644 passes but 04644 does not.
    const bool artifactHolds = artifact && artifact->st_uid == ::getuid() && artifact->st_nlink == 1 &&
                               S_ISREG(artifact->st_mode) &&
                               ((artifact->st_mode & 07777) == 0644 || (artifact->st_mode & 07777) == 0600) &&
                               static_cast<std::uint64_t>(artifact->st_size) <= kMaxPdfBytes;
    if (!artifactHolds) return false;
    // Only the metadata of the intent is checked here; its content is read and compared in
    // retainUnconfirmedWordExport.
    if (p.intent) {
        auto intent = statAt(dir.fd.get(), kRetentionIntentName);
        if (!intent || !intentFile(*intent)) return false;
    }
    return true;
}

// Captures the artifact ahead of the retention, so that its proof exists before the move is asked
// for. The export it returns is meant for the `prepared` parameter of retainUnconfirmedWordExport.
OfficeResult<std::unique_ptr<Export>> Export::prepareUnconfirmedWordExport(std::string_view recoveryRoot,
                                                                           std::string_view requestID,
                                                                           const json::Value& record,
                                                                           std::string_view scratch,
                                                                           const NativeOfficeControl& control) {
    QM_TRY(std::optional<Proof> proved, recoveryProof(record, requestID, kWord));
    if (proved || !ownedScratch(recoveryRoot, scratch)) return officeFail(kUnsupported, kUnknownRequest);
    QM_TRY(std::unique_ptr<Export> exported, create(recoveryRoot, requestID, kWord, true));
    QM_TRY(OpenDirectory dir, openScratch(scratch));
    QM_TRY(bool intent, exists(dir.fd.get(), kRetentionIntentName));
    QM_TRY(bool retained, exists(dir.fd.get(), kRetainedExportName));
    // A null pointer as a success: a retention has already begun, and its state is read from disk
    // by retainUnconfirmedWordExport, which accepts a null `prepared`.
    if (intent || retained) return std::unique_ptr<Export>{};
    exported->unconfirmedWordOnly = true;
    QM_TRY(bool present, exists(exported->rootHandle.get(), lastComponent(exported->url)));
    if (present) {
        QM_TRY_VOID(exported->captureArtifact(control));
        return exported;
    }
    // With no artifact the export is marked as absent. retainUnconfirmedWordExport refuses such an
    // export as `prepared`, so callers must not hand it on.
    exported->recoveryAbsence = true;
    QM_TRY_VOID(exported->validateRetainedArtifact(control));
    return exported;
}

// Moves the artifact into the scratch folder in steps that can be resumed: first an intent with
// the proof is made durable, then the file is renamed. A run that finds intent and folder copy
// goes on with the move; one that finds intent and scratch copy only validates. A null result
// means that there was nothing to retain.
OfficeResult<std::unique_ptr<Export>> Export::retainUnconfirmedWordExport(
    std::string_view recoveryRoot, std::string_view requestID, const json::Value& record, std::string_view scratch,
    std::string_view journalSHA256, bool alreadyRetainedOnly, std::unique_ptr<Export> prepared,
    const NativeOfficeControl& control, const Checkpoint& checkpoint) {
    QM_TRY(std::optional<Proof> proved, recoveryProof(record, requestID, kWord));
    if (proved || !isSha256Text(journalSHA256) || !ownedScratch(recoveryRoot, scratch)) {
        return officeFail(kUnsupported, kIntentDiffers);
    }
    // An empty checkpoint lets the work go on. It runs before a new intent is made and again
    // before the move, and its failure stops the step that follows.
    auto runCheckpoint = [&]() -> OfficeResult<void> {
        if (checkpoint) return checkpoint();
        return {};
    };

    std::unique_ptr<Export> exported;
    if (prepared) {
        // A prepared export has to belong to the same root and request, must hold a real artifact
        // and must not have been through a retention already.
        if (prepared->application != kWord || prepared->recoveryRoot != standardizedPath(recoveryRoot) ||
            prepared->intent != intentFor(requestID, kWord) || prepared->recoveryAbsence || prepared->wordRetention) {
            return officeFail(kUnsupported, "Prepared Word retention identity differs");
        }
        QM_TRY_VOID(prepared->validateRetainedArtifact(control));
        exported = std::move(prepared);
    } else {
        QM_TRY(exported, create(recoveryRoot, requestID, kWord, true));
    }
    exported->unconfirmedWordOnly = true;
    QM_TRY(OpenDirectory dir, openScratch(scratch));
    const int scratchFd = dir.fd.get();
    const std::string name = lastComponent(exported->url);

    QM_TRY(Places p, places(*exported, scratchFd));
    if (!p.inFolder && !p.inScratch && !p.intent) return std::unique_ptr<Export>{};
    if (p.inFolder == p.inScratch) return officeFail(kUnsupported, kAmbiguous);

    files::Fd intentFd;
    std::string intentBytes;
    Proof intentProof;
    if (p.intent) {
        auto opened = openAt(scratchFd, kRetentionIntentName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (!opened) return officeFail(kInaccessible, "Word retention intent cannot be opened");
        intentFd = std::move(opened).value();
        auto st = statFd(intentFd.get());
        if (!st || !intentFile(*st)) return officeFail(kUnsupported, kIntentChanged);
        QM_TRY(intentBytes, readFromStart(intentFd.get(), kMaxRetentionIntentBytes + 1));
        // The size from the descriptor must equal the bytes read, so a file that grew or shrank
        // between the two calls is refused.
        if (intentBytes.size() != static_cast<std::size_t>(st->st_size)) return officeFail(kUnsupported, kIntentChanged);
        auto proofValue = retentionIntentProof(intentBytes, requestID, journalSHA256);
        if (!proofValue) return officeFail(kUnsupported, kIntentChanged);
        // The proof is placed beside a freshly built "intent" member to form a record like the
        // journal's, so that recoveryProof applies the same checks to it.
        json::Value object = json::Value::object();
        object["intent"] = exported->journalObject()["intent"];
        object["proof"] = *proofValue;
        QM_TRY(std::optional<Proof> fromIntent, recoveryProof(object, requestID, kWord));
        if (!fromIntent) return officeFail(kUnsupported, kIntentChanged);
        intentProof = *fromIntent;
    } else {
        // Without an intent only an artifact still in the export folder can be taken on. With
        // alreadyRetainedOnly the caller expects a finished retention, so no new intent is
        // created.
        if (!p.inFolder || alreadyRetainedOnly) {
            return officeFail(kUnsupported, "Unconfirmed Word retained artifact has no durable intent");
        }
        QM_TRY_VOID(runCheckpoint());
        // A proof from the preparation is reused; otherwise the artifact is captured now.
        if (exported->proof) {
            intentProof = *exported->proof;
        } else {
            QM_TRY(intentProof, exported->captureArtifact(control));
        }
        json::Value intent = json::Value::object();
        intent["journalSHA256"] = std::string(journalSHA256);
        intent["proof"] = intentProof.journalValue();
        intent["requestId"] = upper(requestID);
        intent["version"] = std::int64_t{1};
        auto encoded = NativeOfficeLayoutService::encode(intent);
        if (!encoded) return officeFail(kUnsupported, "Office response encoding failed");
        intentBytes = std::move(*encoded);
        // O_EXCL makes the call fail if the name has appeared since the look above, so an existing
        // intent is never overwritten.
        auto created = openAt(scratchFd, kRetentionIntentName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (!created) return officeFail(kUnsupported, "Word retention destination already exists; preserve it");
        intentFd = std::move(created).value();
        if (auto wrote = files::write_all(intentFd.get(), intentBytes); !wrote) return err(passedOn(wrote.error()));
        // The file's sync covers its content, the folder's sync its name. Both have to succeed
        // before the move, or a crash could leave a moved artifact with no intent.
        if (::fsync(intentFd.get()) != 0 || ::fsync(scratchFd) != 0) {
            return officeFail(kInaccessible, "Word retention intent durability is unconfirmed");
        }
    }

    // Matters when a prepared export meets an intent found on disk: both must describe the same
    // file.
    if (exported->proof && *exported->proof != intentProof) {
        return officeFail(kUnsupported, "Prepared Word artifact differs from retention intent");
    }
    auto retention = std::make_shared<WordRetention>();
    retention->scratch = standardizedPath(scratch);
    // The descriptor changes owner but is not closed, so the number in scratchFd stays valid for
    // the rest of the function.
    retention->directory = std::move(dir.fd);
    retention->identity = dir.st;
    retention->intent = std::move(intentFd);
    retention->bytes = intentBytes;
    // Attached before the validation below, because validateWordRetention refuses an export
    // without it.
    exported->wordRetention = retention;

    // Opened where it was found. The proof is taken from the intent and not computed anew, so the
    // file has to match what was recorded.
    if (!exported->retained) {
        auto held = p.inFolder ? openAt(exported->rootHandle.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                               : openAt(scratchFd, kRetainedExportName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (!held) return officeFail(kInaccessible, "Unconfirmed Word artifact cannot be held");
        exported->retained = std::move(held).value();
        exported->proof = intentProof;
    }
    QM_TRY_VOID(exported->validateRetainedArtifact(control));
    // Synced again because an intent found on disk may come from a run that stopped before its own
    // sync finished.
    if (::fsync(retention->intent.get()) != 0 || ::fsync(scratchFd) != 0) {
        return officeFail(kInaccessible, "Word retention intent cannot be synced");
    }
    // The move was already done by an earlier run, so a last validation completes it.
    if (p.inScratch) {
        QM_TRY_VOID(exported->validateRetainedArtifact(control));
        return exported;
    }
    if (alreadyRetainedOnly) return officeFail(kUnsupported, "Resolved Word retention location differs");
    QM_TRY_VOID(runCheckpoint());
    // The checkpoint may have taken time, so the files are proved once more directly before the
    // rename.
    QM_TRY_VOID(exported->validateRetainedArtifact(control));
    const std::string target(kRetainedExportName);
    // RENAME_NOREPLACE fails if the target name exists, where a plain rename would silently
    // replace that file. The rename works through the two held directories, not through paths.
    const bool moved = ::renameat2(exported->rootHandle.get(), name.c_str(), scratchFd, target.c_str(), RENAME_NOREPLACE) == 0;
    // Both folders are synced because one loses the entry and the other gains it. If only a sync
    // fails, the file is already in the scratch folder with its intent, and a later call takes the
    // branch for moved artifacts.
    const bool synced = moved && ::fsync(exported->rootHandle.get()) == 0 && ::fsync(scratchFd) == 0;
    if (!synced) return officeFail(kInaccessible, "Word export retention is incomplete; preserve intent and artifact");
    QM_TRY_VOID(exported->validateRetainedArtifact(control));
    return exported;
}

// Proves directory, intent and artifact in turn, and accepts the artifact in either place. The
// same check therefore holds before and after the move.
OfficeResult<void> Export::validateWordRetention(const NativeOfficeControl& control) {
    if (application != kWord || !proof || !retained || !wordRetention) {
        return officeFail(kUnsupported, "Word retention proof unavailable");
    }
    const WordRetention& r = *wordRetention;
    const int scratchFd = r.directory.get();
    // Applied to the path and to the held descriptor: the path shows whether the folder was
    // replaced, the descriptor whether the held one is still private.
    auto privateDir = [&](const ::quillmere::Result<struct stat, int>& st) {
        return st && sameIdentity(*st, r.identity) && isPrivateDirectory(*st);
    };
    auto intentHeld = statFd(r.intent.get());
    auto intentThere = statAt(scratchFd, kRetentionIntentName);
    if (!privateDir(lstatNoFollow(r.scratch)) || !privateDir(statFd(scratchFd)) || !intentHeld ||
        !intentFile(*intentHeld) || !intentThere || !intentFile(*intentThere) ||
        !sameIdentity(*intentHeld, *intentThere)) {
        return officeFail(kUnsupported, "Word retention directory or intent changed; preserve all files");
    }
    QM_TRY(std::string bytes, readFromStart(r.intent.get(), kMaxRetentionIntentBytes + 1));
    // Identity alone would miss an edit made inside the same file, so the content is compared with
    // the bytes kept from the start.
    if (bytes != r.bytes) return officeFail(kUnsupported, "Word retention intent bytes changed");
    QM_TRY(Places p, places(*this, scratchFd));
    if (p.inFolder == p.inScratch) return officeFail(kUnsupported, "Word retention artifact is missing or ambiguous");
    const std::string name = lastComponent(url);
    // The export folder is inspected with the artifact's name while it is still there, and with no
    // name once it has moved.
    QM_TRY_VOID(inspectDirectory(p.inFolder ? std::optional<std::string_view>(name) : std::nullopt));
    // Held file and named file must both match the proof. It runs before and after the hash with
    // the place found earlier, so an artifact moved during the hashing fails the second run.
    auto proved = [&] {
        auto held = statFd(retained.get());
        auto there = p.inFolder ? statAt(rootHandle.get(), name) : statAt(scratchFd, kRetainedExportName);
        return held && there && proof->matches(*held) && proof->matches(*there);
    };
    const std::string_view changed = "Unconfirmed Word artifact changed; preserve its recovery intent";
    if (!proved()) return officeFail(kUnsupported, changed);
    QM_TRY(std::string digest, hash(retained.get(), static_cast<std::uint64_t>(proof->bytes), control));
    if (digest != proof->sha256 || !proved()) return officeFail(kUnsupported, changed);
    return {};
}

}  // namespace quillmere::production
