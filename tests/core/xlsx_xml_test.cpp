/*
 * Feeds XML documents to the streaming reader and checks what comes out: a list of events for a
 * good document, an exact status and message for a bad one. A Recorder or a lambda serves as the
 * handler; the reader calls it with an event and the stack of open elements, and the value it
 * returns decides whether reading goes on. The parse overloads supply the source, the declared
 * expanded size and a work control, while ChunkSource takes over where the cuts between reads
 * matter. Further tests cover the limits on size, depth and attributes, characters split between
 * buffer fills, cancellation, and the helpers for elements and text.
 */
#include "xlsx/xml.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "xlsx/workbook.h"

namespace quillmere::xlsx::xml {
namespace {

using scan::Status;

// Starts from a new ScanControl on every call, so a cancellation in one test cannot stop a parse
// in another.
control::WorkControl fresh_control() { return testing::without_deadline(control::ScanControl("xml-test")); }

// Records every event as one line: "start ns|local [a=v ...] @depth",
// "end local @depth", "text 'piece' @depth", "pi @depth".
struct Recorder {
    // Lines are only appended, so a recorder used for a second parse still holds the first one's
    // events. Tests that compare the list take a new recorder for each document.
    std::vector<std::string> events;

    // The depth is the stack size at the time of the call. An element is not yet on the stack at
    // its own start but is still there at its end, so "<a/>" gives "start |a @0" and then "end a
    // @1". Returning an empty result tells the reader to go on.
    Result<void> operator()(const Event& event, Stack stack) {
        std::string depth = "@" + std::to_string(stack.size());
        switch (event.kind) {
            case Event::Start: {
                std::string line = "start " + event.element->namespace_ + "|" + event.element->local;
                // Attributes keep the order in which the reader lists them. Namespace declarations
                // are not among them: the expected lines for tags with xmlns show only the
                // resolved namespaces.
                for (const Attribute& a : event.element->attributes) line += " " + a.namespace_ + "|" + a.local + "=" + a.value;
                events.push_back(line + " " + depth);
                break;
            }
            case Event::End: events.push_back("end " + event.element->local + " " + depth); break;
            // The quotes make an empty piece and pieces of white space visible in the recorded
            // line, which the split-character and white-space cases depend on.
            case Event::Text: events.push_back("text '" + std::string(event.text) + "' " + depth); break;
            case Event::Instruction: events.push_back("pi " + depth); break;
        }
        return {};
    }
};

// The expanded size is passed separately from the document so that a test can declare more or
// fewer bytes than the source holds.
Result<void> parse(std::string_view doc, Recorder& rec, std::uint64_t expanded) {
    auto control = fresh_control();
    return parse_controlled(SliceSource(doc), expanded, rec, control);
}
// Declares exactly the document's length, so the expanded-size check cannot be the cause of a
// refusal in tests that use this form.
Result<void> parse(std::string_view doc, Recorder& rec) { return parse(doc, rec, doc.size()); }
// For tests that look at the result alone; the events go to a recorder that is dropped.
Result<void> parse(std::string_view doc) {
    Recorder rec;
    return parse(doc, rec);
}

// A source that hands out its bytes in the given chunk sizes.
class ChunkSource final : public ByteSource {
public:
    // Each read takes one size from the front of the list. Once the list is empty, reads are
    // bounded by the caller's buffer and the bytes left.
    ChunkSource(std::string bytes, std::deque<std::size_t> chunks) : bytes_(std::move(bytes)), chunks_(std::move(chunks)) {}
    // A listed size is an upper bound: the buffer and the remaining bytes can make the read
    // shorter. After the last byte the result is 0, and a listed 0 would give the same answer, so
    // sizes should be at least 1.
    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // The subtraction cannot wrap, because pos_ grows by n and n is never more than the bytes
        // left.
        std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
        if (!chunks_.empty()) {
            n = std::min(n, chunks_.front());
            chunks_.pop_front();
        }
        std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::deque<std::size_t> chunks_;
    std::size_t pos_ = 0;
};

// The name goes into the failure output, since many documents run through one loop. The message is
// compared in full, so a change of wording in the reader has to be made here too.
struct Refusal {
    const char* name;
    std::string doc;
    Status status;
    std::string message;
};

// Every refusal in this table is Damaged, meaning that the document itself is wrong. Documents
// that are too large, too deep or too rich in attributes get ResourceLimit and are tested further
// down.
TEST(XlsxXmlTest, RefusalsCarryTheirStatusAndMessage) {
    // The index in the expected message counts from the start of the text, not of the document:
    // the bad byte is the fourth of the document but has index 0 in its text.
    const std::string damaged_utf8 = "<a>\xFF</a>";
    // Duplicates come in three forms: the same attribute name twice, the same declaration twice,
    // and p:b beside q:b with both prefixes bound to "u". The last pair differs as written and
    // collides only after the prefixes are resolved, so it has a message of its own. In the
    // out-of-scope row, p is declared on b and ends with b, so its sibling cannot use it.
    const std::vector<Refusal> cases = {
        {"empty source", "", Status::Damaged, "Missing or truncated XML root"},
        {"declaration and comments only", "<?xml version=\"1.0\"?> <!-- c --> ", Status::Damaged, "Missing or truncated XML root"},
        {"element left open", "<a><b/>", Status::Damaged, "Missing or truncated XML root"},
        {"letter after root", "<a/>x", Status::Damaged, "Text outside XML root"},
        {"entity after root", "<a/>&amp;", Status::Damaged, "Text outside XML root"},
        {"text before root", "x<a/>", Status::Damaged, "Text outside XML root"},
        {"cdata outside root", "<![CDATA[x]]><a/>", Status::Damaged, "Text outside XML root"},
        {"second root", "<a/><b/>", Status::Damaged, "Multiple XML roots"},
        {"cdata terminator", "<a>]]></a>", Status::Damaged, "CDATA terminator in plain text"},
        {"control character", std::string("<a>\x01</a>"), Status::Damaged, "Invalid XML character"},
        {"control character reference", "<a>&#1;</a>", Status::Damaged, "Invalid XML character"},
        {"control reference in attribute", "<a b=\"&#x1;\"/>", Status::Damaged, "Invalid XML character"},
        {"noncharacter U+FFFE", "<a>\xEF\xBF\xBE</a>", Status::Damaged, "Invalid XML character"},
        {"character cut before tag", "<a>\xE2\x82</a>", Status::Damaged, "Truncated UTF-8 text"},
        {"invalid byte", damaged_utf8, Status::Damaged, "invalid utf-8 sequence of 1 bytes from index 0"},
        {"unbound element prefix", "<p:a/>", Status::Damaged, "Unbound XML namespace prefix"},
        {"unbound attribute prefix", "<a p:b=\"1\"/>", Status::Damaged, "Unbound XML namespace prefix"},
        {"prefix out of scope", "<a><b xmlns:p=\"u\"/><p:c/></a>", Status::Damaged, "Unbound XML namespace prefix"},
        {"duplicate attribute", "<a b=\"1\" b=\"2\"/>", Status::Damaged, "Duplicate XML attribute"},
        {"duplicate declaration", "<a xmlns:p=\"u\" xmlns:p=\"u\"/>", Status::Damaged, "Duplicate XML attribute"},
        {"duplicate expanded", "<a xmlns:p=\"u\" xmlns:q=\"u\" p:b=\"1\" q:b=\"2\"/>", Status::Damaged,
         "Duplicate expanded attribute"},
        {"utf-16 declaration", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", Status::Damaged, "Unsupported XML encoding"},
        {"declaration inside root", "<a><?xml version=\"1.0\"?></a>", Status::Damaged, "XML declaration after root"},
        {"declaration after root", "<a/><?xml version=\"1.0\"?>", Status::Damaged, "XML declaration after root"},
        {"doctype", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", Status::Damaged, "DTDs and entity declarations are disabled"},
        {"unmatched end", "</a>", Status::Damaged, "Unmatched XML end"},
        {"mismatched end", "<a></b>", Status::Damaged, "Mismatched XML end tag: expected </a>, found </b>"},
        {"unclosed tag", "<a", Status::Damaged, "Unexpected end of XML input inside markup"},
        {"undeclared entity", "<a>&nbsp;</a>", Status::Damaged, "Unrecognized XML entity: &nbsp;"},
        {"dangling ampersand", "<a>& b</a>", Status::Damaged, "Unterminated XML reference in text"},
        {"bad character reference", "<a>&#xD800;</a>", Status::Damaged, "Invalid XML character reference: &#xD800;"},
        {"unquoted attribute", "<a b=1/>", Status::Damaged,
         "Malformed XML attribute at position 3: attribute value must be enclosed in quotes"},
        {"xml prefix rebound", "<a xmlns:xml=\"urn:x\"/>", Status::Damaged, "Reserved XML namespace prefix"},
        {"xmlns prefix declared", "<a xmlns:xmlns=\"urn:x\"/>", Status::Damaged, "Reserved XML namespace prefix"},
        {"xmlns element prefix", "<xmlns:a/>", Status::Damaged, "Reserved XML namespace prefix"},
    };
    for (const Refusal& c : cases) {
        auto r = parse(c.doc);
        // Stops the test at the first accepted document, because the two checks below read an
        // error that a successful result does not have.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().status, c.status) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
    }
}

// Fixes which parts of a document reach the handler. Comments, the XML declaration and a byte
// order mark give no event; processing instructions do, and white space outside the root arrives
// as text at depth 0.
TEST(XlsxXmlTest, AcceptedDocumentsGiveTheirEvents) {
    struct Case {
        const char* name;
        std::string doc;
        std::vector<std::string> events;
    };
    // In the CDATA row the content is "x]]": of the four brackets the last two belong to the
    // terminator "]]>", and the final ">" is ordinary text that arrives as a second piece.
    // Likewise "x&amp;y" gives three pieces, so a handler that wants the whole text of an element
    // has to join them.
    const std::vector<Case> cases = {
        {"one empty tag", "<a/>", {"start |a @0", "end a @1"}},
        {"root with empty child", "<r><c/></r>", {"start |r @0", "start |c @1", "end c @2", "end r @1"}},
        {"bom and white space around the root", "\xEF\xBB\xBF \n<a/>\t",
         {"text ' \n' @0", "start |a @0", "end a @1", "text '\t' @0"}},
        {"space reference after root", "<a/>&#32;", {"start |a @0", "end a @1", "text ' ' @0"}},
        {"references are pieces of their own", "<a>x&amp;y</a>",
         {"start |a @0", "text 'x' @1", "text '&' @1", "text 'y' @1", "end a @1"}},
        {"brackets before the gt entity", "<a>]]&gt;</a>", {"start |a @0", "text ']]' @1", "text '>' @1", "end a @1"}},
        {"cdata ending in brackets, then gt", "<a><![CDATA[x]]]]>></a>",
         {"start |a @0", "text 'x]]' @1", "text '>' @1", "end a @1"}},
        {"instruction inside root, comment skipped", "<a><?pi data?><!-- -- --></a>",
         {"start |a @0", "pi @1", "end a @1"}},
        {"instruction before the root", "<?pi?><a/>", {"pi @0", "start |a @0", "end a @1"}},
        {"declaration encodings", "<?xml version=\"1.0\" encoding=\"Us-Ascii\"?><a/>", {"start |a @0", "end a @1"}},
        {"declaration without encoding", "<?xml version=\"1.0\" standalone=\"yes\"?><a/>", {"start |a @0", "end a @1"}},
        {"line ends kept", "<a>x\r\ny\r</a>", {"start |a @0", "text 'x\r\ny\r' @1", "end a @1"}},
        {"default namespace applies to elements only",
         "<a xmlns=\"urn:d\" xmlns:p=\"urn:p\" b=\"1\" p:c=\"2\"><x xmlns=\"\"/></a>",
         {"start urn:d|a |b=1 urn:p|c=2 @0", "start |x @1", "end x @2", "end a @1"}},
        {"xml prefix is bound", "<a xml:lang=\"en\" xml:space=\"preserve\"/>",
         {"start |a http://www.w3.org/XML/1998/namespace|lang=en http://www.w3.org/XML/1998/namespace|space=preserve @0",
          "end a @1"}},
        {"attribute values unescaped, not normalised", "<a b=\"&lt;&#x41;&#66;\tc\" d='\"'/>",
         {"start |a |b=<AB\tc |d=\" @0", "end a @1"}},
        {"end tag with trailing space", "<a></a >", {"start |a @0", "end a @1"}},
        {"greater-than inside a quoted value", "<a b=\"x>y\"/>", {"start |a |b=x>y @0", "end a @1"}},
        // Element and attribute slots are reused from tag to tag: each tag
        // still gets its own namespaces, also after a prefix is rebound.
        {"namespaces of reused slots",
         "<p:a xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><p:x p:b=\"1\"/><x b=\"2\"/><q:x p:b=\"3\"/>"
         "<p:y xmlns:p=\"urn:r\" p:b=\"4\"/><p:x c=\"5\" p:b=\"6\"/></p:a>",
         {"start urn:p|a @0", "start urn:p|x urn:p|b=1 @1", "end x @2", "start |x |b=2 @1", "end x @2",
          "start urn:q|x urn:p|b=3 @1", "end x @2", "start urn:r|y urn:r|b=4 @1", "end y @2",
          "start urn:p|x |c=5 urn:p|b=6 @1", "end x @2", "end a @1"}},
    };
    // Twice: a later read reuses the storage of an earlier one.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            Recorder rec;
            auto r = parse(c.doc, rec);
            // The error is streamed only when the check fails, so it is not touched for an
            // accepted document.
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            // Compares the whole list, so an extra, missing or reordered event fails just as a
            // wrong one does.
            EXPECT_EQ(rec.events, c.events) << c.name;
        }
    }
}

// Each side of an element or attribute name (prefix and local part) is an
// XML 1.0 Name. A tag that lies whole in one fill takes the fast path, one
// delivered a byte at a time the general one: both judge names alike.
TEST(XlsxXmlTest, NamesFollowTheXmlNameProduction) {
    // Every bad element name gives this one message without a position, except invalid UTF-8,
    // which is reported by the byte index inside the name.
    const std::string start_tag = "Invalid XML start tag";
    auto attribute_at = [](int position) {
        return "Malformed XML attribute at position " + std::to_string(position) + ": invalid character in attribute name";
    };
    struct Case {
        const char* name;
        std::string doc;
        std::string message;  // empty: accepted, with `events`
        std::vector<std::string> events;
    };
    // The rows with a NUL give the length explicitly (6 and 12 bytes), since a string made from
    // the bare literal would end at the NUL. Literals such as "\x01" "b" are split because a hex
    // escape takes in all hex digits that follow, and "\x01b" would be one character. The middle
    // dot, C2 B7, may stand inside an XML name but not begin one, so it appears among both the
    // refused and the accepted rows.
    const std::vector<Case> cases = {
        {"NUL in element", std::string("<a\0b/>", 6), start_tag, {}},
        {"control byte in element", "<a\x01" "b/>", start_tag, {}},
        {"parenthesis in element", "<she(et name=\"B\"/>", start_tag, {}},
        {"dollar in element", "<a$b/>", start_tag, {}},
        {"leading digit in element", "<1a/>", start_tag, {}},
        {"leading digit in element local part", "<p:1a xmlns:p=\"urn:p\"/>", start_tag, {}},
        {"leading digit in element prefix", "<1p:a xmlns:1p=\"urn:p\"/>", start_tag, {}},
        {"middle dot first in element", "<\xC2\xB7" "a/>", start_tag, {}},
        {"NUL in attribute", std::string("<a b\0c=\"1\"/>", 12), attribute_at(4), {}},
        {"control byte in attribute", "<a b\x01" "c=\"1\"/>", attribute_at(4), {}},
        {"parenthesis in attribute", "<c r=\"A1\" s(=\"1\"/>", attribute_at(10), {}},
        {"dollar in attribute", "<a b$c=\"1\"/>", attribute_at(4), {}},
        {"leading digit in attribute", "<a 1b=\"1\"/>", attribute_at(3), {}},
        {"leading digit in attribute local part", "<a xmlns:p=\"urn:p\" p:1b=\"1\"/>", attribute_at(21), {}},
        {"leading digit in declared prefix", "<a xmlns:1p=\"urn:p\"/>", attribute_at(9), {}},
        // A qualified name holds one colon at most, and a prefix is never
        // bound to the empty name.
        {"second colon in element", "<p:sld:d xmlns:p=\"urn:p\"/>", start_tag, {}},
        {"colon ending an element", "<w:b: xmlns:w=\"urn:w\"/>", start_tag, {}},
        {"two colons in element", "<p::a xmlns:p=\"urn:p\"/>", start_tag, {}},
        {"second colon in attribute", "<a xmlns:w=\"urn:w\" w:t:pe=\"page\"/>", attribute_at(23), {}},
        {"second colon in declaration", "<a xmlns:p:q=\"urn:p\"/>", attribute_at(10), {}},
        {"prefix bound to the empty name", "<a xmlns:p=\"\"/>", "Invalid XML namespace declaration", {}},
        {"prefix unbound inside its scope", "<a xmlns:p=\"urn:p\"><p:b xmlns:p=\"\"/></a>",
         "Invalid XML namespace declaration", {}},
        {"default namespace undeclared", "<a xmlns=\"urn:d\"><b xmlns=\"\"/></a>", "",
         {"start urn:d|a @0", "start |b @1", "end b @2", "end a @1"}},
        {"invalid UTF-8 in element", "<a\xFF/>", "invalid utf-8 sequence of 1 bytes from index 1", {}},
        {"non-ASCII element", "<\xC3\xA9l\xC3\xA9ment/>", "", {"start |\xC3\xA9l\xC3\xA9ment @0", "end \xC3\xA9l\xC3\xA9ment @1"}},
        {"middle dot after the first", "<a\xC2\xB7" "b c\xC2\xB7" "d=\"1\"/>", "",
         {"start |a\xC2\xB7" "b |c\xC2\xB7" "d=1 @0", "end a\xC2\xB7" "b @1"}},
        {"non-ASCII attribute and prefix", "<a xmlns:\xC3\xA9=\"urn:e\" \xC3\xA9:\xC3\xA9t\xC3\xA9=\"1\"/>", "",
         {"start |a urn:e|\xC3\xA9t\xC3\xA9=1 @0", "end a @1"}},
        {"ASCII name characters", "<_a-1.b c_d-2.e=\"1\" f:g=\"2\" xmlns:f=\"urn:f\"/>", "",
         {"start |_a-1.b |c_d-2.e=1 urn:f|g=2 @0", "end _a-1.b @1"}},
    };
    // Shared by all the byte-by-byte parses of this test; a refused document must not leave it
    // stopped for the next one.
    auto control = fresh_control();
    for (const Case& c : cases) {
        // Runs each row both ways. The printed flag tells which one failed: 0 for the document in
        // one piece, 1 for single bytes.
        for (bool bytewise : {false, true}) {
            Recorder rec;
            // The list holds one size of 1 per byte of the document, so no read returns more than
            // one byte.
            auto r = bytewise ? parse_controlled(ChunkSource(c.doc, std::deque<std::size_t>(c.doc.size(), 1)),
                                                 c.doc.size(), rec, control)
                              : parse(c.doc, rec);
            if (c.message.empty()) {
                ASSERT_TRUE(r.ok()) << c.name << " " << bytewise << ": " << r.error();
                EXPECT_EQ(rec.events, c.events) << c.name << " " << bytewise;
            } else {
                ASSERT_FALSE(r.ok()) << c.name << " " << bytewise;
                // Status and full message must be equal for both deliveries, so a position in the
                // message may not depend on how the bytes arrived.
                EXPECT_EQ(r.error(), (Error{Status::Damaged, c.message})) << c.name << " " << bytewise;
            }
        }
    }
}

// One flipped byte in a sheet entry of a real workbook part: the workbook is
// damaged, not one sheet short.
TEST(XlsxXmlTest, FlippedByteInAWorkbookNameIsDamage) {
    // Goes through the whole path, from a file on disk to the sheet count, because the danger is a
    // wrong count and not just a wrong event.
    testing::XlsxBook book;
    book.sheet("A", testing::worksheet("<sheetData/>"));
    book.sheet("B", testing::worksheet("<sheetData/>"));
    std::string workbook = book.all_parts().at("xl/workbook.xml");
    const std::size_t second = workbook.find("<sheet name=\"B\"");
    // Without this guard a changed spelling of the sheet entry would give npos, and the write
    // below would land at a meaningless index.
    ASSERT_NE(second, std::string::npos);
    testing::TempDir dir;
    auto control = fresh_control();
    // Counts the untouched workbook first. Two sheets here show that the refusal further down
    // comes from the changed byte and not from the way the book is built.
    const WorkbookOutcome whole = count_controlled(dir.write("whole.xlsx", book.build()), control);
    ASSERT_EQ(whole.status, Status::Ok);
    EXPECT_EQ(whole.metrics->worksheet_count, 2u);

    // Offset 4 from the "<" is the second "e" of "sheet". The part keeps its length, and the rest
    // of the XML stays well formed.
    workbook[second + 4] = '(';  // <she(et
    // The archive is built again from the changed text, so its checksums fit the new bytes and the
    // XML reader is the one to object.
    book.parts["xl/workbook.xml"] = workbook;
    const WorkbookOutcome flipped = count_controlled(dir.write("flipped.xlsx", book.build()), control);
    EXPECT_EQ(flipped.status, Status::Damaged);
    // No metrics at all may come back; a count of 1 would hide the damage from the caller.
    EXPECT_FALSE(flipped.metrics);
    EXPECT_EQ(flipped.messages, std::vector<std::string>{"Invalid XML start tag"});
}

// The declared size must match what the source delivers, in both directions. The recorder is
// shared here because its events are not looked at.
TEST(XlsxXmlTest, ExpandedBudgetIsExact) {
    Recorder rec;
    // Four bytes come where five were declared. The root is closed, yet the missing byte still
    // counts as truncation.
    auto shorter = parse("<a/>", rec, 5);
    ASSERT_FALSE(shorter.ok());
    EXPECT_EQ(shorter.error(), (Error{Status::Damaged, "Missing or truncated XML root"}));

    // Five bytes come where four were declared. The extra one is a harmless space after the root,
    // but it lies past the budget and is refused all the same.
    auto longer = parse("<a/> ", rec, 4);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(), (Error{Status::ResourceLimit, "XML token or expanded part limit"}));

