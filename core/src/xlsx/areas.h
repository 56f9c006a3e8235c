// A1-style cell references of worksheets: one cell, one range, and the text
// of a print-area defined name. Pure functions without state; the workbook
// reader keeps a sheet's print areas with them, the sheet layout reads merged
// ranges with `rect`, and the native Office input gate calls `areas` only to
// prove that a print-area name is a plain reference to its own sheet.
//
//   auto cell = xlsx::layout::cell("$B$7");            // (2, 7)
//   auto range = xlsx::layout::rect("A1:C10");         // (1, 1, 3, 10)
//   auto found = xlsx::layout::areas("'My Sheet'!A1:B2,'My Sheet'!D4", "My Sheet");
//   if (!found) refuse(found.error());                 // one of the texts below
//
// Only plain A1 references: no whole columns or rows, no R1C1, no names, no
// 3-D or external references. Anything else is refused, never guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillmere::xlsx::layout {

inline constexpr std::uint32_t kMaxColumn = 16384;   // XFD
inline constexpr std::uint32_t kMaxRow = 1048576;
inline constexpr std::size_t kMaxPrintRanges = 64;

inline constexpr std::string_view kUnclosedSheetName = "Unclosed print-area sheet name";
inline constexpr std::string_view kPrintAreaLimit = "Print-area limit: 64 ranges";
inline constexpr std::string_view kNeedsSheetName = "Print area needs a sheet name";
inline constexpr std::string_view kOtherSheet = "Print area refers to another sheet";
inline constexpr std::string_view kUnsupportedReference = "Unsupported print-area reference";

// A rectangle of cells, 1-based and inclusive. Built here it always has
// left_column <= right_column <= 16,384 and 1 <= first_row <= last_row <= 1,048,576.
struct Rect {
    std::uint32_t left_column = 0;
    std::uint32_t first_row = 0;
    std::uint32_t right_column = 0;
    std::uint32_t last_row = 0;

    bool operator==(const Rect&) const = default;
};

// One cell (column, row): white space trimmed at both ends, every "$"
// removed, one to three letters (either case, A = 1 ... XFD = 16,384), then an
// unsigned decimal row ("+" allowed) from 1 to 1,048,576.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cell(std::string_view text);

// "A1" or "A1:C10": both corners read with `cell`; a reversed range (second
// corner left of or above the first) is refused, not normalised.
std::optional<Rect> rect(std::string_view text);

// The rectangles of a print-area text for the sheet `sheet`, in text order:
// ranges separated by commas outside single quotes, at most 64, each
// "Sheet!range" whose sheet part (outer quotes stripped, "''" read as "'")
// equals `sheet` byte for byte. The first fault's text, with no rectangles.
quillmere::Result<std::vector<Rect>, std::string> areas(std::string_view text, std::string_view sheet);

}  // namespace quillmere::xlsx::layout
