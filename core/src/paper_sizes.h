// Pages by named paper size: "Letter", "A4", "8.5 × 11.111 in",
// "Size unavailable". A PDF's page walk adds each page's size; summaries add
// breakdowns together; readers of stored records check them with
// from_metrics.
//
//   PaperSizes sizes;
//   sizes.page(612, 792);          // "Letter"
//   sizes.reconcile(declared);     // accounts for every declared page
//   if (auto overflow = total.merge(sizes)) ...
//
// The breakdown is bounded: the named sizes, kSizeUnavailable and at most
// kMaxOtherLabels other labels. A label past that bound folds every label
// that is not a named size into kOtherSizes, and once a breakdown holds
// kOtherSizes every such label goes there. page, add and merge keep the
// bound, so any two ways of adding the same breakdowns together give the
// same result: folded exactly when one of them held kOtherSizes or their
// labels together pass the bound. Folding moves counts, never drops them.
// Breakdowns read as given (the constructor, from_metrics, the JSON
// readers) are not folded until they are bounded or merged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quillmere::paper_sizes {

inline constexpr std::string_view kSizeUnavailable = "Size unavailable";
inline constexpr std::string_view kTotalOverflow = "PDF size total overflow";
inline constexpr std::string_view kInvalidBreakdown = "Invalid PDF paper size breakdown";
// The label of our own that holds the pages of sizes past the bound.
inline constexpr std::string_view kOtherSizes = "Other sizes";
// Labels other than the named sizes, kSizeUnavailable and kOtherSizes that
// one breakdown keeps.
inline constexpr std::size_t kMaxOtherLabels = 1000;
// The warning of a record or summary whose breakdown holds kOtherSizes.
inline constexpr std::string_view kOtherSizesFolded =
    "Paper size label limit: 1000 (further sizes counted under \"Other sizes\")";

class PaperSizes {
public:
    using Map = std::map<std::string, std::uint64_t, std::less<>>;

    PaperSizes() = default;
    explicit PaperSizes(Map counts);

    // Adds one page of this size (points) under its label, within the bound.
    void page(double width, double height);
    // The label of a page size: a named size within 1 point, "{} × {} in",
    // or kSizeUnavailable for a side that is not a positive finite number.
    static std::string label(double width, double height);
    // A side in inches as labels write it: "8.5", "11", "6.944e-4".
    static std::string inches(double points);

    // True for the labels the bound never folds: the named sizes,
    // kSizeUnavailable and kOtherSizes.
    static bool kept(std::string_view label);

    // Adds `count` pages under `label` (0 adds nothing), within the bound.
    // None, or kTotalOverflow with the breakdown unchanged.
    std::optional<std::string> add(std::string_view label, std::uint64_t count);
    // Bounds this breakdown, then adds every entry of `other` in label order
    // with add; stops at the first overflow (earlier entries stay added).
    std::optional<std::string> merge(const PaperSizes& other);
    // Folds a breakdown read as given when it holds kOtherSizes or passes
    // the bound. True when it holds kOtherSizes afterwards. Other labels
    // whose counts do not sum in 64 bits (no reconciled breakdown has them)
    // stay as they are.
    bool bound();
    // Holds kOtherSizes.
    bool folded() const;
    // The one rule for the warning of a breakdown past its bound: a record
    // or summary whose breakdown holds kOtherSizes carries
    // kOtherSizesFolded once. Adds it to `warnings` when folded and not
    // there yet.
    void warn(std::vector<std::string>& warnings) const;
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
    // Labels that are not kept.
    std::size_t others() const;
    // Holds kMaxOtherLabels labels that are not kept.
    bool full() const;
    // Moves every label that is not kept under kOtherSizes and adds `extra`
    // there; kTotalOverflow with the breakdown unchanged when the counts do
    // not sum.
    std::optional<std::string> fold(std::uint64_t extra);

    Map counts_;
};

}  // namespace quillmere::paper_sizes