    // A tag running past the budget.
    auto cut = parse("<abc/>", rec, 3);
    // Three bytes cover just "<ab". The answer is the limit and not the damage reported for an
    // unclosed tag, because the budget ended and not the source.
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error(), (Error{Status::ResourceLimit, "XML token or expanded part limit"}));
}

TEST(XlsxXmlTest, TokenBudgetBoundsMarkupButNotText) {
    std::string spaces(3 * 1024 * 1024, ' ');
    // White space ahead of the root does not stream without bound as text inside the root does.
    // The declared size equals the length, so the token budget must be what refuses it, though
    // both limits share one message.
    auto before = parse(spaces + "<a/>");
    ASSERT_FALSE(before.ok());
    EXPECT_EQ(before.error(), (Error{Status::ResourceLimit, "XML token or expanded part limit"}));

    // The value alone is as long as the whole budget, and the nine characters around it push the
    // tag past it.
    std::string long_tag = "<a b=\"" + std::string(kTokenBudget, 'x') + "\"/>";
    auto tag = parse(long_tag);
    ASSERT_FALSE(tag.ok());
    EXPECT_EQ(tag.error().status, Status::ResourceLimit);

    // Ten MiB of text inside the root streams in pieces of one fill.
    std::string big = "<a>" + std::string(10 * 1024 * 1024, 'y') + "</a>";
    // Three figures are kept instead of the text: the number of pieces, their sum and the largest
    // one.
    std::size_t pieces = 0, total = 0, largest = 0;
    auto counter = [&](const Event& e, Stack) -> Result<void> {
        if (e.kind == Event::Text) {
            ++pieces;
            total += e.text.size();
            largest = std::max(largest, e.text.size());
        }
        return {};
    };
    auto control = fresh_control();
    ASSERT_TRUE(parse_controlled(std::string_view(big), counter, control).ok());
    // An exact sum shows that no byte is lost or delivered twice where one fill ends and the next
    // begins.
    EXPECT_EQ(total, 10u * 1024 * 1024);
    EXPECT_LE(largest, kBufferSize);
    // Ten MiB in pieces of at most 8,192 bytes is 1,280 pieces or more, so the bound leaves some
    // room while still ruling out large joined pieces.
    EXPECT_GT(pieces, 1000u);
}

