// Files and folders handed to the application: launch arguments, opened
// URIs and dropped items, as the paths given to Shell::queue_open_paths.
//
//   auto paths = opened::launch_paths({"Docs", "file:///srv/a.quillmere"}, "/home/me");
//   // {"/home/me/Docs", "/srv/a.quillmere"}
//   auto dropped = opened::uri_list_paths("file:///tmp/a.pdf\r\nfile:///tmp/b.pdf\r\n");
//
// A URI yields a path only when it has a hierarchical path and its host is
// empty or "localhost"; the path is the URI's path with its percent-escapes
// decoded (its bytes need not be UTF-8; the library refuses such a path
// later, alone). The scheme is not examined.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::shell::production::opened {

// The shell's own launch switch, honoured only for automation.
inline constexpr std::string_view kAutomationSwitch = "--automation";

// True when `server` ("127.0.0.1:8000", "[::1]:8000", "localhost:8000")
// names a loopback address: the only remote-inspector server an automation
// launch may use.
bool loopback_server(std::string_view server);

// True when the text begins with a URI scheme and ":".
bool has_scheme(std::string_view text);

std::optional<std::string> path_from_uri(std::string_view uri);

// Launch arguments (after the program path) as paths in their order: URIs
// by the rule above, other arguments as paths, a relative one resolved
// against `cwd` and normalised. The automation switch is skipped.
std::vector<std::string> launch_paths(const std::vector<std::string>& arguments, std::string_view cwd);

// The items of a text/uri-list (RFC 2483): one URI per line, "#" lines
// skipped.
std::vector<std::string> uri_list_paths(std::string_view uri_list);

}  // namespace quillmere::shell::production::opened
