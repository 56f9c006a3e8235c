/*
 * Parses a folder location, steps to its parent and writes that back as JSON; command-line words
 * go straight to the CLI runner.
 */
#include "bridge/engine_functions.h"

#include "cli/cli.h"
#include "saved/folders.h"

namespace quillmere::apple {

Result<std::optional<std::string>> parent_folder_location(std::string_view location_json) {
    if (location_json.size() > kMaxLocationBytes) return err(EngineError::operation(msg::kLocationTooLarge));
    auto location = saved::folders::FolderLocation::from_json_text(location_json);
    if (!location) return err(operation(location.error()));
    const std::optional<saved::folders::FolderLocation> parent = location->parent();
    // The root is a success holding an empty optional, so callers must test the result before the
    // optional.
    if (!parent) return std::optional<std::string>();
    return std::optional<std::string>(parent->to_json_text());
}

int run_desktop_cli(const std::vector<std::string>& arguments) { return cli::run(arguments); }

}  // namespace quillmere::apple
