// The private export folder, capture, copy and removal of exported PDFs.
#include "services/office_export.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/clock.h"
#include "base/paths.h"
#include "base/uuid.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// Checked against the first bytes read during the copy, not at capture: a captured export may
// still be refused later as not a PDF.
constexpr std::string_view kPdfMagic = "%PDF-";
constexpr std::size_t kMaxEntryNameBytes = 1024;
// Ceiling on accepted entries in one listing: inspectDirectory counts matching names and refuses
// the entry that would be the 65th.
constexpr std::size_t kMaxListedEntries = 64;

std::string upper(std::string_view text) {  // ASCII only: UUID digits
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// The same identity, owned, a directory of mode 0700.
bool privateDirectoryOf(const struct stat& st, const struct stat& identity) {
    return sameIdentity(st, identity) && isPrivateDirectory(st);
}

// A control of 2 seconds from now, read off the monotonic clock.
NativeOfficeControl shortDeadline() {
    // Fixed once, when the control is made, so all checks of one validation share the same 2
    // seconds instead of each getting a new span.
    const auto deadline = clock::now() + std::chrono::seconds(2);
    return [deadline] {
        const auto now = clock::now();
        if (now >= deadline) return NativeOfficeControlState::deadlineExpired();
        // duration_cast truncates: with 1.7 s gone this is 300, and with 0.4 ms left it is 0,
        // which the next line reports as expired rather than as running with no time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        if (left <= 0) return NativeOfficeControlState::deadlineExpired();
        return NativeOfficeControlState::running(static_cast<std::uint64_t>(left));
    };
}

}  // namespace

// ---------------------------------------------------------------- proof

json::Value NativeExcelExport::Proof::journalValue() const {
    // recoveryProof reads this form back and demands exactly its six keys, so a member added or
    // renamed here must be changed there too, and journals already written would then be refused.
    json::Value v = json::Value::object();
    putFileProof(v, FileProofFields{device, inode, bytes, modifiedSeconds, modifiedNanoseconds, sha256});
    return v;
}

// Compares metadata only; the content is proved separately by the digest. A file swapped in under
// the same name has another inode, and a rewrite of equal length shows in the modification time.
// Mode and ownership come last, through isPrivateFile.
bool NativeExcelExport::Proof::matches(const struct stat& st) const {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode &&
           static_cast<std::int64_t>(st.st_size) == bytes && static_cast<std::int64_t>(st.st_mtim.tv_sec) == modifiedSeconds &&
           static_cast<std::int64_t>(st.st_mtim.tv_nsec) == modifiedNanoseconds && isPrivateFile(st);
}

// ---------------------------------------------------------------- names

std::string NativeExcelExport::fileName(std::string_view requestID) {
    // Upper-casing makes one request give one name whichever case its identifier arrives in:
    // "ab12" and "AB12" both give "Quillmere-AB12.pdf".
    return "Quillmere-" + upper(requestID) + ".pdf";
}

// recoveryProof rebuilds this map and compares it text by text with the journal. Changing a route
// or the name pattern therefore makes earlier journals unrecognisable, and the differing routes
// keep a Word journal from being accepted for Excel.
std::map<std::string, std::string> NativeExcelExport::intentFor(std::string_view requestID, Application application) {
    return {{"route", application == Application::word ? "word-export-folder-v1" : "excel-export-folder-qa-v1"},
            {"requestId", upper(requestID)},
            {"filename", fileName(requestID)}};
}

// The folder holds at most the one expected file at a time, because inspectDirectory refuses any
// other name. An unresolved export thus blocks new ones of its application.
std::string NativeExcelExport::folderName(Application application) {
    return std::string(applicationName(application)) + " Exports";
}

std::string NativeExcelExport::word() const { return std::string(applicationName(application)); }

// Callers pass `text` with a leading space, since the application's name is put directly in front
// of it. `uncertain` marks failures after which the outcome of a cleanup is not known.
NativeOfficeError NativeExcelExport::fault(std::string_view status, std::string_view text, bool uncertain) const {
    return officeError(status, word() + std::string(text), uncertain);
}

// Destruction closes what the object holds but does not delete the PDF; unlinking happens in
// removeAfterConfirmedOfficeCleanup.
NativeExcelExport::~NativeExcelExport() = default;

// ---------------------------------------------------------------- private directories

