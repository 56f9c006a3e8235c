// What the Office commands of the page (office_capabilities,
// office_permission_start, office_permission_status, office_status,
// office_recover) ask of the process's native Office service: whether one
// is installed, its permission bookkeeping, its status snapshot and the
// restoration of the applications' settings.
//
//   OfficeCommands office = OfficeCommands::none();        // no Office service in the process
//   office.registered();                                    // false
//   office.recover(true);                                   // {"reason":"Native Office service is unavailable","state":"failed"}
//   host.officeCommands.registered = [] { return true; };   // a service swaps its own members in
//
// Rules they keep: `registered` is asked afresh by every command;
// permission_status and permission_start are called on the main thread and
// do not block (the system request runs inside the service);
// status_snapshot and recover block and are called off the main thread;
// none throws. The command service gates, translates and forwards only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "services/native_office.h"

namespace quillmere::production {

struct OfficeCommands {
    using Bytes = std::vector<std::uint8_t>;
    // The native Office render service was installed at start-up.
    std::function<bool()> registered;
    // The permission state ("pending", "granted", "denied", "notRunning",
    // "unavailable") for `owner` and the application.
    std::function<std::string(const std::string& owner, NativeOfficeApplication application)> permission_status;
    // Starts (or joins) the automation-permission request; its state.
    std::function<std::string(const std::string& owner, NativeOfficeApplication application)> permission_start;
    // The Office status snapshot's bytes (blocking).
    std::function<Bytes()> status_snapshot;
    // Restores the Office settings after an interrupted render; the Office
    // recovery result's bytes (blocking, bounded by its own deadline).
    std::function<Bytes(bool quiescenceConfirmed)> recover;

    // The process without a native Office service.
    static OfficeCommands none();
    // `text` as the bytes a service answers.
    static Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
};

}  // namespace quillmere::production
