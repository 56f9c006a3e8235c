/*
 * Exercises the memory guard of a scan from single budget checks up to whole files waiting for
 * room. Samplers are lambdas, so a case picks the resident size or the failure itself and needs no
 * real memory pressure. Monitor and admission share a ScanControl with the scan: the monitor
 * records its stop and warning there, and the admission ends its waits when that control is
 * stopped. The admission tests block real threads, which Requests starts one at a time so that the
 * order of the line is fixed.
 */
#include "memory.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dataless.h"
#include "platform/dataless.h"
#include "platform/resident_memory.h"
#include "platform/thread_name.h"

namespace quillmere::control {
namespace {

// The budget itself is still allowed: 1000 of 1000 bytes passes, and one byte more stops the scan.
TEST(MemoryBudget, SampleEqualToTheBudgetPasses) {
    ScanControl control("id");
    control.memory_sample(1000, 1000);
    EXPECT_FALSE(control.is_stopped());
    control.memory_sample(1001, 1000);
    EXPECT_EQ(control.stop_reason(), scan::Status::ResourceLimit);
    EXPECT_EQ(control.memory_warning(), "Resident memory budget exceeded: 1001 bytes > 1000 bytes");
}

// All three samples are over the budget of 500000000. The text keeps the one that caused the stop,
// while the peak is a maximum that goes on after it: 700000000 from the second sample, not
// 650000000 from the last.
TEST(MemoryBudget, FirstMessageWinsAndThePeakKeepsRising) {
    ScanControl control("id");
    control.memory_sample(600000000, 500000000);
    control.memory_sample(700000000, 500000000);
    control.memory_sample(650000000, 500000000);
    EXPECT_EQ(control.memory_warning(), "Resident memory budget exceeded: 600000000 bytes > 500000000 bytes");
    EXPECT_EQ(control.peak_memory(), 700000000u);
}

// A zero budget is refused before the sampler is called even once, so the count stays 0.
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

// No wait is needed before is_stopped(), because start_with takes its first sample before it
// returns. An overrun there is not a start error: the monitor is still returned, and the stop is
// recorded in the control.
TEST(MemoryMonitor, AlreadyOverBudgetStopsTheScanAtOnce) {
    ScanControl control("id");
    auto monitor = MemoryMonitor::start_with(control, 10, [] { return io::Result<std::uint64_t>(std::uint64_t{11}); });
    ASSERT_TRUE(monitor.ok());
    EXPECT_TRUE(control.is_stopped());
    EXPECT_EQ(control.memory_warning(), "Resident memory budget exceeded: 11 bytes > 10 bytes");
}

TEST(MemoryMonitor, StopsPromptlyAndSamplesNoMore) {
    ScanControl control("id");
    // Declared outside the block so that it outlives the monitor, and atomic because start and the
    // monitor's loop may sample on different threads.
    std::atomic<int> samples{0};
    {
        auto monitor = MemoryMonitor::start_with(control, 1u << 30, [&] {
            samples.fetch_add(1);
            return io::Result<std::uint64_t>(std::uint64_t{5});
        });
        ASSERT_TRUE(monitor.ok());
        monitor.value().stop();
    }
    // The monitor is stopped and destroyed by now, so the count is final.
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
        // fetch_add gives the value before the increment, so just the first call, the one made by
        // start, succeeds. The failure comes in the loop, where no caller is left to take an
        // error, and so it stops the scan.
        if (calls.fetch_add(1) == 0) return std::uint64_t{5};
        return io::fail(io::Error::other(std::string(platform::kStatmIncomplete)));
    });
    ASSERT_TRUE(monitor.ok());
    while (!control.is_stopped()) std::this_thread::yield();
    monitor.value().stop();
    EXPECT_EQ(control.memory_warning(), "Memory guard unavailable: Incomplete /proc/self/statm");
}

// Here the first sample itself fails. The error comes back from start_with with its text
// unchanged, without the words put before a later failure, and the control is not stopped.
TEST(MemoryMonitor, FailingFirstSampleIsTheStartError) {
    ScanControl control("id");
    auto monitor = MemoryMonitor::start_with(control, 100, [] {
        return io::Result<std::uint64_t>(io::fail(io::Error::other("/proc/self/statm read failed with os error 2")));
    });
    ASSERT_FALSE(monitor.ok());
    EXPECT_EQ(monitor.error().text(), "/proc/self/statm read failed with os error 2");
    EXPECT_FALSE(control.is_stopped());
}