TEST(XlsxXmlTest, DepthAndAttributeLimits) {
    // Builds exactly the given number of levels. With empty_last the innermost one is "<e/>": a
    // depth of 2 gives "<e><e/></e>", otherwise "<e><e></e></e>". An empty tag opens and closes at
    // once, and both forms must count towards the limit alike.
    auto nested = [](int depth, bool empty_last) {
        std::string doc;
        for (int i = 0; i < depth - (empty_last ? 1 : 0); ++i) doc += "<e>";
        if (empty_last) doc += "<e/>";
        for (int i = 0; i < depth - (empty_last ? 1 : 0); ++i) doc += "</e>";
        return doc;
    };
    EXPECT_TRUE(parse(nested(64, false)).ok());
    EXPECT_TRUE(parse(nested(64, true)).ok());
    // One level above the accepted 64, with the deepest element written either way.
    for (bool empty_last : {false, true}) {
        auto r = parse(nested(65, empty_last));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), (Error{Status::ResourceLimit, "XML depth limit"}));
    }

    auto with_attributes = [](int count) {
        std::string doc = "<a xmlns:p=\"urn:p\"";  // the declaration counts
        // Starts at 1 because the declaration is already one of the count: a count of 3 gives
        // xmlns:p, p:a1 and p:a2. The numbers keep the names distinct, so the limit is reached
        // before any duplicate could be.
        for (int i = 1; i < count; ++i) doc += " p:a" + std::to_string(i) + "=\"v\"";
        return doc + "/>";
    };
    Recorder rec;
    ASSERT_TRUE(parse(with_attributes(4096), rec).ok());
    auto r = parse(with_attributes(4097));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (Error{Status::ResourceLimit, "XML attribute count limit"}));

    // Many attributes still find a duplicate (the hashed sets).
    std::string dup = with_attributes(100);
    // Inserts ahead of the closing "/>", the last two characters. The tag already holds p:a1 to
    // p:a99, so p:a7 is repeated; its value differs, which shows that the name alone decides.
    dup.insert(dup.size() - 2, " p:a7=\"w\"");
    auto d = parse(dup);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message, "Duplicate XML attribute");
}

