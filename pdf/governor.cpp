#include "pdf/governor.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <new>

namespace quillmere::pdf::governor {

namespace {

// Initial-exec: the hooks run on every allocation and input operation, and
// the library is linked at start, never loaded later.
[[gnu::tls_model("initial-exec")]] thread_local Operation* active_operation = nullptr;
// Set while a large allocation is being charged, so that an allocation made
// by the stop callback itself is not charged again.
[[gnu::tls_model("initial-exec")]] thread_local bool charging = false;

}  // namespace

Operation::Operation(Callback callback, void* context, std::uint64_t buffer_budget, std::uint64_t token_limit,
                     std::uint64_t node_budget, std::uint64_t hold_budget)
    : previous_(active_operation),
      callback_(callback),
      context_(context),
      buffer_left_(buffer_budget),
      token_limit_(token_limit),
      nodes_left_(node_budget),
      hold_budget_(hold_budget) {
    active_operation = this;
}

Operation::~Operation() { active_operation = previous_; }

Operation* Operation::active() { return active_operation; }

void Operation::rethrow() const {
    if (stopped_ != 0) throw Stopped{stopped_};
}

void Operation::poll(int phase) {
    if (callback_ == nullptr) return;
    const int answer = callback_(context_, phase);
    if (answer != 0) {
        stopped_ = answer;
        throw Stopped{answer};
    }
}

void Operation::resource() {
    if (stopped_ == 0) stopped_ = kResourceStatus;
    throw Stopped{stopped_};
}

void Operation::check(int phase) {
    rethrow();
    poll(phase);
}

void Operation::checkpoint(int phase) {
    if (Operation* op = active_operation) op->check(phase);
}

void Operation::buffer(std::uint64_t bytes) {
    Operation* op = active_operation;
    if (op == nullptr) return;
    op->check(kBufferPhase);
    if (bytes > op->buffer_left_) op->resource();
    op->buffer_left_ -= bytes;
}

void Operation::buffer_deferred(std::uint64_t bytes) noexcept {
    Operation* op = active_operation;
    if (op == nullptr || op->stopped_ != 0) return;
    if (bytes > op->buffer_left_) {
        op->stopped_ = kResourceStatus;
        return;
    }
    op->buffer_left_ -= bytes;
}

std::uint64_t Operation::buffer_size(std::uint64_t bytes) {
    buffer(bytes);
    return bytes;
}

void Operation::token(std::uint64_t length, std::uint64_t extra) {
    Operation* op = active_operation;
    if (op == nullptr) return;
    ++op->token_count_;
    if (op->token_count_ % kTokenPollInterval == 0) op->check(kTokenizerPhase);
    if (length > op->token_limit_ || extra > op->token_limit_ - length) op->resource();
}

void Operation::node() {
    Operation* op = active_operation;
    if (op == nullptr) return;
    op->check(kParserPhase);
    if (op->nodes_left_ == 0) op->resource();
    --op->nodes_left_;
}

void Operation::hold(std::uint64_t bytes) noexcept {
    if (Operation* op = active_operation) op->held_ += bytes;
}

void Operation::unhold(std::uint64_t bytes) noexcept {
    if (Operation* op = active_operation) op->held_ -= std::min(bytes, op->held_);
}

namespace {

void charge_large(std::size_t size) {
    if (active_operation == nullptr || charging) return;
    charging = true;
    struct Reset {
        ~Reset() { charging = false; }
    } reset;
    // Throwing while another exception unwinds would end the process.
    if (std::uncaught_exceptions() > 0) {
        Operation::buffer_deferred(size);
    } else {
        Operation::buffer(size);
    }
}

void* allocate(std::size_t size) {
    if (size >= kLargeAllocation) charge_large(size);
    if (size == 0) size = 1;
    for (;;) {
        if (void* p = std::malloc(size)) {
            if (active_operation != nullptr) Operation::hold(::malloc_usable_size(p));
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void deallocate(void* p) noexcept {
    if (p != nullptr && active_operation != nullptr) Operation::unhold(::malloc_usable_size(p));
    std::free(p);
}

}  // namespace

}  // namespace quillmere::pdf::governor

// The allocation seam: these replace the standard allocation functions of
// the process and behave exactly like them (malloc, the new handler,
// std::bad_alloc), except that a large allocation on a thread with an active
// operation is charged to it first, and what such a thread allocates and
// frees is kept as the operation's held memory. The nothrow forms of the
// standard library call these and turn a throw into a null result; aligned
// forms keep the standard library's own pair and are not counted.
void* operator new(std::size_t size) { return quillmere::pdf::governor::allocate(size); }
void* operator new[](std::size_t size) { return quillmere::pdf::governor::allocate(size); }
void operator delete(void* p) noexcept { quillmere::pdf::governor::deallocate(p); }
void operator delete[](void* p) noexcept { quillmere::pdf::governor::deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { quillmere::pdf::governor::deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { quillmere::pdf::governor::deallocate(p); }
