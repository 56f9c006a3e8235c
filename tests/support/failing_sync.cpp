/*
 * Makes fsync on one chosen folder fail while other descriptors go on to the C library. The
 * constructor records the folder's device and inode in process-wide atomics, and the replacement
 * fsync compares each directory descriptor with them; the destructor just clears the armed flag.
 */
#include "support/failing_sync.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quillmere::testing {
namespace {

std::atomic<bool> armed{false};
std::atomic<dev_t> armed_device{0};
std::atomic<ino_t> armed_inode{0};
std::atomic<int> armed_error{EIO};
std::atomic<int> failed{0};

}  // namespace

FailingFolderSync::FailingFolderSync(const std::filesystem::path& folder, int error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || armed.load()) {
        std::fprintf(stderr, "FailingFolderSync: %s is not a folder, or one is armed already\n", folder.c_str());
        std::abort();
    }
    armed_device = st.st_dev;
    armed_inode = st.st_ino;
    armed_error = error;
    failed = 0;
    // Set last, so that an fsync on another thread that sees the flag also sees the folder, error
    // and zeroed count stored before it.
    armed = true;
}

FailingFolderSync::~FailingFolderSync() { armed = false; }

int FailingFolderSync::failures() const { return failed.load(); }

}  // namespace quillmere::testing

// Stands in front of the C library's fsync for the whole executable.
extern "C" int fsync(int fd) {
    using namespace quillmere::testing;
    using Fsync = int (*)(int);
    // RTLD_NEXT looks past this definition; a direct call to fsync here would recurse.
    static const Fsync real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
    if (armed.load()) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == armed_device.load() &&
            st.st_ino == armed_inode.load()) {
            ++failed;
            errno = armed_error.load();
            return -1;
        }
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}
