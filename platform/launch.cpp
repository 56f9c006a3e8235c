/*
 * Takes a snapshot of the process's arguments and of its variable names, leaving the values out,
 * and answers prefix questions about both.
 */
#include "platform/launch.h"

#include <unistd.h>

#include "platform/process.h"

extern char** environ;

namespace quillmere::platform {

namespace {

bool any_prefix(const std::vector<std::string>& items, std::string_view prefix) {
    for (const std::string& item : items) {
        // substr shortens itself to the item's length, so an item shorter than the prefix simply
        // compares unequal. An empty prefix matches the first item.
        if (std::string_view(item).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

}  // namespace

bool Launch::has_environment_prefix(std::string_view prefix) const { return any_prefix(environment, prefix); }
bool Launch::has_argument_prefix(std::string_view prefix) const { return any_prefix(arguments, prefix); }

io::Result<Launch> current_launch() {
    Launch launch;
    QM_TRY(launch.arguments, process_arguments(kMaxLaunchArguments));
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // "LANG=C" is stored as "LANG"; an entry without "=" is kept whole, since find then
        // returns npos.
        launch.environment.emplace_back(text.substr(0, text.find('=')));
    }
    return launch;
}

}  // namespace quillmere::platform
