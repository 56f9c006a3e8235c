/*
 * Writes PDF files for tests, from plain documents to ones with odd page trees or cross-reference
 * data. Objects are collected as body texts in a PdfWriter, numbered from 1 in the order they are
 * added, and build() serialises them while recording the offsets for the cross-reference section.
 * pdf_document turns a PdfNode tree into such objects; the other builders write bodies by hand and
 * depend on the numbers that their order of add() calls produces. write_pdf_flat bypasses the
 * writer and fills a single buffer. Counts, boxes and extra entries are mostly inserted as given,
 * so a caller can make them disagree with the tree.
 */
#include "support/pdf_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <zlib.h>
#include <stdexcept>
#include <utility>

namespace quillmere::testing {

int PdfWriter::reserve() {
    // An empty slot holds the number so that other objects can refer to it before its body is
    // known. If set() never fills it, build() writes the object as null.
    objects_.emplace_back();
    return static_cast<int>(objects_.size());
}

int PdfWriter::add(std::string body) {
    objects_.emplace_back(std::move(body));
    return static_cast<int>(objects_.size());
}

void PdfWriter::set(int number, std::string body) {
    // Numbers start at 1, so 0 has to be refused before the subtraction below would wrap.
    if (number < 1 || static_cast<std::size_t>(number) > objects_.size()) {
        throw std::out_of_range("PdfWriter::set: object was not reserved");
    }
    objects_[static_cast<std::size_t>(number) - 1] = std::move(body);
}

std::string PdfWriter::stream(std::string_view entries, std::string_view data) {
    std::string out = "<< ";
    out += entries;
    // /Length counts the data alone; the newline put before endstream is not part of it.
    out += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
    out += data;
    out += "\nendstream";
    return out;
}

namespace {

std::string deflated(std::string_view data, int level) {
    // compressBound gives the worst-case size, so the buffer cannot be too small; compress2 then
    // stores the real size, to which the text is cut.
    uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(data.data()),
                  static_cast<uLong>(data.size()), level) != Z_OK) {
        throw std::runtime_error("PdfWriter::build: compress2 failed");
    }
    packed.resize(packed_size);
    return packed;
}

}  // namespace

