// Where the native services run their work: the main thread's serial
// executor and the blocking pool beside it.
//
//   auto main = platform::glib_main_thread();       // the GLib default main context
//   main->post([] { serve_one_request(); });        // later, on the main thread; never inline
//   if (!main->is_current()) return refuse();        // the entry points' thread test
//   auto pool = platform::BlockingPool::create();    // grows while every thread is busy
//   pool->post([] { blocking_file_work(); });
//
// Kinds of main thread:
// - GLib: jobs run from one idle source of the default main context, which
//   the process's main thread iterates (the window's event loop, or a test's
//   GMainLoop). The main thread is the one whose thread id is the process id.
// - A dedicated thread, for a process without an event loop.
// - ManualExecutor, the fake for tests: jobs wait until the test pumps them
//   on the thread that made the executor, which counts as the main thread.
//
// Rules they keep: post never runs the job inline, even on the main thread;
// jobs run one at a time in the order posted; a job that throws ends the
// process (jobs are the services' own closures, which do not throw).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quillmere::platform {

using Job = std::function<void()>;

// Runs posted jobs somewhere else, later.
class Executor {
public:
    virtual ~Executor() = default;
    // Any thread; returns without waiting.
    virtual void post(Job job) = 0;
};

// The serial executor of the main thread.
class MainThread : public Executor {
public:
    // True on the thread that runs this executor's jobs.
    virtual bool is_current() const = 0;
};

// True when the calling thread is the process's first thread (gettid() ==
// getpid()).
bool is_process_main_thread();

// The GLib default main context's executor (one per process).
std::shared_ptr<MainThread> glib_main_thread();

// A main thread of its own ("quillmere-main"); joined when the last
// reference goes, after the jobs already posted have run.
std::shared_ptr<MainThread> dedicated_main_thread();

// The fake main thread: a queue that the test pumps.
class ManualExecutor : public MainThread {
public:
    ManualExecutor();
    void post(Job job) override;
    // True on the thread that made the executor.
    bool is_current() const override;

    // Runs queued jobs, including those they post, until none is left;
    // the number run.
    std::size_t run_pending();
    // Runs at most one queued job; false when there was none.
    bool run_one();
    // Runs jobs as they come (also from other threads) until `done` holds
    // after a job, or `limit` has passed without it; whether `done` held.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(60000));
    std::size_t queued() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Job> jobs_;
    std::thread::id owner_;
};

// Blocking work: one thread per job while every thread is busy, up to
// kMaxThreads (jobs beyond that wait their turn); a thread idle for
// kKeepAlive ends. Threads are named "quillmere-block".
class BlockingPool : public Executor {
public:
    static constexpr std::size_t kMaxThreads = 512;
    static constexpr std::chrono::seconds kKeepAlive{10};

    static std::shared_ptr<BlockingPool> create();
    // Waits for the queued and running jobs, then for every thread to end.
    ~BlockingPool() override;
    void post(Job job) override;

    // Threads alive now (for tests and benchmarks).
    std::size_t threads() const;
    // Blocks until no job is queued or running.
    void wait_idle() const;

    struct State;

private:
    BlockingPool();
    std::shared_ptr<State> state_;
};

}  // namespace quillmere::platform
