/*
 * Starts child processes with piped standard input and output, and reads facts about processes
 * from /proc. spawn makes the pipes, starts the program and returns the parent's two pipe ends
 * with a SpawnedProcess, which the owner polls with try_wait and can end with kill. That object
 * caches the exit status once the child is reaped, and both methods consult the cache first,
 * because the pid may belong to another process afterwards. write_pipe sends bytes to a descriptor
 * and reports a closed reader as EPIPE instead of letting SIGPIPE end the process.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

extern char** environ;

namespace quillmere::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLinkBuffer = 4096;

io::Result<fs::path> read_link(const char* path) {
    char buffer[kLinkBuffer] = {};
    const ssize_t n = ::readlink(path, buffer, sizeof buffer);
    if (n <= 0) return io::fail_last_os();
    // readlink truncates silently, so a result of exactly 4096 bytes cannot be told from a cut
    // one; the longest accepted target is 4095 bytes.
    if (static_cast<std::size_t>(n) >= sizeof buffer) return io::fail_os(ENAMETOOLONG);
    return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// Handle on one child. status_ is read and written without a lock, so calls on the same object
// must not overlap.
class SpawnedProcess final : public Process {
public:
    explicit SpawnedProcess(pid_t pid) : pid_(pid) {}
    ~SpawnedProcess() override {
        // Reap a child that has ended meanwhile; a running one is left alone.
        if (!status_) (void)try_wait();
    }

    // Never blocks. An empty optional means the child is still running, a filled one that it has
    // ended, and an error that waitpid itself failed.
    io::Result<std::optional<ExitStatus>> try_wait() override {
        // A child can be reaped only once; a second waitpid would fail, so later calls are
        // answered from the stored status.
        if (status_) return status_;
        int raw = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &raw, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return io::fail_last_os();
        if (got == 0) return std::optional<ExitStatus>{};
        ExitStatus s;
        if (WIFEXITED(raw)) {
            s.exited = true;
            s.code = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
            s.signal = WTERMSIG(raw);
        }
        status_ = s;
        return status_;
    }

    io::Result<void> kill() override {
        // After reaping, the kernel may give the pid to an unrelated process, so no signal is sent
        // and the call succeeds. A child that has ended but is not yet reaped still holds its pid.
        if (status_) return Unit{};
        if (::kill(pid_, SIGKILL) != 0) return io::fail_last_os();
        return Unit{};
    }

    pid_t id() const override { return pid_; }

private:
    pid_t pid_;
    std::optional<ExitStatus> status_;
};

// posix_spawn's attribute and file-action objects, destroyed on every way out.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool have_actions = false;
    bool have_attributes = false;
    ~SpawnSetup() {
        if (have_actions) posix_spawn_file_actions_destroy(&actions);
        if (have_attributes) posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

io::Result<fs::path> executable_path() { return read_link("/proc/self/exe"); }

io::Result<fs::path> process_executable(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return read_link(link.c_str());
}

io::Result<ImageIdentity> image_identity(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    struct stat st {};
    // stat follows the link to the running image itself; lstat would describe the /proc entry
    // instead. Device and inode together identify the file, whatever path it now has.
    if (::stat(link.c_str(), &st) != 0) return io::fail_last_os();
    return ImageIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

pid_t parent_process_id() { return ::getppid(); }

// Returns the arguments without the program name. max_bytes limits the whole raw text, program
// name and terminating zeros included, and a longer text gives E2BIG rather than a shortened list.
io::Result<std::vector<std::string>> process_arguments(std::size_t max_bytes) {
    files::Fd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) return io::fail_last_os();
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io::fail_last_os();
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return io::fail_os(E2BIG);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<std::string> arguments;
    std::size_t start = 0;
    bool first = true;
    // Every argument ends in a zero byte, so empty ones survive: "prog", "", "x" is stored as
    // prog\0\0x\0 and gives "" and "x". The first word is dropped even when it is empty.
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\0', start);
        if (end == std::string::npos) end = bytes.size();
        if (!first) arguments.emplace_back(bytes, start, end - start);
        first = false;
        start = end + 1;
    }
    return arguments;
}

io::Result<Spawned> spawn(const SpawnRequest& request) {
    int in[2];
    int out[2];
    // Both pipes are close-on-exec from the moment they exist. Were the child to inherit the write
    // end of its own input, it would never see end of file there.
    if (::pipe2(in, O_CLOEXEC) != 0) return io::fail_last_os();
    files::Fd in_read(in[0]);
    files::Fd in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return io::fail_last_os();
    files::Fd out_read(out[0]);
    files::Fd out_write(out[1]);

    SpawnSetup setup;
    // The posix_spawn family returns its error number instead of setting errno, hence fail_os(e)
    // here and below.
    if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) return io::fail_os(e);
    setup.have_actions = true;
    // dup2 clears close-on-exec on the child's copies only.
    if (int e = posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), 0); e != 0) return io::fail_os(e);
    if (int e = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1); e != 0) return io::fail_os(e);
    // With any other setting no action is added for descriptor 2, and the child shares this
    // process's standard error.
    if (request.error == ChildError::Null) {
        if (int e = posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0); e != 0) {
            return io::fail_os(e);
        }
    }
    if (int e = posix_spawnattr_init(&setup.attributes); e != 0) return io::fail_os(e);
    setup.have_attributes = true;
    if (request.block_interrupt) {
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGINT);
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGHUP);
        // This replaces the child's whole signal mask with the three signals, and takes effect
        // only with the flag set next. Without block_interrupt the child inherits the calling
        // thread's mask.
        if (int e = posix_spawnattr_setsigmask(&setup.attributes, &mask); e != 0) return io::fail_os(e);
        if (int e = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK); e != 0) return io::fail_os(e);
    }

    std::string program = request.program.string();
    std::vector<std::string> words;
    words.reserve(request.arguments.size() + 1);
    words.push_back(program);
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings of words, so words must be complete before this loop and stay
    // alive and unchanged until posix_spawn returns.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (int e = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ); e != 0) {
        return io::fail_os(e);
    }
    Spawned spawned;
    spawned.process = std::make_unique<SpawnedProcess>(pid);
    // Only the parent's ends move out. The child's ends close when this function returns; an
    // output write end left open here would keep the reader from ever seeing end of file.
    spawned.input = std::move(in_write);
    spawned.output = std::move(out_read);
    return spawned;
}

io::Result<void> write_pipe(int fd, std::string_view bytes) {
    // SIGPIPE is blocked on this thread while writing; one raised by these
    // writes is taken back before the old mask returns.
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // Noted before blocking, so that a SIGPIPE already waiting from elsewhere is not consumed
    // below.
    const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    if (int e = pthread_sigmask(SIG_BLOCK, &pipe_only, &old); e != 0) return io::fail_os(e);

    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A pipe may take only part of the bytes, so the loop continues from done. On failure only
        // the error is returned, not how much had been written.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == EPIPE && !already_pending) {
        const timespec zero{0, 0};
        // The zero timeout makes this a check rather than a wait. The signal has to be taken while
        // still blocked, because restoring a mask that allows it would deliver it at once.
        while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) return io::fail_os(error);
    return Unit{};
}

}  // namespace quillmere::platform
