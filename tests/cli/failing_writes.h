// A disk that fails every write into one file, for as long as the object
// lives: SQLite's own file layer is given a pwrite that fails with `error`
// for a descriptor open on `path`, as a disk that reports a fault makes it
// fail. Every other write goes through. One at a time per process.
//
//     testing::FailingWrites failing(document.string() + "-wal");
//     // every commit of the saved scan fails with "Input/output error (os error 5)"
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace quillmere::testing {

class FailingWrites {
public:
    explicit FailingWrites(const std::filesystem::path& path, int error = EIO) {
        target() = std::filesystem::weakly_canonical(path).native();
        failure() = error;
        vfs_ = sqlite3_vfs_find(nullptr);
        EXPECT_NE(vfs_, nullptr);
        int replaced = 0;
        for (const char* name : kNames) {
            if (vfs_->xGetSystemCall(vfs_, name) == nullptr) continue;
            EXPECT_EQ(vfs_->xSetSystemCall(vfs_, name, reinterpret_cast<sqlite3_syscall_ptr>(&write_at)), SQLITE_OK);
            ++replaced;
        }
        EXPECT_GT(replaced, 0) << "SQLite's file layer has no pwrite to replace";
    }
    ~FailingWrites() {
        for (const char* name : kNames) {
            if (vfs_->xGetSystemCall(vfs_, name) != nullptr) (void)vfs_->xSetSystemCall(vfs_, name, nullptr);
        }
    }
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

private:
    static constexpr const char* kNames[] = {"pwrite", "pwrite64"};

    static std::string& target() {
        static std::string path;
        return path;
    }
    static int& failure() {
        static int error = EIO;
        return error;
    }
    static ssize_t write_at(int fd, const void* data, size_t size, off_t offset) {
        char link[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
        if (n > 0 && std::string(link, static_cast<std::size_t>(n)) == target()) {
            errno = failure();
            return -1;
        }
        return ::pwrite(fd, data, size, offset);
    }

    sqlite3_vfs* vfs_ = nullptr;
};

}  // namespace quillmere::testing
