// The pages of the saved reads (the file table, the folder tree, a record's
// details, the duplicate groups): the loop over a page statement's rows, the
// byte bound that ends a page early, and the offset of the next page.
//
//     QM_TRY_VOID(detail::read_page(*this, st, detail::Payloads::Json, [&](detail::PageBytes& bytes) -> Result<bool> {
//         Item item = ...;                                   // from the current row of `st`
//         if (!bytes.fits(size_of(item))) return false;      // the page is full
//         page.records.push_back(std::move(item));
//         return true;
//     }));
//     page.next_offset = detail::next_offset(offset, page.records.size(), page.total);
//
// The reader's control is tested after each step that gives a row, before
// that row is read (and, through the snapshot's progress handler, while a
// step runs). A statement that runs SQLite's JSON functions over the stored
// payloads fails on a payload that is not JSON; its error then names the
// first such record (saved::named_damage). No other error of a read is taken
// for damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "saved/saved.h"
#include "saved/sqlite.h"
#include "saved/walk.h"

namespace quillmere::saved::detail {

// Whether a statement runs the JSON functions over stored payloads, so that
// its failure may be a damaged record.
enum class Payloads : bool { Plain, Json };

// Steps `statement` to its next row: false once it is done. With
// Payloads::Json a failure names the first damaged record, as named_damage.
Result<bool> next_row(sqlite::Connection& connection, sqlite::Statement& statement, Payloads payloads);

// The bytes of one page's items: the first item always joins the page, each
// later one only while the page stays within kPageBytes.
class PageBytes {
public:
    // Whether an item of `bytes` joins the page; it is counted when it does.
    bool fits(std::size_t bytes);

private:
    std::size_t used_ = 0;
    bool any_ = false;
};

// Reads the rows of `statement` (bound and not yet stepped), testing the
// reader's control after each step that gives a row, before `row` reads it.
// `row`, a callable Result<bool>(PageBytes&), adds the current row's item to
// the page, or answers false when the page is full (PageBytes::fits refused
// the item), which ends it; its first error ends the read.
template <class Row>
Result<void> read_page(Reader& reader, sqlite::Statement& statement, Payloads payloads, Row&& row) {
    PageBytes bytes;
    for (;;) {
        QM_TRY(const bool more, next_row(reader.connection, statement, payloads));
        if (!more) return {};
        QM_TRY_VOID(export_::checkpoint(reader.control));
        QM_TRY(const bool added, row(bytes));
        if (!added) return {};
    }
}

// The offset of the page after `count` items read from `offset`, while the
// read has `total` items; none at the end.
std::optional<std::uint64_t> next_offset(std::uint64_t offset, std::size_t count, std::uint64_t total);

}  // namespace quillmere::saved::detail
