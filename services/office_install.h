// Installation of the native Office render service in this process, the C
// render callback the engine's render client calls, and the entry points
// the command service reaches the service through.
//
//   // first thing at start-up (the scan worker entry does this):
//   (void)installNativeOfficeLayout();              // 0 installed, -1 or the engine's refusal
//   if (nativeOfficeLayoutRegistered()) ...         // capabilities, status, permission, recovery
//   std::string status = nativeOfficeStatusSnapshot();            // off the main thread
//   std::string reply = recoverIdleNativeOfficePreferences(true); // off the main thread
//
// Installation finds the application bundle from the running executable
// (/proc/self/exe, never argv[0]), refuses a sandboxed process or a foreign
// bundle identifier, makes the private recovery root
// <home>/.local/share/<bundle id>/"NativeOfficeLayout" (0700, no link in its
// path, owned by the user; <home> from the user database, never from the
// environment, so that the root lies in the base where the per-user
// admission looks for recovery roots, and a root the admission would not
// accept is refused), registers the callback with the engine and only then
// stores the service. On Linux the layer finds no bundle, so
// installation answers -1 and creates and registers nothing; the engine
// then has no provider and every Office command says "unavailable".
//
// Rules kept:
// - The registration's lock guards only the service pointer: it is never
//   held while a render, an inspection or a recovery runs.
// - The service, once stored, lives until the process ends; a failed
//   installation leaves nothing registered and may be retried.
// - The callback never writes a partial reply: a reply that does not fit
//   leaves the buffer untouched and answers -1; so does every bad argument.
// - Tests make their own NativeOfficeRegistration over a scripted layer and
//   an injected engine; the process's own uses the Linux layer and the
//   engine's entry points.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/native_office.h"
#include "platform/office_host.h"
#include "services/native_office.h"

namespace quillmere::production {

// The bundle identifier this build installs as (a build constant).
std::string_view nativeOfficeBundleIdentifier();
// The scan-worker executable's name inside <bundle>/Contents/Helpers.
inline constexpr std::string_view kScanWorkerExecutable = "QuillmereScanWorker";
inline constexpr std::size_t kMaxCallbackRequest = 32768;

// What the service needs of the engine: registration and the two control
// entry points.
struct NativeOfficeEngine {
    std::function<std::int32_t(quillmere_office_render_callback, const std::uint8_t*, std::uint64_t)> registerProvider;
    std::function<std::int32_t(const void*)> controlState;
    std::function<std::uint64_t(const void*)> remainingMs;

    // quillmere_office_register, quillmere_office_control_state, quillmere_office_remaining_ms.
    static NativeOfficeEngine process();
};

class NativeOfficeRegistration {
public:
    NativeOfficeRegistration(platform::OfficeHost& host, NativeOfficeEngine engine,
                             quillmere_office_render_callback callback);
    NativeOfficeRegistration(const NativeOfficeRegistration&) = delete;
    NativeOfficeRegistration& operator=(const NativeOfficeRegistration&) = delete;

    // The process's own: the Linux layer, the engine, nativeOfficeCallback.
    static NativeOfficeRegistration& process();

    // 0 when the service is installed (now or before); -1, or the engine's
    // non-zero registration result, otherwise. A given scratch parent is
    // refused at once.
    std::int32_t install(const std::optional<std::string>& scratchParent = std::nullopt);
    // The service, read under the lock (none before a successful install).
    std::shared_ptr<NativeOfficeLayoutService> service() const;
    bool registered() const { return service() != nullptr; }

    // The body of the C callback for this registration.
    std::int64_t callback(const std::uint8_t* request, std::uint64_t length, void* control, std::uint8_t* reply,
                          std::uint64_t capacity) const;
    // The control of one render over the engine's handle.
    NativeOfficeControl control(void* handle) const;
    // The status snapshot: "unavailable" without a service.
    std::string statusSnapshot() const;
    // The idle recovery under a 30-second deadline; the two-member failure
    // without a service.
    std::string recoverIdlePreferences(bool quiescenceConfirmed) const;

    platform::OfficeHost& host() const { return host_; }
    // Before the process's first installation only: the layer it uses (the
    // end-to-end tests put a scripted Office there).
    void useHost(platform::OfficeHost& host) { host_ = host; }

private:
    std::int32_t installLocked();

    std::reference_wrapper<platform::OfficeHost> host_;
    NativeOfficeEngine engine_;
    quillmere_office_render_callback callback_;
    mutable std::mutex lock_;
    std::shared_ptr<NativeOfficeLayoutService> service_;
};

// ---- the process's entry points

std::int32_t installNativeOfficeLayout(const std::optional<std::string>& scratchParent = std::nullopt);
bool nativeOfficeLayoutRegistered();
bool nativeOfficePermissionAvailable();
std::string nativeOfficeStatusSnapshot();
std::string recoverIdleNativeOfficePreferences(bool quiescenceConfirmed);

}  // namespace quillmere::production

extern "C" {
// The render callback handed to the engine: the reply's length, or -1.
int64_t nativeOfficeCallback(const uint8_t* request, uint64_t length, void* control, uint8_t* reply,
                             uint64_t capacity) noexcept;
}