OfficeResult<OpenDirectory> openPrivateDirectory(std::string_view path, const DirectoryTexts& texts) {
    // Looks at the path first, opens it, then compares the opened directory with that look. A
    // directory exchanged between the two steps has another identity and fails as `changed`.
    // O_NOFOLLOW covers only the last component, hence the separate isRealPath test.
    auto look = lstatNoFollow(path);
    if (!isRealPath(path) || !look || !isPrivateDirectory(*look)) return officeFail(kUnsupported, texts.notPrivate);
    auto opened = openPath(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (!opened) return officeFail(kInaccessible, texts.cannotOpen);
    OpenDirectory out;
    out.fd = std::move(opened).value();
    auto st = statFd(out.fd.get());
    if (!st || !privateDirectoryOf(*st, *look)) return officeFail(kUnsupported, texts.changed);
    // Callers keep this stat as the reference identity for later comparisons.
    out.st = *st;
    return out;
}

namespace {

DirectoryTexts exportDirectoryTexts(std::string_view word) {
    const std::string w(word);
    // The order matters: not private, cannot be opened, changed while opening.
    return {w + " export requires a private owned directory", w + " export directory cannot be opened",
            w + " export directory changed while opening"};
}

}  // namespace

// ---------------------------------------------------------------- creation

OfficeResult<std::unique_ptr<NativeExcelExport>> NativeExcelExport::create(std::string_view recoveryRoot,
                                                                           std::string_view requestID,
                                                                           Application application, bool recovering) {
    const std::string word(applicationName(application));
    const std::string root = standardizedPath(recoveryRoot);
    // Only the last component is compared here; ownership and mode of the root and of its parent
    // are proved by the two opens below.
    if (lastComponent(root) != kRecoveryRootName) return officeFail(kUnsupported, "Use the fixed Office recovery root");
    const DirectoryTexts texts = exportDirectoryTexts(word);
    QM_TRY(OpenDirectory rootDir, openPrivateDirectory(root, texts));
    const std::string parent = parentPath(root);
    QM_TRY(OpenDirectory parentDir, openPrivateDirectory(parent, texts));

    // The export folder is created beside the recovery root, in the shared parent, not inside it.
    const std::string folder = folderName(application);
    const std::string cannotCreate = word + " export-only folder cannot be created";
    if (auto look = statAt(parentDir.fd.get(), folder); !look) {
        // Recovery expects a folder left by an earlier run, so a missing one is an error there and
        // is not created. For a new export only ENOENT leads on to creation; any other stat
        // failure stops.
        if (recovering || look.error() != ENOENT) return officeFail(kInaccessible, cannotCreate);
        // EEXIST is accepted because another process may have made the folder since the look
        // above. Whoever made it, openPrivateDirectory below still has to prove it owned and
        // private.
        if (::mkdirat(parentDir.fd.get(), folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return officeFail(kInaccessible, cannotCreate);
        }
    }
    const std::string exportRoot = parent + "/" + folder;
    QM_TRY(OpenDirectory exportDir, openPrivateDirectory(exportRoot, texts));

    // mkdirat worked through the parent's descriptor, while the export folder was opened by its
    // path. This check shows that the path still leads to the same parent, so both steps concerned
    // one place.
    auto parentAgain = lstatNoFollow(parent);
    if (!parentAgain || !privateDirectoryOf(*parentAgain, parentDir.st)) {
        return officeFail(kUnsupported, word + " export parent directory changed");
    }

    std::unique_ptr<NativeExcelExport> out(new NativeExcelExport());
    out->application = application;
    out->recoveryRoot = root;
    out->root = exportRoot;
    // From here the folder is known in two ways, by path and by descriptor; inspectDirectory
    // requires both to match rootIdentity.
    out->rootHandle = std::move(exportDir.fd);
    out->rootIdentity = exportDir.st;
    out->url = exportRoot + "/" + fileName(requestID);
    out->intent = intentFor(requestID, application);
    const std::string name = fileName(requestID);
    // A new export needs an empty folder. Recovery also accepts the request's own file, but does
    // not require it: an empty folder passes as well.
    QM_TRY_VOID(out->inspectDirectory(recovering ? std::optional<std::string_view>(name) : std::nullopt));
    return out;
}

// ---------------------------------------------------------------- inspection

OfficeResult<void> NativeExcelExport::inspectDirectory(std::optional<std::string_view> allowing) const {
    // Success means the folder is still the one opened by create and holds nothing but,
    // optionally, the `allowing` name. It does not prove that this file exists; callers find that
    // out by opening it or calling statAt.
    auto look = lstatNoFollow(root);
    auto held = statFd(rootHandle.get());
    if (!isRealPath(root) || !look || !held || !privateDirectoryOf(*look, rootIdentity) ||
        !privateDirectoryOf(*held, rootIdentity)) {
        return err(fault(kUnsupported, " export-only folder identity differs"));
    }
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and
    // rootHandle stays open for later calls.
    const int copy = ::dup(rootHandle.get());
    if (copy < 0) return err(fault(kInaccessible, " export folder cannot be inspected"));
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
        ::close(copy);
        return err(fault(kInaccessible, " export folder cannot be inspected"));
    }
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{stream};

    ::rewinddir(stream);
    std::size_t seen = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is cleared before each call so that a value left by other work in the loop is not read
        // as a listing error.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;
        std::string_view raw(entry->d_name, ::strnlen(entry->d_name, kMaxEntryNameBytes));
        const std::string name = paths::to_utf8_lossy(raw);
        if (name == "." || name == "..") continue;
        // With no allowed name, the first real entry is refused, hidden files included.
        if (!allowing || name != *allowing || seen >= kMaxListedEntries) {
            return err(fault(kUnsupported, " export folder has an unresolved or unknown artifact"));
        }
        ++seen;
    }
    if (errno != 0) return err(fault(kInaccessible, " export folder inspection failed"));
    // The listing came from the descriptor, so the path is compared once more: if the folder was
    // replaced meanwhile, the result would describe a directory no longer found at `root`.
    auto again = lstatNoFollow(root);
    if (!again || !privateDirectoryOf(*again, *held)) {
        return err(fault(kUnsupported, " export-only folder changed during inspection"));
    }
    return {};
}