// The second field counts resident pages: 250 pages of 4096 bytes make 1024000 bytes. The broken
// lines are empty, lack that field, hold a letter in it or hold negative numbers, and they get the
// same error.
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
    // Fourteen letters are followed by a two-byte UTF-8 sequence in bytes 15 and 16. A plain cut
    // at 15 would leave half of it, so the name ends after 14.
    EXPECT_EQ(platform::thread_name_for("abcdefghijklmn\xC3\xA9xyz"), "abcdefghijklmn") << "no split sequence";
    std::string seen;
    // Named on a thread of its own, so the test runner's thread keeps its name. The join before
    // seen is read makes the thread's write visible here.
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
    // The policy belongs to the thread, so a new thread keeps the changes away from the other
    // tests. Each Policy puts back what it found rather than the default: on gives way to off, and
    // off to the default.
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
    // The answer depends on the operating system's error number. EAGAIN is a different number, and
    // an error made from text alone does not count, even if it reads like a system message.
    EXPECT_TRUE(dataless::blocked(io::Error::os(layer::kBlockedError)));
    EXPECT_FALSE(dataless::blocked(io::Error::os(EAGAIN)));
    EXPECT_FALSE(dataless::blocked(io::Error::other("Resource deadlock avoided")));
}

}  // namespace
}  // namespace quillmere::control

namespace quillmere::memory {
namespace {

using control::ScanControl;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Polls `done` every millisecond for at most ten seconds: a bound no run
// reaches unless what it waits for never comes.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asked once more because the condition may have come true during the last sleep. It is called
    // again after a success too, so done has to be repeatable and stay true.
    return done();
}

// After each file the allocator's free memory goes back once the process
// has grown by a step (a sixteenth of the budget) over where it last stood
// lowest or last trimmed. Resident sizes in MiB, step 32 MiB.
TEST(MemoryReclaim, TrimsOnceGrownByAStepOverItsLowestOrLastTrim) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> samples;  // at the start, then after each file (and after each trim)
        int trims;
    };
    // The step is 512 / 16 = 32. From 100 a trim is due at 132, so 131 passes. After the fall to
    // 80 it is due at 112, which 115 exceeds. In the last case 140 trims, the 100 sampled
    // afterwards becomes the floor, and 135 trims again.
    const std::vector<Case> cases = {
        {"growth below a step", {100, 120, 131}, 0},
        {"a step of growth", {100, 132, 90}, 1},
        {"the floor follows the process down", {100, 80, 115, 90}, 1},
        {"a trim sets the floor where it left the process", {100, 140, 100, 135, 100}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<std::uint64_t> samples(c.samples.begin(), c.samples.end());
        int trims = 0;
        // The constructor takes the first entry. Each after_file() then has to take at least one
        // sample, or the loop below would not end.
        Reclaim reclaim(
            512 * kMiB,
            [&]() -> io::Result<std::uint64_t> {
                if (samples.empty()) return io::fail(io::Error::other("no sample left"));
                const std::uint64_t next = samples.front() * kMiB;
                samples.pop_front();
                return next;
            },
            [&] { ++trims; });
        while (!samples.empty()) reclaim.after_file();
        EXPECT_EQ(trims, c.trims);
    }
}

TEST(MemoryAdmission, CapacityIsTheBudgetLessTheProcessAndAReserve) {
    // 512 - 20 = 492, of which 428 are given out, so 64 MiB stay back at this budget. At 448
    // nothing is left. Above that the result stays 0 instead of wrapping round, even for the
    // largest 64-bit size.
    EXPECT_EQ(Admission::capacity_for(512 * kMiB, 20 * kMiB), 428 * kMiB);
    EXPECT_EQ(Admission::capacity_for(512 * kMiB, 448 * kMiB), 0u);
    EXPECT_EQ(Admission::capacity_for(512 * kMiB, 600 * kMiB), 0u);
    EXPECT_EQ(Admission::capacity_for(512 * kMiB, UINT64_MAX), 0u);
}

