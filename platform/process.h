// Processes on Linux: the paths of this and other executables, this
// process's own arguments, and child processes started with pipes.
//
// Children are started by posix_spawn with their standard input and output
// on pipes (every descriptor this layer makes is close-on-exec, so a child
// inherits only its three standard streams), standard error inherited or on
// the null device, the environment and working directory inherited, and,
// when asked, the stop signals SIGINT, SIGTERM and SIGHUP blocked, so that a
// Ctrl-C or a closed terminal reaching the whole process group stops only
// the parent, which decides how the child ends.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/io_error.h"

namespace quillmere::platform {

// Whether `signal` is ignored in this process (SIG_IGN), as nohup and a
// shell's background jobs leave the stop signals for what they start. Such a
// signal stays ignored: only one at its default takes a stop path.
inline bool signal_ignored(int signal) {
    struct sigaction now {};
    return ::sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

// The running executable as the kernel reports it (/proc/self/exe).
io::Result<std::filesystem::path> executable_path();

// The image this process runs, as a path that stays valid while it runs even
// after its file was replaced or removed: what it starts as its own worker.
inline constexpr const char* kRunningImage = "/proc/self/exe";

// Which file a running image is: device and inode, of the file even when it
// has been replaced or removed since it was started.
struct ImageIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const ImageIdentity&) const = default;
};
// The image of process `pid` (/proc/<pid>/exe, followed by the kernel).
io::Result<ImageIdentity> image_identity(pid_t pid);

// The executable of another process (/proc/<pid>/exe); paths longer than
// 4095 bytes fail with ENAMETOOLONG.
io::Result<std::filesystem::path> process_executable(pid_t pid);

// The parent's process id.
pid_t parent_process_id();

// This process's arguments after the program name, as the bytes it was
// started with (/proc/self/cmdline). A command line longer than `max_bytes`
// in all fails with E2BIG.
io::Result<std::vector<std::string>> process_arguments(std::size_t max_bytes);

// How a child ended.
struct ExitStatus {
    bool exited = false;  // a normal exit with `code`; otherwise ended by `signal`
    int code = 0;
    int signal = 0;

    bool success() const { return exited && code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

// A started child process. Dropping the handle releases it without waiting.
class Process {
public:
    virtual ~Process() = default;
    // Non-blocking exit test. An exited child is reaped here and its status
    // kept: later calls give the same status.
    virtual io::Result<std::optional<ExitStatus>> try_wait() = 0;
    // SIGKILL; a child already reaped is never signalled again.
    virtual io::Result<void> kill() = 0;
    virtual pid_t id() const = 0;
};

enum class ChildError : std::uint8_t { Inherit, Null };

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> arguments;  // after the program name (argv[0] is the program)
    ChildError error = ChildError::Null;
    bool block_interrupt = true;         // the child starts with SIGINT, SIGTERM and SIGHUP blocked
};

struct Spawned {
    std::unique_ptr<Process> process;
    files::Fd input;   // writing end of the child's standard input
    files::Fd output;  // reading end of the child's standard output
};

io::Result<Spawned> spawn(const SpawnRequest& request);

// Writes every byte to a pipe. A reader that has gone is the error EPIPE,
// never a SIGPIPE that ends this process.
io::Result<void> write_pipe(int fd, std::string_view bytes);

}  // namespace quillmere::platform
