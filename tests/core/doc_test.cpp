// The legacy Word body reader on documents built in the test: the decoded
// body, every refusal of the container, FIB, piece table, fonts, styles,
// property lists and formatting pages, the work budget and the stops.
#include "doc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/byte_order.h"
#include "support/doc_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::office::doc {
namespace {

namespace fs = std::filesystem;
using scan::Status;
using testing::build_doc;
using testing::DocImage;
using testing::DocPiece;
using testing::DocRun;
using testing::DocPlan;
using testing::DocStyle;
using testing::sprm;
using testing::sprm16;
using testing::sprm8;

// Takes the deadline off the control, so a slow machine cannot end a test with a time stop. What
// remains to end a read is the work budget or a stop that the test itself sets up.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("doc")); }

// Views the characters as bytes without copying them, so the string must outlive the span. The
// tests keep each string in a named local or in a built image until the reader has returned.
Bytes span_of(const std::string& s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Appends n copies one after another; n of zero gives an empty string. It builds inputs that sit
// just past a count limit, such as 1025 empty property groups of three bytes each, or exactly on
// one.
std::string repeat(const std::string& s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// GoogleTest makes a new fixture for each test, so the temporary directory and the control are
// shared by the reads within one test but never between two tests.
class Doc : public ::testing::Test {
protected:
    // Goes through a real file: the image is wrapped in a compound file, written as t.doc and
    // given to read_body, so the container checks run as well. The extra nodes become entries of
    // the root beside the document's own streams. A later read in the same test replaces the same
    // file.
    xlsx::Result<Body> read(const DocImage& image, const std::vector<testing::CfbNode>& extra = {}) {
        return read_body(dir.write("t.doc", image.file(extra)), work);
    }
    // Lays out the plan unchanged. A test that must alter bytes after the layout calls build_doc
    // itself, patches the image and uses the other overload.
    xlsx::Result<Body> read(const DocPlan& plan) { return read(build_doc(plan)); }

    testing::TempDir dir;
    // One control serves all reads of a test. EveryRefusal and AcceptedVariants pass it through
    // their whole tables, so a read that left it stopped would show up as a wrong result in the
    // following case.
    control::WorkControl work = free_work();
};

// Covers both text encodings in one body: a compressed piece of one byte per character, then a
// UTF-16 piece. The second holds a character outside the basic plane, which takes two units in the
// file and four bytes in the decoded UTF-8.
TEST_F(Doc, PlainBody) {
    DocPlan plan;
    // 0x0D ends a paragraph, 0x0C is a page break, 0x0B a line break within a paragraph, and 0x93
    // and 0x94 are curly quotes in the compressed encoding. The letter after each hexadecimal
    // escape must not be a hexadecimal digit, or the compiler would take it into the escape.
    plan.pieces = {DocPiece::text("Hello\r\x0cSecond\x0bline\tend \x93quoted\x94\r"),
                   DocPiece::utf16(u"caf\u00e9 \U0001F600 \u4e00\r")};
    auto body = read(plan);
    ASSERT_TRUE(body.ok()) << body.error().message;
    // Paragraph marks and line breaks both become a newline, the page break becomes a form feed,
    // and the tab stays as it is.
    EXPECT_EQ(body->text, "Hello\n\fSecond\nline\tend \u201cquoted\u201d\ncaf\u00e9 \U0001F600 \u4e00\n");
    // The text has four newlines but three paragraphs, because the line break before "line" does
    // not end one. A count taken from the newlines of the result would give 4.
    EXPECT_EQ(body->paragraphs, 3u);
    EXPECT_EQ(body->explicit_page_breaks, 1u);
    EXPECT_EQ(body->encoding, std::string(kEncoding));
    EXPECT_TRUE(body->gaps.empty());
    EXPECT_TRUE(body->omissions.empty());
    EXPECT_FALSE(body->styles);
}


// Little-endian fields for hand-made structures.
std::string le(std::uint64_t v, int bytes) {
    // The low bytes come first: le(6, 4) gives 06 00 00 00 and le(16291, 2) gives A3 3F, since
    // 16291 is 0x3FA3.
    std::string out;
    testing::append_le(out, v, bytes);
    return out;
}

// A section table of one section.
std::string sed(std::uint32_t first, std::uint32_t last, std::uint32_t fc_sepx) {
    // Two character positions of 4 bytes each are followed by one 12-byte descriptor (2 + 4 + 2 +
    // 4), 20 bytes in all. A table of n sections takes 4 + 16n bytes, which is why 19 and 24 bytes
    // are refused as framing. The position of the section's properties in the main stream is the
    // middle field.
    return le(first, 4) + le(last, 4) + le(0, 2) + le(fc_sepx, 4) + le(0, 2) + le(0xFFFFFFFF, 4);
}

// The default document, for the offsets of its text.
const DocImage& plain() {
    // Built at the first call and then shared by all tests of the process. It is handed out as a
    // const reference, so a test that wants to alter the image copies it first, as Container does.
    static const DocImage image = [] {
        const DocPlan plan;
        return build_doc(plan);
    }();
    return image;
}
// A compressed piece states its position as twice the byte offset with bit 30 set. Text at byte
// 0x400 is therefore written as 0x40000800, and the reader has to undo both steps.
std::uint32_t text_fc() { return static_cast<std::uint32_t>(plain().text_start) * 2 | 0x40000000u; }

// A CLX over the default text ("Hello\r", 6 characters) with one piece.
std::string clx_of(std::uint32_t fc_compressed, std::uint16_t bits = 0, std::vector<std::string> prcs = {}) {
    // The two positions 0 and 6 and one 8-byte descriptor make a 16-byte piece table. With n
    // pieces it is 4 + 12n bytes, so the tables of 12 and 20 bytes used below fit no whole number
    // of pieces. In `bits`, 1 marks a piece without a paragraph mark and 4 a dirty piece.
    return testing::doc_clx(prcs, {0, 6}, {testing::doc_pcd(fc_compressed, 0, bits)});
}

// A style of any kind with the given groups.
DocStyle style_of(std::uint8_t kind, std::vector<std::string> groups, std::optional<std::uint16_t> cupx = {}) {
    // The declared group count can be set apart from the groups really written, through `cupx`.
    // That lets a case state one group for a table style, or none for a character style, and reach
    // the check of the count for that kind.
    DocStyle style;
    style.kind = kind;
    style.groups = std::move(groups);
    style.cupx = cupx;
    return style;
}

// The default text in paragraph style `istd`.
std::vector<DocRun> styled_runs(std::uint16_t istd, const std::string& properties = "") {
    // One run covers all 6 characters. Its properties open with the two-byte style index, and the
    // property list proper starts after that, so `properties` must hold whole properties without
    // an index of their own.
    return {{6, le(istd, 2) + properties}};
}

// One refusal: how to spoil the default document, and the exact status and message that must come
// back. Either function may be null, and a case that needs both a special plan and a byte patch
// sets both.
struct Case {
    const char* name;
    // Runs before the layout. An entry in `tables` replaces the whole structure of that FIB pair:
    // 1 is the stylesheet, 6 the section table, 12 and 13 the character and paragraph page tables,
    // 15 the fonts and 33 the CLX. An entry in `fib.pairs` changes the offset and size stated in
    // the FIB instead.
    std::function<void(DocPlan&)> change;
    // Runs on the finished image, for bytes whose position is known only after the layout, such as
    // the run count in the last byte of a 512-byte formatting page.
    std::function<void(DocImage&)> patch;
    Status status;
    std::string message;
};

// Despite its name it stores two bytes at any offset of the main stream. The cases use it on the
// byte count in front of the section properties, where 0xFFFF reads as -1 and 0x7FFF as a length
// running past the stream.
void fib16(DocImage& image, std::size_t at, std::uint16_t v) { testing::store_le(image.main, at, v, 2); }

// Spoils an otherwise default document in one respect per case and expects one exact error. As the
// reader gives up at the first refusal, these messages also hold the order of its checks: moving a
// check ahead of another can change which message a case gets.
TEST_F(Doc, EveryRefusal) {
    // These three values are taken from the default document and captured by reference in the
    // cases that use them. They must stay alive until the loop below has finished, as the
    // functions run only there.
    const std::uint32_t fc = text_fc();
    const std::size_t text_start = plain().text_start;
    const std::string hidden = sprm8(0x083C, 1);
    // Several sizes sit one unit past a boundary. With 93 pairs and no extension the FIB ends at
    // 0x9C + 8 * 93 = 900, so a cbMac of 899 lies inside it. With 0x88 pairs and four extension
    // words it ends at 156 + 1088 + 8 = 1252, so 1251 turns an unsupported combination of counts
    // into damage.
    const Case cases[] = {
        // The FIB.
        {"short FIB", nullptr, [](DocImage& d) { d.main.resize(31); }, Status::Damaged,
         "DOC structure exceeds its original extent"},
        {"signature", [](DocPlan& s) { s.fib.ident = 0xA5DC; }, nullptr, Status::Unsupported,
         "DOC Word97+ FIB signature required"},
        {"encrypted", [](DocPlan& s) { s.fib.flags = 0x1300; }, nullptr, Status::PasswordRequired,
         "DOC is encrypted or obfuscated"},
        {"fExtChar clear", [](DocPlan& s) { s.fib.flags = 0x0200; }, nullptr, Status::Damaged,
         "Invalid DOC Word97+ FIB base"},
        {"nFibBack", [](DocPlan& s) { s.fib.nfib_back = 0x00C0; }, nullptr, Status::Damaged,
         "Invalid DOC Word97+ FIB base"},
        {"lKey", [](DocPlan& s) { s.fib.lkey = 1; }, nullptr, Status::Damaged, "Invalid DOC Word97+ FIB base"},
        {"glossary", [](DocPlan& s) { s.fib.flags = 0x1202; }, nullptr, Status::Unsupported,
         "DOC AutoText documents remain unavailable"},
        {"pnNext", [](DocPlan& s) { s.fib.pn_next = 1; }, nullptr, Status::Unsupported,
         "DOC AutoText documents remain unavailable"},
        {"csw", [](DocPlan& s) { s.fib.csw = 13; }, nullptr, Status::Damaged, "Invalid DOC FIB word counts"},
        {"cslw", [](DocPlan& s) { s.fib.cslw = 23; }, nullptr, Status::Damaged, "Invalid DOC FIB word counts"},
        {"92 pairs", [](DocPlan& s) { s.fib.cb_rg_fc_lcb = 92; }, nullptr, Status::Unsupported,
         "Unsupported DOC FIB version"},
        {"184 pairs", [](DocPlan& s) { s.fib.cb_rg_fc_lcb = 184; }, nullptr, Status::Unsupported,
         "Unsupported DOC FIB version"},
        {"cswNew 6", [](DocPlan& s) { s.fib.version = 0x0112, s.fib.csw_new = 6; }, nullptr, Status::Unsupported,
         "Unsupported DOC FIB extension"},
        {"nFibNew 0x0111", [](DocPlan& s) { s.fib.version = 0x0111, s.fib.csw_new = 5; }, nullptr,
         Status::Unsupported, "Unsupported DOC FIB version"},
        // A known version with other counts, inside the stream as declared:
        // Word itself writes some of these.
        {"Word 97 counts with nFib 0x0101", [](DocPlan& s) { s.fib.nfib = 0x0101; }, nullptr, Status::Unsupported,
         "DOC FIB version and original counts disagree"},
        {"nFib 0x0101 without its extension and with 108 pairs",
         [](DocPlan& s) { s.fib.nfib = 0x0101, s.fib.cb_rg_fc_lcb = 0x6C, s.fib.csw_new = 0; }, nullptr,
         Status::Unsupported, "DOC FIB version and original counts disagree"},
        {"nFibNew 0x0101 with 93 pairs",
         [](DocPlan& s) { s.fib.version = 0x0101, s.fib.cb_rg_fc_lcb = 0x5D, s.fib.csw_new = 2; }, nullptr,
         Status::Unsupported, "DOC FIB version and original counts disagree"},
        {"Word's nFibNew 0x0101 with cswNew 4", [](DocPlan& s) { s.fib.version = 0x0101, s.fib.csw_new = 4; },
         nullptr, Status::Unsupported, "DOC FIB version and original counts disagree"},
        {"Word's nFibNew 0x010C with 163 pairs", [](DocPlan& s) { s.fib.version = 0x010C, s.fib.cb_rg_fc_lcb = 0xA3; },
         nullptr, Status::Unsupported, "DOC FIB version and original counts disagree"},
        // The same counts overrunning the meaningful bytes stay damage.
        {"other counts past cbMac",
         [](DocPlan& s) { s.fib.version = 0x0101, s.fib.csw_new = 4, s.fib.cb_mac = 0x9C + 8 * 0x88 + 2 * 4 - 1; },
         nullptr, Status::Damaged, "DOC FIB version and original counts disagree"},
        {"other counts, cbMac beyond the stream", [](DocPlan& s) { s.fib.version = 0x0101, s.fib.csw_new = 4; },
         [](DocImage& d) { testing::store_le(d.main, 0x40, d.main.size() + 1, 4); }, Status::Damaged,
         "DOC FIB version and original counts disagree"},
        {"cbMac inside the FIB", [](DocPlan& s) { s.fib.cb_mac = 0x9C + 8 * 93 - 1; }, nullptr, Status::Damaged,
         "DOC meaningful WordDocument extent is invalid"},
        {"cbMac beyond the stream", nullptr,
         [](DocImage& d) { testing::store_le(d.main, 0x40, d.main.size() + 1, 4); }, Status::Damaged,
         "DOC meaningful WordDocument extent is invalid"},
        {"ccpText 0", [](DocPlan& s) { s.fib.ccp_text = 0; }, nullptr, Status::ResourceLimit,
         "DOC main character limit or missing terminal paragraph"},
        {"ccpText above 16 Mi", [](DocPlan& s) { s.fib.ccp_text = 16777217; }, nullptr, Status::ResourceLimit,
         "DOC main character limit or missing terminal paragraph"},
        {"footnotes", [](DocPlan& s) { s.fib.stories[0] = 4; }, nullptr, Status::Unsupported,
         "DOC secondary stories remain unavailable"},
        {"headers", [](DocPlan& s) { s.fib.stories[1] = 4; }, nullptr, Status::Unsupported,
         "DOC secondary stories remain unavailable"},
        {"comments", [](DocPlan& s) { s.fib.stories[3] = 4; }, nullptr, Status::Unsupported,
         "DOC secondary stories remain unavailable"},
        {"endnotes", [](DocPlan& s) { s.fib.stories[4] = 4; }, nullptr, Status::Unsupported,
         "DOC secondary stories remain unavailable"},
        {"text boxes", [](DocPlan& s) { s.fib.stories[5] = 4; }, nullptr, Status::Unsupported,
         "DOC secondary stories remain unavailable"},
        {"header text boxes", [](DocPlan& s) { s.fib.stories[6] = 4; }, nullptr, Status::Unsupported,
         "DOC secondary stories remain unavailable"},
        {"main-story fields", [](DocPlan& s) { s.fib.pairs[16] = {0, 4}; }, nullptr, Status::Unsupported,
         "DOC main-body fields remain unavailable"},
        {"no CLX", [](DocPlan& s) { s.fib.pairs[33] = {0, 0}; }, nullptr, Status::Damaged,
         "Required DOC table structure is missing"},
        {"CLX beyond the table stream", [](DocPlan& s) { s.fib.pairs[33] = {0, 0xFFFFFF}; }, nullptr,
         Status::Damaged, "DOC structure exceeds its original extent"},

        // The piece table.
        {"CLX above 1 MiB", [](DocPlan& s) { s.tables[33] = std::string(1048577, '\x01'); }, nullptr,
         Status::ResourceLimit, "DOC CLX limit: 1 MiB"},
        {"CLX of Prcs only", [](DocPlan& s) { s.tables[33] = std::string("\x01\x02\x00\x08\x24", 5); }, nullptr, Status::Damaged,
         "DOC exact original piece table is missing"},
        {"CLX of another kind", [&](DocPlan& s) { s.tables[33] = "\x03" + clx_of(fc); }, nullptr, Status::Damaged,
         "DOC exact original piece table is missing"},
        {"1025 Prcs", [&](DocPlan& s) { s.tables[33] = repeat(std::string("\x01\x00\x00", 3), 1025) + clx_of(fc); },
         nullptr, Status::ResourceLimit, "DOC CLX property-group limit"},
        {"Prc of 16291 bytes", [&](DocPlan& s) { s.tables[33] = "\x01" + le(16291, 2) + std::string(16291, '\0'); },
         nullptr, Status::Damaged, "Invalid DOC CLX property-group length"},
        {"Prc beyond the CLX", [&](DocPlan& s) { s.tables[33] = "\x01" + le(10, 2) + "abc"; }, nullptr,
         Status::Damaged, "DOC structure exceeds its original extent"},
        {"piece table followed by a byte", [&](DocPlan& s) { s.tables[33] = clx_of(fc) + "x"; }, nullptr,
         Status::Damaged, "Invalid DOC CLX piece-table framing"},
        {"piece table of 12 bytes", [&](DocPlan& s) { s.tables[33] = "\x02" + le(12, 4) + std::string(12, '\0'); },
         nullptr, Status::Damaged, "Invalid DOC CLX piece-table framing"},
        {"piece table of 20 bytes", [&](DocPlan& s) { s.tables[33] = "\x02" + le(20, 4) + std::string(20, '\0'); },
         nullptr, Status::Damaged, "Invalid DOC CLX piece-table framing"},
        {"65537 pieces",
         [&](DocPlan& s) { s.tables[33] = "\x02" + le(4 + 12 * 65537, 4) + std::string(4 + 12 * 65537, '\0'); },
         nullptr, Status::ResourceLimit, "DOC piece limit: 65536"},
        {"last CP beyond ccpText",
         [&](DocPlan& s) { s.tables[33] = testing::doc_clx({}, {0, 7}, {testing::doc_pcd(fc)}); }, nullptr,
         Status::Damaged, "DOC original piece table does not cover the complete main body"},
        {"first CP 1", [&](DocPlan& s) { s.tables[33] = testing::doc_clx({}, {1, 6}, {testing::doc_pcd(fc)}); },
         nullptr, Status::Damaged, "DOC original piece table does not cover the complete main body"},
        {"empty piece",
         [&](DocPlan& s) {
             // The positions 0, 0, 6 still run from the start to the end of the body, so the
             // coverage check passes and the refusal comes from the first piece, whose length is 0
             // - 0.
             s.tables[33] = testing::doc_clx({}, {0, 0, 6}, {testing::doc_pcd(fc), testing::doc_pcd(fc)});
         },
         nullptr, Status::Damaged, "DOC character positions must strictly increase"},
        {"dirty piece", [&](DocPlan& s) { s.tables[33] = clx_of(fc, 4); }, nullptr, Status::Damaged,
         "DOC dirty piece flag is invalid"},
        {"odd compressed offset", [&](DocPlan& s) { s.tables[33] = clx_of(0x40000801); }, nullptr, Status::Damaged,
         "DOC compressed text offset is not integral"},
        {"text inside the FIB", [&](DocPlan& s) { s.tables[33] = clx_of(0x40000400); }, nullptr, Status::Damaged,
         "DOC text piece exceeds meaningful original WordDocument bytes"},
        {"text beyond cbMac", [&](DocPlan& s) { s.tables[33] = clx_of(0x40000000u | 0x3FFFFFF0u); }, nullptr,
         Status::Damaged, "DOC text piece exceeds meaningful original WordDocument bytes"},

        // The section.
        {"section table of 19 bytes", [](DocPlan& s) { s.tables[6] = std::string(19, '\0'); }, nullptr,
         Status::Damaged, "DOC section table has invalid framing"},
        {"section table of 24 bytes", [](DocPlan& s) { s.tables[6] = std::string(24, '\0'); }, nullptr,
         Status::Damaged, "DOC section table has invalid framing"},
        {"two sections", [](DocPlan& s) { s.sections = {"", ""}; }, nullptr, Status::Unsupported,
         "DOC multiple sections remain unavailable"},
        {"section from CP 1", [](DocPlan& s) { s.tables[6] = sed(1, 6, 0x1000); }, nullptr, Status::Damaged,
         "DOC sole section does not cover the complete main body"},
        {"section short of the body", [](DocPlan& s) { s.tables[6] = sed(0, 5, 0x1000); }, nullptr,
         Status::Damaged, "DOC sole section does not cover the complete main body"},
        {"section end at 2^31", [](DocPlan& s) { s.tables[6] = sed(0, 0x80000000u, 0x1000); }, nullptr,
         Status::Damaged, "DOC sole section does not cover the complete main body"},
        {"standard section properties", [](DocPlan& s) { s.tables[6] = sed(0, 6, 0xFFFFFFFF); }, nullptr,
         Status::Unsupported, "number too small to fit in target type"},
        {"negative section property position", [](DocPlan& s) { s.tables[6] = sed(0, 6, 0xFFFFFFFE); }, nullptr,
         Status::Damaged, "number too small to fit in target type"},
        {"section properties in the FIB", [](DocPlan& s) { s.tables[6] = sed(0, 6, 0x10); }, nullptr,
         Status::Damaged, "DOC section properties overlap the original FIB"},
        {"negative section property count", nullptr, [](DocImage& d) { fib16(d, d.sepx[0], 0xFFFF); },
         Status::Damaged, "number too small to fit in target type"},
        {"section properties beyond cbMac", nullptr, [](DocImage& d) { fib16(d, d.sepx[0], 0x7FFF); },
         Status::Damaged, "DOC structure exceeds its original extent"},
        {"paragraph property in a section", [](DocPlan& s) { s.sections = {sprm8(0x2407, 0)}; }, nullptr,
         Status::Unsupported, "DOC mixed section-property classes remain unavailable"},
        {"variable section property", [](DocPlan& s) { s.sections = {sprm(0xD202, "\x01\x00")}; }, nullptr,
         Status::Unsupported, "DOC variable section properties remain unavailable"},
        {"section operand cut short", [](DocPlan& s) { s.sections = {std::string("\x1F\xB0\x00", 3)}; }, nullptr,
         Status::Damaged, "DOC structure exceeds its original extent"},

        // The font table.
        {"font table above 1 MiB", [](DocPlan& s) { s.tables[15] = std::string(1048577, '\0'); }, nullptr,
         Status::ResourceLimit, "DOC font table limit: 1 MiB"},
        {"font table of one byte", [](DocPlan& s) { s.tables[15] = "\x01"; }, nullptr, Status::Damaged,
         "DOC structure exceeds its original extent"},
        {"no fonts", [](DocPlan& s) { s.tables[15] = le(0, 2) + le(0, 2); }, nullptr, Status::ResourceLimit,
         "DOC font count must be 1..1024"},
        {"1025 fonts", [](DocPlan& s) { s.fonts.resize(1025); }, nullptr, Status::ResourceLimit,
         "DOC font count must be 1..1024"},
        {"font table of three bytes", [](DocPlan& s) { s.tables[15] = le(1, 2) + std::string(1, '\0'); }, nullptr,
         Status::Damaged, "DOC structure exceeds its original extent"},
        {"font extra data", [](DocPlan& s) { s.tables[15] = le(1, 2) + le(2, 2) + testing::doc_ffn({}); }, nullptr,
         Status::Damaged, "DOC font table extra data is invalid"},
        {"font record of 39 bytes", [](DocPlan& s) { s.tables[15] = le(1, 2) + le(0, 2) + "\x27" + std::string(39, 'a'); },
         nullptr, Status::Damaged, "DOC font record has invalid extent"},
        {"font record of even size",
         [](DocPlan& s) { s.tables[15] = le(1, 2) + le(0, 2) + "\x2A" + std::string(42, 'a'); }, nullptr,
         Status::Damaged, "DOC font record has invalid extent"},
        {"font record beyond the table", [](DocPlan& s) { s.tables[15] = le(1, 2) + le(0, 2) + "\x29" + "abc"; },
         nullptr, Status::Damaged, "DOC structure exceeds its original extent"},
        {"character set 3", [](DocPlan& s) { s.fonts[0].charset = 3; }, nullptr, Status::Damaged,
         "DOC font character-set metadata is invalid"},
        {"font name without terminator",
         [](DocPlan& s) {
             // Starts from a well-formed record and spoils one field, so the record's stated size
             // and the rest of its framing stay right and the check of the name itself is reached.
             std::string ffn = testing::doc_ffn({u"Arial", 0, u""});
             // The last two bytes of the record are the zero unit that ends the name. With 'x'
             // there, no unit of the name is zero and the search for the end runs out of record.
             testing::store_le(ffn, ffn.size() - 2, 'x', 2);
             s.tables[15] = le(1, 2) + le(0, 2) + ffn;
         },
         nullptr, Status::Damaged, "DOC font name terminator missing"},
        {"empty font name before an alternate name", [](DocPlan& s) { s.fonts[0] = {u"", 0, u"Helv"}; }, nullptr,
         Status::Damaged, "DOC font name missing"},
        {"empty font name with trailing units",
         [](DocPlan& s) {
             // The size of the record has to stay that of a five-letter name, so the name is
             // emptied in the bytes and not in the plan.
             std::string ffn = testing::doc_ffn({u"Arial", 0, u""});
             // The name begins after the size byte and 39 fixed bytes. Zeroing its first unit
             // makes the name end at once, and the four letters "rial" are left behind it with
             // nothing to account for them.
             testing::store_le(ffn, 1 + 39, 0, 2);
             s.tables[15] = le(1, 2) + le(0, 2) + ffn;
         },
         nullptr, Status::Damaged, "DOC font has unexplained trailing name data"},
        {"data after the font name",
         [](DocPlan& s) {
             std::string ffn = testing::doc_ffn({u"Arial", 0, u"Helv"});
             // Byte 5 of the record holds the unit at which the alternate name starts, or 0 for
             // none. With 0 the name "Arial" ends where it should, but "Helv" still follows it.
             ffn[1 + 4] = 0;
             s.tables[15] = le(1, 2) + le(0, 2) + ffn;
         },
         nullptr, Status::Damaged, "DOC font has unexplained trailing name data"},
        {"alternate name at the wrong unit",
         [](DocPlan& s) {
             std::string ffn = testing::doc_ffn({u"Arial", 0, u"Helv"});
             // "Arial" and its terminator take units 0 to 5, so the alternate name starts at unit
             // 6. The value 5 points at the terminator, one unit early.
             ffn[1 + 4] = 5;
             s.tables[15] = le(1, 2) + le(0, 2) + ffn;
         },
         nullptr, Status::Damaged, "DOC alternate font name has invalid framing"},
        {"unpaired surrogate in a font name", [](DocPlan& s) { s.fonts[2].name = u"Ari\xD800l"; }, nullptr,
         Status::Damaged, "unpaired surrogate found: d800"},
        {"bytes after the last font", [](DocPlan& s) { s.tables[15] = testing::doc_fonts(s.fonts) + std::string(1, '\0'); },
         nullptr, Status::Damaged, "DOC font table has unexplained trailing bytes"},

        // The stylesheet header.
        {"default font out of range", [](DocPlan& s) { s.stylesheet.fonts[1] = 3; }, nullptr, Status::Damaged,
         "DOC applied font reference is invalid"},
        {"symbol default font", [](DocPlan& s) { s.stylesheet.fonts[0] = 1; }, nullptr, Status::Unsupported,
         "DOC applied symbol and non-default font character sets remain unavailable"},
        {"symbol bidirectional font", [](DocPlan& s) { s.stylesheet.layout = 20, s.stylesheet.fonts[3] = 1; },
         nullptr, Status::Unsupported, "DOC applied symbol and non-default font character sets remain unavailable"},
        {"stylesheet above 1 MiB", [](DocPlan& s) { s.tables[1] = std::string(1048577, '\0'); }, nullptr,
         Status::ResourceLimit, "DOC stylesheet limit: 1 MiB"},
        {"stylesheet of one byte", [](DocPlan& s) { s.tables[1] = "\x12"; }, nullptr, Status::Damaged,
         "DOC structure exceeds its original extent"},
        {"STSHI of 17 bytes", [](DocPlan& s) { s.tables[1] = le(17, 2) + std::string(17, '\0'); }, nullptr,
         Status::Damaged, "DOC structure exceeds its original extent"},
        {"STSHI beyond the stylesheet", [](DocPlan& s) { s.tables[1] = le(18, 2) + std::string(17, '\0'); },
         nullptr, Status::Damaged, "DOC structure exceeds its original extent"},
        {"style names not written", [](DocPlan& s) { s.stylesheet.flags = 0; }, nullptr, Status::Damaged,
         "DOC stylesheet fixed fields are invalid"},
        {"14 fixed styles", [](DocPlan& s) { s.stylesheet.fixed_max = 14; }, nullptr, Status::Damaged,
         "DOC stylesheet fixed fields are invalid"},
        {"latent record of two bytes", [](DocPlan& s) { s.stylesheet.layout = 22, s.stylesheet.cb_lsd = 2; },
         nullptr, Status::Damaged, "DOC latent-style record size must be four bytes"},
        {"latent priority 100",
         [](DocPlan& s) { s.stylesheet.layout = 22, s.stylesheet.latent = {0x0010, 0x0640}; }, nullptr,
         Status::Damaged, "DOC latent-style priority or reserved bits are invalid"},
        {"latent reserved bits", [](DocPlan& s) { s.stylesheet.layout = 22, s.stylesheet.latent = {0x00010000}; },
         nullptr, Status::Damaged, "DOC latent-style priority or reserved bits are invalid"},
        {"negative standard group",
         [](DocPlan& s) {
             // Both standard groups are present but empty, so the header carries their size fields
             // and nothing else after its fixed part.
             s.stylesheet.layout = 22, s.stylesheet.standard = std::make_pair(std::string(), std::string());
             std::string bytes = testing::doc_stylesheet(s.stylesheet);
             // The stylesheet opens with the two-byte size of its header, the fixed part of this
             // layout takes 22 bytes, and no latent records follow, so the size of the first
             // standard group is at 24. It is read as a signed number, and 0xFFFFFFFF is -1.
             testing::store_le(bytes, 2 + 22, 0xFFFFFFFF, 4);
             s.tables[1] = bytes;
         },
         nullptr, Status::Damaged, "number too small to fit in target type"},
        {"bytes after the standard groups",
         [](DocPlan& s) {
             s.stylesheet.layout = 22, s.stylesheet.standard = std::make_pair(std::string("ab"), std::string());
             std::string bytes = testing::doc_stylesheet(s.stylesheet);
             // The header ends after its own two-byte size field plus the size stated there. The
             // style definitions start at this point.
             const std::size_t end = 2 + testing::load_le16(bytes, 0);
             // The length is given because the text consists of zero bytes; without it the literal
             // would count as empty and nothing would be inserted.
             bytes.insert(end, "\0\0", 2);
             // The stated size must grow by the same two bytes. Otherwise they would fall outside
             // the header and be read as the start of the first style definition, which is a
             // different refusal.
             testing::store_le(bytes, 0, testing::load_le16(bytes, 0) + 2, 2);
             s.tables[1] = bytes;
         },
         nullptr, Status::Damaged, "DOC stylesheet header has unexplained trailing bytes"},
        {"14 styles", [](DocPlan& s) { s.stylesheet.styles.resize(14); }, nullptr, Status::ResourceLimit,
         "DOC stylesheet count must be 15..1024"},
        {"1025 styles", [](DocPlan& s) { s.stylesheet.styles.resize(1025); }, nullptr, Status::ResourceLimit,
         "DOC stylesheet count must be 15..1024"},
        {"12-byte style base", [](DocPlan& s) { s.stylesheet.base_size = 12; }, nullptr, Status::Unsupported,
         "DOC unsupported style definition version"},
        {"bytes after the styles", [](DocPlan& s) { s.tables[1] = testing::doc_stylesheet(s.stylesheet) + std::string(1, '\0'); },
         nullptr, Status::Damaged, "DOC stylesheet has unexplained trailing bytes"},

        // Style definitions.
        {"style kind 0", [](DocPlan& s) { s.stylesheet.styles[1] = style_of(0, {""}); }, nullptr,
         Status::Damaged, "DOC style kind is invalid"},
        {"style kind 5", [](DocPlan& s) { s.stylesheet.styles[1] = style_of(5, {""}); }, nullptr,
         Status::Damaged, "DOC style kind is invalid"},
        {"empty style name", [](DocPlan& s) { s.stylesheet.styles[10]->name.clear(); }, nullptr,
         Status::ResourceLimit, "DOC style name limit"},
        {"style name of 257 units", [](DocPlan& s) { s.stylesheet.styles[10]->name = std::u16string(257, u'a'); },
         nullptr, Status::ResourceLimit, "DOC style name limit"},
        {"unpaired surrogate in a style name", [](DocPlan& s) { s.stylesheet.styles[10]->name = u"a\xDC00"; },
         nullptr, Status::Damaged, "unpaired surrogate found: dc00"},
        {"style name terminator", [](DocPlan& s) { s.stylesheet.styles[10]->terminator = 'x'; }, nullptr,
         Status::Damaged, "DOC style name terminator missing"},
        {"paragraph style with one group",
         [](DocPlan& s) { s.stylesheet.styles[0]->groups.pop_back(), s.stylesheet.styles[0]->cupx = 1; }, nullptr,
         Status::Unsupported, "DOC style property-group count is invalid"},
        {"table style with one group", [](DocPlan& s) { s.stylesheet.styles[1] = style_of(3, {""}, 1); }, nullptr,
         Status::Unsupported, "DOC style property-group count is invalid"},
        {"character style without groups", [](DocPlan& s) { s.stylesheet.styles[10] = style_of(2, {}, 0); },
         nullptr, Status::Unsupported, "DOC style property-group count is invalid"},
        {"paragraph style with three groups",
         [](DocPlan& s) { s.stylesheet.styles[0]->groups.push_back(""), s.stylesheet.styles[0]->cupx = 3; }, nullptr,
         Status::Damaged, "DOC style property-group count is invalid"},
        {"paragraph group of one byte", [](DocPlan& s) { s.stylesheet.styles[0]->groups[0] = "\x01"; }, nullptr,
         Status::Damaged, "DOC paragraph-style properties lack istd"},
        {"empty paragraph group", [](DocPlan& s) { s.stylesheet.styles[0]->groups[0].clear(); }, nullptr,
         Status::Unsupported, "DOC paragraph-style properties lack istd"},
        {"bytes after the groups", [](DocPlan& s) { s.stylesheet.styles[10]->trailing = "ab"; }, nullptr,
         Status::Damaged, "DOC style has unexplained trailing bytes"},
        {"group beyond the style", [](DocPlan& s) { s.stylesheet.styles[10]->cupx = 2; }, nullptr,
         Status::Damaged, "DOC style property-group count is invalid"},

        // Applied styles.
        {"empty default paragraph font applied",
         [](DocPlan& s) { s.stylesheet.styles[10].reset(), s.chpx = {{6, sprm16(0x4A30, 10)}}; }, nullptr,
         Status::Damaged, "DOC applied style is missing"},
        {"default paragraph font of paragraph kind",
         [](DocPlan& s) { s.stylesheet.styles[10] = DocStyle::paragraph(10); }, nullptr, Status::Damaged,
         "DOC applied style kind disagrees"},
        {"applied empty slot", [](DocPlan& s) { s.papx = styled_runs(5); }, nullptr, Status::Damaged,
         "DOC applied style is missing"},
        {"applied style beyond the sheet", [](DocPlan& s) { s.papx = styled_runs(99); }, nullptr, Status::Damaged,
         "DOC applied style is missing"},
        {"character style applied to a paragraph", [](DocPlan& s) { s.papx = styled_runs(10); }, nullptr,
         Status::Damaged, "DOC applied style kind disagrees"},
        {"paragraph style applied to characters", [](DocPlan& s) { s.chpx = {{6, sprm16(0x4A30, 0)}}; }, nullptr,
         Status::Damaged, "DOC applied style kind disagrees"},
        {"paragraph style of another index",
         [](DocPlan& s) { s.stylesheet.styles[1] = DocStyle::paragraph(2), s.papx = styled_runs(1); }, nullptr,
         Status::Damaged, "DOC paragraph-style istd disagrees with its index"},
        {"style based on itself",
         [](DocPlan& s) { s.stylesheet.styles[1] = DocStyle::paragraph(1, "", "", 1), s.papx = styled_runs(1); },
         nullptr, Status::Damaged, "DOC style inheritance cycle"},
        {"two styles based on each other",
         [](DocPlan& s) {
             // Style 1 is based on 2 and style 2 on 1, so neither is wrong when looked at alone.
             s.stylesheet.styles[1] = DocStyle::paragraph(1, "", "", 2);
             s.stylesheet.styles[2] = DocStyle::paragraph(2, "", "", 1);
             // The run applies style 2, and following the bases from there gives 2, 1 and then 2
             // again, which is where the cycle shows.
             s.papx = styled_runs(2);
         },
         nullptr, Status::Damaged, "DOC style inheritance cycle"},
        {"a chain of 33 styles",
         [](DocPlan& s) {
             // The default sheet has 15 slots. The added ones are empty, and the loop fills those
             // it needs.
             s.stylesheet.styles.resize(50);
             // Slots 11 to 43 are 33 styles, each based on the next one. The last has the base
             // 0x0FFF, which means none, so the chain ends without Normal and is exactly one style
             // over the limit of 32.
             for (std::uint16_t i = 11; i <= 43; ++i) {
                 s.stylesheet.styles[i] = DocStyle::paragraph(i, "", "", i == 43 ? 0x0FFF : i + 1);
             }
             // The chain is entered at its far end. Applying style 12 instead would walk 32 styles
             // and stay within the limit.
             s.papx = styled_runs(11);
         },
         nullptr, Status::ResourceLimit, "DOC style inheritance limit: 32"},
        {"revision-marked style",
         [](DocPlan& s) {
             // The longer style base is needed because the mark for a style that keeps its
             // original formatting lies in the part that the shorter base does not have.
             s.stylesheet.base_size = 18;
             s.stylesheet.styles[1] = DocStyle::paragraph(1);
             s.stylesheet.styles[1]->has_original = true;
             // A revision-marked paragraph style carries a third property group. Without it the
             // group count would be refused before the revision mark is.
             s.stylesheet.styles[1]->groups.push_back("");
             // The style has to be applied: styles of the other unavailable kinds are accepted in
             // the sheet as long as no run uses them, as AcceptedVariants shows.
             s.papx = styled_runs(1);
         },
         nullptr, Status::Unsupported, "DOC revision, table and numbering styles remain unavailable"},
        {"paragraph property in a style's character group",
         [](DocPlan& s) { s.stylesheet.styles[0]->groups[1] = sprm8(0x2461, 1); }, nullptr, Status::Damaged,
         "DOC property 0x2461 is forbidden in this applied style group"},
        {"style index in a style's paragraph group",
         [](DocPlan& s) { s.stylesheet.styles[0]->groups[0] += sprm16(0x4600, 0); }, nullptr, Status::Damaged,
         "DOC property 0x4600 is forbidden in this applied style group"},
        {"hidden-paragraph mark in a style's character group",
         [](DocPlan& s) { s.stylesheet.styles[10]->groups[0] = sprm8(0x0818, 0); }, nullptr, Status::Damaged,
         "DOC property 0x0818 is forbidden in this applied style group"},

        // Properties of text.
        {"table definition", [](DocPlan& s) { s.chpx = {{6, sprm(0xD608, "\x02\x00\x00")}}; }, nullptr,
         Status::Unsupported, "DOC variable property 0xd608 remains unavailable"},
        {"hidden text", [&](DocPlan& s) { s.chpx = {{6, hidden}}; }, nullptr, Status::Unsupported,
         "DOC visibility, revision or special property 0x083c remains unavailable"},
        {"table property", [](DocPlan& s) { s.chpx = {{6, sprm16(0x5400, 0)}}; }, nullptr, Status::Unsupported,
         "DOC property 0x5400 remains unavailable"},
        {"page break before", [](DocPlan& s) { s.papx = styled_runs(0, sprm8(0x2407, 1)); }, nullptr,
         Status::Unsupported, "DOC visibility, revision or special property 0x2407 remains unavailable"},
        {"style index in a paragraph run validates it", [](DocPlan& s) { s.papx = styled_runs(0, sprm16(0x4600, 10)); },
         nullptr, Status::Damaged, "DOC applied style kind disagrees"},
        {"bold 2", [](DocPlan& s) { s.chpx = {{6, sprm8(0x0835, 2)}}; }, nullptr, Status::Damaged,
         "DOC formatting toggle is invalid"},
        {"colour flag 1", [](DocPlan& s) { s.chpx = {{6, sprm(0x6870, std::string("\0\0\0\x01", 4))}}; }, nullptr,
         Status::Damaged, "DOC text color has invalid automatic-color flag"},
        {"font 9", [](DocPlan& s) { s.chpx = {{6, sprm16(0x4A4F, 9)}}; }, nullptr, Status::Damaged,
         "DOC applied font reference is invalid"},
        {"symbol font", [](DocPlan& s) { s.chpx = {{6, sprm16(0x4A51, 1)}}; }, nullptr, Status::Unsupported,
         "DOC applied symbol and non-default font character sets remain unavailable"},
        {"operand cut short", [](DocPlan& s) { s.chpx = {{6, std::string("\x35\x08", 2)}}; }, nullptr,
         Status::Damaged, "DOC structure exceeds its original extent"},
        {"Prm1 beyond the groups", [](DocPlan& s) { s.prcs = {""}, s.pieces[0].prm = 0x0003; }, nullptr,
         Status::Damaged, "DOC piece property index is invalid"},
        {"Prm1 group with hidden text", [&](DocPlan& s) { s.prcs = {hidden}, s.pieces[0].prm = 0x0001; }, nullptr,
         Status::Unsupported, "DOC visibility, revision or special property 0x083c remains unavailable"},
        {"Prm0 of an unknown property", [](DocPlan& s) { s.pieces[0].prm = 0x0102; }, nullptr, Status::Unsupported,
         "DOC piece Prm0 property remains unavailable"},
        {"Prm0 hidden text", [](DocPlan& s) { s.pieces[0].prm = (0x5C << 1) | (1 << 8); }, nullptr,
         Status::Unsupported, "DOC visibility, revision or special property 0x083c remains unavailable"},

        // Formatting pages.
        {"bin table of 11 bytes", [](DocPlan& s) { s.tables[12] = std::string(11, '\0'); }, nullptr,
         Status::Damaged, "Invalid DOC formatting page table"},
        {"bin table of 13 bytes", [](DocPlan& s) { s.tables[13] = std::string(13, '\0'); }, nullptr,
         Status::Damaged, "Invalid DOC formatting page table"},
        {"8193 pages", [](DocPlan& s) { s.tables[12] = std::string(4 + 8 * 8193, '\0'); }, nullptr,
         Status::ResourceLimit, "DOC formatting page limit: 8192"},
        {"formatting after the text start",
         [&](DocPlan& s) { s.tables[12] = testing::doc_bin_table({std::uint32_t(text_start + 1), 0x10000}, 2); },
         nullptr, Status::Damaged, "DOC formatting does not cover every original text piece"},
        {"formatting beyond cbMac",
         [&](DocPlan& s) { s.tables[12] = testing::doc_bin_table({std::uint32_t(text_start), 0x10000}, 2); },
         nullptr, Status::Damaged, "DOC formatting offsets must strictly increase"},
        {"formatting page beyond the stream",
         [&](DocPlan& s) { s.tables[12] = testing::doc_bin_table({std::uint32_t(text_start), std::uint32_t(text_start + 6)}, 0x3FFFFF); },
         nullptr, Status::Damaged, "DOC structure exceeds its original extent"},
        {"character page without runs", nullptr, [](DocImage& d) { d.main[d.chpx_pages[0] + 511] = 0; },
         Status::Damaged, "DOC formatting run count is invalid"},
        {"character page of 102 runs", nullptr, [](DocImage& d) { d.main[d.chpx_pages[0] + 511] = 102; },
         Status::Damaged, "DOC formatting run count is invalid"},
        {"paragraph page of 30 runs", nullptr, [](DocImage& d) { d.main[d.papx_pages[0] + 511] = 30; },
         Status::Damaged, "DOC formatting run count is invalid"},
        {"page start not the table's", nullptr,
         [](DocImage& d) { testing::store_le(d.main, d.chpx_pages[0], d.text_start + 1, 4); }, Status::Damaged,
         "DOC original formatting page boundaries disagree"},
        {"runs out of order", [](DocPlan& s) { s.chpx = {{3, ""}, {3, ""}}; },
         [](DocImage& d) { testing::store_le(d.main, d.chpx_pages[0] + 4, d.text_start, 4); }, Status::Damaged,
         "DOC formatting run offsets must strictly increase"},
        {"paragraph without properties", [](DocPlan& s) { s.papx = {{6, ""}}; }, nullptr, Status::Unsupported,
         "DOC default paragraph-style derivation remains unavailable"},
        {"properties over the descriptors", nullptr, [](DocImage& d) { d.main[d.papx_pages[0] + 8] = 4; },
         Status::Damaged, "DOC formatting property offset overlaps descriptors"},
        {"paragraph properties of no length", [](DocPlan& s) { s.papx = styled_runs(0, sprm16(0x4845, 0)); },
         [](DocImage& d) {
             // A page with one run begins with two 4-byte offsets, so its first descriptor is at
             // byte 8. The descriptor's first byte gives the place of the properties in two-byte
             // words: 0xF8 means byte 496 of the page. The cast is needed because a plain char of
             // 0x80 or more may be negative.
             const std::size_t at = d.papx_pages[0] + 2 * static_cast<unsigned char>(d.main[d.papx_pages[0] + 8]);
             // The style index and one property make 2 + 4 = 6 bytes. An even length is stored as
             // a zero byte followed by the number of words, here 3. Clearing that second byte
             // leaves properties without any length.
             d.main[at + 1] = 0;
         },
         Status::Damaged, "DOC paragraph property length is invalid"},

        // Text.
        {"no final paragraph mark", [](DocPlan& s) { s.pieces = {DocPiece::text("Hello")}; }, nullptr,
         Status::Damaged, "DOC original main body does not end with a paragraph mark"},
        {"cell mark", [](DocPlan& s) { s.pieces = {DocPiece::text("a\x07\r")}; }, nullptr, Status::Unsupported,
         "DOC fields, tables or special body characters remain unavailable"},
        {"field begin", [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"a\x13\r")}; }, nullptr, Status::Unsupported,
         "DOC fields, tables or special body characters remain unavailable"},
        {"compressed 0x8D", [](DocPlan& s) { s.pieces = {DocPiece::text("a\x8d\r")}; }, nullptr,
         Status::Unsupported, "DOC fields, tables or special body characters remain unavailable"},
        {"paragraph mark in a no-paragraph piece",
         [](DocPlan& s) { s.pieces = {DocPiece::text("a\r"), DocPiece::text("b\r")}, s.pieces[0].no_para_last = true; },
         nullptr, Status::Damaged, "DOC no-paragraph piece contains a paragraph mark"},
        {"UTF-16 paragraph mark in a no-paragraph piece",
         [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"a\r"), DocPiece::text("b\r")}, s.pieces[0].no_para_last = true; },
         nullptr, Status::Damaged, "DOC no-paragraph piece contains a paragraph mark"},
        {"surrogate before a compressed piece",
         [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"a\xD83D"), DocPiece::text("\x80\r")}; }, nullptr,
         Status::Damaged, "DOC UTF-16 surrogate crosses an incompatible text piece"},
        {"high surrogate at the end", [](DocPlan& s) { s.pieces = {DocPiece::text("a\r"), DocPiece::utf16(u"\xD83D")}; },
         nullptr, Status::Damaged, "Unpaired DOC Unicode surrogate"},
        {"two high surrogates", [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"\xD83D\xD83D\xDE00\r")}; }, nullptr,
         Status::Damaged, "Unpaired DOC Unicode surrogate"},
        {"waiting high surrogate then another",
         [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"a\xD83D"), DocPiece::utf16(u"\xD83D\xDE00\r")}; }, nullptr,
         Status::Damaged, "Unpaired DOC Unicode surrogate"},
        {"high surrogate before a letter", [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"\xD83D" u"a\r")}; }, nullptr,
         Status::Damaged, "unpaired surrogate found: d83d"},
        {"lone low surrogate", [](DocPlan& s) { s.pieces = {DocPiece::utf16(u"a\xDE00\r")}; }, nullptr,
         Status::Damaged, "unpaired surrogate found: de00"},
    };
    // Each case gets a plan and an image of its own, so no damage carries over into the next one.
    for (const Case& c : cases) {
        DocPlan plan;
        // Calling an empty std::function throws, so a case without a change has to be passed over
        // here, and one without a patch below.
        if (c.change) c.change(plan);
        DocImage image = build_doc(plan);
        if (c.patch) c.patch(image);
        auto body = read(image);
        // An accepted document has no error to compare. The case is reported by name and the loop
        // goes on, so one run shows all the cases that fail.
        if (body.ok()) {
            ADD_FAILURE() << c.name << " was accepted";
            continue;
        }
        // Status and message are compared together. Several cases share a message and differ in
        // status alone: a paragraph style with too few groups is Unsupported, one with too many is
        // Damaged.
        EXPECT_EQ(body.error(), (xlsx::Error{c.status, c.message})) << c.name;
    }
}