// One file thread per request, in the order given; each waits until the
// admission has it in line before the next asks.
class Requests {
public:
    explicit Requests(Admission& admission) : admission_(admission) {}
    // Every slot is released before the first join. A thread in line may need the allowance
    // another one holds, so joining with slots unreleased could block for ever.
    ~Requests() {
        {
            std::lock_guard lock(mutex_);
            for (auto& slot : slots_) slot->release = true;
        }
        released_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Asks for `allowance` on a thread of its own, which keeps what it is
    // granted until release(i).
    std::size_t ask(Allowance allowance) {
        const std::size_t i = slots_.size();
        // Slots live on the heap, so the reference a thread keeps stays valid when the vector
        // grows.
        slots_.push_back(std::make_unique<Slot>());
        // Taken before the thread starts. Read later, it might already include this request, and
        // the wait below would look for a number that never comes.
        const std::size_t before = admission_.waiting();
        Slot& slot = *slots_.back();
        threads_.emplace_back([this, allowance, &slot] {
            auto grant = admission_.admit(allowance);
            {
                std::lock_guard lock(mutex_);
                slot.answered = true;
                slot.granted = grant.has_value();
            }
            if (!grant) return;
            // lock is declared after grant and so destroyed first: the mutex is free again when
            // the allowance goes back.
            std::unique_lock lock(mutex_);
            released_.wait(lock, [&] { return slot.release; });
        });
        // In line, or let in at once.
        EXPECT_TRUE(eventually([&] { return answered(i) || admission_.waiting() > before; }));
        return i;
    }
    bool answered(std::size_t i) {
        std::lock_guard lock(mutex_);
        return slots_[i]->answered;
    }
    // Also false while the request is in line, so a refusal shows only together with answered().
    bool granted(std::size_t i) {
        std::lock_guard lock(mutex_);
        return slots_[i]->granted;
    }
    // Gives back request i's grant and waits until its thread has ended.
    void release(std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            slots_[i]->release = true;
        }
        released_.notify_all();
        // The grant is destroyed before the thread ends, so held() can be checked right after the
        // join. A request still in line would block here until it is answered.
        threads_[i].join();
        // A joined std::thread cannot be joined again, so an empty one takes its place for the
        // destructor's loop.
        threads_[i] = std::thread([] {});
    }

private:
    struct Slot {
        bool answered = false;
        bool granted = false;
        bool release = false;
    };
    Admission& admission_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
};

// Files are let in while what they hold fits the capacity, in the order
// they asked; a file larger than the whole capacity waits until nothing is
// held and is then read alone.
TEST(MemoryAdmission, FilesWaitTheirTurnUntilTheirAllowanceFits) {
    ScanControl control("id");
    // What is held when each file that gives its allowance back settles:
    // it settles first, so the next file is let in only after it.
    std::mutex settle_mutex;
    std::vector<std::uint64_t> settled;
    // The callback needs the admission that is being constructed with it, so it goes through a
    // pointer set right afterwards, before any file asks.
    Admission* self = nullptr;
    Admission admission(100, control, [&] {
        std::lock_guard lock(settle_mutex);
        settled.push_back(self->held());
    });
    self = &admission;
    Requests files(admission);
    const std::size_t a = files.ask({40});
    const std::size_t b = files.ask({40});
    const std::size_t c = files.ask({40});
    EXPECT_TRUE(files.granted(a));
    EXPECT_TRUE(files.granted(b));
    EXPECT_FALSE(files.answered(c)) << "a third does not fit beside two";
    EXPECT_EQ(admission.held(), 80u);

    // A file that could fit waits behind the one ahead of it.
    const std::size_t alone = files.ask({150});
    // 80 + 10 would fit, yet this file stands behind the third 40 and the 150.
    const std::size_t small = files.ask({10});
    EXPECT_FALSE(files.answered(small));
    EXPECT_EQ(admission.waiting(), 3u);
    EXPECT_FALSE(admission.try_admit({10})) << "nobody passes those in line";

    files.release(a);
    ASSERT_TRUE(eventually([&] { return files.answered(c); }));
    EXPECT_TRUE(files.granted(c));
    EXPECT_EQ(admission.held(), 80u);
    // With both gone nothing is held, which lets in 150 although the capacity is 100.
    files.release(b);
    files.release(c);
    ASSERT_TRUE(eventually([&] { return files.answered(alone); }));
    EXPECT_EQ(admission.held(), 150u) << "read alone";
    EXPECT_FALSE(files.answered(small));
    files.release(alone);
    ASSERT_TRUE(eventually([&] { return files.answered(small); }));
    files.release(small);
    EXPECT_EQ(admission.held(), 0u);
    EXPECT_EQ(admission.waiting(), 0u);
    auto at_once = admission.try_admit({100});
    EXPECT_TRUE(at_once.has_value());
    EXPECT_FALSE(admission.try_admit({1})) << "no room beside it";
    at_once.reset();
    EXPECT_EQ(admission.held(), 0u);
    {
        std::lock_guard lock(settle_mutex);
        // Each value still includes the file that is leaving: 80 for the first two, 40 for the
        // third, then 150, 10 and the 100 taken by try_admit.
        EXPECT_EQ(settled, (std::vector<std::uint64_t>{80, 80, 40, 150, 10, 100}));
    }
}

