// Everything the command service takes from the process around it: the
// executors, the platform layers, the engine's scan runtime and the native
// Office service. Production builds one from the real layers; tests build
// one from fakes and make as many services as they like.
//
//   Host host = Host::production();             // GLib main thread, system layers
//   Host test = Host::production();
//   test.scheduler = {manual_main, pool};       // the fakes a test needs
//   test.resources = std::make_shared<FullVolume>();
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/io_error.h"
#include "bridge/destination.h"
#include "bridge/scan_session.h"
#include "platform/desktop.h"
#include "platform/launch.h"
#include "platform/resource_values.h"
#include "platform/security_scope.h"
#include "platform/user_defaults.h"
#include "services/office_commands.h"
#include "services/office_presence.h"
#include "services/tasks.h"

namespace quillmere::production {

struct Host {
    Scheduler scheduler;
    std::shared_ptr<const platform::SecurityScope> scope;
    std::shared_ptr<const platform::ResourceValues> resources;
    std::shared_ptr<const platform::Desktop> desktop;
    std::shared_ptr<apple::ScanRuntime> engine;
    OfficePresence office = OfficePresence::none();
    // What the Office commands forward to.
    OfficeCommands officeCommands = OfficeCommands::none();
    // The volume nothing is written to.
    std::string protected_root{apple::kProtectedVolume};
    // How the process was started.
    std::function<io::Result<platform::Launch>()> launch;
    // The user's Application Support folder (made when missing).
    std::function<io::Result<std::filesystem::path>()> application_support;
    // The user's standard settings store.
    std::function<std::shared_ptr<platform::UserDefaults>()> standard_defaults;

    // The process's own layers: GLib's main thread, a blocking pool, the
    // system layers, the process's scan runtime, no Office service.
    static Host production();
};

}  // namespace quillmere::production
