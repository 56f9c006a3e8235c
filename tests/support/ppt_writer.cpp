/*
 * Builds binary PowerPoint streams from the bottom up: every atom and container goes through one
 * record function that writes the header. A deck appends its containers to a growing stream and
 * keeps each offset under a persist id. A persist directory then lists those offsets, and a user
 * edit atom names the directory and the previous edit. The offset of the last edit goes into the
 * Current User stream, where a reader starts. Offsets exist only once a record is appended, so
 * nothing can be written before the records it points to.
 */
#include "support/ppt_writer.h"

#include "support/byte_order.h"
#include "support/cfb_writer.h"

namespace quillmere::testing {

std::string ppt_record(std::uint16_t type, std::uint8_t version, std::uint16_t instance, std::string_view body,
                       std::optional<std::uint32_t> length) {
    std::string out;
    // The version takes the low 4 bits and the instance the 12 above: version 15 with instance 1
    // gives 0x001F. An instance above 4095 loses its top bits in the cast.
    append_le(out, static_cast<std::uint16_t>((instance << 4) | (version & 0x0F)), 2);
    append_le(out, type, 2);
    // An override changes only this field; the body is still written whole, so header and data can
    // disagree.
    append_le(out, length ? *length : static_cast<std::uint32_t>(body.size()), 4);
    out.append(body);
    return out;
}

std::string ppt_container(std::uint16_t type, std::uint16_t instance, std::string_view children) {
    return ppt_record(type, 15, instance, children);
}

std::string ppt_document_atom() { return ppt_record(1001, 1, 0, std::string(40, '\0')); }
std::string ppt_end_document_atom() { return ppt_record(1002, 0, 0, ""); }

std::string ppt_slide_atom(std::uint32_t layout, std::uint32_t master) {
    // The body is 24 bytes, with the layout at offset 0 and the master id at offset 12.
    std::string body;
    append_le(body, layout, 4);
    body.append(8, '\0');
    append_le(body, master, 4);
    body.append(8, '\0');
    return ppt_record(1007, 2, 0, body);
}

std::string ppt_slide_show_info(std::uint8_t byte10) {
    std::string body(16, '\0');
    body[10] = static_cast<char>(byte10);
    return ppt_record(1017, 0, 0, body);
}

std::string ppt_slide_persist(std::uint32_t persist, std::uint32_t slide_id, std::uint32_t placeholders) {
    std::string body;
    append_le(body, persist, 4);
    append_le(body, 0, 4);
    append_le(body, placeholders, 4);
    append_le(body, slide_id, 4);
    append_le(body, 0, 4);
    return ppt_record(1011, 0, 0, body);
}

std::string ppt_text_header(std::uint16_t instance, std::uint32_t text_type) {
    std::string body;
    append_le(body, text_type, 4);
    return ppt_record(3999, 0, instance, body);
}

std::string ppt_user_edit(std::uint32_t last_edit, std::uint32_t directory, std::uint32_t seed,
                          std::uint32_t document_ref, std::uint32_t length, std::uint8_t major) {
    std::string body;
    append_le(body, 0, 4);  // last slide reference
    append_le(body, 0, 2);  // edit version
    body.push_back(0);      // minor
    body.push_back(static_cast<char>(major));
    append_le(body, last_edit, 4);
    append_le(body, directory, 4);
    append_le(body, document_ref, 4);
    append_le(body, seed, 4);
    append_le(body, 1, 2);  // last view
    append_le(body, 0, 2);
    // The fields above come to 28 bytes. A larger length pads them, and a smaller one cuts from
    // the end: 20 keeps the document reference but drops the seed.
    body.resize(length, '\0');
    return ppt_record(4085, 0, 0, body);
}

std::string ppt_persist_directory(const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& entries) {
    std::string body;
    for (const auto& [first, offsets] : entries) {
        // The count sits in the top 12 bits and the first id in the low 20, so three offsets from
        // id 1 give 0x00300001. A first id of 2^20 or more would run into the count.
        append_le(body, (static_cast<std::uint32_t>(offsets.size()) << 20) | first, 4);
        for (std::uint32_t offset : offsets) append_le(body, offset, 4);
    }
    return ppt_record(6002, 0, 0, body);
}

std::string ppt_current_user(const CurrentUser& user) {
    const auto n = static_cast<std::uint16_t>(user.name.size());
    std::string body;
    append_le(body, user.size, 4);
    append_le(body, user.token, 4);
    append_le(body, user.current_edit, 4);
    // An override misstates the length only; the name itself is written in full below.
    append_le(body, user.name_length ? *user.name_length : n, 2);
    append_le(body, user.doc_version, 2);
    body.push_back(static_cast<char>(user.major));
    body.push_back(static_cast<char>(user.minor));
    append_le(body, 0, 2);
    body += user.name;
    append_le(body, user.release, 4);
    std::string unicode;
    if (user.unicode_name) {
        // A zero after each byte makes UTF-16LE as long as every character of the name is a single
        // byte, as in ASCII.
        for (char c : user.name) {
            unicode.push_back(c);
            unicode.push_back('\0');
        }
    }
    // For a three-letter name the body is 27 bytes without the Unicode copy and 33 with it. Only
    // the second form counts the copy in the record's length.
    std::string stream = user.name_after_record ? ppt_record(4086, 0, 0, body) + unicode
                                                : ppt_record(4086, 0, 0, body + unicode);
    stream += user.trailing;
    // Padding only grows the stream; one already longer than pad_to is left whole.
    if (stream.size() < user.pad_to) stream.resize(user.pad_to, '\0');
    return stream;
}

std::uint32_t PptStream::append(std::string_view record) {
    const std::uint32_t at = size();
    bytes.append(record);
    return at;
}

std::uint32_t PptStream::edit(const std::map<std::uint32_t, std::uint32_t>& persist, std::uint32_t seed) {
    std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> entries;
    // The map yields ids in ascending order, so neighbours can share a run: ids 1, 2, 3 and 7
    // become one run of three from 1 and one of one from 7.
    for (const auto& [id, offset] : persist) {
        // A run holds at most 4,095 offsets (12 bits of count).
        if (entries.empty() || entries.back().first + entries.back().second.size() != id ||
            entries.back().second.size() == 4095)
            entries.push_back({id, {}});
        entries.back().second.push_back(offset);
    }
    // The directory goes first because the edit atom stores its offset. last_edit still holds the
    // previous edit when the atom is built, and 0 for the first edit, which ends the chain.
    const std::uint32_t directory = append(ppt_persist_directory(entries));
    last_edit = append(ppt_user_edit(last_edit, directory, seed));
    return last_edit;
}

std::string ppt_file(std::string_view document, std::string_view current_user,
                     const std::vector<std::pair<std::string, std::string>>& extra_streams) {
    CfbNode root = CfbNode::root();
    root.add_stream("Current User", std::string(current_user));
    root.add_stream("PowerPoint Document", std::string(document));
    for (const auto& [name, data] : extra_streams) root.add_stream(name, data);
    return CfbWriter(root).build();
}

std::pair<std::string, std::uint32_t> PptDeck::document() const {
    PptStream stream;
    std::map<std::uint32_t, std::uint32_t> persist;
    // Persist id 1 is the document container, 2 the master, and slides start at 3. Slide ids count
    // separately from 256, so the second slide has persist id 4 and slide id 257.
    persist[2] = stream.append(ppt_container(1016, 0, ppt_slide_atom(1, 0)));
    std::string live;
    for (std::size_t i = 0; i < slides.size(); ++i) {
        const PptSlide& slide = slides[i];
        std::string children = ppt_slide_atom(slide.layout, slide.master);
        // An unset value writes no atom at all, while false writes one with the flag clear.
        if (slide.hidden) children += ppt_slide_show_info(*slide.hidden ? 0x04 : 0x00);
        children += slide.extra;
        const auto id = static_cast<std::uint32_t>(3 + i);
        persist[id] = stream.append(ppt_container(1006, 0, children));
        live += ppt_slide_persist(id, static_cast<std::uint32_t>(256 + i));
    }
    // Both lists are record type 4080; instance 1 marks the master list and instance 0 the slide
    // list.
    std::string body = ppt_document_atom() + ppt_container(4080, 1, ppt_slide_persist(2, kPptMasterId));
    if (slide_list && !slides.empty()) body += ppt_container(4080, 0, live);
    body += ppt_end_document_atom();
    const std::string container = ppt_container(1000, 0, body);
    // The document container comes after the slides, but its place does not matter to a reader,
    // which finds it through persist id 1.
    persist[1] = stream.append(container);
    // The seed is the highest persist id in use: two slides take ids 3 and 4, giving 4.
    const auto seed = static_cast<std::uint32_t>(2 + slides.size());
    stream.edit(persist, seed);
    // Each directory here lists only id 1, so the master and slides are still found through the
    // first edit. The container copy is appended while the argument is evaluated, ahead of the
    // directory that holds its offset.
    for (int i = 0; i < later_edits; ++i) stream.edit({{1, stream.append(container)}}, seed);
    return {stream.bytes, stream.last_edit};
}

std::string PptDeck::build() const {
    auto [stream, current] = document();
    CurrentUser user;
    user.current_edit = current;
    return ppt_file(stream, ppt_current_user(user), extra_streams);
}

}  // namespace quillmere::testing
