// The file work of one native render on the engine side, beside sha256sum
// of the same file, in one run:
//
//   bench_render_client --benchmark_filter='Sha256sum|RenderProofs'
//       per render of a 64 MiB input: the render folder, the sealed copy and
//       its proof, the one-page PDF counted, the copy, source and PDF hashed
//       again, the folder removed (the gate and the provider left out);
//       against `sha256sum` of the input. The source and the copy are read
//       twice each and the copy written once, so about 5 times sha256sum is
//       the ceiling.
//   bench_render_client --benchmark_filter=CountControlled
//       one whole render of a small DOCX through the queue, the gate and the
//       stand-in answering at once with a one-page PDF.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/scratch.h"
#include "bridge/native_office.h"
#include "control.h"
#include "office_render.h"
#include "pages.h"
#include "scan.h"
#include "support/native_writer.h"
#include "support/office_stand_in.h"
#include "support/pdf_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

constexpr std::uint64_t kInputBytes = office_render::kMaxSourceBytes;

struct Setup {
    testing::TempDir dir;
    fs::path input = dir.path() / "input.xlsx";
    fs::path scratch = dir.path() / "scratch";
    std::string pdf = testing::pdf_simple(1);
    bool ok = false;

    Setup() {
        fs::create_directory(scratch);
        const int fd = ::open(input.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return;
        std::string chunk(1 << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t written = 0; written < kInputBytes; written += chunk.size()) {
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(chunk.data() + i, &x, 8);
            }
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return;
        }
        ::close(fd);
        ok = true;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

void BM_Sha256sum(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    const std::string command = "sha256sum '" + s.input.native() + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_RenderProofs(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    control::ScanControl scan("bench");
    const auto work = testing::without_deadline(scan);
    const auto policy = office_render::OfficeLayoutPolicy::spreadsheet(
        office_render::SheetSelection::visible(), office_render::PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
    office_render::OfficeRenderContext context{"quillmere-test-stand-in", "1", std::string(64, 'e'), "fonts",
                                               std::string(64, 'f'), "layout"};
    for (auto _ : state) {
        auto folder = scratch::Folder::create(s.scratch, office_render::kRenderFolderPrefix);
        if (!folder) return state.SkipWithError("render folder");
        const fs::path copy = folder->path() / "Quillmere-copy.xlsx";
        const fs::path rendered = folder->path() / "Rendered.pdf";
        auto copied = office_render::digest(s.input, kInputBytes, work, &copy);
        if (!copied) return state.SkipWithError(copied.error().message.c_str());
        auto proved = office_render::digest(copy, kInputBytes, work);
        if (!proved || proved->sha256 != copied->sha256) return state.SkipWithError("copy proof");
        std::ofstream(rendered, std::ios::binary) << s.pdf;  // the provider's part
        auto count = office_render::measure(s.input, copy, rendered, work, policy, {context, policy, {}}, "xlsx",
                                            copied->sha256, copied->snapshot);
        if (!count) return state.SkipWithError(count.error().message.c_str());
        if (!folder->remove()) return state.SkipWithError("folder removal");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInputBytes));
}
BENCHMARK(BM_RenderProofs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CountControlled(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    const fs::path source = testing::native::docx().write(s.dir.path() / "report.docx");
    testing::set_stand_in({});
    auto registration = office_render::Registration::make(
        std::make_shared<native_office::NativeProvider>(&quillmere_test_office_stand_in), s.scratch);
    if (!registration) return state.SkipWithError(registration.error().c_str());
    control::ScanControl scan("bench");
    const auto work = testing::without_deadline(scan);
    for (auto _ : state) {
        auto out = office_render::count_with(registration->get(), source, work, office_render::OfficeLayoutPolicy::word());
        if (out.status != scan::Status::Ok) return state.SkipWithError(out.messages.at(0).c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_CountControlled)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
