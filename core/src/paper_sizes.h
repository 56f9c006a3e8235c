// Pages by named paper size: "Letter", "A4", "8.5 × 11.111 in",
// "Size unavailable". A PDF's page walk adds each page's size; summaries add
// breakdowns together; readers of stored records check them with
// from_metrics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quillmere::paper_sizes {

inline constexpr std::string_view kSizeUnavailable = "Size unavailable";
inline constexpr std::string_view kTotalOverflow = "PDF size total overflow";
inline constexpr std::string_view kInvalidBreakdown = "Invalid PDF paper size breakdown";

class PaperSizes {
public:
    using Map = std::map<std::string, std::uint64_t, std::less<>>;

    PaperSizes() = default;
    explicit PaperSizes(Map counts);

    // Adds one page of this size (points) under its label.
    void page(double width, double height);
    // The label of a page size: a named size within 1 point, "{} × {} in",
    // or kSizeUnavailable for a side that is not a positive finite number.
    static std::string label(double width, double height);
    // A side in inches as labels write it: "8.5", "11", "6.944e-4".
    static std::string inches(double points);

    // Adds `count` pages under `label` (0 adds nothing). None, or
    // kTotalOverflow with the entry unchanged.
    std::optional<std::string> add(std::string_view label, std::uint64_t count);
    // Adds every entry of `other` in label order; stops at the first overflow
    // (earlier entries stay added).
    std::optional<std::string> merge(const PaperSizes& other);
    // Makes the breakdown account for exactly `declared` pages.
    void reconcile(std::uint64_t declared);

    // The breakdown stored in a record's "metrics" (any JSON value), checked;
    // or kInvalidBreakdown.
    static Result<PaperSizes, std::string> from_metrics(const json::Value& metrics);

    const Map& counts() const { return counts_; }
    bool empty() const { return counts_.empty(); }
    // Count under a label (0 when absent).
    std::uint64_t count(std::string_view label) const;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    // Any object of unsigned integers; a label given twice keeps its last value.
    static json::ReadResult<PaperSizes> from_json_text(std::string_view text);
    static json::ReadResult<PaperSizes> from_json_value(const json::Value& value);

    static json::Outcome read_json(json::Reader in, PaperSizes& out);
    void write_json(json::Writer& w) const;
    bool operator==(const PaperSizes&) const = default;

private:
    Map counts_;
};

}  // namespace quillmere::paper_sizes
