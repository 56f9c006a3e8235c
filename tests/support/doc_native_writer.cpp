/*
 * Assembles Word binary documents in memory, from text and field indexes down to the picture,
 * link, drawing, list and theme bytes they refer to. native_text sets the main text of a plan,
 * native_story and its two wrappers append further stories, and other helpers return bytes for
 * plan.tables or the Data stream. NativeDoc::image() builds the streams and applies the patch;
 * file() wraps them in a compound file. Text, character runs, story lengths and field positions
 * must agree, so native_text comes first and stories follow in the order they take in the text.
 */
#include "support/doc_native_writer.h"

#include "support/byte_order.h"
#include "support/image_writer.h"
#include "support/native_writer.h"

namespace quillmere::testing {
namespace {

// Writes no terminator; callers that need one append two zero bytes themselves.
std::string units16(std::u16string_view text) {
    std::string out;
    for (char16_t u : text) append_le(out, u, 2);
    return out;
}

// art_fbse writes this id both in the blip and in the entry that describes it, so the two match.
const std::string kUid(16, '\x5A');

// These characters never share a run, because append_runs gives them properties that must not
// reach the ordinary text beside them.
bool special(char c) { return c == '\x01' || c == '\x13' || c == '\x14' || c == '\x15'; }

}  // namespace

// Each call builds afresh from the plan, so patch edits a new image and those edits do not carry
// back into the plan.
DocImage NativeDoc::image() const {
    DocImage built = build_doc(plan);
    if (patch) patch(built);
    return built;
}

std::string NativeDoc::file() const {
    const DocImage built = image();
    CfbNode root = CfbNode::root();
    root.clsid = root_class;
    root.add_stream("WordDocument", built.main);
    // The name follows the built image, so a patch that flips table_one also renames the stream.
    root.add_stream(built.table_one ? "1Table" : "0Table", built.table);
    if (has_data) root.add_stream("Data", data);
    for (const CfbNode& node : extra) root.children.push_back(node);
    return CfbWriter(root).build();
}

// Writes all positions first, closed by the text length, then a two-byte descriptor per mark. A
// ten-character text with marks at 0, 7 and 9 and type 0x21 gives positions 0, 7, 9, 10, then
// bytes 13 21 14 00 15 00.
std::string doc_field_index(std::string_view text, const std::vector<std::uint8_t>& types) {
    std::string cps, descriptors;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\x13' && c != '\x14' && c != '\x15') continue;
        append_le(cps, i, 4);
        descriptors.push_back(c);
        // Only begin marks use up types, in text order. Other marks, and begin marks past the end
        // of the list, get a zero byte.
        descriptors.push_back(c == '\x13' && begin < types.size() ? static_cast<char>(types[begin++]) : '\0');
    }
    append_le(cps, text.size(), 4);
    return cps + descriptors;
}

namespace {

// Character runs for `text` after `runs`: ordinary characters share a run
// without properties, each special character has its own run with CFSpec
// (and, for a picture, the next location of `pictures`).
void append_runs(std::vector<DocRun>& runs, std::string_view text, const std::vector<NativePicture>& pictures) {
    // Counts within this call only, so the picture list belongs to this text and not to earlier
    // stories.
    std::size_t picture = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!special(text[i])) {
            // An ordinary character extends the last run unless that run has properties, even when
            // the run came from an earlier story. Starting empty, two letters, a picture character
            // and a letter give run lengths 2, 1, 1.
            if (runs.empty() || !runs.back().grpprl.empty()) runs.push_back({0, ""});
            runs.back().bytes += 1;
            continue;
        }
        std::string props = sprm8(0x0855, 1);
        if (text[i] == '\x01') {
            // Picture characters beyond the end of the list fall back to a default NativePicture.
            const NativePicture p = picture < pictures.size() ? pictures[picture++] : NativePicture{};
            std::string location;
            append_le(location, p.location, 4);
            props += sprm(0x6A03, location);
            if (p.linked) props += sprm8(0x0806, 1);
        }
        runs.push_back({1, props});
    }
}

// The field index of one story, or none when it has no field characters.
void set_field_index(DocPlan& plan, std::size_t pair, std::string_view text, const std::vector<std::uint8_t>& types) {
    if (text.find_first_of("\x13\x14\x15") != std::string_view::npos) {
        plan.tables[pair] = doc_field_index(text, types);
    } else {
        // Removes an index left by earlier text, whose positions would no longer match.
        plan.tables.erase(pair);
    }
}

}  // namespace

