// Resident-memory sampling, the memory budget monitor of a scan, and what a
// scan does to keep within the budget before the monitor has to stop it: it
// plans the working memory of the files it measures (Admission) and gives
// back what the allocator keeps of memory its readers freed (Reclaim).
//
//     memory::Admission admission(memory::Admission::capacity_for(budget, resident), control);
//     auto grant = admission.admit(memory::Allowance{64 << 20});  // waits for room
//     if (!grant) return stopped(*control.stop_reason());      // the scan stopped meanwhile
//     measure();                                               // the grant goes with its scope
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "control.h"
#include "base/io_error.h"
#include "base/result.h"

namespace quillmere::memory {

// The resident size of this process in bytes.
io::Result<std::uint64_t> resident_bytes();

using Sampler = std::function<io::Result<std::uint64_t>()>;

// Memory that a file's reader freed stays with the allocator, in the arena of
// the thread that freed it, and the resident size the memory budget measures
// counts it: sixteen parser threads that each read one file of tens of
// megabytes would keep sixteen files' worth. The allocator's own rule makes
// it worse: once a large block it mapped on its own is freed, it keeps blocks
// of that size in its arenas from then on, and lets the free top of a
// thread's arena (which a trim of all arenas does not reach) grow to twice
// that size before it gives any back. So a scan fixes the allocator's
// thresholds (kMapThreshold, kTrimThreshold: a large block is mapped on its
// own and unmapped when freed, an arena keeps little free at its top), and
// after each file, once the process has grown by a step (a sixteenth of the
// budget, at least kMinStep) since it last gave memory back or last stood
// lower, it gives what is free back to the system. One thread trims at a
// time; the others go on.
class Reclaim {
public:
    static constexpr std::uint64_t kMinStep = std::uint64_t{8} << 20;
    static constexpr int kMapThreshold = 1 << 20;
    static constexpr int kTrimThreshold = 1 << 20;
    using Trim = std::function<void()>;

    // Fixes the allocator's thresholds (once in the process), samples
    // resident_bytes and trims every arena of the allocator.
    explicit Reclaim(std::uint64_t budget);
    // The same with another sampler and trim (tests).
    Reclaim(std::uint64_t budget, Sampler sampler, Trim trim);

    // Called by a parser thread once a file is done.
    void after_file();

private:
    const std::uint64_t step_;
    Sampler sampler_;
    Trim trim_;
    std::atomic<std::uint64_t> floor_{0};
    std::atomic<bool> trimming_{false};
};

// The working memory a file may take while its reader runs.
struct Allowance {
    std::uint64_t bytes = 0;
    // 0: the file's own. Another value names a group of files whose readers
    // do their heavy work one at a time in the process (a gate of their
    // own): the group holds one allowance, the largest any of its files
    // asked, from the first file in until the last one leaves.
    std::uint8_t group = 0;
    bool operator==(const Allowance&) const = default;
};

// Plans the working memory of the files in measurement against a capacity:
// the scan's budget less the process as it stood at the start and a reserve
// for what no allowance plans (queued records, thread stacks, what the
// allocator keeps between trims, a worker's parent). A file asks for its
// allowance before its reader starts and waits while the files running hold
// too much for it to fit; files are let in in the order they asked. A file
// whose allowance is more than the whole capacity is read alone: it waits
// until no other file holds any, then holds what it asked. A file that
// asks for nothing passes at once. A wait ends as soon as the scan is
// stopped (a cancel or a resource stop), with nothing granted; it never
// ends otherwise, since every file that holds an allowance ends. What a
// file's reader freed stays with the allocator, in its thread's arena, where
// the next file let in (on another thread) cannot use it: so the thread that
// gives an allowance back first settles (Reclaim::after_file), and the next
// file starts once the memory is back with the system.
class Admission {
public:
    // The share of the budget kept for what no allowance plans.
    static constexpr std::uint64_t kReserveDivisor = 8;
    // How often a waiting thread looks at the scan's stop flags.
    static constexpr std::chrono::milliseconds kStopPoll{5};

