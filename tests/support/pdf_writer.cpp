#include "support/pdf_writer.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <zlib.h>
#include <stdexcept>
#include <utility>

namespace quillmere::testing {

int PdfWriter::reserve() {
    objects_.emplace_back();
    return static_cast<int>(objects_.size());
}

int PdfWriter::add(std::string body) {
    objects_.emplace_back(std::move(body));
    return static_cast<int>(objects_.size());
}

void PdfWriter::set(int number, std::string body) {
    if (number < 1 || static_cast<std::size_t>(number) > objects_.size()) {
        throw std::out_of_range("PdfWriter::set: object was not reserved");
    }
    objects_[static_cast<std::size_t>(number) - 1] = std::move(body);
}

std::string PdfWriter::stream(std::string_view entries, std::string_view data) {
    std::string out = "<< ";
    out += entries;
    out += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
    out += data;
    out += "\nendstream";
    return out;
}

std::string PdfWriter::build(int root, const PdfBuildOptions& options) const {
    std::string out = "%PDF-" + options.version + "\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n";
        out += objects_[i] ? *objects_[i] : std::string("null");
        out += "\nendobj\n";
    }
    const std::size_t xref_at = out.size();
    const std::string size = std::to_string(objects_.size() + 1);
    const std::string root_ref = std::to_string(root) + " 0 R";
    if (options.xref == PdfXref::Stream) {
        // Rows of W [1 4 2]: type, offset (big-endian), generation.
        std::string rows;
        auto row = [&rows](unsigned char type, std::size_t offset, unsigned generation) {
            rows += static_cast<char>(type);
            for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((offset >> shift) & 0xFF);
            rows += static_cast<char>((generation >> 8) & 0xFF);
            rows += static_cast<char>(generation & 0xFF);
        };
        row(0, 0, 0xFFFF);
        for (std::size_t offset : offsets) row(1, offset, 0);
        row(1, xref_at, 0);
        // Type 2 rows: the object stream's number, then the index in it.
        const std::size_t object_stream = objects_.size() + 2 + options.xref_stream_listed_objects;
        for (std::size_t i = 0; i < options.xref_stream_listed_objects; ++i) row(2, object_stream, static_cast<unsigned>(i));
        rows.append(options.xref_stream_padding, '\0');
        uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
        std::string packed(packed_size, '\0');
        // Megabytes of alike rows take the strongest level seconds.
        const int level = options.xref_stream_listed_objects > 0 ? 1 : 9;
        if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                      reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()), level) != Z_OK) {
            throw std::runtime_error("PdfWriter::build: compress2 failed");
        }
        packed.resize(packed_size);
        const std::string stream_size = std::to_string(objects_.size() + 2 + options.xref_stream_listed_objects);
        out += std::to_string(objects_.size() + 1) + " 0 obj\n";
        out += stream("/Type /XRef /Size " + stream_size + " /W [1 4 2] /Root " + root_ref + " /Filter /FlateDecode" +
                          (options.trailer_extra.empty() ? "" : " " + options.trailer_extra),
                      packed);
        out += "\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
        return out;
    }
    if (options.xref != PdfXref::Missing) {
        out += "xref\n0 " + size + "\n0000000000 65535 f \n";
        for (std::size_t offset : offsets) {
            if (options.xref == PdfXref::WrongOffsets) offset += 3;
            char entry[32];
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

std::size_t leaf_pages(const PdfNode& node) {
    if (node.page) return 1;
    std::size_t total = 0;
    for (const PdfNode& kid : node.kids) total += leaf_pages(kid);
    return total;
}

std::string ref(int number) { return std::to_string(number) + " 0 R"; }

// Writes `node` into object `self` (reserved) below `parent` (0: none).
void write_node(PdfWriter& writer, const PdfNode& node, int self, int parent) {
    std::string body = node.omit_type ? "<<" : node.page ? "<< /Type /Page" : "<< /Type /Pages";
    if (parent != 0) body += " /Parent " + ref(parent);
    if (!node.page) {
        std::vector<int> kids;
        for (std::size_t i = 0; i < node.kids.size(); ++i) kids.push_back(writer.reserve());
        body += " /Kids [";
        for (int kid : kids) body += " " + ref(kid);
        body += " ]";
        if (!node.omit_count) body += " /Count " + node.count.value_or(std::to_string(leaf_pages(node)));
        for (std::size_t i = 0; i < node.kids.size(); ++i) write_node(writer, node.kids[i], kids[i], self);
    }
    if (!node.entries.empty()) body += " " + node.entries;
    body += " >>";
    writer.set(self, std::move(body));
}

}  // namespace

std::string pdf_document(const PdfNode& tree, const PdfBuildOptions& options) {
    PdfWriter writer;
    const int catalog = writer.reserve();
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
    return with_root("/Count " + std::string(count), {}, options);
}

std::string pdf_absent_kids(std::string_view count, const PdfBuildOptions& options) {
    return with_root("/Kids [3 0 R 9 0 R 9 0 R] /Count " + std::string(count), {}, options);
}

std::string pdf_untyped_kid(std::string_view count, const PdfBuildOptions& options) {
    return with_root("/Kids [3 0 R 4 0 R] /Count " + std::string(count), {"<< /Foo 1 >>"}, options);
}

std::string pdf_page_named(std::size_t times, std::string_view count, const PdfBuildOptions& options) {
    std::string kids = "/Kids [";
    kids.reserve(8 + times * 6);
    for (std::size_t i = 0; i < times; ++i) kids += " 3 0 R";
    return with_root(kids + " ] /Count " + std::string(count), {}, options);
}

std::string pdf_chain(std::size_t levels, std::string_view count, const PdfBuildOptions& options) {
    // The root is 2 and the page 3; the nodes below the root are 4 to
    // levels + 2, each the parent of the next.
    auto ref = [](std::size_t n) { return std::to_string(n) + " 0 R"; };
    const std::size_t last = levels > 1 ? levels + 2 : 2;
    PdfWriter writer;
    writer.add(std::string(kCatalog));
    writer.add("<< /Type /Pages /Kids [" + ref(levels > 1 ? 4 : 3) + "] /Count " + std::string(count) + " >>");
    writer.add("<< /Type /Page /Parent " + ref(last) + " /MediaBox [0 0 612 792] >>");
    for (std::size_t self = 4; self <= last; ++self) {
        writer.add("<< /Type /Pages /Parent " + ref(self == 4 ? 2 : self - 1) + " /Kids [" +
                   ref(self == last ? 3 : self + 1) + "] /Count 1 >>");
    }
    return writer.build(1, options);
}

bool write_pdf_flat(const std::filesystem::path& path, std::size_t pages, std::string_view media_box, bool inherit) {
    std::string out;
    out.reserve(64 + (pages + 1) * (58 + media_box.size()));
    std::vector<std::size_t> offsets;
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
    if (inherit) {
        out += " /MediaBox ";
        out += media_box;
    }
    out += " /Count ";
    put(pages);
    out += " /Kids [";
    for (std::size_t i = 0; i < pages; ++i) {
        out += ' ';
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
    return static_cast<bool>(file);
}

}  // namespace quillmere::testing
