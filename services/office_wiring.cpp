// The command service's seams over the installed render service.
#include "services/office_wiring.h"

#include <string>

#include "services/office_install.h"
#include "services/office_permission.h"

namespace quillmere::production {

// The callables capture nothing and fetch the shared permission object on each call, so building
// this value neither installs the layout nor touches permissions.
OfficePresence nativeOfficePresence() {
    return OfficePresence{[] { return static_cast<int>(installNativeOfficeLayout()); },
                          [] { return NativeOfficePermission::shared().pending(); },
                          [](const std::string& owner) { NativeOfficePermission::shared().close(owner); }};
}

OfficeCommands nativeOfficeCommands() {
    OfficeCommands commands;
    commands.registered = [] { return nativeOfficeLayoutRegistered(); };
    // The state's raw word is copied into a string of its own, in the same form that
    // permission_start returns.
    commands.permission_status = [](const std::string& owner, NativeOfficeApplication application) {
        return std::string(NativeOfficePermission::raw(NativeOfficePermission::shared().status(owner, application)));
    };
    commands.permission_start = [](const std::string& owner, NativeOfficeApplication application) {
        // The request is handed over as a callable, so start decides whether and when to run it.
        const auto state = NativeOfficePermission::shared().start(
            owner, application, true, [](NativeOfficeApplication a) { return NativeOfficePermission::request(a); });
        return std::string(NativeOfficePermission::raw(state));
    };
    commands.status_snapshot = [] { return OfficeCommands::bytes(nativeOfficeStatusSnapshot()); };
    // The caller's confirmation is passed on unchanged; nothing here checks it.
    commands.recover = [](bool quiescenceConfirmed) {
        return OfficeCommands::bytes(recoverIdleNativeOfficePreferences(quiescenceConfirmed));
    };
    return commands;
}

}  // namespace quillmere::production