// The order matters: plain objects first, then the object streams, then the cross-reference
// section, since each step records offsets that the last one lists. `root` is the catalogue's
// number and is not checked.
std::string PdfWriter::build(int root, const PdfBuildOptions& options) const {
    // The comment line with bytes above 0x7F tells transfer tools that the file is binary.
    std::string out = "%PDF-" + options.version + "\n%\xE2\xE3\xCF\xD3\n";
    // Where object n is kept: its offset, or its object stream and place.
    struct Place {
        bool packed = false;
        std::size_t at = 0;
        unsigned index = 0;
    };
    std::vector<Place> places(objects_.size());
    // A classic table cannot point into an object stream, so with any other kind the groups are
    // ignored and their members written as plain objects.
    const std::size_t streams = options.xref == PdfXref::Stream ? options.object_streams.size() : 0;
    for (std::size_t g = 0; g < streams; ++g) {
        for (std::size_t i = 0; i < options.object_streams[g].size(); ++i) {
            // Object streams are numbered right after the objects: with 5 objects, group 0 becomes
            // object 6 and group 1 object 7. A number outside the objects makes at() throw.
            places.at(static_cast<std::size_t>(options.object_streams[g][i]) - 1) =
                Place{true, objects_.size() + 1 + g, static_cast<unsigned>(i)};
        }
    }
    auto body_of = [this](std::size_t i) { return objects_[i] ? *objects_[i] : std::string("null"); };
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        if (places[i].packed) continue;
        places[i].at = out.size();
        out += std::to_string(i + 1) + " 0 obj\n" + body_of(i) + "\nendobj\n";
    }
    std::vector<std::size_t> stream_offsets;
    for (std::size_t g = 0; g < streams; ++g) {
        // The head lists pairs of object number and offset, the offsets counted from /First.
        // Object 4 with body "abc" followed by object 5 gives "4 0 5 4 " and a newline, so /First
        // is 9.
        std::string head;
        std::string bodies;
        for (int number : options.object_streams[g]) {
            head += std::to_string(number) + " " + std::to_string(bodies.size()) + " ";
            bodies += body_of(static_cast<std::size_t>(number) - 1) + "\n";
        }
        head += "\n";
        stream_offsets.push_back(out.size());
        out += std::to_string(objects_.size() + 1 + g) + " 0 obj\n";
        out += stream("/Type /ObjStm /N " + std::to_string(options.object_streams[g].size()) + " /First " +
                          std::to_string(head.size()) + " /Filter /FlateDecode",
                      deflated(head + bodies, 9));
        out += "\nendobj\n";
    }
    const std::size_t xref_at = out.size();
    const std::string size = std::to_string(objects_.size() + 1);
    const std::string root_ref = std::to_string(root) + " 0 R";
    if (options.xref == PdfXref::Stream) {
        // Rows of W [1 4 2]: type, offset (big-endian), generation.
        std::string rows;
        // Each row is 7 bytes. Type 1, offset 0x1234 and generation 0 give 01 00 00 12 34 00 00.
        auto row = [&rows](unsigned char type, std::size_t offset, unsigned generation) {
            rows += static_cast<char>(type);
            for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((offset >> shift) & 0xFF);
            rows += static_cast<char>((generation >> 8) & 0xFF);
            rows += static_cast<char>(generation & 0xFF);
        };
        // Object 0 heads the free list, with the customary generation 65535.
        row(0, 0, 0xFFFF);
        // Rows carry no numbers; their position is the object number. So the order has to be
        // object 0, the objects, the object streams and last the cross-reference stream itself.
        for (const Place& place : places) row(place.packed ? 2 : 1, place.at, place.index);
        for (std::size_t offset : stream_offsets) row(1, offset, 0);
        row(1, xref_at, 0);
        // Type 2 rows: the object stream's number, then the index in it.
        const std::size_t first_listed = objects_.size() + streams + 2;
        // With 3 objects, 1 object stream and 10 listed objects, the cross-reference stream is
        // object 5, the listed rows stand for 6 to 15, and all of them name object 16, which is
        // not written. That number also serves as /Size; with nothing listed, /Size is simply the
        // highest number plus one.
        const std::size_t object_stream = first_listed + options.xref_stream_listed_objects;
        for (std::size_t i = 0; i < options.xref_stream_listed_objects; ++i) row(2, object_stream, static_cast<unsigned>(i));
        // Zero bytes after the last row lengthen the unpacked data without changing /Size.
        rows.append(options.xref_stream_padding, '\0');
        // Megabytes of alike rows take the strongest level seconds.
        const std::string packed = deflated(rows, options.xref_stream_listed_objects > 0 ? 1 : 9);
        const std::string stream_size = std::to_string(object_stream);
        out += std::to_string(objects_.size() + streams + 1) + " 0 obj\n";
        // This dictionary takes the trailer's place, which is why /Root and the extra entries
        // stand in it and the function returns without a trailer.
        out += stream("/Type /XRef /Size " + stream_size + " /W [1 4 2] /Root " + root_ref + " /Filter /FlateDecode" +
                          (options.trailer_extra.empty() ? "" : " " + options.trailer_extra),
                      packed);
        out += "\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
        return out;
    }
    // Missing drops both the table and startxref but keeps the trailer, so a reader can find the
    // objects only by scanning.
    if (options.xref != PdfXref::Missing) {
        out += "xref\n0 " + size + "\n0000000000 65535 f \n";
        for (std::size_t i = 0; i < places.size(); ++i) {
            std::size_t offset = places[i].at;
            const int number = static_cast<int>(i) + 1;
            if (options.xref == PdfXref::WrongOffsets ||
                std::find(options.misplaced.begin(), options.misplaced.end(), number) != options.misplaced.end()) {
                // Moves the entry into the object's header: for "1 0 obj" it now points at " obj".
                // WrongOffsets does this to every object, `misplaced` only to those named.
                offset += 3;
            }
            char entry[32];
            // A table entry is exactly 20 bytes, the space before the newline included, because
            // readers seek by multiplying.
            std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
            out += entry;
        }
    }
    out += "trailer\n<< /Size " + size + " /Root " + root_ref;
    if (!options.trailer_extra.empty()) out += " " + options.trailer_extra;
    out += " >>\n";
    if (options.xref != PdfXref::Missing) out += "startxref\n" + std::to_string(xref_at) + "\n";
    out += "%%EOF\n";
    return out;
}