// Files of one group hold one allowance, the largest asked, from the first
// in to the last out; nothing asked passes at once.
TEST(MemoryAdmission, AGroupHoldsOneAllowanceForAllItsFiles) {
    ScanControl control("id");
    Admission admission(100, control);
    Requests files(admission);
    // The second number is the group. Two files asking for 60 hold 60 together; counted singly
    // they would need 120 and the second would wait.
    const std::size_t first = files.ask({60, 1});
    const std::size_t second = files.ask({60, 1});
    EXPECT_TRUE(files.granted(second));
    EXPECT_EQ(admission.held(), 60u);
    const std::size_t larger = files.ask({70, 1});
    EXPECT_TRUE(files.granted(larger));
    EXPECT_EQ(admission.held(), 70u);
    const std::size_t smaller = files.ask({50, 1});
    EXPECT_TRUE(files.granted(smaller));
    EXPECT_EQ(admission.held(), 70u) << "the group keeps the largest";
    const std::size_t other = files.ask({40});
    EXPECT_FALSE(files.answered(other));
    const std::size_t nothing = files.ask({0});
    EXPECT_TRUE(files.granted(nothing)) << "asks for nothing, waits for nothing";
    // The hold stays at 70 although the file left in asked for 60. It ends with the last file, and
    // then the 40 gets in, which beside 70 would have made 110.
    files.release(first);
    files.release(larger);
    files.release(smaller);
    EXPECT_EQ(admission.held(), 70u);
    EXPECT_FALSE(files.answered(other));
    files.release(second);
    ASSERT_TRUE(eventually([&] { return files.answered(other); }));
    EXPECT_EQ(admission.held(), 40u);
    files.release(other);
    files.release(nothing);
    EXPECT_EQ(admission.held(), 0u);
}

// A cancel or a resource stop ends every wait with nothing granted; the
// files already in keep what they hold until they end.
TEST(MemoryAdmission, AStopEndsTheWait) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "resource stop");
        ScanControl control("id");
        Admission admission(100, control);
        Requests files(admission);
        // Takes the whole capacity, so the 1 waits for room and the 1000 for an empty admission.
        // That leaves the stop as the cause of their answers.
        const std::size_t in = files.ask({100});
        const std::size_t waiting = files.ask({1});
        const std::size_t alone = files.ask({1000});
        if (cancel) {
            control.cancel();
        } else {
            control.memory_failure("over");
        }
        ASSERT_TRUE(eventually([&] { return files.answered(waiting) && files.answered(alone); }));
        EXPECT_FALSE(files.granted(waiting));
        EXPECT_FALSE(files.granted(alone));
        EXPECT_EQ(admission.waiting(), 0u);
        EXPECT_EQ(admission.held(), 100u);
        files.release(in);
        EXPECT_EQ(admission.held(), 0u);
        // Nothing is held any more, so room is not the reason for the refusal. The call runs on
        // the test's own thread and has to return without waiting.
        auto late = admission.admit({1});
        EXPECT_FALSE(late.has_value()) << "a stopped scan lets nothing in";
    }
}

}  // namespace
}  // namespace quillmere::memory
