// XML content screening of the native Office input gate: hyperlinks, simple
// and complex fields, namespaces and forbidden names, attributes, metadata
// leaves, workbook sheets and print areas, metadata parts, inline drawing
// packages, and the namespace and relationship-type URIs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "control.h"
#include "support/native_writer.h"
#include "support/temp_dir.h"
#include "xlsx/native_input.h"

namespace {

using namespace quillmere;
namespace ni = xlsx::native_input;
namespace nw = quillmere::testing::native;
using nw::damaged;
using nw::limited;
using nw::refused;

constexpr const char* kSettingsType = "application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml";
// Besides the real styles part, this type labels a foreign part placed in a drawing package in
// InlineDrawingPackages.
constexpr const char* kStylesType = "application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml";
constexpr const char* kPropsType = "application/vnd.openxmlformats-officedocument.customXmlProperties+xml";
constexpr const char* kRelsType = "application/vnd.openxmlformats-package.relationships+xml";
// This is a plain character pointer, so it has to be wrapped in std::string before it is joined to
// a literal with +.
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

using Case = nw::VerdictCase;

// Each test gets its own fixture object and with it its own temporary folder, so packages written
// by one test are not seen by another.
class NativeXml : public ::testing::Test {
protected:
    // Each case carries a label, a function that builds the package, the exact verdict and, for
    // workbooks, a closing true. Since the package comes from a function, a case can build and
    // then alter it in place.
    void run(const std::vector<Case>& cases) { nw::expect_verdicts(cases, dir_.path()); }
    quillmere::testing::TempDir dir_;
};

// A document with `body`.
std::function<nw::Package()> body(std::string xml) {
    // The text is captured by value because the returned function is called after this one has
    // ended and its parameter is gone.
    return [xml] { return nw::docx(xml); };
}

// A document with `body` whose part links the passive web address rIdWeb.
std::function<nw::Package()> with_link(std::string xml) {
    // The relationship is added whatever the body says. That allows a body that never names
    // rIdWeb, which has to be refused as an unconsumed hyperlink.
    return [xml] {
        nw::Docx d;
        d.body = xml;
        // The fourth value is the target mode. External makes the target an address outside the
        // package and not a part name.
        d.links.push_back({"rIdWeb", "hyperlink", "https://example.org/", "External"});
        return d.build();
    };
}

// A document whose settings part holds `children`.
std::function<nw::Package()> settings(std::string children) {
    // The root declares the prefixes from word_namespaces(), so children can use w14 and w15 names
    // without declaring them.
    return [children] {
        nw::Docx d;
        d.part("word/settings.xml", kSettingsType, "settings",
               "<w:settings" + nw::word_namespaces() + ">" + children + "</w:settings>");
        return d.build();
    };
}

std::string run_of(std::string inner) { return "<w:r>" + inner + "</w:r>"; }
// Each marker gets a run of its own, as does each instruction, so a field is spread over several
// sibling runs. The type is not checked, which lets a case pass a type such as "middle".
std::string marker(std::string_view type) { return run_of("<w:fldChar w:fldCharType=\"" + std::string(type) + "\"/>"); }
std::string instruction(std::string_view text) {
    // Preserving space keeps blanks around a code, as in " PAGE ", part of the instruction text.
    return run_of("<w:instrText xml:space=\"preserve\">" + std::string(text) + "</w:instrText>");
}
// A complete complex field with a result.
std::string complex_field(std::string_view code, std::string result = run_of("<w:t>1</w:t>")) {
    // The order matters: the code stands between begin and separate, the shown result between
    // separate and end. Cases that need a broken field join the pieces by hand instead.
    return marker("begin") + instruction(code) + marker("separate") + result + marker("end");
}
std::string paragraph(std::string inner) { return "<w:p>" + inner + "</w:p>"; }

// A workbook with `sheets`, defined names, and `cells` in every worksheet.
std::function<nw::Package()> book(std::vector<std::string> sheets, std::string names,
                                  std::string cells = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>") {
    // All three arguments are copied into the function. The cells text is inserted as raw XML, so
    // callers can pass rows or any other element, well placed or not.
    return [sheets, names, cells] {
        nw::Xlsx x;
        x.sheets = sheets;
        x.defined_names = names;
        x.cells = cells;
        return x.build();
    };
}
std::string print_area(std::string_view sheet_id, std::string_view text) {
    // The sheet index is taken as text so that a case can pass "x". It counts from 0 in sheet
    // order, and the sheet name inside the expression has to agree with it.
    return "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"" + std::string(sheet_id) + "\">" + std::string(text) +
           "</definedName>";
}

// ---------------------------------------------------------------- hyperlinks

TEST_F(NativeXml, PassiveHyperlinksHoldTextRunsOnly) {
    // This is the smallest hyperlink that is admitted inside a paragraph: one relationship and one
    // run with text. Several rows below put the same markup where it is not allowed.
    const std::string link = "<w:hyperlink r:id=\"rIdWeb\"><w:r><w:t>site</w:t></w:r></w:hyperlink>";
    // A web relationship must be used by at least one text hyperlink of its own part, and two may
    // share it. A tab alone is not displayed text. Where the hyperlink stands counts as well:
    // outside a paragraph or inside an open field it is refused. The last row has an anchor and no
    // relationship, and its refusal comes from the field rule, not from the rule that passive
    // links hold text runs only.
    run({
        {"hyperlink with run properties and metadata",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\" w:history=\"1\" w:tooltip=\"Site\" w:tgtFrame=\"_blank\">"
                             "<w:proofErr w:type=\"spellStart\"/><w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/><w:b/></w:rPr>"
                             "<w:t>site</w:t><w:br/><w:lastRenderedPageBreak/></w:r></w:hyperlink>")),
         "admitted"},
        {"two hyperlinks on one relationship", with_link(paragraph(link) + paragraph(link)), "admitted"},
        {"runs without text",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:r><w:tab/></w:r></w:hyperlink>")),
         refused("Passive hyperlink needs displayed text")},
        {"field inside", with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:fldSimple w:instr=\"PAGE\"/></w:hyperlink>")),
         refused("Passive hyperlinks contain text runs only")},
        {"drawing inside", with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:r><w:drawing/></w:r></w:hyperlink>")),
         refused("Passive hyperlinks contain text runs only")},
        {"property outside the run-property list",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:r><w:rPr><w:rPrChange/></w:rPr><w:t>a</w:t></w:r>"
                             "</w:hyperlink>")),
         refused("Passive hyperlinks contain text runs only")},
        {"relationship left unused", with_link(paragraph(run_of("<w:t>a</w:t>"))),
         refused("Unconsumed or unclosed passive hyperlink")},
        {"relationship named by another element",
         with_link(paragraph("<w:bookmarkStart w:id=\"1\" r:id=\"rIdWeb\"/>" + link)),
         refused("Passive relationship needs a same-part text hyperlink")},
        {"hyperlink outside a paragraph", with_link(link), refused("Passive relationship needs a same-part text hyperlink")},
        {"unknown target frame", with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\" w:tgtFrame=\"_new\"><w:r><w:t>a</w:t></w:r></w:hyperlink>")),
         refused("Passive relationship needs a same-part text hyperlink")},
        {"tooltip of 1025 bytes",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\" w:tooltip=\"" + std::string(1025, 't') +
                             "\"><w:r><w:t>a</w:t></w:r></w:hyperlink>")),
         refused("Passive relationship needs a same-part text hyperlink")},
        {"hyperlink inside a field",
         with_link(paragraph(marker("begin") + instruction("PAGE") + marker("separate") + link + marker("end"))),
         refused("Passive relationship needs a same-part text hyperlink")},
        {"text outside a text run",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:r><w:t>a</w:t></w:r>stray</w:hyperlink>")),
         refused("Passive hyperlink text needs a text run")},
        {"rendered page marker with text",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:r><w:t>a</w:t><w:lastRenderedPageBreak>x"
                             "</w:lastRenderedPageBreak></w:r></w:hyperlink>")),
         refused("Rendered page marker must be empty")},
        {"proofing marker with text",
         with_link(paragraph("<w:hyperlink r:id=\"rIdWeb\"><w:proofErr w:type=\"gramEnd\">x</w:proofErr>"
                             "<w:r><w:t>a</w:t></w:r></w:hyperlink>")),
         refused("Proofing marker must be empty")},
        {"internal anchor hyperlink without a relationship",
         body(paragraph("<w:hyperlink w:anchor=\"_Toc1\"><w:r><w:fldSimple w:instr=\"PAGE\"/></w:r></w:hyperlink>")),
         refused("Only simple paragraph-contained pagination fields are eligible")},
    });
}

