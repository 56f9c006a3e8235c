#pragma once

namespace quillmere {

// The engine's version, as built.
const char* engine_version();

}  // namespace quillmere
