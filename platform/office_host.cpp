// The Linux Office layer: no Office application, real process records and
// folder records.
#include "platform/office_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <string>

#include "base/files.h"
#include "platform/app_support.h"
#include "platform/process.h"

namespace quillmere::platform {
namespace {

// Bound passed to files::read_bounded for the /proc texts parsed here.
constexpr std::size_t kMaxProcFile = 4096;
constexpr std::size_t kMaxInstances = 16;
// Counts real path components in the step-by-step walk. Empty parts and "." are skipped before
// counting, so the 1024th real component is still opened and the 1025th gives EINVAL.
constexpr std::size_t kMaxPathComponents = 1024;

io::Result<std::string> readProcFile(const std::string& path) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of a program that another thread might start while
        // the read is under way.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return io::fail_last_os();
    files::Fd owned(fd);
    QM_TRY(files::Bounded bytes, files::read_bounded(owned.get(), kMaxProcFile));
    return std::move(bytes.bytes);
}

// The whole text has to be digits: from_chars stopping early ("12a"), a sign, an overflow past 64
// bits or empty text all give nullopt. processesOf relies on this to tell pid folders such as
// "731" from names such as "self".
std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// "btime N" of /proc/stat: the boot time in whole seconds since 1970. The
// kernel derives it from the wall clock, so a stepped clock moves it.
io::Result<std::uint64_t> bootTime() {
    QM_TRY(std::string stat, readProcFile("/proc/stat"));
    std::size_t at = 0;
    while (at < stat.size()) {
        std::size_t end = stat.find('\n', at);
        if (end == std::string::npos) end = stat.size();
        std::string_view line(stat.data() + at, end - at);
        // substr clamps to the line's length, so a line shorter than six characters simply
        // compares unequal. For "btime 1000" the rest handed to decimal is "1000"; a rest that
        // does not parse lets the scan go on to the next line.
        if (line.substr(0, 6) == "btime ") {
            if (auto v = decimal(line.substr(6))) return *v;
        }
        at = end + 1;
    }
    return io::fail(io::Error::other("boot time unavailable"));
}

// Both helpers append the value's raw bytes with no padding, so the record layout is decided
// solely by the order and width of the calls in directoryRecord.
void putU32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
void putU64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Opens an absolute folder path so that no component, not just the last, may be a symbolic link.
// One openat2 call does it where the kernel has that call; otherwise the path is walked from "/"
// with each parent held open. A relative or empty path gives EINVAL before anything is opened.
io::Result<files::Fd> openDirectoryNoLinks(const std::string& path, bool openat2Allowed) {
    if (path.empty() || path.front() != '/') return io::fail_os(EINVAL);
    if (openat2Allowed) {
        // The empty braces matter: openat2 rejects a nonzero mode when no file is being created,
        // so the fields not set below must be zero.
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // O_NOFOLLOW covers only the final component; this flag extends the refusal to every
        // component on the way.
        how.resolve = RESOLVE_NO_SYMLINKS;
        long fd;
        do {
            fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0) return files::Fd(static_cast<int>(fd));
        // Only a kernel without the call falls through to the walk. Other failures, a refused link
        // among them, are final answers and must not be retried by another route.
        if (errno != ENOSYS) return io::fail_last_os();
    }
    // Component by component from "/", refusing a link at every step.
    int root;
    do {
        root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (root < 0 && errno == EINTR);
    if (root < 0) return io::fail_last_os();
    files::Fd current(root);
    std::size_t at = 1;
    std::size_t components = 0;
    // For "/a//b" the parts are "a", "" and "b": at goes 1, 3, 4 and then 6, which is past the
    // size of 5 and ends the loop. For "/" the one part is empty, so the root descriptor itself is
    // returned.
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        // ".." is refused rather than resolved, so the walk can only go downwards from the root.
        if (part == ".." || ++components > kMaxPathComponents) return io::fail_os(EINVAL);
        int next;
        do {
            // Each name is looked up relative to the folder already held open, so renaming an
            // ancestor meanwhile cannot redirect the walk. O_NOFOLLOW with O_DIRECTORY makes the
            // open fail on a link.
            next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (next < 0 && errno == EINTR);
        if (next < 0) return io::fail_last_os();
        // The parent may be given up only now, since openat needed it to find the child.
        current.reset(next);
    }
    return current;
}

// Layout of one getdents64 entry. Entries vary in length and the name runs on past the one
// declared byte, so step by reclen and find the name with offsetof; sizeof includes tail padding
// and fits neither use.
struct LinuxDirent {
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

}  // namespace

// ---------------------------------------------------------------- Linux facts

io::Result<ProcessRecord> processRecord(pid_t pid) {
    if (pid <= 0) return io::fail_os(ESRCH);
    QM_TRY(std::string stat, readProcFile("/proc/" + std::to_string(pid) + "/stat"));
    // "pid (comm) state ppid ...": the command may hold blanks and
    // parentheses, so the fields start after the last ')'.
    const std::size_t close = stat.rfind(')');
    // close + 2 skips the parenthesis and the blank after it; a text that ends there has no fields
    // to read.
    if (close == std::string::npos || close + 2 >= stat.size()) return io::fail(io::Error::other("process record unreadable"));
    std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
    std::string_view rest(stat.data() + close + 2, stat.size() - close - 2);
    // Stops at twenty fields because field 22 sits at index 19 when counting starts at field 3.
    // Later fields are not needed, and fewer than twenty is an error below.
    while (!rest.empty() && fields.size() < 20) {
        const std::size_t blank = rest.find(' ');
        fields.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    if (fields.size() < 20 || fields[0].empty()) return io::fail(io::Error::other("process record unreadable"));
    const auto start = decimal(fields[19]);  // field 22: start time in clock ticks after boot
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (!start || ticks <= 0) return io::fail(io::Error::other("process record unreadable"));
    QM_TRY(std::uint64_t boot, bootTime());

    ProcessRecord record;
    record.pid = pid;
    // With a boot time of 1000, a start of 250 ticks and 100 ticks per second, the date is 1002.5.
    // The ticks keep the fraction although the boot time is in whole seconds.
    record.launchDate = static_cast<double>(boot) + static_cast<double>(*start) / static_cast<double>(ticks);
    record.zombie = fields[0] == "Z" || fields[0] == "X";
    // An unreadable executable link leaves the field empty and does not fail the record, so the
    // launch date and state remain usable.
    if (auto exe = process_executable(pid)) record.executable = exe->string();
    return record;
}

// Works on the text alone and touches no file: "/A.app/Contents/MacOS/Word" gives "/A.app". The
// folder must be longer than the tail, so "/Contents/MacOS/Word" gives nullopt instead of an empty
// bundle path.
std::optional<std::string> bundleOfExecutable(std::string_view executable) {
    const std::size_t name = executable.rfind('/');
    if (name == std::string_view::npos || name == 0) return std::nullopt;
    const std::string_view folder = executable.substr(0, name);
    constexpr std::string_view kTail = "/Contents/MacOS";
    if (folder.size() <= kTail.size() || folder.substr(folder.size() - kTail.size()) != kTail) return std::nullopt;
    return std::string(folder.substr(0, folder.size() - kTail.size()));
}

// Walks the numeric folders of /proc and keeps those whose executable link equals the given text
// exactly. The list is a snapshot: processes may start or end during the walk, and an unreadable
// /proc gives an empty list.
std::vector<RunningOffice> processesOf(const std::string& executable) {
    std::vector<RunningOffice> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    struct Closer {
        DIR* d;
        ~Closer() { ::closedir(d); }
    } closer{proc};
    for (;;) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) break;
        const auto pid = decimal(entry->d_name);
        // The range test comes before the cast to pid_t, which would otherwise change a larger
        // number into some other pid.
        if (!pid || *pid > INT32_MAX) continue;
        auto exe = process_executable(static_cast<pid_t>(*pid));
        if (!exe || exe->string() != executable) continue;
        auto record = processRecord(static_cast<pid_t>(*pid));
        // A process can end between the link lookup and this read; it is then left out and the
        // walk goes on.
        if (!record) continue;
        RunningOffice app;
        app.pid = record->pid;
        app.launchDate = record->launchDate;
        app.bundle = bundleOfExecutable(executable);
        app.terminated = record->zombie;
        out.push_back(std::move(app));
        if (out.size() == kMaxInstances) break;
    }
    return out;
}

io::Result<std::string> directoryRecord(const std::string& path, bool openat2Allowed) {
    // Both the metadata and the entry count come from this one descriptor, so they describe the
    // same folder even if the path is renamed in between.
    QM_TRY(files::Fd folder, openDirectoryNoLinks(path, openat2Allowed));
    QM_TRY(struct stat st, files::fstat_fd(folder.get()));
    std::uint64_t entries = 0;
    alignas(8) char buffer[32768];
    for (;;) {
        long n;
        do {
            n = ::syscall(SYS_getdents64, folder.get(), buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return io::fail_last_os();
        if (n == 0) break;
        // One call fills the buffer with several entries packed end to end; n is the number of
        // bytes filled, and a later call returning 0 marks the end of the folder.
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent*>(buffer + at);
            // A zero length would keep the position in place and loop forever.
            if (entry->reclen == 0) return io::fail_os(EIO);
            const char* name = buffer + at + offsetof(LinuxDirent, name);
            // The count stops at UINT32_MAX so that the narrowing cast into the record cannot wrap
            // round to a small number.
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 && entries < UINT32_MAX) ++entries;
            at += entry->reclen;
        }
    }
    std::string record;
    // Eight 32-bit and two 64-bit values would be 48 bytes; there are seven 32-bit ones, so 28 +
    // 16 gives the 44 announced in the first field. Adding or moving a field means changing
    // kRecordBytes and the offset table in the header.
    putU32(record, kRecordBytes);
    putU32(record, kRecordCommon);
    putU32(record, 0);
    putU32(record, kRecordDirectory);
    putU32(record, 0);
    putU32(record, 0);
    putU64(record, static_cast<std::uint64_t>(st.st_dev));
    putU64(record, static_cast<std::uint64_t>(st.st_ino));
    putU32(record, static_cast<std::uint32_t>(entries));
    return record;
}

// ---------------------------------------------------------------- the layer

OfficeHost::~OfficeHost() = default;

std::optional<InstalledOffice> OfficeHost::installed(std::string_view) const { return std::nullopt; }

io::Result<RunningOffice> OfficeHost::launch(const InstalledOffice&) { return io::fail_os(ENOENT); }

// installed is a virtual call, so a derived class that overrides it alone gets real process
// records from /proc through this method.
std::vector<RunningOffice> OfficeHost::running(std::string_view bundleId) const {
    const auto application = installed(bundleId);
    if (!application) return {};
    return processesOf(application->executable);
}

RunningOffice OfficeHost::refreshed(const RunningOffice& application) const {
    RunningOffice now = application;
    auto record = processRecord(application.pid);
    // The launch date tells the instance from a later process that was given the same pid: 1002.5
    // remembered against 1200.25 now means terminated. Without a remembered date no match can be
    // shown, so that also counts as terminated. The other fields are kept from the argument.
    now.terminated = !record || record->zombie || !application.launchDate || record->launchDate != *application.launchDate;
    return now;
}

// This and the four checks below answer with a nonzero status whatever the arguments, so a caller
// that takes 0 as success sees a refusal.
std::int32_t OfficeHost::compileRequirement(std::string_view) const { return kSigningUnavailable; }
std::int32_t OfficeHost::staticCode(std::string_view) const { return kSigningUnavailable; }
std::int32_t OfficeHost::checkStaticCode(std::string_view, std::string_view) const { return kSigningUnavailable; }
std::int32_t OfficeHost::runningCode(pid_t) const { return kSigningUnavailable; }
std::int32_t OfficeHost::checkRunningCode(pid_t, std::string_view) const { return kSigningUnavailable; }

::quillmere::Result<EventReply, std::int32_t> OfficeHost::send(pid_t, const OfficeEvent&, double) {
    return err(kProcessNotFound);
}

std::optional<std::vector<MountedVolume>> OfficeHost::mountedVolumes() const { return std::nullopt; }

io::Result<std::string> OfficeHost::directoryRecord(const std::string& path) const {
    // The qualification is needed because the member's name hides the free function of the same
    // name. Passing true tries openat2 first.
    return platform::directoryRecord(path, true);
}

clock::Instant OfficeHost::uptime() const { return clock::now(); }

io::Result<std::string> OfficeHost::executablePath() const {
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return io::fail_last_os();
    // readlink cuts a long path without an error, so a completely filled buffer may hold only part
    // of it and is refused.
    if (static_cast<std::size_t>(n) >= buf.size()) return io::fail_os(ENAMETOOLONG);
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::optional<OfficeHost::Bundle> OfficeHost::bundleAt(const std::string&) const { return std::nullopt; }
std::optional<OfficeHost::Bundle> OfficeHost::mainBundle() const { return std::nullopt; }
OfficeHost::Entitlement OfficeHost::sandboxEntitlement() const { return Entitlement::absent; }

std::optional<std::string> OfficeHost::userHome() const {
    auto home = user_database_home();
    if (!home) return std::nullopt;
    return home->string();
}

std::int32_t OfficeHost::automationPermission(pid_t, bool) { return kProcessNotFound; }

// Signal 0 delivers nothing and only runs the kernel's checks: ESRCH means no such process, while
// EPERM means it exists but may not be signalled by this one.
int OfficeHost::signalZero(pid_t pid) const { return ::kill(pid, 0) == 0 ? 0 : errno; }

std::string OfficeHost::operatingSystemVersion() const {
    struct utsname name {};
    if (::uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release + " (" + name.version + ")";
}

OfficeHost& linuxOfficeHost() {
    // Built on the first call, which the language makes thread-safe, and shared by all callers.
    // The class has no data members, so they share no state through it.
    static OfficeHost host;
    return host;
}

}  // namespace quillmere::platform
