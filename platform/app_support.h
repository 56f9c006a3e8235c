// The user's Application Support folder on Linux, and the folders the
// services make there.
//
//   auto base = platform::application_support(std::getenv("XDG_DATA_HOME"));   // made when missing
//   QM_TRY_VOID(platform::create_folders(*base / "Quillmere" / "Results"));
//
// The folder is $XDG_DATA_HOME when that is an absolute path, else the home
// folder of this user in the user database followed by ".local/share" (the
// environment's HOME does not count, so every process of the user finds the
// same folder). Missing parts of that base are made 0700, as the base
// directory rules ask. Folders the services make below it get the default
// attributes, 0777 before the umask: they hold the user's own reports.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/io_error.h"

namespace quillmere::platform {

// The home folder of this user in the user database.
io::Result<std::filesystem::path> user_database_home();

// The Application Support folder, made (0700) when missing.
io::Result<std::filesystem::path> application_support(const char* xdg_data_home);

// Makes `folder` and every missing parent with `mode` (before the umask); a
// folder that exists already is no failure, anything else in its place is
// ENOTDIR.
io::Result<void> create_folders(const std::filesystem::path& folder, mode_t mode = 0777);

}  // namespace quillmere::platform
