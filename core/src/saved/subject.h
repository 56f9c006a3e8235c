// What an error of the saved-scan store is about: the path whose fault it
// is, for callers that show errors away from the path, and the role text
// they put before it (for the temporary folder, with its path where it is
// known: temp_folder_text). The store's own messages name their subject already;
// the system's texts (a file-system or an SQLite error) do not.
//
//     shown = std::string(saved::role_text(error.subject)) + error.message;
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/roles.h"

namespace quillmere::saved {

// Which path an operating-system error is about, for callers that show
// errors away from the path (the command line prefixes "Saved scan: ",
// "Source: ", "Output: " or "Temporary folder: "). The message itself stays
// the system's text. TempFolder is a fault of the private copy or of the
// tables a read derives beside it, never of the saved document itself.
enum class Subject : std::uint8_t { None, SavedScan, Source, Output, TempFolder };

// The text a caller puts before an error about each subject; the command
// line's error lines and the window's messages use the same words.
namespace role {
using roles::kOutput;
using roles::kSavedScan;
using roles::kSource;
using roles::kTempFolder;
}  // namespace role

// The role text of `subject`; empty for Subject::None.
constexpr std::string_view role_text(Subject subject) {
    switch (subject) {
        case Subject::SavedScan: return role::kSavedScan;
        case Subject::Source: return role::kSource;
        case Subject::Output: return role::kOutput;
        case Subject::TempFolder: return role::kTempFolder;
        case Subject::None: break;
    }
    return {};
}

// An error about the temporary folder as both front ends show it where they
// know the folder: "Temporary folder <folder>: <text>".
using roles::temp_folder_text;

}  // namespace quillmere::saved
