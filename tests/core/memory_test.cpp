#include "memory.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "dataless.h"
#include "platform/dataless.h"
#include "platform/resident_memory.h"
#include "platform/thread_name.h"

namespace quillmere::control {
namespace {

TEST(MemoryBudget, SampleEqualToTheBudgetPasses) {
    ScanControl control("id");
    control.memory_sample(1000, 1000);
    EXPECT_FALSE(control.is_stopped());
    control.memory_sample(1001, 1000);
    EXPECT_EQ(control.stop_reason(), scan::Status::ResourceLimit);
    EXPECT_EQ(control.memory_warning(), "Resident memory budget exceeded: 1001 bytes > 1000 bytes");
}

TEST(MemoryBudget, FirstMessageWinsAndThePeakKeepsRising) {
    ScanControl control("id");
    control.memory_sample(600000000, 500000000);
    control.memory_sample(700000000, 500000000);
    control.memory_sample(650000000, 500000000);
    EXPECT_EQ(control.memory_warning(), "Resident memory budget exceeded: 600000000 bytes > 500000000 bytes");
    EXPECT_EQ(control.peak_memory(), 700000000u);
}

TEST(MemoryMonitor, ZeroBudgetStartsNothing) {
    ScanControl control("id");
    int samples = 0;
    auto monitor = MemoryMonitor::start_with(control, 0, [&]() -> io::Result<std::uint64_t> {
        ++samples;
        return std::uint64_t{1};
    });
    ASSERT_FALSE(monitor.ok());
    EXPECT_EQ(monitor.error().text(), "Memory budget must be nonzero");
    EXPECT_EQ(samples, 0);
}

TEST(MemoryMonitor, AlreadyOverBudgetStopsTheScanAtOnce) {
    ScanControl control("id");
    auto monitor = MemoryMonitor::start_with(control, 10, [] { return io::Result<std::uint64_t>(std::uint64_t{11}); });
    ASSERT_TRUE(monitor.ok());
    EXPECT_TRUE(control.is_stopped());
    EXPECT_EQ(control.memory_warning(), "Resident memory budget exceeded: 11 bytes > 10 bytes");
}

TEST(MemoryMonitor, StopsPromptlyAndSamplesNoMore) {
    ScanControl control("id");
    std::atomic<int> samples{0};
    {
        auto monitor = MemoryMonitor::start_with(control, 1u << 30, [&] {
            samples.fetch_add(1);
            return io::Result<std::uint64_t>(std::uint64_t{5});
        });
        ASSERT_TRUE(monitor.ok());
        monitor.value().stop();
    }
    int after_stop = samples.load();
    EXPECT_GE(after_stop, 1);
    EXPECT_LE(after_stop, 2) << "the first sample of start, at most one of the loop";
    EXPECT_FALSE(control.is_stopped());
    EXPECT_EQ(control.peak_memory(), 5u);
}

TEST(MemoryMonitor, FailingSamplerResourceStopsTheScan) {
    ScanControl control("id");
    std::atomic<int> calls{0};
    auto monitor = MemoryMonitor::start_with(control, 1u << 30, [&]() -> io::Result<std::uint64_t> {
        if (calls.fetch_add(1) == 0) return std::uint64_t{5};
        return io::fail(io::Error::other(std::string(platform::kStatmIncomplete)));
    });
    ASSERT_TRUE(monitor.ok());
    while (!control.is_stopped()) std::this_thread::yield();
    monitor.value().stop();
    EXPECT_EQ(control.memory_warning(), "Memory guard unavailable: Incomplete /proc/self/statm");
}

TEST(MemoryMonitor, FailingFirstSampleIsTheStartError) {
    ScanControl control("id");
    auto monitor = MemoryMonitor::start_with(control, 100, [] {
        return io::Result<std::uint64_t>(io::fail(io::Error::other("/proc/self/statm read failed with os error 2")));
    });
    ASSERT_FALSE(monitor.ok());
    EXPECT_EQ(monitor.error().text(), "/proc/self/statm read failed with os error 2");
    EXPECT_FALSE(control.is_stopped());
}

TEST(MemoryPlatform, ResidentSizeFromStatm) {
    EXPECT_EQ(platform::resident_from_statm("1000 250 30 1 0 50 0\n", 4096).value(), 250u * 4096);
    for (const char* broken : {"", "1000", "1000 x 3", "-1 -2"}) {
        auto r = platform::resident_from_statm(broken, 4096);
        ASSERT_FALSE(r.ok()) << broken;
        EXPECT_EQ(r.error().text(), "Incomplete /proc/self/statm");
    }
    auto real = memory::resident_bytes();
    ASSERT_TRUE(real.ok());
    EXPECT_GT(real.value(), 0u);
}

TEST(MemoryPlatform, ThreadNamesAreCutTo15Bytes) {
    EXPECT_EQ(platform::thread_name_for("quillmere-memory"), "quillmere-memor");
    EXPECT_EQ(platform::thread_name_for("short"), "short");
    EXPECT_EQ(platform::thread_name_for("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn") << "no split sequence";
    std::string seen;
    std::thread([&] {
        EXPECT_TRUE(platform::set_current_thread_name(kMemoryThreadName));
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
    }).join();
    EXPECT_EQ(seen, "quillmere-memor");
}

TEST(MemoryPlatform, DatalessPolicyIsRestoredPerThread) {
    namespace layer = platform::dataless;
    std::thread([] {
        ASSERT_EQ(layer::get_thread_policy().value(), layer::kPolicyDefault);
        {
            auto off = dataless::Policy::create(false);
            ASSERT_TRUE(off.ok());
            EXPECT_EQ(layer::get_thread_policy().value(), layer::kPolicyOff);
            {
                auto on = dataless::Policy::create(true);
                ASSERT_TRUE(on.ok());
                EXPECT_EQ(layer::get_thread_policy().value(), layer::kPolicyOn);
            }
            EXPECT_EQ(layer::get_thread_policy().value(), layer::kPolicyOff);
        }
        EXPECT_EQ(layer::get_thread_policy().value(), layer::kPolicyDefault);
    }).join();
    EXPECT_TRUE(dataless::blocked(io::Error::os(layer::kBlockedError)));
    EXPECT_FALSE(dataless::blocked(io::Error::os(EAGAIN)));
    EXPECT_FALSE(dataless::blocked(io::Error::other("Resource deadlock avoided")));
}

}  // namespace
}  // namespace quillmere::control