PdfNode pdf_page(std::string entries) { return PdfNode{.page = true, .entries = std::move(entries)}; }

PdfNode pdf_pages(std::vector<PdfNode> kids, std::string entries) {
    return PdfNode{.page = false, .entries = std::move(entries), .kids = std::move(kids)};
}

namespace {

// /Count means the leaf pages below a node, not its direct kids: a page beside a node of two pages
// gives 3. A node without kids gives 0.
std::size_t leaf_pages(const PdfNode& node) {
    if (node.page) return 1;
    std::size_t total = 0;
    for (const PdfNode& kid : node.kids) total += leaf_pages(kid);
    return total;
}

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

// Writes `node` into object `self` (reserved) below `parent` (0: none).
void write_node(PdfWriter& writer, const PdfNode& node, int self, int parent) {
    // omit_type wins over an explicit type, and that over the default chosen by `page`.
    std::string body = node.omit_type ? "<<"
                       : node.type    ? "<< /Type " + *node.type
                       : node.page    ? "<< /Type /Page"
                                      : "<< /Type /Pages";
    if (parent != 0) body += " /Parent " + ref(parent);
    if (!node.page) {
        std::vector<int> kids;
        // All kids are reserved before any is written, since /Kids needs their numbers now.
        // Siblings therefore get consecutive numbers and deeper levels come later: below root 2,
        // two nodes become 3 and 4, and the kids of 3 start at 5.
        for (std::size_t i = 0; i < node.kids.size(); ++i) kids.push_back(writer.reserve());
        body += " /Kids [";
        for (int kid : kids) body += " " + ref(kid);
        body += " ]";
        // `count` is text, so a test can give a wrong number or something that is no number;
        // otherwise the true leaf count is used.
        if (!node.omit_count) body += " /Count " + node.count.value_or(std::to_string(leaf_pages(node)));
        for (std::size_t i = 0; i < node.kids.size(); ++i) write_node(writer, node.kids[i], kids[i], self);
    }
    // Appended last and not merged, so an entry that repeats a key written above appears twice in
    // the dictionary.
    if (!node.entries.empty()) body += " " + node.entries;
    body += " >>";
    writer.set(self, std::move(body));
}

}  // namespace

std::string pdf_document(const PdfNode& tree, const PdfBuildOptions& options) {
    PdfWriter writer;
    const int catalog = writer.reserve();
    // Reserved directly after the catalogue, so the tree's root is object 2.
    const int pages = writer.reserve();
    writer.set(catalog, "<< /Type /Catalog /Pages " + ref(pages) + " >>");
    write_node(writer, tree, pages, 0);
    return writer.build(catalog, options);
}

std::string pdf_simple(std::size_t pages, std::string_view media_box, const PdfBuildOptions& options) {
    std::vector<PdfNode> kids(pages, pdf_page("/MediaBox " + std::string(media_box)));
    return pdf_document(pdf_pages(std::move(kids)), options);
}

namespace {

// The bodies below hard-code their references: the root must be object 2 and the linked page
// object 3, so the builders using them have to add objects in that order.
constexpr std::string_view kCatalog = "<< /Type /Catalog /Pages 2 0 R >>";
constexpr std::string_view kLinkedPage = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>";

// Catalogue 1, root 2 with `root` as its entries, page 3, then `more`.
std::string with_root(std::string_view root, const std::vector<std::string>& more, const PdfBuildOptions& options) {
    PdfWriter writer;
    writer.add(std::string(kCatalog));
    writer.add("<< /Type /Pages " + std::string(root) + " >>");
    writer.add(std::string(kLinkedPage));
    for (const std::string& body : more) writer.add(body);
    return writer.build(1, options);
}

}  // namespace

