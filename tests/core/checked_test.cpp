/*
 * Checks 64-bit additions at the edge of their range: a sum that just fits, one that is one too
 * large, and the error text, which follows from the label passed in.
 */
#include "base/checked.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillmere::checked {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Checked, SumsFitOrNameWhatOverflowed) {
    auto ok = add(kMax - 1, 1, kPageTotal);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(*ok, kMax);

    auto over = add(kMax, 1, kPageTotal);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Page total overflow");

    // Half of the odd maximum is rounded down, so the first two terms reach kMax - 1 and only the
    // third one overflows. Checking just the first addition would miss it.
    auto list = sum({kMax / 2, kMax / 2, 2}, kWordTotal);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "Word total overflow");
    EXPECT_EQ(*sum({1, 2, 3}, kWordTotal), 6u);
    EXPECT_EQ(*sum({}, kWordTotal), 0u);
}

TEST(Checked, AddToLeavesTotalOnOverflow) {
    std::uint64_t total = kMax - 5;
    ASSERT_TRUE(add_to(total, 5, kPdfSizeTotal).ok());
    EXPECT_EQ(total, kMax);
    auto r = add_to(total, 1, kPdfSizeTotal);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "PDF size total overflow");
    // The failed call leaves the total as it was, neither wrapped to 0 nor partly updated.
    EXPECT_EQ(total, kMax);
    EXPECT_EQ(add_to(total, 1, kPageCoverage).error(), "Page coverage overflow");
}

}  // namespace
}  // namespace quillmere::checked