    // What files may hold together: budget - resident - budget / 8, at
    // least 0.
    static std::uint64_t capacity_for(std::uint64_t budget, std::uint64_t resident);

    using Settle = std::function<void()>;

    Admission(std::uint64_t capacity, control::ScanControl control, Settle settle = {});
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // An allowance held; given back when destroyed.
    class Grant {
    public:
        Grant(Grant&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), allowance_(other.allowance_) {}
        Grant& operator=(Grant&& other) noexcept;
        Grant(const Grant&) = delete;
        Grant& operator=(const Grant&) = delete;
        ~Grant() { release(); }
        // Gives the allowance back now. Idempotent.
        void release();

    private:
        friend class Admission;
        Grant(Admission* owner, Allowance allowance) : owner_(owner), allowance_(allowance) {}
        Admission* owner_;
        Allowance allowance_;
    };

    // Waits for room for `allowance`; none when the scan stopped first.
    std::optional<Grant> admit(Allowance allowance);
    // Lets `allowance` in at once when nobody waits and it fits beside what
    // is held; none otherwise (a stopped scan included).
    std::optional<Grant> try_admit(Allowance allowance);

    std::uint64_t capacity() const { return capacity_; }
    // What the files let in hold now.
    std::uint64_t held() const;
    // Threads waiting to be let in.
    std::size_t waiting() const;

private:
    struct Group {
        std::uint64_t bytes = 0;
        std::size_t members = 0;
    };
    // What letting `allowance` in adds to what is held.
    std::uint64_t added(const Allowance& allowance) const;
    bool fits(const Allowance& allowance) const;
    // Adds `allowance` to what is held (the lock held).
    Grant take(const Allowance& allowance);
    void give_back(const Allowance& allowance);

    const std::uint64_t capacity_;
    const control::ScanControl control_;
    const Settle settle_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;            // guarded by mutex_
    std::map<std::uint8_t, Group> groups_;  // guarded by mutex_
    std::deque<std::uint64_t> queue_;   // tickets in the order asked; guarded by mutex_
    std::uint64_t next_ticket_ = 0;     // guarded by mutex_
};

}  // namespace quillmere::memory

namespace quillmere::control {

inline constexpr std::string_view kMemoryBudgetZero = "Memory budget must be nonzero";
inline constexpr std::string_view kMemoryThreadName = "quillmere-memory";
inline constexpr std::string_view kMemoryExceeded = "Resident memory budget exceeded: {} bytes > {} bytes";
inline constexpr std::string_view kMemoryUnavailable = "Memory guard unavailable: {}";

// Samples the resident size every 25 ms while it lives; a sample over the
// budget resource-stops the control. Dropping the monitor stops its thread.
class MemoryMonitor {
public:
    using Sampler = std::function<io::Result<std::uint64_t>()>;

    // Budget 0 fails with kMemoryBudgetZero; a failing first sample or a
    // thread that cannot start gives that error, with nothing left running.
    static io::Result<MemoryMonitor> start(const ScanControl& control, std::uint64_t budget);
    // The same with another sampler (tests).
    static io::Result<MemoryMonitor> start_with(const ScanControl& control, std::uint64_t budget, Sampler sampler);

    MemoryMonitor(MemoryMonitor&&) noexcept = default;
    MemoryMonitor& operator=(MemoryMonitor&& other) noexcept;
    MemoryMonitor(const MemoryMonitor&) = delete;
    MemoryMonitor& operator=(const MemoryMonitor&) = delete;
    ~MemoryMonitor() { stop(); }

    // Sets the stop flag, wakes the sampler and joins it. Idempotent.
    void stop();

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        bool stop = false;
    };
    MemoryMonitor(std::shared_ptr<Shared> shared, std::thread sampler)
        : shared_(std::move(shared)), sampler_(std::move(sampler)) {}
    std::shared_ptr<Shared> shared_;
    std::thread sampler_;
};

}  // namespace quillmere::control
