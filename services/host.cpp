/*
 * Assembles the production executors, platform layers and Office entry points for the command
 * service. The layers wrapped here are shared without ownership, while launch, application support
 * and settings are stored as functions, so each is looked up when called.
 */
#include "services/host.h"

#include <cstdlib>

#include "platform/app_support.h"
#include "services/office_wiring.h"

namespace quillmere::production {

namespace {

// The system layers are process-wide statics: shared without ownership.
template <class T>
std::shared_ptr<const T> unowned(const T& layer) {
    // Aliasing an empty owner gives a non-null pointer without a control block: no copy deletes
    // the layer, which must outlive them all.
    return std::shared_ptr<const T>(std::shared_ptr<const T>(), &layer);
}

}  // namespace

Host Host::production() {
    Host host;
    host.scheduler = Scheduler{platform::glib_main_thread(), platform::BlockingPool::create()};
    host.scope = unowned(platform::system_security_scope());
    host.resources = unowned(platform::system_resource_values());
    host.desktop = unowned(platform::installed_desktop());
    host.engine = apple::ScanRuntime::process();
    host.launch = [] { return platform::current_launch(); };
    host.application_support = [] { return platform::application_support(std::getenv("XDG_DATA_HOME")); };
    host.standard_defaults = []() -> std::shared_ptr<platform::UserDefaults> {
        return platform::FileDefaults::standard();
    };
    host.office = nativeOfficePresence();
    host.officeCommands = nativeOfficeCommands();
    return host;
}

}  // namespace quillmere::production