// ---------------------------------------------------------------- control and hashing

OfficeResult<void> NativeExcelExport::running(const NativeOfficeControl& control) const {
    // Turns the caller's control state into an error with export wording, or success while it is
    // still running. hash passes it to digestPieces as a callback, so a long file can be stopped
    // part way.
    const std::string w = word();
    const std::string timeout = w + " PDF copy deadline expired";
    const std::string cancelled = w + " PDF copy cancelled";
    const std::string stopped = w + " PDF copy resource limit reached";
    if (auto stop = stopError(control(), StopTexts{timeout, cancelled, stopped})) return err(std::move(*stop));
    return {};
}

OfficeResult<std::string> NativeExcelExport::hash(int fd, std::uint64_t bytes, const NativeOfficeControl& control) const {
    QM_TRY(PieceDigest digest, digestPieces(fd, 0, bytes, [&] { return running(control); }));
    // A file longer than `bytes` fails just as a shorter one does; a digest of only the expected
    // first part would hide appended data.
    if (digest.longer || digest.bytes != bytes) return err(fault(kInaccessible, " export bytes changed"));
    return std::move(digest.sha256);
}

// ---------------------------------------------------------------- capture

OfficeResult<NativeExcelExport::Proof> NativeExcelExport::captureArtifact(const NativeOfficeControl& control) {
    // One capture per object: a second is refused until removal has cleared both members.
    if (proof || retained) return err(fault(kUnsupported, " export was already captured"));
    const std::string name = lastComponent(url);
    QM_TRY_VOID(inspectDirectory(name));
    // O_NONBLOCK keeps the open from hanging if the name turns out to be a FIFO; the S_ISREG test
    // below then refuses it.
    auto opened = openAt(rootHandle.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!opened) return err(fault(kInaccessible, " export is unavailable"));
    files::Fd file = std::move(opened).value();

    auto first = statFd(file.get());
    // A link count of 1 means that no second hard link names the same file. The mask 07777
    // includes the set-id and sticky bits, so 04644 is refused although its permission bits are
    // 0644.
    const bool acceptable = first && first->st_uid == ::getuid() && first->st_nlink == 1 && S_ISREG(first->st_mode) &&
                            ((first->st_mode & 07777) == 0644 || (first->st_mode & 07777) == 0600) &&
                            first->st_size >= 0 && static_cast<std::uint64_t>(first->st_size) <= kMaxPdfBytes;
    // Tightens 0644 to 0600 because Proof::matches later requires a private file. If capture fails
    // after this, a retry still accepts the file, as 0600 is one of the two modes allowed.
    if (!acceptable || ::fchmod(file.get(), 0600) != 0) {
        return err(fault(kUnsupported, " export file identity or size differs"));
    }
    // Taken after fchmod, so that the proof describes the file in its final state.
    auto second = statFd(file.get());
    if (!second) return err(fault(kUnsupported, " export file identity or size differs"));

    QM_TRY(std::string digest, hash(file.get(), static_cast<std::uint64_t>(second->st_size), control));
    Proof made;
    made.device = static_cast<std::uint64_t>(second->st_dev);
    made.inode = static_cast<std::uint64_t>(second->st_ino);
    made.bytes = static_cast<std::int64_t>(second->st_size);
    made.modifiedSeconds = static_cast<std::int64_t>(second->st_mtim.tv_sec);
    made.modifiedNanoseconds = static_cast<std::int64_t>(second->st_mtim.tv_nsec);
    made.sha256 = std::move(digest);

    // Hashing takes time, so both the open file and the name in the folder are compared with the
    // proof again. The first reveals a write during hashing, the second a replacement under the
    // same name.
    auto held = statFd(file.get());
    auto there = statAt(rootHandle.get(), name);
    if (!held || !there || !made.matches(*held) || !made.matches(*there)) {
        return err(fault(kInaccessible, " export changed during completion capture"));
    }
    QM_TRY_VOID(inspectDirectory(name));
    // Set together and only after the last check, so a failed capture leaves the object
    // uncaptured. The kept descriptor is what copy, validation and removal compare with the name.
    proof = made;
    retained = std::move(file);
    return made;
}