// The counterpart of EveryRefusal: documents that come close to a refusal and must still be read.
// Together the two tests hold a limit from both sides, so it can be neither tightened nor loosened
// by one without a failure.
TEST_F(Doc, AcceptedVariants) {
    // No entry has a null function here, as there would be nothing to vary, so the loop calls each
    // one without a check.
    const std::pair<const char*, std::function<void(DocPlan&)>> cases[] = {
        {"Word 97", [](DocPlan& s) { s.fib.version = 0x00C1; }},
        {"Word 2000", [](DocPlan& s) { s.fib.version = 0x00D9; }},
        {"Word 2002", [](DocPlan& s) { s.fib.version = 0x0101; }},
        {"Word 2003", [](DocPlan& s) { s.fib.version = 0x010C; }},
        {"Word 2007", [](DocPlan& s) { s.fib.version = 0x0112; }},
        {"nFibBack 0x00C1 and 0Table", [](DocPlan& s) { s.fib.nfib_back = 0x00C1, s.table_one = false; }},
        {"macro story", [](DocPlan& s) { s.fib.stories[2] = 9; }},
        {"section properties of every fixed size",
         [](DocPlan& s) {
             // The top three bits of a property code give the size of its operand. For 0x3009 they
             // are 1, one byte; for 0xB01F they are 5, two bytes; for 0x7030 they are 3, four
             // bytes; for 0xF203 they are 7, three bytes. The value 6, as in 0xD202, means a
             // variable size and is refused in a section.
             s.sections = {sprm8(0x3009, 2) + sprm16(0xB01F, 12240) + sprm(0x7030, std::string(4, '\0')) +
                           sprm(0xF203, std::string(3, '\0'))};
         }},
        {"stylesheet with bidirectional font",
         [](DocPlan& s) { s.stylesheet.layout = 20, s.stylesheet.fonts = {0, 2, 0, 2}; }},
        {"stylesheet with latent styles and standard groups",
         [](DocPlan& s) {
             // The priority of a latent style sits above the lowest four bits. 0x063F holds 0x63,
             // or 99, the highest one accepted, with all four flags set; the refusal table uses
             // 0x0640, which holds 100.
             s.stylesheet.layout = 22, s.stylesheet.latent = {0x063F, 0x0001};
             // An odd length and an empty group: neither may upset the reading of what follows.
             s.stylesheet.standard = std::make_pair(std::string("abc"), std::string(""));
         }},
        {"18-byte style bases", [](DocPlan& s) { s.stylesheet.base_size = 18; }},
        {"a chain of 32 styles",
         [](DocPlan& s) {
             s.stylesheet.styles.resize(50);
             // Slots 11 to 41 are 31 styles and the last is based on Normal, so a run in style 11
             // walks 32 styles, exactly the limit. Each one has a property in both of its groups,
             // so both kinds of list are read along the whole chain.
             for (std::uint16_t i = 11; i <= 41; ++i) {
                 s.stylesheet.styles[i] = DocStyle::paragraph(i, sprm8(0x2403, 1), sprm8(0x0835, 0x81),
                                                              i == 41 ? 0 : i + 1);
             }
             s.papx = styled_runs(11);
         }},
        {"table and numbering styles left unapplied",
         [](DocPlan& s) {
             // A table style has three groups, the second being the paragraph group with the
             // style's own index, and a numbering style has one. No run applies either, so their
             // definitions are checked but their kinds are not refused.
             s.stylesheet.styles[11] = style_of(3, {"", le(11, 2), ""});
             s.stylesheet.styles[12] = style_of(4, {le(12, 2)});
         }},
        {"font with an alternate name", [](DocPlan& s) { s.fonts[0] = {u"Arial", 0, u"Helv"}; }},
        // LibreOffice writes empty east-Asian and complex-script theme fonts.
        {"fonts with empty names",
         [](DocPlan& s) { s.fonts.insert(s.fonts.end(), {{u"", 0x80, u""}, {u"", 0xB2, u""}}); }},
        {"modelled character properties",
         [](DocPlan& s) {
             // Most of these values have a refused neighbour in EveryRefusal. Hidden text is taken
             // when it is off (0) and refused when on (1). The colour's last byte may be 0xFF but
             // not 1. Font 2 is an ordinary one, while font 1 is the symbol font. 0x4A30 names
             // style 10, a character style, as it must.
             s.chpx = {{6, sprm8(0x0835, 1) + sprm8(0x0836, 0x81) + sprm8(0x083C, 0) + sprm16(0x4A43, 24) +
                               sprm16(0x4A4F, 2) + sprm16(0x4A30, 10) + sprm(0x6870, std::string("\x10\x20\x30\xFF", 4)) +
                               sprm(0x6865, std::string(4, '\0')) + sprm16(0x486D, 0x0409)}};
         }},
        {"modelled paragraph properties",
         [](DocPlan& s) { s.papx = styled_runs(0, sprm8(0x2403, 1) + sprm8(0x2407, 0) + sprm(0x6412, std::string("\xF0\0\x01\0", 4))); }},
        {"Prm0 with hidden text off", [](DocPlan& s) { s.pieces[0].prm = 0x5C << 1; }},
        {"Prm1 group", [](DocPlan& s) { s.prcs = {sprm8(0x0835, 1)}, s.pieces[0].prm = 0x0001; }},
        {"101 character runs",
         [](DocPlan& s) {
             // A hundred letters and the mark give 101 characters, one for each run.
             s.pieces = {DocPiece::text(std::string(100, 'a') + "\r")};
             // 101 is the most one page can hold: 102 offsets of 4 bytes and 101 one-byte
             // descriptors take 509 of the 512 bytes, and the last byte is the count. One run more
             // would need 514 before the count. Paragraph descriptors take 13 bytes, so there the
             // most is 29.
             s.chpx = std::vector<DocRun>(101, DocRun{1, ""});
         }},
        {"page break before off in a style", [](DocPlan& s) { s.stylesheet.styles[0]->groups[0] += sprm8(0x2407, 0); }},
    };
    for (const auto& [name, change] : cases) {
        DocPlan plan;
        change(plan);
        auto body = read(plan);
        if (!body.ok()) {
            ADD_FAILURE() << name << ": " << body.error().message;
            continue;
        }
        // All variants keep a body with a single paragraph mark at its end, so the same count fits
        // the whole table. An entry with other text would need its own expectation.
        EXPECT_EQ(body->paragraphs, 1u) << name;
    }
}


