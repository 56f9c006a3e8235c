// The Office layer: what the native render service asks of the machine
// about Microsoft Word and Excel - the installed application, its running
// instances and their launch dates, code-signature checks, delivery of one
// event to a process, mounted volumes, the metadata record of a folder,
// uptime and the operating-system version.
//
//   platform::OfficeHost& host = platform::linuxOfficeHost();
//   auto word = host.installed("com.microsoft.Word");        // none on Linux
//   for (const auto& app : host.running("com.microsoft.Word")) ...
//   auto reply = host.send(pid, OfficeEvent{cls, id, flattenedParameters}, 30.0);
//
// The base class is the Linux implementation. No Office application exists
// here: `installed` finds none, so `running` is empty, `launch` fails,
// every signature check is refused (kSigningUnavailable), every event fails
// with kProcessNotFound (-600) and the mounted-volume inventory is
// unavailable. What Linux does have is real: process records from /proc
// (the launch date is the boot time plus the start time in clock ticks; a
// zombie or a vanished process is terminated), the folder record (opened
// without following any link, counted with getdents64), the monotonic
// uptime and the uname text. Tests substitute a scripted Office by
// deriving from the class; production never sees one.
//
// The layer also answers what installing the render service asks of the
// process (its executable from /proc/self/exe, its application bundle, its
// sandbox entitlement, its home folder in the user database), the
// automation-consent question and signal 0 to a process. On Linux there is
// no application bundle, so installation stops there, and consent answers
// -600 (no such process).
//
// The layer knows nothing of descriptors: an event is its class, its id and
// the flattened bytes of its keyed parameters, and a reply is a type code
// with data bytes (the services own the format).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/io_error.h"
#include "base/result.h"

namespace quillmere::platform {

// Event result codes the services recognise.
inline constexpr std::int32_t kProcessNotFound = -600;
// The status of a signature check that this platform cannot make.
inline constexpr std::int32_t kSigningUnavailable = -4;

// An installed Office application: its bundle folder, the executable inside
// it (<bundle>/Contents/MacOS/<name>) and its short version text.
struct InstalledOffice {
    std::string bundle;
    std::string executable;
    std::string version;
};

// One running instance as the layer saw it at the moment of asking.
struct RunningOffice {
    pid_t pid = 0;
    std::optional<double> launchDate;   // seconds since 1970
    std::optional<std::string> bundle;  // the bundle folder its executable lies in
    bool terminated = false;
    bool operator==(const RunningOffice&) const = default;
};

struct OfficeEvent {
    std::uint32_t eventClass = 0;
    std::uint32_t eventId = 0;
    std::string parameters;  // flattened keyed items
};

struct EventReply {
    std::uint32_t type = 0;
    std::string data;
};

struct MountedVolume {
    std::optional<std::string> name;
    std::string url;  // a file URL text
};

// The folder metadata record: 44 bytes in native byte order.
//   0 u32 record length (44)      4 u32 common attributes (kRecordCommon)
//   8 u32 volume attributes (0)   12 u32 directory attributes (kRecordDirectory)
//  16 u32 file attributes (0)     20 u32 fork attributes (0)
//  24 u64 device                  32 u64 inode
//  40 u32 entries besides "." and ".."
inline constexpr std::uint32_t kRecordBytes = 44;
inline constexpr std::uint32_t kRecordCommon = 0x7;     // returned set, device, file id
inline constexpr std::uint32_t kRecordDirectory = 0x1;  // entry count

class OfficeHost {
public:
    virtual ~OfficeHost();

    virtual std::optional<InstalledOffice> installed(std::string_view bundleId) const;
    // Launches without activation and without a recent-items entry; waits
    // until the launch is done.
    virtual io::Result<RunningOffice> launch(const InstalledOffice& application);
    // The running instances of the installed application.
    virtual std::vector<RunningOffice> running(std::string_view bundleId) const;
    // The instance as it is now: terminated once it is gone, a zombie, or
    // another process under the same pid.
    virtual RunningOffice refreshed(const RunningOffice& application) const;

    // 0 when the requirement text compiles, when the static code of the
    // bundle can be made, when it satisfies the requirement, when the
    // running code of the pid can be obtained, and when that running code
    // satisfies the requirement.
    virtual std::int32_t compileRequirement(std::string_view requirement) const;
    virtual std::int32_t staticCode(std::string_view bundle) const;
    virtual std::int32_t checkStaticCode(std::string_view bundle, std::string_view requirement) const;
    virtual std::int32_t runningCode(pid_t pid) const;
    virtual std::int32_t checkRunningCode(pid_t pid, std::string_view requirement) const;

    // Sends one event (wait for the reply, never interact, do not record)
    // and waits at most `timeoutSeconds`; the reply, or the result code.
    virtual ::quillmere::Result<EventReply, std::int32_t> send(pid_t pid, const OfficeEvent& event,
                                                               double timeoutSeconds);

    // None when the inventory is unavailable.
    virtual std::optional<std::vector<MountedVolume>> mountedVolumes() const;
    // The metadata record of a folder reached without following any link.
    virtual io::Result<std::string> directoryRecord(const std::string& path) const;

    virtual clock::Instant uptime() const;
    virtual std::string operatingSystemVersion() const;

    // ---- the process's own installation and its consent questions

    // The running executable, as the kernel knows it (/proc/self/exe), never
    // the first argument, which the caller of the process controls.
    virtual io::Result<std::string> executablePath() const;
    // The bundle identifier of the application bundle at `folder`; none when
    // no bundle can be opened there (on Linux there are none).
    struct Bundle {
        std::optional<std::string> identifier;
    };
    virtual std::optional<Bundle> bundleAt(const std::string& folder) const;
    // The process's main bundle; none on Linux.
    virtual std::optional<Bundle> mainBundle() const;
    // The sandbox entitlement of the running process: absent on Linux.
    enum class Entitlement : std::uint8_t { absent, granted, denied, notBoolean, taskUnavailable, queryFailed };
    virtual Entitlement sandboxEntitlement() const;
    // The home folder of this user in the user database.
    virtual std::optional<std::string> userHome() const;
    // Whether this process may send events to the process: 0 allowed,
    // -1743 refused, -600 no such process, anything else unknown. With
    // `ask` the system may ask the user first and so block. Linux: -600.
    virtual std::int32_t automationPermission(pid_t pid, bool ask);
    // kill(pid, 0): 0, or the errno it failed with.
    virtual int signalZero(pid_t pid) const;
};

// The process's Linux layer.
OfficeHost& linuxOfficeHost();

// ---- Linux facts the layer rests on

struct ProcessRecord {
    pid_t pid = 0;
    double launchDate = 0;  // boot time + start time / clock ticks per second
    bool zombie = false;
    std::optional<std::string> executable;  // none for a zombie or a process of another user
};
// /proc/<pid>/stat and /proc/stat; ENOENT once the process is gone.
io::Result<ProcessRecord> processRecord(pid_t pid);
// The running processes whose executable is exactly `executable` (at most
// 16), as RunningOffice records.
std::vector<RunningOffice> processesOf(const std::string& executable);
// The bundle folder of an executable at <bundle>/Contents/MacOS/<name>.
std::optional<std::string> bundleOfExecutable(std::string_view executable);
// The folder record; `openat2Allowed` false walks the path component by
// component with O_NOFOLLOW, as the layer does where openat2 is missing.
io::Result<std::string> directoryRecord(const std::string& path, bool openat2Allowed);

}  // namespace quillmere::platform
