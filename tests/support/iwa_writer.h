// Builds Keynote packages in memory for tests: a protocol-buffer encoder,
// IWA archives (archive header and payload), type-0 chunks compressed with
// snappy::RawCompress, the package metadata with its components, and shows
// with their slide-node trees, zipped by ZipWriter.
//
//   KeynoteDeck deck;
//   deck.slides = {{}, {.hidden = true}};
//   std::string key = deck.build();
//
// Every message is plain bytes, so a test can add, drop or break any field;
// KeynotePackage writes whatever objects and parts it is given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::testing {

// A protocol-buffer message under construction.
class Proto {
public:
    Proto& varint(std::uint32_t field, std::uint64_t value);
    Proto& bytes(std::uint32_t field, std::string_view value);
    Proto& message(std::uint32_t field, const Proto& value) { return bytes(field, value.str()); }
    Proto& fixed32(std::uint32_t field, std::uint32_t value);
    Proto& fixed64(std::uint32_t field, std::uint64_t value);
    Proto& packed(std::uint32_t field, const std::vector<std::uint64_t>& values);
    // A raw tag with any wire type, and raw bytes.
    Proto& tag(std::uint32_t field, std::uint32_t wire_type);
    Proto& raw(std::string_view bytes);

    const std::string& str() const { return bytes_; }

private:
    std::string bytes_;
};

std::string proto_varint(std::uint64_t value);

// The message info of an archive header: type, versions, payload length.
Proto iwa_message_info(std::uint32_t type, std::size_t length, const std::vector<std::uint64_t>& versions = {1});
// One archive: its header length, header and payload.
std::string iwa_archive(const Proto& header, std::string_view payload);
std::string iwa_archive(std::uint64_t identifier, std::uint32_t type, std::string_view payload,
                        const std::vector<std::uint64_t>& versions = {1});
// Type-0 chunks of at most `chunk` decoded bytes each (raw Snappy blocks).
std::string iwa_chunks(std::string_view decoded, std::size_t chunk = 65536);
// One chunk of an already compressed block.
std::string iwa_chunk(std::string_view block, std::uint8_t type = 0);
std::string snappy_block(std::string_view decoded);

// ---------------------------------------------------------------- Keynote messages

Proto key_reference(std::uint64_t identifier);
Proto key_document(std::uint64_t show);
Proto key_show(const std::vector<std::uint64_t>& roots);
Proto key_node(std::optional<std::uint64_t> slide, const std::vector<std::uint64_t>& children, bool hidden);
Proto key_slide();
// A component record: identifier, preferred locator, references (owner, object).
Proto key_component(std::uint64_t identifier, std::string_view locator,
                    const std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>>& references = {});
Proto key_metadata(const std::vector<Proto>& components, const std::vector<std::uint64_t>& file_format = {12, 1});

struct KeyObject {
    std::uint64_t identifier = 0;
    std::uint32_t type = 0;
    std::string payload{};
    std::vector<std::uint64_t> versions{1};
};

// Parts by entry name, each a list of objects in archive order, plus any
// other entries; `raw_parts` replaces a part's bytes entirely.
struct KeynotePackage {
    std::map<std::string, std::vector<KeyObject>> parts{};
    std::map<std::string, std::string> raw_parts{};
    std::map<std::string, std::string> other_entries{};

    std::string build() const;
};

struct KeySlide {
    bool hidden = false;
};

inline constexpr std::uint64_t kKeyShow = 10;
inline constexpr std::uint64_t kKeyFirstNode = 1000;
inline constexpr std::uint64_t kKeyFirstSlide = 100000;

// A well-formed package: metadata in "Index/Metadata.iwa" (component 2),
// document, show, one root node per slide and the slides in
// "Index/Document.iwa" (component 1).
struct KeynoteDeck {
    std::vector<KeySlide> slides{};
    std::vector<std::uint64_t> versions{1};

    KeynotePackage package() const;
    std::string build() const { return package().build(); }
};

}  // namespace quillmere::testing