// The framing of a document saved by LibreOffice: FIB version 0x0101
// stated in nFib without the FIB extension, the original stylesheet pair
// naming the stylesheet again, and a stylesheet of 20 slots whose fixed
// slots 1 to 14 (the default paragraph font's among them) are empty, with
// its own paragraph styles from slot 15 on, based on Normal.
DocPlan libreoffice_plan() {
    // Returns a plan and not an image, so the caller can add runs to it and lay it out again.
    DocPlan plan;
    plan.fib.version = 0x0101;
    // Version 0x0101 is accepted with its two extension words or with none, but not with any other
    // count; four words are refused in EveryRefusal.
    plan.fib.csw_new = 0;
    plan.fib.flags = 0x12F0;  // fExtChar, 1Table, fifteen quick saves
    plan.pieces = {DocPiece::text("First paragraph.\rSecond one, in Text Body.\r")};
    // Replaces the default slots altogether, so the default paragraph font in slot 10 goes too.
    plan.stylesheet.styles.assign(20, std::nullopt);
    plan.stylesheet.styles[0] = DocStyle::paragraph(0);
    plan.stylesheet.styles[0]->name = u"Normal";
    const char16_t* names[] = {u"Heading", u"Text Body", u"List", u"Caption", u"Index"};
    for (std::uint16_t i = 15; i < 20; ++i) {
        // These styles are based on slot 0, apart from slot 17, which is based on slot 16 and
        // gives the sheet one chain of more than two styles.
        plan.stylesheet.styles[i] = DocStyle::paragraph(i, sprm16(0xA414, 120), "", i == 17 ? 16 : 0);
        plan.stylesheet.styles[i]->name = names[i - 15];
    }
    // The run lengths have to add up to the text: "First paragraph." and its mark are 17
    // characters, and the second paragraph and its mark are 26. The second run applies slot 16,
    // "Text Body".
    plan.papx = std::vector<DocRun>{{17, le(0, 2)}, {26, le(16, 2)}};
    return plan;
}

