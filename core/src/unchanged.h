// The unchanged-file test, by which a reader of a file (per-file
// measurement, the duplicate fingerprint, archive expansion, the native
// Office render) proves that its source did not change while it was read.
// It needs nothing of the pipeline, so the readers reach it without it.
//
//     if (!scan::unchanged(before, after)) return changed_during_read();
#pragma once

#include "platform/file_system.h"

namespace quillmere::scan {

using Metadata = platform::Metadata;

// Regular file after, same size, same modification time (or none on both).
bool unchanged(const Metadata& before, const Metadata& after);

}  // namespace quillmere::scan
