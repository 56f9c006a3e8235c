// Locations as the services hold them: absolute paths standing for file
// URLs, compared as Unicode text.
//
//   std::string url = file_location("/home/me/Docs/");     // "/home/me/Docs": no trailing "/"
//   parent_location("/home/me/Scan-1/Results.quillmere");  // "/home/me/Scan-1"
//   same_location(nfc, nfd);                                // canonically equivalent: true
//   resolved_location("/link/../x");                        // links resolved, "." and ".." gone
//
// Nothing but canonical equivalence is normalised when locations are
// compared: case, a trailing "/", a link or another spelling of the same
// folder make different locations.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::production {

// The location of a path: trailing separators dropped (the root stays "/").
std::string file_location(std::string_view path);
// The location without its last component ("/" for a top-level item).
std::string parent_location(std::string_view location);
// `name` inside the folder `parent`.
std::string child_location(std::string_view parent, std::string_view name);
// The last component ("" for "/").
std::string_view last_component(std::string_view location);
// Equal as Unicode text (canonically equivalent forms are equal).
bool same_location(std::string_view a, std::string_view b);
// Links resolved and the path standardised: the longest existing part is
// made canonical by the system, the rest has its "." and ".." components
// resolved by the text. Touches the file system.
std::string resolved_location(std::string_view location);

}  // namespace quillmere::production
