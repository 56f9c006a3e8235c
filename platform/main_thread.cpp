/*
 * Runs posted jobs on GLib's main loop, on a dedicated thread, on whichever thread drives a
 * ManualExecutor, or on a pool of detached workers. Each executor keeps a queue under a mutex and
 * takes jobs from its front in posting order. A job is removed under the lock but runs outside it,
 * so it can post more work without deadlock.
 */
#include "platform/main_thread.h"

#include <glib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/thread_name.h"

namespace quillmere::platform {

// On Linux the thread id of a process's first thread equals the process id.
bool is_process_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

namespace {

// At most this many jobs per dispatch of the idle source, so that a burst of
// requests never holds the window's event loop for long.
constexpr std::size_t kJobsPerDispatch = 256;

class GlibMainThread final : public MainThread {
public:
    void post(Job job) override {
        bool attach = false;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
            // Only the poster that finds no source attached sets `attach`, so at most one source
            // drains the queue.
            if (!attached_) attached_ = attach = true;
        }
        if (attach) {
            GSource* source = g_idle_source_new();
            // Idle sources have a lower priority by default, and a busy loop could keep posted
            // jobs waiting.
            g_source_set_priority(source, G_PRIORITY_DEFAULT);
            g_source_set_callback(source, &GlibMainThread::dispatch, this, nullptr);
            // A null context means the default main context; attaching is allowed from any thread.
            g_source_attach(source, nullptr);
            g_source_unref(source);
        }
    }
    bool is_current() const override { return is_process_main_thread(); }

private:
    static gboolean dispatch(gpointer self) {
        auto* me = static_cast<GlibMainThread*>(self);
        for (std::size_t i = 0; i < kJobsPerDispatch; ++i) {
            Job job;
            {
                std::lock_guard lock(me->mutex_);
                if (me->jobs_.empty()) {
                    // Cleared under the same lock that saw the empty queue. A concurrent post is
                    // either found here or sees false and attaches a new source, so no job is left
                    // stranded.
                    me->attached_ = false;
                    return G_SOURCE_REMOVE;
                }
                job = std::move(me->jobs_.front());
                me->jobs_.pop_front();
            }
            job();
        }
        // The source stays attached for the rest. With 600 jobs queued and no more arriving, three
        // dispatches run 256, 256 and 88, and the third then removes the source.
        return G_SOURCE_CONTINUE;
    }

    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool attached_ = false;  // an idle source is attached and will drain the queue
};

class DedicatedMainThread final : public MainThread {
public:
    DedicatedMainThread() {
        thread_ = std::thread([this] {
            set_current_thread_name("quillmere-main");
            for (;;) {
                Job job;
                {
                    std::unique_lock lock(mutex_);
                    posted_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                    // Tests the queue rather than stopping_, so jobs posted before the stop still
                    // run.
                    if (jobs_.empty()) return;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        });
        id_ = thread_.get_id();
    }
    ~DedicatedMainThread() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        posted_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    void post(Job job) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        posted_.notify_one();
    }
    bool is_current() const override { return std::this_thread::get_id() == id_; }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;
    std::thread::id id_;
};

}  // namespace

std::shared_ptr<MainThread> glib_main_thread() {
    // Never destroyed: the default main context outlives every caller.
    static auto* const instance = new std::shared_ptr<MainThread>(std::make_shared<GlibMainThread>());
    return *instance;
}

std::shared_ptr<MainThread> dedicated_main_thread() { return std::make_shared<DedicatedMainThread>(); }

// ---------------------------------------------------------------- manual

ManualExecutor::ManualExecutor() : owner_(std::this_thread::get_id()) {}

void ManualExecutor::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    posted_.notify_all();
}

bool ManualExecutor::is_current() const { return std::this_thread::get_id() == owner_; }

bool ManualExecutor::run_one() {
    Job job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    job();
    return true;
}

// Jobs posted by the running jobs are run and counted too, so a job that keeps reposting itself
// keeps this from returning.
std::size_t ManualExecutor::run_pending() {
    std::size_t count = 0;
    while (run_one()) ++count;
    return count;
}

