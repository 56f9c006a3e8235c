#include "worker.h"

namespace quillmere::worker {

bool configured() { return false; }

}  // namespace quillmere::worker
