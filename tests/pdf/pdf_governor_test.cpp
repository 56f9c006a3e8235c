/*
 * Checks how an Operation limits work through static hooks that find the active operation of the
 * calling thread. Each test puts an Operation on the stack, which makes it active until its scope
 * ends, then calls hooks and looks at what is left, what is held and which status was recorded. A
 * stop comes either from a spent budget or from a nonzero answer of the polled callback, and
 * reaches the caller as a thrown Stopped. Script plays the callback and status_thrown turns the
 * exception into a number to compare.
 */
#include "pdf/governor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace quillmere::pdf::governor {
namespace {

// A callback that records the phases it was asked about and answers with
// `answer(call number)`.
struct Script {
    std::vector<int> phases;
    std::function<int(std::size_t)> answer = [](std::size_t) { return 0; };

    static int call(void* context, int phase) {
        auto* self = static_cast<Script*>(context);
        // Recorded before the answer is asked for, so the call number that `answer` receives
        // starts at 1.
        self->phases.push_back(phase);
        return self->answer(self->phases.size());
    }
};

// Returns the status of a Stopped, or 0 when nothing was thrown. Any other exception passes
// through and fails the test.
template <class F>
int status_thrown(F&& f) {
    try {
        f();
    } catch (const Stopped& s) {
        return s.status;
    }
    return 0;
}

TEST(PdfGovernor, HooksWithoutAnOperationDoNothing) {
    ASSERT_EQ(Operation::active(), nullptr);
    EXPECT_NO_THROW(Operation::checkpoint(kEntryPhase));
    // The largest amount would exceed any finite budget, so the absence of a throw shows that
    // nothing is being charged.
    EXPECT_NO_THROW(Operation::buffer(UINT64_MAX));
    EXPECT_NO_THROW(Operation::token(UINT64_MAX, UINT64_MAX));
    EXPECT_NO_THROW(Operation::node());
    EXPECT_EQ(Operation::buffer_size(12345), 12345u);
    Operation::hold(100);
    Operation::unhold(100);
}

TEST(PdfGovernor, HeldMemoryIsKeptForTheInnermostOperation) {
    // The sixth argument is the hold limit, here 100 bytes.
    Operation outer(nullptr, nullptr, kBufferBudget, kTokenLimit, kNodeBudget, 100);
    Operation::hold(60);
    {
        Operation inner(nullptr, nullptr, kBufferBudget, kTokenLimit, kNodeBudget, 10);
        Operation::hold(11);
        // The limit itself is still allowed: 11 of 10 is over, and giving 1 back leaves 10, which
        // is not.
        EXPECT_TRUE(inner.over_hold());
        Operation::unhold(1);
        EXPECT_FALSE(inner.over_hold());
        // Memory given back that the operation never held leaves it at 0.
        Operation::unhold(500);
        EXPECT_EQ(inner.held(), 0u);
    }
    // The 11 bytes held inside the inner scope, and the 500 given back there, left the outer count
    // alone.
    EXPECT_EQ(outer.held(), 60u);
    Operation::hold(40);
    EXPECT_FALSE(outer.over_hold());
    Operation::hold(1);
    EXPECT_TRUE(outer.over_hold());
    // Holding is only measured: no hook stops on it.
    EXPECT_EQ(status_thrown([] { Operation::checkpoint(kEntryPhase); }), 0);
    EXPECT_EQ(outer.stopped_status(), 0);
}

// Buffer and node charges add up over the operation, while the token limit applies to each token
// by itself, as the sum of its two sizes. Tokens of 50 + 0 and 20 + 30 both pass a limit of 50
// although they come to 100 together; 20 + 31 stops.
TEST(PdfGovernor, BudgetsAreExactAtTheirEdge) {
    struct Case {
        const char* name;
        std::function<void()> up_to_the_limit;
        std::function<void()> one_more;
    };
    const std::vector<Case> cases = {
        {"buffer", [] { Operation::buffer(60); Operation::buffer(40); }, [] { Operation::buffer(1); }},
        {"token", [] { Operation::token(50, 0); Operation::token(20, 30); }, [] { Operation::token(20, 31); }},
        {"node", [] { Operation::node(); Operation::node(); Operation::node(); }, [] { Operation::node(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new operation for each case, because a stop stays with its operation and would spoil
        // the next case.
        Operation op(nullptr, nullptr, 100, 50, 3);
        EXPECT_EQ(status_thrown(c.up_to_the_limit), 0);
        EXPECT_EQ(op.stopped_status(), 0);
        EXPECT_EQ(status_thrown(c.one_more), kResourceStatus);
        EXPECT_EQ(op.stopped_status(), kResourceStatus);
    }
}

TEST(PdfGovernor, DefaultBudgetsStopTheNextNodeAndToken) {
    Operation op(nullptr, nullptr, kBufferBudget, kTokenLimit, kNodeBudget);
    for (std::uint64_t i = 0; i < kNodeBudget; ++i) Operation::node();
    EXPECT_EQ(status_thrown([] { Operation::node(); }), kResourceStatus);

    // Nested inside the stopped `op`, this operation becomes the active one and starts without a
    // stop. One size of the limit less 1 plus 1 just fits; the limit plus 1 does not.
    Operation tokens(nullptr, nullptr, kBufferBudget, kTokenLimit, kNodeBudget);
    EXPECT_EQ(status_thrown([] { Operation::token(kTokenLimit - 1, 1); }), 0);
    EXPECT_EQ(status_thrown([] { Operation::token(kTokenLimit, 1); }), kResourceStatus);
}

TEST(PdfGovernor, PollsWithThePhaseOfEachHook) {
    Script script;
    Operation op(&Script::call, &script, kBufferBudget, kTokenLimit, kNodeBudget);
    Operation::checkpoint(kEntryPhase);
    Operation::buffer(1);
    EXPECT_EQ(Operation::buffer_size(7), 7u);
    Operation::node();
    // Tokens are polled only once per interval, so two full intervals add two tokenizer phases to
    // the list, while the single buffer, buffer_size and node calls add one each.
    for (std::uint64_t i = 0; i < 2 * kTokenPollInterval; ++i) Operation::token(1, 1);
    EXPECT_EQ(script.phases, (std::vector<int>{kEntryPhase, kBufferPhase, kBufferPhase, kParserPhase,
                                               kTokenizerPhase, kTokenizerPhase}));
    EXPECT_EQ(op.token_count(), 2 * kTokenPollInterval);
    // The 8 bytes are 1 from buffer and 7 from buffer_size; tokens and nodes take nothing from the
    // buffer budget.
    EXPECT_EQ(op.buffer_left(), kBufferBudget - 8);
}

TEST(PdfGovernor, AStopAtTheTokenPollStaysForEveryLaterHook) {
    Script script;
    script.answer = [](std::size_t) { return 5; };
    Operation op(&Script::call, &script, kBufferBudget, kTokenLimit, kNodeBudget);
    // One token short of the interval, so the callback has not been asked yet; the next token
    // reaches the poll and gets the 5.
    for (std::uint64_t i = 1; i < kTokenPollInterval; ++i) Operation::token(1, 0);
    EXPECT_TRUE(script.phases.empty());
    EXPECT_EQ(status_thrown([] { Operation::token(1, 0); }), 5);
    ASSERT_EQ(script.phases.size(), 1u);

    const std::vector<std::function<void()>> later = {
        [] { Operation::buffer(1); },           [] { Operation::buffer_size(1); },
        [] { Operation::node(); },              [] { Operation::checkpoint(kEntryPhase); },
        [&op] { op.check(kEntryPhase); },       [] { Operation::buffer(UINT64_MAX); },
    };
    // Each hook repeats the recorded 5, even the buffer charge that is over the budget by itself.
    // The callback is not asked again, which the unchanged phase count below confirms.
    for (const auto& hook : later) EXPECT_EQ(status_thrown(hook), 5);
    // The next polling point of the tokenizer throws it again, and an
    // oversized token keeps the first status rather than the resource one.
    for (std::uint64_t i = 1; i < kTokenPollInterval; ++i) Operation::token(1, 0);
    EXPECT_EQ(status_thrown([] { Operation::token(1, 0); }), 5);
    EXPECT_EQ(status_thrown([] { Operation::token(UINT64_MAX, 0); }), 5);
    EXPECT_EQ(script.phases.size(), 1u);
    EXPECT_EQ(op.stopped_status(), 5);
}

TEST(PdfGovernor, NestedOperationsChargeTheInnermost) {
    Operation outer(nullptr, nullptr, 100, kTokenLimit, kNodeBudget);
    {
        Operation inner(nullptr, nullptr, 10, kTokenLimit, kNodeBudget);
        EXPECT_EQ(Operation::active(), &inner);
        Operation::buffer(10);
        // This stop belongs to the inner operation. The outer one becomes active again with its
        // full 100 bytes and no status.
        EXPECT_EQ(status_thrown([] { Operation::buffer(1); }), kResourceStatus);
    }
    EXPECT_EQ(Operation::active(), &outer);
    Operation::buffer(100);
    EXPECT_EQ(outer.buffer_left(), 0u);
    EXPECT_EQ(outer.stopped_status(), 0);
}

// A deferred charge records the stop instead of throwing it: 4 of 10 leaves 6, then 7 is too much
// and only sets the status. The checkpoint that follows throws it.
TEST(PdfGovernor, DeferredChargeNeverThrowsAndStopsTheNextHook) {
    Operation op(nullptr, nullptr, 10, kTokenLimit, kNodeBudget);
    Operation::buffer_deferred(4);
    EXPECT_EQ(op.buffer_left(), 6u);
    Operation::buffer_deferred(7);
    EXPECT_EQ(op.stopped_status(), kResourceStatus);
    EXPECT_EQ(status_thrown([] { Operation::checkpoint(kEntryPhase); }), kResourceStatus);
}

// One allocation the compiler may not leave out.
void allocate(std::size_t bytes) {
    char* block = new char[bytes];
    // The empty assembly takes the pointer as an input and claims to touch memory, so the compiler
    // has to keep the new and delete pair, which it could otherwise remove.
    asm volatile("" : : "g"(block) : "memory");
    delete[] block;
}

// operator new is the allocation seam. A sanitizer runtime brings its own
// allocation functions, which then win over the library's, so the charge can
// only be seen in an ordinary build.
bool allocation_seam_active() {
    // With a buffer budget of 0 the first charged allocation must stop, so a normal return means
    // that operator new does not reach the governor.
    Operation op(nullptr, nullptr, 0, kTokenLimit, kNodeBudget);
    try {
        allocate(kLargeAllocation);
    } catch (const Stopped&) {
        return true;
    }
    return false;
}

TEST(PdfGovernor, LargeAllocationsAreChargedToTheActiveOperation) {
    if (!allocation_seam_active()) GTEST_SKIP() << "the sanitizer runtime replaces operator new in this build";
    Script script;
    Operation op(&Script::call, &script, 3 * kLargeAllocation, kTokenLimit, kNodeBudget);
    // One byte below the threshold is neither charged nor polled. The next call takes 2 of the 3
    // units with one poll, leaving too little for another 2.
    allocate(kLargeAllocation - 1);
    EXPECT_EQ(op.buffer_left(), 3 * kLargeAllocation);
    EXPECT_TRUE(script.phases.empty());
    allocate(2 * kLargeAllocation);
    EXPECT_EQ(op.buffer_left(), kLargeAllocation);
    EXPECT_EQ(script.phases, std::vector<int>{kBufferPhase});

    // Over the budget: refused before anything is allocated; the nothrow
    // form turns the stop into a null result.
    EXPECT_EQ(status_thrown([] { allocate(2 * kLargeAllocation); }), kResourceStatus);
    char* nothing = new (std::nothrow) char[kLargeAllocation];
    asm volatile("" : : "g"(nothing) : "memory");
    EXPECT_EQ(nothing, nullptr);
    delete[] nothing;
}

TEST(PdfGovernor, AllocationsOnTheOperationsThreadAreHeldUntilFreed) {
    if (!allocation_seam_active()) GTEST_SKIP() << "the sanitizer runtime replaces operator new in this build";
    Operation op(nullptr, nullptr, kBufferBudget, kTokenLimit, kNodeBudget);
    // Another thread has no active operation: what it allocates is its own.
    const Operation* seen = &op;
    // `seen` starts as the address of `op`, so a null afterwards proves that the thread ran and
    // found no operation of its own.
    std::thread([&] { seen = Operation::active(); }).join();
    EXPECT_EQ(seen, nullptr);

    const std::uint64_t before = op.held();
    auto* block = new std::uint64_t[1000];
    asm volatile("" : : "g"(block) : "memory");
    // 1000 values of 8 bytes make 8000, checked as a lower bound so that the count may include
    // more than was asked for. Freeing must still bring it back exactly to the earlier figure.
    EXPECT_GE(op.held(), before + 8000);
    delete[] block;
    EXPECT_EQ(op.held(), before);
}

}  // namespace
}  // namespace quillmere::pdf::governor
