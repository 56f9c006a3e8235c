// A disk that fills, for as long as the object lives: no file of this
// process may grow past `limit` bytes (RLIMIT_FSIZE), and the write that
// would fails with EFBIG instead of raising SIGXFSZ. The previous limit and
// signal disposition come back when it ends.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>

namespace quillmere::testing {

class FullDisk {
public:
    explicit FullDisk(rlim_t limit) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before_), 0);
        struct rlimit full = before_;
        full.rlim_cur = limit;
        signal_before_ = ::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    ~FullDisk() {
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before_), 0);
        ::signal(SIGXFSZ, signal_before_);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

private:
    struct rlimit before_ {};
    void (*signal_before_)(int) = SIG_DFL;
};

}  // namespace quillmere::testing
