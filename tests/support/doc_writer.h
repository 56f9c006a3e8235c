// Builds legacy Word (.doc) files in memory for tests: a WordDocument
// stream (FIB, text pieces, section properties, character and paragraph
// formatting pages) and its 0Table or 1Table stream (stylesheet, font table,
// section table, the two formatting bin tables, CLX), packed into a compound
// file by the CfbWriter.
//
//   testing::DocPlan plan;
//   plan.pieces = {testing::DocPiece::text("Hello\r"), testing::DocPiece::utf16(u"caf\u00e9\r")};
//   testing::DocImage doc = testing::build_doc(plan);
//   dir.write("a.doc", doc.file());
//
// The defaults make a document the body reader accepts: a FIB of version
// 0x00C1, one section with an empty property list, three fonts (Times New
// Roman, Symbol, Arial), a stylesheet of 15 slots with Normal (0) and the
// default paragraph font (10), one character run per piece and one
// paragraph run per paragraph mark, all in style Normal. Every FIB field
// can be set; a structure of the table stream can be replaced by raw bytes
// (`tables`), and the image records where everything went so that a test
// can patch bytes before packing.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/cfb_writer.h"

namespace quillmere::testing {

// One piece of main-story text, as stored.
struct DocPiece {
    std::string bytes;        // compressed: one byte a character; else UTF-16LE units
    bool compressed = true;
    std::uint16_t prm = 0;
    bool no_para_last = false;

    static DocPiece text(std::string_view compressed_bytes, std::uint16_t prm = 0);
    static DocPiece utf16(std::u16string_view units, std::uint16_t prm = 0);
    std::uint32_t characters() const { return static_cast<std::uint32_t>(compressed ? bytes.size() : bytes.size() / 2); }
};

// A formatting run: the text bytes it covers and its property list (for
// paragraph runs the style index first). An empty list has no properties.
struct DocRun {
    std::uint64_t bytes = 0;
    std::string grpprl;
};

struct DocFont {
    std::u16string name = u"Times New Roman";
    std::uint8_t charset = 0;
    std::u16string alternate;
};

struct DocStyle {
    std::uint8_t kind = 1;         // 1 paragraph, 2 character, 3 table, 4 numbering
    std::uint16_t base = 0x0FFF;   // based-on style
    std::u16string name = u"Style";
    std::vector<std::string> groups;  // UPX contents; a paragraph group starts with its istd
    bool has_original = false;
    std::optional<std::uint16_t> cupx;  // default: the number of groups
    std::uint16_t terminator = 0;       // the unit after the name
    std::string trailing;               // bytes after the groups

    // A paragraph style at `index`: its paragraph group (istd then
    // properties) and its character group.
    static DocStyle paragraph(std::uint16_t index, std::string papx = "", std::string chpx = "",
                              std::uint16_t base = 0x0FFF);
    static DocStyle character(std::string chpx = "", std::uint16_t base = 0x0FFF);
};

struct DocStylesheet {
    // 18 (fixed fields only), 20 (with ftcBi) or 22 and more (with the
    // latent styles and, when `standard` is set, the STSHIB).
    std::uint16_t layout = 18;
    std::uint16_t flags = 1;
    std::uint16_t fixed_max = 15;            // istdMaxFixedWhenSaved
    std::uint16_t base_size = 10;            // cbSTDBaseInFile, 10 or 18
    std::array<std::uint16_t, 4> fonts{};    // ftcAsci, ftcFE, ftcOther, ftcBi
    std::uint16_t cb_lsd = 4;
    std::vector<std::uint32_t> latent;       // latent-style entries
    std::optional<std::pair<std::string, std::string>> standard;  // STSHIB character and paragraph groups
    std::optional<std::uint16_t> cstd;       // default: the number of slots
    std::vector<std::optional<DocStyle>> styles = default_styles();