// ---------------------------------------------------------------- copy

OfficeResult<NativeExcelExport::Proof> NativeExcelExport::copyCompletedExport(std::string_view destination,
                                                                              std::uint64_t maxBytes,
                                                                              const NativeOfficeControl& control) {
    // The unsigned subtraction tests both ends at once: a maxBytes of 0 wraps to the largest value
    // and is refused, kMaxPdfBytes passes, and one more is refused.
    if (unconfirmedWordOnly || wordRetention || !proof || !retained || maxBytes - 1 > kMaxPdfBytes - 1) {
        return officeFail(kUnsupported, "Capture the completed " + word() + " export before copying");
    }
    QM_TRY_VOID(running(control));
    // Fewer than 5 bytes cannot hold the "%PDF-" opening, and an empty export would otherwise pass
    // the loop below without its first chunk being tested.
    if (proof->bytes < static_cast<std::int64_t>(kPdfMagic.size())) return err(fault(kUnsupported, " export is not a PDF"));
    if (maxBytes < static_cast<std::uint64_t>(proof->bytes)) {
        return err(fault(kResourceLimit, " export exceeds its byte limit"));
    }
    const std::string name = lastComponent(url);
    QM_TRY_VOID(inspectDirectory(name));

    // The destination must be absolute, carry the fixed output name and lie in a folder directly
    // under recoveryRoot whose name starts with kScratchPrefix; rfind with position 0 is a prefix
    // test.
    const std::string dir = parentPath(destination);
    const bool owned = standardizedPath(destination) == dir + "/" + std::string(kRenderedPdfName) &&
                       std::string_view(destination).substr(0, 1) == "/" && parentPath(dir) == recoveryRoot &&
                       lastComponent(dir).rfind(kScratchPrefix, 0) == 0;
    if (!owned) return err(fault(kUnsupported, " PDF copy must use the owned render output"));
    QM_TRY(OpenDirectory scratch, openPrivateDirectory(dir, exportDirectoryTexts(word())));

    // Time may have passed since capture, so the source is proved again before the destination is
    // created.
    auto held = statFd(retained.get());
    auto there = statAt(rootHandle.get(), name);
    if (!held || !there || !proof->matches(*held) || !proof->matches(*there)) {
        return officeFail(kInaccessible, "Captured " + word() + " export identity changed");
    }
    const std::uint64_t size = static_cast<std::uint64_t>(held->st_size);

    // O_EXCL refuses an existing name, so nothing is overwritten, and a second copy into the same
    // folder fails while the first output is there. O_RDWR is needed because hash reads the copy
    // back through this descriptor.
    auto created = openAt(scratch.fd.get(), kRenderedPdfName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!created) return err(fault(kInaccessible, " PDF copy destination is not fresh"));
    files::Fd out = std::move(created).value();

    sha256::Hasher hasher;
    QM_TRY_VOID(running(control));
    std::vector<std::uint8_t> buf(kHashChunk);
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t n;
        do {
            // The offset is given explicitly, so the copy starts at byte 0 wherever the shared
            // descriptor stands. EINTR repeats the same read without advancing `copied`.
            n = ::pread(retained.get(), buf.data(), buf.size(), static_cast<off_t>(copied));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return err(passedOn(io::Error::last_os()));
        if (n == 0) break;
        const std::string_view chunk(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        if (copied == 0 && chunk.substr(0, kPdfMagic.size()) != kPdfMagic) {
            return err(fault(kUnsupported, " export is not a PDF"));
        }
        copied += static_cast<std::uint64_t>(n);
        // The proved size already fits maxBytes, so this is reached only if the source grew after
        // its check. It stands before the write, so no byte beyond the limit reaches the output.
        if (copied > maxBytes) return err(fault(kResourceLimit, " export exceeds its byte limit"));
        hasher.update(chunk);
        if (auto written = files::write_all(out.get(), chunk); !written) return err(passedOn(written.error()));
        QM_TRY_VOID(running(control));
    }
    const std::string digest = sha256Text(hasher.finish());
    // The bytes read must equal the captured export in length and digest, and fsync must succeed
    // before the copy is checked.
    if (copied != size || digest != proof->sha256 || ::fsync(out.get()) != 0) {
        return err(fault(kInaccessible, " PDF copy did not complete"));
    }
    // Reads the output back, since the digest above covers the bytes taken from the source, not
    // those that arrived in the file.
    QM_TRY(std::string copyDigest, hash(out.get(), copied, control));
    if (copyDigest != digest) return err(fault(kInaccessible, " PDF copy hash differs"));
    // Hashes the source a second time, to notice content altered behind the read position while
    // the loop was running.
    QM_TRY(std::string sourceDigest, hash(retained.get(), copied, control));
    if (sourceDigest != digest) return err(fault(kInaccessible, " export bytes changed while copying"));

    // Last look at all parties by descriptor and by name: source, output and scratch folder. Equal
    // digests do not show that the names still lead to the files that were hashed.
    auto heldAgain = statFd(retained.get());
    auto thereAgain = statAt(rootHandle.get(), name);
    auto outHeld = statFd(out.get());
    auto outThere = statAt(scratch.fd.get(), kRenderedPdfName);
    auto dirAgain = lstatNoFollow(dir);
    const bool stable = heldAgain && thereAgain && proof->matches(*heldAgain) && proof->matches(*thereAgain) &&
                        outHeld && outThere && sameIdentity(*outHeld, *outThere) && isPrivateFile(*outHeld) &&
                        static_cast<std::uint64_t>(outHeld->st_size) == copied && dirAgain &&
                        privateDirectoryOf(*dirAgain, scratch.st);
    if (!stable) return err(fault(kInaccessible, " PDF changed while copying"));
    QM_TRY_VOID(inspectDirectory(name));
    // The returned proof describes the captured export, not the copy, which has its own inode and
    // modification time.
    return *proof;
}

// ---------------------------------------------------------------- removal and validation

OfficeResult<void> NativeExcelExport::validateRetainedArtifact(const NativeOfficeControl& control) {
    if (wordRetention) return validateWordRetention(control);
    // When recovery established that there is no export, the valid state is an empty folder; a
    // file appearing there is an error.
    if (recoveryAbsence) return inspectDirectory(std::nullopt);
    if (!proof || !retained) return err(fault(kUnsupported, " export completion is unconfirmed"));
    const std::string name = lastComponent(url);
    QM_TRY_VOID(inspectDirectory(name));
    // Run before and after hashing: the first call avoids reading a file already known to differ,
    // the second catches a change made during the read.
    auto proved = [&] {
        auto held = statFd(retained.get());
        auto there = statAt(rootHandle.get(), name);
        return held && there && proof->matches(*held) && proof->matches(*there);
    };
    const NativeOfficeError changed = fault(kUnsupported, " export identity changed; retain its journal");
    if (!proved()) return err(changed);
    QM_TRY(std::string digest, hash(retained.get(), static_cast<std::uint64_t>(proof->bytes), control));
    if (digest != proof->sha256 || !proved()) return err(changed);
    return inspectDirectory(name);
}

OfficeResult<void> NativeExcelExport::removeAfterConfirmedOfficeCleanup(bool confirmed) {
    // Tested before `confirmed`, so even a confirmed cleanup does not delete these exports.
    if (unconfirmedWordOnly || wordRetention) {
        return officeFail(kUnsupported, "Unconfirmed Word exports are retained, never deleted by recovery");
    }
    // Nothing has to be unlinked, only the empty folder confirmed. The flag is then cleared, so a
    // repeated call with no proof held ends in the unconfirmed error below.
    if (confirmed && recoveryAbsence) {
        QM_TRY_VOID(inspectDirectory(std::nullopt));
        recoveryAbsence = false;
        return {};
    }
    if (!confirmed || !proof || !retained) {
        return err(fault(kInaccessible, " export cleanup is unconfirmed; retain its journal", true));
    }
    // The whole file is hashed again within the 2-second control. On a time-out or mismatch the
    // call returns here with the file still in place.
    QM_TRY_VOID(validateRetainedArtifact(shortDeadline()));
    const std::string name = lastComponent(url);
    // unlinkat removes by name, not by descriptor, so the name is compared with the proof once
    // more directly before it, after the time spent on hashing.
    auto held = statFd(retained.get());
    auto there = statAt(rootHandle.get(), name);
    if (!held || !there || !proof->matches(*held) || !proof->matches(*there) ||
        ::unlinkat(rootHandle.get(), name.c_str(), 0) != 0) {
        return err(fault(kInaccessible, " export identity changed; retain its journal", true));
    }
    // Confirms that the folder is empty before the state is cleared; if this fails, proof and
    // descriptor are still held.
    QM_TRY_VOID(inspectDirectory(std::nullopt));
    // Released from its owner first, so that the explicit close is the only one and its error can
    // be reported.
    const int fd = retained.release();
    proof.reset();
    if (::close(fd) != 0) return err(passedOn(io::Error::last_os()));
    return {};
}

// ---------------------------------------------------------------- journal forms

json::Value NativeExcelExport::journalObject() const {
    json::Value v = json::Value::object();
    json::Value intentValue = json::Value::object();
    for (const auto& [key, text] : intent) intentValue[key] = text;
    v["intent"] = std::move(intentValue);
    // The key is present even before capture, as null: recoveryProof requires both keys and reads
    // null as "intended, not yet captured".
    v["proof"] = proof ? proof->journalValue() : json::Value(nullptr);
    return v;
}

OfficeResult<std::optional<NativeExcelExport::Proof>> NativeExcelExport::recoveryProof(const json::Value& exportObject,
                                                                                        std::string_view requestID,
                                                                                        Application application) {
    const std::string word(applicationName(application));
    const std::string unknownIntent = "Unknown " + word + " export recovery intent";
    const std::string unknownProof = "Unknown " + word + " export recovery proof";
    // This also guards the two dereferenced get calls below, which rely on both keys being
    // present.
    if (!hasExactKeys(exportObject, {"intent", "proof"})) return officeFail(kUnsupported, unknownIntent);
    const json::Value& intentValue = *exportObject.get("intent");
    const auto expected = intentFor(requestID, application);
    bool intentHolds = hasExactKeys(intentValue, {"route", "requestId", "filename"});
    // Each text must be a string equal to the one derived from this request and application. Once
    // one differs, intentHolds stays false and the remaining members are not looked up.
    for (const auto& [key, text] : expected) {
        const json::Value* member = intentHolds ? intentValue.get(key) : nullptr;
        intentHolds = intentHolds && member != nullptr && member->as_string() != nullptr && *member->as_string() == text;
    }
    if (!intentHolds) return officeFail(kUnsupported, unknownIntent);

    const json::Value& p = *exportObject.get("proof");
    // Success with an empty optional, distinct from an error: the journal is valid, but no
    // finished export was recorded.
    if (p.is_null()) return std::optional<Proof>{};
    if (!hasExactKeys(p, {"device", "inode", "bytes", "modifiedSeconds", "modifiedNanoseconds", "sha256"})) {
        return officeFail(kUnsupported, unknownProof);
    }
    // The size limit is the one captureArtifact applies, so a journal cannot claim an export
    // larger than capture would accept.
    const auto fields = readFileProof(p, static_cast<std::int64_t>(kMaxPdfBytes));
    if (!fields) return officeFail(kUnsupported, unknownProof);
    return std::optional<Proof>(
        Proof{fields->device, fields->inode, fields->bytes, fields->seconds, fields->nanos, fields->sha256});
}

}  // namespace quillmere::production
