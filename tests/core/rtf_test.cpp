// RTF body text: the tokenizer, the body rules and the file bounds.
#include "rtf.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::office::rtf {
namespace {

using scan::Status;

control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("rtf")); }

xlsx::Result<Body> run(std::string_view bytes) { return extract(bytes, free_work()); }

// The space after ansicpg1252 ends that control word and is not text. Without it, a body that
// starts with a digit would run into the parameter.
std::string doc(const std::string& body) { return "{\\rtf1\\ansi\\ansicpg1252 " + body + "}"; }

TEST(Rtf, BodyText) {
    struct Case {
        const char* name;
        std::string input;
        std::string text;
        // Both counts default to zero, so a row that leaves them out still asserts that no
        // paragraph or page break was counted.
        std::uint64_t paragraphs = 0;
        std::uint64_t breaks = 0;
    };
    // Negative parameters are 16-bit code units less 65536: -10179 is D83D and -8704 is DE00,
    // which join into U+1F600. One fallback character is dropped after each unit unless uc says
    // otherwise; with uc 2 the escaped byte and the hyphen go and x stays. A line feed in the text
    // is not always a paragraph: an escaped line break, row and line each give one, yet the
    // expected paragraph count is 0. In the binary row the three raw bytes are "a}b", so their
    // brace closes nothing. The root plus 127 inner groups makes 128, the deepest nesting
    // accepted.
    const Case cases[] = {
        {"plain paragraphs", doc("Hello\\par World\\par"), "Hello\nWorld\n", 2},
        {"line breaks in the source are not text", "{\\rtf1 a\r\nb\rc\nd}", "abcd"},
        {"white space after the root", "{\\rtf1 x}\r\n \t", "x"},
        {"u with the default fallback", doc("\\u8212?x"), "\u2014x"},
        {"uc 0 drops nothing", doc("\\uc0\\u8212?"), "\u2014?"},
        {"uc 2 drops an escaped byte and a hyphen", doc("\\uc2\\u8212\\'93-x"), "\u2014x"},
        {"fallback ends with its group", doc("{\\uc3\\u8212}abc"), "\u2014abc"},
        {"surrogate pair", doc("\\u-10179?\\u-8704?"), "\U0001F600"},
        {"escaped bytes", doc("\\'93q\\'94 caf\\'e9"), "\u201Cq\u201D caf\u00E9"},
        {"symbols", doc("\\\\\\{\\}\\~\\_\\-x\\\nz"), "\\{}\u00A0\u2011x\nz"},
        {"named characters", doc("\\bullet\\emdash\\endash\\lquote\\rquote\\ldblquote\\rdblquote\\enspace\\emspace\\qmspace"),
         "\u2022\u2014\u2013\u2018\u2019\u201C\u201D\u2002\u2003\u2005"},
        {"tabs, cells, rows, page", doc("a\\tab b\\cell c\\row d\\page e\\line f"), "a\tb\tc\nd\fe\nf", 0, 1},
        {"hidden until v0, plain or the group end", doc("a{\\v b}c\\v d\\v0 e\\v f\\plain g"), "aceg"},
        {"hidden paragraphs do not count", doc("{\\v x\\par}y\\par"), "y\n", 1},
        {"destinations skipped", doc("{\\fonttbl{\\f0\\fcharset0 Times;}}{\\colortbl;\\red0;}{\\stylesheet{\\s0 Normal;}}"
                                     "{\\info{\\title T}}{\\*\\generator W;}{\\header H}{\\pict 00}body"),
         "body"},
        {"field result kept, instruction dropped", doc("{\\field{\\*\\fldinst HYPERLINK}{\\fldrslt link}}"), "link"},
        {"cols 1 and sectd accepted", doc("\\sectd\\cols1 x"), "x"},
        {"style entry with v0", doc("{\\stylesheet{\\s1\\v0 S;}}x"), "x"},
        {"binary in an omitted group", doc("{\\*\\blob\\bin3 a}b}x"), "x"},
        {"128 nested groups", "{\\rtf1" + std::string(127, '{') + "x" + std::string(128, '}'), "x"},
    };
    for (const auto& c : cases) {
        auto got = run(c.input);
        // The result has to be checked before it is dereferenced. A failed assertion here ends the
        // whole test, while the expectations below let later rows run, so every message carries
        // the row's name.
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_EQ(got->paragraphs, c.paragraphs) << c.name;
        EXPECT_EQ(got->explicit_page_breaks, c.breaks) << c.name;
        EXPECT_EQ(got->encoding, std::string(kEncoding)) << c.name;
    }
}

