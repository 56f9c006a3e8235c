/*
 * Plans, trims and watches the memory of a scan. Admission books allowances under one mutex: admit
 * and try_admit hand out a Grant, and releasing the Grant runs the settle hook, books the bytes
 * out and wakes the waiters. Reclaim compares resident samples with a moving floor and trims once
 * the growth reaches a step. MemoryMonitor samples on its own thread and reports to the scan
 * control, whose stop flag also ends the waits of an Admission that holds it.
 */
#include "memory.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "platform/resident_memory.h"
#include "platform/thread_name.h"

namespace quillmere::memory {

io::Result<std::uint64_t> resident_bytes() { return platform::resident_bytes(); }

// ---------------------------------------------------------------- Reclaim

namespace {

void fix_thresholds() {
    static std::once_flag fixed;
    std::call_once(fixed, [] {
        ::mallopt(M_MMAP_THRESHOLD, Reclaim::kMapThreshold);
        ::mallopt(M_TRIM_THRESHOLD, Reclaim::kTrimThreshold);
    });
}

}  // namespace

Reclaim::Reclaim(std::uint64_t budget)
    : Reclaim(budget, [] { return resident_bytes(); }, [] { ::malloc_trim(0); }) {
    fix_thresholds();
}

// The step is budget / 16 but at least 8 MiB: 1 GiB gives 64 MiB, while 64 MiB gives 8 MiB rather
// than 4. If the first sample fails, the floor stays 0 and growth counts from zero.
Reclaim::Reclaim(std::uint64_t budget, Sampler sampler, Trim trim)
    : step_(std::max(budget / 16, kMinStep)), sampler_(std::move(sampler)), trim_(std::move(trim)) {
    if (auto now = sampler_()) floor_.store(now.value());
}

void Reclaim::after_file() {
    auto resident = sampler_();
    if (!resident) return;
    const std::uint64_t now = resident.value();
    const std::uint64_t floor = floor_.load(std::memory_order_relaxed);
    // A process that shrank lowers the floor, which also keeps the unsigned subtraction below from
    // wrapping.
    if (now < floor) {
        floor_.store(now, std::memory_order_relaxed);
        return;
    }
    if (now - floor < step_ || trimming_.exchange(true, std::memory_order_acquire)) return;
    trim_();
    auto after = sampler_();
    // Memory still in use after the trim becomes the new floor, so it takes another full step to
    // trim again. If this sample fails, the size before the trim is used.
    floor_.store(after ? after.value() : now, std::memory_order_relaxed);
    trimming_.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------- Admission

std::uint64_t Admission::capacity_for(std::uint64_t budget, std::uint64_t resident) {
    // With budget 800 and resident 200, kept is 300 and the capacity 500. A sum that wraps comes
    // out below resident and gives 0, as does one that reaches the budget.
    const std::uint64_t kept = resident + budget / kReserveDivisor;
    return kept < resident || kept >= budget ? 0 : budget - kept;
}

Admission::Admission(std::uint64_t capacity, control::ScanControl control, Settle settle)
    : capacity_(capacity), control_(std::move(control)), settle_(std::move(settle)) {}

Admission::Grant& Admission::Grant::operator=(Grant&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        allowance_ = other.allowance_;
    }
    return *this;
}

void Admission::Grant::release() {
    // Clearing owner_ before the call makes a second release do nothing. A grant for zero bytes
    // has no owner from the start.
    if (Admission* owner = std::exchange(owner_, nullptr)) owner->give_back(allowance_);
}

// A group is charged only for growth over its present maximum: if it holds 40, a file asking 60
// adds 20 and one asking 30 adds nothing.
std::uint64_t Admission::added(const Allowance& allowance) const {
    if (allowance.group == 0) return allowance.bytes;
    auto it = groups_.find(allowance.group);
    const std::uint64_t held = it == groups_.end() ? 0 : it->second.bytes;
    return allowance.bytes > held ? allowance.bytes - held : 0;
}

bool Admission::fits(const Allowance& allowance) const {
    const std::uint64_t more = added(allowance);
    if (more == 0) return true;
    // Read alone: nothing else held.
    if (more > capacity_) return held_ == 0;
    // The subtraction cannot wrap, since more is at most capacity_ here. With capacity 100 and 30
    // held, 70 fits and 71 does not.
    return held_ <= capacity_ - more;
}

Admission::Grant Admission::take(const Allowance& allowance) {
    held_ += added(allowance);
    if (allowance.group != 0) {
        Group& group = groups_[allowance.group];
        group.bytes = std::max(group.bytes, allowance.bytes);
        ++group.members;
    }
    return Grant(this, allowance);
}

std::optional<Admission::Grant> Admission::admit(Allowance allowance) {
    if (allowance.bytes == 0) return Grant(nullptr, allowance);
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    // Only the ticket at the front is let in, so a small file cannot overtake a large one that is
    // waiting for room.
    queue_.push_back(ticket);
    for (;;) {
        if (control_.is_stopped()) {
            // A ticket left behind would block everyone after it once it reached the front.
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            lock.unlock();
            changed_.notify_all();
            return std::nullopt;
        }
        if (queue_.front() == ticket && fits(allowance)) break;
        changed_.wait_for(lock, kStopPoll);
    }
    queue_.pop_front();
    Grant grant = take(allowance);
    lock.unlock();
    // The next in line may fit beside this one.
    changed_.notify_all();
    return grant;
}

std::optional<Admission::Grant> Admission::try_admit(Allowance allowance) {
    if (allowance.bytes == 0) return Grant(nullptr, allowance);
    std::lock_guard lock(mutex_);
    if (control_.is_stopped() || !queue_.empty() || !fits(allowance)) return std::nullopt;
    return take(allowance);
}

void Admission::give_back(const Allowance& allowance) {
    // Runs before the lock is taken, so a slow settle holds up no other caller, and before the
    // bytes are subtracted, so no waiter is let in on them too early.
    if (settle_) settle_();
    {
        std::lock_guard lock(mutex_);
        if (allowance.group == 0) {
            held_ -= allowance.bytes;
        } else {
            auto it = groups_.find(allowance.group);
            // Members that leave earlier subtract nothing, even the one that asked for the most.
            if (--it->second.members == 0) {
                held_ -= it->second.bytes;
                groups_.erase(it);
            }
        }
    }
    changed_.notify_all();
}

std::uint64_t Admission::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::size_t Admission::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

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
                // Sampling runs without the lock, so stop() can set the flag meanwhile. The wait
                // below tests the flag before it sleeps, so such a stop is not delayed by 25 ms.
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
        // The current thread must be joined first: assigning to a joinable std::thread terminates
        // the program.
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
