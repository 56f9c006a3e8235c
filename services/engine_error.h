// How the native services show an engine-interface error: the text a failed
// command puts into its reply's "error" and the document session keeps as
// its error text.
//
//   describe(EngineError::busy()) == "A scan is already running"
//   describe(EngineError::invalid_input("Choose a folder to scan")) == "Choose a folder to scan"
//   if (!loaded) return err(engineFailure(loaded.error()));
//
// That is the error's own text (its message; the engine's busy text for
// Busy), never the value's debug form: the page shows it to the user. A
// failure of the temporary folder names it, with its role and path:
// "Temporary folder /tmp: No space left on device (os error 28)".
#pragma once

#include <string>

#include "bridge/engine_error.h"
#include "services/replies.h"

namespace quillmere::production {

std::string describe(const apple::EngineError& error);
// The failure of a command that the engine refused.
Failure engineFailure(const apple::EngineError& error);

}  // namespace quillmere::production