// Reads the accepted framing first and then the same plan with one run that uses an empty slot.
// This shows that empty fixed slots are tolerated for being unused, and not filled in with a
// default.
TEST_F(Doc, LibreOfficeFraming) {
    DocPlan plan = libreoffice_plan();
    DocImage image = build_doc(plan);
    // The layout has already written the FIB, so the copied pair has to go into the image's record
    // of the pairs and into the bytes of the stream.
    image.pairs[0] = image.pairs.at(1);
    // The pairs begin at 0x9A and take 8 bytes each, offset first and size second. Pair 0 is
    // therefore at 0x9A and pair 1, the one copied here, at 0xA2.
    testing::store_le(image.main, 0x9A, image.pairs[0].first, 4);
    testing::store_le(image.main, 0x9A + 4, image.pairs[0].second, 4);
    // Makes sure the builder really wrote the unusual framing: the version in the FIB's base, and
    // after 0x88 pairs an extension count of zero. Otherwise the test could pass on a document of
    // the ordinary form.
    ASSERT_EQ(testing::load_le16(image.main, 0x02), 0x0101);
    ASSERT_EQ(testing::load_le16(image.main, 0x9A + 8 * 0x88), 0);  // cswNew
    auto body = read(image);
    ASSERT_TRUE(body.ok()) << body.error().message;
    EXPECT_EQ(body->text, "First paragraph.\nSecond one, in Text Body.\n");
    EXPECT_EQ(body->paragraphs, 2u);

    // The empty slot is still refused where a run applies it.
    plan.chpx = std::vector<DocRun>{{17, ""}, {26, sprm16(0x4A30, 10)}};
    EXPECT_EQ(read(plan).error(), (xlsx::Error{Status::Damaged, "DOC applied style is missing"}));
}

