/*
 * Turns A1-style reference text into checked, 1-based coordinates, holding no state between calls.
 * Print-area text is first cut at its unquoted commas; each piece is then split into a sheet part,
 * compared with the expected sheet, and a range. The range goes through `rect`, which hands both
 * corners to `cell`, where the column and row limits are enforced. One bad piece fails the whole
 * text.
 */
#include "xlsx/areas.h"

#include "base/encoding.h"
#include "base/number.h"

namespace quillmere::xlsx::layout {
namespace {

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The sheet part of one range: outer quotes stripped, doubled quotes single.
std::string sheet_part(std::string_view text) {
    while (!text.empty() && text.front() == '\'') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\'') text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        // The first quote of a pair is already copied, so skipping the second turns O''Neil into
        // O'Neil.
        if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> cell(std::string_view text) {
    std::string plain;
    for (char c : encoding::trim_white_space(text)) {
        if (c != '$') plain.push_back(c);
    }
    std::size_t letters = 0;
    while (letters < plain.size() && letter(plain[letters])) ++letters;
    // Three letters reach at most ZZZ = 18,278, so the sum below cannot overflow; the column check
    // after it refuses XFE to ZZZ.
    if (letters < 1 || letters > 3) return std::nullopt;
    std::uint32_t column = 0;
    for (std::size_t i = 0; i < letters; ++i) {
        const char upper = plain[i] >= 'a' ? static_cast<char>(plain[i] - 'a' + 'A') : plain[i];
        // Base 26 with digits 1 to 26 and no zero: "AB" gives 1 * 26 + 2 = 28.
        column = column * 26 + static_cast<std::uint32_t>(upper - 'A' + 1);
    }
    if (column > kMaxColumn) return std::nullopt;
    auto row = number::parse_u32(std::string_view(plain).substr(letters));
    if (!row || *row < 1 || *row > kMaxRow) return std::nullopt;
    return std::pair{column, *row};
}

std::optional<Rect> rect(std::string_view text) {
    const std::size_t colon = text.find(':');
    const std::string_view first_text = colon == std::string_view::npos ? text : text.substr(0, colon);
    // Without a colon both corners read the same text, so "D4" becomes the one-cell rectangle (4,
    // 4, 4, 4).
    const std::string_view second_text = colon == std::string_view::npos ? text : text.substr(colon + 1);
    const auto first = cell(first_text);
    const auto second = cell(second_text);
    if (!first || !second) return std::nullopt;
    if (second->first < first->first || second->second < first->second) return std::nullopt;
    return Rect{first->first, first->second, second->first, second->second};
}

Result<std::vector<Rect>, std::string> areas(std::string_view text, std::string_view sheet) {
    // Pieces past the limit are counted, not kept: the quote test still needs
    // the whole text.
    std::vector<std::string_view> pieces;
    std::size_t count = 0;
    auto piece_ends = [&](std::size_t start, std::size_t end) {
        if (++count <= kMaxPrintRanges) pieces.push_back(text.substr(start, end - start));
    };
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\'') {
            // A doubled quote inside a name flips this twice, leaving a later comma in that name
            // still quoted.
            quoted = !quoted;
        } else if (text[i] == ',' && !quoted) {
            piece_ends(start, i);
            start = i + 1;
        }
    }
    if (quoted) return err(std::string(kUnclosedSheetName));
    // No comma ends the last piece. Empty text therefore yields one empty piece, refused below for
    // lacking a sheet name.
    piece_ends(start, text.size());
    if (count > kMaxPrintRanges) return err(std::string(kPrintAreaLimit));

    std::vector<Rect> out;
    out.reserve(pieces.size());
    for (std::string_view piece : pieces) {
        piece = encoding::trim_white_space(piece);
        // The last "!" is the separator, since a quoted sheet name may itself contain one.
        const std::size_t bang = piece.rfind('!');
        if (bang == std::string_view::npos) return err(std::string(kNeedsSheetName));
        if (sheet_part(piece.substr(0, bang)) != sheet) return err(std::string(kOtherSheet));
        const auto range = rect(piece.substr(bang + 1));
        if (!range) return err(std::string(kUnsupportedReference));
        out.push_back(*range);
    }
    return out;
}

}  // namespace quillmere::xlsx::layout
