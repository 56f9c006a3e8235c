// How the native services show an engine-interface error: its qualified
// description, the text a failed command puts into its reply's "error" and
// the document session keeps as its error text.
//
//   describe(EngineError::busy())
//       == "QuillmereAppleProduction.EngineError.Busy"
//   describe(EngineError::invalid_input("Choose a folder to scan"))
//       == R"(QuillmereAppleProduction.EngineError.InvalidInput(message: "Choose a folder to scan"))"
//
// In the quoted message a quotation mark and a backslash get a backslash,
// newline, carriage return and tab are written \n, \r and \t; every other
// character (non-ASCII letters, an en dash) stands unchanged.
#pragma once

#include <string>
#include <string_view>

#include "bridge/engine_error.h"

namespace quillmere::production {

inline constexpr std::string_view kModuleName = "QuillmereAppleProduction";

std::string describe(const apple::EngineError& error);

}  // namespace quillmere::production
