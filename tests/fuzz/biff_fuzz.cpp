// Fuzzes the XLS record walk and the cell decoder on raw bytes: the walk over
// the input as a Workbook stream, the decoder over the input as a compound
// file and over the input wrapped as one. Nothing may crash, hang or read
// out of bounds; a walk that succeeds must leave an image its decoder reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cfb.h"
#include "xlsx/biff.h"
#include "xlsx/biff_cells.h"
#include "support/stops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillmere;
    static const control::WorkControl work = testing::without_deadline(control::ScanControl("fuzz"));
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const xlsx::cells::Decoder& decoder = xlsx::cells::builtin();

    auto walked = xlsx::biff::project(bytes, work);
    if (walked.ok()) {
        auto decoded = decoder.decode(walked->image, work);
        if (!decoded.ok() || decoded->sheets.size() != walked->sheets.size()) __builtin_trap();
        std::uint64_t axes = 0;
        for (const auto& sheet : walked->sheets) {
            xlsx::layout::SheetLayout layout;
            if (!xlsx::biff::geometry(sheet, walked->styles, layout, axes, work).ok()) __builtin_trap();
        }
    }
    (void)decoder.decode(bytes, work);
    if (auto image = cfb::write_single_stream("Workbook", bytes); image.ok()) (void)decoder.decode(*image, work);
    return 0;
}
