/*
 * Checks a JSON library by feeding it short texts and comparing values, output and error messages
 * down to the column. The small record types at the top list their members in read_json, and some
 * also have write_json; the library calls these when from_text, from_value, to_text or to_value is
 * used on them. Most record tests are tables run through check_cases, which reads a text directly
 * and again through a parsed tree and compares both messages. The expected strings repeat the
 * names and order given in those read_json functions, so a change to a record must be carried into
 * its tables. The tests share no mutable state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::json {
namespace {

// The value of a text the test expects to parse; null, with a failure, when
// it does not.
Value parsed(std::string_view text) {
    // A failed parse is reported with EXPECT rather than ASSERT, because ASSERT returns void from
    // the enclosing function and this one returns a Value. The calling test therefore carries on
    // with a null value.
    auto v = parse(text);
    EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error().to_string());
    return v.ok() ? std::move(v).value() : Value();
}

// ---------------------------------------------------------------- test records

// Nine fields, the last one defaulted (like a page-setup profile).
struct PageSetup {
    // These initial values are part of the tests: the writer test spells out the JSON of an
    // untouched PageSetup, so changing a default here breaks its expected text.
    std::uint32_t version = 1;
    std::uint32_t width = 612;
    std::uint32_t height = 792;
    std::uint32_t margin = 72;
    std::uint32_t font = 10;
    std::uint32_t spacing = 120;
    std::uint32_t tab = 4;
    bool wrap = true;
    // Starts as true on purpose for the reading test. When countWords is absent the result must be
    // true, which shows that a defaulted field keeps the member's initial value; a
    // value-initialised bool would be false.
    bool count_words = true;

    bool operator==(const PageSetup&) const = default;

    // Registration order matters beyond the object form. An array is read by position, so
    // [1,612,792,72,10,120,4,true] fills version to wrap, and the "expected one of" list in errors
    // follows the same order. The name given to record() is what messages show, as in "expected
    // struct TextProfile", not the C++ type name.
    static Outcome read_json(Reader in, PageSetup& out) {
        return in.record("TextProfile")
            .field("version", out.version)
            .field("paperWidthPoints", out.width)
            .field("paperHeightPoints", out.height)
            .field("marginPoints", out.margin)
            .field("fontSizePoints", out.font)
            .field("lineSpacingPercent", out.spacing)
            .field("tabWidth", out.tab)
            .field("wrap", out.wrap)
            .field("countWords", out.count_words, defaulted)
            .read();
    }
    // The order of these calls is the member order of the written text. A tree built from the same
    // calls sorts its keys instead.
    void write_json(Writer& w) const {
        w.begin_object()
            .member("version", version)
            .member("paperWidthPoints", width)
            .member("paperHeightPoints", height)
            .member("marginPoints", margin)
            .member("fontSizePoints", font)
            .member("lineSpacingPercent", spacing)
            .member("tabWidth", tab)
            .member("wrap", wrap)
            .member("countWords", count_words)
            .end_object();
    }
};

// The enumerator's number is the index of its name in kOutcomeNames, for reading and writing
// alike: "damaged" is entry 1 and becomes Damaged. A new enumerator needs its name at the same
// position. An enum cannot have member functions, so its reader and writer are free functions in
// its own namespace.
enum class Outcome2 : std::uint8_t { Ok, Damaged };
constexpr std::string_view kOutcomeNames[] = {"ok", "damaged"};
Outcome read_json(Reader in, Outcome2& out) { return in.enumeration(kOutcomeNames, out); }
void write_json(Writer& w, Outcome2 o) { w.string(kOutcomeNames[static_cast<std::size_t>(o)]); }

// Uses the same index pairing as Outcome2, so "nativePrintRange", entry 1, reads as Native. There
// is no writer because the tests only read it.
enum class PrintAreas : std::uint8_t { Saved, Native };
constexpr std::string_view kPrintAreaNames[] = {"savedPrintAreasOrNativePrintRange", "nativePrintRange"};
Outcome read_json(Reader in, PrintAreas& out) { return in.enumeration(kPrintAreaNames, out); }

// Tagged by "kind": two field-less variants and one with names.
struct Selection {
    // Visible and All hold no data but are separate types, so the variant's current alternative
    // alone records which kind was read.
    struct Visible {};
    struct All {};
    struct Named {
        std::vector<std::string> names;
    };
    // A default-constructed Selection holds Visible, the first alternative.
    std::variant<Visible, All, Named> value;

    static Outcome read_json(Reader in, Selection& out) {
        static constexpr std::string_view kKinds[] = {"visible", "all", "named"};
        // The callback gets the index of the matched name in kKinds and a Record on which to
        // declare that variant's members. The branches must therefore follow the order of kKinds:
        // 0 is "visible", 1 is "all", and anything else is taken as "named".
        return in.tagged("kind", "internally tagged enum SheetSelection", kKinds, [&](std::size_t v, Record& rec) {
            if (v == 0) {
                out.value.emplace<Visible>();
                rec.name("SheetSelection::Visible");
            } else if (v == 1) {
                out.value.emplace<All>();
                rec.name("SheetSelection::All");
            } else {
                // The alternative has to be created before its field is declared, since field() is
                // given a reference to names inside it. Another emplace afterwards would destroy
                // the vector that reference points to.
                auto& n = out.value.emplace<Named>();
                rec.name("SheetSelection::Named").field("names", n.names);
            }
        });
    }
};

// Tagged by "mode", one variant nesting another tagged union.
struct Estimate {
    std::uint32_t version = 0;
};
struct Layout {
    std::uint32_t version = 0;
    Selection sheets;
    PrintAreas print_areas = PrintAreas::Saved;
};
struct PerTab {
    std::uint32_t version = 0;
    Selection sheets;
};
// The aliases let a test write Counting::Layout while the structs themselves stay at namespace
// level.
struct Counting {
    using Estimate = json::Estimate;
    using Layout = json::Layout;
    using PerTab = json::PerTab;
    std::variant<Estimate, Layout, PerTab> value;

    static Outcome read_json(Reader in, Counting& out) {
        static constexpr std::string_view kModes[] = {"estimate", "localOfficeLayout", "onePagePerTab"};
        // The second argument is the text used when the input is neither an object nor an array:
        // reading "x" gives "expected internally tagged enum SpreadsheetCountingProfile". The name
        // set on the Record appears instead once the variant is known, as in the invalid length
        // message for LocalOfficeLayout.
        return in.tagged("mode", "internally tagged enum SpreadsheetCountingProfile", kModes,
                         [&](std::size_t v, Record& rec) {
                             if (v == 0) {
                                 auto& e = out.value.emplace<Estimate>();
                                 rec.name("SpreadsheetCountingProfile::Estimate").field("version", e.version);
                             } else if (v == 1) {
                                 auto& l = out.value.emplace<Layout>();
                                 rec.name("SpreadsheetCountingProfile::LocalOfficeLayout")
                                     .field("version", l.version)
                                     .field("sheets", l.sheets)
                                     .field("printAreas", l.print_areas);
                             } else {
                                 auto& p = out.value.emplace<PerTab>();
                                 rec.name("SpreadsheetCountingProfile::OnePagePerTab")
                                     .field("version", p.version)
                                     .field("sheets", p.sheets);
                             }
                         });
    }
};

// Optional members, unknown keys ignored, 128-bit times, a tree member.
struct Source {
    std::string path;
    // An optional member may be absent or null, and both read without error. It needs no defaulted
    // mark, unlike the plain members below.
    std::optional<std::uint64_t> size;
    std::optional<u128> modified;
    std::vector<std::string> entries;
    Outcome2 status = Outcome2::Ok;
    std::map<std::string, std::uint64_t> counts;
    // Takes any JSON value as a tree. Duplicate keys inside it are refused even though the record
    // ignores unknown keys, because this key is known and its content is really built.
    Value extra;
    // Marked defaulted_or_null, so both a missing key and an explicit null are accepted, and null
    // leaves 0. An integer is accepted too: 3 reads as 3.0.
    double ratio = 0;
    std::int64_t offset = 0;

    static Outcome read_json(Reader in, Source& out) {
        return in.record("ArchiveSource")
            .ignore_unknown()
            .field("path", out.path)
            .field("sizeBytes", out.size)
            .field("modifiedUnixMs", out.modified)
            .field("entries", out.entries)
            .field("status", out.status, defaulted)
            .field("counts", out.counts, defaulted)
            .field("extra", out.extra, defaulted)
            .field("ratio", out.ratio, defaulted_or_null)
            .field("offset", out.offset, defaulted)
            .read();
    }
};

// Both readings of one text: from the text itself and from its parsed tree.
template <class T>
std::string text_error(std::string_view text) {
    // Success is turned into the word "ok", so one table column can hold both accepted and refused
    // inputs.
    auto r = from_text<T>(text);
    return r ? "ok" : r.error().to_string();
}
template <class T>
std::string value_error(std::string_view text) {
    // The prefix tells a text that never became a tree from a tree the record refused. Duplicate
    // keys are the usual case: parse rejects them, so from_value is not reached and the message
    // still has a position.
    auto v = parse(text);
    if (!v) return "parse: " + v.error().to_string();
    auto r = from_value<T>(*v);
    return r ? "ok" : r.error().to_string();
}

struct RecordCase {
    std::string text;
    std::string from_text;                  // full message, position included
    std::optional<std::string> from_value;  // none: the same message without position
};

std::string strip_position(std::string s) {
    auto at = s.rfind(" at line ");
    return at == std::string::npos ? s : s.substr(0, at);
}

template <class T>
void check_cases(const std::vector<RecordCase>& cases) {
    // When from_value is empty, the tree's message is derived from the text's message by dropping
    // the position, since a tree no longer knows where its values stood. A case fills it in when
    // the two routes find a different error, or when parsing already fails. The trace names the
    // input, as the failing line is the same for the whole table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(text_error<T>(c.text), c.from_text);
        std::string expected_value = c.from_value ? *c.from_value : strip_position(c.from_text);
        EXPECT_EQ(value_error<T>(c.text), expected_value);
    }
}

// Has to match the field order in PageSetup::read_json exactly, including the defaulted
// countWords.
const std::string kPageSetupFields =
    "one of `version`, `paperWidthPoints`, `paperHeightPoints`, `marginPoints`, `fontSizePoints`, "
    "`lineSpacingPercent`, `tabWidth`, `wrap`, `countWords`";

// ---------------------------------------------------------------- syntax

TEST(JsonSyntax, ErrorTextsAndPositions) {
    struct Case {
        // A std::string rather than a char pointer because one case has a NUL byte inside the
        // text; that case passes its length, 4, so the string does not end at the NUL.
        std::string text;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"[}", "expected value at line 1 column 2"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e99999999999999999999]", "number out of range at line 1 column 26"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {std::string("\"a\0\"", 4), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "duplicate field `a` at line 3 column 5"},
        {"[{\"a\":1,\"b\":{\"c\":1,\"c\":2}}]", "duplicate field `c` at line 1 column 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        // ASSERT rather than EXPECT, because error() is read on the next line and there is no
        // error to read after a success.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

// A limit of n admits n-1 nested containers. By default 127 brackets parse and the 128th is
// refused at column 128; likewise [[[1]]] has three levels, so it fails with a limit of 3 and
// passes with 4.
TEST(JsonSyntax, NestingAndSizeLimits) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(127)).ok());
    auto deep = parse(nested(128));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
    // Far deeper input fails the same way, without recursing further.
    auto very_deep = parse(std::string(1 << 20, '['), Limits{.max_bytes = 1 << 21});
    // The 1,048,576 brackets stay below the max_bytes of 2,097,152 given here, so it is the
    // nesting limit that answers and not the size limit.
    ASSERT_FALSE(very_deep.ok());
    EXPECT_EQ(very_deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
    EXPECT_FALSE(parse("[[[1]]]", Limits{.recursion_limit = 3}).ok());
    EXPECT_TRUE(parse("[[[1]]]", Limits{.recursion_limit = 4}).ok());

    // The text is 11 bytes, one over the limit. The size error carries no position, unlike the
    // syntax errors.
    auto big = parse("[1,2,3,4,5]", Limits{.max_bytes = 10});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().to_string(), "JSON size limit: 10 bytes");
    EXPECT_FALSE(big.error().position.has_value());
    EXPECT_EQ(text_error<PageSetup>(std::string(64, ' ')), "EOF while parsing a value at line 1 column 64");
    // Shows that from_text applies the limits passed to it: {} is 2 bytes against a limit of 1,
    // and the size error comes before the missing field error PageSetup would otherwise give.
    EXPECT_EQ(from_text<PageSetup>("{}", Limits{.max_bytes = 1}).error().to_string(), "JSON size limit: 1 bytes");
}

// ---------------------------------------------------------------- values

TEST(JsonValue, NumbersKeepTheirKind) {
    // The entries sit on the edges of the number kinds, and the checks below go by index: 1 is
    // 2^64-1, 3 is -2^63, 4 is 2^64, 5 is 2^128-1, 6 is 2^128 and 7 is one below -2^63. Adding an
    // entry in the middle shifts all later checks.
    auto v = parse(
        "[0,18446744073709551615,-1,-9223372036854775808,18446744073709551616,"
        "340282366920938463463374607431768211455,340282366920938463463374607431768211456,"
        "-9223372036854775809,-0,1.0,1e2,0.1,1e-400,-1e-400]");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    const auto& a = *v->as_array();
    // ASSERT, so that the fixed indexes below cannot run past the end of the array.
    ASSERT_EQ(a.size(), 14u);
    EXPECT_EQ(a[0].as_u64(), 0u);
    EXPECT_EQ(a[1].as_u64(), std::numeric_limits<std::uint64_t>::max());
    // An integer outside the asked range gives no value rather than a wrapped one: 2^64-1 has no
    // i64 form, and -1 has no u64 form.
    EXPECT_FALSE(a[1].as_i64().has_value());
    EXPECT_EQ(a[2].as_i64(), -1);
    EXPECT_FALSE(a[2].as_u64().has_value());
    EXPECT_EQ(a[3].as_i64(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE(a[4].is_integer());
    EXPECT_FALSE(a[4].as_u64().has_value());
    EXPECT_TRUE(a[4].as_u128() == static_cast<u128>(1) << 64);
    EXPECT_TRUE(a[5].as_u128() == ~static_cast<u128>(0));
    EXPECT_TRUE(a[6].is_float());  // beyond 128 bits, and below the signed range: floats
    EXPECT_TRUE(a[7].is_float());
    EXPECT_TRUE(a[8].is_float());
    // Compared by sign bit because -0.0 == 0.0 is true. An integer zero has no sign, which is why
    // -0 has to be held as a float.
    EXPECT_TRUE(std::signbit(*a[8].as_f64()));
    for (int i = 9; i < 12; ++i) EXPECT_TRUE(a[i].is_float()) << i;
    EXPECT_EQ(a[10].as_f64(), 100.0);
    // Too small a number becomes zero and keeps its sign, whereas too large a one, 1e400 in the
    // syntax table, is an error.
    EXPECT_EQ(a[12].as_f64(), 0.0);
    EXPECT_TRUE(std::signbit(*a[13].as_f64()));
    // Kinds must survive writing: 1e2 comes out as 100.0, with a point, so parsing it again gives
    // a float and not an integer.
    EXPECT_EQ(to_string(*v),
              "[0,18446744073709551615,-1,-9223372036854775808,18446744073709551616,"
              "340282366920938463463374607431768211455,3.402823669209385e38,-9.223372036854776e18,-0.0,1.0,100.0,0.1,"
              "0.0,-0.0]");
}

TEST(JsonValue, StringsAndRoundTrip) {
    auto v = parse(
        R"({"z":"\"\\\/\b\f\n\r\t\u0001\u001F\u007f","a":"\u00e9\ud83d\ude00 é","m":{"b":[true,false,null],"a":{}},"":[]})");
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    // get() and as_string() return pointers that are null on a miss, so they are checked here
    // before the lines below dereference them.
    ASSERT_TRUE(v->get("a") && v->get("a")->as_string() && v->get("z") && v->get("z")->as_string());
    EXPECT_EQ(*v->get("a")->as_string(), "\xC3\xA9\xF0\x9F\x98\x80 \xC3\xA9");
    EXPECT_EQ(*v->get("z")->as_string(), "\"\\/\b\f\n\r\t\x01\x1f\x7f");
    // Sorted keys, the writer's escapes, non-ASCII raw.
    const std::string sorted =
        R"({"":[],"a":"é😀 é","m":{"a":{},"b":[true,false,null]},"z":"\"\\/\b\f\n\r\t\u0001\u001f)"
        "\x7f\"}";
    EXPECT_EQ(to_string(*v), sorted);
    EXPECT_EQ(to_string(parsed(sorted)), sorted);
    EXPECT_EQ(parsed(sorted), *v);
    EXPECT_EQ(to_string(Value("a/b"), WriteOptions{.escape_slash = true}), R"("a\/b")");
    EXPECT_EQ(to_string(Value("a/b")), R"("a/b")");
    // Bytes that are not UTF-8 are never written as such.
    EXPECT_EQ(to_string(Value(std::string("a\xff" "b\xC3"))), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"");
    // Whitespace of every JSON kind, and keys that differ only past a NUL.
    auto w = parse(" \t\r\n{\"a\\u0000b\" : 1 ,\"a\":2}\n");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w->size(), 2u);
}

// The table pins where plain notation ends: 1e15 is written out in full but 1e16 is not, and
// 0.00001 is but 0.000001 is not. The last entry, 2^53+1, has no double of its own; the literal
// already rounds to 9007199254740992.
TEST(JsonValue, FloatText) {
    struct Case {
        double d;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "1e20"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {123456.789, "123456.789"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {-0.0, "-0.0"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {9007199254740993.0, "9007199254740992.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.d), c.text);
        auto back = parse(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        // Reading the text back must give the identical double, so the digits may be short but not
        // lossy. Equality cannot tell -0.0 from 0.0; the text comparison above covers the sign.
        EXPECT_EQ(back->as_f64(), c.d) << c.text;
    }
    // JSON has no NaN or infinity, so they are written as null and do not read back as floats.
    EXPECT_EQ(to_string(Value(std::nan(""))), "null");
    std::string out;
    Writer w(out);
    w.begin_array().f64(INFINITY).f64(-INFINITY).f64(2).end_array();
    // The string is inspected while the Writer still exists, so the complete text has to be in
    // place once end_array returns.
    EXPECT_EQ(out, "[null,null,2.0]");
}

TEST(JsonValue, BuildingAndAccess) {
    Value v = Value::object();
    v["b"] = std::uint64_t{12};
    // Indexing a missing key inserts it, and the new member becomes an object or an array
    // according to first use: ["x"] makes it an object, push_back makes it an array.
    v["a"]["x"] = -3;
    v["a"]["y"].push_back("s");
    v["c"] = static_cast<u128>(1) << 100;
    v["\xC3\xA9"] = true;  // keys sort by unsigned byte: after every ASCII key
    v["B"] = nullptr;
    // The order is B (0x42), a (0x61), b, c, then the key starting with 0xC3. Compared as signed
    // chars, 0xC3 would be negative and sort first.
    EXPECT_EQ(to_string(v),
              "{\"B\":null,\"a\":{\"x\":-3,\"y\":[\"s\"]},\"b\":12,\"c\":1267650600228229401496703205376,\"\xC3\xA9\":true}");
    ASSERT_TRUE(v.get("b") && v.get("a") && v.get("a")->get("x") && v.get("a")->get("y") &&
                v.get("a")->get("y")->at(0) && v.get("a")->get("y")->at(0)->as_string());
    EXPECT_EQ(v.get("b")->as_u64(), 12u);
    EXPECT_EQ(v.get("a")->get("x")->as_i64(), -3);
    // A missing key and an index past the end both give a null pointer, and looking does not
    // insert, unlike operator[].
    EXPECT_EQ(v.get("zz"), nullptr);
    EXPECT_EQ(v.get("a")->get("y")->at(0)->as_string()->size(), 1u);
    EXPECT_EQ(v.get("a")->get("y")->at(1), nullptr);
    // Equality goes by kind and value: a signed and an unsigned 5 are the same integer, but the
    // integer 1 and the float 1.0 differ.
    EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
    EXPECT_FALSE(Value(1) == Value(1.0));
}

// ---------------------------------------------------------------- writing

TEST(JsonWriter, TextInDeclarationOrderTreeSorted) {
    PageSetup p;
    const std::string expected =
        R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":72,"fontSizePoints":10,)"
        R"("lineSpacingPercent":120,"tabWidth":4,"wrap":true,"countWords":true})";
    EXPECT_EQ(to_text(p), expected);
    EXPECT_EQ(to_string(to_value(p)),
              R"({"countWords":true,"fontSizePoints":10,"lineSpacingPercent":120,"marginPoints":72,)"
              R"("paperHeightPoints":792,"paperWidthPoints":612,"tabWidth":4,"version":1,"wrap":true})");
    // Two members are moved off their defaults before the round trip; otherwise a reader that left
    // the struct untouched could still compare equal.
    p.width = 5000;
    p.count_words = false;
    auto back = from_text<PageSetup>(to_text(p));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);
    auto back_tree = from_value<PageSetup>(to_value(p));
    ASSERT_TRUE(back_tree.ok());
    EXPECT_EQ(*back_tree, p);
}

TEST(JsonWriter, BothBackendsWriteTheSameValues) {
    // One function drives both kinds of Writer, so any difference between the two results comes
    // from the backend and not from the calls. Each key must be followed by one value or
    // container, and the begin and end calls must pair up.
    auto write = [](Writer& w) {
        // An empty optional is written as null; its key is not left out.
        std::optional<std::uint64_t> none;
        std::vector<Outcome2> list = {Outcome2::Damaged, Outcome2::Ok};
        std::map<std::string, std::uint32_t> counts = {{"b", 2}, {"a", 1}};
        w.begin_object()
            .member("z", none)
            .member("big", static_cast<u128>(1) << 64)
            .member("neg", std::int64_t{-7})
            .member("list", list)
            .member("counts", counts)
            .key("nested")
            .begin_array()
            .begin_object()
            .key("k")
            .value(parsed(R"({"y":1,"x":[2]})"))
            .end_object()
            .begin_array()
            .end_array()
            .end_array()
            .member("s", std::string("a/\"b\""))
            .end_object();
    };
    std::string text;
    Writer tw(text);
    write(tw);
    EXPECT_EQ(text,
              R"({"z":null,"big":18446744073709551616,"neg":-7,"list":["damaged","ok"],"counts":{"a":1,"b":2},)"
              R"("nested":[{"k":{"x":[2],"y":1}},[]],"s":"a/\"b\""})");
    // A Writer made on a Value builds a tree instead of text, through the same calls. Its members
    // come out sorted, so "z" moves from first to last.
    Value tree;
    Writer vw(tree);
    write(vw);
    EXPECT_EQ(to_string(tree),
              R"({"big":18446744073709551616,"counts":{"a":1,"b":2},"list":["damaged","ok"],"neg":-7,)"
              R"("nested":[{"k":{"x":[2],"y":1}},[]],"s":"a/\"b\"","z":null})");
    // The two written texts differ in order, so the comparison is made on trees, where source
    // order no longer counts.
    EXPECT_EQ(tree, parsed(text));
}

// ---------------------------------------------------------------- records

TEST(JsonRecord, StructErrors) {
    const std::string fields = kPageSetupFields;
    // Left without its closing brace so that cases can append to it. It has all the required
    // members, and its 147 bytes are the base for the columns expected at the end of this test.
    const std::string valid_head =
        R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":72,"fontSizePoints":10,)"
        R"("lineSpacingPercent":120,"tabWidth":4,"wrap":true)";
    // Scalars are reported at their last byte, so 4.0 after "tabWidth": ends at column 15.
    // Containers are reported before their opening bracket, at column 12. Range and type are
    // separate errors: 4294967296 is one past u32 and an invalid value, while 1e2 is an invalid
    // type although 100 would fit. The array length message says 9 elements even though 8 are
    // accepted. With ten, text stops at the extra 9 in column 36, while a tree knows its length.
    std::vector<RecordCase> cases = {
        {"{}", "missing field `version` at line 1 column 2", std::nullopt},
        {R"({"version":1})", "missing field `paperWidthPoints` at line 1 column 13", std::nullopt},
        {R"({"version":1,"bogus":2})", "unknown field `bogus`, expected " + fields + " at line 1 column 20", std::nullopt},
        {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22",
         "parse: duplicate field `version` at line 1 column 22"},
        {R"({"tabWidth":4.0})", "invalid type: floating point `4.0`, expected u32 at line 1 column 15", std::nullopt},
        {R"({"tabWidth":"4"})", "invalid type: string \"4\", expected u32 at line 1 column 15", std::nullopt},
        {R"({"tabWidth":null})", "invalid type: null, expected u32 at line 1 column 16", std::nullopt},
        {R"({"tabWidth":[4]})", "invalid type: sequence, expected u32 at line 1 column 12", std::nullopt},
        {R"({"tabWidth": {}})", "invalid type: map, expected u32 at line 1 column 13", std::nullopt},
        {R"({"marginPoints":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18", std::nullopt},
        {R"({"marginPoints":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 26",
         std::nullopt},
        {R"({"marginPoints":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 19", std::nullopt},
        {R"({"marginPoints":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 18", std::nullopt},
        {R"({"wrap":1})", "invalid type: integer `1`, expected a boolean at line 1 column 9", std::nullopt},
        {R"("x")", "invalid type: string \"x\", expected struct TextProfile at line 1 column 3", std::nullopt},
        {"5", "invalid type: integer `5`, expected struct TextProfile at line 1 column 1", std::nullopt},
        {"null", "invalid type: null, expected struct TextProfile at line 1 column 4", std::nullopt},
        {"true", "invalid type: boolean `true`, expected struct TextProfile at line 1 column 4", std::nullopt},
        {"[1,612,792,72,10,120,4,true]", "ok", std::nullopt},
        {"[1,612,792,72,10,120,4,true,false]", "ok", std::nullopt},
        {"[1,612,792,72,10,120,4]", "invalid length 7, expected struct TextProfile with 9 elements at line 1 column 23",
         std::nullopt},
        {"[]", "invalid length 0, expected struct TextProfile with 9 elements at line 1 column 2", std::nullopt},
        {"[1,612,792,72,10,120,4,true,false, 9]", "trailing characters at line 1 column 36",
         "invalid length 10, expected fewer elements in array"},
        {"[1,612,792,72,10,120,\"4\",true]", "invalid type: string \"4\", expected u32 at line 1 column 24", std::nullopt},
        // Keys are taken in source order from text, in key order from a tree.
        {R"({"zeta":1,"alpha":2})", "unknown field `zeta`, expected " + fields + " at line 1 column 7",
         "unknown field `alpha`, expected " + fields},
        {"{\n  \"version\": 1,\n  \"bogus\" : 2\n}", "unknown field `bogus`, expected " + fields + " at line 3 column 10",
         std::nullopt},
        // A type error comes before a later unknown key; a missing key is found at the end.
        {R"({"wrap":"no","bogus":1})", "invalid type: string \"no\", expected a boolean at line 1 column 12",
         "unknown field `bogus`, expected " + fields},
    };
    check_cases<PageSetup>(cases);

    // countWords alone has a default; wrap does not.
    auto read = from_text<PageSetup>(valid_head + "}");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_TRUE(read->count_words);
    // A missing member is noticed at the closing brace, here byte 136, because until then it could
    // still come.
    EXPECT_EQ(text_error<PageSetup>(R"({"version":1,"paperWidthPoints":612,"paperHeightPoints":792,"marginPoints":72,)"
                                    R"("fontSizePoints":10,"lineSpacingPercent":120,"tabWidth":4})"),
              "missing field `wrap` at line 1 column 136");
    // Column 170 is the closing quote of "x": 147 bytes of head, 19 for countWords, then a comma
    // and the three-byte key.
    EXPECT_EQ(text_error<PageSetup>(valid_head + ",\"countWords\":false,\"x\":1}"),
              "unknown field `x`, expected " + fields + " at line 1 column 170");
}

TEST(JsonRecord, Enumerations) {
    // A value may be a plain string or an object with one key holding null. From text, a second
    // key fails right after the first pair, at column 10, while a tree can count its keys first,
    // so the messages differ. The same holds for inputs that are neither string nor object: text
    // says "expected value", a tree describes what it found.
    check_cases<Outcome2>({
        {R"("ok")", "ok", std::nullopt},
        {R"({"damaged":null})", "ok", std::nullopt},
        {R"("OK")", "unknown variant `OK`, expected `ok` or `damaged` at line 1 column 4", std::nullopt},
        {R"({"Ok":null})", "unknown variant `Ok`, expected `ok` or `damaged` at line 1 column 5", std::nullopt},
        {R"({"ok":1})", "invalid type: integer `1`, expected unit at line 1 column 7", std::nullopt},
        {R"({"ok":null,"damaged":null})", "expected value at line 1 column 10",
         "invalid value: map, expected map with a single key"},
        {"{}", "expected value at line 1 column 2", "invalid value: map, expected map with a single key"},
        {"5", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map"},
        {"null", "expected value at line 1 column 1", "invalid type: null, expected string or map"},
    });
    auto d = from_text<Outcome2>(R"({"damaged":null})");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, Outcome2::Damaged);
    // The wording depends on the count: one name stands alone, two are joined by "or", and the
    // longer lists seen in these tables begin with "one of".
    EXPECT_EQ(one_of(std::span<const std::string_view>(kOutcomeNames, 1)), "`ok`");
}

TEST(JsonRecord, TaggedUnions) {
    const std::string modes = "one of `estimate`, `localOfficeLayout`, `onePagePerTab`";
    // The tag may come after other members, so those wait until the variant is known and their
    // errors are reported where the whole input object ends. A repeated version is thus column 43
    // from text but 40, the second key, from parse. Errors in the tag itself are reported at the
    // tag. In the case ending in a space, column 33 is that space, so it has been consumed too. In
    // array form the tag is the first element and is not counted: ["estimate",1,2] has length 2.
    check_cases<Counting>({
        {R"({"mode":"estimate","version":1})", "ok", std::nullopt},
        {R"({"version":1,"mode":"estimate"})", "ok", std::nullopt},
        {R"({"version":1})", "missing field `mode` at line 1 column 13", std::nullopt},
        {R"({"mode":"estimate"})", "missing field `version` at line 1 column 19", std::nullopt},
        {R"({"mode":"estimate","mode":"estimate"})", "duplicate field `mode` at line 1 column 25",
         "parse: duplicate field `mode` at line 1 column 25"},
        {R"({"mode":"bogus"})", "unknown variant `bogus`, expected " + modes + " at line 1 column 15", std::nullopt},
        {R"({"mode":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9", std::nullopt},
        {R"({"mode":"estimate","version":1,"sheets":{"kind":"all"}})",
         "unknown field `sheets`, expected `version` at line 1 column 55", std::nullopt},
        {R"({"mode":"estimate","version":1,"version":2})", "duplicate field `version` at line 1 column 43",
         "parse: duplicate field `version` at line 1 column 40"},
        {R"({"mode":"estimate","version":-1} )", "invalid value: integer `-1`, expected u32 at line 1 column 33", std::nullopt},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum SpreadsheetCountingProfile at line 1 column 3",
         std::nullopt},
        {R"(["estimate",1])", "ok", std::nullopt},
        {"[]", "missing field `mode` at line 1 column 2", std::nullopt},
        {R"([7])", "invalid type: integer `7`, expected variant identifier at line 1 column 2", std::nullopt},
        {R"(["localOfficeLayout",1])",
         "invalid length 1, expected struct variant SpreadsheetCountingProfile::LocalOfficeLayout with 3 elements at line 1 column 23",
         std::nullopt},
        {R"(["estimate",1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 16", std::nullopt},
        {R"(["onePagePerTab",1,{"kind":"all"},3])", "invalid length 3, expected 2 elements in sequence at line 1 column 36",
         std::nullopt},
        // Nested unions report where the outer one ends.
        {R"({"mode":"onePagePerTab","version":1,"sheets":{"kind":"named","names":["a","b"]}})", "ok", std::nullopt},
        {R"({"mode":"onePagePerTab","version":1,"sheets":{"kind":"named"}})",
         "missing field `names` at line 1 column 62", std::nullopt},
        {R"({"mode":"onePagePerTab","version":1,"sheets":{"kind":"visible","x":1}})",
         "unknown field `x`, there are no fields at line 1 column 70", std::nullopt},
        {R"({"mode":"onePagePerTab","version":1,"sheets":{"names":[]}})", "missing field `kind` at line 1 column 58",
         std::nullopt},
        {R"({"mode":"localOfficeLayout","version":1,"sheets":["all"],"printAreas":"nativePrintRange"})", "ok",
         std::nullopt},
        {R"({"mode":"localOfficeLayout","version":1,"sheets":["all"],"printAreas":7})",
         "invalid type: integer `7`, expected string or map at line 1 column 72", std::nullopt},
    });
    // Both tags come last in their objects here, so the outer and the nested union each have to
    // hold members back before choosing a variant.
    auto l = from_text<Counting>(
        R"({"printAreas":"nativePrintRange","sheets":{"names":["x"],"kind":"named"},"version":1,"mode":"localOfficeLayout"})");
    ASSERT_TRUE(l.ok()) << l.error().to_string();
    // std::get throws if another alternative is active, so this line also checks that the right
    // variant was chosen.
    const auto& layout = std::get<Counting::Layout>(l->value);
    EXPECT_EQ(layout.print_areas, PrintAreas::Native);
    EXPECT_EQ(std::get<Selection::Named>(layout.sheets.value).names, std::vector<std::string>{"x"});
}

TEST(JsonRecord, OptionalIgnoredAndWideMembers) {
    // An ignored key may repeat when read from text, since nothing is built from it, but parse
    // refuses it while making the tree. The limits show in the wording: 2^64 in a u64 member is
    // described as a floating point number, while 2^63 in an i64 member still counts as an integer
    // with an invalid value. For u128, 2^128-1 is accepted and 2^128 is not.
    check_cases<Source>({
        {R"({"path":"a.zip","entries":["x"],"extra2":{"deep":[1,2]},"x":1,"x":2})", "ok",
         "parse: duplicate field `x` at line 1 column 65"},
        {R"({"path":"a.zip","sizeBytes":null,"modifiedUnixMs":null,"entries":[]})", "ok", std::nullopt},
        {R"({"path":"a.zip"})", "missing field `entries` at line 1 column 16", std::nullopt},
        {R"({"entries":[],"path":"a","modifiedUnixMs":340282366920938463463374607431768211455})", "ok", std::nullopt},
        {R"({"entries":[],"path":"a","modifiedUnixMs":340282366920938463463374607431768211456})",
         "invalid type: floating point `3.402823669209385e38`, expected u128 at line 1 column 81", std::nullopt},
        {R"({"entries":[],"path":"a","modifiedUnixMs":-1})", "invalid value: integer `-1`, expected u128 at line 1 column 44",
         std::nullopt},
        {R"({"entries":[],"path":"a","sizeBytes":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 57", std::nullopt},
        {R"({"entries":[1],"path":"a"})", "invalid type: integer `1`, expected a string at line 1 column 13", std::nullopt},
        {R"({"entries":"a","path":"a"})", "invalid type: string \"a\", expected a sequence at line 1 column 14", std::nullopt},
        {R"({"entries":[],"path":"a","status":"lost"})",
         "unknown variant `lost`, expected `ok` or `damaged` at line 1 column 40", std::nullopt},
        {R"({"entries":[],"path":"a","counts":{"a":1,"b":-2}})",
         "invalid value: integer `-2`, expected u64 at line 1 column 47", std::nullopt},
        {R"({"entries":[],"path":"a","counts":{"a":1,"a":2}})", "duplicate field `a` at line 1 column 44",
         "parse: duplicate field `a` at line 1 column 44"},
        {R"({"entries":[],"path":"a","counts":[]})", "invalid type: sequence, expected a map at line 1 column 34", std::nullopt},
        {R"({"entries":[],"path":"a","extra":{"k":[1,{"k":1,"k":2}]}})", "duplicate field `k` at line 1 column 51",
         "parse: duplicate field `k` at line 1 column 51"},
        {R"({"entries":[],"path":"a","ratio":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 36", std::nullopt},
        {R"({"entries":[],"path":"a","offset":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 53", std::nullopt},
    });
    // Members are given out of declaration order, and modifiedUnixMs is 2^64, the first value that
    // a 64-bit member could not hold.
    auto s = from_text<Source>(
        R"({"path":"p","entries":["a","b"],"sizeBytes":7,"modifiedUnixMs":18446744073709551616,)"
        R"("status":{"damaged":null},"counts":{"b":2,"a":1},"extra":{"z":[1.5,"x"]},"ratio":null,"offset":-9})");
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    EXPECT_EQ(s->size, 7u);
    EXPECT_TRUE(s->modified == static_cast<u128>(1) << 64);
    EXPECT_EQ(s->entries, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s->status, Outcome2::Damaged);
    EXPECT_EQ(s->counts.at("a"), 1u);
    EXPECT_EQ(to_string(s->extra), R"({"z":[1.5,"x"]})");
    EXPECT_EQ(s->ratio, 0.0);
    EXPECT_EQ(s->offset, -9);
    auto r = from_text<Source>(R"({"path":"p","entries":[],"ratio":3})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->ratio, 3.0);
    EXPECT_FALSE(r->size.has_value());
}

TEST(JsonRecord, FoundValuesAreDescribed) {
    // Strings are shown quoted with their escapes; floats with a point or
    // exponent.
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {R"({"tabWidth":"a\"b\\c\nd\u0001\u0085é"})",
         "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}\\u{85}é\", expected u32 at line 1 column 38"},
        {R"({"tabWidth":1.5e300})", "invalid type: floating point `1.5e300`, expected u32 at line 1 column 19"},
        {R"({"tabWidth":false})", "invalid type: boolean `false`, expected u32 at line 1 column 17"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_error<PageSetup>(c.text), c.message);
}

}  // namespace
}  // namespace quillmere::json
