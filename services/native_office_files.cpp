// Request validation, the recovery root's lock, bounded regular files and
// digests of the native Office service, with the small file helpers the
// admission and export code share.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/codec.h"
#include "base/paths.h"
#include "services/native_office.h"

namespace quillmere::production {

// ---------------------------------------------------------------- errors

NativeOfficeError officeError(std::string_view status, std::string_view reason, bool uncertain) {
    // The origin field keeps its default here; the two passedOn overloads build on this function
    // and then overwrite it.
    NativeOfficeError e;
    e.status = std::string(status);
    e.reason = std::string(reason);
    e.uncertain = uncertain;
    return e;
}

// Wraps the error so a function returning an OfficeResult can hand it back in one return
// statement.
Err<NativeOfficeError> officeFail(std::string_view status, std::string_view reason, bool uncertain) {
    return err(officeError(status, reason, uncertain));
}

NativeOfficeError passedOn(const io::Error& error) {
    // An I/O failure is reported as inaccessible whatever its cause; the cause survives in the
    // reason text, and the origin tells callers that the text came from the I/O layer.
    NativeOfficeError e = officeError(status_word::kInaccessible, error.text());
    e.origin = NativeOfficeError::Origin::Io;
    return e;
}

NativeOfficeError passedOn(const json::Error& error) {
    NativeOfficeError e = officeError(status_word::kInaccessible, error.to_string());
    e.origin = NativeOfficeError::Origin::Json;
    return e;
}

std::optional<NativeOfficeError> stopError(const NativeOfficeControlState& state, const StopTexts& texts) {
    using Kind = NativeOfficeControlState::Kind;
    // An empty result means the work may go on. The acquireRootLock loop and the callback in hash
    // both ask this before each attempt, so a stop is noticed between steps, not in the middle of
    // one.
    switch (state.kind) {
        case Kind::Running:
            // A running state with no time left counts as a timeout, so 0 ms remaining stops the
            // work even before the kind changes to DeadlineExpired.
            if (state.remainingMs > 0) return std::nullopt;
            return officeError(status_word::kTimeout, texts.timeout);
        case Kind::DeadlineExpired: return officeError(status_word::kTimeout, texts.timeout);
        case Kind::Cancelled: return officeError(status_word::kCancelled, texts.cancelled);
        // Stopped leaves the switch and shares the final return, so a kind without its own case
        // would also end as a resource limit instead of being taken for permission to continue.
        case Kind::Stopped: break;
    }
    return officeError(status_word::kResourceLimit, texts.resourceLimit);
}

// ---------------------------------------------------------------- applications

std::string_view bundleIdentifier(NativeOfficeApplication application) {
    return application == NativeOfficeApplication::word ? "com.microsoft.Word" : "com.microsoft.Excel";
}

std::string_view applicationName(NativeOfficeApplication application) {
    return application == NativeOfficeApplication::word ? "Word" : "Excel";
}

std::optional<NativeOfficeApplication> applicationForBundle(std::string_view bundle) {
    // The match is exact and case-sensitive, and these strings must stay equal to the ones
    // bundleIdentifier returns for the two lookups to remain inverses.
    if (bundle == "com.microsoft.Word") return NativeOfficeApplication::word;
    if (bundle == "com.microsoft.Excel") return NativeOfficeApplication::excel;
    return std::nullopt;
}

// ---------------------------------------------------------------- paths

std::string standardizedPath(std::string_view path) {
    // Works on the text alone and never asks the file system, so "link/.." vanishes even where
    // link is a symlink; validate therefore adds realPath checks. Example: "/a/./b/../c//"
    // collects a and b, drops b at "..", then adds c, giving "/a/c".
    const bool absolute = !path.empty() && path.front() == '/';
    // These are views into the argument, so the caller's text must stay alive until the result has
    // been joined.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    // The bound includes path.size() so that the final part is handled too: with no slash left,
    // slash becomes the size and pos moves one past it, which ends the loop.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." already kept in a relative path can't be cancelled by the next one: "../../x"
            // stays as it is, while "a/../x" becomes "x".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // ".." above the root stays at the root
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    // An empty path, or one that cancels itself out such as "a/..", names the current directory.
    if (out.empty()) out = ".";
    return out;
}

std::string parentPath(std::string_view path) {
    std::string p = standardizedPath(path);
    std::size_t slash = p.rfind('/');
    // After standardizing, a path without a slash is a single relative part, so its parent is ".";
    // a slash at index 0 means the parent is the root, as for "/a" or "/" itself.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string lastComponent(std::string_view path) {
    std::string p = standardizedPath(path);
    // The root has no last component. A trailing slash makes no difference elsewhere: "/a/b/"
    // yields "b".
    if (p == "/") return "";
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::optional<std::string> realPath(std::string_view path) {
    std::string p(path);
    // c_str() would end at an embedded NUL and a shorter, different path would be resolved. The
    // stat and open helpers below refuse NUL for the same reason, with EINVAL.
    if (p.find('\0') != std::string::npos) return std::nullopt;
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr) return std::nullopt;
    std::string out(resolved);
    // With a null second argument realpath allocates the result with malloc, so it has to be
    // released with free once copied.
    std::free(resolved);
    return out;
}

// True when the path exists and is already written in its resolved form. An unresolvable path
// gives an empty optional, which equals no text, and "/a/" fails because the resolved form has no
// trailing slash.
bool isRealPath(std::string_view path) { return realPath(path) == path; }

std::string sha256Text(const sha256::Digest& digest) {
    // Lowercase is required: isSha256Text refuses A to F, and digests are compared as plain text.
    return paths::ascii_lower(sha256::to_hex(digest));
}

bool isSha256Text(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ---------------------------------------------------------------- JSON numbers

namespace {

constexpr double kExactFloatBound = 9007199254740992.0;  // 2^53

// The float's value when it is integral and below 2^53 in magnitude.
std::optional<std::int64_t> integralFloat(const json::Value& value) {
    if (!value.is_float()) return std::nullopt;
    const double d = *value.as_f64();
    // The range test is written as a negation so that NaN, for which both comparisons are false,
    // is refused too. The bounds are exclusive because 2^53 + 1 rounds to 2^53, so that value no
    // longer identifies one integer. Thus 3.0 passes as 3 and 3.5 is refused. Checking before the
    // cast matters, since converting an out-of-range double is undefined.
    if (!(d > -kExactFloatBound && d < kExactFloatBound) || std::trunc(d) != d) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<std::int64_t> jsonSigned(const json::Value& value, std::int64_t min, std::int64_t max) {
    // A value that is neither integer nor float falls through integralFloat to an empty result, so
    // strings and nulls are refused along with out-of-range numbers. Both min and max are allowed
    // values.
    std::optional<std::int64_t> v = value.is_integer() ? value.as_i64() : integralFloat(value);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> jsonUnsigned(const json::Value& value, std::uint64_t max) {
    std::optional<std::uint64_t> v;
    if (value.is_integer()) {
        v = value.as_u64();
    } else if (auto f = integralFloat(value); f && *f >= 0) {
        v = static_cast<std::uint64_t>(*f);
    }
    if (!v || *v > max) return std::nullopt;
    return v;
}

std::optional<std::string> strictBase64(std::string_view text, std::size_t maxChars) {
    // The cap counts encoded characters, not decoded bytes, and is tested first so that oversized
    // text is never decoded.
    if (text.size() > maxChars) return std::nullopt;
    for (char c : text) {
        // Refusing whitespace here keeps the outcome independent of whether the decoder would skip
        // it.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') return std::nullopt;
    }
    auto decoded = codec::base64_decode(text);
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
}

void putFileProof(json::Value& object, const FileProofFields& fields) {
    // These six key names are the format that readFileProof looks up, so a renamed key must change
    // in both functions.
    object["device"] = fields.device;
    object["inode"] = fields.inode;
    object["bytes"] = fields.bytes;
    object["modifiedSeconds"] = fields.seconds;
    object["modifiedNanoseconds"] = fields.nanos;
    object["sha256"] = fields.sha256;
}

std::optional<FileProofFields> readFileProof(const json::Value& object, std::int64_t maxBytes) {
    // Slots follow the order of keys, and the checks below pick members by index, so reordering
    // one list without the other would apply the wrong rule to a field.
    const json::Value* members[6];
    const char* keys[6] = {"device", "inode", "bytes", "modifiedSeconds", "modifiedNanoseconds", "sha256"};
    for (int i = 0; i < 6; ++i) {
        members[i] = object.get(keys[i]);
        // A missing key refuses the whole proof. Extra keys are tolerated here; hasExactKeys is
        // the test for an object that may hold nothing else.
        if (members[i] == nullptr) return std::nullopt;
    }
    const auto device = jsonUnsigned(*members[0], UINT64_MAX);
    const auto inode = jsonUnsigned(*members[1], UINT64_MAX);
    // A size can't be negative and may equal maxBytes. Seconds, by contrast, span the full signed
    // range, because modification times before 1970 are negative.
    const auto bytes = jsonSigned(*members[2], 0, maxBytes);
    const auto seconds = jsonSigned(*members[3], INT64_MIN, INT64_MAX);
    const auto nanos = jsonSigned(*members[4], 0, 999'999'999);
    const std::string* digest = members[5]->as_string();
    // Inode 0 is refused while device 0 is accepted. The null test on digest comes before its
    // dereference and must stay there.
    if (!device || !inode || *inode == 0 || !bytes || !seconds || !nanos || digest == nullptr || !isSha256Text(*digest)) {
        return std::nullopt;
    }
    return FileProofFields{*device, *inode, *bytes, *seconds, *nanos, *digest};
}

bool hasExactKeys(const json::Value& object, std::initializer_list<std::string_view> keys) {
    const auto* members = object.as_object();
    // Equal counts plus every key found means no extra member, provided the listed keys are
    // distinct: listing "a" twice would also match an object holding "a" and "b".
    if (members == nullptr || members->size() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (members->find(key) == members->end()) return false;
    }
    return true;
}

// ---------------------------------------------------------------- stat helpers

bool sameIdentity(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isPrivateFile(const struct stat& st) {
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // 0600; 0400 fails as well as 0644. A link count of 1 means no second name leads to the same
    // file.
    return st.st_uid == ::getuid() && S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 07777) == 0600;
}

bool isPrivateDirectory(const struct stat& st) {
    return st.st_uid == ::getuid() && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700;
}

::quillmere::Result<struct stat, int> lstatNoFollow(std::string_view path) {
    std::string p(path);
    if (p.find('\0') != std::string::npos) return err(EINVAL);
    struct stat st {};
    // lstat describes a symlink itself, not its target, so a link placed at the end of the path
    // fails a later S_ISREG test. Links in earlier directories are still followed.
    if (::lstat(p.c_str(), &st) != 0) return err(errno);
    return st;
}

::quillmere::Result<struct stat, int> statAt(int dirfd, std::string_view name) {
    std::string n(name);
    if (n.find('\0') != std::string::npos) return err(EINVAL);
    struct stat st {};
    // The name is resolved against the open directory, so renaming that directory in the meantime
    // doesn't redirect the lookup. An absolute name would ignore dirfd.
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return err(errno);
    return st;
}

::quillmere::Result<struct stat, int> statFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return err(errno);
    return st;
}

::quillmere::Result<files::Fd, int> openPath(std::string_view path, int flags, mode_t mode) {
    std::string p(path);
    if (p.find('\0') != std::string::npos) return err(EINVAL);
    int fd;
    do {
        fd = ::open(p.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(errno);
    return files::Fd(fd);
}

::quillmere::Result<files::Fd, int> openAt(int dirfd, std::string_view name, int flags, mode_t mode) {
    std::string n(name);
    if (n.find('\0') != std::string::npos) return err(EINVAL);
    int fd;
    do {
        fd = ::openat(dirfd, n.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return err(errno);
    return files::Fd(fd);
}

// ---------------------------------------------------------------- digests

OfficeResult<PieceDigest> digestPieces(int fd, std::uint64_t offset, std::uint64_t limit,
                                       const std::function<OfficeResult<void>()>& before, bool sequential) {
    std::vector<std::uint8_t> buf(kHashChunk);
    sha256::Hasher hasher;
    PieceDigest out;
    // The offset matters for pread alone. In sequential mode reading starts at the descriptor's
    // current position and moves it, so the caller must have positioned it; pread leaves that
    // position untouched.
    std::uint64_t pos = offset;
    for (;;) {
        // Runs before each read, including the one that finds the end, so an error from the
        // callback ends the digest at a chunk boundary.
        if (before) QM_TRY_VOID(before());
        ssize_t n;
        do {
            n = sequential ? ::read(fd, buf.data(), buf.size())
                           : ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return err(passedOn(io::Error::last_os()));
        if (n == 0) break;
        out.bytes += static_cast<std::uint64_t>(n);
        pos += static_cast<std::uint64_t>(n);
        // The chunk that crosses the limit is counted but not hashed. With 4-byte reads and a
        // limit of 10, a 12-byte file ends with bytes 12, longer set and a digest of the first 8,
        // so check longer before using the digest. Exactly 10 bytes is not longer.
        if (out.bytes > limit) {
            out.longer = true;
            break;
        }
        hasher.update(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    }
    out.sha256 = sha256Text(hasher.finish());
    return out;
}

namespace {

// The texts are matched by position to the members of StopTexts, so their order must follow that
// declaration.
constexpr StopTexts kHashStops{"Local Office deadline expired", "Local Office request cancelled",
                               "Local Office resource limit reached"};
constexpr StopTexts kLockStops{"Office ownership deadline expired", "Office ownership wait cancelled",
                               "Office ownership wait stopped"};

// Spreadsheet requests can get this text too, because the checks that use it run before the policy
// kind is examined.
constexpr std::string_view kInvalidRequest = "Invalid local Word request";
constexpr std::string_view kExcelPolicy =
    "Excel supports visible worksheets or one physical named worksheet with saved print areas";
constexpr std::string_view kInvalidPolicy = "Invalid local Word policy";
constexpr std::string_view kPathRules = "Use a unique owned Office copy and fresh PDF in private scratch";
constexpr std::string_view kNotBounded = "Office file is not a bounded regular file";

bool plainAbsolute(std::string_view path) {
    // Runs on the raw request text, before standardizedPath. It looks at the form alone and
    // doesn't check that anything exists.
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos &&
           path.find('\n') == std::string_view::npos;
}

// Not empty, at most 1024 bytes, valid UTF-8 without a Cc or Cf character.
bool sheetName(std::string_view name) {
    // hasControlCharacter also returns true for malformed UTF-8, which is how the encoding gets
    // checked here.
    return !name.empty() && name.size() <= kMaxSheetNameBytes && !hasControlCharacter(name);
}

bool hexRun(std::string_view text, std::size_t at, std::size_t count) {
    // Without this bound a short name would be read past its end; it also guarantees that at never
    // exceeds the size when inputCopyName cuts off the extension.
    if (at + count > text.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// "Quillmere-" + a UUID of either case + "." + one of the extensions.
bool inputCopyName(std::string_view name, NativeOfficeApplication application) {
    constexpr std::string_view kPrefix = "Quillmere-";
    if (name.substr(0, kPrefix.size()) != kPrefix) return false;
    std::string_view rest = name.substr(kPrefix.size());
    static constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
    std::size_t at = 0;
    // Each round consumes one group and, except after the last, its hyphen. The hyphens sit at 8,
    // 13, 18 and 23, so at ends on 36, where the extension must begin.
    for (std::size_t g = 0; g < 5; ++g) {
        if (!hexRun(rest, at, kGroups[g])) return false;
        at += kGroups[g];
        if (g < 4) {
            if (at >= rest.size() || rest[at] != '-') return false;
            ++at;
        }
    }
    // Everything left must equal the extension exactly, dot included, so "….docx.bak" and ".DOCX"
    // are both refused.
    std::string_view extension = rest.substr(at);
    if (application == NativeOfficeApplication::word) return extension == ".doc" || extension == ".docx";
    return extension == ".xlsx";
}

}  // namespace

// ---------------------------------------------------------------- validate

OfficeResult<ValidatedRequest> NativeOfficeLayoutService::validate(const NativeOfficeRequest& request,
                                                                   std::string_view recoveryRoot) {
    using namespace status_word;
    if (!plainAbsolute(request.input) || !plainAbsolute(request.outputPDF) || !plainAbsolute(request.scratch)) {
        return officeFail(kUnsupported, kInvalidRequest);
    }
    // In unsigned arithmetic the subtraction joins two bounds in one test: 0 wraps to the largest
    // value and is refused together with sizes above kMaxPdfBytes, while 1 and kMaxPdfBytes itself
    // pass.
    if (!isSha256Text(request.sourceSHA256) || request.maxPDFBytes - 1 > kMaxPdfBytes - 1) {
        return officeFail(kUnsupported, kInvalidRequest);
    }

    ValidatedRequest out;
    const auto& policy = request.policy;
    if (policy.kind == "spreadsheet") {
        bool supported = false;
        if (policy.sheets) {
            const auto& sheets = *policy.sheets;
            if (sheets.kind == "named") {
                // The order guards the access: names must be present and hold exactly one entry
                // before front() is read.
                supported = sheets.names && sheets.names->size() == 1 && sheetName(sheets.names->front());
            } else if (sheets.kind == "visible") {
                // A visible-sheets policy that also carries names is contradictory, so it is
                // refused instead of the names being ignored.
                supported = !sheets.names;
            }
        }
        supported = supported && policy.printAreas && *policy.printAreas == kSavedPrintAreas;
        if (!supported) return officeFail(kUnsupported, kExcelPolicy);
        out.application = NativeOfficeApplication::excel;
    } else if (policy.kind == "wordCurrentPrintSettings" && !policy.sheets && !policy.printAreas) {
        out.application = NativeOfficeApplication::word;
    } else {
        return officeFail(kUnsupported, kInvalidPolicy);
    }

    out.input = standardizedPath(request.input);
    out.output = standardizedPath(request.outputPDF);
    out.scratch = standardizedPath(request.scratch);
    const std::string root = standardizedPath(recoveryRoot);
    // The scratch path must equal its own resolved form, so the root has to be resolved as well,
    // or a root reached through a symlink would never match as a prefix. If it can't be resolved,
    // the standardized text is used.
    const std::string resolvedRoot = realPath(root).value_or(root);

    const std::string inputName = lastComponent(out.input);
    const std::string outputName = lastComponent(out.output);
    const auto outputExtension = paths::extension(outputName);
    const auto outputLook = lstatNoFollow(out.output);
    // ENOENT is the one answer that proves absence. A dangling symlink is found by lstat and
    // counts as present, and an error such as EACCES leaves the question open, so both refuse the
    // request.
    const bool outputAbsent = !outputLook.ok() && outputLook.error() == ENOENT;
    // The slash in the prefix keeps siblings out: for root "/r", "/r2/x" doesn't match but "/r/x"
    // does. The size test demands a directory below the root. Input and output must lie directly
    // in scratch, whose resolved form equals its text, so no symlink is hidden in that part of
    // either path.
    const bool pathsHold =
        out.scratch.size() > resolvedRoot.size() + 1 &&
        out.scratch.compare(0, resolvedRoot.size() + 1, resolvedRoot + "/") == 0 &&
        realPath(out.scratch) == out.scratch && parentPath(out.input) == out.scratch &&
        parentPath(out.output) == out.scratch && out.input != out.output && outputExtension &&
        *outputExtension == "pdf" && outputAbsent && inputCopyName(inputName, out.application);
    if (!pathsHold) return officeFail(kUnsupported, kPathRules);

    // Comes after the path rules, so a missing or oversized input gets its own status instead of
    // the general path refusal.
    QM_TRY_VOID(regular(out.input, kMaxInputCopyBytes));
    const std::size_t dot = inputName.rfind('.');
    // The prefix "Quillmere-" is 10 characters long and the dot stands at 46, so this takes the 36
    // UUID characters in the case they were written.
    out.nonce = inputName.substr(10, dot - 10);
    return out;
}

// ---------------------------------------------------------------- root lock

OfficeResult<files::Fd> NativeOfficeLayoutService::acquireRootLock(std::string_view recoveryRoot,
                                                                   const NativeOfficeControl& control) {
    using namespace status_word;
    const std::string path = standardizedPath(recoveryRoot) + "/" + std::string(kRootLockName);
    // O_NOFOLLOW refuses a symlink at the lock's own name. Mode 0600 applies when the file is
    // created; an existing file keeps its mode, hence the check that follows.
    auto opened = openPath(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!opened) return officeFail(kInaccessible, "Office ownership lock unavailable");
    files::Fd fd = std::move(opened).value();
    auto st = statFd(fd.get());
    // Tested on the open descriptor, so the file examined is the file that will be locked. Any
    // group or other permission bit is refused: 0600 passes, 0640 doesn't.
    if (!st || st->st_uid != ::getuid() || !S_ISREG(st->st_mode) || (st->st_mode & 077) != 0) {
        return officeFail(kInaccessible, "Office ownership lock identity differs");
    }
    for (;;) {
        // Asked before each attempt, so a request that is already cancelled or out of time doesn't
        // take the lock even when it is free.
        if (auto stop = stopError(control(), kLockStops)) return err(std::move(*stop));
        // The lock belongs to the open file, so it lasts while the returned descriptor stays open;
        // the caller must keep it for as long as it needs ownership.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return officeFail(kInaccessible, "Office ownership could not be confirmed");
        }
        // Polling with a short sleep replaces a blocking flock, which would not consult control
        // while waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---------------------------------------------------------------- regular, hash

OfficeResult<void> NativeOfficeLayoutService::regular(std::string_view path, std::uint64_t cap) {
    auto st = lstatNoFollow(path);
    if (!st) return err(passedOn(io::Error::os(st.error())));
    // A file of exactly cap bytes is accepted. The sign test must precede the cast, which would
    // turn a negative size into a huge one.
    if (!S_ISREG(st->st_mode) || st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > cap) {
        return officeFail(status_word::kResourceLimit, kNotBounded);
    }
    return {};
}

OfficeResult<std::string> NativeOfficeLayoutService::hash(int fd, const NativeOfficeControl& control) {
    auto before = [&]() -> OfficeResult<void> {
        if (auto stop = stopError(control(), kHashStops)) return err(std::move(*stop));
        return {};
    };
    // Reads sequentially with no size limit, from wherever the descriptor stands, so it must be at
    // the start for a whole-file digest and is left at the end on success.
    QM_TRY(PieceDigest digest, digestPieces(fd, 0, UINT64_MAX, before, true));
    return std::move(digest.sha256);
}

bool hasControlCharacter(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int32_t length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT advances i past one code point and sets c negative for an ill-formed sequence,
        // which is reported like a control character.
        U8_NEXT(s, i, length, c);
        if (c < 0) return true;
        const std::int8_t type = u_charType(c);
        // Format characters are invisible, so two names could look alike yet differ; U+200D is
        // caught here, as is a newline through the control class. Empty text returns false, so
        // sheetName tests for emptiness itself.
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
    }
    return false;
}

bool isSheetName(std::string_view name) { return sheetName(name); }

}  // namespace quillmere::production
