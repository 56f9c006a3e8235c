/*
 * Steps a page's statement, bounds the page by bytes and works out where the next page starts;
 * read_page calls the first, its row callback the second, and Reader::query the last.
 */
#include "saved/paging.h"

#include "saved/query.h"

namespace quillmere::saved::detail {

Result<bool> next_row(sqlite::Connection& connection, sqlite::Statement& statement, Payloads payloads) {
    auto step = statement.step();
    if (step.ok()) return *step == sqlite::Step::Row;
    Error error = from_db(std::move(step).error());
    if (payloads == Payloads::Json) return err(damaged_record(connection, std::move(error)));
    return err(std::move(error));
}

bool PageBytes::fits(std::size_t bytes) {
    // With any_ set, the subtraction is reached only when used_ is at most kPageBytes, so it
    // cannot wrap after an oversized first item.
    if (any_ && (used_ > kPageBytes || bytes > kPageBytes - used_)) return false;
    used_ += bytes;
    any_ = true;
    return true;
}

std::optional<std::uint64_t> next_offset(std::uint64_t offset, std::size_t count, std::uint64_t total) {
    const std::uint64_t end = offset + count;
    if (end < total) return end;
    return std::nullopt;
}

}  // namespace quillmere::saved::detail
