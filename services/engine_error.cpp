#include "services/engine_error.h"

namespace quillmere::production {

std::string describe(const apple::EngineError& error) { return error.text(); }

Failure engineFailure(const apple::EngineError& error) { return Failure{describe(error), false}; }

}  // namespace quillmere::production
