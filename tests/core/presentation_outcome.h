// What the presentation suites compare: a status, a message and, for a read
// that succeeded, the slide tally (from the tally itself or from the page
// count's `supporting` record).
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "control.h"
#include "pages.h"
#include "presentation.h"
#include "status.h"
#include "xlsx/xlsx.h"
#include "support/stops.h"

namespace quillmere::presentation {

// The defaulted equality compares all three members, so an expected failure must match the exact
// message and a tally of 0/0, not only the status.
struct Outcome {
    scan::Status status = scan::Status::Ok;
    std::string message{};
    SlideTally tally{};
    bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << scan::status_name(o.status) << " '" << o.message << "' " << o.tally.slides << "/" << o.tally.hidden;
}

template <class T>
Outcome outcome(const xlsx::Result<T>& result) {
    // A failed read gets an empty tally, so it equals what damaged(), unsupported() or limited()
    // builds from the same text.
    if (!result) return {result.error().status, result.error().message, {}};
    // The branch is picked at compile time from T. A result type that carries no tally compares as
    // a plain success with 0/0.
    if constexpr (std::is_same_v<T, SlideTally>) {
        return {scan::Status::Ok, "", *result};
    } else if constexpr (std::is_same_v<T, pages::PageCount>) {
        // Both keys must be in the record as unsigned numbers, because the lookups are
        // dereferenced directly.
        return {scan::Status::Ok, "",
                {*result->supporting.get("slides")->as_u64(), *result->supporting.get("hiddenSlides")->as_u64()}};
    } else {
        return {};
    }
}

// ok(3, 1) expects three slides of which one is hidden; the first number includes the hidden ones.
inline Outcome ok(std::uint64_t slides = 0, std::uint64_t hidden = 0) { return {scan::Status::Ok, "", {slides, hidden}}; }
inline Outcome damaged(std::string_view message) { return {scan::Status::Damaged, std::string(message), {}}; }
inline Outcome unsupported(std::string_view message) { return {scan::Status::Unsupported, std::string(message), {}}; }
inline Outcome limited(std::string_view message) { return {scan::Status::ResourceLimit, std::string(message), {}}; }

// Each call builds its own control, so a stop in one read does not reach the next.
inline control::WorkControl free_work() {
    return testing::without_deadline(control::ScanControl("presentation"));
}

}  // namespace quillmere::presentation