TEST(XlsxXmlTest, SplitCharactersAcrossFills) {
    // A three-byte character across the 8,192-byte buffer arrives whole in
    // the next piece.
    std::string doc = "<a>" + std::string(8188, 'x') + "\xE2\x82\xAC" + "</a>";
    std::vector<std::string> pieces;
    auto collect = [&](const Event& e, Stack) -> Result<void> {
        if (e.kind == Event::Text) pieces.emplace_back(e.text);
        return {};
    };
    auto control = fresh_control();
    ASSERT_TRUE(parse_controlled(std::string_view(doc), collect, control).ok());
    // The tag and the 8,188 letters take 8,191 bytes, so just the first byte of the character fits
    // into the first fill. It is held back and joined with the other two, which gives one piece on
    // each side of the cut.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], std::string(8188, 'x'));
    EXPECT_EQ(pieces[1], "\xE2\x82\xAC");

    // A fill that brings only the first byte gives an empty piece first.
    std::string small = "<a>\xE2\x82\xAC</a>";
    Recorder rec;
    // The first read ends after the "<a>" and the byte E2; the second brings all the rest. The
    // first text piece has nothing whole to hand out, so handlers must cope with empty text.
    ASSERT_TRUE(parse_controlled(ChunkSource(small, {4, 100}), small.size(), rec, control).ok());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"start |a @0", "text '' @1", "text '\xE2\x82\xAC' @1", "end a @1"}));

    // The CDATA terminator split over two fills is still found.
    std::string split = "<a>" + std::string(8187, 'x') + "]]" + ">" + "</a>";
    // Three bytes of tag and 8,187 letters put the two brackets at the very end of the first 8,192
    // bytes, and the ">" opens the next fill. The check therefore has to remember brackets from
    // the earlier piece.
    auto r = parse(split);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "CDATA terminator in plain text");

    // Markup cut by the source's reads is gathered whole.
    std::string tags = "<root attr=\"value\"><child/></root>";
    Recorder chunked;
    // The sizes add up to 34, the length of the document, and cut both tags: "<root" several times
    // and "<child/>" after its "<c".
    ASSERT_TRUE(parse_controlled(ChunkSource(tags, {1, 1, 1, 2, 3, 5, 8, 13}), tags.size(), chunked, control).ok());
    EXPECT_EQ(chunked.events,
              (std::vector<std::string>{"start |root |attr=value @0", "start |child @1", "end child @2", "end root @1"}));
}

