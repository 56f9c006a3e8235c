// Source discovery's own texts, beside the pipeline's in scan.h. The walk
// itself is scan::discover (scan.h); it lives in discovery.cpp.
//
// A path the system cannot take (platform::path_fits) is never handed on:
// a folder whose path passes the limit is a discovery issue and is not
// entered, and a file that would be measured or expanded gets a file record
// with the limit as its reason, so no reader is ever given such a path.
#pragma once

#include <string_view>

namespace quillmere::scan::msg {
inline constexpr std::string_view kPathLimit = "Path exceeds PATH_MAX (4096 bytes)";
}  // namespace quillmere::scan::msg
