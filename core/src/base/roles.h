// The role texts that the front ends put before an error about one path
// ("Source: ", "Output: ", ...), and the form of an error about the
// temporary folder where the folder is known. The scan and the saved-scan
// store both make such errors; the command line and the window show them
// with the same words.
//
//     shown = std::string(roles::kOutput) + error_text;
//     shown = roles::temp_folder_text("/tmp/x", "No such file or directory (os error 2)");
#pragma once

#include <string>
#include <string_view>

namespace quillmere::roles {

inline constexpr std::string_view kSavedScan = "Saved scan: ";
inline constexpr std::string_view kSource = "Source: ";
inline constexpr std::string_view kOutput = "Output: ";
inline constexpr std::string_view kTempFolder = "Temporary folder: ";

// "Temporary folder <folder>: <text>".
inline std::string temp_folder_text(std::string_view folder, std::string_view text) {
    std::string out = "Temporary folder ";
    out.append(folder).append(": ").append(text);
    return out;
}

}  // namespace quillmere::roles