TEST(XlsxXmlTest, WorkControlStopsTheRead) {
    control::ScanControl scan("xml-stop");
    auto control = testing::without_deadline(scan);
    // Cancels after the work control was made from the scan. The control has to see the change, so
    // it must refer to the scan's state and not to a snapshot of it.
    scan.cancel();
    Recorder rec;
    auto r = parse_controlled(std::string_view("<a/>"), rec, control);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (Error{Status::Damaged, "Document work stopped: Cancelled"}));
    // The stop is noticed before the first event, even for a document of four bytes.
    EXPECT_TRUE(rec.events.empty());

    // A stop met during the reader's own text reading, at an 8 KiB checkpoint.
    control::ScanControl later("xml-stop-later");
    auto late = testing::without_deadline(later);
    std::string doc = "<a>" + std::string(100000, 'z') + "</a>";
    // Cancels but reports success, so the error that follows can only come from the reader's own
    // check. The 100,000 letters span more than twelve fills, which leaves plenty of text to read
    // after the first piece.
    auto cancel_on_text = [&](const Event& e, Stack) -> Result<void> {
        if (e.kind == Event::Text) later.cancel();
        return {};
    };
    auto stopped = parse_controlled(std::string_view(doc), cancel_on_text, late);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), (Error{Status::Damaged, "Document work stopped: Cancelled"}));
}

