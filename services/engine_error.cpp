/*
 * Turns an engine error into the text the user reads, letting a temporary folder's location go
 * before the plain message.
 */
#include "services/engine_error.h"

namespace quillmere::production {

std::string describe(const apple::EngineError& error) {
    if (error.temporary_folder) {
        return aboutLocation(msg::kTemporaryFolder, *error.temporary_folder, error.text()).description;
    }
    return error.text();
}

Failure engineFailure(const apple::EngineError& error) { return Failure{describe(error), false}; }

}  // namespace quillmere::production