TEST_F(Doc, Container) {
    const DocImage& doc = plain();
    // The file itself.
    auto missing = read_body(dir.path() / "absent.doc", work);
    // The system's own error text is part of the result, so this holds both the wording and the
    // error number.
    EXPECT_EQ(missing.error(), (xlsx::Error{Status::Inaccessible, "No such file or directory (os error 2)"}));
    auto large = dir.write("large.doc", doc.file());
    // Growing the file adds zero bytes and leaves the document at its start intact, so the size is
    // the one thing wrong with it.
    fs::resize_file(large, kFileLimit + 1);
    EXPECT_EQ(read_body(large, work).error(), (xlsx::Error{Status::ResourceLimit, "DOC compound file limit: 16 MiB"}));
    fs::resize_file(large, kFileLimit);  // at the limit the compound file is read
    auto at_limit = read_body(large, work);
    // The limit itself is allowed. The added zeros may still displease the compound-file reader,
    // so the test accepts success or any error except the one about size.
    EXPECT_TRUE(at_limit.ok() || at_limit.error().message != kFileSize);
    // A file that is no compound file at all is damage, and not an unsupported kind of document.
    EXPECT_EQ(read_body(dir.write("text.doc", "not a compound file"), work).error(),
              (xlsx::Error{Status::Damaged, std::string(cfb::kNotCompound)}));

    // The directory.
    using testing::CfbNode;
    std::vector<CfbNode> many(1021, CfbNode::stream("s", ""));
    // The names must differ, as two equal names in the root are refused on other grounds.
    for (std::size_t i = 0; i < many.size(); ++i) many[i].name = testing::cfb_name("s" + std::to_string(i));
    EXPECT_TRUE(read(doc, many).ok());  // the root, the two streams and 1,021 more
    CfbNode storage = CfbNode::storage("deep");
    storage.add_stream("inner", "");
    // The last stream gives way to a storage with a stream inside it. The root still has as many
    // entries, but the whole directory has 1,025, so entries below the root count towards the
    // limit too.
    many.back() = storage;
    EXPECT_EQ(read(doc, many).error(), (xlsx::Error{Status::ResourceLimit, "DOC compound directory limit: 1024"}));
    // Names are compared without regard to case: this entry collides with the document's own
    // "WordDocument".
    EXPECT_EQ(read(doc, {CfbNode::stream("WORDDOCUMENT", "")}).error(),
              (xlsx::Error{Status::Damaged, "DOC duplicate root directory names"}));
    // The two names that mark an encrypted package are found in the root even though a complete
    // Word document lies beside them, and the password status wins.
    EXPECT_EQ(read(doc, {CfbNode::stream("EncryptionInfo", ""), CfbNode::stream("EncryptedPackage", "")}).error(),
              (xlsx::Error{Status::PasswordRequired, "DOC encrypted package remains unavailable"}));
    CfbNode package = CfbNode::root();
    package.add_stream("EncryptedPackage", "x");
    // Here the root holds the package and no Word stream. The answer must still be that a password
    // is needed, so the search for the package comes before the search for the main stream.
    auto ooxml = dir.write("package.doc", testing::CfbWriter(package).build());
    EXPECT_EQ(read_body(ooxml, work).error().status, Status::PasswordRequired);
    EXPECT_TRUE(read(doc, {CfbNode::stream("Data", ""), [] {
                               CfbNode s = CfbNode::storage("ObjectPool");
                               s.add_stream("EncryptionInfo", "");
                               return s;
                           }()})
                    .ok());  // only root names count

    // The streams.
    DocImage other = doc;
    other.table_one = false;  // the FIB still names 1Table
    // The stream is written under the other table name while the flag in the FIB stays. The reader
    // must follow the flag and report the named stream as absent, without trying the other one.
    EXPECT_EQ(read(other).error(), (xlsx::Error{Status::Damaged, std::string(cfb::kMissingEntry)}));
    CfbNode no_main = CfbNode::root();
    no_main.add_stream("1Table", doc.table);
    EXPECT_EQ(read_body(dir.write("nomain.doc", testing::CfbWriter(no_main).build()), work).error(),
              (xlsx::Error{Status::Damaged, std::string(cfb::kMissingEntry)}));
    CfbNode main_storage = CfbNode::root();
    // A storage under the right name is told apart from no entry at all. There is no table stream
    // either, so the error also shows that the main stream is looked up first.
    main_storage.add_storage("WordDocument");
    EXPECT_EQ(read_body(dir.write("storage.doc", testing::CfbWriter(main_storage).build()), work).error(),
              (xlsx::Error{Status::Damaged, std::string(cfb::kNotStream)}));
}


