/*
 * Finds the base folder for a user's data and creates chains of folders one level at a time.
 * application_support chooses the base from its argument or the user database, then hands it to
 * create_folders, so the path comes back only once the folder exists.
 */
#include "platform/app_support.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillmere::platform {

namespace fs = std::filesystem;

io::Result<fs::path> user_database_home() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc != 0) return io::fail_os(rc);
    // A user without an entry yields rc 0 and a null result, so this needs its own check.
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return io::fail_os(ENOENT);
    return fs::path(found->pw_dir);
}

io::Result<fs::path> application_support(const char* xdg_data_home) {
    fs::path base;
    if (xdg_data_home != nullptr && xdg_data_home[0] == '/') {
        base = xdg_data_home;
    } else {
        QM_TRY(fs::path home, user_database_home());
        base = home / ".local" / "share";
    }
    QM_TRY_VOID(create_folders(base, 0700));
    return base;
}

io::Result<void> create_folders(const fs::path& folder, mode_t mode) {
    fs::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // "/srv/data/" splits into "/", "srv", "data" and an empty part; only "/srv" and
        // "/srv/data" reach mkdir.
        if (part.empty() || partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), mode) == 0) continue;
        if (errno != EEXIST) return io::fail_last_os();
        struct stat st {};
        // stat follows links, so a link to a folder counts as a folder.
        if (::stat(partial.c_str(), &st) != 0) return io::fail_last_os();
        if (!S_ISDIR(st.st_mode)) return io::fail_os(ENOTDIR);
    }
    return {};
}

}  // namespace quillmere::platform