// `done` is tested after the queue is drained, so a change made without a post is noticed only at
// the next post or the deadline. The limit bounds the waiting; a long job can overrun it.
bool ManualExecutor::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        run_pending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (!posted_.wait_until(lock, deadline, [&] { return !jobs_.empty(); })) {
            // Unlocked first so that `done` may call post or queued, which take the same mutex.
            // The last test catches a condition that came true during the wait.
            lock.unlock();
            return done();
        }
    }
}

std::size_t ManualExecutor::queued() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

// ---------------------------------------------------------------- pool

struct BlockingPool::State {
    mutable std::mutex mutex;
    std::condition_variable work;     // a job was queued, or the pool stops
    mutable std::condition_variable quiet;  // a job ended or a thread left
    std::deque<Job> jobs;
    // Includes threads that are reserved in post but have not started yet.
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    bool stopping = false;
};

namespace {

void worker(std::shared_ptr<BlockingPool::State> state);

}  // namespace

BlockingPool::BlockingPool() : state_(std::make_shared<State>()) {}

std::shared_ptr<BlockingPool> BlockingPool::create() { return std::shared_ptr<BlockingPool>(new BlockingPool()); }

// Lets every job finish, then tells the workers to stop and waits until they have left. It must
// not run inside a pool job, whose own count in `running` would keep the first wait from ending;
// the same holds for wait_idle.
BlockingPool::~BlockingPool() {
    std::unique_lock lock(state_->mutex);
    state_->quiet.wait(lock, [&] { return state_->jobs.empty() && state_->running == 0; });
    state_->stopping = true;
    state_->work.notify_all();
    state_->quiet.wait(lock, [&] { return state_->threads == 0; });
}

void BlockingPool::post(Job job) {
    bool spawn = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->jobs.push_back(std::move(job));
        // A notified worker counts as idle until it wakes, so idle is compared with the queue
        // length. With one idle worker, a first post makes 1 < 1 false and wakes it; a second post
        // before it wakes makes 1 < 2 true and starts a thread.
        if (state_->idle < state_->jobs.size() && state_->threads < kMaxThreads) {
            // Reserved under the lock before the thread exists, so concurrent posts cannot pass
            // kMaxThreads and the destructor waits for this thread as well.
            ++state_->threads;
            spawn = true;
        }
    }
    if (spawn) {
        try {
            std::thread(
                [](std::shared_ptr<State> s) {
                    set_current_thread_name("quillmere-block");
                    worker(std::move(s));
                },
                state_)
                .detach();
        } catch (const std::system_error&) {
            // No new thread: the queued job waits for one of the others.
            std::lock_guard lock(state_->mutex);
            // Takes back the reservation made for the thread that did not start.
            --state_->threads;
            if (state_->threads == 0) std::abort();  // nothing could ever run it
        }
    } else {
        // If no worker is waiting the signal is lost without harm, because a worker looks at the
        // queue before it sleeps.
        state_->work.notify_one();
    }
}

std::size_t BlockingPool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

void BlockingPool::wait_idle() const {
    std::unique_lock lock(state_->mutex);
    state_->quiet.wait(lock, [&] { return state_->jobs.empty() && state_->running == 0; });
}

namespace {

void worker(std::shared_ptr<BlockingPool::State> state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->jobs.empty()) {
            ++state->idle;
            const bool woke = state->work.wait_for(lock, BlockingPool::kKeepAlive,
                                                   [&] { return state->stopping || !state->jobs.empty(); });
            --state->idle;
            // Leaves when the keep-alive time ran out with no work, or when the pool is stopping
            // and the queue is empty.
            if (!woke || state->jobs.empty()) break;
        }
        Job job = std::move(state->jobs.front());
        state->jobs.pop_front();
        ++state->running;
        lock.unlock();
        job();
        // Destroys what the job captured outside the lock and before `running` drops, so those
        // objects are gone by the time wait_idle sees the job as ended.
        job = nullptr;
        lock.lock();
        --state->running;
        state->quiet.notify_all();
    }
    --state->threads;
    // Once the lock is released the pool may finish its destructor; this thread's own shared
    // pointer keeps the mutex and conditions alive until it returns.
    state->quiet.notify_all();
}

}  // namespace

}  // namespace quillmere::platform
