// The image and media readers over generated files.
//
//   bench_images --benchmark_min_time=2
//
// StillImages: 1,000 images, 200 each of PNG, JPEG, GIF, WebP and BMP,
//              256 x 256 pixels, each decoded once and assigned its page.
// StillFormat: the same, one format at a time (0 PNG, 1 JPEG, 2 GIF, 3 WebP,
//              4 BMP).
// TiffPages:   200 TIFF files of four 256 x 256 pages (one a reduced
//              preview), every page decoded.
// Media:       200 media files (WAV, FLAC, MP4) whose sample data is 64 MiB
//              each (sparse files): the durations come from the headers, so
//              the time per file stays that of a few small reads.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "images.h"
#include "media.h"
#include "support/image_writer.h"
#include "support/media_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace iw = testing::image;
namespace mw = testing::media;

// Times image page counting and media duration reading over files generated once per process. The
// first benchmark to ask for the files builds the whole set in a temporary directory, and the
// others share it, so generation stays outside the timed loops. Each benchmark hands its paths one
// by one to a count_controlled call, together with a control made before the loop. The item rate
// is the number of iterations times the number of paths.
constexpr std::uint32_t kSide = 256;
// 64 << 20 is 67,108,864 bytes. The generated headers and the byte rate in BM_Media both use this
// constant, so they change together.
constexpr std::uint64_t kPayload = 64ull << 20;

// The path vectors point into dir, so this object has to live as long as any benchmark that opens
// the files.
struct Files {
    testing::TempDir dir;
    std::vector<std::filesystem::path> stills, tiffs, media;

    Files() {
        iw::PngSpec png;
        png.width = png.height = kSide;
        png.color = iw::PngColor::Rgb;
        iw::BmpSpec bmp;
        bmp.width = bmp.height = kSide;
        // Each format is encoded once and its bytes are written 200 times. The order here must
        // match the extensions below and the numbers that BM_StillFormat takes.
        const std::string still_bytes[] = {
            iw::png(png), iw::jpeg(kSide, kSide), iw::gif(kSide, kSide, {{0, 0, kSide, kSide, false}}),
            iw::webp(kSide, kSide), iw::bmp(bmp)};
        const char* extensions[] = {"png", "jpg", "gif", "webp", "bmp"};
        for (int i = 0; i < 1000; ++i) {
            // Kinds are interleaved with a stride of five: file 7 has kind 2 and is a GIF.
            // BM_StillFormat steps through the vector by the same five.
            const int kind = i % 5;
            stills.push_back(dir.write("still/" + std::to_string(i) + "." + extensions[kind], still_bytes[kind]));
        }

        iw::TiffPage page;
        page.width = page.height = kSide;
        page.deflate = true;
        iw::TiffPage preview = page;
        // In TIFF, bit 0 of this tag marks a reduced-resolution version of another image.
        // BM_TiffPages therefore expects 3 from the four pages.
        preview.new_subfile_type = 1;
        iw::TiffSpec spec;
        // The preview sits third rather than last, so a page to be counted still follows it.
        spec.pages = {page, page, preview, page};
        const std::string tiff = iw::tiff(spec);
        for (int i = 0; i < 200; ++i) tiffs.push_back(dir.write("tiff/" + std::to_string(i) + ".tif", tiff));

        for (int i = 0; i < 200; ++i) {
            const std::string base = "media/" + std::to_string(i);
            std::filesystem::path path;
            // 200 files split into 67 WAV, 67 FLAC and 66 MP4.
            switch (i % 3) {
                case 0: {  // a data chunk of 64 MiB: header, then a sparse tail
                    std::string head = mw::wav_file(mw::riff_chunk("fmt ", mw::wav_format(1, 2, 48000, 16)) + "data");
                    // Room for the size field of the data chunk. It must be added before total is
                    // taken, because the header length includes it.
                    head.resize(head.size() + 4);
                    const std::uint64_t total = head.size() + kPayload;
                    for (int b = 0; b < 4; ++b) {
                        // RIFF sizes are little-endian, and the outer one leaves out the first 8
                        // bytes of the file, hence total - 8. The payload size 0x04000000 is
                        // stored on the next line as 00 00 00 04.
                        head[4 + b] = static_cast<char>(((total - 8) >> (8 * b)) & 0xFF);
                        head[head.size() - 4 + b] = static_cast<char>((kPayload >> (8 * b)) & 0xFF);
                    }
                    path = dir.write(base + ".wav", head);
                    // Extending the file fills the tail with zeros without writing 64 MiB through
                    // the program.
                    std::filesystem::resize_file(path, total);
                    break;
                }
                case 1:
                    path = dir.write(base + ".flac", mw::flac(44100, 44100 * 600));
                    // Here the whole file, header included, becomes 64 MiB, whereas the WAV and
                    // MP4 cases add the payload to their header.
                    std::filesystem::resize_file(path, kPayload);
                    break;
                default: {  // mdat first, the movie box at the end (as most muxers write)
                    std::string mdat_head = mw::box("ftyp", "isom");
                    // An MP4 box size includes its own 8-byte header: 67,108,864 + 8 = 67,108,872,
                    // or 0x04000008. The loop counts down because the field is big-endian, giving
                    // 04 00 00 08.
                    const std::uint64_t mdat = kPayload + 8;
                    for (int b = 3; b >= 0; --b) mdat_head.push_back(static_cast<char>((mdat >> (8 * b)) & 0xFF));
                    mdat_head += "mdat";
                    path = dir.write(base + ".mp4", mdat_head);
                    // The file must reach the end of mdat before the movie box is added; append
                    // mode then places that box exactly where the next box is due.
                    std::filesystem::resize_file(path, mdat_head.size() + kPayload);
                    const std::string moov = mw::box("moov", mw::mvhd(0, 1000, 600000) + mw::trak("vide") + mw::trak());
                    std::FILE* f = std::fopen(path.c_str(), "ab");
                    std::fwrite(moov.data(), 1, moov.size(), f);
                    std::fclose(f);
                    break;
                }
            }
            media.push_back(path);
        }
    }
};

