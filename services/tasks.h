// The command service's coroutine tasks: work that runs on the main thread,
// gives the main thread up while it waits, and moves blocking calls to the
// pool.
//
//   Async<int> answer(Service& s) {
//       if (co_await is_cancelled()) co_return -1;                 // cooperative cancel
//       int n = co_await blocking([&] { return s.read_file(); });   // on the pool, back on main
//       co_await yield_once();                                     // let waiting main-thread work run
//       co_return n;
//   }
//   Task<int> task = spawn(scheduler, answer(s));   // starts later on the main thread
//   task.cancel();                                 // sets the flag; the work notices it
//   int value = co_await task;                     // from another main-thread coroutine
//   Task<Result> made = spawn_blocking(scheduler, [] { return make(); });   // pool, awaitable
//
// Rules they keep:
// - Async<T> is lazy: it runs when awaited, inside the awaiting task, and
//   shares that task's cancel flag. Task<T> is spawned: it begins on the main
//   thread after the spawning code has given the thread up (never inline).
// - Everything but the cancel flag belongs to the main thread: a task's
//   result, its waiters and the resumption after a blocking call.
// - Cancelling is a flag and nothing else: no work is interrupted, waits
//   are not abandoned; the work tests is_cancelled() where it may stop.
// - Errors are values (Result); an exception thrown inside a coroutine is
//   carried to the awaiting coroutine and thrown there, and one that leaves
//   a blocking call is carried back to the main thread the same way.
// - Reference parameters of an Async are safe only while the Async is
//   awaited in the same full expression (co_await f(args)); spawned work
//   takes its arguments by value.
// - Inside a co_await expression, pass no temporary with a destructor to a
//   plain function (g++ 12 destroys such a temporary twice): blocking()
//   takes callables that capture by reference only, and checks it.
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/main_thread.h"

