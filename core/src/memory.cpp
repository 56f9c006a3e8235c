#include "memory.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/resident_memory.h"
#include "platform/thread_name.h"

namespace quillmere::memory {

io::Result<std::uint64_t> resident_bytes() { return platform::resident_bytes(); }

}  // namespace quillmere::memory

namespace quillmere::control {

io::Result<MemoryMonitor> MemoryMonitor::start(const ScanControl& control, std::uint64_t budget) {
    return start_with(control, budget, [] { return memory::resident_bytes(); });
}

io::Result<MemoryMonitor> MemoryMonitor::start_with(const ScanControl& control, std::uint64_t budget,
                                                    Sampler sampler) {
    if (budget == 0) return io::fail(io::Error::other(std::string(kMemoryBudgetZero)));
    auto first = sampler();
    if (!first) return io::fail(std::move(first).error());
    control.set_memory_budget(budget);
    control.memory_sample(first.value(), budget);

    auto shared = std::make_shared<Shared>();
    std::thread thread;
    try {
        thread = std::thread([control, budget, shared, sampler = std::move(sampler)] {
            platform::set_current_thread_name(kMemoryThreadName);
            std::unique_lock lock(shared->mutex);
            while (!shared->stop) {
                lock.unlock();
                auto sample = sampler();
                if (!sample) {
                    control.memory_failure(fmt::format(fmt::runtime(kMemoryUnavailable), sample.error().text()));
                    return;
                }
                control.memory_sample(sample.value(), budget);
                lock.lock();
                shared->wake.wait_for(lock, std::chrono::milliseconds(25), [&] { return shared->stop; });
            }
        });
    } catch (const std::system_error& e) {
        return io::fail(io::Error::os(e.code().value()));
    } catch (...) {
        return io::fail(io::Error::other("Memory monitor thread could not start"));
    }
    return MemoryMonitor(std::move(shared), std::move(thread));
}

MemoryMonitor& MemoryMonitor::operator=(MemoryMonitor&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        sampler_ = std::move(other.sampler_);
    }
    return *this;
}

void MemoryMonitor::stop() {
    if (shared_) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->stop = true;
        }
        shared_->wake.notify_all();
    }
    if (sampler_.joinable()) sampler_.join();
}

}  // namespace quillmere::control