TEST(Rtf, OmissionNotes) {
    // One document triggers all six notes. The starred unknown word is skipped as optional,
    // whereas the same word without the star is refused in the Messages test. The cell gives the
    // tab, the row the line feed, and the field's result r is kept even though the field is noted.
    auto got = run(doc("{\\*\\unknownword x}{\\footnote n}\\intbl a\\cell\\row{\\field{\\fldrslt r}}{\\v h}{\\deleted d}"
                       "{\\info{\\author A}}"));
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->text, "a\t\nr");
    // The sets are compared whole, so an extra note fails as surely as a missing one. The info
    // group is left out of the text without adding a seventh note.
    EXPECT_EQ(got->omissions,
              (std::set<std::string, std::less<>>{std::string(kOmitOptional), std::string(kOmitObjects),
                                                  std::string(kOmitTables), std::string(kOmitFields),
                                                  std::string(kOmitHidden), std::string(kOmitDeleted)}));
}

TEST(Rtf, Messages) {
    struct Case {
        const char* name;
        std::string input;
        Status status;
        std::string message;
    };
    // Damaged marks input that breaks the format, Unsupported marks input that is readable but
    // outside what the extractor handles, and ResourceLimit marks a bound that was passed. The
    // header rows differ on purpose: rtf2 fails the signature, while rtf10 begins with the same
    // bytes as rtf1 and is refused for its parameter. A pending high surrogate is refused both
    // when text follows its fallback and when its group ends. The lone low one, -9216, is 56320 or
    // DC00, hence the dc00 in its message. 40000 is refused because units above the signed 16-bit
    // range are written as negative numbers.
    const Case cases[] = {
        {"signature in capitals", "{\\RTF1 x}", Status::Damaged, std::string(kSignature)},
        {"version 2", "{\\rtf2 x}", Status::Damaged, std::string(kSignature)},
        {"second header in a group", doc("{\\rtf1 x}"), Status::Damaged, std::string(kHeader)},
        {"header with another parameter", "{\\rtf10 x}", Status::Damaged, std::string(kHeader)},
        {"backslash at the end", "{\\rtf1 x\\", Status::Damaged, std::string(kMalformed)},
        {"parameter beyond 32 bits", doc("\\fs99999999999"), Status::Damaged, std::string(kMalformed)},
        {"binary shorter than its count", doc("\\bin10 ab"), Status::Damaged, std::string(kMalformed)},
        {"group after the root", "{\\rtf1 x}{", Status::Damaged, std::string(kAfterRoot)},
        {"129 groups", "{\\rtf1" + std::string(128, '{') + std::string(129, '}'), Status::ResourceLimit,
         std::string(kDepth)},
        {"unbalanced", "{\\rtf1 x}}", Status::Damaged, std::string(kUnbalanced)},
        {"control after the root", "{\\rtf1 x}\\par", Status::Damaged, std::string(kControlOutside)},
        {"binary after the root", "{\\rtf1 x}\\bin1 a", Status::Damaged, std::string(kBinaryOutside)},
        {"visible binary", doc("\\bin2 ab"), Status::Unsupported, std::string(kBinaryBody)},
        {"text after the root", "{\\rtf1 x}a", Status::Damaged, std::string(kTextOutside)},
        {"word longer than 32", doc("\\" + std::string(33, 'a')), Status::ResourceLimit, std::string(kWordLength)},
        {"stray bin", doc("\\bin x"), Status::Damaged, std::string(kBinaryPayload)},
        {"v 2", doc("\\v2 x"), Status::Damaged, std::string(kFlag)},
        {"uc 17", doc("\\uc17 x"), Status::Damaged, std::string(kFallback)},
        {"u without parameter", doc("\\u x"), Status::Damaged, std::string(kCodeUnit)},
        {"u too large", doc("\\u40000 x"), Status::Damaged, std::string(kCodeUnit)},
        {"escaped byte without digits", doc("\\'zz"), Status::Damaged, std::string(kEscapedByte)},
        {"high surrogate then text", doc("\\u-10179?abc"), Status::Damaged, std::string(kUnpaired)},
        {"high surrogate then group end", doc("{\\u-10179?}"), Status::Damaged, std::string(kUnpaired)},
        {"lone low surrogate", doc("\\u-9216?"), Status::Damaged, "unpaired surrogate found: dc00"},
        {"escaped C1 byte", doc("\\'81"), Status::Unsupported, std::string(kControls)},
        {"raw control byte", doc(std::string("a\x01")), Status::Unsupported, std::string(kControls)},
        {"unknown symbol", doc("\\|"), Status::Unsupported, std::string(kSymbol)},
        {"unknown word", doc("\\unknownword x"), Status::Unsupported, std::string(kWord)},
        {"code page 437", "{\\rtf1\\ansi\\ansicpg437 x}", Status::Unsupported, std::string(kAnsi)},
        {"mac", "{\\rtf1\\mac x}", Status::Unsupported, std::string(kAnsi)},
        {"font charset 128 selected", doc("{\\fonttbl{\\f0\\fcharset128 MS;}}\\f0 x"), Status::Unsupported,
         std::string(kCodePage)},
        {"font code page", doc("{\\fonttbl{\\f0\\cpg932 MS;}}"), Status::Unsupported, std::string(kCodePage)},
        {"body code page", doc("\\cpg1252 x"), Status::Unsupported, std::string(kCodePage)},
        {"cols 2", doc("\\cols2 x"), Status::Unsupported, std::string(kColumns)},
        {"sect", doc("\\sect x"), Status::Unsupported, std::string(kLayout)},
        {"page break before", doc("\\pagebb x"), Status::Unsupported, std::string(kLayout)},
        {"style with v", doc("{\\stylesheet{\\s1\\v S;}}"), Status::Unsupported, std::string(kStyles)},
        {"style with v 3", doc("{\\stylesheet{\\s1\\v3 S;}}"), Status::Damaged, std::string(kFlag)},
        {"style with a section", doc("{\\stylesheet{\\s1\\sbkpage S;}}"), Status::Unsupported, std::string(kStyles)},
        {"never closed", "{\\rtf1 x", Status::Damaged, std::string(kTruncated)},
    };
    for (const auto& c : cases) {
        auto got = run(c.input);
        ASSERT_FALSE(got.ok()) << c.name;
        // Status and message are compared together, so a row also fails when the right status
        // comes from a different rule.
        EXPECT_EQ(got.error(), (xlsx::Error{c.status, c.message})) << c.name;
    }
}