// Replaces text, runs and the main field index but leaves the story lengths in fib as they are, so
// call it before any native_story.
void native_text(DocPlan& plan, std::string_view text, const std::vector<std::uint8_t>& field_types,
                 const std::vector<NativePicture>& pictures) {
    plan.pieces = {DocPiece::text(text)};
    std::vector<DocRun> runs;
    append_runs(runs, text, pictures);
    plan.chpx = runs;
    set_field_index(plan, 16, text, field_types);
}

// Appends the text at the end whatever the story, then one closing mark for all stories. With main
// text "ab\r", adding "n\r" gives "ab\rn\r\r"; adding "f\r" as another story then gives
// "ab\rn\rf\r\r".
void native_story(DocPlan& plan, DocStory story, std::string_view text, const std::vector<std::uint8_t>& field_types,
                  const std::vector<NativePicture>& pictures) {
    // PlcfFldFtn, PlcfFldHdr, PlcfFldAtn, PlcfFldEdn, PlcfFldTxbx, PlcffldHdrTxbx.
    constexpr std::size_t kFieldPairs[7] = {18, 17, 0, 19, 48, 57, 59};
    DocFib& fib = plan.fib;
    // Both this and the runs below must already exist, which native_text sees to.
    std::string& bytes = plan.pieces.at(0).bytes;
    std::vector<DocRun>& runs = plan.chpx.value();
    bool closed = false;
    // A closing mark is present once a story other than slot 2 has a length; slot 2 alone does not
    // count.
    for (std::size_t s = 0; s < fib.stories.size(); ++s) closed = closed || (s != 2 && fib.stories[s] != 0);
    if (closed) {
        // Take off the closing mark; it goes after the new story.
        bytes.pop_back();
        // The run shrinks along with the text, and an emptied run is dropped, so run lengths still
        // add up to the text size.
        if (--runs.back().bytes == 0) runs.pop_back();
    } else {
        // Fixed only by the first story; on later calls the bytes already include other stories.
        fib.ccp_text = static_cast<std::uint32_t>(bytes.size());
    }
    const auto slot = static_cast<std::size_t>(story);
    // The closing mark added below is not counted in any story length.
    fib.stories[slot] += static_cast<std::uint32_t>(text.size());
    bytes.append(text);
    append_runs(runs, text, pictures);
    bytes.push_back('\r');
    append_runs(runs, "\r", {});
    // Positions in the index count from the start of this text, not of the whole document.
    set_field_index(plan, kFieldPairs[slot], text, field_types);
}

namespace {

std::string le32s(std::initializer_list<std::uint32_t> values) {
    std::string out;
    for (std::uint32_t v : values) append_le(out, v, 4);
    return out;
}

}  // namespace

void native_footnote(DocPlan& plan, std::string_view note) {
    // This refers to the bytes that native_story extends, so the mark's position and the main
    // length are read before that call. The main text must hold \x02, and the note must be the
    // first story added, or the size would take in other stories.
    const std::string& main = plan.pieces.at(0).bytes;
    const auto reference = static_cast<std::uint32_t>(main.find('\x02'));
    const auto ccp_text = static_cast<std::uint32_t>(main.size());
    native_story(plan, DocStory::Footnotes, std::string(note) + "\r", {});
    const auto end = static_cast<std::uint32_t>(note.size());
    // The explicit length keeps the zero byte, at which a plain literal would end.
    plan.tables[2] = le32s({reference, ccp_text}) + std::string("\x01\x00", 2);
    // A note of two characters gives 0, 2, 3, the last step covering the added "\r".
    plan.tables[3] = le32s({0, end, end + 1});
}

// A six-character footer gives ten zeros, three sixes and a seven: the odd footer spans 0 to 6,
// the other parts are empty, and the last step covers the added "\r".
void native_footer(DocPlan& plan, std::string_view footer, const std::vector<std::uint8_t>& field_types,
                   const std::vector<NativePicture>& pictures) {
    native_story(plan, DocStory::Headers, std::string(footer) + "\r", field_types, pictures);
    const auto end = static_cast<std::uint32_t>(footer.size());
    // Separators (6), even header, odd header, even footer; odd footer;
    // first header, first footer; the end; the ignored final position.
    plan.tables[11] = le32s({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, end, end, end, end + 1});
}

