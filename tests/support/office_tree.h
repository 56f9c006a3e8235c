// A native Office layout in a temporary folder with the exact modes the
// services require: <tmp>/.local/share (the shared base), the shipping
// installation's folder and its "NativeOfficeLayout" recovery root (0700),
// request scratch folders inside it (0700), input copies, journals and
// controls for the tests of the native Office files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "services/native_office.h"
#include "services/office_admission.h"
#include "support/temp_dir.h"

namespace quillmere::testing {

// Whether anything stands at `path`, a symbolic link included (never followed).
inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline constexpr std::string_view kRequestId = "0f8e2a34-5b6c-4d7e-8f90-a1b2c3d4e5f6";
inline constexpr std::string_view kScratchName = "quillmere-office-layout-Ab12Cd";

class OfficeTree {
public:
    OfficeTree();

    const std::string& home() const { return home_; }
    const std::string& base() const { return base_; }
    const std::string& installation() const { return installation_; }
    const std::string& root() const { return root_; }

    // A folder of the given mode (parents must exist); returns its path.
    std::string folder(const std::string& path, mode_t mode = 0700) const;
    // root/name, mode 0700.
    std::string scratch(std::string_view name = kScratchName) const;
    // A file with these bytes and exactly this mode.
    std::string file(const std::string& path, std::string_view bytes, mode_t mode = 0600) const;
    // scratch/"Quillmere-" + id + "." + extension.
    std::string inputCopy(const std::string& scratch, std::string_view extension, std::string_view bytes,
                          std::string_view id = kRequestId, mode_t mode = 0600) const;
    // The root of another known installation (created with its parent, 0700).
    std::string otherRoot(std::size_t index) const;

private:
    TempDir dir_;
    std::string home_;
    std::string base_;
    std::string installation_;
    std::string root_;
};

// A control that answers running with plenty of time.
production::NativeOfficeControl runningControl();
// A control that answers running `polls` times, then `stop`; counts its calls.
struct CountingControl {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    production::NativeOfficeControl control(int polls, production::NativeOfficeControlState stop) const;
};

// A child process that holds flock(LOCK_EX) on `path` (created 0600 if
// absent) from construction until release() or destruction.
class LockHolder {
public:
    explicit LockHolder(const std::string& path);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void release();

private:
    pid_t child_ = -1;
    int release_ = -1;
};

// A Word journal of a request whose copy lies in `scratch`, with an input
// proof, the previous values equal to the safe ones and a process record.
production::NativeOfficeJournalContent wordJournal(const std::string& scratch, std::string_view requestId = kRequestId,
                                                 std::int32_t ownerPID = 4242,
                                                 std::string_view stage = production::journal_stage::kSecuritySetup);

// The lower-case SHA-256 text of bytes.
std::string sha256Of(std::string_view bytes);
// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder);
// The whole content of a file ("" when unreadable).
std::string contentOf(const std::string& path);
// Output of a shell command (stdout), and its exit status.
struct CommandResult {
    int status = -1;
    std::string out;
};
CommandResult runCommand(const std::string& command);
// Single-quoted for the shell.
std::string shellQuote(std::string_view text);

}  // namespace quillmere::testing