std::string pdf_without_kids(std::string_view count, const PdfBuildOptions& options) {
    // Page 3 is still in the file, but no /Kids leads to it.
    return with_root("/Count " + std::string(count), {}, options);
}

std::string pdf_absent_kids(std::string_view count, const PdfBuildOptions& options) {
    // The file ends at object 3, so both references to 9 are dangling; PDF treats such a reference
    // as null.
    return with_root("/Kids [3 0 R 9 0 R 9 0 R] /Count " + std::string(count), {}, options);
}

std::string pdf_untyped_kid(std::string_view count, const PdfBuildOptions& options) {
    // Object 4 is a dictionary without /Type, listed beside the real page.
    return with_root("/Kids [3 0 R 4 0 R] /Count " + std::string(count), {"<< /Foo 1 >>"}, options);
}

std::string pdf_page_named(std::size_t times, std::string_view count, const PdfBuildOptions& options) {
    std::string kids = "/Kids [";
    // "/Kids [" takes 7 bytes and each " 3 0 R" takes 6, so the loop does not reallocate.
    kids.reserve(8 + times * 6);
    for (std::size_t i = 0; i < times; ++i) kids += " 3 0 R";
    return with_root(kids + " ] /Count " + std::string(count), {}, options);
}

std::string pdf_chain(std::size_t levels, std::string_view count, const PdfBuildOptions& options) {
    // The root is 2 and the page 3; the nodes below the root are 4 to
    // levels + 2, each the parent of the next.
    auto ref = [](std::size_t n) { return std::to_string(n) + " 0 R"; };
    // With levels = 3 the last node is 5 and the path runs 2, 4, 5, 3. With levels 0 or 1 the root
    // names the page itself and the loop below does not run.
    const std::size_t last = levels > 1 ? levels + 2 : 2;
    PdfWriter writer;
    writer.add(std::string(kCatalog));
    writer.add("<< /Type /Pages /Kids [" + ref(levels > 1 ? 4 : 3) + "] /Count " + std::string(count) + " >>");
    writer.add("<< /Type /Page /Parent " + ref(last) + " /MediaBox [0 0 612 792] >>");
    for (std::size_t self = 4; self <= last; ++self) {
        // The inner nodes all state the true count of 1; only the root carries the caller's
        // `count`.
        writer.add("<< /Type /Pages /Parent " + ref(self == 4 ? 2 : self - 1) + " /Kids [" +
                   ref(self == last ? 3 : self + 1) + "] /Count 1 >>");
    }
    return writer.build(1, options);
}

namespace {

// `pages` direct Letter pages below object `parent`, as a /Kids array.
std::string direct_pages(std::size_t pages, int parent) {
    std::string kids = "[";
    // The pages are dictionaries inside the array itself, so they have no object numbers of their
    // own.
    for (std::size_t i = 0; i < pages; ++i) kids += " << /Type /Page /Parent " + ref(parent) + " /MediaBox [0 0 612 792] >>";
    return kids + " ]";
}

}  // namespace

std::string pdf_node_named(std::size_t times, std::size_t pages, std::string_view count) {
    PdfWriter writer;
    writer.add(std::string(kCatalog));
    std::string kids = "[";
    // The same node is named again and again: times = 3 with pages = 4 gives 12 page places from 4
    // page dictionaries.
    for (std::size_t i = 0; i < times; ++i) kids += " 3 0 R";
    writer.add("<< /Type /Pages /Kids " + kids + " ] /Count " + std::string(count) + " >>");
    writer.add("<< /Type /Pages /Parent 2 0 R /Kids " + direct_pages(pages, 3) + " /Count " + std::to_string(pages) +
               " >>");
    return writer.build(1);
}

std::string pdf_kids_shared(std::size_t nodes, std::size_t pages, std::string_view count) {
    // The root is 2, the shared array 3, the nodes 4 on.
    PdfWriter writer;
    writer.add(std::string(kCatalog));
    std::string kids = "[";
    for (std::size_t i = 0; i < nodes; ++i) kids += " " + ref(static_cast<int>(i) + 4);
    writer.add("<< /Type /Pages /Kids " + kids + " ] /Count " + std::string(count) + " >>");
    // Has to be the third add(), since every node refers to this array as 3 0 R. Its pages can
    // name only one parent and name object 4, the first node.
    writer.add(direct_pages(pages, 4));
    for (std::size_t i = 0; i < nodes; ++i) {
        writer.add("<< /Type /Pages /Parent 2 0 R /Kids 3 0 R /Count " + std::to_string(pages) + " >>");
    }
    return writer.build(1);
}