// A WordDocument entry that declares more than 16 MiB is refused before a
// byte of it is read.
TEST_F(Doc, StreamLimit) {
    // Shared pattern of the following tests: lay the compound file out, alter its directory or its
    // FAT in memory, and serialize it afterwards. The altered values then reach the file as they
    // are, without the writer correcting them.
    testing::CfbNode root = testing::CfbNode::root();
    root.add_stream("WordDocument", plain().main);
    root.add_stream("1Table", plain().table);
    testing::CfbImage image = testing::CfbWriter(root).layout();
    for (auto& entry : image.directory) {
        // Only the size in the directory entry grows, to 16 MiB and one byte. The sectors stay
        // those of the small stream, so the file as a whole remains under its own limit and the
        // refusal must come from the entry.
        if (entry.name == u"WordDocument") entry.size = kStreamLimit + 1;
    }
    EXPECT_EQ(read_body(dir.write("big.doc", image.serialize()), work).error(),
              (xlsx::Error{Status::ResourceLimit, "DOC stream limit: 16 MiB"}));
}

// A FAT sector whose own entry says end of chain rather than FAT sector is
// refused by the strict compound-file rule only: Unsupported while no chain
// reaches it, Damaged once one does.
TEST_F(Doc, FatSectorMarkedEndOfChain) {
    // Builds the same file twice, with and without a chain that runs into the marked sector; the
    // mark itself is in both.
    const auto with_fat = [&](const char* name, bool chained) {
        testing::CfbNode root = testing::CfbNode::root();
        root.add_stream("WordDocument", plain().main);
        root.add_stream("1Table", plain().table);
        testing::CfbImage image = testing::CfbWriter(root).layout();
        // The entry indexed by the FAT sector's own number normally says that the sector belongs
        // to the FAT. This is the one value the strict rule objects to.
        image.fat[image.fat_locations[0]] = testing::cfb::kEndOfChain;
        // The last sector of the directory's chain now leads on to the FAT sector, so one sector
        // serves two purposes.
        if (chained) image.fat[image.directory_locations.back()] = image.fat_locations[0];
        return read_body(dir.write(name, image.serialize()), work);
    };
    EXPECT_EQ(with_fat("marked.doc", false).error(), (xlsx::Error{Status::Unsupported, std::string(cfb::kBadFat)}));
    EXPECT_EQ(with_fat("chained.doc", true).error(), (xlsx::Error{Status::Damaged, std::string(cfb::kBadFat)}));
}

// Word for Windows 1.x and 2.0 wrote no compound file: the FIB starts the
// file. Files of other applications under the extension keep the
// compound-file reader's verdict.
TEST_F(Doc, EarlierWordVersions) {
    // Pads the first bytes with zeros to a common size, so a refusal rests on how the file starts
    // and not on how short it is.
    auto starting = [](std::string_view first, std::size_t size = 1024) {
        std::string bytes(first);
        bytes.resize(size, '\0');
        return bytes;
    };
    // The length 4 is stated because the last byte is zero. Read low byte first, the opening word
    // is 0xA59B here and 0xA5DB in the next file.
    std::string word1 = starting(std::string("\x9B\xA5\x21\x00", 4));
    std::string word2 = starting(std::string("\xDB\xA5\x2D\x00", 4));
    for (const std::string* file : {&word1, &word2}) {
        EXPECT_EQ(read_body(dir.write("old.doc", *file), work).error(),
                  (xlsx::Error{Status::Unsupported, std::string(kEarlierWord)}));
    }
    const xlsx::Error other{Status::Damaged, std::string(cfb::kNotCompound)};
    EXPECT_EQ(read_body(dir.write("wp.doc", starting("\xFFWPC\x10\x00\x00\x00\x01\x0A")), work).error(), other);
    EXPECT_EQ(read_body(dir.write("text.doc", "Plain text saved as .doc\r\n"), work).error(), other);
    // One byte is half of the word that identifies the early versions. The reader must not look
    // past the end of the file, and must not take the half as a match.
    EXPECT_EQ(read_body(dir.write("one.doc", "\x9B"), work).error(), other);
}

// The compound files that Word 6 and Word 2010 wrote: a root entry whose
// name is malformed (never looked up: read), and a root mini stream whose
// chain runs past its size (refused by the strict rule only: Unsupported
// while no other chain reaches the spare sectors, Damaged once one does).
TEST_F(Doc, RootEntryVariants) {
    // The change is made between layout and serialization, and it receives the image with its FAT
    // and directory still open to edits.
    const auto written = [&](const char* name, const std::function<void(testing::CfbImage&)>& tweak) {
        testing::CfbNode root = testing::CfbNode::root();
        root.add_stream("WordDocument", plain().main);
        root.add_stream("1Table", plain().table);
        testing::CfbImage image = testing::CfbWriter(root).layout();
        tweak(image);
        return read_body(dir.write(name, image.serialize()), work);
    };
    // The proper value for "Root Entry" is 22: ten characters and a terminator of two bytes each.
    // 0 says there is no name, 20 leaves out the terminator, 21 is odd, and 0x80 is more than the
    // 64 bytes of the name field.
    for (std::uint16_t length : {0, 20, 21, 0x80}) {
        auto body = written("root.doc", [&](testing::CfbImage& image) { image.directory[0].name_length = length; });
        ASSERT_TRUE(body.ok()) << length << ": " << body.error().message;
        EXPECT_EQ(body->text, "Hello\n");
    }
    const auto spare = [](bool chained) {
        // The flag is captured by value because the returned function outlives the call that made
        // it.
        return [chained](testing::CfbImage& image) {
            // The root entry's start is the first sector of the mini stream. Its last sector has
            // to be found before the chain is made longer.
            const std::uint32_t last = image.chain(image.directory[0].start).back();
            const std::uint32_t extra = image.add_sector();
            // The old last sector leads to the new one, and the new one ends the chain. The root's
            // size is unchanged, so the chain has one sector more than that size calls for.
            image.fat[last] = extra;
            image.fat[extra] = testing::cfb::kEndOfChain;
            // The directory's chain is led into the same extra sector, so two chains share it and
            // the file counts as damaged.
            if (chained) image.fat[image.directory_locations.back()] = extra;
        };
    };
    EXPECT_EQ(written("spare.doc", spare(false)).error(), (xlsx::Error{Status::Unsupported, std::string(cfb::kBadChain)}));
    EXPECT_EQ(written("shared.doc", spare(true)).error(), (xlsx::Error{Status::Damaged, std::string(cfb::kBadChain)}));
}

