// Fuzzes the IWA part reader: with the first byte even the rest is an IWA
// part (chunks decoded, then split into archives); with it odd the rest is
// taken as decoded bytes. Every object found is then walked by the Keynote
// message handlers, whose refusals are values; objects must lie inside the
// decoded bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "iwa.h"
#include "keynote.h"
#include "support/stops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere::presentation::keynote;
    const std::uint8_t choice = size > 0 ? data[0] : 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 0), size > 0 ? size - 1 : 0);
    static const quillmere::control::ScanControl scan("fuzz");
    iwa::Work work(quillmere::testing::without_deadline(scan));
    std::string decoded;
    if (choice & 1) {
        decoded.assign(rest);
    } else {
        auto part = iwa::decode(rest, work);
        if (!part) return 0;
        if (part->empty() || part->size() > work.decoded_part_limit) __builtin_trap();
        decoded = std::move(part).value();
    }
    auto objects = iwa::records(decoded, work);
    if (!objects) return 0;
    for (const iwa::Object& object : *objects) {
        if (object.start > object.end || object.end > decoded.size() || object.identifier == 0 ||
            object.message_type == 0)
            __builtin_trap();
        const std::string_view payload = std::string_view(decoded).substr(object.start, object.end - object.start);
        (void)metadata(payload, work);
        (void)document(payload, work);
        (void)show(payload, work);
        (void)node(payload, work);
        (void)slide(payload, work);
    }
    return 0;
}