// The head of a file as LibreOffice writes it: its font table always lists
// Symbol (font 1) with the symbol character set, and the default font is 3.
std::string libreoffice(const std::string& deff, const std::string& body) {
    // deff is spliced in as the default font number, and the body lands in an inner group after
    // font 3 has been selected. Line feeds between the pieces are source layout only; the one line
    // feed expected at the end of the text comes from the closing par.
    return "{\\rtf1\\ansi\\deff" + deff + "\\adeflang1025\n"
           "{\\fonttbl{\\f0\\froman\\fprq2\\fcharset0 Times New Roman;}{\\f1\\froman\\fprq2\\fcharset2 Symbol;}"
           "{\\f2\\fswiss\\fprq2\\fcharset0 Arial;}{\\f3\\froman\\fprq2\\fcharset0 Liberation Serif{\\*\\falt Times New Roman};}"
           "{\\f4\\fswiss\\fprq2\\fcharset0 Liberation Sans{\\*\\falt Arial};}{\\f5\\fnil\\fprq2\\fcharset0 Noto Sans CJK SC;}}\n"
           "{\\colortbl;\\red0\\green0\\blue0;\\red0\\green0\\blue255;}\n"
           "{\\stylesheet{\\s0\\snext0\\rtlch\\af5\\afs24\\alang1081 \\ltrch\\lang1033\\langfe2052\\hich\\af3\\loch"
           "\\nowidctlpar\\hyphpar0\\ltrpar\\cf0\\f3\\fs24\\lang1033\\kerning1\\dbch\\af5\\langfe2052 Normal;}\n"
           "{\\s15\\sbasedon0\\snext16\\rtlch\\af5\\afs28 \\ltrch\\hich\\af4\\loch\\sb240\\sa120\\keepn\\f4\\fs28 Heading;}\n"
           "}{\\*\\generator LibreOffice/7.4.7.2$Linux_X86_64 LibreOffice_project/40$Build-2}{\\info{\\creatim\\yr0\\mo0"
           "\\dy0\\hr0\\min0}}{\\*\\userprops}\n"
           "\\pard\\plain \\s0\\rtlch\\af5\\afs24\\alang1081 \\ltrch\\lang1033\\langfe2052\\hich\\af3\\loch\\nowidctlpar"
           "\\hyphpar0\\ltrpar\\cf0\\f3\\fs24\\lang1033\\kerning1\\dbch\\af5\\langfe2052\\ql\\ltrpar{\\loch\n" +
           body + "}\n\\par }";
}

