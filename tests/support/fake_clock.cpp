/*
 * Holds the fake time as one atomic count of nanoseconds since the clock's epoch, which now()
 * turns back into an instant and set() overwrites.
 */
#include "support/fake_clock.h"

namespace quillmere::testing {

namespace {

std::int64_t nanos_of(clock::Instant t) {
    return std::chrono::duration_cast<clock::Nanos>(t.time_since_epoch()).count();
}

}  // namespace

// ns_ is declared before previous_, so the start time is in place before install_source exposes
// this object.
ScopedFakeClock::ScopedFakeClock(clock::Instant start) : ns_(nanos_of(start)), previous_(clock::install_source(*this)) {}

ScopedFakeClock::~ScopedFakeClock() { clock::install_source(previous_); }

clock::Instant ScopedFakeClock::now() const {
    return clock::Instant(clock::Nanos(ns_.load(std::memory_order_acquire)));
}

void ScopedFakeClock::set(clock::Instant t) { ns_.store(nanos_of(t), std::memory_order_release); }

void ScopedFakeClock::advance(clock::Nanos d) { set(clock::saturating_add(now(), d)); }

}  // namespace quillmere::testing
