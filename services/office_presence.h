// What the command service asks of the process's native Office render
// service: installing it at start-up, whether an automation-permission
// request is pending (which makes the service busy and holds most commands
// back), and ending this service's permission session when it closes.
//
//   OfficePresence office = OfficePresence::none();
//   (void)office.install();                      // -1: nothing installed
//   if (office.permission_pending()) refuse();   // never, without a service
//
// Without a native Office service in the process nothing is installed and
// no permission request is ever pending. Every member may be called from
// any thread.
#pragma once

#include <functional>
#include <string>

namespace quillmere::production {

struct OfficePresence {
    std::function<int()> install;                                  // 0 installed, -1 not
    std::function<bool()> permission_pending;                      // under the permission state's lock
    std::function<void(const std::string& owner)> close_permission;  // forgets this owner's results

    // The process without a native Office service.
    static OfficePresence none() {
        return OfficePresence{[] { return -1; }, [] { return false; }, [](const std::string&) {}};
    }
};

}  // namespace quillmere::production