// Holds the difference between two failures: a range that ends beyond the data, and a range whose
// end cannot be computed in 64 bits. Every offset read from a document passes through checks like
// these, so the sum must be tested before it is compared.
TEST(DocRecords, BoundedAccess) {
    const std::uint8_t raw[6] = {1, 2, 3, 4, 5, 6};
    const Bytes six(raw);
    const xlsx::Error extent{Status::Damaged, "DOC structure exceeds its original extent"};
    const xlsx::Error overflow{Status::Damaged, "DOC offset overflow"};
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    // Bytes 5 and 6 at offset 4 give 0x0605, as the low byte comes first.
    EXPECT_EQ(*u16_at(six, 4), 0x0605);
    EXPECT_EQ(*u32_at(six, 2), 0x06050403u);
    // 3 + 4 = 7 is one more than the six bytes there are.
    EXPECT_EQ(u32_at(six, 3).error(), extent);
    EXPECT_EQ(u16_at(six, 5).error(), extent);
    // The largest value less 2, plus 4, does not fit in 64 bits. For the 16-bit read at the same
    // offset the end is exactly the largest value, so that one is merely out of range.
    EXPECT_EQ(u32_at(six, top - 2).error(), overflow);
    EXPECT_EQ(u16_at(six, top - 2).error(), extent);  // the end is representable
    EXPECT_EQ(u16_at(six, top - 1).error(), overflow);
    // An empty range at the very end is allowed, and one that starts a byte later is not, although
    // it has no bytes either.
    EXPECT_TRUE(bytes(six, 6, 0)->empty());
    EXPECT_EQ(bytes(six, 7, 0).error(), extent);
    EXPECT_EQ(bytes(six, 1, top).error(), overflow);
    EXPECT_EQ(bytes(six, 2, 3)->front(), 3);
}

TEST(DocRecords, FibVersions) {
    struct Case {
        std::uint16_t version;
        std::uint16_t pairs;
        std::uint16_t csw_new;
    };
    // Version 0x0101 appears twice, with and without its extension. The same version number must
    // give the same pairs in both forms and a different end of the FIB.
    for (const Case& c : {Case{0x00C1, 93, 0}, Case{0x00D9, 108, 2}, Case{0x0101, 136, 2}, Case{0x0101, 136, 0},
                          Case{0x010C, 164, 2}, Case{0x0112, 183, 5}}) {
        DocPlan plan;
        plan.fib.version = c.version;
        plan.fib.csw_new = c.csw_new;
        const DocImage image = build_doc(plan);
        auto fib = Fib::parse(Bytes(reinterpret_cast<const std::uint8_t*>(image.main.data()), image.main.size()));
        ASSERT_TRUE(fib.ok()) << c.version << ": " << fib.error().message;
        // Each pair is two 4-byte values, an offset and a size.
        EXPECT_EQ(fib->fc_lcb.size(), 8u * c.pairs);
        // The end follows from the counts: for version 0x00D9 it is 156 + 8 * 108 + 2 * 2 = 1024.
        // Text and section properties must not begin before this point, so a wrong end would let
        // them overlap the FIB.
        EXPECT_EQ(fib->fib_end, 0x9Cu + 8 * c.pairs + 2 * c.csw_new);
        EXPECT_EQ(fib->cb_mac, image.main.size());
        EXPECT_EQ(fib->ccp_text, 6u);
        EXPECT_TRUE(fib->table_one);
        EXPECT_EQ(*fib->pair(33), image.pairs.at(33));
        // Pairs are numbered from 0, so the number of pairs is the first index past the last one.
        EXPECT_EQ(fib->pair(c.pairs).error().message, "DOC structure exceeds its original extent");
    }
    // The header alone takes secondary stories and fields: the body reader refuses them.
    DocPlan notes;
    // Footnote text and main-story fields are both declared. Fib::parse reports the story, so it
    // checks the stories before the fields.
    notes.fib.stories[0] = 3;
    notes.fib.pairs[16] = {0, 8};
    const DocImage image = build_doc(notes);
    const Bytes main(reinterpret_cast<const std::uint8_t*>(image.main.data()), image.main.size());
    EXPECT_TRUE(Fib::header(main).ok());
    EXPECT_EQ(Fib::parse(main).error().message, "DOC secondary stories remain unavailable");
}

TEST(DocRecords, PieceOffsets) {
    const DocImage& image = plain();
    const Bytes main(reinterpret_cast<const std::uint8_t*>(image.main.data()), image.main.size());
    auto fib = Fib::parse(main);
    ASSERT_TRUE(fib.ok());
    // 0x40000800: compressed text at byte 0x400; UTF-16 text keeps its offset.
    const std::string clx = testing::doc_clx({sprm8(0x0835, 1), ""}, {0, 2, 6},
                                             {testing::doc_pcd(0x40000800, 0x0003), testing::doc_pcd(0x0400, 0, 1)});
    // The table is read against the FIB parsed from the default document, whose six characters
    // match the last position of the pieces built here.
    auto got = pieces(Bytes(reinterpret_cast<const std::uint8_t*>(clx.data()), clx.size()), *fib, free_work());
    ASSERT_TRUE(got.ok()) << got.error().message;
    ASSERT_EQ(got->pieces.size(), 2u);
    // The empty second group still counts as a group. If it were dropped, a piece that refers to a
    // group by number could get the wrong one or none.
    EXPECT_EQ(got->prcs.size(), 2u);
    EXPECT_EQ(got->prcs[0].size(), 3u);
    const Piece& first = got->pieces[0];
    EXPECT_EQ(first.fc, 0x400u);
    EXPECT_TRUE(first.compressed);
    // The value is kept undecoded here. Its lowest bit is set, so it refers to a property group,
    // and the rest is the number: 3 >> 1 = 1, the second group. With the lowest bit clear, it
    // would instead hold one property code in bits 1 to 7 and its value in the high byte.
    EXPECT_EQ(first.prm, 0x0003);
    EXPECT_EQ(first.length(), 2u);
    const Piece& second = got->pieces[1];
    // Equal to the first piece's offset although the stored numbers differ: 0x0400 has bit 30
    // clear and is taken as it stands, while 0x40000800 is halved.
    EXPECT_EQ(second.fc, 0x400u);
    EXPECT_FALSE(second.compressed);
    EXPECT_TRUE(second.no_para_last);
    EXPECT_EQ(second.cp_start, 2u);
    // The length is in bytes and not in characters: positions 2 to 6 are four characters of two
    // bytes each. For the compressed first piece the two numbers are the same.
    EXPECT_EQ(second.length(), 8u);
}

TEST(DocText, Decoding) {
    auto work = free_work();
    // Eleven bytes that the pieces below cut up in different ways. Bytes 0 to 4 are compressed
    // text, bytes 5 and 6 the high surrogate 0xD83D, bytes 7 and 8 the low surrogate 0xDE00, and
    // bytes 9 and 10 a paragraph mark in UTF-16.
    const std::string stream = std::string("\x93q\x94\x8d\r", 5) + std::string("\x3d\xd8", 2) + std::string("\x00\xde\x0d\x00", 4);
    const Bytes main(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size());
    // Makes a piece without a piece table, so decode can be given layouts that pieces would have
    // refused first. The fields it does not set keep their defaults.
    auto piece = [](std::uint64_t cp, std::uint64_t cp_end, std::uint64_t fc, bool compressed) {
        Piece p;
        p.cp_start = cp, p.cp_end = cp_end, p.fc = fc, p.compressed = compressed;
        return p;
    };
    // A surrogate pair split over two UTF-16 pieces is one character.
    auto split = decode(main, std::vector<Piece>{piece(0, 1, 5, false), piece(1, 3, 7, false)}, work);
    ASSERT_TRUE(split.ok()) << split.error().message;
    // The halves join as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The first half has to be held
    // back until the next piece is opened.
    EXPECT_EQ(split->text, "\U0001F600\n");
    // The second piece starts at byte 4, so the text leaves out bytes 2 and 3. Pieces follow the
    // order of the characters and need not be next to each other in the file.
    auto quotes = decode(main, std::vector<Piece>{piece(0, 2, 0, true), piece(2, 3, 4, true)}, work);
    ASSERT_TRUE(quotes.ok());
    EXPECT_EQ(quotes->text, "\u201cq\n");
    // The first piece now runs over byte 3, 0x8D, which has no character in the compressed
    // encoding.
    EXPECT_EQ(decode(main, std::vector<Piece>{piece(0, 4, 0, true), piece(4, 5, 4, true)}, work).error(),
              (xlsx::Error{Status::Unsupported, "DOC fields, tables or special body characters remain unavailable"}));
    // A waiting high surrogate can be completed by another UTF-16 piece alone. The compressed
    // piece after it is refused before its text is looked at as a possible second half.
    EXPECT_EQ(decode(main, std::vector<Piece>{piece(0, 1, 5, false), piece(1, 2, 4, true)}, work).error(),
              (xlsx::Error{Status::Damaged, "DOC UTF-16 surrogate crosses an incompatible text piece"}));
    // No pieces means no last character, and so no closing paragraph mark.
    EXPECT_EQ(decode(main, std::vector<Piece>{}, work).error(),
              (xlsx::Error{Status::Damaged, "DOC original main body does not end with a paragraph mark"}));
    // Seven UTF-16 characters need 14 bytes and the stream has 11.
    EXPECT_EQ(decode(main, std::vector<Piece>{piece(0, 7, 0, false)}, work).error(),
              (xlsx::Error{Status::Damaged, "DOC structure exceeds its original extent"}));

    // The decoded body stays within 16 MiB.
    Body body;
    // Leaves room for exactly two bytes. U+00E9 takes two in UTF-8, so it fits and brings the body
    // to the limit; the limit counts encoded bytes, not characters.
    body.text.assign(kBodyLimit - 2, 'a');
    EXPECT_TRUE(append_character(body, 0xE9).ok());
    EXPECT_EQ(append_character(body, 'a').error(), (xlsx::Error{Status::ResourceLimit, "DOC decoded body limit: 16 MiB"}));
    // A paragraph mark adds a newline and so needs a byte as well. The two checks after it show
    // that a refused character changes neither the text nor the paragraph count.
    EXPECT_EQ(append_character(body, 0x0D).error().message, "DOC decoded body limit: 16 MiB");
    EXPECT_EQ(body.text.size(), kBodyLimit);
    EXPECT_EQ(body.paragraphs, 0u);
}

// What fonts returns is the character set of each font in table order, and that list is all that
// later checks of a font reference need.
TEST(DocStyles, FontsAndDefaultFonts) {
    auto work = free_work();
    const std::string one = testing::doc_fonts({{u"Times New Roman", 0, u""}});
    EXPECT_EQ(*fonts(span_of(one), work), std::vector<std::uint8_t>{0});
    const std::string several = testing::doc_fonts({{u"Arial", 0, u"Helv"}, {u"Symbol", 2, u""}, {u"MS Mincho", 0x80, u""}});
    auto charsets = fonts(span_of(several), work);
    ASSERT_TRUE(charsets.ok()) << charsets.error().message;
    EXPECT_EQ(*charsets, (std::vector<std::uint8_t>{0, 2, 0x80}));
    // Font 0 has character set 0 and can be applied. Font 2 exists but has character set 0x80,
    // which is unsupported. Index 3 is past the three fonts, which is damage.
    EXPECT_TRUE(font_reference(*charsets, 0).ok());
    EXPECT_EQ(font_reference(*charsets, 2).error().status, Status::Unsupported);
    EXPECT_EQ(font_reference(*charsets, 3).error().message, "DOC applied font reference is invalid");

    // The native mode proves the same structure but takes any character set
    // for the default fonts; it still needs them in range.
    testing::DocStylesheet sheet;
    // Fonts 1 and 2 have the character sets 2 and 0x80, so both of these defaults are in range and
    // neither could be applied by the strict mode.
    sheet.fonts = {1, 2, 0, 0};
    const std::string symbol_defaults = testing::doc_stylesheet(sheet);
    EXPECT_EQ(Styles::parse_header(span_of(symbol_defaults), *charsets, work, false).error(),
              (xlsx::Error{Status::Unsupported, "DOC applied symbol and non-default font character sets remain unavailable"}));
    auto native = Styles::parse_native(span_of(symbol_defaults), *charsets, work);
    ASSERT_TRUE(native.ok()) << native.error().message;
    EXPECT_EQ(native->charsets, *charsets);
    // The slots keep their positions, empty ones included, because styles refer to each other by
    // slot number. Slot 0 is the paragraph style, slot 10 the character style, and slot 1 is
    // empty.
    ASSERT_EQ(native->styles.size(), 15u);
    EXPECT_EQ(native->styles[0]->kind, kParagraphStyle);
    EXPECT_EQ(native->styles[0]->papx_istd, 0);
    EXPECT_EQ(native->styles[10]->kind, kCharacterStyle);
    EXPECT_FALSE(native->styles[1]);
    // Three fonts have the indices 0 to 2, so 3 is the first one out of range. Both modes refuse
    // it, each with its own message.
    sheet.fonts = {0, 3, 0, 0};
    const std::string out_of_range = testing::doc_stylesheet(sheet);
    EXPECT_EQ(Styles::parse_native(span_of(out_of_range), *charsets, work).error(),
              (xlsx::Error{Status::Damaged, "DOC default font reference is invalid"}));
    EXPECT_EQ(Styles::parse_header(span_of(out_of_range), *charsets, work, false).error(),
              (xlsx::Error{Status::Damaged, "DOC applied font reference is invalid"}));
}