std::string pdf_heavy_kids(std::size_t kids, std::string_view count, std::size_t listed) {
    PdfWriter writer;
    writer.add(std::string(kCatalog));
    // Must come right after the catalogue, because each kid names 2 0 R as its parent. The body is
    // set at the end, once the kids' numbers are known.
    const int root = writer.reserve();
    std::string zeros = "[";
    // Each array is 10,003 bytes of text, so a group unpacks to about 40 KB around one tiny kid.
    for (int i = 0; i < 5000; ++i) zeros += " 0";
    zeros += " ]";
    // The stream form is required: with a classic table build() would ignore the groups.
    PdfBuildOptions options{.xref = PdfXref::Stream, .xref_stream_listed_objects = listed};
    std::string names = "[";
    for (std::size_t k = 0; k < kids; ++k) {
        const int kid = writer.add("<< /Type /Pages /Parent 2 0 R /Kids [] /Count 0 >>");
        names += " " + ref(kid);
        // The kid and its four arrays share one object stream, so reading that kid means unpacking
        // the arrays too. Numbers advance by five: kids are 3, 8, 13 and so on.
        std::vector<int> group{kid};
        for (int a = 0; a < 4; ++a) group.push_back(writer.add(zeros));
        options.object_streams.push_back(std::move(group));
    }
    writer.set(root, "<< /Type /Pages /Kids " + names + " ] /Count " + std::string(count) + " >>");
    return writer.build(1, options);
}

bool write_pdf_flat(const std::filesystem::path& path, std::size_t pages, std::string_view media_box, bool inherit) {
    std::string out;
    // An estimate to limit reallocation; the output does not depend on it.
    out.reserve(64 + (pages + 1) * (58 + media_box.size()));
    std::vector<std::size_t> offsets;
    // One offset each for the catalogue, the root and every page. Object 0 has none, so 10 pages
    // give 12 offsets and a /Size of 13.
    offsets.reserve(pages + 2);
    char number[24];
    auto put = [&](std::size_t n) {
        const auto end = std::to_chars(number, number + sizeof number, n).ptr;
        out.append(number, end);
    };
    out += "%PDF-1.7\n";
    offsets.push_back(out.size());
    out += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    offsets.push_back(out.size());
    out += "2 0 obj\n<< /Type /Pages";
    // The box stands either once on the root, for the pages to inherit, or on each page, never on
    // both.
    if (inherit) {
        out += " /MediaBox ";
        out += media_box;
    }
    out += " /Count ";
    put(pages);
    out += " /Kids [";
    for (std::size_t i = 0; i < pages; ++i) {
        out += ' ';
        // Page i is object i + 3; the same formula numbers the page objects below, and the two
        // must agree.
        put(i + 3);
        out += " 0 R";
    }
    out += " ] >>\nendobj\n";
    for (std::size_t i = 0; i < pages; ++i) {
        offsets.push_back(out.size());
        put(i + 3);
        out += " 0 obj\n<< /Type /Page /Parent 2 0 R";
        if (!inherit) {
            out += " /MediaBox ";
            out += media_box;
        }
        out += " >>\nendobj\n";
    }
    const std::size_t xref_at = out.size();
    out += "xref\n0 ";
    put(pages + 3);
    out += "\n0000000000 65535 f \n";
    // The offsets were recorded in object order, so the table can be written straight through from
    // object 1.
    for (std::size_t offset : offsets) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    out += "trailer\n<< /Size ";
    put(pages + 3);
    out += " /Root 1 0 R >>\nstartxref\n";
    put(xref_at);
    out += "\n%%EOF\n";
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    // A path that cannot be opened leaves the stream failed, so the result is false and nothing is
    // thrown.
    return static_cast<bool>(file);
}

}  // namespace quillmere::testing
