/*
 * Probes that count a control's stop tests atomically, so concurrent checks get distinct numbers.
 * One answers a status once its allowance is spent; the other runs an action at a chosen check and
 * lets the work go on.
 */
#include "support/stops.h"

#include <cstdio>
#include <cstdlib>

namespace quillmere::testing {

control::WorkControl without_deadline(control::ScanControl control) {
    return control::WorkControl::with_deadline(std::move(control), std::nullopt);
}

// Clamped because a larger count could turn negative in the cast and stop the very first check.
StopCountdown::StopCountdown(std::uint64_t checks, scan::Status status)
    : checks_left_(checks > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(checks)),
      status_(status) {}

std::optional<scan::Status> StopCountdown::consult() {
    // fetch_sub returns the value before the decrement: with 2 checks the calls see 2, 1, then 0,
    // and the third is stopped.
    if (checks_left_.fetch_sub(1, std::memory_order_acq_rel) <= 0) return status_;
    return std::nullopt;
}

std::shared_ptr<const StopCountdown> stop_after_checks(const control::ScanControl& control, std::uint64_t checks,
                                                       scan::Status status) {
    auto countdown = std::make_shared<StopCountdown>(checks, status);
    if (!control.attach(countdown)) {
        std::fputs("stop_after_checks: the control already has a probe\n", stderr);
        std::abort();
    }
    return countdown;
}

CheckAction::CheckAction(std::uint64_t check, std::function<void()> action)
    : check_(check), action_(std::move(action)) {}

std::optional<scan::Status> CheckAction::consult() {
    // Just one call sees the matching number, so concurrent checks cannot repeat the action; 0
    // matches no first check.
    if (checks_.fetch_add(1, std::memory_order_acq_rel) + 1 == check_) {
        action_();
        // Stored after the action, so whoever reads true from ran() also sees its effects.
        ran_.store(true, std::memory_order_release);
    }
    return std::nullopt;
}

std::shared_ptr<const CheckAction> act_at_check(const control::ScanControl& control, std::uint64_t check,
                                                std::function<void()> action) {
    auto probe = std::make_shared<CheckAction>(check, std::move(action));
    if (!control.attach(probe)) {
        std::fputs("act_at_check: the control already has a probe\n", stderr);
        std::abort();
    }
    return probe;
}

}  // namespace quillmere::testing