// The length counts the body without the eight-byte header. Nested records are therefore built
// from the inside out, so each size is known when its header is written.
std::string art_record(std::uint16_t word, std::uint16_t type, std::string_view body) {
    std::string out;
    append_le(out, word, 2);
    append_le(out, type, 2);
    append_le(out, body.size(), 4);
    out.append(body);
    return out;
}

std::string art_options(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries, std::string_view complex) {
    std::string body;
    for (const auto& [id, value] : entries) {
        append_le(body, id, 2);
        append_le(body, value, 4);
    }
    body.append(complex);
    // The entry count sits above the low four bits, so two entries give 0x0023. Complex data adds
    // to the record length but not to the count.
    return art_record(static_cast<std::uint16_t>((entries.size() << 4) | 3), 0xF00B, body);
}

std::string art_fbse(std::string_view png, std::uint16_t word) {
    std::string blip_body = kUid;
    // This variant carries the id twice, which makes the blip 16 bytes longer.
    if (word == 0x6E10) blip_body += kUid;
    blip_body.push_back('\xFF');
    blip_body.append(png);
    const std::string blip = art_record(word, 0xF01E, blip_body);
    std::string body;
    body.push_back('\x06');
    body.push_back('\x06');
    body += kUid;
    append_le(body, 0xFF, 2);           // tag
    // Includes the blip's own eight-byte header: a 100-byte png with a single id gives 16 + 1 +
    // 100 + 8 = 125.
    append_le(body, blip.size(), 4);    // size
    append_le(body, 1, 4);              // cRef
    append_le(body, 0, 4);              // foDelay
    body.push_back('\0');               // unused
    body.push_back('\0');               // cbName
    body.append(2, '\0');
    return art_record(0x0062, 0xF007, body + blip);
}

std::string doc_picture_record(std::string_view png, std::uint32_t shape_flags, std::string_view options,
                               std::string_view fbse) {
    std::string sp_body;
    append_le(sp_body, 1025, 4);
    append_le(sp_body, shape_flags, 4);
    const std::string shape = art_record(0x000F, 0xF004, art_record(0x04B2, 0xF00A, sp_body) + std::string(options));
    std::string header(68, '\0');
    // A caller's fbse replaces the generated one, and png is then unused.
    const std::string blip = fbse.empty() ? art_fbse(png) : std::string(fbse);
    // The total covers the 68-byte header as well as both records; the header's own length follows
    // at offset 4.
    store_le(header, 0, 68 + shape.size() + blip.size(), 4);
    store_le(header, 4, 68, 2);
    store_le(header, 6, 0x64, 2);
    store_le(header, 28, 1440, 2);  // dxaGoal, dyaGoal
    store_le(header, 30, 1440, 2);
    store_le(header, 32, 1000, 2);  // mx, my
    store_le(header, 34, 1000, 2);
    return header + shape + blip;
}

std::string doc_picture_record(std::string_view png) {
    return doc_picture_record(png, 0x0A00, art_options({{0x4104, 1}}), "");
}

// The count is in UTF-16 units and includes the terminator: "Example" gives 8, followed by 16
// bytes.
std::string hfd_string(std::u16string_view text) {
    std::string out;
    append_le(out, text.size() + 1, 4);
    out += units16(text);
    append_le(out, 0, 2);
    return out;
}

std::string doc_hfd(std::u16string_view url, std::u16string_view display) {
    // Both ids contain zero bytes, so they are appended with an explicit length of 16.
    static const char kClass[] = "\xD0\xC9\xEA\x79\xF9\xBA\xCE\x11\x8C\x82\x00\xAA\x00\x4B\xA9\x0B";
    static const char kMoniker[] = "\xE0\xC9\xEA\x79\xF9\xBA\xCE\x11\x8C\x82\x00\xAA\x00\x4B\xA9\x0B";
    std::string out(1, '\0');
    out.append(kClass, 16);
    append_le(out, 2, 4);
    // Flag 0x10 announces the display string, so it is set only when that string is written below.
    append_le(out, 0x03 | (display.empty() ? 0 : 0x10), 4);
    if (!display.empty()) out += hfd_string(display);
    out.append(kMoniker, 16);
    // Unlike hfd_string, this length is in bytes: a 20-unit url gives 42 with its terminator.
    const std::string text = units16(url) + std::string(2, '\0');
    append_le(out, text.size(), 4);
    return out + text;
}

// Uses the same 68-byte header layout as a picture record, so links and pictures can sit side by
// side in the Data stream.
std::string doc_hyperlink_record(std::string_view hfd) {
    std::string header(68, '\0');
    store_le(header, 0, 68 + hfd.size(), 4);
    store_le(header, 4, 68, 2);
    return header + std::string(hfd);
}

