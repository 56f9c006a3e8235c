// The command service's view of this process's native Office service: the
// presence (installation at start-up, the permission request's gate, the
// end of an owner's answers) and the five Office commands' forwarding.
//
//   host.office = nativeOfficePresence();
//   host.officeCommands = nativeOfficeCommands();
//
// Without an installed service (always on Linux) every command answers as
// the process without one does: registered false, "unavailable".
#pragma once

#include "services/office_commands.h"
#include "services/office_presence.h"

namespace quillmere::production {

OfficePresence nativeOfficePresence();
OfficeCommands nativeOfficeCommands();

}  // namespace quillmere::production
