// The native Office input gate's route for legacy Word binary (.doc) files.
//
//   auto admitted = office::doc::native::check(copy, work);   // Result<void>
//
// The DOC admission checks are not built yet: every .doc is refused with
// Unsupported "Native DOC input unavailable: {reason}", never admitted. The
// refusal form is the one the DOC checks report their text-level refusals in.
#pragma once

#include <filesystem>
#include <string_view>

#include "control.h"
#include "xlsx/xlsx.h"

namespace quillmere::office::doc::native {

inline constexpr std::string_view kRouteUnavailable = "DOC admission checks are not available in this build";

// Unsupported, "Native DOC input unavailable: " followed by the reason.
xlsx::Error unavailable(std::string_view reason);

// The DOC route of the gate: refuses every file for now.
xlsx::Result<void> check(const std::filesystem::path& path, const control::WorkControl& control);

}  // namespace quillmere::office::doc::native
