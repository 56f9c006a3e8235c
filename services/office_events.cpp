// The Office event transport: connection, identity, one event, the failure
// mapping and file URLs.
#include "services/office_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/files.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace quillmere::production {
namespace {

using namespace status_word;

// A folder with exactly 100000 entries is still listed; one more fails the listing instead of
// cutting it short.
constexpr std::size_t kMaxFontEntries = 100000;
constexpr std::size_t kMaxFontName = 1024;

std::string name(NativeOfficeApplication application) { return std::string(applicationName(application)); }

// The shortest text that reads back as the same double, with a fraction.
std::string seconds(double value) {
    // Fixed notation can be long: the largest doubles take 309 digits and the smallest about 326
    // characters, so 400 leaves room.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return "0.0";
    std::string text(buffer, end);
    // Whole numbers come out without a point, so 1700000000 becomes "1700000000.0" while 1.5 stays
    // "1.5". The text enters a digest, so its form must stay stable.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
}

struct FontEntry {
    std::string name;  // canonically composed
    // Zero for entries that are not regular files.
    std::uint64_t bytes = 0;
    double modified = 0;
};

// Lists one folder without descending, whatever its entries are. An error on one entry fails the
// whole listing, so a digest is not taken over part of it, and the result is sorted because
// readdir promises no order.
io::Result<std::vector<FontEntry>> listFonts(const std::string& folder) {
    int fd;
    do {
        fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::fail_last_os();
    DIR* stream = ::fdopendir(fd);
    if (stream == nullptr) {
        // errno is saved before close, which may overwrite it. The descriptor still has to be
        // closed here because a failed fdopendir does not take it over.
        const int saved = errno;
        ::close(fd);
        return io::fail_os(saved);
    }
    // From here the stream owns the descriptor and closedir closes both, on every return path; a
    // separate close would close it twice.
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{stream};
    std::vector<FontEntry> out;
    for (;;) {
        // readdir returns nullptr both at the end and on an error, and only errno tells them
        // apart. It is cleared every round because the calls further down may leave it set.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (entry == nullptr) {
            if (errno != 0) return io::fail_last_os();
            break;
        }
        const std::string raw(entry->d_name, ::strnlen(entry->d_name, kMaxFontName));
        if (raw == "." || raw == "..") continue;
        if (out.size() == kMaxFontEntries) return io::fail(io::Error::other("Office font inventory is too large"));
        struct stat st {};
        // Looks the name up relative to the open folder, using the raw bytes because the
        // normalised name may not match the one on disk. A symbolic link is described itself, not
        // its target.
        if (::fstatat(::dirfd(stream), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io::fail_last_os();
        FontEntry font;
        // Composed and decomposed spellings of one name become the same text, so they sort and
        // hash alike.
        font.name = unicode::nfc(paths::to_utf8_lossy(raw));
        font.bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        // A double near 1.7e9 has steps of about 0.24 microseconds, so the nanoseconds are
        // rounded, but equally so each time the same timestamp is read.
        font.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        out.push_back(std::move(font));
    }
    // UTF-8 byte order is code-point order.
    std::sort(out.begin(), out.end(), [](const FontEntry& a, const FontEntry& b) { return a.name < b.name; });
    return out;
}

// Every `what` other than "font" selects the layout identifier. These strings become part of the
// identity that connect returns.
std::string contextFor(NativeOfficeApplication application, std::string_view what) {
    const bool word = application == NativeOfficeApplication::word;
    if (what == "font") return word ? "word-app-font-resource-inventory-v1" : "excel-app-font-resource-inventory-v1";
    return word ? std::string(kWordLayoutPolicyId) : "excel-static-xlsx-visible-worksheets-whole-workbook-v3-guarded";
}

// The slash is included so that path separators stay readable. Explicit ranges keep the answer
// independent of the locale.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- launch bits

std::string launchBitsText(double launchDate) {
    // Sixteen hex digits and the terminator. Zero padding fixes the length and the bits are kept
    // exactly, so 1.0 becomes "3ff0000000000000" and two dates agree only if they are bit for bit
    // equal.
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, std::bit_cast<std::uint64_t>(launchDate));
    return text;
}

std::optional<std::string> launchBitsOf(const platform::RunningOffice& application) {
    if (!application.launchDate) return std::nullopt;
    return launchBitsText(*application.launchDate);
}

// ---------------------------------------------------------------- file URLs

std::string fileURLText(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

AEDesc fileURLDescriptor(std::string_view path) { return AEDesc::scalar(fourCC("furl"), fileURLText(path)); }

std::optional<FileURL> parseFileURL(std::string_view text) {
    constexpr std::string_view kScheme = "file://";
    if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
    std::string_view rest = text.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    FileURL out;
    out.host = std::string(rest.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    for (std::size_t i = slash; i < rest.size(); ++i) {
        // Only a literal '?' or '#' refuses the text; the encoded "%3F" is decoded into the path
        // as '?'.
        if (rest[i] == '?' || rest[i] == '#') return std::nullopt;
        if (rest[i] != '%') {
            out.path += rest[i];
            continue;
        }
        // Both digits must lie inside the text. In "/a%2" the '%' is at index 2 of 4 characters,
        // so 2 + 2 >= 4 refuses it.
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hexDigit(rest[i + 1]);
        const int lo = hexDigit(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.path += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then passes the second one.
        i += 2;
    }
    return out;
}

// ---------------------------------------------------------------- failures

NativeOfficeError WordAppleEvents::transportFailure(std::int32_t code, NativeOfficeApplication application,
                                                   AECode eventClass, AECode eventId) {
    // A missing permission returns before the flags below are set, so it marks neither a missing
    // destination nor an interrupted inventory.
    if (code == ae_result::kNotPermitted) {
        return officeError(kInaccessible, name(application) + " Automation permission is unavailable");
    }
    const bool timedOut = code == ae_result::kTimeout;
    // A timeout and an invalid connection both count as broken, but only the timeout gets the
    // kTimeout status.
    const bool broken = timedOut || code == ae_result::kConnectionInvalid;
    NativeOfficeError e = officeError(timedOut ? kTimeout : kInaccessible,
                                      name(application) + " event failed (" + std::to_string(code) +
                                          "); no dialog was accepted",
                                      broken);
    const bool word = application == NativeOfficeApplication::word;
    e.destinationMissing = word && code == ae_result::kProcessNotFound;
    // Set only when Word's 'core'/'cnte' event breaks off. The same timeout from Excel, or on
    // another Word event, leaves it false.
    e.initialWordInventoryInterrupted = word && broken && eventClass == fourCC("core") && eventId == fourCC("cnte");
    return e;
}

// ---------------------------------------------------------------- the transport

WordAppleEvents::WordAppleEvents(platform::OfficeHost& host, NativeOfficeApplication kind, ConnectTrace trace,
                                 std::optional<platform::RunningOffice> existingProcess)
    : kind(kind), trace(std::move(trace)), existingProcess(std::move(existingProcess)), host_(host) {}

// connect applies this one text to the installed bundle and to the running process, so both are
// held to the same rule.
std::string WordAppleEvents::requirement(NativeOfficeApplication application) {
    return "anchor apple generic and identifier \"" + std::string(bundleIdentifier(application)) +
           "\" and certificate leaf[subject.OU] = \"UBF8T346G9\"";
}

// Reports the milliseconds from `since` until now, so the caller must take `since` afresh before
// each stage or the times add up.
void WordAppleEvents::traced(std::string_view stage, clock::Instant since) const {
    if (!trace) return;
    const auto elapsed = clock::saturating_since(host_.uptime(), since);
    trace(stage, std::chrono::duration<double, std::milli>(elapsed).count());
}

OfficeResult<AEDesc> WordAppleEvents::send(AECode eventClass, AECode eventId, const std::vector<AEItem>& parameters,
                                           double timeoutSeconds) {
    // `application` is set by connect, so an event sent before a successful binding ends here. The
    // process is refreshed because the stored copy describes it as it was when bound.
    if (!application || host_.refreshed(*application).terminated) {
        return officeFail(kInaccessible, name(kind) + " process is unavailable", true);
    }
    platform::OfficeEvent event{eventClass, eventId, flatten(parameters)};
    auto sent = host_.send(application->pid, event, timeoutSeconds);
    if (!sent) return err(transportFailure(sent.error(), kind, eventClass, eventId));
    // A record must read back to the same bytes, so a malformed reply becomes a transport failure
    // with kCorruptReply.
    auto reply = AEDesc::fromData(sent->type, std::move(sent->data));
    if (!reply) return err(transportFailure(ae_result::kCorruptReply, kind, eventClass, eventId));
    // A delivered event can still carry an error number in its reply. It goes through the same
    // mapping as a transport code, so both give the same status and flags.
    auto result = OfficeAE::result(*reply);
    if (!result) return err(transportFailure(result.error(), kind, eventClass, eventId));
    return std::move(result).value();
}

// Builds the text whose digest stands for the font context: identifier, version, system version
// and a fixed label, then for each entry a part like "|Arial.ttf:1024:1700000000.0". A change to
// the separators or the number format changes every digest.
OfficeResult<std::string> WordAppleEvents::fontInventory(std::string_view bundleId, std::string_view version,
                                                         std::string_view osVersion, const std::string& fonts) {
    auto entries = listFonts(fonts);
    if (!entries) return err(passedOn(entries.error()));
    std::string text = std::string(bundleId) + "|" + std::string(version) + "|" + std::string(osVersion) +
                       "|DFonts-resource-inventory";
    for (const auto& font : *entries) {
        text += "|" + font.name + ":" + std::to_string(font.bytes) + ":" + seconds(font.modified);
    }
    return text;
}

// Checks the installation, picks or launches one process, checks that process and then describes
// it. A failure before step 9 leaves `application` as it was; a later one returns an error with
// the process already bound.
OfficeResult<NativeOfficeIdentity> WordAppleEvents::connect(const NativeOfficeControl& control) {
    const std::string app = name(kind);
    const std::string bundleId(bundleIdentifier(kind));

    // 1. The installed application.
    const auto installed = host_.installed(bundleId);
    if (!installed || installed->bundle.empty() || installed->executable.empty()) {
        return officeFail(kUnsupported, "Installed Microsoft " + app + " is unavailable");
    }
    // 2-4. The signature of the installation, before any process is looked at.
    const std::string required = requirement(kind);
    if (host_.compileRequirement(required) != 0) return officeFail(kUnsupported, app + " signature policy unavailable");
    auto since = host_.uptime();
    const std::int32_t made = host_.staticCode(installed->bundle);
    traced("staticValidation", since);
    if (made != 0) {
        return officeFail(kUnsupported, "Installed " + app + " code identity is unavailable (OSStatus " +
                                            std::to_string(made) + ")");
    }
    since = host_.uptime();
    // The stage is traced before its result is judged, here and below, so failed checks are timed
    // too.
    const std::int32_t checked = host_.checkStaticCode(installed->bundle, required);
    traced("staticSignature", since);
    if (checked != 0) {
        return officeFail(kUnsupported, "Installed " + app + " signature is not trusted Microsoft Office (OSStatus " +
                                            std::to_string(checked) + ")");
    }

    // 5-6. One instance: the existing one, the running one, or a launch.
    const auto instances = host_.running(bundleId);
    // With two instances, front() below would pick one by list order alone, so the choice is
    // refused.
    if (instances.size() >= 2) return officeFail(kUnsupported, "Multiple " + app + " instances are active");
    platform::RunningOffice chosen;
    if (existingProcess) {
        // Recovery demands exactly one instance, still alive and with the known pid. This branch
        // does not launch anything, because a new process would not be the one to recover.
        if (instances.size() != 1 || host_.refreshed(*existingProcess).terminated ||
            instances.front().pid != existingProcess->pid) {
            return officeFail(kUnsupported, "Recovery process changed; no launch attempted");
        }
        chosen = *existingProcess;
    } else {
        since = host_.uptime();
        // Only zero or one instance is possible here, so the else branch means that none is
        // running.
        if (instances.size() == 1) {
            chosen = instances.front();
        } else {
            auto launched = host_.launch(*installed);
            if (!launched) {
                traced("launchOrReuse", since);
                return err(passedOn(launched.error()));
            }
            chosen = std::move(launched).value();
        }
        traced("launchOrReuse", since);
    }

    // 7. The running process is that installation.
    auto resolved = [](const std::string& path) {
        // Resolving both sides lets two spellings of one location, such as through a symbolic
        // link, compare equal. If resolution fails, the standardised path is compared instead.
        const std::string p = standardizedPath(path);
        return realPath(p).value_or(p);
    };
    // A process that reports no bundle path counts as different.
    if (!chosen.bundle || resolved(*chosen.bundle) != resolved(installed->bundle)) {
        return officeFail(kUnsupported, "Running " + app + " identity differs");
    }
    // 8. Its running code, obtained by pid, satisfies the same requirement.
    const std::string differs = "Running " + app + " signature differs";
    since = host_.uptime();
    const bool alive = !host_.refreshed(chosen).terminated;
    // A process that has already ended is not queried; kSigningUnavailable takes the place of the
    // status and leads to the refusal below.
    const std::int32_t guest = alive ? host_.runningCode(chosen.pid) : platform::kSigningUnavailable;
    traced("dynamicIdentity", since);
    if (guest != 0) return officeFail(kUnsupported, differs);
    since = host_.uptime();
    const std::int32_t running = host_.checkRunningCode(chosen.pid, required);
    traced("dynamicSignature", since);
    if (running != 0) return officeFail(kUnsupported, differs);

    // 9. Bound: from here events go to this process.
    application = chosen;

    // 10. The executable's digest, read through the safe open.
    since = host_.uptime();
    auto opened = files::open_regular(installed->executable);
    if (!opened) {
        traced("executableHash", since);
        return err(passedOn(opened.error()));
    }
    // The descriptor must stay open until the hash returns. It is then closed at once, before the
    // digest's error is looked at, so both outcomes release it.
    auto digest = NativeOfficeLayoutService::hash(opened->fd.get(), control);
    opened->fd.reset();
    traced("executableHash", since);
    if (!digest) return err(std::move(digest.error()));

    // 11. The font inventory.
    since = host_.uptime();
    // Listing happens after the binding and inside the installed bundle. On failure connect
    // returns here, without a trace of this stage.
    QM_TRY(std::string inventory, fontInventory(bundleId, installed->version, host_.operatingSystemVersion(),
                                                installed->bundle + "/Contents/Resources/DFonts"));
    const std::string fontDigest = sha256Text(sha256::digest(inventory));
    traced("fontInventory", since);

    // 12. The identity.
    NativeOfficeIdentity identity;
    // The version comes from the installed application, which step 7 has matched to the running
    // one by path.
    identity.context.rendererId = bundleId;
    identity.context.rendererVersion = installed->version;
    identity.context.rendererExecutableSha256 = std::move(digest).value();
    identity.context.fontPolicyId = contextFor(kind, "font");
    identity.context.fontContextSha256 = fontDigest;
    identity.context.layoutPolicyId = contextFor(kind, "layout");
    identity.pid = static_cast<std::int32_t>(chosen.pid);
    // Stays empty when the process reports no launch date; that does not fail the connection.
    identity.launchBits = launchBitsOf(chosen);
    return identity;
}

}  // namespace quillmere::production
