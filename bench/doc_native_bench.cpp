// The DOC route of the native input gate over one generated document near
// its 16 MiB limit: about 10 MiB of compressed main story in paragraphs of
// about 200 bytes, each with its own character and paragraph runs packed
// into full formatting pages, 1,000 PAGE fields with their field index and
// special-character runs, and one inline picture whose PNG is 4 MiB of
// stored (uncompressed) pixel data. Throughput is of the whole file. After
// the benchmark the same file goes through catdoc once for comparison.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control.h"
#include "doc_native.h"
#include "support/byte_order.h"
#include "support/doc_native_writer.h"
#include "support/image_writer.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"

namespace {

using namespace quillmere;

// 10,485,760 bytes of text and the 4,195,328 bytes of raw picture data below leave about 2 MiB
// under the 16 MiB limit for formatting pages, field index and the rest. Raising either size can
// push the file past it.
constexpr std::size_t kStoryBytes = 10u << 20;
constexpr std::size_t kFields = 1000;

control::WorkControl work() {
    control::ScanControl scan("bench");
    return control::WorkControl(scan, control::Duration::from_secs(3600));
}

// A 1024 x 1024 RGBA image of varied pixels, its data stored uncompressed.
std::string large_png() {
    const std::uint32_t side = 1024;
    std::string raw;
    raw.reserve((side * 4 + 1) * side);
    std::uint32_t seed = 12345;
    for (std::uint32_t y = 0; y < side; ++y) {
        // Each PNG row starts with a filter byte, 0 for none, which is why raw reserves (4096 + 1)
        // * 1024 bytes.
        raw.push_back('\0');
        for (std::uint32_t x = 0; x < side * 4; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The top byte is taken because the low bits of such a generator repeat after short
            // periods.
            raw.push_back(static_cast<char>(seed >> 24));
        }
    }
    // size goes in as the buffer's capacity and comes back as the bytes written, so packed is
    // trimmed afterwards. Level 0 makes zlib store the data without compressing it.
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size(), 0);
    packed.resize(size);
    std::string header;
    for (std::uint32_t v : {side, side}) {
        // PNG numbers are big-endian: 1024 is written as 00 00 04 00.
        for (int i = 3; i >= 0; --i) header.push_back(static_cast<char>(v >> (8 * i)));
    }
    header += std::string("\x08\x06\x00\x00\x00", 5);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png += testing::image::png_chunk("IHDR", header);
    // A PNG reader joins consecutive IDAT chunks into one zlib stream. The data is a little over 4
    // MiB, so this gives five chunks, the last one short.
    for (std::size_t at = 0; at < packed.size(); at += 1u << 20) {
        png += testing::image::png_chunk("IDAT", packed.substr(at, 1u << 20));
    }
    return png + testing::image::png_chunk("IEND", "");
}

std::string document() {
    const char* const sentences[] = {
        "The transfer list records every box that left the records centre during the spring review. ",
        "Folders were counted twice, once at packing and once on arrival, and the totals agreed. ",
    };
    std::string text = "Picture \x01\r";
    // The first three runs match the opening text: 8 bytes of "Picture ", the picture character
    // and the paragraph mark. The middle one is filled in below.
    std::vector<testing::DocRun> chpx = {{8, ""}, {1, ""}, {1, ""}};
    std::string location;
    testing::append_le(location, 0, 4);
    chpx[1].grpprl = testing::sprm8(0x0855, 1) + testing::sprm(0x6A03, location);
    const std::string bold = testing::sprm8(0x0835, 1);
    const std::string special = testing::sprm8(0x0855, 1);
    std::vector<std::uint8_t> types;
    for (std::size_t i = 0; text.size() < kStoryBytes; ++i) {
        std::string paragraph = "Item " + std::to_string(i) + ".\t" + sentences[i % 2] + sentences[(i + 1) % 2];
        if (i < kFields) {
            // The literal is split so that the digit 1 is not read as part of the hex escape
            // before it.
            const std::string field = "\x13 PAGE \x14" "1\x15";
            paragraph += field;
            types.push_back(0x21);
        }
        paragraph += "\r";
        // The field's 10 bytes and the paragraph mark make up the 11 taken off here, and the runs
        // of 1, 6, 1, 1, 1 and 1 below cover them again. Runs must add up to the text, or later
        // formatting would shift against it.
        const std::size_t plain = i < kFields ? paragraph.size() - 11 : paragraph.size();
        chpx.push_back({plain, bold});
        if (i < kFields) {
            chpx.push_back({1, special});
            chpx.push_back({6, bold});
            chpx.push_back({1, special});
            chpx.push_back({1, bold});
            chpx.push_back({1, special});
            chpx.push_back({1, bold});
        }
        text += paragraph;
    }
    testing::NativeDoc doc = testing::native_doc(false);
    doc.plan.pieces = {testing::DocPiece::text(text)};
    doc.plan.chpx = chpx;
    doc.plan.papx.reset();
    // Built after the loop, since it needs the finished text and one type for each field.
    doc.plan.tables[16] = testing::doc_field_index(text, types);
    doc.data = testing::doc_picture_record(large_png());
    return doc.file();
}

struct File {
    testing::TempDir dir;
    std::filesystem::path path;
    std::size_t size = 0;
    File() {
        const std::string bytes = document();
        size = bytes.size();
        path = dir.write("large.doc", bytes);
    }
};

const File& bench_file() {
    static const File file;
    return file;
}

void BM_DocNativeCheck(benchmark::State& state) {
    const File& f = bench_file();
    const auto w = work();
    for (auto _ : state) {
        auto admitted = office::doc::native::check(f.path, w);
        if (!admitted) {
            // A refused document stops the benchmark, since the time of an early refusal would say
            // nothing about a full check.
            state.SkipWithError(admitted.error().message.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}
BENCHMARK(BM_DocNativeCheck)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const File& f = bench_file();
    std::printf("\nThe same file (%zu bytes) through catdoc (one run):\n", f.size);
    testing::time_tool("catdoc", "catdoc '" + f.path.string() + "'");
    return 0;
}
