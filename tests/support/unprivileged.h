// Runs test code as the unprivileged user (65534), for the cases that need
// a permission to be refused: tests run as root, which every permission
// check lets through. Suites using it are listed among the unprivileged
// suites in tests/CMakeLists.txt, so that they never run at the same time.
#pragma once

#include <filesystem>
#include <functional>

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

}  // namespace quillmere::testing