TEST(XlsxXmlTest, HandlerErrorEndsTheReadUnchanged) {
    int calls = 0;
    auto refuse = [&](const Event& e, Stack) -> Result<void> {
        ++calls;
        // Uses a status the reader gave for none of the documents above, so the comparison below
        // shows that the handler's error is passed on and not replaced.
        if (e.kind == Event::Start && e.element->local == "b") return err(Error{Status::Unsupported, "no b"});
        return {};
    };
    auto control = fresh_control();
    auto r = parse_controlled(std::string_view("<a><b/><c/></a>"), refuse, control);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), (Error{Status::Unsupported, "no b"}));
    // The calls are the starts of a and b. Neither the end of b nor anything of c is delivered
    // after the error.
    EXPECT_EQ(calls, 2);
}

TEST(XlsxXmlTest, ElementAccessors) {
    Element el;
    auto control = fresh_control();
    auto grab = [&](const Event& e, Stack) -> Result<void> {
        // Copies the element, because the reader reuses its slots from tag to tag and the checks
        // run after the parse has ended.
        if (e.kind == Event::Start) el = *e.element;
        return {};
    };
    ASSERT_TRUE(parse_controlled(std::string_view("<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                                  "xmlns:r=\"urn:r\" r:id=\"x\" id=\"y\"/>"),
                                 grab, control)
                    .ok());
    // The tag holds r:id="x" ahead of id="y". Getting "y" shows that the lookup goes by an empty
    // namespace and does not stop at the first matching local name.
    EXPECT_EQ(el.attr("id"), std::optional<std::string_view>("y"));
    EXPECT_EQ(el.attr("missing"), std::nullopt);
    // Unlike attr(), which answers a missing name with no value, required() turns it into a
    // Damaged error naming the attribute, ready to be returned by a handler.
    auto missing = el.required("ref");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), (Error{Status::Damaged, "Missing attribute ref"}));
    EXPECT_TRUE(el.main("worksheet"));
    EXPECT_FALSE(el.main("workbook"));

    // Both the transitional namespace of the parsed tag and the strict one count as the main
    // namespace; a foreign namespace does not, even with the right local name.
    Element strict{std::string(kSpreadsheetMainStrict), "worksheet", {}};
    EXPECT_TRUE(strict.main("worksheet"));
    Element other{"urn:other", "worksheet", {}};
    EXPECT_FALSE(other.main("worksheet"));

    // A prefixed attribute never matches attr().
    Element prefixed{"", "a", {Attribute{"urn:r", "id", "1"}}};
    EXPECT_EQ(prefixed.attr("id"), std::nullopt);
}