// Each label gets its own block of 1024 shape ids: label 0 starts at 1024 and label 1 at 2048,
// where the background shape takes 2049. The label byte stands before the drawing record, outside
// its length.
std::string doc_drawing(std::uint8_t label, bool background) {
    std::string fdg;
    append_le(fdg, 1, 4);
    append_le(fdg, 1024 * (label + 1), 4);
    std::string spgr(16, '\0');
    std::string sp;
    append_le(sp, 1024 * (label + 1), 4);
    append_le(sp, 5, 4);
    const std::string root = art_record(0x000F, 0xF004, art_record(0x0001, 0xF009, spgr) + art_record(0x0002, 0xF00A, sp));
    std::string body = art_record(static_cast<std::uint16_t>((label + 1) << 4), 0xF008, fdg) +
                       art_record(0x000F, 0xF003, root);
    if (background) {
        std::string bg;
        append_le(bg, 1024 * (label + 1) + 1, 4);
        append_le(bg, 0x0E00, 4);
        // The background shape is a sibling of the shape group, not a member of it.
        body += art_record(0x000F, 0xF004,
                           art_record(0x0012, 0xF00A, bg) + art_options({{0x01BF, 0x00100010}, {0x033F, 0x00010001}}) +
                               art_record(0x0000, 0xF011, std::string(4, '\0')));
    }
    return std::string(1, static_cast<char>(label)) + art_record(0x000F, 0xF002, body);
}

std::string doc_dgg_info() {
    std::string fdgg;
    append_le(fdgg, 3074, 4);  // spidMax
    append_le(fdgg, 1, 4);     // cidcl
    append_le(fdgg, 2, 4);     // cspSaved
    append_le(fdgg, 2, 4);     // cdgSaved
    const std::string group = art_record(0x000F, 0xF000, art_record(0x0000, 0xF006, fdgg));
    return group + doc_drawing(0, false) + doc_drawing(1, true);
}

// Returns the package unbuilt, so a caller can change parts before building. The relationships
// lead from the package root to the theme manager and from there to theme1.xml; renaming a part
// means changing its relationship and content type too.
native::Package doc_theme_parts() {
    native::Package p;
    p.set("[Content_Types].xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
          R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
          R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
          R"(<Default Extension="xml" ContentType="application/xml"/>)"
          R"(<Override PartName="/theme/theme/themeManager.xml" ContentType="application/vnd.openxmlformats-officedocument.themeManager+xml"/>)"
          R"(<Override PartName="/theme/theme/theme1.xml" ContentType="application/vnd.openxmlformats-officedocument.theme+xml"/>)"
          R"(</Types>)");
    p.set("_rels/.rels",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
          R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
          R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="theme/theme/themeManager.xml"/>)"
          R"(</Relationships>)");
    p.set("theme/theme/themeManager.xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
          R"(<a:themeManager xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"/>)");
    p.set("theme/theme/_rels/themeManager.xml.rels",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
          R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
          R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme" Target="theme1.xml"/>)"
          R"(</Relationships>)");
    p.set("theme/theme/theme1.xml",
          R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
          R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Office Theme">)"
          R"(<a:themeElements><a:clrScheme name="Office"><a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
          R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1></a:clrScheme>)"
          R"(<a:fontScheme name="Office"><a:majorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)"
          R"(<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>)"
          R"(</a:themeElements><a:objectDefaults/><a:extraClrSchemeLst/></a:theme>)");
    return p;
}

std::string doc_theme_package() { return doc_theme_parts().build(); }

std::string doc_color_map() {
    return R"(<a:clrMap xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" bg1="lt1" tx1="dk1" bg2="lt2" )"
           R"(tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" )"
           R"(accent6="accent6" hlink="hlink" folHlink="folHlink"/>)";
}

