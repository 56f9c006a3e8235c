// The XLSB record iterator, field readers, shared strings, styles and
// workbook parts, each over bytes built in the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/biff12_writer.h"
#include "support/stops.h"
#include "xlsx/xlsb.h"

namespace quillmere::xlsx::xlsb {
namespace {

namespace b12 = testing::biff12;
using b12::Body;
using b12::Stream;
using scan::Status;

// Each call builds a control from a new scan control, so one read shares no stop state with the
// next. Tests that need a stop build their own pair instead.
control::WorkControl work() { return testing::without_deadline(control::ScanControl("xlsb-records")); }

// One row of a failure table: the input bytes and the exact status and message they must produce.
// The label only names the row in the output when a check fails. Rows may give a Body where bytes
// are wanted, since it converts to a string.
struct Failure {
    std::string label;
    std::string bytes;
    Status status;
    std::string message;
};

// A template because the readers return results of different types, while only the error side is
// compared here.
template <class T>
void expect_failure(const Result<T>& result, const Failure& c) {
    // A fatal assertion leaves only this helper, so the caller's loop goes on to its next row. It
    // also keeps error() from being called on a result that holds a value.
    ASSERT_FALSE(result.ok()) << c.label;
    // Status and message are compared together, so a right refusal for the wrong reason still
    // fails. The parentheses around the Error are needed because the macro would otherwise split
    // its arguments at the comma inside the braces.
    EXPECT_EQ(result.error(), (Error{c.status, c.message})) << c.label;
}

// `text` with the first `from` replaced by `to` (which must be there).
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    // Only the first match is replaced. If the same bytes occur earlier in the text, that earlier
    // place is the one changed.
    const std::size_t at = text.find(from);
    // A non-fatal check, since the fatal form cannot be used in a function that returns a value.
    // The guard below then hands the text back unchanged and keeps npos out of replace().
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Takes ints so that values above 0x7F can be listed without casts, and appends them one by one so
// that zero bytes are kept, which a plain string literal would lose at its first zero.
std::string raw(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) out.push_back(static_cast<char>(b));
    return out;
}

// ---------------------------------------------------------------- records

TEST(XlsbRecords, HeaderEncodings) {
    // The expected type and body size of one well-formed record. The bytes hold exactly one
    // record, which lets the loop also test the end of the data.
    struct Ok {
        std::string bytes;
        std::uint32_t type;
        std::size_t size;
    };
    // Exactly the largest body accepted. Its size is written as 80 80 40: each byte gives seven
    // bits, lowest first, so 0x40 shifted by 14 is 64 * 16,384 = 1,048,576.
    const std::string mib(1048576, 'x');
    // Type bytes also give seven bits each, and a set high bit announces another byte. So 81 01 is
    // 1 + 1 * 128 = 129, FF 7F is 127 + 127 * 128 = 16,383, and 7F stays a one-byte type.
    for (const Ok& c : std::vector<Ok>{
             {raw({0x81, 0x01, 0x00}), 129, 0},
             {raw({0x7F, 0x02, 1, 2}), 127, 2},
             {raw({0xFF, 0x7F, 0x00}), 16383, 0},
             {raw({0x01, 0xFF, 0x7F}) + std::string(16383, 'x'), 1, 16383},  // two size bytes: no limit test
             {raw({0x01, 0x80, 0x80, 0x40}) + mib, 1, 1048576},
         }) {
        Records records(c.bytes);
        Allowance a;
        auto next = records.next(a, work());
        ASSERT_TRUE(next.ok()) << next.error();
        ASSERT_TRUE(next->has_value());
        EXPECT_EQ((*next)->type, c.type);
        EXPECT_EQ((*next)->body.size(), c.size);
        // The position counts header and body together, so after the single record it stands at
        // the end of the input.
        EXPECT_EQ(records.position(), c.bytes.size());
        // A new allowance starts at 65,536 records, and the one read has taken one.
        EXPECT_EQ(a.records, 65535u);
        auto end = records.next(a, work());
        ASSERT_TRUE(end.ok());
        // The end of the data is a successful result holding no record, so callers must test both
        // the result and the optional inside it.
        EXPECT_FALSE(end->has_value());
        EXPECT_EQ(a.records, 65535u) << "the end of the data costs no record";
    }
    // 80 00 announces a second type byte and then adds nothing, and 85 80 sets the continuation
    // bit again in the second byte; both are refused as encodings. 81 80 40 decodes to 1 + 64 *
    // 16,384 = 1,048,577, one above the limit. No body follows it, yet the answer is the size
    // limit and not a truncated record, so the limit has to be tested before the body is looked
    // for. The short-body rows announce 3 and 16,383 bytes but supply 2 and 1.
    for (const Failure& c : std::vector<Failure>{
             {"type 80 00", raw({0x80, 0x00, 0x00}), Status::Damaged, "Invalid XLSB record type encoding"},
             {"type 85 80", raw({0x85, 0x80, 0x00}), Status::Damaged, "Invalid XLSB record type encoding"},
             {"second type byte missing", raw({0x81}), Status::Damaged, "Truncated XLSB record header"},
             {"size missing", raw({0x01}), Status::Damaged, "Truncated XLSB record header"},
             {"announced size byte missing", raw({0x01, 0x80}), Status::Damaged, "Truncated XLSB record header"},
             {"size 81 80 40", raw({0x01, 0x81, 0x80, 0x40}), Status::ResourceLimit, "XLSB record size limit: 1 MiB"},
             {"four size bytes", raw({0x01, 0xFF, 0xFF, 0xFF, 0xFF}), Status::ResourceLimit,
              "XLSB record size limit: 1 MiB"},
             {"body short", raw({0x01, 0x03, 1, 2}), Status::Damaged, "Truncated XLSB record"},
             {"two-byte size, body short", raw({0x01, 0xFF, 0x7F, 1}), Status::Damaged, "Truncated XLSB record"},
         }) {
        Records records(c.bytes);
        Allowance a;
        expect_failure(records.next(a, work()), c);
    }
}

// The allowance belongs to the caller and is reduced by each record read, so readers given the
// same one share a single budget.
TEST(XlsbRecords, RecordAllowanceAndStop) {
    const std::string two = b12::record(1) + b12::record(2);
    Allowance a;
    // Room for one of the two records: the first read spends it and the second must be refused.
    a.records = 1;
    Records records(two);
    ASSERT_TRUE(records.next(a, work()).ok());
    // The message names the standard limit of 65,536 even though this allowance began at 1,
    // because the text is fixed and not built from the counter.
    EXPECT_EQ(records.next(a, work()).error(), (Error{Status::ResourceLimit, "XLSB record limit: 65,536"}));

    // Whatever the cause of the stop, the reader reports it as Damaged. The cause survives only as
    // the status name inside the message.
    for (Status s : {Status::Cancelled, Status::ResourceLimit, Status::Timeout}) {
        control::ScanControl scan("xlsb-stop");
        auto w = testing::without_deadline(scan);
        // Zero checks are let through, so the first check already stops. The control was made from
        // this scan beforehand and still has to see the stop set afterwards.
        testing::stop_after_checks(scan, 0, s);
        Allowance fresh;
        Records again(two);
        EXPECT_EQ(again.next(fresh, w).error(),
                  (Error{Status::Damaged, fmt::format("Document work stopped: {}", scan::status_name(s))}));
        // The allowance is untouched, which fixes the order inside next(): the stop is checked
        // before a record is charged.
        EXPECT_EQ(fresh.records, 65536u);
    }
}

// ---------------------------------------------------------------- fields

TEST(XlsbFields, Strings) {
    // A wide string is a four-byte count of UTF-16 units followed by the units, so "ab" fills 4 +
    // 2 * 2 = 8 bytes. The extra byte after it must be left for the caller.
    const std::string ab = Body().wide("ab").u8(9);
    auto w = wide(ab, 0, 2);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->units, 2u);
    // The end is an offset into the whole input, one past the string, ready to be used as the
    // start of the next field.
    EXPECT_EQ(w->end, 8u);
    // Read from offset 1. The text has five units up to and including the space, and the last
    // character needs a surrogate pair, which makes 7. The end is therefore 1 + 4 + 7 * 2 = 19.
    auto n = name(Body().u8(0).wide("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), 1, 255);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n->text, "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
    // Lengths count UTF-16 units, not characters or UTF-8 bytes: this text has six characters but
    // seven units.
    EXPECT_EQ(n->units, 7u);
    EXPECT_EQ(n->end, 19u);

    // Every row is read with a maximum of 2 units. The null string has no result of its own here:
    // it is refused by the length limit. The truncated row announces 2 units and holds 1. The
    // literal in the high-then-not-low row is written in two parts so that the hex escape does not
    // swallow the letter after it.
    for (const Failure& c : std::vector<Failure>{
             {"count cut", raw({2, 0, 0}), Status::Damaged, "Truncated XLSB field"},
             {"offset past end", raw({}), Status::Damaged, "Truncated XLSB field"},
             {"above maximum", Body().wide("abc"), Status::ResourceLimit, "XLSB string length limit"},
             {"null string", Body().null_wide(), Status::ResourceLimit, "XLSB string length limit"},
             {"units cut", Body().u32(2).u16('a'), Status::Damaged, "Truncated XLSB string"},
             {"lone high surrogate", Body().units(u"a\xD800"), Status::Damaged, "Invalid XLSB UTF-16"},
             {"high then not low", Body().units(u"\xD800" "a"), Status::Damaged, "Invalid XLSB UTF-16"},
             {"lone low surrogate", Body().units(u"\xDC00"), Status::Damaged, "Invalid XLSB UTF-16"},
         }) {
        // Both readers must fail alike, so wide() checks surrogate pairing too, although its
        // tested results are only a unit count and an end.
        expect_failure(wide(c.bytes, 0, 2), c);
        expect_failure(name(c.bytes, 0, 2), c);
    }
}

TEST(XlsbFields, Scalars) {
    // Six distinct bytes, so that a wrong offset or byte order shows in the value. The least
    // significant byte comes first: offset 4 gives 0x0605 and offset 2 gives 0x06050403.
    const std::string six = raw({1, 2, 3, 4, 5, 6});
    EXPECT_EQ(*word(six, 4), 0x0605);
    EXPECT_EQ(*dword(six, 2), 0x06050403u);
    // One byte is left at offset 5 where two are needed, and on the next line three are left at
    // offset 3 where four are needed.
    EXPECT_EQ(word(six, 5).error().message, "Truncated XLSB field");
    EXPECT_EQ(dword(six, 3).error().message, "Truncated XLSB field");
    // Offset 7 lies beyond the six bytes. A bounds test that subtracted the offset from the size
    // without care would wrap to a huge unsigned number and pass.
    EXPECT_EQ(dword(six, 7).error().message, "Truncated XLSB field");

    EXPECT_EQ(*finite(Body().u8(0).f64(-2.5), 1), -2.5);
    // The nine bytes are cut to eight, which leaves seven after offset 1, one too few for a
    // double.
    EXPECT_EQ(finite(Body().u8(0).f64(1).str().substr(0, 8), 1).error().message, "Truncated XLSB number");
    EXPECT_EQ(finite(Body().f64(1.0 / 0.0), 0).error().message, "Non-finite XLSB number");
    // The low half 1 and the high half 0xFFF00000 give an exponent of all ones with a non-zero
    // fraction, which is a NaN. Writing the halves as integers fixes the exact bits. The line
    // above covers infinity.
    EXPECT_EQ(finite(Body().u32(1).u32(0xFFF00000), 0).error().message, "Non-finite XLSB number");

    // Only 0 and 1 are booleans. Other non-zero bytes are refused and not read as true.
    EXPECT_TRUE(boolean(0).ok());
    EXPECT_TRUE(boolean(1).ok());
    EXPECT_EQ(boolean(2).error(), (Error{Status::Damaged, "Invalid XLSB boolean"}));
    // Tries every byte value, so an error code accepted by mistake would show; eight are known.
    // The counter is an int because an eight-bit one would wrap after 255 and the loop would not
    // end.
    for (int code = 0; code < 256; ++code) {
        const bool known = code == 0x00 || code == 0x07 || code == 0x0F || code == 0x17 || code == 0x1D ||
                           code == 0x24 || code == 0x2A || code == 0x2B;
        auto r = error(static_cast<std::uint8_t>(code));
        EXPECT_EQ(r.ok(), known) << code;
        if (!known) {
            EXPECT_EQ(r.error().message, "Invalid XLSB error value");
        }
    }
    // The two lengths must be equal. Readers report bytes left over at the end of a record with
    // this same error.
    EXPECT_TRUE(exact(4, 4).ok());
    EXPECT_EQ(exact(5, 4).error(), (Error{Status::Damaged, "Invalid XLSB record length"}));

    std::uint64_t counter = 5;
    // A charge may spend the counter down to exactly zero. Only the next unit is refused, with the
    // message supplied by the caller, as the last check of this group shows.
    EXPECT_TRUE(charge(counter, 5, "m").ok());
    EXPECT_EQ(counter, 0u);
    EXPECT_EQ(charge(counter, 1, "XLSB formula byte limit: 32,768").error(),
              (Error{Status::ResourceLimit, "XLSB formula byte limit: 32,768"}));

    std::optional<std::string> reason;
    // The first reason is kept and later ones are dropped, so callers may report every problem
    // they meet and still end up with the earliest.
    reject_layout(reason, "first");
    reject_layout(reason, "second");
    EXPECT_EQ(reason, "first");
}

// A future-record name is four bytes of flags, which must be zero, then a wide string that must
// not be empty and must end the record.
TEST(XlsbFields, FutureNames) {
    EXPECT_TRUE(future_name(Body().u32(0).wide("Slicer")).ok());
    // The flags row carries a readable name, so only the non-zero flags can cause the refusal, and
    // that is Unsupported, not Damaged. A name of 256 units is over the limit.
    for (const Failure& c : std::vector<Failure>{
             {"three bytes", raw({0, 0, 0}), Status::Damaged, "Truncated XLSB field"},
             {"flags", Body().u32(1).wide("x"), Status::Unsupported, "Unsupported XLSB future-record attributes"},
             {"count cut", Body().u32(0).u8(1), Status::Damaged, "Truncated XLSB field"},
             {"empty", Body().u32(0).wide(""), Status::Damaged, "Empty XLSB future-record name"},
             {"long", Body().u32(0).wide(std::string(256, 'a')), Status::ResourceLimit, "XLSB string length limit"},
             {"trailing", Body().u32(0).wide("x").u8(0), Status::Damaged, "Invalid XLSB record length"},
         }) {
        expect_failure(future_name(c.bytes), c);
    }
}

// ---------------------------------------------------------------- shared strings

std::string sst(std::uint32_t total, std::uint32_t unique) { return b12::record(159, Body().u32(total).u32(unique)); }
// The first byte holds flags: 0 for plain text, 1 for text with runs as in rich(), and 2 for the
// phonetic case. Flags are not checked here, so a test can write any combination.
std::string item(std::string_view text, std::uint8_t flags = 0) { return b12::record(19, Body().u8(flags).wide(text)); }
// Each run is a pair of start position, counted in UTF-16 units, and font index. The runs follow
// the text and a four-byte count of them.
std::string rich(std::string_view text, std::vector<std::pair<std::uint16_t, std::uint16_t>> runs) {
    Body b;
    b.u8(1).wide(text).u32(static_cast<std::uint32_t>(runs.size()));
    // The runs are written in the order given and without any check, so that tests can build
    // repeated or misplaced ones.
    for (auto [start, font] : runs) b.u16(start).u16(font);
    return b12::record(19, b);
}
const std::string kEndSst = b12::record(160);

// The header gives the number of references first and the number of distinct items second. Here 5
// references share 3 items.
TEST(XlsbSharedStrings, Reads) {
    Allowance a;
    // The argument after the bytes is the number of fonts, so font 1 is valid because it is 2. In
    // the rich item the surrogate pair takes units 1 and 2, which puts the second run, at 3, on
    // the final letter.
    auto r = strings(sst(5, 3) + item("ab") + item("") + rich("x\xF0\x9F\x98\x80y", {{0, 0}, {3, 1}}) + kEndSst, 2, a,
                     work());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->lengths, (std::vector<std::uint32_t>{2, 0, 4}));
    EXPECT_EQ(r->plain, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(r->total, 5u);
    // Only text is charged: 2 + 0 + 4 units. The empty item costs none.
    EXPECT_EQ(a.source_units, 262144u - 6);
    // Five records: the header, three items and the end.
    EXPECT_EQ(a.records, 65536u - 5);

    // The largest table, and a rich item without runs.
    std::string big = sst(16384, 4096);
    // 4,095 plain items and the rich one after them make exactly the 4,096 declared, and 16,384
    // references is the other limit. One more of either is refused in the failure table.
    for (int k = 0; k < 4095; ++k) big += item("s");
    big += rich("r", {}) + kEndSst;
    Allowance b;
    auto largest = strings(big, 1, b, work());
    ASSERT_TRUE(largest.ok()) << largest.error();
    // An item flagged as rich is not plain even when it has no runs.
    EXPECT_FALSE(largest->plain.back());
}

TEST(XlsbSharedStrings, Failures) {
    // Declares exactly one item, so most rows below can add a single item and fail for that item
    // alone.
    const std::string ok_head = sst(1, 1);
    // Both count limits are tested on the header, before any item is read, and the 257-run row
    // likewise fails on its count with no runs present. The end record is accepted only once every
    // declared item has been read; earlier it counts as an unsupported record. Runs must start at
    // rising positions inside the text: in "ab" position 2 is already past it. Position 1 in a
    // text made of one surrogate pair would split the pair. With one font, font 1 is out of range.
    for (const Failure& c : std::vector<Failure>{
             {"empty part", "", Status::Damaged, "Incomplete XLSB shared strings"},
             {"no end", ok_head + item("a"), Status::Damaged, "Incomplete XLSB shared strings"},
             {"item first", item("a"), Status::Unsupported, "Unsupported XLSB shared string record: 19"},
             {"end first", kEndSst, Status::Unsupported, "Unsupported XLSB shared string record: 160"},
             {"second begin", ok_head + sst(1, 1), Status::Unsupported, "Unsupported XLSB shared string record: 159"},
             {"other record", ok_head + b12::record(1), Status::Unsupported,
              "Unsupported XLSB shared string record: 1"},
             {"begin length", b12::record(159, Body().u32(1).u32(1).u8(0)), Status::Damaged,
              "Invalid XLSB record length"},
             {"4,097 unique", sst(5000, 4097), Status::ResourceLimit, "XLSB shared string count limit"},
             {"16,385 references", sst(16385, 1), Status::ResourceLimit, "XLSB shared string count limit"},
             {"total below unique", sst(1, 2), Status::Damaged, "Invalid XLSB shared string count"},
             {"an item too many", ok_head + item("a") + item("b"), Status::Damaged, "XLSB shared string count mismatch"},
             {"end before the items", sst(2, 2) + item("a") + kEndSst, Status::Unsupported,
              "Unsupported XLSB shared string record: 160"},
             {"end with a body", ok_head + item("a") + b12::record(160, "x"), Status::Damaged,
              "Invalid XLSB record length"},
             {"after the end", ok_head + item("a") + kEndSst + kEndSst, Status::Damaged, "Trailing XLSB shared strings"},
             {"empty item", ok_head + b12::record(19), Status::Damaged, "Truncated XLSB rich string"},
             {"phonetic", ok_head + item("a", 2), Status::Unsupported, "XLSB phonetic strings are unavailable"},
             {"item too long", ok_head + item(std::string(32768, 'a')), Status::ResourceLimit,
              "XLSB string length limit"},
             {"plain with trailing bytes", ok_head + b12::record(19, Body().u8(0).wide("a").u8(0)), Status::Damaged,
              "Invalid XLSB record length"},
             {"run count missing", ok_head + b12::record(19, Body().u8(1).wide("a")), Status::Damaged,
              "Truncated XLSB field"},
             {"run missing", ok_head + b12::record(19, Body().u8(1).wide("ab").u32(2).u16(0).u16(0)), Status::Damaged,
              "Truncated XLSB field"},
             {"257 runs", ok_head + b12::record(19, Body().u8(1).wide("a").u32(257)), Status::ResourceLimit,
              "XLSB rich string run limit: 256"},
             {"runs at one position", ok_head + rich("ab", {{0, 0}, {0, 0}}), Status::Damaged,
              "Invalid XLSB rich string run"},
             {"run past the text", ok_head + rich("ab", {{2, 0}}), Status::Damaged, "Invalid XLSB rich string run"},
             {"run font", ok_head + rich("ab", {{0, 1}}), Status::Damaged, "Invalid XLSB rich string run"},
             {"run inside a pair", ok_head + rich("\xF0\x9F\x98\x80", {{1, 0}}), Status::Damaged,
              "Invalid XLSB rich string run"},
             {"rich with trailing bytes", ok_head + b12::record(19, Body().u8(1).wide("a").u32(0).u8(0)),
              Status::Damaged, "Invalid XLSB record length"},
         }) {
        // A new allowance for each row, so what one row spends cannot change the error of the
        // next.
        Allowance a;
        expect_failure(strings(c.bytes, 1, a, work()), c);
    }
    Allowance small;
    // "ab" uses both units and "c" then finds none left. The header passes every count limit, so
    // only the shared text budget can refuse this input.
    small.source_units = 2;
    EXPECT_EQ(strings(sst(2, 2) + item("ab") + item("c") + kEndSst, 1, small, work()).error(),
              (Error{Status::ResourceLimit, "XLSB source string limit: 262,144 units"}));
}

// ---------------------------------------------------------------- styles

Result<StyleSummary> read_styles(const b12::StylesSpec& spec) {
    // Returns only the summary. Use styles() directly where the allowance matters or the bytes are
    // changed by hand.
    Allowance a;
    return styles(b12::styles_part(spec), a, work());
}

// The collections as the builder writes them, with records put in by hand.
std::string styles_with(std::string_view inside_sheet) {
    std::string part = b12::styles_part({});
    const std::string end = b12::record(279);
    // Cuts the closing record off by its length and writes it again after the added records. This
    // relies on the builder ending the part with exactly this record.
    return part.substr(0, part.size() - end.size()) + std::string(inside_sheet) + end;
}

TEST(XlsbStyles, PlainDefaults) {
    auto r = read_styles({});
    ASSERT_TRUE(r.ok()) << r.error();
    // One entry for each cell format. This triple is the baseline that the rows of the next test
    // are compared with.
    EXPECT_EQ(r->cell_geometry, (std::vector<CellGeometry>{{true, false, true}}));
    EXPECT_EQ(r->fonts, 1u);
    EXPECT_EQ(r->cell_formats, 1u);
    EXPECT_TRUE(r->proven_normal);
}

// Geometry and the proof of the Normal style are separate answers: a cell format can lose its
// geometry while the proof holds, and the proof can fail while the geometry stays as it was.
TEST(XlsbStyles, CellGeometryOfFormats) {
    struct Case {
        std::string label;
        b12::StylesSpec spec;
        CellGeometry geometry;
        bool proven_normal;
    };
    // Replaces the only cell format. The fonts, style formats and cell styles keep their defaults,
    // so the proof must still hold.
    auto with_cell = [](b12::Xf xf) {
        b12::StylesSpec s;
        s.cell_formats = {xf};
        return s;
    };
    // The changed font is added as number 1 and only the cell format uses it. Font 0 stays as it
    // was; changing that one instead would also alter what the Normal style rests on.
    auto with_font = [](b12::Font f) {
        b12::StylesSpec s;
        s.fonts.push_back(f);
        s.cell_formats = {b12::Xf{.font = 1}};
        return s;
    };
    b12::StylesSpec wrapped_parent;
    // Style formats take 0xFFFF as their parent, meaning none. The second one has the wrap flag,
    // and the cell format that points to it sets no flags itself, so a difference found only in
    // the parent must still be noticed.
    wrapped_parent.style_formats = {b12::Xf{.parent = 0xFFFF}, b12::Xf{.parent = 0xFFFF, .flags = 0x1050}};
    wrapped_parent.cell_formats = {b12::Xf{.parent = 1}};
    b12::StylesSpec two_normals;
    // The second style changes only the name and keeps the default built-in number and format,
    // which makes it a second claim to be Normal.
    two_normals.cell_styles = {b12::CellStyle{}, b12::CellStyle{.name = "Normal 2"}};
    b12::StylesSpec no_normal;
    no_normal.cell_styles = {b12::CellStyle{.builtin = 3, .name = "Comma"}};
    b12::StylesSpec date_format;
    // A record that redefines number 14 leaves the cell's geometry alone, as no cell uses that
    // format, but it withholds the proof. Numbers 164 and 5 in the next case do not.
    date_format.number_formats = {{14, "m/d/yyyy"}};
    b12::StylesSpec custom_format;
    custom_format.number_formats = {{164, "0.000"}, {5, "x"}};
    b12::StylesSpec second_style_format;
    // Refers to style format 1 while only format 0 exists. In a cell style this withholds the
    // proof, whereas the same kind of bad index in a cell format is an error.
    second_style_format.cell_styles.push_back(b12::CellStyle{.format = 1, .builtin = 3, .name = "Comma"});
    b12::StylesSpec styled_parent;
    // The change sits on style format 0, which both the cell format and the Normal style use, so
    // geometry and proof are lost together.
    styled_parent.style_formats = {b12::Xf{.parent = 0xFFFF, .attributes = 0x01}};

    for (const Case& c : std::vector<Case>{
             {"wrap", with_cell({.flags = 0x1050}), {true, true, true}, true},
             {"centred", with_cell({.flags = 0x1012}), {false, false, true}, true},
             {"right", with_cell({.flags = 0x1013}), {false, false, true}, true},
             {"fill alignment", with_cell({.flags = 0x1014}), {false, false, false}, true},
             {"justify last line", with_cell({.flags = 0x1090}), {false, false, false}, true},
             {"vertical justify", with_cell({.flags = 0x1018}), {false, false, false}, true},
             {"rotation 90", with_cell({.rotation = 90}), {false, false, false}, true},
             {"indent", with_cell({.indent = 1}), {false, false, false}, true},
             {"shrink", with_cell({.flags = 0x1110}), {false, false, false}, true},
             {"hidden and locked", with_cell({.flags = 0x3010}), {true, false, true}, true},
             {"number format 14", with_cell({.number_format = 14}), {false, false, false}, true},
             {"patterned fill", with_cell({.fill = 1}), {false, false, false}, true},
             {"bold", with_font({.weight = 700}), {false, false, false}, true},
             {"italic", with_font({.flags = 0x02}), {false, false, false}, true},
             {"12 pt", with_font({.height = 240}), {false, false, false}, true},
             {"scheme 2", with_font({.scheme = 2}), {false, false, false}, true},
             {"lower-case name", with_font({.name = "calibri"}), {false, false, false}, true},
             {"other font", with_font({.name = "Arial"}), {false, false, false}, true},
             {"charset 1", with_font({.charset = 1}), {true, false, true}, true},
             {"parent wraps", wrapped_parent, {false, false, false}, true},
             {"parent style flags", styled_parent, {false, false, false}, false},
             {"two Normal styles", two_normals, {true, false, true}, false},
             {"no Normal style", no_normal, {true, false, true}, false},
             {"date format record", date_format, {true, false, true}, false},
             {"custom formats", custom_format, {true, false, true}, true},
             {"style on a missing style format", second_style_format, {true, false, true}, false},
         }) {
        auto r = read_styles(c.spec);
        ASSERT_TRUE(r.ok()) << c.label << ": " << r.error();
        // Each spec has one cell format, so entry 0 is the one under test. at() throws if the list
        // is empty, which shows up as a failed test.
        EXPECT_EQ(r->cell_geometry.at(0), c.geometry) << c.label;
        EXPECT_EQ(r->proven_normal, c.proven_normal) << c.label;
    }

    // Irregular cell-style records withhold the proof without failing.
    const std::string normal = b12::record(48, b12::cell_style_body({}));
    // Each record has its full eight leading bytes, so only the name is irregular: a lone
    // surrogate, a byte after the text, or a null string. A record too short for those leading
    // bytes is an error instead, as the seven-byte row among the failures shows.
    for (const std::string& style : {
             b12::record(48, Body().u32(0).u16(1).u8(0).u8(0xFF).units(u"\xD800")),
             b12::record(48, Body().u32(0).u16(1).u8(0).u8(0xFF).wide("Normal").u8(0)),
             b12::record(48, Body().u32(0).u16(1).u8(0).u8(0xFF).null_wide()),
         }) {
        Allowance a;
        // The builder's own Normal record is found by its bytes and exchanged, so the declared
        // count of cell styles remains right.
        auto r = styles(replaced(b12::styles_part({}), normal, style), a, work());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_FALSE(r->proven_normal);
    }
}

TEST(XlsbStyles, Failures) {
    // Applies one change to a default spec and returns the finished bytes. The builder is then the
    // one to write the counts.
    auto spec_with = [](auto&& change) {
        b12::StylesSpec s;
        change(s);
        return b12::styles_part(s);
    };
    // Exactly at the collection limit, so it must be accepted. The two strings below go over it in
    // different ways.
    const std::string full_fonts = spec_with([](b12::StylesSpec& s) { s.fonts.assign(256, b12::Font{}); });
    // The declared count alone is over the limit, and no items follow, so the refusal must come
    // from the count.
    const std::string collection_257 = b12::record(278) + b12::record(611, Body().u32(257));
    // Declares 256, which is allowed, and then supplies 257 fonts. The number of items actually
    // read must be limited too, and the announced count cannot be relied on for that.
    std::string fonts_overflow = b12::record(278) + b12::record(611, Body().u32(256));
    for (int k = 0; k < 257; ++k) fonts_overflow += b12::record(43, b12::font_body({}));
    // Opens a future-record block with zero flags. Record 36 closes it in the accepted example;
    // the failure rows stop before that.
    const std::string future = b12::record(35, Body().u32(0));
    // A named begin record and its end record, valid inside the collection opened by 1131. The
    // timeline pair below has its place inside 2096.
    const std::string slicer = b12::record(1142, Body().u32(0).wide("SlicerStyleLight1")) + b12::record(1143);
    const std::string timeline = b12::record(2098, Body().u32(0).wide("TimeSlicerStyleLight1")) + b12::record(2099);
    auto identity_styles = [](std::string inside) {
        // A cell-styles collection of two, with `inside` after the first style.
        b12::StylesSpec s;
        s.cell_styles = {b12::CellStyle{}, b12::CellStyle{.builtin = 3, .name = "Comma"}};
        std::string part = b12::styles_part(s);
        const std::string first = b12::record(48, b12::cell_style_body(s.cell_styles[0]));
        // The place is found by the first style's own bytes, so the builder must write that style
        // exactly as cell_style_body() does.
        part.insert(part.find(first) + first.size(), inside);
        return part;
    };
    // An identity block: opening record, sixteen bytes of identifier, closing record. It is
    // accepted straight after the first cell style.
    const std::string uid = b12::record(37, Body().u16(1).u32(0)) + b12::record(3072, std::string(16, 'u')) +
                            b12::record(38);
    {
        // Shows that the building blocks used in the failure rows are valid by themselves. All
        // three reads draw on one allowance and must fit in it together.
        Allowance a;
        ASSERT_TRUE(styles(full_fonts, a, work()).ok());
        ASSERT_TRUE(styles(identity_styles(uid), a, work()).ok());
        // Empty differential and table style collections are accepted, as are the slicer and
        // timeline extensions when each occurs once. A count of 1 in either of the first two is
        // refused as unsupported below.
        ASSERT_TRUE(styles(styles_with(b12::record(505, Body().u32(0)) + b12::record(506) +
                                       b12::record(508, Body().u32(0).wide("TableStyleMedium2").wide("PivotStyleLight16")) +
                                       b12::record(509) + future + b12::record(1131) + slicer + b12::record(1132) +
                                       b12::record(2096) + timeline + b12::record(2097) + b12::record(36)),
                           a, work())
                        .ok());
    }
    // Missing fonts or cell formats leave the part incomplete, but missing fills surface as a bad
    // reference, since the formats still point at one. A cell format's parent must exist, and a
    // style format may not have one: 0 is refused there. Identity records are Damaged when
    // repeated or late inside the cell styles, yet merely unsupported at the top level, where no
    // collection gives them meaning. In the late row the identity follows a second style, and its
    // error comes before the count of styles can be compared.
    for (const Failure& c : std::vector<Failure>{
             {"empty", "", Status::Damaged, "Incomplete XLSB styles"},
             {"no end", b12::styles_part({}).substr(0, b12::styles_part({}).size() - b12::record(279).size()), Status::Damaged,
              "Incomplete XLSB styles"},
             {"after the end", b12::styles_part({}) + b12::record(278), Status::Damaged, "Trailing XLSB styles"},
             {"no fonts", spec_with([](b12::StylesSpec& s) { s.fonts.clear(); }), Status::Damaged,
              "Incomplete XLSB styles"},
             {"no cell formats", spec_with([](b12::StylesSpec& s) { s.cell_formats.clear(); }), Status::Damaged,
              "Incomplete XLSB styles"},
             {"257 declared", collection_257, Status::ResourceLimit, "XLSB style collection limit: 256"},
             {"257 items", fonts_overflow, Status::ResourceLimit, "XLSB style collection limit: 256"},
             {"second fonts", styles_with(b12::record(611, Body().u32(0)) + b12::record(612)), Status::Damaged,
              "Duplicate XLSB style collection"},
             {"count mismatch", b12::record(278) + b12::record(611, Body().u32(2)) + b12::record(43, b12::font_body({})) +
                                    b12::record(612),
              Status::Damaged, "XLSB style count mismatch"},
             {"collection length", b12::record(278) + b12::record(611, Body().u16(1)), Status::Damaged,
              "Invalid XLSB record length"},
             {"fill of 3 bytes", spec_with([](b12::StylesSpec& s) { s.fills = {"abc"}; }), Status::Damaged,
              "Truncated XLSB fill"},
             {"empty border", spec_with([](b12::StylesSpec& s) { s.borders = {""}; }), Status::Damaged,
              "Truncated XLSB border"},
             {"style of 7 bytes",
              replaced(b12::styles_part({}), b12::record(48, b12::cell_style_body({})), b12::record(48, "1234567")),
              Status::Damaged, "Truncated XLSB style"},
             {"format of 15 bytes", b12::record(278) + b12::record(626, Body().u32(1)) + b12::record(47, std::string(15, '\0')),
              Status::Damaged, "Invalid XLSB record length"},
             {"font trailing byte", b12::record(278) + b12::record(611, Body().u32(1)) +
                                        b12::record(43, b12::font_body({}) + "x"),
              Status::Damaged, "Invalid XLSB record length"},
             {"differential styles", styles_with(b12::record(505, Body().u32(1))), Status::Unsupported,
              "XLSB differential styles are unavailable"},
             {"table styles", styles_with(b12::record(508, Body().u32(1).wide("a").wide("b"))), Status::Unsupported,
              "XLSB table styles are unavailable"},
             {"table styles cut", styles_with(b12::record(508, "abc")), Status::Damaged, "Truncated XLSB field"},
             {"second extension", styles_with(future + b12::record(1131) + b12::record(1132) + b12::record(1131)),
              Status::Damaged, "Duplicate XLSB style extension collection"},
             {"second slicer", styles_with(future + b12::record(1131) + slicer + slicer), Status::Damaged,
              "Duplicate XLSB default slicer style"},
             {"second timeline", styles_with(future + b12::record(2096) + timeline + timeline), Status::Damaged,
              "Duplicate XLSB default timeline style"},
             {"identity twice", identity_styles(uid + uid), Status::Damaged, "Misplaced or duplicate XLSB style identity"},
             {"identity after the styles",
              identity_styles(b12::record(48, b12::cell_style_body({.builtin = 4, .name = "x"})) + uid),
              Status::Damaged, "Misplaced or duplicate XLSB style identity"},
             {"identity outside styles", styles_with(uid), Status::Unsupported, "Unsupported XLSB style record: 37"},
             {"unknown record", styles_with(b12::record(1)), Status::Unsupported, "Unsupported XLSB style record: 1"},
             {"font outside fonts", styles_with(b12::record(43, b12::font_body({}))), Status::Unsupported,
              "Unsupported XLSB style record: 43"},
             {"end of fonts at the top", styles_with(b12::record(612)), Status::Unsupported,
              "Unsupported XLSB style record: 612"},
             {"font index", spec_with([](b12::StylesSpec& s) { s.cell_formats = {b12::Xf{.font = 1}}; }),
              Status::Damaged, "Invalid XLSB style reference"},
             {"cell parent", spec_with([](b12::StylesSpec& s) { s.cell_formats = {b12::Xf{.parent = 1}}; }),
              Status::Damaged, "Invalid XLSB style reference"},
             {"style parent", spec_with([](b12::StylesSpec& s) { s.style_formats = {b12::Xf{.parent = 0}}; }),
              Status::Damaged, "Invalid XLSB style reference"},
             {"no fills", spec_with([](b12::StylesSpec& s) { s.fills.clear(); }), Status::Damaged,
              "Invalid XLSB style reference"},
         }) {
        Allowance a;
        expect_failure(styles(c.bytes, a, work()), c);
    }
}

// ---------------------------------------------------------------- workbook part

std::string entry(std::string_view name, std::string_view id, std::uint32_t visibility = 0, std::uint32_t tab = 1) {
    // The record holds the relationship before the name, the reverse of the parameter order. The
    // tab defaults to 1, so a second entry needs its own number or it is refused as a repeat.
    return b12::record(156, Body().u32(visibility).u32(tab).wide(id).wide(name));
}
// The smallest accepted frame: begin, file version, sheet bundle, end. The extra records go either
// between the file version and the bundle or between the bundle and the end, because the reader
// accepts different records in each place.
std::string book(std::string_view inside_bundle, std::string_view before = {}, std::string_view after = {}) {
    return b12::record(131) + b12::file_version() + std::string(before) + b12::record(143) + std::string(inside_bundle) +
           b12::record(144) + std::string(after) + b12::record(132);
}

TEST(XlsbWorkbook, Entries) {
    Allowance a;
    // Identity blocks are accepted both inside the book views, between 135 and 136, and after
    // them, where they may also carry records 2071 and 3073. The calculation features and the
    // compatibility version share one future-record block after the bundle.
    auto r = workbook(book(entry("Data", "rId1") + entry("Hidden", "rId7", 1, 9) + entry("\xC3\x9F", "rId3", 2, 2),
                           b12::record(153, Body().u32(0).u32(0).wide("ThisWorkbook")) + b12::record(155, "\x01") +
                               b12::record(157, std::string(26, '\0')) + b12::record(135) +
                               b12::record(158, std::string(29, '\0')) +
                               b12::record(37, Body().u16(1).u32(0)) + b12::record(3072, std::string(16, 'u')) +
                               b12::record(38) + b12::record(136) + b12::record(37, Body().u16(1).u32(0)) +
                               b12::record(2071, Body().wide("C:\\x\\")) +
                               b12::record(3073, Body().u32(0).u32(0).wide("rev").zeros(24)) + b12::record(38),
                           b12::record(35, Body().u32(0)) + b12::record(2091, "\x01") + b12::record(5095) +
                               b12::record(5097, Body().u32(0).wide("RICHDATA")) + b12::record(5096) +
                               b12::record(5135, Body().u32(0).u32(0).u32(2)) + b12::record(36)),
                      a, work());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    // Entries stay in the order of the file: this one has tab 9 and comes before the one with tab
    // 2.
    EXPECT_EQ((*r)[1].name, "Hidden");
    EXPECT_EQ((*r)[1].relationship, "rId7");
    EXPECT_EQ((*r)[1].visibility, 1u);
    EXPECT_EQ((*r)[1].tab, 9u);
    // Visibility is kept as the number from the file, 0 to 2, and turned into text only on
    // request.
    EXPECT_EQ(visibility_text((*r)[2].visibility), "veryHidden");

    // 256 entries, a 31-unit name, 256 calculation features.
    std::string many;
    // Tabs run from k + 1 because 0 is invalid and each must be unique; names and relationships
    // are numbered for the same reason. The first name has 31 units, the longest accepted, as 32
    // is refused below.
    for (int k = 0; k < 256; ++k) many += entry(k == 0 ? std::string(31, 'n') : "S" + std::to_string(k), "r" + std::to_string(k), 0, k + 1);
    std::string features = b12::record(35, Body().u32(0)) + b12::record(5095);
    // All the features have the same name, so repeated names are allowed and only their number is
    // limited.
    for (int k = 0; k < 256; ++k) features += b12::record(5097, Body().u32(0).wide("F"));
    features += b12::record(5096) + b12::record(36);
    Allowance b;
    auto big = workbook(book(many, {}, features), b, work());
    ASSERT_TRUE(big.ok()) << big.error();
    EXPECT_EQ(big->size(), 256u);
}

TEST(XlsbWorkbook, CompatibilityVersions) {
    // In these cases a first value of 0 goes only with 2, so 0/3 and 0/0 fail. Otherwise the
    // second value may not be below the first: 5/5 and 3/7 pass, 5/4 does not.
    for (auto [first, second, accepted] : std::vector<std::tuple<std::uint32_t, std::uint32_t, bool>>{
             {0, 2, true}, {3, 7, true}, {5, 5, true}, {0, 3, false}, {5, 4, false}, {0, 0, false}}) {
        Allowance a;
        auto r = workbook(book(entry("A", "r"), {}, b12::compatibility_version(first, second)), a, work());
        EXPECT_EQ(r.ok(), accepted) << first << "/" << second;
        if (!accepted) {
            EXPECT_EQ(r.error(), (Error{Status::Unsupported, "Unsupported XLSB compatibility-version metadata"}));
        }
    }
    // The first body has valid numbers and one byte too many; the second has valid numbers after
    // non-zero flags. Both give the metadata error and not the general ones for record length or
    // future-record attributes.
    for (std::string body : {Body().u32(0).u32(0).u32(2).u8(0).str(), Body().u32(1).u32(0).u32(2).str()}) {
        Allowance a;
        auto r = workbook(book(entry("A", "r"), {}, b12::record(35, Body().u32(0)) + b12::record(5135, body) + b12::record(36)),
                          a, work());
        EXPECT_EQ(r.error(), (Error{Status::Unsupported, "Unsupported XLSB compatibility-version metadata"}));
    }
}

// Writers other than Excel leave the file version out, or end it after the
// application's name. Such workbooks are read to their end and refused as
// unsupported, unless damage elsewhere in them says otherwise.
TEST(XlsbWorkbook, FileVersionsOtherWritersLeaveShort) {
    const std::string one = entry("A", "rId1");
    // The same frame as book(), but the records after the begin are whatever the caller passes, so
    // the file version can be absent or replaced by a short one.
    auto without = [](std::string_view first, std::string_view bundle) {
        return b12::record(131) + std::string(first) + b12::record(143) + std::string(bundle) + b12::record(144) +
               b12::record(132);
    };
    const std::string views = b12::record(135) + b12::record(158, std::string(29, '\0')) + b12::record(136);
    const std::string properties = b12::record(153, Body().u32(0).u32(0).wide("ThisWorkbook"));
    // Sixteen bytes and one complete string, where a full file version has further strings after
    // it.
    const std::string app_name_only = b12::record(128, Body().zeros(16).wide("xl"));
    // A missing version is remembered while reading goes on, and any later error takes its place,
    // even another unsupported one such as record 39. The same "Truncated XLSB field" text comes
    // with two statuses: Unsupported when exactly one complete string is present, and Damaged when
    // there are none or two. A single string that is itself cut, with 3 units announced and 1
    // present, is also Damaged.
    for (const Failure& c : std::vector<Failure>{
             {"no file version", without(properties + views, one), Status::Unsupported,
              "Missing or misplaced XLSB file version"},
             {"bundle first", without("", one), Status::Unsupported, "Missing or misplaced XLSB file version"},
             {"no file version, a damaged entry", without(properties, entry("A", "r", 3)), Status::Damaged,
              "Invalid XLSB sheet identity"},
             {"no file version, a defined name", without(properties + b12::record(39, "x"), one), Status::Unsupported,
              "Unsupported XLSB workbook record: 39"},
             {"no file version, no end", b12::record(131) + properties + b12::record(143) + one, Status::Damaged,
              "Incomplete XLSB workbook"},
             {"the application's name alone", without(app_name_only + properties, one), Status::Unsupported,
              "Truncated XLSB field"},
             {"the application's name alone, a damaged entry", without(app_name_only, entry("", "r")), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
             {"two strings", without(b12::record(128, Body().zeros(16).wide("xl").wide("7")), one), Status::Damaged,
              "Truncated XLSB field"},
             {"a name cut short", without(b12::record(128, Body().zeros(16).u32(3).u16('x')), one), Status::Damaged,
              "Truncated XLSB string"},
             {"nothing after the identifier", without(b12::record(128, Body().zeros(16)), one), Status::Damaged,
              "Truncated XLSB field"},
         }) {
        Allowance a;
        // The status matters as much as the message here, since it is all that separates a short
        // version from a damaged one in several rows.
        expect_failure(workbook(c.bytes, a, work()), c);
    }
}

TEST(XlsbWorkbook, Failures) {
    const std::string one = entry("A", "rId1");
    std::string sheets_257;
    // Names, relationships and tabs are all distinct, so the 257th entry can fail only on the
    // sheet limit.
    for (int k = 0; k < 257; ++k) sheets_257 += entry("S" + std::to_string(k), "r" + std::to_string(k), 0, k + 1);
    std::string features_257 = b12::record(35, Body().u32(0)) + b12::record(5095);
    // One feature above the limit, and left without closing records because the refusal has to
    // come earlier.
    for (int k = 0; k < 257; ++k) features_257 += b12::record(5097, Body().u32(0).wide("F"));
    // A repeated 135 is called a duplicate even while the first is still open, so that test
    // precedes the one for placement. The seven-byte entry has its visibility but only three bytes
    // of the tab. Repeated tab uses the default 1 twice. Names are compared without case by full
    // folding: the sharp s becomes "ss", so the German spelling equals STRASSE. That literal is
    // split because the letter e after the escape would be read as a hex digit. A null
    // relationship meets the length limit, while an empty one is invalid.
    for (const Failure& c : std::vector<Failure>{
             {"empty", "", Status::Damaged, "Incomplete XLSB workbook"},
             {"no sheets", book(""), Status::Damaged, "Incomplete XLSB workbook"},
             {"no end", book(one).substr(0, book(one).size() - b12::record(132).size()), Status::Damaged, "Incomplete XLSB workbook"},
             {"after the end", book(one) + b12::record(131), Status::Damaged, "Trailing XLSB workbook records"},
             {"file version after the properties",
              b12::record(131) + b12::record(153, Body().u32(0).u32(0).wide("x")) + b12::file_version(), Status::Damaged,
              "Missing or misplaced XLSB file version"},
             {"no file version and no end", b12::record(131) + b12::record(143), Status::Damaged,
              "Incomplete XLSB workbook"},
             {"second book views", book(one, b12::record(135) + b12::record(136) + b12::record(135)), Status::Damaged,
              "Duplicate XLSB workbook metadata"},
             {"misplaced second book views", book(one, b12::record(135) + b12::record(135)), Status::Damaged,
              "Duplicate XLSB workbook metadata"},
             {"second file version", book(one, b12::file_version()), Status::Damaged, "Duplicate XLSB workbook metadata"},
             {"defined name", book(one, b12::record(39, "x")), Status::Unsupported, "Unsupported XLSB workbook record: 39"},
             {"misplaced entry", book(one, one), Status::Unsupported, "Unsupported XLSB workbook record: 156"},
             {"end without bundle", b12::record(131) + b12::file_version() + b12::record(132), Status::Unsupported,
              "Unsupported XLSB workbook record: 132"},
             {"file version short", b12::record(131) + b12::record(128, std::string(15, '\0')), Status::Damaged,
              "Truncated XLSB file version"},
             {"file version trailing", b12::record(131) + b12::record(128, Body().zeros(16).wide("a").wide("b").wide("c").wide("d").u8(0)),
              Status::Damaged, "Invalid XLSB record length"},
             {"book view length", book(one, b12::record(135) + b12::record(158, std::string(28, '\0'))), Status::Damaged,
              "Invalid XLSB record length"},
             {"257 sheets", book(sheets_257), Status::ResourceLimit, "XLSB worksheet limit: 256"},
             {"257 features", book(one, {}, features_257), Status::ResourceLimit, "XLSB calculation-feature limit: 256"},
             {"entry of 7 bytes", book(b12::record(156, "1234567")), Status::Damaged, "Truncated XLSB field"},
             {"visibility 3", book(entry("A", "r", 3)), Status::Damaged, "Invalid XLSB sheet identity"},
             {"tab 0", book(entry("A", "r", 0, 0)), Status::Damaged, "Invalid XLSB sheet identity"},
             {"tab 65,536", book(entry("A", "r", 0, 65536)), Status::Damaged, "Invalid XLSB sheet identity"},
             {"repeated tab", book(entry("A", "r1") + entry("B", "r2")), Status::Damaged, "Invalid XLSB sheet identity"},
             {"null relationship", book(b12::record(156, Body().u32(0).u32(1).null_wide().wide("A"))),
              Status::ResourceLimit, "XLSB string length limit"},
             {"32-unit name", book(entry(std::string(32, 'n'), "r")), Status::ResourceLimit, "XLSB string length limit"},
             {"entry trailing byte", book(b12::record(156, Body().u32(0).u32(1).wide("r").wide("A").u8(0))),
              Status::Damaged, "Invalid XLSB record length"},
             {"Data and DATA", book(entry("Data", "r1") + entry("DATA", "r2", 0, 2)), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
             {"stra\xC3\x9F" "e and STRASSE", book(entry("stra\xC3\x9F" "e", "r1") + entry("STRASSE", "r2", 0, 2)),
              Status::Damaged, "Invalid or duplicate XLSB sheet name/relationship"},
             {"one relationship twice", book(entry("A", "r1") + entry("B", "r1", 0, 2)), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
             {"empty relationship", book(entry("A", "")), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
             {"empty name", book(entry("", "r")), Status::Damaged, "Invalid or duplicate XLSB sheet name/relationship"},
             {"leading apostrophe", book(entry("'A", "r")), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
             {"trailing apostrophe", book(entry("A'", "r")), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
             {"bracket", book(entry("A[1]", "r")), Status::Damaged, "Invalid or duplicate XLSB sheet name/relationship"},
             {"slash", book(entry("A/B", "r")), Status::Damaged, "Invalid or duplicate XLSB sheet name/relationship"},
             {"control character", book(entry("A\tB", "r")), Status::Damaged,
              "Invalid or duplicate XLSB sheet name/relationship"},
         }) {
        Allowance a;
        // Every row goes through the whole workbook reader, so its bytes must be valid up to the
        // point under test, or an earlier error would be reported instead.
        expect_failure(workbook(c.bytes, a, work()), c);
    }
}

}  // namespace
}  // namespace quillmere::xlsx::xlsb
