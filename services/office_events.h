// The event transport to one verified Office application: finding,
// launching and proving Word or Excel (`connect`), sending one event to it
// (`send`) and mapping every failure onto NativeOfficeError
// (`transportFailure`), with the identity it proves (render context, pid,
// launch bits) and the file-URL descriptors the routes send.
//
//   WordAppleEvents events(host, NativeOfficeApplication::word);
//   auto identity = events.connect(control);          // NativeOfficeIdentity
//   auto value = events.send(fourCC("core"), fourCC("getd"),
//                            {{ae::kDirectObject, OfficeAE::property("1179", AEDesc::null())}}, 30.0);
//
// Rules kept:
// - Nothing is sent before the installation's signature, the single running
//   instance, its bundle and its running code are proved; an untrusted
//   installation is refused before any process is looked at or launched.
//   With an existing process (recovery) nothing is ever launched.
// - Every wait has a time-out given by the caller; nothing interacts with
//   the user or is recorded.
// - A failure says whether Office may have acted anyway (`uncertain`): a
//   time-out (-1712) or a broken connection (-609) may have; a refusal of
//   permission (-1743) or a missing process (-600) has not.
// - Replies are untrusted: they are read strictly (OfficeAE::result) and
//   an unreadable one is a failed event.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/office_host.h"
#include "services/native_office.h"
#include "services/office_ae.h"

namespace quillmere::production {

// The verified Office process: the render context of its installation, its
// process identifier and its launch bits.
struct NativeOfficeIdentity {
    NativeOfficeRenderContext context;
    std::optional<std::int32_t> pid;
    std::optional<std::string> launchBits;  // none when the process reports no launch date
};

// "%016llx" of the bit pattern of a launch date (seconds since 1970 as a
// double): 1,700,000,000.5 gives "41d954fc40200000".
std::string launchBitsText(double launchDate);
// The launch bits of a running instance, none without a launch date.
std::optional<std::string> launchBitsOf(const platform::RunningOffice& application);

// The transport the render holds: the connection and one event.
class NativeOfficeEvents {
public:
    virtual ~NativeOfficeEvents() = default;
    virtual OfficeResult<NativeOfficeIdentity> connect(const NativeOfficeControl& control) = 0;
    // The reply's result after OfficeAE::result; every failure is a
    // NativeOfficeError of transportFailure or the unavailable process.
    virtual OfficeResult<AEDesc> send(AECode eventClass, AECode eventId, const std::vector<AEItem>& parameters,
                                      double timeoutSeconds) = 0;
};

// A stage label and its milliseconds ("staticValidation", "launchOrReuse", ...).
using ConnectTrace = std::function<void(std::string_view stage, double milliseconds)>;

class WordAppleEvents final : public NativeOfficeEvents {
public:
    WordAppleEvents(platform::OfficeHost& host, NativeOfficeApplication kind, ConnectTrace trace = {},
                    std::optional<platform::RunningOffice> existingProcess = std::nullopt);

    OfficeResult<NativeOfficeIdentity> connect(const NativeOfficeControl& control) override;
    OfficeResult<AEDesc> send(AECode eventClass, AECode eventId, const std::vector<AEItem>& parameters,
                              double timeoutSeconds) override;

    static NativeOfficeError transportFailure(std::int32_t code, NativeOfficeApplication application,
                                              AECode eventClass, AECode eventId);
    // anchor apple generic and identifier "<bundle>" and certificate leaf[subject.OU] = "UBF8T346G9"
    static std::string requirement(NativeOfficeApplication application);
    // The font inventory text of an installation: identifier, version and
    // operating-system text, then "|name:size:mtime" per entry of `fonts`
    // (one level, hidden entries included, names in canonically composed
    // code-point order). A listing error is passed on.
    static OfficeResult<std::string> fontInventory(std::string_view bundleId, std::string_view version,
                                                   std::string_view osVersion, const std::string& fonts);

    // The verified process once connect has proved it (never cleared).
    std::optional<platform::RunningOffice> application;
    NativeOfficeApplication kind;
    ConnectTrace trace;
    std::optional<platform::RunningOffice> existingProcess;

private:
    void traced(std::string_view stage, clock::Instant since) const;

    platform::OfficeHost& host_;
};

// Event result codes the mapping and the routes name.
namespace ae_result {
inline constexpr std::int32_t kNotPermitted = -1743;
inline constexpr std::int32_t kTimeout = -1712;
inline constexpr std::int32_t kConnectionInvalid = -609;
inline constexpr std::int32_t kProcessNotFound = platform::kProcessNotFound;
inline constexpr std::int32_t kCorruptReply = -1702;
}  // namespace ae_result

// ---- file URLs

// "file://" + the path with every byte outside [A-Za-z0-9-._~/] as %XX.
std::string fileURLText(std::string_view path);
// A 'furl' descriptor of a path (its data are the URL text in UTF-8).
AEDesc fileURLDescriptor(std::string_view path);
struct FileURL {
    std::string host;
    std::string path;  // percent-decoded
};
// A "file://host/path" text; none for anything else or a bad escape.
std::optional<FileURL> parseFileURL(std::string_view text);

}  // namespace quillmere::production
