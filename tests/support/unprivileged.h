// Runs test code as the unprivileged user (65534), for the cases that need
// a permission to be refused: tests run as root, which every permission
// check lets through. Suites using it are listed among the unprivileged
// suites in tests/CMakeLists.txt, so that they never run at the same time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "support/temp_dir.h"

namespace quillmere::testing {

// Runs `body` in a forked child as the unprivileged user; its exit code
// (90 when privileges could not be dropped, 91 when it did not exit).
// The child does only what `body` does: no threads of the parent survive
// the fork.
int as_nobody(const std::function<int()>& body);

// The same with a temporary folder of the child's own: `temp` is made for
// the unprivileged user (mode 0700; its parent must let that user through)
// and named by TMPDIR in the child, whatever folder the tests were started
// with (92 when it cannot be made).
int as_nobody_with_temp(const std::filesystem::path& temp, const std::function<int()>& body);

// A folder for a test whose child runs as the unprivileged user, on a path
// that user can reach: below the tests' temporary folder, else below
// /var/tmp or /tmp (a temporary folder private to the user running the
// tests, mode 0700, as mktemp -d, systemd's PrivateTmp and many CI runners
// give, is common). None when that user reaches none of them: the test
// then skips with kUnreachable.
std::unique_ptr<TempDir> reachable_temp_dir();
inline constexpr const char* kUnreachable =
    "the unprivileged user reaches neither the tests' temporary folder nor /var/tmp or /tmp";

}  // namespace quillmere::testing