// Applying a style checks its whole chain, so doing this anew for each run would multiply the work
// by the length of the document. The test shows that the proof is kept per style and kind and that
// its properties are charged once.
TEST(DocStyles, OneProofPerStyleAndKind) {
    auto work = free_work();
    testing::DocStylesheet sheet;
    // Style 1 is based on slot 0 and has one property in each of its two groups.
    sheet.styles[1] = DocStyle::paragraph(1, sprm8(0x2403, 1), sprm8(0x0835, 1), 0);
    const std::string stylesheet = testing::doc_stylesheet(sheet);
    auto styles = Styles::parse_header(span_of(stylesheet), {0}, work, false);
    ASSERT_TRUE(styles.ok()) << styles.error().message;

    // 10,000 paragraphs of style 1, each with one property of its own.
    const std::vector<DocRun> runs(10000, DocRun{1, le(1, 2) + sprm8(0x2461, 1)});
    // So many runs need many pages, at most 29 runs on each. The boundaries that come back are
    // what the page table has to state.
    const testing::DocPages pages = testing::doc_pages(runs, 0, true);
    const std::string bin = testing::doc_bin_table(pages.boundaries, 0);
    Piece text;
    // One compressed piece of 10,000 bytes, one byte for each run, so that the formatting covers
    // the text exactly.
    text.cp_end = 10000, text.compressed = true;
    const std::vector<Piece> pieces{text};
    Budget budget(work);
    ASSERT_TRUE(formatting(span_of(bin), span_of(pages.bytes), pages.bytes.size(), pieces, *styles, budget,
                           Formatting::Paragraph)
                    .ok());
    // The pairs are style index and kind. Style 0 is there because style 1 is based on it.
    EXPECT_EQ(budget.validated, (std::set<std::pair<std::uint64_t, std::uint8_t>>{{0, 1}, {1, 1}}));
    // The styles being walked are noted while their bases are followed, which is how a cycle is
    // found. One left over after the walk would make its next use look like a cycle.
    EXPECT_TRUE(budget.active.empty());
    EXPECT_EQ(budget.properties, 10000u + 2);  // the style's two properties once
    // The same style as a character style is another proof, and refused.
    EXPECT_EQ(styles->validate(1, kCharacterStyle, budget).error().message, "DOC applied style kind disagrees");
}

TEST(DocProperties, Budget) {
    auto work = free_work();
    Budget budget(work);
    // The limit itself can be spent in one go, and the very next byte is refused.
    EXPECT_TRUE(budget.group(kPropertyByteLimit).ok());
    EXPECT_EQ(budget.group(1).error(), (xlsx::Error{Status::ResourceLimit, "DOC property-byte limit: 4 MiB"}));
    // Two bytes more would pass the largest 64-bit value and wrap round to a small one, which
    // would look like a fresh budget. The sum is therefore checked for overflow before it is
    // compared with the limit.
    budget.bytes = std::numeric_limits<std::uint64_t>::max() - 1;
    EXPECT_EQ(budget.group(2).error(), (xlsx::Error{Status::ResourceLimit, "DOC property budget overflow"}));
    // Leaves room for one property, which is accepted as the 262,144th.
    budget.properties = kPropertyLimit - 1;
    EXPECT_TRUE(budget.property().ok());
    EXPECT_EQ(budget.property().error(), (xlsx::Error{Status::ResourceLimit, "DOC property limit: 262144"}));

    // A stylesheet without styles is enough, because the properties below refer to neither a style
    // nor a font.
    const Styles none;
    // 0 and 1 switch the property off and on, and 0x80 and 0x81 state it relative to the style.
    // Any other value, such as the 2 in EveryRefusal, is damage.
    for (std::uint8_t value : {0x00, 0x01, 0x80, 0x81}) {
        const std::string toggle = sprm8(0x0836, value);
        Budget fresh(work);
        EXPECT_TRUE(property_group(span_of(toggle), none, fresh, false, 0).ok()) << int(value);
    }
    // A complete property of three bytes, then a single byte where a two-byte code should be.
    const std::string cut = sprm8(0x0835, 1) + "\x35";
    Budget fresh(work);
    EXPECT_EQ(property_group(span_of(cut), none, fresh, false, 0).error().message,
              "DOC structure exceeds its original extent");
    // Work is charged before it is done: the property that turns out cut short is already counted,
    // and all 4 bytes of the group are charged on entry. Broken input therefore cannot be read for
    // free.
    EXPECT_EQ(fresh.properties, 2u);
    EXPECT_EQ(fresh.bytes, 4u);
}

// The 262,145th property of a document is refused, however many runs carry them.
TEST_F(Doc, PropertyLimitOverRuns) {
    // The exact limit and one more, so the two documents differ by a single property in their last
    // run.
    for (std::uint64_t total : {kPropertyLimit, kPropertyLimit + 1}) {
        // 85 properties of 3 bytes are 255 bytes, the most that the one-byte length of a character
        // run can state.
        const std::string full = repeat(sprm8(0x0835, 1), 85);
        // 262144 / 85 gives 3084 full runs, which hold 262,140 properties.
        const std::uint64_t runs = total / 85;
        DocPlan plan;
        plan.pieces = {DocPiece::text(std::string(runs, 'x') + "\r")};
        plan.chpx = std::vector<DocRun>(runs, DocRun{1, full});
        // The rest falls on the paragraph mark: 4 properties at the limit and 5 above it. In bytes
        // the total is about 768 KiB, well under the separate limit of 4 MiB, so the count is what
        // stops the read. A property added to the default plan elsewhere would push the first
        // document over.
        plan.chpx->push_back({1, repeat(sprm8(0x0835, 1), total % 85)});
        auto body = read(plan);
        if (total == kPropertyLimit) {
            EXPECT_TRUE(body.ok()) << body.error().message;
        } else {
            EXPECT_EQ(body.error(), (xlsx::Error{Status::ResourceLimit, "DOC property limit: 262144"}));
        }
    }
}

TEST_F(Doc, Stops) {
    DocPlan plan;
    // Long enough that decoding needs many checks of the control.
    plan.pieces = {DocPiece::text(std::string(100000, 'a') + "\r")};
    const DocImage image = build_doc(plan);
    const auto path = dir.write("long.doc", image.file());
    // Wherever the stop comes (start, compound reads, proofs, text), the
    // entry reports the stop status.
    for (std::uint64_t after : {0, 5, 60, 150}) {
        // Each turn needs a fresh control, because one that has stopped stays stopped for whatever
        // uses it afterwards.
        control::ScanControl control("stops");
        testing::stop_after_checks(control, after, Status::Cancelled);
        auto outcome = count_controlled(path, testing::without_deadline(control), pages::TextProfile{});
        // The outcome has no page count and one message, and it is the same whether the stop comes
        // at the first check or after 150.
        EXPECT_EQ(outcome, (scan::ReaderOutcome{std::nullopt, Status::Cancelled,
                                                {"Office text processing stopped: Cancelled"}}))
            << after;
    }
    // In the text, at least every 1,024 characters.
    const Bytes main = span_of(image.main);
    auto fib = Fib::parse(main);
    ASSERT_TRUE(fib.ok());
    Piece text;
    // 100,000 letters and the mark, taken straight from where the text lies in the image. Calling
    // decode directly means that none of the allowed checks are used up by the container or the
    // formatting.
    text.cp_end = 100001, text.fc = image.text_start, text.compressed = true;
    control::ScanControl control("stops");
    // At one check per 1,024 characters the text takes about 97 checks, so a stop after 50 falls
    // about halfway through. If the checks were more than twice as far apart, the text would be
    // finished first and no error would come.
    testing::stop_after_checks(control, 50, Status::Cancelled);
    EXPECT_EQ(decode(main, std::vector<Piece>{text}, testing::without_deadline(control)).error(),
              (xlsx::Error{Status::Cancelled, "DOC processing stopped"}));
    // An ordinary cancellation, already in force before the read begins, must give the same error
    // as a stop in the middle.
    control.cancel();
    EXPECT_EQ(read_body(path, testing::without_deadline(control)).error(),
              (xlsx::Error{Status::Cancelled, "DOC processing stopped"}));
}

// Follows a document from the file to the page count that a caller sees, with the names, versions
// and limitations reported beside it. These strings are part of the result, so a change to any of
// them has to be made here too.
TEST_F(Doc, ThroughTheEntry) {
    DocPlan plan;
    plan.pieces = {DocPiece::text("Hello\r\x0cWorld\r")};
    const auto path = dir.write("a.doc", build_doc(plan).file());
    auto outcome = count_controlled(path, work, pages::TextProfile{});
    // The message is printed only if there is one; a failed outcome with an empty list must not be
    // indexed.
    ASSERT_EQ(outcome.status, Status::Ok) << (outcome.messages.empty() ? "" : outcome.messages[0]);
    ASSERT_TRUE(outcome.page_count);
    const pages::PageCount& count = *outcome.page_count;
    // One page break makes two pages, and both paragraphs are far too short to fill one.
    EXPECT_EQ(count.pages, 2u);
    EXPECT_EQ(count.method, "office-text-layout");
    EXPECT_EQ(count.method_version, "quillmere-office-text/1");
    EXPECT_EQ(*count.profile.get("format")->as_string(), "DOC");
    EXPECT_EQ(*count.profile.get("bodyReader")->as_string(), "quillmere-doc/1");
    EXPECT_EQ(*count.supporting.get("encoding")->as_string(), "MS-DOC compressed Unicode / UTF-16LE");
    EXPECT_EQ(count.supporting.get("paragraphs")->as_u64(), 2u);
    EXPECT_EQ(count.supporting.get("explicitPageBreaks")->as_u64(), 1u);
    EXPECT_EQ(count.limitations, (std::vector<std::string>{std::string(kLimitProfile), std::string(kLimitDocParagraphs),
                                                           std::string(kLimitWrap), std::string(kLimitDoc)}));
    EXPECT_TRUE(outcome.messages.empty());

    // The body is 13 characters: "Hello" and its mark are 6, the page break is 1, and "World" and
    // its mark are 6. One run marks all of them as hidden.
    plan.chpx = {{13, sprm8(0x083C, 1)}};
    outcome = count_controlled(dir.write("b.doc", build_doc(plan).file()), work, pages::TextProfile{});
    // A refusal by the body reader reaches the caller with its status and message unchanged and
    // without a page count, not even a partial one.
    EXPECT_EQ(outcome, (scan::ReaderOutcome{std::nullopt, Status::Unsupported,
                                            {"DOC visibility, revision or special property 0x083c remains unavailable"}}));
}

}  // namespace
}  // namespace quillmere::office::doc
