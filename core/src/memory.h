// Resident-memory sampling and the memory budget monitor of a scan.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "control.h"
#include "base/io_error.h"
#include "base/result.h"

namespace quillmere::memory {

// The resident size of this process in bytes.
io::Result<std::uint64_t> resident_bytes();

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