// ---------------------------------------------------------------- fields

TEST_F(NativeXml, PaginationFieldsStayInTheirParagraph) {
    // Every level gets its separator before the next one begins, because a begin marker ahead of
    // the separator is refused in its own right and would hide the depth limit.
    std::string nested32, nested33;
    for (int i = 0; i < 32; ++i) nested32 += marker("begin") + instruction("TOC \\o") + marker("separate");
    // This copy has to be taken between the two loops: it holds 32 open fields and adds a 33rd
    // begin, while the end markers go only to the admitted string.
    nested33 = nested32 + marker("begin");
    for (int i = 0; i < 32; ++i) nested32 += marker("end");
    // Builds a field whose instruction text is exactly `size` bytes long in total. The size must
    // be at least 3, the length of the code, or the unsigned subtraction would wrap round.
    auto padded = [](std::size_t size) {
        std::string code = "TOC";
        std::string spread;
        std::string pad(size - code.size(), ' ');
        spread += instruction(code);
        // The blanks are spread over several instruction elements of at most 1000 bytes. For 4096
        // there are 4093 blanks, in four pieces of 1000 and one of 93. The limit therefore has to
        // apply to the sum and not to a single element.
        for (std::size_t at = 0; at < pad.size(); at += 1000) spread += instruction(pad.substr(at, 1000));
        return paragraph(marker("begin") + spread + marker("separate") + run_of("<w:t>1</w:t>") + marker("end"));
    };
    // The outer field begins in the first paragraph and ends in the last, with two complete page
    // references in paragraphs of their own between them. A table of contents may span paragraphs
    // like this; a PAGE field may not.
    const std::string toc = paragraph(marker("begin") + instruction(" TOC \\o \"1-3\" \\h \\z \\u ") + marker("separate")) +
                            paragraph(complex_field(" PAGEREF _Toc1 \\h ")) + paragraph(complex_field("PAGEREF _Toc2 \\h")) +
                            paragraph(marker("end"));
    // Many rows differ from an admitted one in a single detail, so the message tells which rule
    // answered. The same DATE code is reported with one message at the separator and another at
    // the end marker, since the code is judged at whichever comes first. A field needs no
    // separator, as the SECTIONPAGES row shows.
    run({
        {"simple page field", body(paragraph("<w:fldSimple w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple>")), "admitted"},
        {"simple field with its switch", body(paragraph("<w:fldSimple w:instr=\"NUMPAGES \\* MERGEFORMAT\" w:dirty=\"true\"/>")),
         "admitted"},
        {"simple field inside a simple field",
         body(paragraph("<w:fldSimple w:instr=\"PAGE\"><w:fldSimple w:instr=\"PAGE\"/></w:fldSimple>")),
         refused("Only simple paragraph-contained pagination fields are eligible")},
        {"simple date field", body(paragraph("<w:fldSimple w:instr=\"DATE\"/>")),
         refused("Only simple paragraph-contained pagination fields are eligible")},
        {"simple field with dirty yes", body(paragraph("<w:fldSimple w:instr=\"PAGE\" w:dirty=\"yes\"/>")),
         refused("Only simple paragraph-contained pagination fields are eligible")},
        {"simple field in the body", body("<w:fldSimple w:instr=\"PAGE\"/>"),
         refused("Only simple paragraph-contained pagination fields are eligible")},
        {"complex page field", body(paragraph(complex_field(" PAGE "))), "admitted"},
        {"field without separator", body(paragraph(marker("begin") + instruction("SECTIONPAGES") + marker("end"))),
         "admitted"},
        {"complex field ending in the next paragraph",
         body(paragraph(marker("begin") + instruction("PAGE") + marker("separate")) + paragraph(marker("end"))),
         refused("Pagination field crosses its paragraph/story")},
        {"table of contents over paragraphs", body(toc), "admitted"},
        {"table of contents never ended",
         body(paragraph(marker("begin") + instruction("TOC") + marker("separate"))),
         refused("Unclosed pagination field")},
        {"32 nested fields", body(paragraph(nested32)), "admitted"},
        {"33 nested fields", body(paragraph(nested33)), refused("Nested or invalid pagination field marker")},
        {"nested begin before the separator",
         body(paragraph(marker("begin") + instruction("PAGE") + marker("begin"))),
         refused("Nested or invalid pagination field marker")},
        {"instruction of 4096 bytes", body(padded(4096)), "admitted"},
        {"instruction of 4097 bytes", body(padded(4097)), refused("Local layout instruction exceeds 4096 bytes")},
        {"misspelled marker", body(paragraph(run_of("<w:FldChar w:fldCharType=\"begin\"/>"))),
         refused("Invalid field element spelling")},
        {"marker of unknown type", body(paragraph(marker("middle"))), refused("Nested or invalid pagination field marker")},
        {"orphan separator", body(paragraph(marker("separate"))), refused("Orphan field separator")},
        {"orphan end", body(paragraph(marker("end"))), refused("Orphan field end")},
        {"date field separated", body(paragraph(marker("begin") + instruction("DATE") + marker("separate"))),
         refused("Invalid pagination field code/separator")},
        {"date field ended", body(paragraph(marker("begin") + instruction("DATE") + marker("end"))),
         refused("Only pure pagination field codes are eligible")},
        {"instruction without a field", body(paragraph(instruction("PAGE"))), refused("Unframed pagination instruction text")},
        {"instruction with a language", body(paragraph(marker("begin") + run_of("<w:instrText xml:lang=\"en\">PAGE</w:instrText>"))),
         refused("Unframed pagination instruction text")},
        {"marker with form data", body(paragraph(run_of("<w:fldChar w:fldCharType=\"begin\"><w:ffData/></w:fldChar>"))),
         refused("Field marker/instruction children are unavailable")},
        {"marker inside a simple field",
         body(paragraph("<w:fldSimple w:instr=\"PAGE\">" + marker("begin") + "</w:fldSimple>")),
         refused("Invalid pagination field marker")},
        {"marker with a foreign attribute", body(paragraph(run_of("<w:fldChar w:fldCharType=\"begin\" w14:x=\"1\"/>"))),
         refused("Invalid pagination field marker")},
        {"marker outside a paragraph", body(marker("begin")), refused("Pagination field needs a paragraph")},
        {"text box inside an open field",
         body(paragraph(marker("begin") + instruction("PAGE") +
                        run_of("<w:pict><v:shape><v:textbox><w:txbxContent/></v:textbox></v:shape></w:pict>"))),
         refused("Local layout field crosses its paragraph/story")},
        {"field in the styles part",
         [] {
             // The PAGE field would be admitted in a paragraph of the body. Here the part is the
             // reason for refusal, because styles are not text that is laid out on pages.
             nw::Docx d;
             d.part("word/styles.xml", kStylesType, "styles",
                    "<w:styles" + nw::word_namespaces() + "><w:fldSimple w:instr=\"PAGE\"/></w:styles>");
             return d.build();
         },
         refused("Pagination field outside a Word story")},
        {"field element in a worksheet", book({"Sheet1"}, "", "<fldSimple/>"), refused("Pagination field outside a Word story"),
         true},
    });
}

