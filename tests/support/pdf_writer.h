// Builds small PDF files in memory for tests: page trees with inherited
// boxes, UserUnit and odd /Count values, and files whose cross-reference
// table is wrong or missing on purpose.
//
//   std::string three = pdf_simple(3);
//   std::string tree = pdf_document(pdf_pages({pdf_page("/MediaBox [0 0 595 842]"),
//                                              pdf_page("/UserUnit 2")},
//                                             "/MediaBox [0 0 612 792]"));
//
// For shapes the tree helpers cannot express (a /Kids entry pointing back at
// an ancestor), use PdfWriter directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::testing {

// What the cross-reference section of a built file looks like.
enum class PdfXref : std::uint8_t {
    Valid,         // a table with the right offsets
    WrongOffsets,  // a table whose offsets all point a few bytes too far
    Missing,       // no table and no startxref (the trailer stays)
    Stream,        // a Flate-compressed cross-reference stream instead of a table
};

struct PdfBuildOptions {
    std::string version = "1.7";
    PdfXref xref = PdfXref::Valid;
    std::string trailer_extra{};  // entries added to the trailer dictionary
    // PdfXref::Stream: zero bytes appended to the stream's decoded data, which
    // then inflates to more than its entries need (a reader warns).
    std::size_t xref_stream_padding = 0;
    // PdfXref::Stream: this many more objects listed as kept in an object
    // stream that is never written (a reader that does not look them up
    // counts them without reading them), numbered after the stream itself.
    std::size_t xref_stream_listed_objects = 0;
    // PdfXref::Stream: groups of object numbers, each written into a Flate
    // object stream of its own (numbered after the objects) instead of at
    // the top level.
    std::vector<std::vector<int>> object_streams{};
    // PdfXref::Valid: object numbers whose table entries alone point a few
    // bytes too far, as WrongOffsets does for every entry: a reader meets
    // the damage only when it looks one of them up.
    std::vector<int> misplaced{};
};

class PdfWriter {
public:
    // Reserves the next object number; its body is given later with set().
    int reserve();
    // Adds an object body ("<< ... >>", "[ ... ]", "42", a stream()); returns its number.
    int add(std::string body);
    void set(int number, std::string body);
    // A stream object body: the dictionary entries (without /Length) and the data.
    static std::string stream(std::string_view entries, std::string_view data);

    // The whole file, with object `root` as the catalogue. Objects reserved
    // but never set are written as null.
    std::string build(int root, const PdfBuildOptions& options = {}) const;

private:
    std::vector<std::optional<std::string>> objects_;  // object n at index n - 1
};

// A node of a page tree: a page, or a /Pages node with kids.
struct PdfNode {
    bool page = true;
    std::string entries{};               // more dictionary entries, written as given
    std::vector<PdfNode> kids{};         // kids of a /Pages node
    std::optional<std::string> count{};  // /Count as written; default: the pages below
    bool omit_count = false;             // write no /Count at all
    bool omit_type = false;              // write no /Type at all
    std::optional<std::string> type{};   // /Type as written; default /Page or /Pages
};

PdfNode pdf_page(std::string entries = "/MediaBox [0 0 612 792]");
PdfNode pdf_pages(std::vector<PdfNode> kids, std::string entries = "");

// A document whose catalogue's /Pages is `tree` (a /Pages node).
std::string pdf_document(const PdfNode& tree, const PdfBuildOptions& options = {});
// `pages` pages of one size below one /Pages node.
std::string pdf_simple(std::size_t pages, std::string_view media_box = "[0 0 612 792]",
                       const PdfBuildOptions& options = {});

// Page trees that name fewer or other pages than they declare, as crafted
// files have them. Each has one Letter page; `count` is /Count as written.
//   pdf_without_kids: a root /Pages node without /Kids; its page is not linked.
//   pdf_absent_kids: /Kids [page, absent, absent], the absent object past
//     the file's objects.
//   pdf_untyped_kid: /Kids [page, << /Foo 1 >>].
//   pdf_page_named: /Kids naming the one page object `times` times.
//   pdf_chain: `levels` /Pages nodes, each the only kid of the one above, the
//     page below the last; the root declares `count`, the others 1.
std::string pdf_without_kids(std::string_view count, const PdfBuildOptions& options = {});
std::string pdf_absent_kids(std::string_view count, const PdfBuildOptions& options = {});
std::string pdf_untyped_kid(std::string_view count, const PdfBuildOptions& options = {});
std::string pdf_page_named(std::size_t times, std::string_view count, const PdfBuildOptions& options = {});
std::string pdf_chain(std::size_t levels, std::string_view count, const PdfBuildOptions& options = {});

// Subtrees the tree names more than once, each of `pages` direct Letter
// pages, `count` as written at the root:
//   pdf_node_named: the root's /Kids naming one /Pages node `times` times.
//   pdf_kids_shared: `nodes` /Pages nodes below the root, all with the same
//     indirect /Kids array.
std::string pdf_node_named(std::size_t times, std::size_t pages, std::string_view count);
std::string pdf_kids_shared(std::size_t nodes, std::size_t pages, std::string_view count);

// A root declaring `count` over `kids` /Pages nodes without kids and no page,
// each kid the first object of a Flate object stream of its own beside four
// arrays of 5,000 zeros: qpdf parses and keeps every object of a stream it
// opens, so a walk holds megabytes more at each kid. `listed` more
// cross-reference entries (never read) make room for the count.
std::string pdf_heavy_kids(std::size_t kids, std::string_view count, std::size_t listed);

// `pages` pages below one /Pages node, written straight to `path` with a
// valid cross-reference table: a plain page tree of hundreds of thousands of
// pages in a fraction of a second. Each page is
// "<< /Type /Page /Parent 2 0 R /MediaBox {media_box} >>", or, when
// `inherit` is set, only "<< /Type /Page /Parent 2 0 R >>" below a node that
// gives them all `media_box`. False when the file cannot be written.
bool write_pdf_flat(const std::filesystem::path& path, std::size_t pages,
                    std::string_view media_box = "[0 0 612 792]", bool inherit = false);

}  // namespace quillmere::testing