namespace quillmere::production {

// Where tasks run.
struct Scheduler {
    std::shared_ptr<platform::MainThread> main;
    std::shared_ptr<platform::Executor> pool;
};

// What every coroutine of one task shares: the cancel flag and the scheduler.
class TaskContext {
public:
    explicit TaskContext(Scheduler scheduler) : scheduler_(std::move(scheduler)) {}
    void cancel() noexcept { cancelled_.store(true, std::memory_order_release); }
    bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
    const Scheduler& scheduler() const noexcept { return scheduler_; }

private:
    Scheduler scheduler_;
    std::atomic<bool> cancelled_{false};
};

namespace detail {

struct PromiseBase {
    TaskContext* context = nullptr;
};

template <class P>
concept TaskPromise = std::is_base_of_v<PromiseBase, P>;

template <class T>
struct Stored {
    std::optional<T> value;
    void set(T v) { value.emplace(std::move(v)); }
    T take() { return std::move(*value); }
};
template <>
struct Stored<void> {
    void take() {}
};

}  // namespace detail

// ---------------------------------------------------------------- Async

template <class T>
class [[nodiscard]] Async {
public:
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(Handle h) const noexcept {
            auto next = h.promise().continuation;
            return next ? next : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    struct PromiseCommon : detail::PromiseBase {
        std::coroutine_handle<> continuation;
        std::exception_ptr error;
        Async get_return_object() { return Async(Handle::from_promise(static_cast<promise_type&>(*this))); }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        FinalAwaiter final_suspend() const noexcept { return {}; }
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    struct ValuePromise : PromiseCommon {
        detail::Stored<T> result;
        void return_value(T value) { result.set(std::move(value)); }
    };
    struct VoidPromise : PromiseCommon {
        detail::Stored<void> result;
        void return_void() const noexcept {}
    };
    struct promise_type : std::conditional_t<std::is_void_v<T>, VoidPromise, ValuePromise> {};

    Async(Async&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Async& operator=(Async&&) = delete;
    Async(const Async&) = delete;
    ~Async() {
        if (handle_) handle_.destroy();
    }

    struct Awaiter {
        Handle child;
        bool await_ready() const noexcept { return false; }
        template <detail::TaskPromise P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().context = parent.promise().context;
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() {
            if (child.promise().error) std::rethrow_exception(child.promise().error);
            return child.promise().result.take();
        }
    };
    Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

private:
    explicit Async(Handle h) : handle_(h) {}
    Handle handle_;
};

// ---------------------------------------------------------------- awaitables

// Whether the current task was cancelled; does not suspend.
struct CancelledAwaiter {
    bool value = false;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    bool await_suspend(std::coroutine_handle<P> h) noexcept {
        value = h.promise().context->cancelled();
        return false;
    }
    bool await_resume() const noexcept { return value; }
};
inline CancelledAwaiter is_cancelled() { return {}; }

// Gives the main thread up once: work already waiting there runs first.
struct YieldAwaiter {
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) const {
        h.promise().context->scheduler().main->post([h] { h.resume(); });
    }
    void await_resume() const noexcept {}
};
inline YieldAwaiter yield_once() { return {}; }

// Runs `fn` on the pool and resumes on the main thread with its result.
template <class F>
class BlockingAwaiter {
public:
    using R = std::invoke_result_t<F&>;
    explicit BlockingAwaiter(F fn) : fn_(std::move(fn)) {}
    bool await_ready() const noexcept { return false; }
    template <detail::TaskPromise P>
    void await_suspend(std::coroutine_handle<P> h) {
        const Scheduler& s = h.promise().context->scheduler();
        s.pool->post([this, h, main = s.main] {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn_();
                } else {
                    result_.set(fn_());
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            main->post([h] { h.resume(); });
        });
    }
    R await_resume() {
        if (error_) std::rethrow_exception(error_);
        return result_.take();
    }

private:
    F fn_;
    detail::Stored<R> result_;
    std::exception_ptr error_;
};
// The callable must capture by reference (the coroutine frame keeps what
// it refers to): g++ 12 destroys a non-trivial temporary of a co_await
// expression twice, which this check keeps out.
template <class F>
BlockingAwaiter<std::decay_t<F>> blocking(F&& fn) {
    static_assert(std::is_trivially_destructible_v<std::decay_t<F>>,
                  "blocking work captures by reference; copy values into the coroutine first");
    return BlockingAwaiter<std::decay_t<F>>(std::forward<F>(fn));
}

// ---------------------------------------------------------------- Task

namespace detail {

template <class T>
struct TaskState {
    explicit TaskState(Scheduler s) : context(std::move(s)) {}
    TaskContext context;
    Stored<T> result;
    std::exception_ptr error;
    bool done = false;                           // main thread
    std::vector<std::coroutine_handle<>> waiters;  // main thread

    void finish() {
        done = true;
        for (auto w : std::exchange(waiters, {})) context.scheduler().main->post([w] { w.resume(); });
    }
};

// The frame that runs a spawned Async; it destroys itself at its end.
struct Root {
    struct promise_type : PromiseBase {
        Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> handle;
};

template <class T>
Root run_root(std::shared_ptr<TaskState<T>> state, Async<T> body) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
        } else {
            state->result.set(co_await std::move(body));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finish();
}

}  // namespace detail

template <class T>
class Task {
public:
    Task() = default;
    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    explicit operator bool() const { return state_ != nullptr; }
    // Any thread.
    void cancel() const noexcept {
        if (state_) state_->context.cancel();
    }
    bool is_cancelled() const noexcept { return state_ && state_->context.cancelled(); }
    // Main thread.
    bool done() const { return state_ && state_->done; }
    // The same task.
    bool operator==(const Task& other) const { return state_ == other.state_; }
    // The result of an ended task, main thread (an exception it ended with
    // is thrown here).
    T get() const { return Awaiter{state_}.await_resume(); }

    struct Awaiter {
        std::shared_ptr<detail::TaskState<T>> state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> h) { state->waiters.push_back(h); }
        T await_resume() const {
            if (state->error) std::rethrow_exception(state->error);
            if constexpr (!std::is_void_v<T>) return state->result.value.value();
        }
    };
    // The task's result once it has ended (copied; a task may have several
    // waiters).
    Awaiter operator co_await() const { return Awaiter{state_}; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task of its own on the main thread.
template <class T>
Task<T> spawn(const Scheduler& scheduler, Async<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(scheduler);
    detail::Root root = detail::run_root<T>(state, std::move(body));
    root.handle.promise().context = &state->context;
    scheduler.main->post([h = root.handle] { h.resume(); });
    return Task<T>(std::move(state));
}

// Runs `fn` on the pool as a task; its result is delivered on the main
// thread.
template <class F>
auto spawn_blocking(const Scheduler& scheduler, F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>(scheduler);
    auto work = std::make_shared<F>(std::move(fn));
    // The result is written here, before the main thread is told; the main
    // thread reads it only once the task is done.
    scheduler.pool->post([state, work] {
        try {
            if constexpr (std::is_void_v<R>) {
                (*work)();
            } else {
                state->result.set((*work)());
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->context.scheduler().main->post([state] { state->finish(); });
    });
    return Task<R>(std::move(state));
}

}  // namespace quillmere::production
