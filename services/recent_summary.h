// The recent scans' summaries (services/recent_summary.cpp): a few totals of
// a recent scan read from its saved document, and the settling of recent
// entries whose scan stopped without being recorded again.
//
//     if (!loaded && readableLater(loaded.error())) { /* settle it later */ }
#pragma once

#include "bridge/engine_error.h"

namespace quillmere::production {

// True when a recent scan's document that did not read may read later, so
// that its entry is settled at a later time: the document changed while it
// was read (its writer still runs), or its private copy failed for a reason
// of the temporary folder's. Decided on the error's cause, never its text.
bool readableLater(const apple::EngineError& error);

}  // namespace quillmere::production
