/*
 * Steps a fake main thread by hand, so that the points where a coroutine starts, gives up the
 * thread and resumes show up in a log or a flag. Each test builds its own Fakes, hands coroutines
 * to the scheduler through spawn or fixture::run, and pumps f.main until the work has ended.
 * Results are read with get only after that pumping, because spawn itself runs none of the body.
 */
#include "services/tasks.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/service_fixture.h"

namespace quillmere::production {
namespace {

using fixture::Fakes;

// The coroutine keeps only a reference to log, so the vector must outlive the task that runs it.
Async<int> inner_value(std::vector<std::string>& log) {
    log.push_back("inner");
    co_return 7;
}

Async<int> outer(std::vector<std::string>& log) {
    log.push_back("outer begins");
    int v = co_await inner_value(log);
    log.push_back("outer has " + std::to_string(v));
    co_return v * 6;
}

TEST(Tasks, SpawnedWorkBeginsOnlyOnTheMainThreadLater) {
    Fakes f;
    std::vector<std::string> log;
    Task<int> task = spawn(f.host.scheduler, outer(log));
    log.push_back("spawned");
    EXPECT_FALSE(task.done());
    f.main->run_pending();
    // One run_pending carries the whole chain: the nested coroutine returns 7 and outer turns it
    // into 7 * 6 = 42.
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get(), 42);
    EXPECT_EQ(log, (std::vector<std::string>{"spawned", "outer begins", "inner", "outer has 7"}));
}

Async<std::vector<bool>> watch_cancel(Task<void>* self_gate) {
    std::vector<bool> seen;
    seen.push_back(co_await is_cancelled());
    co_await *self_gate;  // gives the thread up until the gate task ends
    seen.push_back(co_await is_cancelled());
    auto nested = []() -> Async<bool> { co_return co_await is_cancelled(); };
    seen.push_back(co_await nested());
    co_return seen;
}

TEST(Tasks, CancelIsAFlagSharedByEveryCoroutineOfTheTask) {
    Fakes f;
    auto gate_body = []() -> Async<void> { co_await yield_once(); };
    // The gate must be spawned before the task, since the two run_one calls below count on the
    // queue keeping that order.
    Task<void> gate = spawn(f.host.scheduler, gate_body());
    Task<std::vector<bool>> task = spawn(f.host.scheduler, watch_cancel(&gate));
    f.main->run_one();  // the gate yields
    f.main->run_one();  // the task checks, then waits for the gate
    task.cancel();
    // Cancelling neither ends nor wakes the task: it resumes when the gate ends, then reads true
    // twice, the second time from a nested coroutine.
    f.main->run_pending();
    ASSERT_TRUE(task.done());
    EXPECT_EQ(task.get(), (std::vector<bool>{false, true, true}));
    EXPECT_FALSE(gate.is_cancelled()) << "another task's flag is its own";
}

TEST(Tasks, BlockingWorkRunsOnThePoolAndResumesOnTheMainThread) {
    Fakes f;
    const auto main_id = std::this_thread::get_id();
    // The coroutine reaches its captures through the closure object, so body has to stay alive
    // until run returns.
    auto body = [&]() -> Async<std::pair<bool, bool>> {
        const bool off_main = co_await blocking([&] { return std::this_thread::get_id() != main_id; });
        co_return std::pair<bool, bool>{off_main, f.main->is_current()};
    };
    auto result = fixture::run(f, body());
    EXPECT_TRUE(result.first);
    EXPECT_TRUE(result.second);
}

TEST(Tasks, YieldLetsWorkAlreadyWaitingRunFirst) {
    Fakes f;
    std::vector<std::string> log;
    auto body = [&]() -> Async<void> {
        log.push_back("before");
        co_await yield_once();
        log.push_back("after");
    };
    Task<void> task = spawn(f.host.scheduler, body());
    // This is posted before the body has started, so it stands second in the queue; the yield then
    // puts the rest of the body third.
    f.main->post([&] { log.push_back("waiting work"); });
    f.main->run_one();
    f.main->run_pending();
    EXPECT_EQ(log, (std::vector<std::string>{"before", "waiting work", "after"}));
}

TEST(Tasks, EveryWaiterOfATaskGetsItsResult) {
    Fakes f;
    Task<std::string> made = spawn_blocking(f.host.scheduler, [] { return std::string("made"); });
    auto wait = [](Task<std::string> t) -> Async<std::string> { co_return co_await t; };
    Task<std::string> a = spawn(f.host.scheduler, wait(made));
    Task<std::string> b = spawn(f.host.scheduler, wait(made));
    f.main->run_until([&] { return a.done() && b.done(); });
    EXPECT_EQ(a.get(), "made");
    EXPECT_EQ(b.get(), "made");
    // Awaiting a task that has ended already does not suspend.
    EXPECT_EQ(fixture::run(f, wait(made)), "made");
}

TEST(Tasks, ExceptionsReachTheAwaitingCoroutine) {
    Fakes f;
    auto thrower = []() -> Async<int> {
        throw std::runtime_error("inner");
        // Never reached, but co_return is what makes the lambda a coroutine; without it the throw
        // would leave the plain call, before anything is awaited or spawned.
        co_return 0;
    };
    auto catcher = [&]() -> Async<std::string> {
        std::string seen;
        try {
            (void)co_await thrower();
        } catch (const std::runtime_error& e) {
            seen = e.what();
        }
        try {
            co_await blocking([] { throw std::runtime_error("pool"); });
        } catch (const std::runtime_error& e) {
            seen += std::string("+") + e.what();
        }
        co_return seen;
    };
    EXPECT_EQ(fixture::run(f, catcher()), "inner+pool");
    // Here nobody awaits the coroutine, so the task holds the exception and get throws it again.
    Task<int> failed = spawn(f.host.scheduler, thrower());
    f.main->run_pending();
    EXPECT_THROW((void)failed.get(), std::runtime_error);
}

}  // namespace
}  // namespace quillmere::production
