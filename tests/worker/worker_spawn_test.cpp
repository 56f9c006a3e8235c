// Child processes and process paths of the Linux layer.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"

namespace quillmere::platform {
namespace {

// Everything on a child's standard output, up to its end.
std::string read_all(const files::Fd& fd) {
    // The end comes when no process holds the pipe's write end any more, so a child that waits for
    // input needs that input closed before this call. An interrupted read is retried; another
    // error returns what was gathered so far.
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

ExitStatus wait_for(Process& process) {
    for (int i = 0; i < 10000; ++i) {
        auto status = process.try_wait();
        EXPECT_TRUE(status.ok());
        // EXPECT_TRUE records a failure and goes on, so this return keeps value() from being
        // called on an error.
        if (!status.ok()) return {};
        if (status.value()) return *status.value();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "child did not end";
    return {};
}

// The spawned child; one without a process when the spawn failed.
Spawned start(SpawnRequest request) {
    auto spawned = spawn(request);
    EXPECT_TRUE(spawned.ok()) << spawned.error().text();
    // An ASSERT cannot be used in a function that returns a value. The empty result hands the stop
    // to the caller, whose ASSERT_TRUE on process ends the test.
    if (!spawned) return {};
    return std::move(spawned).value();
}

TEST(WorkerSpawn, PipesCarryInputAndOutputAndTheStatusIsKept) {
    Spawned cat = start({"/bin/cat", {}, ChildError::Null, true});
    ASSERT_TRUE(cat.process);
    ASSERT_TRUE(write_pipe(cat.input.get(), "hello\nworld").ok());
    // cat ends only at the end of its input; without this reset read_all would wait forever.
    cat.input.reset();
    EXPECT_EQ(read_all(cat.output), "hello\nworld");
    EXPECT_EQ(wait_for(*cat.process), (ExitStatus{true, 0, 0}));
    // Reaped once; the status stays and no signal reaches a reused id.
    EXPECT_EQ(cat.process->try_wait().value(), (ExitStatus{true, 0, 0}));
    EXPECT_TRUE(cat.process->kill().ok());

    Spawned sleeper = start({"/bin/sleep", {"30"}, ChildError::Null, true});

    ASSERT_TRUE(sleeper.process);
    // The result holds an optional, which stays empty while the child runs.
    EXPECT_FALSE(sleeper.process->try_wait().value());
    ASSERT_TRUE(sleeper.process->kill().ok());
    EXPECT_EQ(wait_for(*sleeper.process).signal, SIGKILL);

    // A program that cannot be started is an error of spawn itself, not an exit status to be
    // collected later.
    auto missing = spawn({"/nonexistent/program", {}, ChildError::Null, true});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

TEST(WorkerSpawn, AWriteToAGoneReaderIsAnErrorNotASignal) {
    Spawned done = start({"/bin/true", {}, ChildError::Null, true});
    ASSERT_TRUE(done.process);
    // Waiting first makes sure that the child's read end is closed before the write starts.
    wait_for(*done.process);
    // SIGPIPE keeps its default action here: it would end this test program.
    auto written = write_pipe(done.input.get(), std::string(1 << 20, 'x'));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().os_code(), EPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE held back during the write but left pending would strike once it was unblocked, so
    // none may remain.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(WorkerSpawn, ChildrenStartWithTheInterruptBlockedAndTheChosenErrorStream) {
    for (const bool block : {true, false}) {
        SCOPED_TRACE(block);
        Spawned grep = start({"/bin/grep", {"^SigBlk", "/proc/self/status"}, ChildError::Null, block});
        ASSERT_TRUE(grep.process);
        const std::string line = read_all(grep.output);
        ASSERT_EQ(line.rfind("SigBlk:", 0), 0u) << line;
        // The seven characters of "SigBlk:" are cut off and stoull skips the blank after them.
        // Signal n is bit n - 1 of the mask: SIGINT is 2, so a mask ending in 2 gives (2 >> 1) & 1
        // = 1.
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        EXPECT_EQ((mask >> (SIGINT - 1)) & 1, block ? 1u : 0u);
        wait_for(*grep.process);
    }
    // readlink writes no terminating zero, so the string takes its length from n.
    auto own_error = [] {
        char buffer[4096] = {};
        const ssize_t n = ::readlink("/proc/self/fd/2", buffer, sizeof buffer - 1);
        return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    }();
    for (const auto& [mode, expected] : {std::pair{ChildError::Null, std::string("/dev/null")},
                                         std::pair{ChildError::Inherit, own_error}}) {
        Spawned link = start({"/bin/readlink", {"/proc/self/fd/2"}, mode, true});
        ASSERT_TRUE(link.process);
        EXPECT_EQ(read_all(link.output), expected + "\n");
        wait_for(*link.process);
    }
}

TEST(WorkerSpawn, ProcessPathsAndArguments) {
    auto own = executable_path();
    ASSERT_TRUE(own.ok());
    EXPECT_TRUE(own.value().is_absolute());
    EXPECT_EQ(process_executable(::getpid()).value(), own.value());
    EXPECT_EQ(parent_process_id(), ::getppid());
    EXPECT_EQ(process_executable(-5).error().os_code(), ENOENT);

    // The argument is an upper limit: 1 MiB holds this program's arguments, while 1 is too little
    // and gives E2BIG.
    auto arguments = process_arguments(1 << 20);
    ASSERT_TRUE(arguments.ok());
    EXPECT_EQ(process_arguments(1).error().os_code(), E2BIG);
}

}  // namespace
}  // namespace quillmere::platform
