// The resource governor of one native PDF operation.
//
// An Operation lives on the stack of the native entry point while qpdf works
// for it. Hooks reached from that thread find it through a thread-local
// pointer, charge work against fixed budgets (buffered bytes, token length,
// parsed nodes) and poll the caller's stop callback, naming the kind of work
// in a phase. An exhausted budget or a stop request is thrown as Stopped,
// which derives from no exception class: qpdf's own handlers catch its errors
// and standard exceptions and carry on, so only a type outside both reaches
// the entry point. Once an operation has stopped, every later hook of it
// throws the same status again without asking the callback.
//
// The installed qpdf cannot be rebuilt with calls into these hooks, so they
// are reached through the seams the library offers: the native entry point's
// input source runs its stop test on every read and seek, the entry point
// calls checkpoint() between its steps, and every allocation of at least
// kLargeAllocation bytes made through operator new on a thread with an active
// operation is charged with buffer(). token() and node() have no caller in
// this build; the deadline, the read polling and the scan's memory monitor
// bound that work instead.
//
// The same seam keeps what an operation holds: every allocation made through
// operator new on its thread while it is active adds its usable size, and
// every operator delete there takes it off again. held() against
// hold_budget() is what the native entry point tests to keep one document
// from taking the memory of the whole scan; the governor itself never stops
// on it. A sanitizer runtime that brings its own operator new takes the seam
// away; held() then stays 0.
//
// Outside an operation every hook does nothing and buffer_size() returns its
// argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace quillmere::pdf::governor {

// The stop callback: context and phase in, 0 to go on, a status to stop.
using Callback = int (*)(void* context, int phase);

// What the callback is being asked about.
enum Phase : int {
    kGatePhase = 0,       // waiting for the process-wide gate
    kEntryPhase = 1,      // steps, input operations and page walk of the entry point
    kBufferPhase = 2,     // buffer charges and stream filters
    kTokenizerPhase = 3,  // tokenizer, every 4096th character
    kParserPhase = 4,     // object parser and cross-reference reader, per node
};

// The status of an exhausted budget.
inline constexpr int kResourceStatus = 7;

// The budgets of a native PDF operation.
inline constexpr std::uint64_t kBufferBudget = 16777216;  // 16 MiB
inline constexpr std::uint64_t kTokenLimit = 8388608;     // 8 MiB
inline constexpr std::uint64_t kNodeBudget = 500000;
// The most memory one operation may hold at once: a quarter of the scan's
// default resident budget.
inline constexpr std::uint64_t kHoldBudget = 134217728;  // 128 MiB

// The hold of one operation under a scan's resident budget: a quarter of it,
// at most kHoldBudget; kHoldBudget where no budget is known.
constexpr std::uint64_t hold_for(std::optional<std::uint64_t> scan_budget) {
    if (!scan_budget) return kHoldBudget;
    return *scan_budget / 4 < kHoldBudget ? *scan_budget / 4 : kHoldBudget;
}

// The smallest allocation charged to the active operation's buffer budget.
inline constexpr std::size_t kLargeAllocation = 262144;  // 256 KiB

// How often the tokenizer hook polls the callback.
inline constexpr std::uint64_t kTokenPollInterval = 4096;

// Thrown by the governor; carries the outcome status and nothing else.
struct Stopped {
    int status;
};

class Operation {
public:
    // Becomes the thread's active operation; the one active before is kept
    // and restored by the destructor, so operations nest innermost first.
    Operation(Callback callback, void* context, std::uint64_t buffer_budget, std::uint64_t token_limit,
              std::uint64_t node_budget, std::uint64_t hold_budget = kHoldBudget);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The innermost live operation of this thread, or null.
    static Operation* active();

    // Throws the stopped status when set; else asks the callback (when there
    // is one) and throws a non-zero answer, which stays as the status.
    void check(int phase);

    // Hooks: each acts on the active operation and does nothing without one.
    static void checkpoint(int phase);
    static void buffer(std::uint64_t bytes);
    // buffer() for a caller that must not throw (an allocation made while an
    // exception unwinds): the charge is made or the status set, and the next
    // hook throws it.
    static void buffer_deferred(std::uint64_t bytes) noexcept;
    static std::uint64_t buffer_size(std::uint64_t bytes);
    static void token(std::uint64_t length, std::uint64_t extra);
    static void node();
    // The allocation seam's accounting: bytes now held by the active
    // operation's thread, and bytes given back (never below 0). No-ops
    // without an active operation.
    static void hold(std::uint64_t bytes) noexcept;
    static void unhold(std::uint64_t bytes) noexcept;

    std::uint64_t buffer_left() const { return buffer_left_; }
    std::uint64_t token_limit() const { return token_limit_; }
    std::uint64_t nodes_left() const { return nodes_left_; }
    std::uint64_t token_count() const { return token_count_; }
    int stopped_status() const { return stopped_; }
    std::uint64_t held() const { return held_; }
    std::uint64_t hold_budget() const { return hold_budget_; }
    bool over_hold() const { return held_ > hold_budget_; }

private:
    // Throws the stopped status when set.
    void rethrow() const;
    // Asks the callback with `phase` and throws a non-zero answer.
    void poll(int phase);
    // Sets the resource status (unless a status is already set) and throws.
    [[noreturn]] void resource();

    Operation* previous_;
    Callback callback_;
    void* context_;
    std::uint64_t buffer_left_;
    std::uint64_t token_limit_;
    std::uint64_t nodes_left_;
    std::uint64_t token_count_ = 0;
    int stopped_ = 0;
    std::uint64_t hold_budget_;
    std::uint64_t held_ = 0;
};

}  // namespace quillmere::pdf::governor
