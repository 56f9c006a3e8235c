// The engine interface's two free functions: the parent of a folder
// location in a saved scan's folder tree, and the command-line mode.
//
//   auto up = parent_folder_location(R"({"path":"a/b","archives":[]})");
//   // *up == R"({"path":"a","archives":[]})"; the root gives none
//   int code = run_desktop_cli({"scan", "/src", "/out.quillmere"});
//
// Both are stateless and run on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/engine_error.h"

namespace quillmere::apple {

namespace msg {
inline constexpr std::string_view kLocationTooLarge = "The saved folder location is too large";
}  // namespace msg

inline constexpr std::size_t kMaxLocationBytes = 65536;

// The parent of a saved::folders::FolderLocation text as compact JSON (keys
// "path", "archives"), or none for the root. Texts over kMaxLocationBytes
// are refused before they are parsed; a text that is not a location fails
// with the parser's message.
Result<std::optional<std::string>> parent_folder_location(std::string_view location_json);

// cli::run on the words after the command-line switch, byte for byte;
// returns its exit code unchanged.
int run_desktop_cli(const std::vector<std::string>& arguments);

}  // namespace quillmere::apple
