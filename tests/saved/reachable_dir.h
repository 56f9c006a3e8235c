// A private folder for a test whose unprivileged child (testing::as_nobody)
// works in it. The suite's own temporary folder may be private to the user
// running the suite (mode 0700, as mktemp -d, systemd's PrivateTmp and many
// CI runners give), which that child cannot pass through; the folder is then
// made in the first of /tmp and /var/tmp that every user may pass through.
// When there is no such place none is made, and the test skips saying so.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace quillmere::testing {

class ReachableDir {
public:
    ReachableDir() {
        for (const std::filesystem::path& parent : candidates()) {
            if (!passable(parent)) continue;
            std::string pattern = (parent / "quillmere-test-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr) continue;
            path_ = pattern;
            return;
        }
    }
    ~ReachableDir() {
        if (path_.empty()) return;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ReachableDir(const ReachableDir&) = delete;
    ReachableDir& operator=(const ReachableDir&) = delete;

    // Empty when no folder could be made where every user may pass.
    const std::filesystem::path& path() const { return path_; }
    static constexpr const char* kNone =
        "neither the suite's temporary folder, /tmp nor /var/tmp lets the unprivileged user through";

private:
    static std::vector<std::filesystem::path> candidates() {
        std::error_code ec;
        std::vector<std::filesystem::path> out;
        const std::filesystem::path own = std::filesystem::temp_directory_path(ec);
        if (!ec) out.push_back(own);
        out.emplace_back("/tmp");
        out.emplace_back("/var/tmp");
        return out;
    }
    // Every folder from the root down to `folder` lets others pass.
    static bool passable(const std::filesystem::path& folder) {
        std::error_code ec;
        const std::filesystem::path real = std::filesystem::canonical(folder, ec);
        if (ec) return false;
        std::filesystem::path at = real.root_path();
        for (const std::filesystem::path& part : real.relative_path()) {
            at /= part;
            struct stat st {};
            if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
        }
        struct stat st {};
        return ::stat(real.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) != 0;
    }

    std::filesystem::path path_;
};

}  // namespace quillmere::testing