// ---------------------------------------------------------------- namespaces, names, attributes

TEST_F(NativeXml, NamespacesNamesAndAttributes) {
    // The uppercase BLIP marks the place for extra markup. The search for it is case-sensitive, so
    // it does not stop at the element names blipFill or blip.
    const std::string picture =
        "<w:drawing><wp:inline><wp:extent cx=\"1\" cy=\"1\"/><wp:docPr id=\"1\" name=\"p\"/><a:graphic><a:graphicData "
        "uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"1\" "
        "name=\"p\"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed=\"rIdImage\">BLIP</a:blip></pic:blipFill>"
        "<pic:spPr/></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>";
    // The outer function may refer to `picture` by reference, but the one it returns copies both
    // strings and so does not depend on the call that made it.
    auto pictured = [&](std::string blip_extra) {
        return [picture, blip_extra] {
            nw::Docx d;
            std::string p = picture;
            // With an empty argument the mark disappears and the picture has an empty blip
            // element, which is the admitted base case.
            p.replace(p.find("BLIP"), 4, blip_extra);
            d.body = paragraph(run_of(p));
            d.defaults.emplace_back("png", "image/png");
            // The identifier has to equal the r:embed value in the picture text, and the target
            // has to lead to the part added below.
            d.links.push_back({"rIdImage", "image", "media/image1.png"});
            d.parts.emplace_back("word/media/image1.png", "\x89PNG\r\n\x1A\n");
            return d.build();
        };
    };
    // A small document in the Strict variant of the format, written part by part. It must get the
    // same verdict as its Transitional counterpart, for a simple field as well as a complex one.
    auto strict = [] {
        nw::Package p;
        p.set("[Content_Types].xml",
              nw::content_types({{"rels", kRelsType}},
                                {{"word/document.xml",
                                  "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"}}));
        // The relationship type is the Strict address too, so the main document has to be found
        // through it and not only through the Transitional one.
        p.set("_rels/.rels", nw::relationships({{"rId1", "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument",
                                                 "word/document.xml"}}));
        // The prefix w is bound to the Strict namespace here. The markup from complex_field() uses
        // that prefix, so its elements become Strict ones with no change to the helper.
        p.set("word/document.xml",
              "<w:document xmlns:w=\"http://purl.oclc.org/ooxml/wordprocessingml/main\" "
              "xmlns:r=\"http://purl.oclc.org/ooxml/officeDocument/relationships\"><w:body><w:p><w:fldSimple "
              "w:instr=\"PAGE\"><w:r><w:t>1</w:t></w:r></w:fldSimple></w:p><w:p>" +
                  complex_field("NUMPAGES") + "</w:p></w:body></w:document>");
        return p;
    };
    // The value is placed as a typed child of one property. Only that child varies between the
    // rows: text is admitted, a blob or a stream is not.
    auto custom_properties = [](std::string value) {
        return [value] {
            nw::Docx d;
            d.overrides.emplace_back("docProps/custom.xml",
                                     "application/vnd.openxmlformats-officedocument.custom-properties+xml");
            // Custom properties belong to the package and not to the main document, so the
            // relationship goes into the root links.
            d.root_links.push_back({"rId2", "custom-properties", "docProps/custom.xml"});
            d.parts.emplace_back(
                "docProps/custom.xml",
                "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
                "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"><property "
                "fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"2\" name=\"Client\">" +
                    value + "</property></Properties>");
            return d.build();
        };
    };
    // The root element is styleSheet, which is admitted as the root of this part. The same name
    // within it, even in lower case, is refused, and so is one in a Word paragraph.
    auto styled_book = [](std::string styles) {
        return [styles] {
            nw::Xlsx x;
            x.part("xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml", "styles",
                   "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">" + styles +
                       "</styleSheet>");
            return x.build();
        };
    };
    // The attributes go onto a shape that is otherwise admitted, so an attribute alone decides
    // each of these verdicts.
    auto vml = [](std::string attributes) {
        return body(paragraph(run_of("<w:pict><v:shape id=\"s1\" " + attributes + "/></w:pict>")));
    };
    // The rows run from namespaces through names to attributes. A picture is accepted only within
    // its graphic frame; the bare element in a run is refused. The anchor identity is read as a
    // 32-bit number: 7FFFFFFF is the largest positive value and passes, while 80000000 sets the
    // sign bit and is refused. A relationship attribute fails both under an unexpected name and
    // when the part has no such relationship.
    run({
        {"Strict twin", strict, "admitted"},
        {"picture in its graphic frame", pictured(""), "admitted"},
        {"picture with local resolution",
         pictured("<a:extLst><a:ext uri=\"{28A0092B-C50C-407E-A947-70E740481C1C}\"><a14:useLocalDpi "
                  "xmlns:a14=\"http://schemas.microsoft.com/office/drawing/2010/main\" val=\"0\"/></a:ext></a:extLst>"),
         "admitted"},
        {"picture-namespace blip", pictured("<pic:blip/>"), refused("Unknown XML payload root or namespace")},
        {"picture in a run", body(paragraph(run_of("<pic:pic/>"))), refused("Unknown XML payload root or namespace")},
        {"unknown namespace", body(paragraph("<q:x xmlns:q=\"urn:q\"/>")), refused("Unknown XML payload root or namespace")},
        {"unqualified element", body(paragraph("<x/>")), refused("Unknown XML payload root or namespace")},
        {"Word layout namespace",
         body(paragraph("<wps:wsp xmlns:wps=\"http://schemas.microsoft.com/office/word/2010/wordprocessingShape\"/>")),
         "admitted"},
        {"wrong root",
         [] {
             // The root is a known Word element in the right namespace, but it belongs to a
             // settings part and not to the main document.
             nw::Package p = nw::docx();
             p.set("word/document.xml", "<w:settings xmlns:w=\"" + std::string(kW) + "\"/>");
             return p;
         },
         refused("Unknown XML payload root or namespace")},
        {"embedded object", body(paragraph(run_of("<w:object/>"))), refused("Active, linked or unvalidated XML feature")},
        {"alternative chunk", body("<w:altChunk r:id=\"rId9\"/>"), refused("Active, linked or unvalidated XML feature")},
        {"style sheet element in a Word part", body(paragraph("<w:styleSheet/>")),
         refused("Active, linked or unvalidated XML feature")},
        {"workbook styles root", styled_book("<fonts count=\"0\"/>"), "admitted", true},
        {"style sheet element inside the styles part", styled_book("<stylesheet/>"),
         refused("Active, linked or unvalidated XML feature"), true},
        {"markup alternative in a worksheet",
         book({"Sheet1"}, "",
              "<mc:AlternateContent xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\"/>"),
         refused("Active, linked or unvalidated XML feature"), true},
        {"cell formula", book({"Sheet1"}, "", "<row r=\"1\"><c r=\"A1\"><f>1+1</f><v>2</v></c></row>"),
         refused("Spreadsheet formulas need a separate native safety policy"), true},
        {"conditional format formula", book({"Sheet1"}, "", "<cfRule><formula>A1</formula></cfRule>"),
         refused("Spreadsheet formulas need a separate native safety policy"), true},
        {"validation formula", book({"Sheet1"}, "", "<dataValidation><formula1>1</formula1></dataValidation>"),
         refused("Spreadsheet formulas need a separate native safety policy"), true},
        {"text property value", custom_properties("<vt:lpwstr>Quillmere</vt:lpwstr>"), "admitted"},
        {"binary property value", custom_properties("<vt:blob>AAAA</vt:blob>"), refused("Opaque or unvalidated property payload")},
        {"stream property value", custom_properties("<vt:stream>AAAA</vt:stream>"),
         refused("Opaque or unvalidated property payload")},
        {"click handler", vml("onClick=\"run()\""), refused("Document-supplied execution hook is unavailable")},
        {"source attribute", body(paragraph(run_of("<w:t src=\"x\">a</w:t>"))), refused("Unvalidated inline XML destination")},
        {"namespaced link attribute", vml("o:href=\"http://example.org/\""), refused("Unvalidated inline XML destination")},
        {"VML shape path", vml("path=\"m0,0l10,10e\""), "admitted"},
        {"foreign attribute namespace", body("<w:p xmlns:q=\"urn:q\" q:a=\"1\"/>"), refused("Unknown XML attribute namespace")},
        {"Word 2010 paragraph identity", body("<w:p w14:paraId=\"1A2B3C4D\" w14:textId=\"77777777\"/>"), "admitted"},
        {"VML anchor identity", vml("w14:anchorId=\"7FFFFFFF\""), "admitted"},
        {"negative VML anchor identity", vml("w14:anchorId=\"80000000\""), refused("Unknown XML attribute namespace")},
        {"relationship attribute of another name", body(paragraph(run_of("<w:t r:pict=\"rId1\">a</w:t>"))),
         damaged("XML relationship reference is unconfirmed")},
        {"relationship the part lacks", body(paragraph(run_of("<w:t r:id=\"rId1\">a</w:t>"))),
         damaged("XML relationship reference is unconfirmed")},
        {"drawing package on a paragraph", body("<w:p o:gfxdata=\"AAAA\"/>"), refused("Unrecognized inline drawing package owner")},
        {"processing instruction", body(paragraph("<?mso-application progid=\"Word.Document\"?>")),
         refused("XML processing instructions are unavailable")},
        {"processing instruction before the root",
         [] {
             // The instruction is put just before the root element, outside the document tree, so
             // a check that looked only inside the root would miss it.
             nw::Package p = nw::docx();
             p.at("word/document.xml").insert(p.at("word/document.xml").find("<w:document"), "<?x y?>");
             return p;
         },
         refused("XML processing instructions are unavailable")},
        {"document type declaration",
         [] {
             // Unlike a processing instruction, a document type declaration is reported as damage
             // and not as an unsupported feature, even when it declares no entity.
             nw::Package p = nw::docx();
             p.at("word/document.xml").insert(p.at("word/document.xml").find("<w:document"), "<!DOCTYPE w:document>");
             return p;
         },
         damaged("DTDs and entity declarations are disabled")},
    });
}

