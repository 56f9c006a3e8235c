// The summary of a saved-scan document rebuilt from the records it holds,
// for documents derived from records (revisions, recovery, import) and for a
// scan that has no summary yet. The rebuilt summary carries a fixed subset of
// the live scan summary's keys: no concurrency, memory, discovery or parser
// version keys, and "warnings" only when its paper-size breakdown passed its
// bound (the live summary's warning for it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "duplicates.h"
#include "base/json.h"
#include "pages.h"
#include "paper_sizes.h"
#include "saved/saved.h"
#include "saved/sqlite.h"
#include "words.h"

namespace quillmere::saved::summary {

inline constexpr std::string_view kAggregateOverflow = "Saved aggregate overflow";

// Totals of many saved records, fed one record at a time in record order.
class SummaryAccumulator {
public:
    // Folds one saved record in. On any error (record rules, page ledger,
    // word totals, paper sizes, "Saved aggregate overflow") the accumulator
    // is left exactly as it was.
    Result<void> push(const json::Value& record);

    // The summary object (keys sorted when written). The status is
    // "partial" when `partial` or when coverage issues were seen, else
    // "complete"; the duplicate summary is incomplete exactly then.
    // "warnings" holds the warning of the paper-size breakdown
    // (PaperSizes::warn), and is left out when it has none.
    json::Value finish(bool partial, bool duplicate_check_requested) &&;

private:
    struct Counters {
        pages::PageLedger ledger;
        words::WordTotals words;
        std::map<std::string, std::uint64_t, std::less<>> outcomes;
        std::uint64_t files = 0;
        std::uint64_t verified_documents = 0;
        std::uint64_t verified_pdf_pages = 0;
        std::uint64_t verified_populated_cells = 0;
        std::uint64_t coverage_issues = 0;
        std::uint64_t review_items = 0;
    };
    Counters counters_;
    paper_sizes::PaperSizes paper_sizes_;
    ::quillmere::duplicates::Index duplicates_;
};

}  // namespace quillmere::saved::summary

namespace quillmere::saved::import {

// Rebuilds the summary of the document open on `connection` from its
// `records` table, in ascending seq. Tests no control of its own: a caller
// under a cancellable control tests it first. The first SQLite, JSON or
// accumulator error is returned unchanged.
Result<json::Value> summarize(sqlite::Connection& connection, bool partial, bool duplicate_check_requested);

}  // namespace quillmere::saved::import
