// Builds PowerPoint 97-2003 binary files in memory for tests: records,
// Current User atoms, document streams with chains of user edits and their
// persist directories, masters and slides with or without a slide show slide
// info atom, wrapped in a compound file by CfbWriter.
//
//   PptDeck deck;
//   deck.slides = {{}, {.hidden = true}, {.layout = 2}};
//   std::string file = deck.build();
//
// The low-level pieces (ppt_record, PptStream) let a test write any record
// sequence, broken ones included; PptDeck writes a well-formed file with one
// main master, its slides and the number of edits asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::testing {

// A record: the 8-byte header (version, instance, type, body length) and
// the body. `length` overrides the body length written in the header.
std::string ppt_record(std::uint16_t type, std::uint8_t version, std::uint16_t instance, std::string_view body,
                       std::optional<std::uint32_t> length = std::nullopt);
// A container (version 15) of the concatenated children.
std::string ppt_container(std::uint16_t type, std::uint16_t instance, std::string_view children);

// Atoms with their usual identity.
std::string ppt_document_atom();
std::string ppt_end_document_atom();
std::string ppt_slide_atom(std::uint32_t layout, std::uint32_t master);
std::string ppt_slide_show_info(std::uint8_t byte10);
std::string ppt_slide_persist(std::uint32_t persist, std::uint32_t slide_id, std::uint32_t placeholders = 0);
// A TextHeaderAtom: the placeholder's text type (0 title, 1 body, 4 other)
// under the record instance PowerPoint gives it.
std::string ppt_text_header(std::uint16_t instance = 0, std::uint32_t text_type = 0);
// A UserEditAtom body of 28 bytes (or `length`, padded with zeros).
std::string ppt_user_edit(std::uint32_t last_edit, std::uint32_t directory, std::uint32_t seed,
                          std::uint32_t document_ref = 1, std::uint32_t length = 28, std::uint8_t major = 3);
// A persist directory atom of (first id, offsets) entries, in order.
std::string ppt_persist_directory(const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& entries);

struct CurrentUser {
    std::uint32_t size = 20;
    std::uint32_t token = 0xE391C05F;
    std::uint32_t current_edit = 0;
    std::string name = "Ada";
    std::uint16_t doc_version = 1012;
    std::uint8_t major = 3;
    std::uint8_t minor = 0;
    std::uint32_t release = 8;
    bool unicode_name = true;
    // PowerPoint's framing: the record's length leaves the Unicode name out
    // (24 + n) and the name follows the record in the stream.
    bool name_after_record = false;
    std::optional<std::uint16_t> name_length{};  // default: the name's length
    std::string trailing{};                      // bytes after the record (and the name)
    std::size_t pad_to = 0;                      // then zero bytes up to this stream size
};
std::string ppt_current_user(const CurrentUser& user);

// A document stream written record by record.
class PptStream {
public:
    // Appends a record and returns its offset.
    std::uint32_t append(std::string_view record);
    // Writes a persist directory for `persist` (ids grouped into runs of at
    // most 4,095) and a UserEditAtom after it naming the previous edit;
    // returns the edit's offset.
    std::uint32_t edit(const std::map<std::uint32_t, std::uint32_t>& persist, std::uint32_t seed);
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }

    std::string bytes;
    std::uint32_t last_edit = 0;
};

// A compound file with the two PPT streams and any further root entries.
std::string ppt_file(std::string_view document, std::string_view current_user,
                     const std::vector<std::pair<std::string, std::string>>& extra_streams = {});

inline constexpr std::uint32_t kPptMasterId = 0x80000000;

struct PptSlide {
    std::uint32_t layout = 16;
    std::optional<bool> hidden = false;  // none: no slide show slide info atom
    std::uint32_t master = kPptMasterId;
    std::string extra{};  // further children of the slide container
};

struct PptDeck {
    std::vector<PptSlide> slides{};
    bool slide_list = true;  // write a live-slide list (only when there are slides)
    // Edits after the first; each appends a new copy of the document
    // container (persist id 1) and its own directory.
    int later_edits = 0;
    std::vector<std::pair<std::string, std::string>> extra_streams{};

    // The document stream and the offset of its current edit.
    std::pair<std::string, std::uint32_t> document() const;
    std::string build() const;
};

}  // namespace quillmere::testing
