// Checked unsigned 64-bit sums for aggregates. An overflow fails with the
// caller's message naming what overflowed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::checked {

// The texts aggregates pass as `what`.
inline constexpr std::string_view kPageTotal = "Page total overflow";
inline constexpr std::string_view kPageCoverage = "Page coverage overflow";
inline constexpr std::string_view kWordTotal = "Word total overflow";
inline constexpr std::string_view kPdfSizeTotal = "PDF size total overflow";

// a + b, or `what` as the error when the sum does not fit in 64 bits.
Result<std::uint64_t, std::string> add(std::uint64_t a, std::uint64_t b, std::string_view what);

// The sum of all values, or `what` when it does not fit.
Result<std::uint64_t, std::string> sum(std::span<const std::uint64_t> values, std::string_view what);
Result<std::uint64_t, std::string> sum(std::initializer_list<std::uint64_t> values, std::string_view what);

// total += value; on overflow total is left unchanged and `what` returned.
Result<void, std::string> add_to(std::uint64_t& total, std::uint64_t value, std::string_view what);

}  // namespace quillmere::checked
