// Fuzzes the controlled XML reader: the input as an in-memory part, and the
// same bytes handed out in small uneven reads so that tokens, characters
// and CDATA terminators fall across fills.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "control.h"
#include "xlsx/xml.h"
#include "support/stops.h"

namespace {

using namespace quillmere;

// Gives out step + position % 7 bytes a read, cut to the buffer and to what is left: with a step
// of 3 the reads are 3, 6, 5 and 3 bytes. The step must be at least 1, since a step of 0 would
// read nothing at position 0 and never move on.
class UnevenSource final : public xlsx::xml::ByteSource {
public:
    UnevenSource(std::string_view bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    io::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::size_t n = std::min({buf.size(), bytes_.size() - pos_, step_ + pos_ % 7});
        if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string_view bytes_;
    std::size_t step_;
    std::size_t pos_ = 0;
};

// Uses the parts of each event, so that a broken one can show up here; the sum itself is not
// checked. It returns success each time, so it never ends the parse.
struct Toucher {
    std::size_t total = 0;
    xlsx::Result<void> operator()(const xlsx::xml::Event& event, xlsx::xml::Stack stack) {
        total += stack.size();
        if (event.element) {
            total += event.element->local.size() + event.element->namespace_.size();
            for (const auto& a : event.element->attributes) total += a.value.size();
            if (auto v = event.element->attr("r")) total += v->size();
            total += event.element->main("worksheet");
        }
        total += event.text.size();
        return {};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const control::WorkControl control = testing::without_deadline(control::ScanControl("xml-fuzz"));
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Toucher whole;
    (void)xlsx::xml::parse_controlled(bytes, whole, control);
    Toucher pieces;
    // The first byte picks a step from 1 to 13 and stays part of the parsed text: byte 20 gives 20
    // % 13 + 1 = 8.
    std::size_t step = size > 0 ? data[0] % 13 + 1 : 1;
    (void)xlsx::xml::parse_controlled(UnevenSource(bytes, step), size, pieces, control);
    return 0;
}
