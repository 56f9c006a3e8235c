/*
 * Encodes protocol-buffer messages and stacks them into compressed archives. Proto appends fields
 * to one string in call order, iwa_archive puts a length-prefixed header before a payload, and
 * iwa_chunks cuts the joined archives into Snappy blocks with four-byte chunk headers.
 * KeynoteDeck::package lays out the objects of a deck with the key_ messages, and
 * KeynotePackage::build turns each list of objects into one zip entry.
 */
#include "support/iwa_writer.h"

#include <snappy.h>

#include "support/byte_order.h"
#include "support/zip_writer.h"

namespace quillmere::testing {

// Seven bits go out per byte, lowest first, with the top bit set on all bytes but the last: 300
// becomes AC 02. Zero still yields one byte, because the final push stands outside the loop.
std::string proto_varint(std::uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

// The field number sits above three wire-type bits, so field 2 with wire type 2 gives 0x12.
// Widening before the shift keeps the high bits of large field numbers.
Proto& Proto::tag(std::uint32_t field, std::uint32_t wire_type) {
    bytes_ += proto_varint((std::uint64_t{field} << 3) | wire_type);
    return *this;
}

Proto& Proto::raw(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
}

Proto& Proto::varint(std::uint32_t field, std::uint64_t value) {
    tag(field, 0);
    bytes_ += proto_varint(value);
    return *this;
}

Proto& Proto::bytes(std::uint32_t field, std::string_view value) {
    tag(field, 2);
    bytes_ += proto_varint(value.size());
    bytes_.append(value);
    return *this;
}

Proto& Proto::fixed32(std::uint32_t field, std::uint32_t value) {
    tag(field, 5);
    append_le(bytes_, value, 4);
    return *this;
}

Proto& Proto::fixed64(std::uint32_t field, std::uint64_t value) {
    tag(field, 1);
    append_le(bytes_, value, 8);
    return *this;
}

// An empty list still writes the tag and a zero length, so callers that want the field absent test
// for that first, as iwa_message_info does.
Proto& Proto::packed(std::uint32_t field, const std::vector<std::uint64_t>& values) {
    std::string body;
    for (std::uint64_t v : values) body += proto_varint(v);
    return bytes(field, body);
}

Proto iwa_message_info(std::uint32_t type, std::size_t length, const std::vector<std::uint64_t>& versions) {
    Proto info;
    info.varint(1, type);
    if (!versions.empty()) info.packed(2, versions);
    info.varint(3, length);
    return info;
}

// The varint prefix counts the header alone. The payload length is whatever the header states, so
// this overload can pair a header with a payload of another size.
std::string iwa_archive(const Proto& header, std::string_view payload) {
    return proto_varint(header.str().size()) + header.str() + std::string(payload);
}

std::string iwa_archive(std::uint64_t identifier, std::uint32_t type, std::string_view payload,
                        const std::vector<std::uint64_t>& versions) {
    Proto header;
    header.varint(1, identifier).message(2, iwa_message_info(type, payload.size(), versions));
    return iwa_archive(header, payload);
}

std::string snappy_block(std::string_view decoded) {
    // RawCompress needs room for MaxCompressedLength bytes and reports how many it used, hence the
    // resize afterwards.
    std::string block(snappy::MaxCompressedLength(decoded.size()), '\0');
    std::size_t length = 0;
    snappy::RawCompress(decoded.data(), decoded.size(), block.data(), &length);
    block.resize(length);
    return block;
}

std::string iwa_chunk(std::string_view block, std::uint8_t type) {
    std::string out(1, static_cast<char>(type));
    // The length counts the compressed block, not the decoded data, and has only three bytes.
    append_le(out, block.size(), 3);
    return out + std::string(block);
}

// Cuts by size alone, so an archive may span two chunks: 150000 bytes at 65536 give 65536, 65536
// and 18928. Empty input gives no chunk. `chunk` must be above zero, or the loop would not
// advance.
std::string iwa_chunks(std::string_view decoded, std::size_t chunk) {
    std::string out;
    for (std::size_t at = 0; at < decoded.size(); at += chunk)
        out += iwa_chunk(snappy_block(decoded.substr(at, chunk)));
    return out;
}

// ---------------------------------------------------------------- Keynote messages

Proto key_reference(std::uint64_t identifier) { return Proto().varint(1, identifier); }

Proto key_document(std::uint64_t show) {
    return Proto().message(2, key_reference(show)).message(3, Proto().message(1, Proto().varint(1, 1)));
}

Proto key_show(const std::vector<std::uint64_t>& roots) {
    Proto tree;
    for (std::uint64_t root : roots) tree.message(2, key_reference(root));
    return Proto()
        .message(2, key_reference(20))
        .message(3, tree)
        .message(4, Proto().fixed32(1, 1024).fixed32(2, 768))
        .message(5, key_reference(21));
}

Proto key_node(std::optional<std::uint64_t> slide, const std::vector<std::uint64_t>& children, bool hidden) {
    Proto node;
    for (std::uint64_t child : children) node.message(1, key_reference(child));
    if (slide) node.message(2, key_reference(*slide));
    return node.varint(4, hidden ? 1 : 0).varint(6, 0).varint(7, 0);
}

Proto key_slide() {
    return Proto().message(1, key_reference(22)).message(4, Proto().message(2, Proto().varint(1, 3))).varint(19, 1);
}

Proto key_component(std::uint64_t identifier, std::string_view locator,
                    const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>& references) {
    Proto component;
    component.varint(1, identifier).bytes(2, locator);
    for (const auto& [owner, object] : references) {
        Proto reference;
        reference.varint(1, owner);
        if (object) reference.varint(2, *object);
        component.message(6, reference);
    }
    return component;
}

Proto key_metadata(const std::vector<Proto>& components, const std::vector<std::uint64_t>& file_format) {
    Proto metadata;
    metadata.varint(1, 200000);
    for (const Proto& component : components) metadata.message(3, component);
    if (!file_format.empty()) metadata.packed(7, file_format);
    return metadata;
}

std::string KeynotePackage::build() const {
    ZipWriter zip;
    for (const auto& [name, objects] : parts) {
        // A replaced part is skipped here and written by the next loop, which keeps its name from
        // being added twice.
        if (raw_parts.contains(name)) continue;
        std::string decoded;
        for (const KeyObject& object : objects)
            decoded += iwa_archive(object.identifier, object.type, object.payload, object.versions);
        zip.add(name, iwa_chunks(decoded));
    }
    for (const auto& [name, bytes] : raw_parts) zip.add(name, bytes);
    for (const auto& [name, bytes] : other_entries) zip.add(name, bytes);
    return zip.build();
}

KeynotePackage KeynoteDeck::package() const {
    KeynotePackage out;
    out.parts["Index/Metadata.iwa"] = {
        {2, 11006, key_metadata({key_component(1, "Document")}).str(), versions},
    };
    std::vector<std::uint64_t> roots;
    std::vector<KeyObject> document = {{1, 1, key_document(kKeyShow).str(), versions}};
    // key_show needs all root identifiers, yet the show is stored ahead of the nodes, so the
    // slides are walked twice. The third slide gets node 1002 and slide 100002; the two ranges
    // stay apart up to 99000 slides.
    for (std::size_t i = 0; i < slides.size(); ++i) roots.push_back(kKeyFirstNode + i);
    document.push_back({kKeyShow, 2, key_show(roots).str(), versions});
    for (std::size_t i = 0; i < slides.size(); ++i) {
        document.push_back({kKeyFirstNode + i, 4, key_node(kKeyFirstSlide + i, {}, slides[i].hidden).str(), versions});
        document.push_back({kKeyFirstSlide + i, 5, key_slide().str(), versions});
    }
    out.parts["Index/Document.iwa"] = std::move(document);
    return out;
}

}  // namespace quillmere::testing
