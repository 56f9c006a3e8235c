/*
 * Builds small BIFF8 workbooks in memory, wraps them in a compound file and checks what the
 * built-in cell decoder makes of them. Formula tests send raw token bytes through one cell and
 * read back its text. The others check cell kinds and sheet visibility, then the three grades of
 * outcome: a partial workbook, a recovered one with provenance notes, and an error text.
 */
#include "xlsx/biff_cells.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfb.h"
#include "support/biff_writer.h"
#include "support/stops.h"

namespace quillmere::xlsx::cells {
namespace {

namespace b = quillmere::testing::biff;

control::WorkControl work() { return testing::without_deadline(control::ScanControl("cells-test")); }

quillmere::Result<Workbook, std::string> decode_stream(const std::string& stream) {
    auto image = cfb::write_single_stream("Workbook", stream);
    EXPECT_TRUE(image.ok());
    return builtin().decode(*image, work());
}

// Puts the tokens in the only cell of a one-sheet book. The at() calls throw if the sheet or cell
// was dropped, so a lost formula cannot pass unnoticed.
std::string formula_of(const std::string& tokens) {
    b::Book book;
    book.sheet("F").formula(0, 0, tokens, 0);
    auto got = decode_stream(book.stream());
    EXPECT_TRUE(got.ok());
    return got->sheets.at(0).cells.at(0).value.text;
}

TEST(CellDecoder, FormulaTextFromTokens) {
    namespace p = b::ptg;
    struct Case {
        std::string tokens;
        std::string text;
    };
    std::vector<Case> cases = {
        {p::area(0, 1, 0, 1) + p::sum_attr() + p::int_(1) + p::add(), "SUM(A1:B2)+1"},
        {p::ref(2, 27) + p::num(1.5) + p::mul() + p::paren(), "(AB3*1.5)"},
        {b::Pack{}.u8(0x24).u16(4).u16(3), "$D$5"},
        {p::str("a\"b"), "\"a\"\"b\""},
        {p::boolean(true), "TRUE"},
        {p::int_(1) + p::int_(2) + p::funcvar(2, 4), "SUM(1,2)"},
        {p::int_(1) + p::func(15), "SIN(1)"},
        {b::Pack{}.u8(0x1C).u8(0x07), "#DIV/0!"},
    };
    for (const Case& c : cases) EXPECT_EQ(formula_of(c.tokens), c.text);
    // Tokens it cannot name: the marker and the first such token.
    EXPECT_EQ(formula_of(b::Pack{}.u8(0x3A).u16(0).u16(0).u16(0)), std::string(kUntranslated) + "(0x3a)");
    EXPECT_EQ(formula_of(p::int_(1) + p::funcvar(1, 255)), std::string(kUntranslated) + "(0x42)");
    // The operator itself is known, but it has no operands to work on, so it is the token
    // reported.
    EXPECT_EQ(formula_of(p::add()), std::string(kUntranslated) + "(0x03)");
    // Bounded work: more token bytes than BIFF8 allows, or an operand past 4 KiB.
    std::string long_tokens = p::int_(1);
    while (long_tokens.size() <= kMaxFormulaTokens) long_tokens += p::int_(1) + p::add();
    // The marker names the very first token, although short formulas translate it without trouble.
    EXPECT_EQ(formula_of(long_tokens), std::string(kUntranslated) + "(0x1e)");
    std::string joined = p::str(std::string(250, 'x'));
    for (int i = 0; i < 20; ++i) joined += p::str(std::string(250, 'y')) + std::string(1, '\x08');
    // The text would reach 252 + 20 * 253 = 5312 characters. Only the marker at the start is
    // checked, not which token it names.
    EXPECT_EQ(formula_of(joined).rfind(std::string(kUntranslated), 0), 0u);
}

TEST(CellDecoder, SheetsAndCellKinds) {
    b::Book book;
    b::Sheet& s = book.sheet("Mixed");
    s.number(0, 0, 2.5).rk(0, 1, b::rk_int(-3)).rk(0, 2, 0x3FF00001u).label(1, 0, "é", 1, true);
    s.label(1, 1, "");
    s.labelsst(2, 0, book.string("shared")).labelsst(2, 1, book.string(""));
    s.boolerr(3, 0, 1, false).boolerr(3, 1, 0x2A, true);
    s.mulrk(4, 3, {b::rk_int(1), b::rk_int(2)});
    // The string record right after the formula belongs to it as its cached result, so it leaves
    // no provenance note.
    s.formula_special(5, 0, b::ptg::str("z"), 0).string_result("z");
    book.sheet("Secret", 2);
    auto got = decode_stream(book.stream());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->partial);
    EXPECT_TRUE(got->provenance.empty());
    ASSERT_EQ(got->sheets.size(), 2u);
    EXPECT_EQ(got->sheets[1].name, "Secret");
    EXPECT_EQ(got->sheets[1].visibility, Visibility::VeryHidden);
    const auto& cells = got->sheets[0].cells;
    // The empty label and the empty shared string give no cell, and the two-value MULRK gives two,
    // which makes ten.
    ASSERT_EQ(cells.size(), 10u);
    EXPECT_EQ(cells[0].value.number, 2.5);
    EXPECT_EQ(cells[1].value.number, -3);
    // The lowest bit of an RK value asks for division by 100; the remaining high bits are those of
    // the double 1.0.
    EXPECT_EQ(cells[2].value.number, 0.01);  // 1.0 / 100
    EXPECT_EQ(cells[3].value.text, "é");
    EXPECT_EQ(cells[4].value.text, "shared");
    EXPECT_EQ(cells[5].value.kind, ValueKind::Boolean);
    EXPECT_EQ(cells[6].value.kind, ValueKind::Error);
    EXPECT_EQ(cells[8].column, 4u);
    EXPECT_EQ(cells[9].value.kind, ValueKind::Formula);
}

TEST(CellDecoder, PartialAndRecoveredDecodings) {
    b::Book moved;
    moved.sheet("S").number(0, 0, 1);
    // The sheet's offset no longer leads to its own records. Decoding still succeeds, but the
    // workbook is marked partial.
    moved.sheets[0].offset = 5;
    auto partial = decode_stream(moved.stream());
    ASSERT_TRUE(partial.ok());
    EXPECT_TRUE(partial->partial);

    b::Book strays;
    // Two oddities, each giving one note: a shared-string index with no such string, and a string
    // result with no formula before it.
    strays.sheet("S").labelsst(0, 0, 3).string_result("x");
    auto recovered = decode_stream(strays.stream());
    ASSERT_TRUE(recovered.ok());
    EXPECT_EQ(recovered->provenance.size(), 2u);

    // The three failures differ by depth: a Workbook stream that is not BIFF8, a compound file
    // without that stream, and bytes that are no compound file. For the last only the message
    // prefix is fixed.
    EXPECT_EQ(decode_stream("").error(), kNotBiff8);
    auto other = cfb::write_single_stream("Other", "x");
    EXPECT_EQ(builtin().decode(*other, work()).error(), kNoWorkbook);
    EXPECT_EQ(builtin().decode("junk", work()).error().rfind("Cell decoder: ", 0), 0u);
}

}  // namespace
}  // namespace quillmere::xlsx::cells