    static std::vector<std::optional<DocStyle>> default_styles();
};

struct DocFib {
    std::uint16_t version = 0x00C1;   // nFib, or nFibNew when cswNew is not 0
    std::uint16_t ident = 0xA5EC;
    std::optional<std::uint16_t> nfib;  // default: 0x00C1
    std::uint16_t pn_next = 0;
    std::optional<std::uint16_t> flags;  // default: fExtChar, and fWhichTblStm as the table stream says
    std::uint16_t nfib_back = 0x00BF;
    std::uint32_t lkey = 0;
    std::uint16_t csw = 14;
    std::uint16_t cslw = 22;
    std::optional<std::uint32_t> cb_mac;    // default: the stream's length
    std::optional<std::uint32_t> ccp_text;  // default: the pieces' characters
    // ccpFtn, ccpHdd, ccpMcr, ccpAtn, ccpEdn, ccpTxbx, ccpHdrTxbx.
    std::array<std::uint32_t, 7> stories{};
    std::optional<std::uint16_t> cb_rg_fc_lcb;  // default: as the version needs
    std::optional<std::uint16_t> csw_new;       // default: as the version needs
    std::map<std::size_t, std::pair<std::uint32_t, std::uint32_t>> pairs;  // (fc, lcb) written last
};

struct DocPlan {
    DocFib fib;
    bool table_one = true;
    std::vector<std::string> prcs;  // CLX property groups
    std::vector<DocPiece> pieces = {DocPiece::text("Hello\r")};
    std::vector<std::string> sections = {""};  // one property list per section
    std::vector<DocFont> fonts = {{u"Times New Roman", 0, u""}, {u"Symbol", 2, u""}, {u"Arial", 0, u""}};
    DocStylesheet stylesheet;
    std::optional<std::vector<DocRun>> chpx;  // default: one run per piece, no properties
    std::optional<std::vector<DocRun>> papx;  // default: one run per paragraph, style 0
    // Raw bytes in place of the structure a FIB pair locates (1 stylesheet,
    // 6 sections, 12 and 13 bin tables, 15 fonts, 33 CLX).
    std::map<std::size_t, std::string> tables;
};

// Where the structures of a built document lie.
struct DocImage {
    std::string main;   // WordDocument
    std::string table;  // 0Table or 1Table
    bool table_one = true;
    std::size_t fib_end = 0;
    std::size_t text_start = 0;        // first piece's text
    std::size_t text_end = 0;
    std::vector<std::size_t> sepx;     // each section's property count
    std::vector<std::size_t> chpx_pages;  // main-stream offsets of the formatting pages
    std::vector<std::size_t> papx_pages;
    std::map<std::size_t, std::pair<std::uint32_t, std::uint32_t>> pairs;  // as written

    // The compound file: the two streams and any further root entries.
    std::string file(const std::vector<CfbNode>& extra = {}) const;
};

DocImage build_doc(const DocPlan& plan);

// Single structures, for tests that feed them to the parsers directly.
std::string doc_fonts(const std::vector<DocFont>& fonts);
std::string doc_ffn(const DocFont& font);  // one record with its size byte
std::string doc_stylesheet(const DocStylesheet& stylesheet);
std::string doc_style(const DocStyle& style, std::uint16_t base_size);  // one STD without its size
// A CLX: the property groups, then the piece table over `cps` (n + 1
// positions) and the raw 8-byte piece descriptors.
std::string doc_clx(const std::vector<std::string>& prcs, const std::vector<std::uint32_t>& cps,
                    const std::vector<std::string>& pcds);
std::string doc_pcd(std::uint32_t fc_compressed, std::uint16_t prm = 0, std::uint16_t bits = 0);
// A property: its code and operand bytes.
std::string sprm(std::uint16_t code, std::string_view operand);
std::string sprm8(std::uint16_t code, std::uint8_t value);
std::string sprm16(std::uint16_t code, std::uint16_t value);

// The formatting pages of runs starting at `start`, packed as many to a
// page as fit; `first_page` is the page number of the first.
struct DocPages {
    std::string bytes;                     // whole 512-byte pages
    std::vector<std::uint32_t> boundaries; // n + 1 offsets
};
DocPages doc_pages(const std::vector<DocRun>& runs, std::uint64_t start, bool paragraph);
// The bin table of pages numbered from `first_page`.
std::string doc_bin_table(const std::vector<std::uint32_t>& boundaries, std::uint32_t first_page);

}  // namespace quillmere::testing