TEST_F(NativeXml, MetadataLeavesInSettingsAndThemes) {
    // The value is inserted as it stands, so a row can test the spelling of the number as well as
    // its size.
    auto dpi = [](std::string value) {
        return settings("<w14:defaultImageDpi w14:val=\"" + value + "\"/>");
    };
    // The theme family sits in an extension list under a theme root. A later row puts the same
    // list into a body paragraph, where it is refused for its place alone.
    auto theme = [](std::string attributes) {
        return [attributes] {
            nw::Docx d;
            d.part("word/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml", "theme",
                   "<a:theme xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                   "xmlns:thm15=\"http://schemas.microsoft.com/office/thememl/2012/main\"><a:extLst><a:ext "
                   "uri=\"{05A4C25C-085E-4340-85A3-A5531E510DB2}\"><thm15:themeFamily " + attributes +
                       "/></a:ext></a:extLst></a:theme>");
            return d.build();
        };
    };
    // The version attribute comes last on purpose of the row that cuts the string at " vid": what
    // remains is a name and an identity without the version.
    const std::string family =
        "name=\"Office Theme\" id=\"{62F939B6-93AF-4DB8-9C6B-D6C7DFDC589F}\" vid=\"{4A3C46E8-61CC-4603-A589-7422A47A8E4A}\"";
    const std::string shape = refused("Unvalidated metadata extension shape or value");
    // Numbers must be in plain form: 220 passes, while 0220 and +220 name the same value and are
    // refused for their spelling. The values 0 and 2401 are refused for their range. An identity
    // is accepted in the settings part but not in the body. Text inside a leaf, even a single
    // blank for the resolution, has a message of its own.
    run({
        {"image resolution 220", dpi("220"), "admitted"},
        {"image resolution 0", dpi("0"), shape},
        {"image resolution 2401", dpi("2401"), shape},
        {"image resolution 0220", dpi("0220"), shape},
        {"image resolution +220", dpi("+220"), shape},
        {"document identities",
         settings("<w14:docId w14:val=\"24062061\"/><w15:docId w15:val=\"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}\"/>"
                  "<w15:chartTrackingRefBased/>"),
         "admitted"},
        {"Word 2010 identity that is no number", settings("<w14:docId w14:val=\"2406206Z\"/>"), shape},
        {"Word 2012 identity without braces", settings("<w15:docId w15:val=\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"/>"), shape},
        {"chart tracking yes", settings("<w15:chartTrackingRefBased w15:val=\"yes\"/>"), shape},
        {"identity in the body", body(paragraph("<w14:docId w14:val=\"24062061\"/>")), shape},
        {"image resolution in the Word 2012 namespace", settings("<w15:defaultImageDpi w15:val=\"220\"/>"),
         refused("Image DPI setting namespace differs")},
        {"image resolution with text", settings("<w14:defaultImageDpi w14:val=\"220\"> </w14:defaultImageDpi>"),
         refused("Image DPI setting must be an empty leaf")},
        {"identity with text", settings("<w14:docId w14:val=\"24062061\">x</w14:docId>"),
         refused("Metadata extension payload text is unavailable")},
        {"leaf with a child", settings("<w14:docId w14:val=\"24062061\"><w:b/></w14:docId>"),
         refused("Metadata extension children are unavailable")},
        {"leaf as a part root",
         [] {
             // The identity element takes the place of the settings root. The message about part
             // roots shows that this is told apart from an unknown root element.
             nw::Docx d;
             d.part("word/settings.xml", kSettingsType, "settings",
                    "<w14:docId xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" w14:val=\"1\"/>");
             return d.build();
         },
         refused("Metadata extension is not a part root")},
        {"theme family", theme(family), "admitted"},
        {"theme family outside a theme root",
         body(paragraph("<a:extLst xmlns:thm15=\"http://schemas.microsoft.com/office/thememl/2012/main\"><a:ext "
                        "uri=\"{05A4C25C-085E-4340-85A3-A5531E510DB2}\"><thm15:themeFamily " + family +
                        "/></a:ext></a:extLst>")),
         shape},
        {"theme family without its version", theme(family.substr(0, family.find(" vid"))), shape},
    });
}

// ---------------------------------------------------------------- workbooks

TEST_F(NativeXml, WorkbookSheetsAndPrintAreas) {
    // The list of 257 names is one more than the limit, and its first 256 serve as the largest
    // admitted workbook.
    std::vector<std::string> many;
    for (int i = 1; i <= 257; ++i) many.push_back("S" + std::to_string(i));
    std::vector<std::string> limit(many.begin(), many.begin() + 256);
    // The expression is 16 characters long, so the blanks bring it to exactly 65536 bytes. One
    // more blank in the row below gives 65537 and crosses the limit. Trailing blanks do not spoil
    // the expression itself.
    const std::string padded = "Sheet1!$A$1:$B$2" + std::string(65536 - 16, ' ');
    // Each sheet may have one print area, and the expression must name the sheet its index points
    // to. The two-sheet row lists index 1 before index 0, so the order of the names does not
    // matter, and it joins two ranges with a comma. A bad index gives damage: "x" is no number,
    // and 5 points past the single sheet.
    run({
        {"print area", book({"Sheet1"}, print_area("0", "Sheet1!$A$1:$B$2")), "admitted", true},
        {"print areas of two sheets",
         book({"Sheet1", "My Sheet"}, print_area("1", "'My Sheet'!A1:C3,'My Sheet'!E5") + print_area("0", "Sheet1!A1")),
         "admitted", true},
        {"two print areas of one sheet", book({"Sheet1"}, print_area("0", "Sheet1!A1") + print_area("0", "Sheet1!B2")),
         refused("Ambiguous or dynamic print-area expression"), true},
        {"print area of another sheet", book({"Sheet1", "Sheet2"}, print_area("0", "Sheet2!A1")),
         refused("Ambiguous or dynamic print-area expression"), true},
        {"dynamic print area", book({"Sheet1"}, print_area("0", "OFFSET(Sheet1!A1,0,0)")),
         refused("Ambiguous or dynamic print-area expression"), true},
        {"named range", book({"Sheet1"}, "<definedName name=\"Totals\">Sheet1!A1</definedName>"),
         refused("Only static local print-area names are eligible"), true},
        {"print titles",
         book({"Sheet1"}, "<definedName name=\"_xlnm.Print_Titles\" localSheetId=\"0\">Sheet1!$1:$1</definedName>"),
         refused("Only static local print-area names are eligible"), true},
        {"print area without a sheet index", book({"Sheet1"}, "<definedName name=\"_xlnm.Print_Area\">Sheet1!A1</definedName>"),
         damaged("Missing attribute localSheetId"), true},
        {"sheet index that is no number", book({"Sheet1"}, print_area("x", "Sheet1!A1")),
         damaged("invalid digit found in string"), true},
        {"sheet index past the sheets", book({"Sheet1"}, print_area("5", "Sheet1!A1")),
         damaged("Print area has no local worksheet"), true},
        {"print area of 65536 bytes", book({"Sheet1"}, print_area("0", padded)), "admitted", true},
        {"print area of 65537 bytes", book({"Sheet1"}, print_area("0", padded + " ")), limited("Native print-area text limit"),
         true},
        {"256 sheets", book(limit, ""), "admitted", true},
        {"257 sheets", book(many, ""), limited("Native sheet limit: 256"), true},
        {"sheet without a name",
         [] {
             nw::Package p = nw::xlsx();
             // The reference leads into the package, so the edit below changes the text that is
             // returned.
             std::string& w = p.at("xl/workbook.xml");
             // The 14 characters are the whole attribute with its trailing blank. If the builder
             // wrote the sheet differently, the search would find nothing and replace() would
             // throw, so the case could not pass by accident.
             w.replace(w.find("name=\"Sheet1\" "), 14, "");
             return p;
         },
         damaged("Missing attribute name"), true},
    });
}

// ---------------------------------------------------------------- metadata parts

std::string props(std::string_view id = "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", int refs = 1, bool with_refs = true) {
    // Builds the properties that go with a custom metadata item. The identity is inserted
    // unchecked, so a case can leave out the braces or change the case of its digits.
    std::string out = "<ds:datastoreItem xmlns:ds=\"http://schemas.openxmlformats.org/officeDocument/2006/customXml\" "
                      "ds:itemID=\"" + std::string(id) + "\">";
    // Without references the whole list element is left out, not written empty. That is the form
    // the row "no schema references" reports as incomplete.
    if (with_refs) {
        out += "<ds:schemaRefs>";
        // Each reference repeats the same address. The admitted row with 32 therefore also shows
        // that duplicates are accepted and that it is their number that counts.
        for (int i = 0; i < refs; ++i)
            out += "<ds:schemaRef ds:uri=\"http://schemas.openxmlformats.org/officeDocument/2006/bibliography\"/>";
        out += "</ds:schemaRefs>";
    }
    return out + "</ds:datastoreItem>";
}

// The attributes and the content are passed separately, so a row can keep an accepted style and
// spoil just the content, or the other way round.
std::string sources(std::string attributes, std::string inner = "") {
    return "<b:Sources xmlns:b=\"http://schemas.openxmlformats.org/officeDocument/2006/bibliography\" " + attributes + ">" +
           inner + "</b:Sources>";
}

TEST_F(NativeXml, CustomMetadataPairs) {
    // The properties default to a valid set made anew at each call. Rows that test the item pass
    // only its XML, and rows that test the properties pair them with an empty root that is
    // admitted.
    auto item = [](std::string xml, std::string properties = props()) {
        return [xml, properties] {
            nw::Docx d;
            d.custom_xml(1, xml, properties);
            return d.build();
        };
    };
    const std::string custom = refused("Unknown, active or external custom metadata");
    const std::string bibliography = refused("Only checked empty APA bibliography metadata is eligible");
    // This pair of style attributes is admitted without a version. With a version added it is
    // refused, because a version is accepted only together with the sixth-edition style.
    const std::string apa = "SelectedStyle=\"/APA.XSL\" StyleName=\"APA\"";
    // An unqualified item may hold white space but no text, child or attribute. A properties item
    // may have children with text, yet neither a type attribute nor an address. In the row over
    // 4096 bytes the padding is an XML comment, so the size limit answers and not the rule against
    // payload text. The limit on references lies between 32 and 33.
    run({
        {"empty unqualified item", item("<root/>"), "admitted"},
        {"unqualified item with white space", item("<root> \n </root>"), "admitted"},
        {"unqualified item with text", item("<root>x</root>"), refused("Unqualified custom metadata must be empty")},
        {"unqualified item with a child", item("<root><a/></root>"), custom},
        {"unqualified item with an attribute", item("<root a=\"1\"/>"), custom},
        {"metadata properties with text children",
         item("<p:properties xmlns:p=\"http://schemas.microsoft.com/office/2006/metadata/properties\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><documentManagement><Owner xsi:nil=\"true\"/>"
              "<Client>Quillmere</Client></documentManagement></p:properties>"),
         "admitted"},
        {"schema-instance type",
         item("<p:properties xmlns:p=\"http://schemas.microsoft.com/office/2006/metadata/properties\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><a xsi:type=\"x\"/></p:properties>"),
         custom},
        {"address attribute",
         item("<p:properties xmlns:p=\"http://schemas.microsoft.com/office/2006/metadata/properties\"><a URI=\"x\"/>"
              "</p:properties>"),
         custom},
        {"item in another namespace", item("<q:root xmlns:q=\"urn:q\"/>"), custom},
        {"instruction in an item", item("<root><?x?></root>"), refused("Metadata processing instructions are unavailable")},
        {"bibliography source list", item(sources(apa)), "admitted"},
        {"sixth-edition source list",
         item(sources("SelectedStyle=\"\\APASixthEditionOfficeOnline.xsl\" StyleName=\"APA\" Version=\"6\"")), "admitted"},
        {"version without the sixth-edition style", item(sources(apa + " Version=\"6\"")), bibliography},
        {"source list with a source", item(sources(apa, "<b:Source/>")), bibliography},
        {"source list with text", item(sources(apa, "x")), refused("Bibliography payload text is unavailable")},
        {"source list over 4096 bytes", item(sources(apa, "<!--" + std::string(4096, 'x') + "-->")),
         limited("Part size limit: customXml/item1.xml")},
        {"32 schema references", item("<root/>", props("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", 32)), "admitted"},
        {"33 schema references", item("<root/>", props("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", 33)), bibliography},
        {"no schema references", item("<root/>", props("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", 0, false)),
         refused("Incomplete bibliography metadata")},
        {"identity without braces", item("<root/>", props("3F2504E0-4F89-11D3-9A0C-0305E82C3301")), bibliography},
        {"instruction in properties", item("<root/>", "<?x?>" + props()),
         refused("Bibliography processing instructions are unavailable")},
        {"identities differing in case",
         [] {
             // The two identities differ only in the case of their hexadecimal letters. They count
             // as the same, so the second item is a duplicate and the package is refused.
             nw::Docx d;
             d.custom_xml(1, "<root/>", props("{3F2504E0-4F89-11D3-9A0C-0305E82C3301}"));
             d.custom_xml(2, "<root/>", props("{3f2504e0-4f89-11d3-9a0c-0305e82c3301}"));
             return d.build();
         },
         refused("Duplicate bibliography data-store identity")},
    });
}

TEST_F(NativeXml, CommentMetadataRecords) {
    // Both comment parts are written every time. A row spoils one of them and passes the valid
    // record for the other, so the verdict can be traced to a single part.
    auto comments = [](std::string ids, std::string extended) {
        return [ids, extended] {
            nw::Docx d;
            d.overrides.emplace_back("word/commentsIds.xml",
                                     "application/vnd.openxmlformats-officedocument.wordprocessingml.commentsIds+xml");
            d.overrides.emplace_back("word/commentsExtended.xml",
                                     "application/vnd.openxmlformats-officedocument.wordprocessingml.commentsExtended+xml");
            // The relationship types are given as full addresses here, since they lie outside the
            // family that short names such as "image" refer to.
            d.links.push_back({"rIdIds", "http://schemas.microsoft.com/office/2016/09/relationships/commentsIds", "commentsIds.xml"});
            d.links.push_back(
                {"rIdEx", "http://schemas.microsoft.com/office/2011/relationships/commentsExtended", "commentsExtended.xml"});
            // The list of ignorable prefixes names w16se, which this root does not declare. The
            // admitted row shows that such a prefix in the list does no harm.
            d.parts.emplace_back("word/commentsIds.xml",
                                 "<w16cid:commentsIds xmlns:w16cid=\"http://schemas.microsoft.com/office/word/2016/wordml/cid\" "
                                 "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                                 "mc:Ignorable=\"w16cid w16se\">" + ids + "</w16cid:commentsIds>");
            d.parts.emplace_back("word/commentsExtended.xml",
                                 "<w15:commentsEx xmlns:w15=\"http://schemas.microsoft.com/office/word/2012/wordml\">" +
                                     extended + "</w15:commentsEx>");
            return d.build();
        };
    };
    // Both identities have 8 hexadecimal digits and both are required: a row with 7 digits and a
    // row without the durable identity are refused.
    const std::string id = "<w16cid:commentId w16cid:paraId=\"1A2B3C4D\" w16cid:durableId=\"0F0F0F0F\"/>";
    // The done flag accepts "on" here, while a row below shows that "yes" is refused.
    const std::string ex = "<w15:commentEx w15:paraId=\"1A2B3C4D\" w15:done=\"on\"/>";
    const std::string record = refused("Unknown or non-scalar comment metadata");
    // A record consists of known attributes with checked values and nothing else. The parent
    // attribute is refused on an identity record. Text between records and processing instructions
    // get messages of their own, apart from the one for a malformed record.
    run({
        {"identity and extension records", comments(id, ex), "admitted"},
        {"identity without durable identity", comments("<w16cid:commentId w16cid:paraId=\"1A2B3C4D\"/>", ex), record},
        {"paragraph identity of 7 digits",
         comments("<w16cid:commentId w16cid:paraId=\"1A2B3C4\" w16cid:durableId=\"0F0F0F0F\"/>", ex), record},
        {"done yes", comments(id, "<w15:commentEx w15:paraId=\"1A2B3C4D\" w15:done=\"yes\"/>"), record},
        {"parent in an identity record",
         comments("<w16cid:commentId w16cid:paraId=\"1A2B3C4D\" w16cid:durableId=\"0F0F0F0F\" w16cid:paraIdParent=\"1\"/>",
                  ex),
         record},
        {"nested record", comments(id, "<w15:commentEx w15:paraId=\"1A2B3C4D\"><w15:commentEx/></w15:commentEx>"), record},
        {"text between records", comments(id + "x", ex), refused("Comment metadata must contain scalar records only")},
        {"instruction", comments(id, ex + "<?x?>"), refused("Comment metadata instructions are unavailable")},
        {"comment identities of a workbook",
         [] {
             // The part body would be no valid comment list either. The verdict still names the
             // owner, so a workbook is turned away before the content of the part matters.
             nw::Xlsx x;
             x.part("xl/commentsIds.xml", "application/vnd.openxmlformats-officedocument.wordprocessingml.commentsIds+xml",
                    "http://schemas.microsoft.com/office/2016/09/relationships/commentsIds", "<x/>");
             return x.build();
         },
         refused("Comment metadata needs a Word main-part owner"), true},
    });
}

// ---------------------------------------------------------------- inline drawing packages

// A persistence package whose holder carries `inner` (VML).
nw::Package persistence(std::string inner) {
    // The package has three parts: content types, the root relationships and the holder. The row
    // with 65 parts relies on this number, so a part added here has to be taken off there.
    nw::Package p;
    p.set("[Content_Types].xml",
          nw::content_types({{"rels", kRelsType}}, {{"drs/e2oDoc.xml", "application/vnd.ms-office.DrsE2oDoc+xml"}}));
    p.set("_rels/.rels", nw::relationships({{"rId1", "http://schemas.microsoft.com/office/2006/relationships/graphicFrameDoc",
                                             "drs/e2oDoc.xml"}}));
    // The holder declares the v and o prefixes, so the shape from carried() can be placed inside
    // it. That is how one package comes to hold another.
    p.set("drs/e2oDoc.xml",
          "<wp:e2oholder xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
          "xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\">" +
              inner + "</wp:e2oholder>");
    return p;
}

nw::Package downrev(std::string attributes) {
    // This package ends a chain: its single element has attributes and no content, so nothing
    // further can be nested in it. The attributes are passed as raw text for the rows that test
    // them.
    nw::Package p;
    p.set("[Content_Types].xml",
          nw::content_types({{"rels", kRelsType}}, {{"drs/downrev.xml", "application/vnd.ms-office.DrsDownRev+xml"}}));
    p.set("_rels/.rels",
          nw::relationships({{"rId1", "http://schemas.microsoft.com/office/2006/relationships/downRev", "drs/downrev.xml"}}));
    p.set("drs/downrev.xml",
          "<a:downRevStg xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" " + attributes + "/>");
    return p;
}

// The encoded package is the value of one attribute. The same shape is used in a document body and
// inside a holder, so nesting needs no other markup.
std::string carried(const std::string& value) { return "<v:shape id=\"s\" o:gfxdata=\"" + value + "\"/>"; }

// Places the shape in a picture element of a body run, which is a place where an inline package is
// accepted.
std::function<nw::Package()> shape(const std::string& value) {
    return body(paragraph(run_of("<w:pict>" + carried(value) + "</w:pict>")));
}

TEST_F(NativeXml, InlineDrawingPackages) {
    const std::string checksum = "shapeCheckSum=\"AAAAAAAAAAAAAAAAAAAAAA==\"";
    // Read from the inside: a downrev package is encoded and put in a holder, and that package is
    // encoded again. Placed in a document by shape(), the outer one is at depth 1 and the inner
    // one at depth 2.
    const std::string two_deep = nw::base64(persistence(carried(nw::base64(downrev("ver=\"1\" shapeId=\"1025\" " + checksum).build()))).build());
    // One more holder around the same value brings the chain to depth 3, which is refused although
    // each package in it would be accepted at a smaller depth.
    const std::string three_deep = nw::base64(persistence(carried(two_deep)).build());
    // The value is cut into lines of 76 characters. Under the XML rules a literal line break in an
    // attribute becomes a blank, so the decoder has to pass over white space between the
    // characters.
    std::string wrapped;
    for (std::size_t at = 0; at < two_deep.size(); at += 76) wrapped += two_deep.substr(at, 76) + "\r\n";
    // This valid package is short, which leaves room to pad the attribute to an exact length in
    // the two size rows.
    const std::string small = nw::base64(downrev("ver=\"1\" shapeId=\"1025\" " + checksum).build());
    // The three parts of the package and 62 images make 65. The images have no declared content
    // type, yet the verdict names the part limit, so the count is checked ahead of that.
    nw::Package many = persistence("");
    for (int i = 0; i < 62; ++i) many.set("drs/media/i" + std::to_string(i) + ".png", "\x89PNG\r\n\x1A\n");
    // The added styles part is declared and well formed. It is refused because a persistence
    // package may not carry a part of this kind, not because anything is missing.
    nw::Package extra = persistence("");
    extra.at("[Content_Types].xml").insert(extra.at("[Content_Types].xml").find("</Types>"),
                                           "<Override PartName=\"/drs/x.xml\" ContentType=\"" + std::string(kStylesType) + "\"/>");
    extra.set("drs/x.xml", "<w:styles xmlns:w=\"" + std::string(kW) + "\"/>");
    const std::string unsupported = refused("Only internal DrawingML persistence packages are supported");
    // The size limit applies to the attribute as written, with its blanks: 524288 bytes pass and
    // 524289 do not, though both decode to the same package. A line feed at the end of the
    // checksum is accepted when written as a character reference. The shape identity 007 is
    // refused for its leading zeros, like the resolution 0220 in the settings.
    run({
        {"standalone downrev package", shape(small), "admitted"},
        {"downrev checksum with a line feed",
         shape(nw::base64(downrev("ver=\"1\" shapeId=\"1\" shapeCheckSum=\"AAAAAAAAAAAAAAAAAAAAAA==&#10;\"").build())),
         "admitted"},
        {"downrev shape identity 007", shape(nw::base64(downrev("ver=\"1\" shapeId=\"007\" " + checksum).build())),
         refused("Unknown or non-scalar standalone downrev metadata")},
        {"downrev with text",
         [&] {
             nw::Package p = downrev("ver=\"1\" shapeId=\"1\" " + checksum);
             std::string& x = p.at("drs/downrev.xml");
             // The last two characters close the empty element. Replacing them opens it, adds one
             // letter and closes it by name, so the part stays well formed and only the text is at
             // fault.
             x.replace(x.size() - 2, 2, ">x</a:downRevStg>");
             // The second pair of brackets calls the function that shape() returns, because a case
             // has to yield the finished package itself.
             return shape(nw::base64(p.build()))();
         },
         refused("Standalone downrev payload text is unavailable")},
        {"two packages deep", shape(two_deep), "admitted"},
        {"Base64 broken across lines", shape(wrapped), "admitted"},
        {"three packages deep", shape(three_deep), limited("Inline drawing package depth/encoded-size limit")},
        {"value of 524288 bytes", shape(small + std::string(524288 - small.size(), ' ')), "admitted"},
        {"value of 524289 bytes", shape(small + std::string(524289 - small.size(), ' ')),
         limited("Inline drawing package depth/encoded-size limit")},
        {"value that is no Base64", shape("AAA"), damaged("truncated base64 quantum")},
        {"65 parts", shape(nw::base64(many.build())), limited("Inline drawing package part limit")},
        {"persistence package with a styles part", shape(nw::base64(extra.build())), unsupported},
        {"two holders",
         [&] {
             // A second holder is declared and filled with a copy of the first. Both are valid
             // alone, so the refusal is about there being more than one.
             nw::Package p = persistence("");
             p.at("[Content_Types].xml").insert(p.at("[Content_Types].xml").find("</Types>"),
                                                "<Override PartName=\"/drs/b.xml\" "
                                                "ContentType=\"application/vnd.ms-office.DrsE2oDoc+xml\"/>");
             p.set("drs/b.xml", p.at("drs/e2oDoc.xml"));
             return shape(nw::base64(p.build()))();
         },
         unsupported},
        {"drawing package in a workbook",
         book({"Sheet1"}, "",
              "<v:shape xmlns:v=\"urn:schemas-microsoft-com:vml\" xmlns:o=\"urn:schemas-microsoft-com:office:office\" "
              "o:gfxdata=\"" + small + "\"/>"),
         refused("Unrecognized inline drawing package owner"), true},
    });
}

TEST_F(NativeXml, InlinePackagesLeaveNoTemporaryFile) {
    // The decoded packages go to unnamed files in the temporary folder.
    quillmere::testing::TempDir scratch;
    const char* before = std::getenv("TMPDIR");
    // The value is copied before the variable is changed, since setenv may invalidate the text
    // that getenv pointed to. Afterwards the old pointer is only compared with null.
    const std::string saved = before ? before : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    const std::string inner = nw::base64(downrev("ver=\"1\" shapeId=\"1\" shapeCheckSum=\"AAAAAAAAAAAAAAAAAAAAAA==\"").build());
    // Two levels are needed so that the decoding of an inner package happens while the outer one
    // is being read.
    const std::string outer = nw::base64(persistence(carried(inner)).build());
    // The test's own package is written to dir_ and not to the scratch folder, so whatever is left
    // in the scratch folder comes from decoding.
    const std::string verdict = nw::verdict(shape(outer)(), dir_.path(), false);
    // Here the outer package decodes and the value inside it does not. The way out through an
    // error has to leave the folder as empty as success does.
    const std::string refused_verdict = nw::verdict(shape(nw::base64(persistence(carried("AAA")).build()))(), dir_.path(), false);
    // The environment belongs to the whole process, so it is put back before anything is checked.
    // A variable that was not set is removed again, which is not the same as setting it to
    // nothing.
    if (before) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(verdict, "admitted");
    EXPECT_EQ(refused_verdict, damaged("truncated base64 quantum"));
    // This check comes after both verdicts and so covers the admitted and the refused package
    // together.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// ---------------------------------------------------------------- URIs

TEST(NativeNamespaces, EveryNamespaceUri) {
    // One row gives the expected answers of three separate functions for the same address, so an
    // address added to one function can be checked against the other two at once.
    struct Row {
        const char* uri;
        bool allowed;
        const char* normal;  // nullptr: unchanged
        // Layout namespaces are kept apart from the allowed ones: the rows marked here all have
        // `allowed` set to false, yet an element from one of them is admitted in a Word body.
        bool layout;
    };
    // Not every Strict address is mapped: the ones for drawing in Word, relationships and math are
    // allowed but stay unchanged. The picture namespace is not allowed in general, because
    // pictures are accepted only inside a graphic frame. The last row adds a slash to a known
    // address and expects no match, so the comparison has to be exact and not by prefix.
    const std::vector<Row> rows{
        {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", true, nullptr, false},
        {"http://schemas.openxmlformats.org/spreadsheetml/2006/main", true, nullptr, false},
        {"http://schemas.openxmlformats.org/drawingml/2006/main", true, nullptr, false},
        {"http://schemas.openxmlformats.org/drawingml/2006/picture", false, nullptr, false},
        {"http://schemas.openxmlformats.org/drawingml/2006/chart", true, nullptr, false},
        {"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing", true, nullptr, false},
        {"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing", true, nullptr, false},
        {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", true, nullptr, false},
        {"http://schemas.openxmlformats.org/officeDocument/2006/math", true, nullptr, false},
        {"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes", true, nullptr, false},
        {"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties", true, nullptr, false},
        {"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties", true, nullptr, false},
        {"http://schemas.openxmlformats.org/package/2006/metadata/core-properties", true, nullptr, false},
        {"http://schemas.openxmlformats.org/markup-compatibility/2006", true, nullptr, false},
        {"http://purl.oclc.org/ooxml/wordprocessingml/main", true, "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
         false},
        {"http://purl.oclc.org/ooxml/spreadsheetml/main", true, "http://schemas.openxmlformats.org/spreadsheetml/2006/main", false},
        {"http://purl.oclc.org/ooxml/drawingml/main", true, "http://schemas.openxmlformats.org/drawingml/2006/main", false},
        {"http://purl.oclc.org/ooxml/drawingml/picture", false, "http://schemas.openxmlformats.org/drawingml/2006/picture", false},
        {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", true, nullptr, false},
        {"http://purl.oclc.org/ooxml/officeDocument/relationships", true, nullptr, false},
        {"http://purl.oclc.org/ooxml/officeDocument/math", true, nullptr, false},
        {"http://purl.oclc.org/ooxml/officeDocument/docPropsVTypes", true,
         "http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes", false},
        {"http://purl.oclc.org/ooxml/officeDocument/extendedProperties", true,
         "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties", false},
        {"urn:schemas-microsoft-com:vml", true, nullptr, false},
        {"urn:schemas-microsoft-com:office:office", true, nullptr, false},
        {"urn:schemas-microsoft-com:office:word", true, nullptr, false},
        {"http://www.w3.org/XML/1998/namespace", true, nullptr, false},
        {"http://www.w3.org/2001/XMLSchema-instance", false, nullptr, false},
        {"http://purl.org/dc/terms/", true, nullptr, false},
        {"http://purl.org/dc/elements/1.1/", true, nullptr, false},
        {"http://schemas.microsoft.com/office/word/2010/wordml", false, nullptr, false},
        {"http://schemas.microsoft.com/office/word/2012/wordml", false, nullptr, false},
        {"http://schemas.microsoft.com/office/word/2016/wordml/cid", false, nullptr, false},
        {"http://schemas.microsoft.com/office/word/2010/wordprocessingDrawing", false, nullptr, true},
        {"http://schemas.microsoft.com/office/word/2010/wordprocessingShape", false, nullptr, true},
        {"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup", false, nullptr, true},
        {"http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas", false, nullptr, true},
        {"http://schemas.microsoft.com/office/drawing/2014/main", false, nullptr, true},
        {"", false, nullptr, false},
        {"http://schemas.openxmlformats.org/wordprocessingml/2006/main/", false, nullptr, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ni::allowed_namespace(r.uri), r.allowed) << r.uri;
        // Where no mapping is given, the address itself is the expected result, so unknown
        // addresses have to come back unchanged as well.
        EXPECT_EQ(ni::normal_namespace(r.uri), r.normal ? r.normal : r.uri) << r.uri;
        EXPECT_EQ(ni::word_layout_namespace(r.uri), r.layout) << r.uri;
    }
    // The Strict and Transitional Word addresses count as one namespace, in line with their
    // mapping above. The two relationship addresses have no such mapping and therefore stay
    // different.
    EXPECT_TRUE(ni::same_namespace("http://purl.oclc.org/ooxml/wordprocessingml/main", kW));
    EXPECT_FALSE(ni::same_namespace("http://purl.oclc.org/ooxml/officeDocument/relationships",
                                    "http://schemas.openxmlformats.org/officeDocument/2006/relationships"));

    // These namespaces are accepted for custom metadata items. The last row differs from an
    // accepted one only in a capital letter, so case matters here, unlike in the data-store
    // identities.
    const std::vector<std::pair<const char*, bool>> metadata{
        {"http://www.w3.org/2001/XMLSchema", true},
        {"Microsoft.SharePoint.Taxonomy.ContentTypeSync", true},
        {"http://schemas.microsoft.com/office/2006/coverPageProps", true},
        {"http://schemas.microsoft.com/office/2006/metadata/properties", true},
        {"http://schemas.microsoft.com/sharepoint/v3/contenttype/forms", true},
        {"http://schemas.microsoft.com/office/2006/metadata/contentType", true},
        {"http://schemas.microsoft.com/office/2006/metadata/properties/metaAttributes", true},
        {"http://schemas.microsoft.com/office/2006/metadata/Properties", false},
    };
    for (const auto& [uri, expected] : metadata) EXPECT_EQ(ni::metadata_namespace(uri), expected) << uri;
}

TEST(NativeNamespaces, EveryRelationshipTypeUri) {
    // Rows are put together from these prefixes, which makes it plain when the same ending is
    // tried in both the Transitional and the Strict family.
    const std::string office = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    const std::string strict = "http://purl.oclc.org/ooxml/officeDocument/relationships/";
    const std::string word = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
    // A relationship type has to fit the content type of the part it leads to: a footer link to a
    // header part fails. The spelling of the ending depends on the family. Transitional uses
    // "extended-properties" and Strict uses "extendedProperties", and the Strict spelling under
    // the Transitional prefix is refused. A macro project matches in neither of the two families
    // tried.
    const std::vector<std::tuple<std::string, std::string, bool>> rows{
        {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail", "image/jpeg", true},
        {"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
         "application/vnd.openxmlformats-package.core-properties+xml", true},
        {"http://schemas.microsoft.com/office/2006/relationships/downRev", "application/vnd.ms-office.DrsDownRev+xml", true},
        {"http://schemas.microsoft.com/office/2006/relationships/graphicFrameDoc", "application/vnd.ms-office.DrsE2oDoc+xml",
         true},
        {"http://schemas.microsoft.com/office/2007/relationships/stylesWithEffects",
         "application/vnd.ms-word.stylesWithEffects+xml", true},
        {"http://schemas.microsoft.com/office/2011/relationships/commentsExtended", word + "commentsExtended+xml", true},
        {"http://schemas.microsoft.com/office/2016/09/relationships/commentsIds", word + "commentsIds+xml", true},
        {office + "image", "image/png", true},
        {office + "header", word + "header+xml", true},
        {office + "footer", word + "header+xml", false},
        {office + "styles", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml", true},
        {office + "worksheet", "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml", true},
        {office + "officeDocument", word + "document.main+xml", true},
        {strict + "officeDocument", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml", true},
        {office + "extended-properties", "application/vnd.openxmlformats-officedocument.extended-properties+xml", true},
        {strict + "extendedProperties", "application/vnd.openxmlformats-officedocument.extended-properties+xml", true},
        {office + "extendedProperties", "application/vnd.openxmlformats-officedocument.extended-properties+xml", false},
        {strict + "customProperties", "application/vnd.openxmlformats-officedocument.custom-properties+xml", true},
        {office + "customXml", "application/xml", true},
        {office + "customXmlProps", "application/vnd.openxmlformats-officedocument.customXmlProperties+xml", true},
        {office + "vbaProject", "image/png", false},
        {"http://schemas.microsoft.com/office/2006/relationships/vbaProject", "image/png", false},
    };
    // The label is the relationship type alone, so when a row fails, the content type has to be
    // looked up in the table.
    for (const auto& [type, target, expected] : rows) EXPECT_EQ(ni::relation_matches(type, target), expected) << type;
}

}  // namespace