// Calls the text check directly with an empty stack, which stands for a position outside the root.
// White space and empty text are allowed there and are still handed on.
TEST(XlsxXmlTest, TextEventRules) {
    Recorder rec;
    EXPECT_TRUE(text_event(" \t\r\n\xE3\x80\x80", {}, HandlerRef(rec)).ok());  // U+3000 is white space
    EXPECT_TRUE(text_event("", {}, HandlerRef(rec)).ok());
    auto outside = text_event("x", {}, HandlerRef(rec));
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().message, "Text outside XML root");
    // The vertical tab is not a character XML 1.0 allows. The message shows that the character
    // check comes before the one for text outside the root.
    auto bad = text_event(std::string("\x0B"), {}, HandlerRef(rec));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "Invalid XML character");
    // Counts the two accepted calls; refused text must not reach the handler.
    EXPECT_EQ(rec.events.size(), 2u);
}

// Tells invalid input from input that merely ends too early, since the two have different
// messages. The index is that of the first byte of the bad sequence.
TEST(XlsxXmlTest, Utf8Faults) {
    EXPECT_EQ(utf8_fault("plain \xC3\xA9"), std::nullopt);
    EXPECT_EQ(utf8_fault("ab\xFF"), std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 2"));
    // E2 needs a continuation byte from 80 to BF next, and 28 is not one, so the sequence is
    // invalid after its first byte.
    EXPECT_EQ(utf8_fault("a\xE2\x28\xA1"), std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 1"));
    // Here the bytes seen so far are right and the third one is missing, so the fault is called
    // incomplete and not invalid.
    EXPECT_EQ(utf8_fault("a\xE2\x82"), std::optional<std::string>("incomplete utf-8 byte sequence from index 1"));
    // These three bytes would encode the surrogate U+D800. UTF-8 forbids that, and the second byte
    // already shows it.
    EXPECT_EQ(utf8_fault("\xED\xA0\x80"), std::optional<std::string>("invalid utf-8 sequence of 1 bytes from index 0"));
}

}  // namespace
}  // namespace quillmere::xlsx::xml
