/*
 * Adds unsigned 64-bit numbers with the compiler's overflow builtins; a sum that would wrap
 * becomes an error holding its own copy of the caller's text.
 */
#include "base/checked.h"

namespace quillmere::checked {

Result<std::uint64_t, std::string> add(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return err(std::string(what));
    return out;
}

Result<std::uint64_t, std::string> sum(std::span<const std::uint64_t> values, std::string_view what) {
    std::uint64_t total = 0;
    for (std::uint64_t v : values) {
        if (__builtin_add_overflow(total, v, &total)) return err(std::string(what));
    }
    return total;
}

Result<std::uint64_t, std::string> sum(std::initializer_list<std::uint64_t> values, std::string_view what) {
    return sum(std::span<const std::uint64_t>(values.begin(), values.size()), what);
}

Result<void, std::string> add_to(std::uint64_t& total, std::uint64_t value, std::string_view what) {
    // The builtin stores the wrapped value even on overflow, so the sum goes to a local and total
    // is written after the check.
    std::uint64_t out = 0;
    if (__builtin_add_overflow(total, value, &out)) return err(std::string(what));
    total = out;
    return Unit{};
}

}  // namespace quillmere::checked