TEST(Rtf, FontCharacterSets) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<std::string> text;  // none: refused for its font code page
    };
    // Declaring a font with a foreign character set is harmless until the font is used. Being the
    // default counts as use: with deff 1 the document is refused although font 3 is selected
    // before the words. The default is also checked when deff comes after the font table.
    // Selecting font 1 inside a skipped list label does not count, so that row keeps its text. A
    // character set given before any font number is refused outright, as there is no font whose
    // use could decide it.
    const Case cases[] = {
        {"Symbol declared, never selected", libreoffice("3", "Plain words"), "Plain words\n"},
        {"Symbol selected", libreoffice("3", "Plain {\\loch\\f1 \\'b7} words"), std::nullopt},
        {"Symbol the default font", libreoffice("1", "Plain words"), std::nullopt},
        {"Symbol in a list label only", libreoffice("3", "{\\listtext\\pard\\plain \\f1 \\'b7\\tab}Item"), "Item\n"},
        {"flat table, other font selected",
         doc("{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;\\f1\\fnil\\fcharset128 Hiragino Mincho;}\\f0 x"), "x"},
        {"flat table, that font selected",
         doc("{\\fonttbl\\f0\\fswiss\\fcharset0 Helvetica;\\f1\\fnil\\fcharset128 Hiragino Mincho;}\\f1 x"),
         std::nullopt},
        {"default font named after its table", doc("{\\fonttbl{\\f0\\fcharset128 MS;}}\\deff0 x"), std::nullopt},
        {"character set of no font number", doc("{\\fonttbl{\\fcharset128 MS;}}x"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = run(c.input);
        // A row without text expects a refusal, and it has to be the code page error. There is no
        // body to compare after that, so the loop moves on.
        if (!c.text) {
            ASSERT_FALSE(got.ok()) << c.name;
            EXPECT_EQ(got.error(), (xlsx::Error{Status::Unsupported, std::string(kCodePage)})) << c.name;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
        EXPECT_EQ(got->text, *c.text) << c.name;
    }
}

TEST(Rtf, Tokens) {
    // The single space after the parameter belongs to the control word and is consumed, so the
    // rest starts at the next letter.
    auto word = next_token("\\fs-24 rest");
    ASSERT_TRUE(word);
    EXPECT_EQ(word->token.kind, Token::Kind::Word);
    EXPECT_EQ(word->token.bytes, "fs");
    EXPECT_EQ(word->token.parameter, -24);
    EXPECT_EQ(word->rest, "rest");
    // A hyphen counts as a sign only when a digit follows it. Here it stays in the rest as
    // ordinary text and the word has no parameter.
    auto minus = next_token("\\b-x");
    EXPECT_FALSE(minus->token.parameter);
    EXPECT_EQ(minus->rest, "-x");
    // The count covers the bytes after the delimiting space, and the token carries them raw, so
    // these braces never open or close a group.
    auto bin = next_token("\\bin2 {}x");
    EXPECT_EQ(bin->token.kind, Token::Kind::Binary);
    EXPECT_EQ(bin->token.bytes, "{}");
    // The rest is still x, which shows that a line break is taken as a token of its own and not
    // skipped on the way to the text.
    EXPECT_EQ(next_token("\r\nx")->rest, "x");
    EXPECT_EQ(next_token("ab\\c")->token.bytes, "ab");
    // Bad hex digits still give a token, only without a parameter; extract then reports them with
    // the escaped byte message. An overflowing number is different: it gives no token at all, and
    // extract calls that malformed.
    EXPECT_EQ(next_token("\\'9g")->token.parameter, std::nullopt);
    EXPECT_EQ(next_token("\\fs-2147483648")->token.parameter, INT32_MIN);
    EXPECT_FALSE(next_token("\\fs2147483648"));
    EXPECT_TRUE(formatting("pard"));
    EXPECT_TRUE(formatting("clcfpat"));
    // par ends a paragraph and so affects the text, which keeps it out of the formatting words
    // although pard is one of them.
    EXPECT_FALSE(formatting("par"));
}

TEST(Rtf, Bounds) {
    testing::TempDir dir;
    // Exactly 4 MiB is read (padding in an omitted destination), one byte more is refused.
    const std::string head = "{\\rtf1{\\*\\pad ";
    // The tail closes the padded group, adds the single visible x and closes the root. The padding
    // sits in an omitted group so that it fills the file without adding to the body text.
    const std::string tail = "}x}";
    std::string small = head + std::string(kFileLimit - head.size() - tail.size(), ' ') + tail;
    ASSERT_EQ(small.size(), kFileLimit);
    auto ok = read(dir.write("small.rtf", small), free_work());
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok->text, "x");
    // White space after the root is accepted in itself, so the extra space can only be refused for
    // the file's size.
    EXPECT_EQ(read(dir.write("big.rtf", small + " "), free_work()).error(),
              (xlsx::Error{Status::ResourceLimit, std::string(kFileSize)}));
    EXPECT_EQ(read(dir.path() / "missing.rtf", free_work()).error().status, Status::Inaccessible);

    auto with_words = [](int n) {
        std::string t = "{\\rtf1";
        for (int i = 0; i < n; ++i) t += "\\b";
        return t + "}";
    };
    // The opening brace, the rtf1 word and the closing brace are the three tokens besides the
    // repeated words. Taking off 2 instead of 3 therefore gives 262,145 tokens, one over the
    // limit.
    EXPECT_TRUE(run(with_words(262144 - 3)).ok());  // 262,144 tokens in all
    EXPECT_EQ(run(with_words(262144 - 2)).error(), (xlsx::Error{Status::ResourceLimit, std::string(kTokens)}));

    // The space after rtf1 is a delimiter and does not count towards the body, so the text is
    // exactly at the limit here and the added y goes one past it.
    EXPECT_EQ(run("{\\rtf1 " + std::string(kBodyLimit, 'x') + "}")->text.size(), kBodyLimit);
    EXPECT_EQ(run("{\\rtf1 " + std::string(kBodyLimit, 'x') + "y}").error(),
              (xlsx::Error{Status::ResourceLimit, std::string(kBodySize)}));

    control::ScanControl scan("stop");
    auto stopping = testing::without_deadline(scan);
    // The stop is set on scan after the work control was made from it, so scan has to be a named
    // object that outlives the call. The error has the status Damaged, and the cancellation shows
    // only in its message.
    testing::stop_after_checks(scan, 3, Status::Cancelled);
    EXPECT_EQ(extract(doc("a b c d e"), stopping).error(),
              (xlsx::Error{Status::Damaged, "Document work stopped: Cancelled"}));
}

TEST(Rtf, ThroughTheEntry) {
    testing::TempDir dir;
    auto path = dir.write("a.rtf", doc("One\\par Two\\par{\\header H}"));
    // The qualified name matters: a plain read in this namespace is the RTF reader used in the
    // Bounds test, while this is the general entry that has to report the format itself.
    auto got = office::read(path, free_work(), pages::TextProfile{});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->count.method_version, office::kVersionProfile);
    EXPECT_EQ(*got->count.profile.get("format")->as_string(), "RTF");
    EXPECT_EQ(*got->count.supporting.get("encoding")->as_string(), kEncoding);
    EXPECT_EQ(got->count.supporting.get("paragraphs")->as_u64(), 2u);
    EXPECT_EQ(got->count.limitations.back(), office::kLimitRtf);
    // The skipped header surfaces as a warning with the same note that extract lists among its
    // omissions, and it adds nothing to the two paragraphs counted above.
    EXPECT_EQ(got->warnings, std::vector<std::string>{std::string(kOmitObjects)});
}

}  // namespace
}  // namespace quillmere::office::rtf
