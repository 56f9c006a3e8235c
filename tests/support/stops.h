// Stops and deadlines for driving a reader's stop tests from a test or a
// benchmark.
//
//   control::ScanControl scan("stop");
//   auto countdown = testing::stop_after_checks(scan, 3, scan::Status::Cancelled);
//   auto out = reader::count_controlled(path, testing::without_deadline(scan));
//   // the fourth stop test of `scan` cancelled it; 3 - countdown->checks_left()
//   // stop tests were made in all
//
// The countdown is a control::StopProbe attached to the control, so it sees
// every WorkControl::check of that control (not of its followers), from
// every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "control.h"
#include "status.h"

namespace quillmere::testing {

// The stop test of `control` with no deadline at all.
control::WorkControl without_deadline(control::ScanControl control);

// Lets `checks` stop tests pass, then answers `status` to every later one:
// with Cancelled the control is cancelled, with ResourceLimit it is
// resource-stopped (no memory message), with Timeout every later check
// reports Timeout.
class StopCountdown final : public control::StopProbe {
public:
    StopCountdown(std::uint64_t checks, scan::Status status);
    std::optional<scan::Status> consult() override;
    // The allowance not yet spent: `checks` less the stop tests made so far
    // (below zero once the stop has been answered more than once).
    std::int64_t checks_left() const { return checks_left_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> checks_left_;
    const scan::Status status_;
};

// Attaches a StopCountdown to `control` (which must have no probe yet) and
// returns it.
std::shared_ptr<const StopCountdown> stop_after_checks(const control::ScanControl& control, std::uint64_t checks,
                                                       scan::Status status);

// Runs `action` at stop test number `check` (1 for the first) and stops
// nothing: what another process does while a step makes that stop test
// (a name taken just before a publication).
class CheckAction final : public control::StopProbe {
public:
    CheckAction(std::uint64_t check, std::function<void()> action);
    std::optional<scan::Status> consult() override;
    // Whether the action has run.
    bool ran() const { return ran_.load(std::memory_order_acquire); }

private:
    std::atomic<std::uint64_t> checks_{0};
    const std::uint64_t check_;
    const std::function<void()> action_;
    std::atomic<bool> ran_{false};
};

// Attaches a CheckAction to `control` (which must have no probe yet) and
// returns it.
std::shared_ptr<const CheckAction> act_at_check(const control::ScanControl& control, std::uint64_t check,
                                                std::function<void()> action);

}  // namespace quillmere::testing
