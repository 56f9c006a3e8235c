// A folder whose syncs fail, for as long as the object lives: every fsync
// of that folder (found by device and inode, whoever opened it) fails with
// `error`, as on a disk that reports a fault. Every other sync goes through.
//
//     testing::FailingFolderSync failing(dir.path());
//     auto made = saved::Writer::create(dir.path() / "a.quillmere", std::nullopt);
//     // made fails with EIO; failing.failures() syncs were refused
//
// The test executable that uses it defines fsync itself, in front of the C
// library's, so the calls of the libraries it links (the engine's, SQLite's)
// reach it too. One at a time per process.
#pragma once

#include <cerrno>
#include <filesystem>

namespace quillmere::testing {

class FailingFolderSync {
public:
    explicit FailingFolderSync(const std::filesystem::path& folder, int error = EIO);
    ~FailingFolderSync();
    FailingFolderSync(const FailingFolderSync&) = delete;
    FailingFolderSync& operator=(const FailingFolderSync&) = delete;

    // How many syncs of the folder failed so far.
    int failures() const;
};

}  // namespace quillmere::testing
