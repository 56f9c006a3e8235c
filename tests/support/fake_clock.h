// A clock that moves only when told, installed as the process-wide
// monotonic source (clock::now()) for its lifetime.
//
//   testing::ScopedFakeClock fake;          // now() reads the fake
//   control::WorkControl work(scan, control::Duration::from_secs(2));
//   fake.advance(std::chrono::seconds(3));  // work.check() is Timeout
//
// The source it replaced is put back when it ends, so fakes nest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace quillmere::testing {

// Starts at `start` and moves only when told. Safe to read from several
// threads.
class ScopedFakeClock final : public clock::Source {
public:
    explicit ScopedFakeClock(clock::Instant start = clock::Instant{} + std::chrono::hours(24));
    ~ScopedFakeClock() override;
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    clock::Instant now() const override;
    void set(clock::Instant t);
    void advance(clock::Nanos d);

private:
    std::atomic<std::int64_t> ns_;
    const clock::Source& previous_;
};

}  // namespace quillmere::testing
