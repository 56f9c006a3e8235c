// The DOC route of the native input gate on documents built in the test:
// the admitted document, then one mutation per rule with the whole verdict
// compared.
#include "doc_native.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "office_art_input.h"
#include "support/byte_order.h"
#include "support/doc_native_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/native_input.h"

namespace quillmere::office::doc::native {
namespace {

using scan::Status;
using testing::NativeDoc;

// The ScanControl is a temporary, so nobody keeps a handle to cancel this work. Tests of
// cancellation therefore build a named ScanControl of their own and call cancel on it.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("doc")); }

// Reinterprets the characters of a string as bytes, taking its pointer and size without touching
// the contents. The callers pass named strings, which keeps the pointer valid for as long as the
// result is in use.
Bytes span_of(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Flattens a result to one string, "admitted" or "status: message", so that one comparison covers
// both the status and the exact text. A missing compound header, for example, reads "Damaged: Not
// a compound file".
std::string verdict(const xlsx::Result<void>& result) {
    if (result) return "admitted";
    return std::string(scan::status_name(result.error().status)) + ": " + result.error().message;
}

// The leading "Unsupported: " is 13 characters long. The record test below cuts it off with
// substr(13), because there it compares bare messages without a status.
std::string doc_refused(std::string_view reason) { return "Unsupported: Native DOC input unavailable: " + std::string(reason); }
// Same shape with the wording of the wider Office gate. The colour map and drawing label cases
// expect this prefix although the input is a DOC.
std::string refused(std::string_view reason) { return "Unsupported: Native Office input unavailable: " + std::string(reason); }

// GoogleTest makes a new fixture object for each test, so the directory and the work control are
// shared by the cases of one table but not between tests.
class DocNative : public ::testing::Test {
protected:
    // Goes through the general gate by path, not straight to the DOC check, so a verdict also
    // covers how the gate passes a .doc file on. Cases in one table write to the same default
    // name, one after the other.
    std::string check_file(const std::string& bytes, const std::string& name = "t.doc") {
        return verdict(xlsx::native_input::check(dir.write(name, bytes), false, work));
    }
    std::string check_doc(const NativeDoc& doc) { return check_file(doc.file()); }

    testing::TempDir dir;
    // Used for every check made through the helpers above. A test that needs a stopped control
    // passes its own to the check directly.
    control::WorkControl work = free_work();
};

// Pins both variants of the builder's document as admitted. Every mutation table below depends on
// this: a refusal there can be put down to the one change only if the unchanged document passes.
// The last document swaps the text alone and leaves the Data stream in place.
TEST_F(DocNative, AdmitsThePassiveDocument) {
    EXPECT_EQ(check_doc(testing::native_doc(false)), "admitted");
    EXPECT_EQ(check_doc(testing::native_doc(true)), "admitted");
    NativeDoc doc = testing::native_doc(false);
    testing::native_text(doc.plan, "Hello \x08\r", {}, {});
    EXPECT_EQ(check_doc(doc), doc_refused("unclassified story control character"));
}


// Word for Windows 1.x and 2.0 wrote no compound file; other files under
// the extension keep the compound-file reader's verdict.
TEST_F(DocNative, EarlierWordVersions) {
    // The four leading bytes are enough for the special message, since the remaining 1020 of the
    // 1024 bytes are zeros.
    std::string word2("\xDB\xA5\x2D\x00", 4);
    word2.resize(1024, '\0');
    EXPECT_EQ(check_file(word2), "Unsupported: Word for Windows 2.0 and earlier documents are unavailable");
    EXPECT_EQ(check_file("Plain text saved as .doc\r\n"), "Damaged: Not a compound file");
}

// One change to the admitted document and the verdict it gets.
struct Case {
    // Printed when the comparison fails. It is the only way to tell which row of a table went
    // wrong.
    const char* name;
    // Receives a freshly built document and edits it in place, before any bytes are produced. It
    // may also replace the whole document.
    std::function<void(NativeDoc&)> change;
    // The complete text from verdict, including the status, so rewording a message in the checker
    // breaks the rows that quote it.
    std::string expected;
};

// Declared ahead because the tables above the definition already call it. The check comes in as a
// function since check_doc is a protected member: a lambda written inside a TEST_F body may call
// it, while this free function may not.
void run_cases(DocNative& suite, const std::vector<Case>& cases, std::function<std::string(const NativeDoc&)> check);

// Type bytes given to the field index, one for each field begin. The checker compares them with
// the type it derives from the instruction, so a row with the wrong constant gets the "cached
// field type disagrees" refusal.
constexpr std::uint8_t kPage = 0x21, kHyperlink = 0x58, kToc = 0x0D, kPageRef = 0x25, kDate = 0x1F;

// The story `text` with its runs, the Data stream kept.
auto text_of(std::string text, std::vector<std::uint8_t> types = {}, std::vector<testing::NativePicture> pictures = {}) {
    // The arguments are moved into the returned lambda, which then owns them. A case can thus be
    // stored in the table and run after the call that built it has ended. The captures are not
    // modified, so it could run more than once.
    return [text = std::move(text), types = std::move(types), pictures = std::move(pictures)](NativeDoc& d) {
        testing::native_text(d.plan, text, types, pictures);
        // The picture and hyperlink records belong to the replaced text, and leftover nonzero
        // bytes that no character refers to would be refused. A case that needs Data has to set
        // both members again after calling this, as the shared picture record case does.
        d.data.clear();
        d.has_data = false;
    };
}

// A story with one field of `instruction`, typed `type`.
auto field(std::string instruction, std::uint8_t type) {
    // Wraps the instruction between begin 0x13 and separator 0x14, then adds the result "x" and
    // end 0x15. field(" PAGE ", kPage) gives "A ", 0x13, " PAGE ", 0x14, "x", 0x15, " b" and a
    // paragraph mark.
    return text_of("A \x13" + instruction + "\x14x\x15 b\r", {type});
}

// Lets a table row describe a storage and its contents in a single expression, which the push_back
// calls need.
testing::CfbNode storage_with(std::string_view name, std::vector<testing::CfbNode> children) {
    testing::CfbNode node = testing::CfbNode::storage(name);
    node.children = std::move(children);
    return node;
}

// Rules on the compound directory: which root classes, storages and stream names pass. The rows
// with an admitted neighbour show what tips the verdict, for instance an ObjectPool that passes
// while empty and is refused once it has a child or a class.
TEST_F(DocNative, Directory) {
    using testing::CfbNode;
    const testing::Clsid word = {0x06, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
    // One byte is set and the others are zero, which makes it differ from `word` in its very first
    // byte.
    const testing::Clsid other = {1};
    // The lambdas capture the two class values by reference. That is sound because run_cases calls
    // them before this function returns.
    const std::vector<Case> cases = {
        {"word root class", [&](NativeDoc& d) { d.root_class = word; }, "admitted"},
        {"other root class", [&](NativeDoc& d) { d.root_class = other; }, doc_refused("non-Word compound root class")},
        {"empty object pool", [](NativeDoc& d) { d.extra.push_back(CfbNode::storage("ObjectPool")); }, "admitted"},
        {"populated object pool",
         [](NativeDoc& d) { d.extra.push_back(storage_with("ObjectPool", {CfbNode::storage("_1234")})); },
         doc_refused("opaque compound storage /ObjectPool/_1234")},
        {"word stream in object pool",
         [](NativeDoc& d) { d.extra.push_back(storage_with("ObjectPool", {CfbNode::stream("Data", "x")})); },
         doc_refused("nested compound payload, including populated ObjectPool")},
        {"object pool stream", [](NativeDoc& d) { d.extra.push_back(CfbNode::stream("ObjectPool", "")); },
         doc_refused("opaque or active compound stream /ObjectPool")},
        {"object pool with class",
         [&](NativeDoc& d) {
             // The storage stays empty, so its class id is the one thing that separates this row
             // from the admitted empty pool.
             d.extra.push_back(CfbNode::storage("ObjectPool"));
             d.extra.back().clsid = other;
         },
         doc_refused("opaque compound storage /ObjectPool")},
        {"macro storage", [](NativeDoc& d) { d.extra.push_back(storage_with("Macros", {CfbNode::stream("VBA", "x")})); },
         doc_refused("opaque compound storage /Macros")},
        {"data in other case",
         [](NativeDoc& d) {
             // Turns off the stream the builder would write as "Data", so the same bytes exist
             // under the upper-case name alone. The refusal shows that the name is matched with
             // regard to case.
             d.has_data = false;
             d.extra.push_back(CfbNode::stream("DATA", d.data));
         },
         doc_refused("opaque or active compound stream /DATA")},
        {"encrypted package", [](NativeDoc& d) { d.extra.push_back(CfbNode::stream("encryptedPACKAGE", "x")); },
         "PasswordRequired: DOC encrypted package"},
        {"encryption info", [](NativeDoc& d) { d.extra.push_back(CfbNode::stream("EncryptionInfo", "x")); },
         "PasswordRequired: DOC encrypted package"},
        {"summary streams",
         [](NativeDoc& d) {
             // The contents are arbitrary text and the document still passes, so these two streams
             // are accepted by name without being parsed as property sets.
             d.extra.push_back(CfbNode::stream("\x05SummaryInformation", "anything"));
             // The literal is split because D is a hexadecimal digit: written in one piece, the
             // escape would swallow it. "\x05SummaryInformation" needs no split, as S is not such
             // a digit.
             d.extra.push_back(CfbNode::stream("\x05" "DocumentSummaryInformation", "anything"));
         },
         "admitted"},
        {"both table streams", [](NativeDoc& d) { d.extra.push_back(CfbNode::stream("0Table", "")); },
         doc_refused("unselected additional table stream")},
        {"no data stream",
         [](NativeDoc& d) { d.has_data = false; }, "Damaged: DOC data characters without a Data stream"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Two side structures with strict contents. One factory starts from a valid CompObj stream and
// damages a few bytes; the other writes a whole associated-strings table with a single string
// filled in.
TEST_F(DocNative, CompObjAndAssociatedStrings) {
    auto compobj = [](std::function<void(std::string&)> edit) {
        return [edit](NativeDoc& d) {
            std::string bytes = testing::doc_compobj();
            edit(bytes);
            // Assigns the list instead of appending, so the edited stream is the only extra one
            // and cannot meet a second stream of the same name. The split literal keeps the C of
            // the name out of the hexadecimal escape.
            d.extra = {testing::CfbNode::stream("\x01" "CompObj", bytes)};
        };
    };
    auto assoc = [](std::size_t index, std::u16string text) {
        return [index, text](NativeDoc& d) {
            // Header of six bytes: the marker FF FF, the count 0x0012 for 18 strings, and an extra
            // size of zero. The explicit length is needed because the literal contains zero bytes.
            std::string out("\xFF\xFF\x12\x00\x00\x00", 6);
            for (std::size_t i = 0; i < 18; ++i) {
                const std::u16string s = i == index ? text : u"";
                // Each string is a two-byte count of UTF-16 units followed by the units, with no
                // terminator. assoc(2, u"Title") gives 6 header bytes, 18 counts of 2 bytes and 10
                // bytes of text, 52 in all.
                testing::append_le(out, s.size(), 2);
                for (char16_t u : s) testing::append_le(out, u, 2);
            }
            d.plan.tables[32] = out;
        };
    };
    // The edits near the end of CompObj use offsets counted from its size, so they depend on the
    // builder keeping the length of that tail. At index 17 one character gets the
    // write-reservation refusal and 16 get the limit error, which means the length is judged
    // first. The count row has a header for 17 strings and no strings at all, and the count is
    // what gets reported.
    const std::vector<Case> cases = {
        {"compobj class", compobj([](std::string& b) { b[12] = 7; }), doc_refused("non-Word CompObj class")},
        {"compobj prog id", compobj([](std::string& b) { b[b.size() - 18] = '9'; }),
         doc_refused("non-Word CompObj clipboard format or ProgID")},
        {"compobj trailing", compobj([](std::string& b) { b += "x"; }),
         doc_refused("CompObj Unicode extensions or trailing payload")},
        {"compobj unicode marker", compobj([](std::string& b) { b[b.size() - 16] = 0; }),
         doc_refused("CompObj Unicode extensions or trailing payload")},
        {"compobj string framing", compobj([](std::string& b) { b[32] = 'x'; b[33] = 0; }),
         "Damaged: DOC CompObj string framing"},
        {"compobj short", compobj([](std::string& b) { b.resize(20); }),
         "Damaged: DOC structure exceeds its original extent"},
        {"title", assoc(2, u"Title"), "admitted"},
        {"template", assoc(1, u"Normal.dot"),
         doc_refused("template, mail-merge or write-reservation string at SttbfAssoc index 1")},
        {"mail merge data", assoc(8, u"x"),
         doc_refused("template, mail-merge or write-reservation string at SttbfAssoc index 8")},
        {"write reservation", assoc(17, u"x"),
         doc_refused("template, mail-merge or write-reservation string at SttbfAssoc index 17")},
        {"string limit", assoc(17, std::u16string(16, u'x')), "Damaged: DOC SttbfAssoc string exceeds its defined limit"},
        {"surrogate", assoc(3, u"\xDC00"), "Damaged: unpaired surrogate found: dc00"},
        {"count", [](NativeDoc& d) { d.plan.tables[32] = std::string("\xFF\xFF\x11\x00\x00\x00", 6); },
         "Damaged: DOC SttbfAssoc requires 18 Unicode strings without extras"},
        {"trailing", [](NativeDoc& d) { d.plan.tables[32] = testing::doc_sttbf_assoc() + "xx"; },
         "Damaged: DOC SttbfAssoc trailing bytes"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Rules on the file information block: its flags, the story lengths and the tables it points to.
TEST_F(DocNative, FibRules) {
    // Fills one table slot with raw bytes. The index is the number that appears in refusals such
    // as "FIB table 7".
    auto pair = [](std::size_t index, std::string bytes) {
        return [index, bytes](NativeDoc& d) { d.plan.tables[index] = bytes; };
    };
    // The two flag values share 0x1200 and add one bit each, 0x0001 and 0x0800. A story of
    // 16777216 characters plus the main text passes 16 MiB, and that limit is reported ahead of
    // the missing piece coverage. Slot 87 takes two large plain numbers without complaint, whereas
    // slot 8 is held to the table stream, so the same sort of value is damage there.
    const std::vector<Case> cases = {
        {"template", [](NativeDoc& d) { d.plan.fib.flags = 0x1201; }, doc_refused("document template or write reservation")},
        {"write reservation", [](NativeDoc& d) { d.plan.fib.flags = 0x1A00; },
         doc_refused("document template or write reservation")},
        {"macro story", [](NativeDoc& d) { d.plan.fib.stories[2] = 1; }, doc_refused("macro story ccpMcr")},
        {"footnotes beyond the piece table", [](NativeDoc& d) { d.plan.fib.stories[0] = 5; },
         "Damaged: DOC original piece table does not cover the complete stories"},
        {"header text boxes beyond the piece table", [](NativeDoc& d) { d.plan.fib.stories[6] = 5; },
         "Damaged: DOC original piece table does not cover the complete stories"},
        {"all stories", [](NativeDoc& d) { d.plan.fib.stories[1] = 16777216; }, "ResourceLimit: DOC all-story character limit: 16 MiB"},
        {"commands", pair(24, std::string("\xFF\x40", 2)), "admitted"},
        {"command customizations", pair(24, std::string("\xFF\x40\x00", 3)), doc_refused("command or toolbar customizations")},
        {"glossary", pair(7, "x"), doc_refused("active or unclassified FIB table 7")},
        {"printer settings", pair(9, "x"), doc_refused("active or unclassified FIB table 9")},
        {"routing slip", pair(35, "x"), doc_refused("active or unclassified FIB table 35")},
        {"form fields", pair(25, "x"), doc_refused("active or unclassified FIB table 25")},
        {"spelling state", pair(55, "x"), "admitted"},
        {"modification time", [](NativeDoc& d) { d.plan.fib.pairs[87] = {0x12345678, 0x9ABCDEF0}; }, "admitted"},
        {"floating drawings", pair(40, std::string(16, '\0')),
         doc_refused("OfficeArt drawings and shape properties remain unclassified")},
        {"table past the stream", [](NativeDoc& d) { d.plan.fib.pairs[8] = {0, 0x7FFFFFFF}; },
         "Damaged: DOC structure exceeds its original extent"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// A main text with a footnote reference and its note, as Word frames it.
void with_footnote(NativeDoc& d) {
    // The reference character 0x02 stands in the main text and again at the start of the note. The
    // main text is set first and the note added to the same plan afterwards, the order used
    // wherever these story helpers are combined.
    testing::native_text(d.plan, "A sentence with a note\x02.\r", {}, {});
    // The new text has no picture or link, so the records of the admitted document would be left
    // unreferenced.
    d.data.clear();
    d.has_data = false;
    testing::native_footnote(d.plan, "\x02 The note.\r");
}

// A body and a footer (`footer` with its paragraph mark) of one page field.
void with_footer(NativeDoc& d, const std::string& footer = "Page \x13 PAGE \x14" "1\x15\r") {
    testing::native_text(d.plan, "Body text.\r", {}, {});
    d.data.clear();
    d.has_data = false;
    // The type list holds one entry, so a footer passed in by a caller must contain exactly one
    // field for its index to match.
    testing::native_footer(d.plan, footer, {kPage});
}

// Text beyond the main story: notes and footers have field indexes and lengths of their own, and
// all the stories together must account for the piece table.
TEST_F(DocNative, SubsidiaryStories) {
    const std::vector<Case> cases = {
        {"footnote", with_footnote, "admitted"},
        {"footer with a page field", [](NativeDoc& d) { with_footer(d); }, "admitted"},
        {"footnote and footer",
         [](NativeDoc& d) {
             // Calls the footer writer directly, because with_footer would replace the main text
             // and with it the footnote reference.
             with_footnote(d);
             testing::native_footer(d.plan, "Page \x13 PAGE \x14" "1\x15\r", {kPage});
         },
         "admitted"},
        {"endnote with a field in its result",
         [](NativeDoc& d) {
             with_footnote(d);
             // The footnote from with_footnote stays, so this document has both kinds of note, and
             // the field sits in the endnote alone.
             testing::native_story(d.plan, testing::DocStory::Endnotes,
                                   "\x02 See page \x13 PAGE \x14" "1\x15.\r\r", {kPage});
         },
         "admitted"},
        {"footer with a linked picture",
         [](NativeDoc& d) {
             testing::native_text(d.plan, "Body text.\r", {}, {});
             // The Data stream is replaced by a single hyperlink record. It therefore starts at
             // offset 0, which is the location given to the picture character below, together with
             // its data flag.
             d.data = testing::doc_hyperlink_record(testing::doc_hfd(u"https://example.org/", u"Example"));
             testing::native_footer(d.plan, "See \x13 HYPERLINK \"https://example.org/\" \x01\x14" "Example\x15.\r",
                                    {kHyperlink}, {{0, true}});
         },
         "admitted"},
        {"footer field judged in its story",
         [](NativeDoc& d) { with_footer(d, "Page \x13 PAGE \\* Arabic \x14" "1\x15\r"); },
         doc_refused("field PAGE")},
        {"footer field without the header field index",
         [](NativeDoc& d) {
             with_footer(d);
             // Table 17 is the field index of the header story. Without it the field characters of
             // the footer remain in the text with nothing that lists them.
             d.plan.tables.erase(17);
         },
         "Damaged: DOC unindexed field characters"},
        {"footer field listed in the main field index",
         [](NativeDoc& d) {
             with_footer(d);
             // Table 16 belongs to the main story, and "Body text." has no field characters, so
             // the copied entries cannot match it. The at call throws if the footer index is
             // absent, instead of silently copying an empty one.
             d.plan.tables[16] = d.plan.tables.at(17);
         },
         "Damaged: DOC Plcfld does not cover every field character"},
        {"a unit other than a paragraph mark after the stories",
         [](NativeDoc& d) {
             with_footnote(d);
             // The patch works on the finished image, so lengths and tables still agree. The byte
             // before text_end is the final paragraph mark that follows all the counted stories.
             d.patch = [](testing::DocImage& image) { image.main[image.text_end - 1] = 'x'; };
         },
         "Damaged: DOC unexplained text after complete stories"},
        {"stories counted short of the piece table",
         [](NativeDoc& d) {
             with_footnote(d);
             // One character fewer than the pieces cover gives the same error as five too many in
             // the FIB table, so the coverage has to be exact, not just sufficient.
             d.plan.fib.stories[0] -= 1;
         },
         "Damaged: DOC original piece table does not cover the complete stories"},
        {"main text counted beyond the piece table",
         [](NativeDoc& d) {
             with_footnote(d);
             // The main text has 25 characters and the note 12, so 100 lies beyond both together.
             // The error names the main body, which shows that it is tested before the total over
             // all stories.
             d.plan.fib.ccp_text = 100;
         },
         "Damaged: DOC original piece table does not cover the complete main body"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Which characters a story may hold. The rows with plain bytes use text_of, and the surrogate rows
// need a UTF-16 piece built by hand.
TEST_F(DocNative, StoryText) {
    NativeDoc wide = testing::native_doc(false);
    // Bytes 0x81 and 0x8D have no assignment in code page 1252 and are admitted all the same. The
    // null row passes an explicit length, since a plain literal would end at the zero. "cell" is a
    // separate literal because its c would extend the escape for 0x0C.
    const std::vector<Case> cases = {
        {"cp1252 quotes", text_of("\x93quoted\x94 \x81\x8d\r"), "admitted"},
        {"controls", text_of("tab\tline\x0bpage\x0c" "cell\x07\x05\x02\r"), "admitted"},
        {"drawn object", text_of("a\x08\r"), doc_refused("unclassified story control character")},
        {"null", text_of(std::string("a\0\r", 3)), doc_refused("unclassified story control character")},
        {"line feed", text_of("a\nb\r"), doc_refused("unclassified story control character")},
        {"lone low surrogate",
         [](NativeDoc& d) {
             d.plan.pieces = {testing::DocPiece::utf16(u"a\xDC00\r")};
             // The character runs were laid out for the replaced text and would no longer fit it.
             d.plan.chpx.reset();
             d.has_data = false;
         },
         "Damaged: unpaired surrogate found: dc00"},
        {"surrogate pair",
         [](NativeDoc& d) {
             d.plan.pieces = {testing::DocPiece::utf16(u"a\U0001F600\r")};
             d.plan.chpx.reset();
             // The index of the replaced text lists fields that this text lacks, so it must go for
             // the document to pass. The lone surrogate row above can leave it in place because
             // the bad unit is reported first.
             d.plan.tables.erase(16);
             d.has_data = false;
         },
         "admitted"},
        {"unexplained picture character", text_of("a\x01\r"),
         "Damaged: DOC data characters without a Data stream"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Field grammar, nesting and the index that must mirror it. Most rows vary the instruction of one
// field; the last ones take a correct field and damage its index.
TEST_F(DocNative, Fields) {
    std::string nested = "A ";
    std::string closing;
    std::vector<std::uint8_t> types;
    // Opens 32 fields, each inside the result of the one before, and collects 32 end characters.
    // Text, closing marks and types grow together so that the index has one type for each begin.
    for (int i = 0; i < 32; ++i) {
        nested += "\x13 PAGE \x14";
        closing += "\x15";
        types.push_back(kPage);
    }
    // Puts one more field around the nested text, which raises the depth from 32 to 33, the first
    // value over the limit.
    std::string too_deep = "A \x13 PAGE \x14" + nested + closing + "\x15\r";
    std::vector<std::uint8_t> deeper = types;
    deeper.push_back(kPage);
    // " PAGE" has 5 characters, so 4091 spaces make an instruction of exactly 4096 and one more
    // space exceeds the limit. Field codes are accepted in lower case, as numpages shows, but
    // MERGEFORMAT is not. A paragraph mark or tab separates arguments, while 0x0B counts as a
    // forbidden control.
    const std::vector<Case> cases = {
        {"page", field(" PAGE ", kPage), "admitted"},
        {"page merge format", field(" PAGE \\* MERGEFORMAT ", kPage), "admitted"},
        {"page lower merge format", field(" PAGE \\* mergeformat ", kPage), doc_refused("field PAGE")},
        {"numpages", field(" numpages ", 0x1A), "admitted"},
        {"date", field(" DATE \\@ \"M/d/yyyy\" ", kDate), "admitted"},
        {"date other format", field(" DATE \\@ \"d/M/yyyy\" ", kDate), doc_refused("field DATE")},
        {"time", field(" TIME \\@ \"h:mm AM/PM\" ", 0x20), "admitted"},
        {"type disagrees", field(" HYPERLINK \"https://example.org/\" ", kPage),
         doc_refused("cached field type disagrees with validated instructions")},
        {"empty instruction", text_of("A \x13\x15\r", {kPage}),
         doc_refused("cached field type disagrees with validated instructions")},
        {"unknown code", field(" INCLUDETEXT \"x.doc\" ", 0x44),
         doc_refused("cached field type disagrees with validated instructions")},
        {"no separator", text_of("A \x13 PAGE \x15\r", {kPage}), "admitted"},
        {"hyperlink web", field(" HYPERLINK \"https://example.org/a\" ", kHyperlink), "admitted"},
        {"hyperlink mail", field(" HYPERLINK \"mailto:someone@example.org\" ", kHyperlink), "admitted"},
        {"hyperlink bookmark", field(" HYPERLINK \\l \"_Toc1\" ", kHyperlink), "admitted"},
        {"hyperlink file", field(" HYPERLINK \"file:///c:/x.exe\" ", kHyperlink), doc_refused("field HYPERLINK")},
        {"pageref", field(" PAGEREF _Toc1 \\h ", kPageRef), "admitted"},
        {"pageref switch", field(" PAGEREF _Toc1 \\p ", kPageRef), doc_refused("field PAGEREF")},
        {"toc", field(" TOC \\o \"1-3\" \\h \\z ", kToc), "admitted"},
        {"toc styles", field(" TOC \\t \"Heading 1,1,Title,2\" ", kToc), "admitted"},
        {"toc styles spaced", field(" TOC \\t \"Heading 1, 1\" ", kToc), doc_refused("TOC style map")},
        {"toc repeated", field(" TOC \\h \\h ", kToc), doc_refused("repeated TOC switch")},
        {"toc range", field(" TOC \\o \"3-1\" ", kToc), doc_refused("TOC outline range")},
        {"toc missing range", field(" TOC \\o ", kToc), "Damaged: DOC missing TOC outline range"},
        {"toc missing styles", field(" TOC \\t ", kToc), "Damaged: DOC missing TOC styles"},
        {"toc destination", field(" TOC \\f ", kToc), doc_refused("TOC destination or unknown switch")},
        {"quote then letter", field(" HYPERLINK \"https://example.org/\"x ", kHyperlink),
         "Damaged: DOC field quoting is ambiguous"},
        {"open quote", field(" HYPERLINK \"https://example.org/ ", kHyperlink), "Damaged: DOC field quoting is ambiguous"},
        {"line break argument", field(" PAGE\x0b\\* MERGEFORMAT ", kPage),
         doc_refused("empty or control-bearing field argument")},
        {"paragraph mark separates", field(" PAGE\r\\*\tMERGEFORMAT ", kPage), "admitted"},
        {"nested in result", text_of("A \x13 PAGE \x14\x13 PAGE \x14" "1\x15\x15\r", {kPage, kPage}), "admitted"},
        {"nested in instruction", text_of("A \x13 PAGE \x13 PAGE \x15\x15\r", {kPage, kPage}),
         doc_refused("nested field instructions")},
        {"nesting 32", text_of(nested + closing + "\r", types), "admitted"},
        {"nesting 33", text_of(too_deep, deeper), "ResourceLimit: DOC field nesting limit: 32"},
        {"instruction 4096", field(" PAGE" + std::string(4091, ' '), kPage), "admitted"},
        {"instruction 4097", field(" PAGE" + std::string(4092, ' '), kPage), "ResourceLimit: DOC field instruction limit: 4096"},
        {"unterminated", text_of("A \x13 PAGE \x14x\r", {kPage}), "Damaged: DOC unterminated field"},
        {"unmatched end", text_of("A \x15\r"), "Damaged: DOC unmatched field end"},
        {"unmatched separator", text_of("A \x14\r"), "Damaged: DOC unmatched field separator"},
        {"repeated separator", text_of("A \x13 PAGE \x14\x14\x15\r", {kPage}), "Damaged: DOC repeated field separator"},
        {"unindexed",
         [](NativeDoc& d) {
             // Applies the complete text and index first and then breaks the index, so the field
             // itself stays correct in this row and the ones after it.
             text_of("A \x13 PAGE \x15\r", {kPage})(d);
             d.plan.tables.erase(16);
         },
         "Damaged: DOC unindexed field characters"},
        {"index framing",
         [](NativeDoc& d) {
             text_of("A \x13 PAGE \x15\r", {kPage})(d);
             // One byte too many means the length no longer corresponds to a whole number of
             // entries.
             d.plan.tables[16] += "x";
         },
         "Damaged: DOC Plcfld framing"},
        {"index count",
         [](NativeDoc& d) {
             text_of("A \x13 PAGE \x15\r", {kPage})(d);
             // Builds the index from a text with a begin character alone, so it lists one position
             // where the story has two, the begin and the end.
             d.plan.tables[16] = testing::doc_field_index("\x13\r", {kPage});
         },
         "Damaged: DOC Plcfld does not cover every field character"},
        {"index position",
         [](NativeDoc& d) {
             text_of("A \x13 PAGE \x15\r", {kPage})(d);
             // The characters are at positions 2 (begin) and 9 (end). The first four bytes of the
             // index hold the 2, and writing 1 there makes the entry point at the space before the
             // field.
             d.plan.tables[16][0] = 1;
         },
         "Damaged: DOC Plcfld character/position mismatch"},
        {"final position",
         [](NativeDoc& d) {
             text_of("A \x13 PAGE \x15\r", {kPage})(d);
             // The index holds three four-byte positions: 2, 9 and a final one. Byte 8 is the low
             // byte of the final one, and 7 lies below the 9 before it.
             d.plan.tables[16][8] = 7;
         },
         "Damaged: DOC Plcfld final CP must strictly increase"},
        {"zombie result",
         [](NativeDoc& d) {
             text_of("A \x13 PAGE \x15\r", {kPage})(d);
             // The last byte of the index belongs to the entry of the end character, after all the
             // positions, so the positions remain valid.
             d.plan.tables[16].back() = 0x02;
         },
         doc_refused("zombie embedded field result")},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

void run_cases(DocNative&, const std::vector<Case>& cases, std::function<std::string(const NativeDoc&)> check) {
    for (const Case& c : cases) {
        // A new document for each row keeps one mutation from leaking into the next. The variant
        // without the theme is the starting point; rows that need the other one replace the
        // document themselves.
        NativeDoc doc = testing::native_doc(false);
        c.change(doc);
        // EXPECT lets the rest of the table run after a mismatch, so one run shows all the rows
        // that differ.
        EXPECT_EQ(check(doc), c.expected) << c.name;
    }
}


// The character runs of the admitted text by index: 0 "Hello ", 1 the
// picture, 3 the PAGE begin, ..., and the runs' properties replaced.
auto run_props(std::size_t run, std::string grpprl) {
    // Replaces all the properties of the run, so a row must state again each one it wants to keep,
    // such as 0x0855 on a special character. The at call throws when the run index does not exist.
    return [run, grpprl](NativeDoc& d) { d.plan.chpx->at(run).grpprl = grpprl; };
}

std::string location(std::uint32_t at) {
    std::string out;
    // Four bytes, low byte first, which is the operand that the Data location properties in these
    // tables take.
    testing::append_le(out, at, 4);
    return out;
}

// Property lists and the links between special characters, their locations and the records in the
// Data stream. Each rule is shown from both ends: a character without its record, and a record
// without a matching character.
TEST_F(DocNative, PropertiesAndSpecialCharacters) {
    using testing::sprm;
    using testing::sprm16;
    using testing::sprm8;
    NativeDoc base = testing::native_doc(false);
    // The Data stream starts with the picture record and the hyperlink record follows directly.
    // The length of the first is therefore the offset of the second.
    const std::uint32_t link_at = static_cast<std::uint32_t>(testing::doc_picture_record(testing::doc_png()).size());
    // Runs of the admitted text: 0 "Hello ", 1 picture, 2 " page ", 3 begin,
    // 4 " PAGE ", 5 separator, 6 "1", 7 end, 8 " see ", 9 begin, 10
    // instruction, 11 linked picture, 12 separator, 13 "Example", 14 end.
    const std::vector<Case> cases = {
        {"ole object property", run_props(0, sprm8(0x080A, 1)), doc_refused("unclassified or active property 0x080a")},
        {"bold", run_props(0, sprm8(0x0835, 1)), "admitted"},
        {"extended operand", run_props(0, sprm(0xC60D, "\xFF")), doc_refused("extended variable property operand")},
        {"operand past group", run_props(0, sprm(0xC60D, "\x05\x01")), "Damaged: DOC structure exceeds its original extent"},
        {"indent in range", run_props(0, sprm16(0x900C, 31680)), "admitted"},
        {"indent out of range", run_props(0, sprm16(0x900C, 31681)), doc_refused("unclassified or active property 0x900c")},
        {"line spacing zero", run_props(0, sprm16(0x9031, 0)), doc_refused("unclassified or active property 0x9031")},
        {"nonliteral data flag", run_props(0, sprm8(0x0806, 2)), doc_refused("nonliteral data/special property")},
        {"paragraph data in characters", run_props(0, sprm(0x646B, location(0))),
         doc_refused("paragraph Data reference in character properties")},
        {"location without specials", run_props(0, sprm(0x6A03, location(0))), "admitted"},
        {"field begin without spec", run_props(3, sprm8(0x0835, 1)),
         doc_refused("special character lacks an explicit direct CFSpec")},
        {"field begin uncovered", run_props(3, ""),
         doc_refused("DOC incomplete special-character or Data record coverage")},
        {"picture without location", run_props(1, sprm8(0x0855, 1)), "Damaged: DOC data character lacks direct CPicLocation"},
        {"picture data without location", run_props(1, sprm8(0x0855, 1) + sprm8(0x0806, 1)),
         "Damaged: DOC data character lacks direct CPicLocation"},
        {"field character with data flag", run_props(3, sprm8(0x0855, 1) + sprm8(0x0806, 1)),
         doc_refused("DOC binary-data property on a non-data character")},
        {"linked picture without data flag", run_props(11, sprm8(0x0855, 1) + sprm(0x6A03, location(link_at))),
         doc_refused("DOC CFData does not match its validated containing field")},
        {"picture with data flag outside link", run_props(1, sprm8(0x0855, 1) + sprm(0x6A03, location(0)) + sprm8(0x0806, 1)),
         doc_refused("DOC CFData does not match its validated containing field")},
        {"picture with false data flag", run_props(1, sprm8(0x0855, 1) + sprm(0x6A03, location(0)) + sprm8(0x0806, 0)),
         "admitted"},
        {"linked picture names the picture", run_props(11, sprm8(0x0855, 1) + sprm(0x6A03, location(0)) + sprm8(0x0806, 1)),
         doc_refused("DOC Data reference changes type or extent")},
        {"picture names the hyperlink", run_props(1, sprm8(0x0855, 1) + sprm(0x6A03, location(link_at))),
         doc_refused("DOC CPicLocation does not identify a matching typed record")},
        {"two pictures share a record",
         [](NativeDoc& d) {
             // Copied before text_of runs, because that call clears the stream.
             const std::string data = d.data;
             text_of("\x01\x01\r", {}, {{0, false}, {0, false}})(d);
             // Keeps the picture record alone. The hyperlink record would have no character
             // referring to it, and its nonzero bytes would be refused.
             d.data = data.substr(0, testing::doc_picture_record(testing::doc_png()).size());
             d.has_data = true;
         },
         "admitted"},
        {"trailing zero padding", [](NativeDoc& d) { d.data += std::string(64, '\0'); }, "admitted"},
        {"trailing nonzero byte", [](NativeDoc& d) { d.data += std::string(63, '\0') + "x"; },
         doc_refused("DOC unreferenced nonzero Data bytes")},
        {"unclassified picture header", [](NativeDoc& d) { d.data[4] = 0x45; }, doc_refused("unclassified picture Data header")},
        {"short record", [](NativeDoc& d) { d.data[0] = 60; d.data[1] = 0; d.data[2] = 0; d.data[3] = 0; },
         "Damaged: DOC Data record is shorter than its header"},
        {"paragraph resource",
         [](NativeDoc& d) {
             // Taken before the append, so it is the offset where the new group will start.
             const auto at = static_cast<std::uint32_t>(d.data.size());
             // The length 0x000A counts the bytes after it: six for the first property with its
             // four-byte operand and four for the second with its two-byte operand.
             d.data += std::string("\x0A\x00", 2) + sprm(0x6412, location(0)) + sprm16(0x4600, 0);
             // One paragraph run spans the entire piece. Its data is a two-byte style index, here
             // 0, followed by the property that points to the group in Data.
             d.plan.papx = std::vector<testing::DocRun>{{d.plan.pieces[0].bytes.size(), std::string(2, '\0') + sprm(0x646B, location(at))}};
         },
         "admitted"},
        {"indirect paragraph resource",
         [](NativeDoc& d) {
             const auto at = static_cast<std::uint32_t>(d.data.size());
             // Framed exactly like the admitted group, but the first property is itself a Data
             // location, so the resource would lead on to another one.
             d.data += std::string("\x0A\x00", 2) + sprm(0x6A03, location(0)) + sprm16(0x4600, 0);
             d.plan.papx = std::vector<testing::DocRun>{{d.plan.pieces[0].bytes.size(), std::string(2, '\0') + sprm(0x646B, location(at))}};
         },
         doc_refused("DOC indirect paragraph resource or further indirection")},
        {"repeated paragraph resource",
         [](NativeDoc& d) {
             d.plan.papx = std::vector<testing::DocRun>{
                 {d.plan.pieces[0].bytes.size(), std::string(2, '\0') + sprm(0x646B, location(0)) + sprm(0x646B, location(0))}};
         },
         doc_refused("repeated DOC paragraph Data reference")},
        {"paragraph resource length", [link_at](NativeDoc& d) {
             // Points six bytes into the hyperlink record, where the bytes found do not form a
             // valid group length.
             d.plan.papx = std::vector<testing::DocRun>{{d.plan.pieces[0].bytes.size(), std::string(2, '\0') + sprm(0x646B, location(link_at + 6))}};
         },
         "Damaged: DOC PrcData group length"},
        {"paragraph in a character style", [](NativeDoc& d) {
             // The two bytes are style index 10, which is a character style in the admitted
             // stylesheet, while a paragraph has to name a paragraph style.
             d.plan.papx = std::vector<testing::DocRun>{{d.plan.pieces[0].bytes.size(), std::string("\x0A\x00", 2)}};
         },
         "Damaged: DOC native paragraph style reference"},
        {"special flag in a paragraph", [](NativeDoc& d) {
             d.plan.papx = std::vector<testing::DocRun>{{d.plan.pieces[0].bytes.size(), std::string(2, '\0') + sprm8(0x0855, 1)}};
         },
         doc_refused("resource/special properties inherited through a style, list or piece")},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Properties that reach text indirectly, through a style, a piece or a section, and the framing of
// those structures.
TEST_F(DocNative, StylesPiecesAndSections) {
    using testing::DocStyle;
    using testing::sprm;
    using testing::sprm8;
    // Builds a line of styles in which each is based on the one before, starting from style 0.
    // chain(32) adds indexes 15 to 45, which makes 32 with style 0, and chain(33) adds 46 as well.
    auto chain = [](std::size_t length) {
        return [length](NativeDoc& d) {
            auto& styles = d.plan.stylesheet.styles;
            for (std::size_t k = 1; k < length; ++k) {
                const auto index = static_cast<std::uint16_t>(14 + k);
                // Grows the list just far enough; any slots opened in between stay empty.
                if (styles.size() <= index) styles.resize(index + 1);
                // The first added style is based on 0, since index 14 is not part of the chain.
                // The text is not changed to use these styles, so the limit applies to the
                // stylesheet itself.
                styles[index] = DocStyle::paragraph(index, "", "", k == 1 ? 0 : static_cast<std::uint16_t>(index - 1));
            }
        };
    };
    auto plain = [](std::uint16_t prm) {
        return [prm](NativeDoc& d) {
            // Special characters under a piece property are refused, so the text must lose them
            // before the property itself can be judged.
            text_of("plain text\r")(d);
            d.plan.pieces[0].prm = prm;
        };
    };
    // A piece value with its low bit clear carries one property inline: (0x55 << 1) | (1 << 8) is
    // 0x01AA, property index 0x55 with operand 1. With the low bit set, the other bits select a
    // group, so 1 means group 0 and 3 means group 1, which does not exist. Style 0 based on itself
    // is the shortest cycle.
    const std::vector<Case> cases = {
        {"chain of 32", chain(32), "admitted"},
        {"chain of 33", chain(33), "ResourceLimit: DOC native style inheritance limit: 32"},
        {"style cycle", [](NativeDoc& d) { d.plan.stylesheet.styles[0]->base = 0; }, "Damaged: DOC native style inheritance cycle"},
        {"missing base", [](NativeDoc& d) { d.plan.stylesheet.styles[0]->base = 5; }, "Damaged: DOC native inherited style is missing"},
        {"location 0 in a style", [](NativeDoc& d) { d.plan.stylesheet.styles[0] = DocStyle::paragraph(0, "", sprm(0x6A03, location(0))); },
         "admitted"},
        {"location in a style", [](NativeDoc& d) { d.plan.stylesheet.styles[0] = DocStyle::paragraph(0, "", sprm(0x6A03, location(1))); },
         doc_refused("resource/special properties inherited through a style, list or piece")},
        {"revision style",
         [](NativeDoc& d) {
             d.plan.stylesheet.base_size = 18;
             d.plan.stylesheet.styles[10]->has_original = true;
             // The added group is empty and the style is refused nevertheless, so the presence of
             // revision data is enough.
             d.plan.stylesheet.styles[10]->groups.push_back("");
         },
         doc_refused("revision style groups")},
        {"single piece property", plain(static_cast<std::uint16_t>((0x55 << 1) | (1 << 8))), "admitted"},
        {"piece property with specials", [](NativeDoc& d) { d.plan.pieces[0].prm = static_cast<std::uint16_t>((0x55 << 1) | (1 << 8)); },
         doc_refused("special-character piece properties remain unavailable")},
        {"piece group", [plain](NativeDoc& d) {
             // The value 1 selects group 0, which the next line supplies.
             plain(1)(d);
             d.plan.prcs = {sprm8(0x0835, 1)};
         },
         "admitted"},
        {"piece group index", plain(3), "Damaged: DOC piece property index"},
        {"active piece group", [plain](NativeDoc& d) {
             plain(1)(d);
             // The same property gets the same refusal in a character run, so moving it into a
             // piece group does not get it past the classification.
             d.plan.prcs = {sprm8(0x080A, 1)};
         },
         doc_refused("unclassified or active property 0x080a")},
        {"section property", [](NativeDoc& d) { d.plan.sections = {sprm8(0x3005, 1)}; }, doc_refused("unclassified or active property 0x3005")},
        {"two sections", [](NativeDoc& d) { d.plan.sections = {"", ""}; }, "admitted"},
        {"section short of the story",
         [](NativeDoc& d) {
             // One section built by hand: two positions of four bytes and an entry of 2 + 4 + 6
             // bytes, 20 in all. The second position is one short of the piece, which leaves its
             // last character outside any section. The framing row below uses 19 bytes, one fewer
             // than a single section takes.
             std::string sed;
             testing::append_le(sed, 0, 4);
             testing::append_le(sed, d.plan.pieces[0].bytes.size() - 1, 4);
             sed += std::string(2, '\0') + location(0xFFFFFFFF) + std::string(6, '\xFF');
             d.plan.tables[6] = sed;
         },
         "Damaged: DOC native sections do not cover the main story"},
        {"section framing", [](NativeDoc& d) { d.plan.tables[6] = std::string(19, '\0'); }, "Damaged: DOC native section framing"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Exercises the reservation of Data ranges directly, on zero bytes, since the contents play no
// part. A first reservation yields true, and an exact repeat yields false, which is what lets two
// pictures share a record.
TEST(DocNativeRecords, ReserveKeepsRecordsApart) {
    const std::string bytes(100, '\0');
    DataRecords data{span_of(bytes), {}};
    EXPECT_EQ(*data.reserve(10, 10, DataKind::Picture), true);
    EXPECT_EQ(*data.reserve(10, 10, DataKind::Picture), false);
    // Works on the one `data` object by reference, so a successful call leaves its range reserved
    // for the calls after it. The order of the lines below matters for that reason.
    auto refusal = [&](std::uint64_t start, std::uint64_t length, DataKind kind) {
        auto r = data.reserve(start, length, kind);
        return r ? std::string("reserved") : r.error().message;
    };
    // The range 10 to 20 is already taken as a picture. The same start with another length, or the
    // same range with another kind, is a conflict and not a repeat.
    EXPECT_EQ(refusal(10, 11, DataKind::Picture), doc_refused("DOC Data reference changes type or extent").substr(13));
    EXPECT_EQ(refusal(10, 10, DataKind::Hyperlink), doc_refused("DOC Data reference changes type or extent").substr(13));
    EXPECT_EQ(refusal(15, 10, DataKind::Picture), doc_refused("DOC overlapping or interior Data references").substr(13));
    EXPECT_EQ(refusal(5, 6, DataKind::Picture), doc_refused("DOC overlapping or interior Data references").substr(13));
    // Ends at 10, exactly where the reserved record begins. Neighbours may touch because the end
    // is exclusive.
    EXPECT_EQ(refusal(5, 5, DataKind::Picture), "reserved");
    EXPECT_EQ(refusal(20, 0, DataKind::Picture), "DOC empty Data record");
    // 95 + 6 is 101, one byte past the 100 available.
    EXPECT_EQ(refusal(95, 6, DataKind::Picture), "DOC structure exceeds its original extent");
    // The sum would wrap round to 1 and look like a small valid end, so overflow has to be
    // detected before the extent is compared.
    EXPECT_EQ(refusal(UINT64_MAX, 2, DataKind::Picture), "DOC offset overflow");
}

// List definitions and their overrides: the number text of a level, its placeholders, and the two
// tables that must occur together.
TEST_F(DocNative, Lists) {
    using testing::doc_list_level;
    // The number text is the placeholder for level 0, a unit of value zero, followed by a full
    // stop. It needs the explicit length 2 because of that zero. The "\x01" gives the place of the
    // placeholder, counted from one.
    const std::string decimal = doc_list_level(0, "\x01", std::u16string(u"\x0000.", 2));
    // The default position 0xFFFFFFFF is the value that the admitted lists carry; one row passes
    // 0x80000000 to show that another is damage.
    auto lists = [](std::vector<std::string> levels, std::uint32_t cp = 0xFFFFFFFF) {
        return [levels, cp](NativeDoc& d) { testing::doc_lists(d, levels, cp); };
    };
    std::vector<std::string> nine;
    // Level i uses its own number i as placeholder. The count constructor keeps the zero unit of
    // level 0, which a literal would drop.
    for (int i = 0; i < 9; ++i) nine.push_back(doc_list_level(0, std::string(1, '\x01'), std::u16string(1, char16_t(i)) + u"."));
    // A placeholder may not name a deeper level than its own: level 0 with the value 1 is damaged.
    // A unit such as 0x0007 that is not listed as a placeholder is treated as a control character
    // in the number text.
    const std::vector<Case> cases = {
        {"simple list", lists({decimal}), "admitted"},
        {"nine levels", lists(nine), "admitted"},
        {"bullet", lists({doc_list_level(0x17, "", u"\x2022")}), "admitted"},
        {"bullet of two", lists({doc_list_level(0x17, "", u"\x2022\x2022")}), "Damaged: DOC list bullet/placeholder count"},
        {"level number above its level", lists({doc_list_level(0, "\x01", u"\x0001.")}), "Damaged: DOC list placeholder framing"},
        {"control in number text", lists({doc_list_level(0, "", u"\x0007")}), doc_refused("special controls in list number text")},
        {"format value", lists({doc_list_level(8, "", u"")}), "Damaged: DOC list-level format/justification/follow value"},
        {"override cp", lists({decimal}, 0x80000000), "Damaged: DOC list override CP"},
        {"missing level", lists({}), "Damaged: DOC structure exceeds its original extent"},
        {"overrides without lists", [](NativeDoc& d) { d.plan.tables[74] = std::string(4, '\0'); },
         "Damaged: DOC list overrides without list definitions"},
        {"lists without overrides",
         [&](NativeDoc& d) {
             testing::doc_lists(d, {decimal});
             // Table 74 holds the overrides, so the definitions remain without their counterpart.
             // The row above it in the table shows the opposite case.
             d.plan.tables.erase(74);
         },
         "Damaged: DOC missing list overrides"},
        {"override trailing bytes",
         [&](NativeDoc& d) {
             testing::doc_lists(d, {decimal});
             d.plan.tables[74] += "x";
         },
         "Damaged: DOC unexplained list override bytes"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });
}

// Checks on embedded drawing, theme and picture data, followed by the size limit and cancellation.
TEST_F(DocNative, DrawingsThemeAndStops) {
    auto themed = [](std::function<void(NativeDoc&)> change) {
        return [change](NativeDoc& d) {
            // Throws away the document run_cases supplied and takes the variant with a theme,
            // since the plain one is not what these two rows are about.
            d = testing::native_doc(true);
            change(d);
        };
    };
    // The colour map edit swaps five characters for five, so lengths stay right and just the value
    // is wrong. If "dk2" were absent, replace would throw rather than pass quietly. In a PNG the
    // four CRC bytes come straight after the type of the empty IEND chunk, so adding 4 to its
    // position reaches the first of them.
    const std::vector<Case> cases = {
        {"colour map value", themed([](NativeDoc& d) { d.plan.tables[182].replace(d.plan.tables[182].find("\"dk2\""), 5, "\"dk3\""); }),
         refused("Unknown DOC color-map structure or value")},
        {"theme package", themed([](NativeDoc& d) { d.plan.tables[181] = "not a package"; }), "Damaged: ZIP directory missing"},
        {"drawing label", [](NativeDoc& d) { d.plan.tables[50] += testing::doc_drawing(2, false); },
         refused("Unknown Word drawing label")},
        {"picture CRC", [](NativeDoc& d) { d.data[d.data.find("IEND") + 4] ^= 1; }, "Damaged: OfficeArt PNG CRC differs"},
    };
    run_cases(*this, cases, [&](const NativeDoc& d) { return check_doc(d); });

    // Exactly 16 MiB of zeros is still examined and fails for want of a compound header. One byte
    // more is turned away for its size, so the limit itself is allowed.
    EXPECT_EQ(check_file(std::string(16777216, '\0')), "Damaged: Not a compound file");
    EXPECT_EQ(check_file(std::string(16777217, '\0')), "ResourceLimit: DOC compound file limit: 16 MiB");
    control::ScanControl scan("doc");
    // Created before the cancel call and expected to see it, so the work control follows the
    // ScanControl instead of copying its state.
    const auto cancelled = testing::without_deadline(scan);
    scan.cancel();
    const auto path = dir.write("stopped.doc", testing::native_doc(true).file());
    // Calling the DOC check directly gives its own wording. The general gate in the next line
    // reports the same stop in workbook terms.
    EXPECT_EQ(verdict(check(path, cancelled)), "Cancelled: DOC processing stopped");
    EXPECT_EQ(verdict(xlsx::native_input::check(path, false, cancelled)), "Cancelled: Workbook processing stopped: Cancelled");
}

TEST_F(DocNative, EveryUnclassifiedFibTable) {
    // The tables a DOC may carry; every other index from 1 is refused.
    auto accepted = [](std::size_t i) {
        // Being accepted here means that the table may occur, not that any contents pass: 24 and
        // 40 are on the list and have refusals of their own in the FIB rules.
        return (i >= 1 && i <= 6) || i == 8 || (i >= 11 && i <= 19) || (i >= 21 && i <= 24) || (i >= 30 && i <= 34) ||
               i == 36 || i == 37 || (i >= 40 && i <= 43) || (i >= 46 && i <= 48) || (i >= 50 && i <= 53) ||
               (i >= 55 && i <= 59) || (i >= 63 && i <= 69) || i == 71 || (i >= 73 && i <= 76) || i == 86 || i == 87 ||
               (i >= 88 && i <= 91) || i == 93 || i == 94 || i == 96 || i == 98 || (i >= 102 && i <= 107) || i == 113 ||
               i == 181 || i == 182;
    };
    for (std::size_t i = 1; i < 183; ++i) {
        if (accepted(i)) continue;
        NativeDoc doc = testing::native_doc(true);
        // A single byte suffices, because the table is refused for being present, before its
        // contents could matter.
        doc.plan.tables[i] = "x";
        EXPECT_EQ(check_doc(doc), doc_refused("active or unclassified FIB table " + std::to_string(i))) << i;
    }
}

TEST_F(DocNative, NamesDifferingOnlyInCase) {
    // The walk meets the admitted ObjectPool first, then its alias.
    NativeDoc doc = testing::native_doc(false);
    doc.extra.push_back(testing::CfbNode::storage("ObjectPool"));
    // Differs from the first name in case alone. Taken by itself an unknown spelling is merely
    // opaque, as with DATA in the directory test, but next to the real name it makes the lookup
    // ambiguous and counts as damage.
    doc.extra.push_back(testing::CfbNode::storage("OBJECTPOOL"));
    EXPECT_EQ(check_doc(doc), "Damaged: DOC ambiguous compound names");
}

// Calls the field scan without a file around it. It pins the positions it returns for linked data
// characters and its answer to a stopped control.
TEST(DocNativeStories, FieldsAfterLongTextAndStops) {
    auto work = free_work();
    // The long stretches of plain text put both fields thousands of units into the story and far
    // apart, so positions have to be carried correctly across them.
    std::u16string text(5000, u'a');
    text += u"\x13 PAGE \x14" u"1\x15";
    text += std::u16string(3000, u'b');
    text += u"\x13 HYPERLINK \"https://example.org/\" \x01\x14x\x15\r";
    // Narrows each unit to one byte. Nothing is lost, as all the characters used are below 0x80,
    // and the positions stay the same.
    std::string index_text(text.begin(), text.end());
    const std::string index = testing::doc_field_index(index_text, {0x21, 0x58});
    auto linked = story_fields(std::span<const char16_t>(text.data(), text.size()), span_of(index), work);
    ASSERT_TRUE(linked.ok()) << linked.error().message;
    // The first field has no data character, so one position is expected. It is 5000 + 10 for the
    // PAGE field, + 3000, then 1 for the begin and 34 for the instruction up to the character:
    // 8045.
    EXPECT_EQ(*linked, Positions{static_cast<std::uint32_t>(text.find(u'\x01'))});

    control::ScanControl scan("doc");
    const auto cancelled = testing::without_deadline(scan);
    scan.cancel();
    // The same valid input as before, so the error can come from the cancellation alone.
    auto stopped = story_fields(std::span<const char16_t>(text.data(), text.size()), span_of(index), cancelled);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), (xlsx::Error{Status::Cancelled, "DOC processing stopped"}));
}

}  // namespace
}  // namespace quillmere::office::doc::native