Files& files() {
    // Built on the first call and kept until the process exits. A run filtered down to one
    // benchmark still generates all three groups.
    static Files f;
    return f;
}

void BM_StillImages(benchmark::State& state) {
    const auto& paths = files().stills;
    const control::WorkControl work = testing::without_deadline(control::ScanControl());
    for (auto _ : state) {
        std::uint64_t pages = 0;
        for (const auto& p : paths) {
            auto out = images::count_controlled(p, work, {});
            if (out.status != scan::Status::Ok) state.SkipWithError(("not measured: " + p.string()).c_str());
            // Without a page count the image adds nothing to the sum.
            pages += out.page_count ? out.page_count->pages : 0;
        }
        benchmark::DoNotOptimize(pages);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

// One format's 200 images: 0 PNG, 1 JPEG, 2 GIF, 3 WebP, 4 BMP.
void BM_StillFormat(benchmark::State& state) {
    std::vector<std::filesystem::path> paths;
    // With argument 3 this picks indexes 3, 8, 13 and so on up to 998, which are the 200 WebP
    // files.
    for (std::size_t i = static_cast<std::size_t>(state.range(0)); i < files().stills.size(); i += 5)
        paths.push_back(files().stills[i]);
    const control::WorkControl work = testing::without_deadline(control::ScanControl());
    for (auto _ : state) {
        for (const auto& p : paths) benchmark::DoNotOptimize(images::count_controlled(p, work, {}));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

void BM_TiffPages(benchmark::State& state) {
    const auto& paths = files().tiffs;
    const control::WorkControl work = testing::without_deadline(control::ScanControl());
    for (auto _ : state) {
        std::uint64_t pages = 0;
        for (const auto& p : paths) {
            auto out = images::count_controlled(p, work, {});
            // The status is tested first, so the page count is read only for an Ok result.
            if (out.status != scan::Status::Ok || out.page_count->pages != 3) state.SkipWithError("TIFF not counted");
            pages += out.page_count ? out.page_count->pages : 0;
        }
        benchmark::DoNotOptimize(pages);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
}

void BM_Media(benchmark::State& state) {
    const auto& paths = files().media;
    const control::WorkControl work = testing::without_deadline(control::ScanControl());
    for (auto _ : state) {
        std::uint64_t ms = 0;
        for (const auto& p : paths) {
            auto out = media::count_controlled(p, work);
            if (out.status != scan::Status::Ok) state.SkipWithError(("no duration: " + p.string()).c_str());
            ms += out.metrics ? out.metrics->duration_ms : 0;
        }
        benchmark::DoNotOptimize(ms);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
    // This is a nominal rate: 200 files of 64 MiB count as 12.5 GiB per iteration, although that
    // payload is only a zero-filled tail.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(paths.size() * kPayload));
}

BENCHMARK(BM_StillImages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StillFormat)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TiffPages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Media)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
