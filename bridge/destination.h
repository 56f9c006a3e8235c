// Where the engine interface may write: the protected volume rule and the
// destination rule of revisions, report exports and recoveries.
//
//   QM_TRY_VOID(reject_protected_destination(document));      // scan session
//   QM_TRY(std::filesystem::path target, report_destination(destination));
//
// The protected volume is "/Volumes/Corvalstone". Both rules take it as a
// parameter so that tests can point it at a folder of their own; production
// callers use the default. Paths are compared by whole components, byte for
// byte; repeated separators, a trailing separator and "." components do not
// count; ".." is never resolved lexically. report_destination makes the
// parent canonical first, so a link into the volume is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/engine_error.h"

namespace quillmere::apple {

inline constexpr std::string_view kProtectedVolume = "/Volumes/Corvalstone";

namespace msg {
inline constexpr std::string_view kOutsideProtected = "Choose a destination outside Corvalstone";
inline constexpr std::string_view kNewReportDestination = "Choose a new report destination";
}  // namespace msg

// A path split the way the rules read it: whether it begins at the root, and
// its components without empty and "." ones (a leading "." of a relative
// path is kept, as it names the working folder).
struct Lexical {
    bool absolute = false;
    std::vector<std::string_view> components;

    explicit Lexical(std::string_view path);
    // The path without its last component; none for "", "/" and ".".
    std::optional<std::string> parent() const;
    // The last component when it is a name (not "." or ".."); none otherwise.
    std::optional<std::string_view> file_name() const;
};

// InvalidInput kOutsideProtected when `path` is the protected volume or lies
// below it. Touches no file.
Result<void> reject_protected_destination(std::string_view path, std::string_view protected_root = kProtectedVolume);

// The path to create for `destination`: its canonical existing parent joined
// with its final name (not resolved). Operation kNewReportDestination without
// a parent or a final name, Operation with the system's text when the parent
// cannot be made canonical, then the protected volume rule. Does not test
// whether the destination exists.
Result<std::filesystem::path> report_destination(std::string_view destination,
                                                 std::string_view protected_root = kProtectedVolume);

// realpath(3) of `path`: absolute, links and "."/".." resolved; the path must
// exist. Operation with the system's text otherwise.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace quillmere::apple
