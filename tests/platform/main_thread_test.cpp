/*
 * Checks the executors that carry jobs to a main thread, and the pool for jobs that block. The
 * GLib executor runs its jobs when the default context is iterated, the dedicated one on a thread
 * it owns, and the manual one when the test pumps it. The tests post from one thread or several,
 * then look at where the jobs ran and how many did.
 */
#include "platform/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::platform {
namespace {

TEST(GlibMainThread, JobsRunFromTheDefaultContextInOrderNeverInline) {
    ASSERT_TRUE(is_process_main_thread()) << "tests run on the process's first thread";
    auto main = glib_main_thread();
    EXPECT_TRUE(main->is_current());
    std::vector<int> order;
    std::atomic<bool> off_main_current{true};
    main->post([&] { order.push_back(1); });
    EXPECT_TRUE(order.empty()) << "never inline";
    std::thread([&] {
        off_main_current = main->is_current();
        // These 299 jobs queue behind job 1, posted before this thread began, so place i must hold
        // i + 1 for all 300.
        for (int i = 2; i <= 300; ++i) main->post([&order, i] { order.push_back(i); });
    }).join();
    EXPECT_FALSE(off_main_current.load());
    while (order.size() < 300) g_main_context_iteration(nullptr, TRUE);
    for (int i = 0; i < 300; ++i) EXPECT_EQ(order[i], i + 1);
    EXPECT_FALSE(g_main_context_pending(nullptr)) << "the idle source is gone once the queue is empty";
}

TEST(DedicatedMainThread, RunsJobsOnItsOwnThread) {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<bool> current;
    {
        auto main = dedicated_main_thread();
        EXPECT_FALSE(main->is_current());
        for (int i = 0; i < 3; ++i) {
            main->post([&, m = main.get()] {
                std::lock_guard lock(mutex);
                current.push_back(m->is_current());
                done.notify_all();
            });
        }
    }  // joined after the jobs already posted
    // Read without the mutex: after the join no other thread can write to it.
    EXPECT_EQ(current, (std::vector<bool>{true, true, true}));
}

TEST(ManualExecutor, TheTestPumpsOnItsOwnThread) {
    ManualExecutor main;
    EXPECT_TRUE(main.is_current());
    bool off = true;
    std::thread([&] { off = main.is_current(); }).join();
    EXPECT_FALSE(off);
    int ran = 0;
    main.post([&] { main.post([&] { ++ran; }); ++ran; });
    EXPECT_EQ(main.run_pending(), 2u) << "jobs posted by jobs run too";
    EXPECT_EQ(ran, 2);
    std::thread later([&] { main.post([&] { ++ran; }); });
    // The other thread only posts. The job itself runs here, inside run_until, so a plain int is
    // enough for ran.
    EXPECT_TRUE(main.run_until([&] { return ran == 3; }));
    later.join();
    EXPECT_FALSE(main.run_until([] { return false; }, std::chrono::milliseconds(1)));
}

TEST(BlockingPool, GrowsWhileEveryThreadIsBusyAndReusesIdleOnes) {
    auto pool = BlockingPool::create();
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;
    for (int i = 0; i < 8; ++i) {
        // Each job keeps its thread until open is set, so with seven threads inside would stop at
        // 7 and the wait below would time out.
        pool->post([&] {
            std::unique_lock lock(mutex);
            ++inside;
            changed.notify_all();
            changed.wait(lock, [&] { return open; });
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return inside == 8; }))
            << "eight blocked jobs need eight threads";
        // Set under the mutex, so no job can miss it between testing open and going to sleep.
        open = true;
    }
    changed.notify_all();
    pool->wait_idle();
    EXPECT_EQ(pool->threads(), 8u);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        pool->post([&] { ++ran; });
        // Waiting after each post leaves idle threads for the next job, so a hundred more jobs
        // must add none to the eight.
        pool->wait_idle();
    }
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(pool->threads(), 8u) << "idle threads serve later jobs";
}

}  // namespace
}  // namespace quillmere::platform
