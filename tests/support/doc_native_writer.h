// Builds legacy Word (.doc) files that the native input gate admits, over
// the DOC writer: a main story with a PAGE field, an inline PNG picture and
// a HYPERLINK field with its hyperlink record, one character run for every
// special character, the field index, a Data stream with the picture and
// hyperlink records, the associated strings, a CompObj stream, drawing-group
// data with two drawings and, from FIB version 0x0112 on, a theme package
// and a colour map.
//
//   testing::NativeDoc doc = testing::native_doc();
//   doc.plan.tables[24] = std::string("\xFF\x40", 2);     // change one thing
//   dir.write("a.doc", doc.file());
//
// The parts are exposed so that a test can rebuild one of them: the story
// text and its runs come from `native_text`, the records from the builders
// below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cfb_writer.h"
#include "support/doc_writer.h"
#include "support/native_writer.h"

namespace quillmere::testing {

struct NativeDoc {
    DocPlan plan;
    std::string data;              // the Data stream
    bool has_data = true;
    std::vector<CfbNode> extra;    // further root entries (CompObj by default)
    Clsid root_class{};
    // Applied to the built streams (for structures the plan cannot say,
    // such as a FIB length that leaves bytes uncounted).
    std::function<void(DocImage&)> patch;

    DocImage image() const;
    std::string file() const;
};

// The admitted document; `themed` uses FIB version 0x0112 and adds the
// theme package and the colour map.
NativeDoc native_doc(bool themed = true);

// Sets the main story to `text` (compressed bytes): one piece, the field
// index of its field characters (begin types in order) and one character
// run per special character. Picture characters take the locations in
// order; those marked linked also carry the data flag.
struct NativePicture {
    std::uint32_t location = 0;
    bool linked = false;
};
void native_text(DocPlan& plan, std::string_view text, const std::vector<std::uint8_t>& field_types,
                 const std::vector<NativePicture>& pictures);

// The stories that follow the main text, in the order they follow it; the
// value is the story's place in DocFib::stories.
enum class DocStory : std::size_t {
    Footnotes = 0,
    Headers = 1,
    Annotations = 3,
    Endnotes = 4,
    TextBoxes = 5,
    HeaderTextBoxes = 6,
};

// Appends one further story (compressed bytes, its own closing paragraph
// marks included) to the single piece that `native_text` made, after the
// main text and the stories already appended (call in story order), as
// Word lays them out: the FIB counts the main text and each story, one
// paragraph mark after the last story closes them all, the story's field
// index gives its field characters from the story's start (begin types in
// order), and its special characters get runs as in `native_text`.
void native_story(DocPlan& plan, DocStory story, std::string_view text, const std::vector<std::uint8_t>& field_types,
                  const std::vector<NativePicture>& pictures = {});

// One footnote whose reference (0x02) the main text already holds: the
// footnote story of `note` (the reference again, the text and its
// paragraph mark) and the mark that ends the story, the reference table
// (its position, one auto-numbered descriptor) and the text table (the
// note's start, the story's last mark, the ignored final position).
void native_footnote(DocPlan& plan, std::string_view note);
// The odd footer of the one section, `footer` with its paragraph mark,
// after the stories so far: the header story (the footer and the mark that
// ends the story) and its table, whose six separator stories and other
// five section stories are empty.
void native_footer(DocPlan& plan, std::string_view footer, const std::vector<std::uint8_t>& field_types,
                   const std::vector<NativePicture>& pictures = {});

// The field index of `text`: its field characters, the final position and
// the descriptors (begin characters typed from `types` in order).
std::string doc_field_index(std::string_view text, const std::vector<std::uint8_t>& types);

// One OfficeArt record: header then body.
std::string art_record(std::uint16_t word, std::uint16_t type, std::string_view body);
// A property table of (id word, value) entries and complex data.
std::string art_options(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries,
                        std::string_view complex = "");
// The blip file block of a PNG (`word` 0x6E00 or 0x6E10).
std::string art_fbse(std::string_view png, std::uint16_t word = 0x6E00);
// A whole picture record: header, inline shape (with `shape_flags` and
// `options`), blip file block.
std::string doc_picture_record(std::string_view png);
std::string doc_picture_record(std::string_view png, std::uint32_t shape_flags, std::string_view options,
                               std::string_view fbse);
// A hyperlink record: the 68-byte header without picture, then `hfd`.
std::string doc_hyperlink_record(std::string_view hfd);
// A hyperlink body: optional display name, then a URL moniker.
std::string doc_hfd(std::u16string_view url, std::u16string_view display = u"");
// A counted, NUL-terminated UTF-16 string of a hyperlink body.
std::string hfd_string(std::u16string_view text);
// Drawing-group data with the main and header drawings (the second with a
// background shape).
std::string doc_dgg_info();
std::string doc_drawing(std::uint8_t label, bool background);
// A theme package (and its parts) and a colour map that pass.
native::Package doc_theme_parts();
std::string doc_theme_package();
std::string doc_color_map();
std::string doc_compobj();
std::string doc_sttbf_assoc();
// A list definition table of `lists` simple (one level) or full (nine
// levels) lists, and the levels that follow it in the table stream; the
// FIB length of the definitions is set by `uncount_levels`.
std::string doc_list_level(std::uint8_t nfc, std::string_view placeholders, std::u16string_view number_text);
void doc_lists(NativeDoc& doc, const std::vector<std::string>& levels, std::uint32_t override_cp = 0xFFFFFFFF);

// A small PNG.
std::string doc_png();

}  // namespace quillmere::testing
