// Installation of the render service, the render callback and the
// process's entry points.
#include "services/office_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "services/locations.h"
#include "services/office_admission.h"
#include "services/office_render_service.h"

namespace quillmere::production {
namespace {

// Calls `step` with each prefix of an absolute standardised path ("/a",
// "/a/b", ...) until it answers false.
template <class F>
bool eachPrefix(const std::string& path, F&& step) {
    // Starts behind the leading slash and always takes the prefix from offset 0. For "/a/b", at is
    // 1 and the step gets "/a"; at becomes 3, no further slash is found, and the step gets "/a/b";
    // at is then 5, past the size of 4, which ends the loop.
    for (std::size_t at = 1; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        if (!step(path.substr(0, end))) return false;
        at = end + 1;
    }
    return true;
}

// No component of the path that exists is a symbolic link.
bool linkFree(const std::string& path) {
    bool missing = false;
    const bool walked = eachPrefix(path, [&](const std::string& prefix) {
        auto look = lstatNoFollow(prefix);
        if (!look) {
            // A missing component ends the walk as a success, since nothing below it can exist
            // yet. Any other lstat error, such as a folder that may not be searched, leaves
            // missing false, and the path is refused just as for a link.
            missing = look.error() == ENOENT;
            return false;
        }
        return !S_ISLNK(look->st_mode);
    });
    return walked || missing;
}

// Makes every missing folder of the path with mode 0700.
bool createFolders(const std::string& path) {
    const bool made = eachPrefix(path, [](const std::string& prefix) {
        // EEXIST counts as made, so a repeated installation passes over folders it finds; their
        // mode is left as it is.
        return ::mkdir(prefix.c_str(), 0700) == 0 || errno == EEXIST;
    });
    // EEXIST is also what mkdir answers for a plain file or a link, so the last component is
    // looked at again and must be a real directory.
    auto look = lstatNoFollow(path);
    return made && look && S_ISDIR(look->st_mode);
}

}  // namespace

std::string_view nativeOfficeBundleIdentifier() { return kShippingIdentifier; }

NativeOfficeEngine NativeOfficeEngine::process() {
    return NativeOfficeEngine{
        [](quillmere_office_render_callback cb, const std::uint8_t* bytes, std::uint64_t n) {
            return quillmere_office_register(cb, bytes, n);
        },
        [](const void* control) { return quillmere_office_control_state(control); },
        [](const void* control) { return quillmere_office_remaining_ms(control); }};
}

NativeOfficeRegistration::NativeOfficeRegistration(platform::OfficeHost& host, NativeOfficeEngine engine,
                                                   quillmere_office_render_callback callback)
    : host_(host), engine_(std::move(engine)), callback_(callback) {}

NativeOfficeRegistration& NativeOfficeRegistration::process() {
    // Made once on first use and never deleted, so the C callback can still reach it while the
    // process is exiting.
    static NativeOfficeRegistration* const instance =
        new NativeOfficeRegistration(platform::linuxOfficeHost(), NativeOfficeEngine::process(), &nativeOfficeCallback);
    return *instance;
}

std::shared_ptr<NativeOfficeLayoutService> NativeOfficeRegistration::service() const {
    // The lock covers only the copy of the pointer. The caller's copy keeps the service alive
    // after the lock is released.
    std::lock_guard<std::mutex> held(lock_);
    return service_;
}

std::int32_t NativeOfficeRegistration::install(const std::optional<std::string>& scratchParent) {
    if (scratchParent) return -1;
    // Held across the whole installation: of two simultaneous calls the second waits, finds the
    // service and answers 0 without registering a second time.
    std::lock_guard<std::mutex> held(lock_);
    if (service_) return 0;
    return installLocked();
}

// The caller holds lock_, which is not recursive, so nothing here may call service() or
// registered(). The checks of host and bundle come first, then the folders, then the engine, and
// the service is stored last; a refusal before the folders are made leaves the disk unchanged.
std::int32_t NativeOfficeRegistration::installLocked() {
    platform::OfficeHost& host = host_.get();
    // The bundle: from the executable the kernel runs.
    auto executable = host.executablePath();
    if (!executable || executable->empty() || executable->front() != '/') return -1;
    const std::string exe = standardizedPath(*executable);
    std::optional<platform::OfficeHost::Bundle> bundle;
    // The scan worker sits inside the bundle, so the bundle is found by climbing: from
    // "/x/Q.app/Contents/Helpers/QuillmereScanWorker" the two parents must be named "Helpers" and
    // "Contents", and "/x/Q.app" is then opened as the bundle.
    if (lastComponent(exe) == kScanWorkerExecutable) {
        const std::string helpers = parentPath(exe);
        const std::string contents = parentPath(helpers);
        if (lastComponent(helpers) != "Helpers" || lastComponent(contents) != "Contents") return -1;
        bundle = host.bundleAt(parentPath(contents));
    } else {
        bundle = host.mainBundle();
    }
    if (!bundle) return -1;

    using Entitlement = platform::OfficeHost::Entitlement;
    const Entitlement sandbox = host.sandboxEntitlement();
    // A sandbox question that could not be answered refuses the installation just as a granted
    // entitlement does below.
    if (sandbox == Entitlement::taskUnavailable || sandbox == Entitlement::queryFailed ||
        sandbox == Entitlement::notBoolean) {
        return -1;
    }
    if (!bundle->identifier) return -1;
    if (sandbox == Entitlement::granted) return -1;
    if (*bundle->identifier != nativeOfficeBundleIdentifier()) return -1;

    // One base for the recovery root and the per-user admission: the
    // user database's home followed by ".local/share", whatever the
    // environment says, so that the admission accepts the root it is given.
    const auto home = host.userHome();
    if (!home || home->empty() || home->front() != '/') return -1;
    const std::string shared = standardizedPath(child_location(*home, ".local/share"));
    const std::string root =
        standardizedPath(child_location(child_location(shared, *bundle->identifier), kRecoveryRootName));
    if (!NativeOfficeAdmission::validateRoot(shared, root)) return -1;
    // Must come before createFolders, because mkdir follows links in the leading components and
    // would make the folders wherever such a link points.
    if (root.empty() || root.front() != '/' || !linkFree(root)) return -1;
    if (!createFolders(root)) return -1;
    auto look = lstatNoFollow(root);
    // The folder may have existed before, so its owner and mode are proved here, not assumed from
    // mkdir. Any group or other bit refuses it: 0750 & 077 leaves 050, while 0700 leaves 0.
    if (!look || !S_ISDIR(look->st_mode) || look->st_uid != ::getuid() || (look->st_mode & 077) != 0) return -1;

    // The root is passed as bytes with a length, without relying on a terminator. A render that
    // another thread starts right after this call waits in service() for lock_, and so finds the
    // service stored below.
    const std::int32_t registered = engine_.registerProvider(
        callback_, reinterpret_cast<const std::uint8_t*>(root.data()), static_cast<std::uint64_t>(root.size()));
    // The engine's own code is passed on while service_ is still empty, so a later install runs
    // through all the steps again.
    if (registered != 0) return registered;

    auto service = std::make_shared<NativeOfficeLayoutService>();
    service->recoveryRoot = root;
    service->sharedOfficeApplicationSupport = shared;
    // Null stands for the Linux layer, which officeHost() puts back; any other layer is kept by
    // address and must outlive the service.
    service->host = &host == &platform::linuxOfficeHost() ? nullptr : &host;
    service_ = std::move(service);
    return 0;
}

NativeOfficeControl NativeOfficeRegistration::control(void* handle) const {
    // Each call asks the engine afresh, so a cancellation during a render is seen at the next
    // check. The function holds this and the raw handle and may be used only while both are alive.
    // An unknown state code counts as stopped, never as running.
    return [this, handle] {
        switch (engine_.controlState(handle)) {
            case 0: return NativeOfficeControlState::running(engine_.remainingMs(handle));
            case 1: return NativeOfficeControlState::cancelled();
            case 2: return NativeOfficeControlState::deadlineExpired();
            default: return NativeOfficeControlState::stopped();
        }
    };
}

std::int64_t NativeOfficeRegistration::callback(const std::uint8_t* request, std::uint64_t length, void* control,
                                                std::uint8_t* reply, std::uint64_t capacity) const {
    if (request == nullptr || reply == nullptr || control == nullptr) return -1;
    // The reply's length is returned as a signed 64-bit number with -1 for failure, hence the
    // upper limit on the capacity.
    if (length < 1 || length > kMaxCallbackRequest || capacity < 1 || capacity > INT64_MAX) return -1;
    const auto service = this->service();
    if (!service) return -1;
    const std::string requestJSON(reinterpret_cast<const char*>(request), static_cast<std::size_t>(length));
    const std::string answer = service->render(requestJSON, this->control(control));
    // Checked before a byte is copied: an answer of 120 bytes for a capacity of 100 returns -1. An
    // empty answer is a failure too, so a successful return is always at least 1. No terminator is
    // added to the reply.
    if (answer.empty() || answer.size() > capacity) return -1;
    std::memcpy(reply, answer.data(), answer.size());
    return static_cast<std::int64_t>(answer.size());
}

std::string NativeOfficeRegistration::statusSnapshot() const {
    const auto service = this->service();
    if (!service) {
        json::Value v = json::Value::object();
        v["canRecover"] = false;
        v["state"] = "unavailable";
        v["version"] = std::int64_t{1};
        return NativeOfficeLayoutService::json(v);
    }
    return service->statusSnapshot();
}

std::string NativeOfficeRegistration::recoverIdlePreferences(bool quiescenceConfirmed) const {
    const auto service = this->service();
    if (!service) {
        json::Value v = json::Value::object();
        v["reason"] = "Native Office service is unavailable";
        v["state"] = "failed";
        return NativeOfficeLayoutService::json(v);
    }
    const platform::OfficeHost& host = service->officeHost();
    // The deadline is set on the same host's clock that the control is given, so a scripted layer
    // also governs the time limit.
    const clock::Instant deadline = host.uptime() + std::chrono::seconds(30);
    return service->recoverIdlePreferences(quiescenceConfirmed, uptimeControl(host, deadline));
}

platform::OfficeHost& NativeOfficeLayoutService::officeHost() const {
    return host ? *host : platform::linuxOfficeHost();
}

// ---------------------------------------------------------------- the process's entry points

std::int32_t installNativeOfficeLayout(const std::optional<std::string>& scratchParent) {
    return NativeOfficeRegistration::process().install(scratchParent);
}

bool nativeOfficeLayoutRegistered() { return NativeOfficeRegistration::process().registered(); }
// Says only that the service is installed; it does not ask whether the user has granted
// automation.
bool nativeOfficePermissionAvailable() { return nativeOfficeLayoutRegistered(); }
std::string nativeOfficeStatusSnapshot() { return NativeOfficeRegistration::process().statusSnapshot(); }
std::string recoverIdleNativeOfficePreferences(bool quiescenceConfirmed) {
    return NativeOfficeRegistration::process().recoverIdlePreferences(quiescenceConfirmed);
}

}  // namespace quillmere::production

extern "C" int64_t nativeOfficeCallback(const uint8_t* request, uint64_t length, void* control, uint8_t* reply,
                                        uint64_t capacity) noexcept {
    // An exception must not reach the engine's C caller; as the function is noexcept, one that
    // escaped would end the process.
    try {
        return quillmere::production::NativeOfficeRegistration::process().callback(request, length, control, reply,
                                                                                   capacity);
    } catch (...) {
        return -1;
    }
}
