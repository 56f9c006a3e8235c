// Version text of the engine library.
#include "base/version.h"

namespace quillmere {

const char* engine_version() { return QUILLMERE_VERSION; }

}  // namespace quillmere
