/*
 * Forks a child that drops to user and group 65534 and hands back the body's result as an exit
 * status, which holds 8 bits: results must stay within 0 to 255.
 */
#include "support/unprivileged.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace quillmere::testing {

int as_nobody(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, since setgid would be refused once setuid has given up root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 91;
}

int as_nobody_with_temp(const std::filesystem::path& temp, const std::function<int()>& body) {
    std::error_code ec;
    std::filesystem::create_directories(temp, ec);
    if (ec || ::chown(temp.c_str(), 65534, 65534) != 0 || ::chmod(temp.c_str(), 0700) != 0) return 92;
    return as_nobody([&] {
        if (::setenv("TMPDIR", temp.c_str(), 1) != 0) return 92;
        return body();
    });
}

std::unique_ptr<TempDir> reachable_temp_dir() {
    std::error_code ec;
    const std::filesystem::path candidates[] = {std::filesystem::temp_directory_path(ec), "/var/tmp", "/tmp"};
    for (const std::filesystem::path& parent : candidates) {
        if (parent.empty()) continue;
        // Asked in a dropped child because access in the root parent would succeed regardless.
        if (as_nobody([&] { return ::access(parent.c_str(), X_OK) == 0 ? 0 : 1; }) != 0) continue;
        return std::make_unique<TempDir>(parent);
    }
    return nullptr;
}

}  // namespace quillmere::testing