std::string doc_compobj() {
    std::string out;
    append_le(out, 0xFFFE0001, 4);
    append_le(out, 0x00000A03, 4);
    append_le(out, 0xFFFFFFFF, 4);
    out.append("\x06\x09\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
    // The explicit lengths take in each trailing zero byte, so the stored sizes 32, 10 and 16
    // count the terminator.
    for (std::string_view s : {std::string_view("Microsoft Word 97-2003 Document\0", 32),
                               std::string_view("MSWordDoc\0", 10), std::string_view("Word.Document.8\0", 16)}) {
        append_le(out, s.size(), 4);
        out.append(s);
    }
    append_le(out, 0x71B239F4, 4);
    out.append(12, '\0');
    return out;
}

std::string doc_sttbf_assoc() {
    std::string out;
    append_le(out, 0xFFFF, 2);
    append_le(out, 18, 2);
    append_le(out, 0, 2);
    // Strings are length-prefixed without terminators. Only index 2 has text; the other 17 are a
    // bare zero length.
    for (int i = 0; i < 18; ++i) {
        if (i == 2) {
            out += std::string("\x05\x00", 2) + units16(u"Title");
        } else {
            append_le(out, 0, 2);
        }
    }
    return out;
}

std::string doc_list_level(std::uint8_t nfc, std::string_view placeholders, std::u16string_view number_text) {
    std::string out(28, '\0');
    store_le(out, 0, 1, 4);
    out[4] = static_cast<char>(nfc);
    // At most nine placeholders are copied, to offsets 6 to 14; extra ones are ignored.
    for (std::size_t i = 0; i < placeholders.size() && i < 9; ++i) out[6 + i] = placeholders[i];
    // Counted in units with no terminator, so a two-unit number text makes the level 28 + 2 + 4 =
    // 34 bytes.
    append_le(out, number_text.size(), 2);
    out += units16(number_text);
    return out;
}

// Writes one list and one override that refers to it, and replaces any patch already set on doc.
void doc_lists(NativeDoc& doc, const std::vector<std::string>& levels, std::uint32_t override_cp) {
    std::string plf;
    append_le(plf, 1, 2);
    std::string lstf(28, '\0');
    store_le(lstf, 0, 0x1234, 4);
    for (int i = 0; i < 9; ++i) store_le(lstf, 8 + 2 * i, 0x0FFF, 2);
    // Marks a list that has exactly one level.
    lstf[26] = levels.size() == 1 ? 1 : 0;
    plf += lstf;
    std::string table = plf;
    for (const std::string& level : levels) table += level;
    doc.plan.tables[73] = table;
    std::string lfo;
    append_le(lfo, 1, 4);
    std::string entry(16, '\0');
    // Must equal the id at the start of lstf, which is how the override finds its list.
    store_le(entry, 0, 0x1234, 4);
    lfo += entry;
    append_le(lfo, override_cp, 4);
    doc.plan.tables[74] = lfo;
    // Covers the count and the list entry, 2 + 28 = 30 bytes, but not the levels that follow them
    // in the same table.
    const std::size_t counted = plf.size();
    // The length is overwritten both in pairs and in the main stream, at 0x9A + 8 * 73 + 4 = 742,
    // so the two agree. It is captured by value because the patch runs after this function has
    // returned.
    doc.patch = [counted](DocImage& image) {
        image.pairs[73].second = static_cast<std::uint32_t>(counted);
        store_le(image.main, 0x9A + 8 * 73 + 4, counted, 4);
    };
}

std::string doc_png() {
    image::PngSpec spec;
    spec.width = 4;
    spec.height = 3;
    spec.color = image::PngColor::Rgb;
    return image::png(spec);
}

NativeDoc native_doc(bool themed) {
    NativeDoc doc;
    if (themed) doc.plan.fib.version = 0x0112;
    const std::string picture = doc_picture_record(doc_png());
    const std::string link = doc_hyperlink_record(doc_hfd(u"https://example.org/", u"Example"));
    doc.data = picture + link;
    // The link record follows the picture in the Data stream, so its location is the picture's
    // size.
    const auto link_at = static_cast<std::uint32_t>(picture.size());
    // The literals are split after \x14 because a hex escape would swallow the following "1" or
    // "E". Types and pictures are matched in text order: 0x21 and the real picture come first,
    // then 0x58 and the link record.
    native_text(doc.plan,
                "Hello \x01 page \x13 PAGE \x14" "1\x15 see \x13 HYPERLINK \"https://example.org/\" \x01\x14"
                "Example\x15.\r",
                {0x21, 0x58}, {{0, false}, {link_at, true}});
    doc.plan.tables[32] = doc_sttbf_assoc();
    doc.plan.tables[50] = doc_dgg_info();
    if (themed) {
        doc.plan.tables[181] = doc_theme_package();
        doc.plan.tables[182] = doc_color_map();
    }
    // Split for the same reason: "C" is a hex digit and would join the escape.
    doc.extra.push_back(CfbNode::stream("\x01" "CompObj", doc_compobj()));
    return doc;
}

}  // namespace quillmere::testing
