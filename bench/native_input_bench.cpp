// Throughput and memory of the native Office input gate over large parts: a
// DOCX whose document.xml holds runs, passive hyperlinks and PAGE fields,
// and an XLSX with one large worksheet, each with a 4 MiB and a 16 MiB part.
// In the same run the same part goes through `unzip -p FILE PART | xmllint
// --stream --noout -` for comparison. Bytes per second count the XML part's
// bytes; "peak_heap" is the most heap the check held at once, which stays
// flat as the part grows.
//
//   build/release/bench/bench_native_input --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>

#include "control.h"
#include "support/native_writer.h"
#include "support/stops.h"
#include "xlsx/native_input.h"

namespace {

// Measures the native input check together with the heap it holds, by replacing the global
// operator new and delete with versions that keep live bytes, peak and call count in atomics.
// Memory taken directly with malloc is not counted. Documents are generated once per size, cached
// in static maps and written to a folder named after the process id. The gate benchmarks rebase
// the peak before each check and read it afterwards, while the xmllint benchmarks time a shell
// pipeline over the same files.
std::atomic<std::int64_t> g_live{0};
// Highest value of g_live since the last store; gate() lowers it again before each check.
std::atomic<std::int64_t> g_peak{0};
// Only ever grows, so callers take the difference between two readings.
std::atomic<std::int64_t> g_count{0};

void note_allocation(void* p) {
    if (!p) return;
    g_count.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the value before the addition, so the size is added again to get the new
    // total. Usable size is used here and on release, which makes the two cancel exactly.
    std::int64_t now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
                       static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // A failed exchange reloads peak, and the loop goes on only while this total is still higher.
    // With now at 150 and peak at 100, another thread storing 200 makes the exchange fail, and 150
    // > 200 then ends the loop.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

// Tracking replacements of the global allocation functions (malloc-backed).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // return a non-null pointer even for size zero.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    note_allocation(p);
    return p;
}
void operator delete(void* p) noexcept {
    // The size has to be read before the block is freed.
    if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
// Forwards to the unsized form so that sized deletes lower the live count too. The library's
// default array forms also end up in these replacements.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using namespace quillmere;
namespace nw = quillmere::testing::native;

constexpr std::size_t kMiB = 1048576;

const std::filesystem::path& folder() {
    static const std::filesystem::path dir = [] {
        auto p = std::filesystem::temp_directory_path() / ("quillmere-native-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p);
        // The handler rebuilds the path instead of using dir. It is registered while dir is still
        // being initialised, so at exit dir is destroyed before the handler runs.
        std::atexit([] { std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                                     ("quillmere-native-bench-" + std::to_string(::getpid()))); });
        return p;
    }();
    return dir;
}

// part_bytes is the uncompressed size of the XML part, not the size of the file on disk. An empty
// path means the entry has not been built yet.
struct Fixture {
    std::filesystem::path path;
    std::string part;
    std::size_t part_bytes = 0;
};

// A DOCX whose document.xml is about `mib` MiB (and never above the 16 MiB part cap).
const Fixture& word(std::size_t mib) {
    // References to map elements stay valid when other sizes are inserted, so a returned fixture
    // can be kept.
    static std::map<std::size_t, Fixture> made;
    auto& f = made[mib];
    if (!f.path.empty()) return f;
    const std::string paragraph =
        "<w:p><w:pPr><w:pStyle w:val=\"Body\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">The "
        "quick brown fox jumps over the lazy dog, </w:t></w:r><w:hyperlink r:id=\"rIdWeb\" w:history=\"1\"><w:r><w:rPr>"
        "<w:rStyle w:val=\"Hyperlink\"/></w:rPr><w:t>example</w:t></w:r></w:hyperlink><w:r><w:t> page </w:t></w:r>"
        "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"
        "</w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r><w:r><w:t>1</w:t></w:r><w:r><w:fldChar "
        "w:fldCharType=\"end\"/></w:r></w:p>";
    // Leaves 4,096 bytes for the markup the writer puts around the body: for 4 MiB the target is
    // 4,190,208 bytes.
    const std::size_t target = mib * kMiB - 4096;
    std::string body;
    body.reserve(target);
    while (body.size() + paragraph.size() < target) body += paragraph;
    nw::Docx d;
    d.body = std::move(body);
    // The id must equal the r:id of the hyperlink in the paragraph, which refers to this
    // relationship.
    d.links.push_back({"rIdWeb", "hyperlink", "https://example.org/guide?id=1#top", "External"});
    nw::Package p = d.build();
    f.part = "word/document.xml";
    f.part_bytes = p.at(f.part).size();
    // Set last, so if building throws, the entry still has an empty path and the next call starts
    // again.
    f.path = p.write(folder() / ("word-" + std::to_string(mib) + ".docx"), true);
    return f;
}

// An XLSX whose only worksheet is about `mib` MiB.
const Fixture& book(std::size_t mib) {
    static std::map<std::size_t, Fixture> made;
    auto& f = made[mib];
    if (!f.path.empty()) return f;
    const std::size_t target = mib * kMiB - 4096;
    std::string cells;
    cells.reserve(target);
    // A row is shorter than 512 bytes, so stopping that far ahead keeps the last one within the
    // target.
    for (std::size_t r = 1; cells.size() < target - 512; ++r) {
        const std::string n = std::to_string(r);
        cells += "<row r=\"" + n + "\" spans=\"1:4\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>Item " + n +
                 "</t></is></c><c r=\"B" + n + "\" s=\"1\"><v>" + n + ".5</v></c><c r=\"C" + n + "\"><v>" + n +
                 "</v></c><c r=\"D" + n + "\" t=\"b\"><v>1</v></c></row>";
    }
    nw::Xlsx x;
    x.cells = std::move(cells);
    x.defined_names = "<definedName name=\"_xlnm.Print_Area\" localSheetId=\"0\">Sheet1!$A$1:$D$100</definedName>";
    nw::Package p = x.build();
    f.part = "xl/worksheets/sheet1.xml";
    f.part_bytes = p.at(f.part).size();
    f.path = p.write(folder() / ("book-" + std::to_string(mib) + ".xlsx"), true);
    return f;
}

void gate(benchmark::State& state, const Fixture& f, bool spreadsheet) {
    const auto work = testing::without_deadline(control::ScanControl());
    std::int64_t peak = 0, allocations = 0;
    for (auto _ : state) {
        // Everything already live, such as the cached fixtures, is in base and is subtracted
        // later, leaving only what the check adds.
        const std::int64_t base = g_live.load(), count = g_count.load();
        // Without this reset, the peak left over from generating the document would be reported as
        // the check's own.
        g_peak.store(base);
        auto r = xlsx::native_input::check(f.path, spreadsheet, work);
        if (!r) state.SkipWithError(r.error().message.c_str());
        // The largest peak of all iterations is kept, whereas allocations holds the count of the
        // last one.
        peak = std::max(peak, g_peak.load() - base);
        allocations = g_count.load() - count;
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.part_bytes));
    state.counters["part_MiB"] = static_cast<double>(f.part_bytes) / kMiB;
    state.counters["peak_heap"] = static_cast<double>(peak);
}

void xmllint(benchmark::State& state, const Fixture& f) {
    if (std::system("command -v xmllint >/dev/null 2>&1 && command -v unzip >/dev/null 2>&1") != 0) {
        state.SkipWithError("unzip and xmllint are needed for the comparison");
        return;
    }
    // A pipeline returns the status of its last command, so the result tested below is xmllint's.
    // The quotes keep the shell from splitting the path.
    const std::string command =
        "unzip -p '" + f.path.string() + "' '" + f.part + "' | xmllint --stream --noout - >/dev/null 2>&1";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("xmllint refused the part");
        // The work happens in child processes, so wall time is measured by hand, shell start-up
        // included. It takes effect through UseManualTime in the registrations.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.part_bytes));
    state.counters["part_MiB"] = static_cast<double>(f.part_bytes) / kMiB;
}

// The argument is the part size in MiB. The fixture is built while the arguments are evaluated,
// before the timed loop begins.
void BM_GateWord(benchmark::State& state) { gate(state, word(static_cast<std::size_t>(state.range(0))), false); }
void BM_GateBook(benchmark::State& state) { gate(state, book(static_cast<std::size_t>(state.range(0))), true); }
void BM_XmllintWord(benchmark::State& state) { xmllint(state, word(static_cast<std::size_t>(state.range(0)))); }
void BM_XmllintBook(benchmark::State& state) { xmllint(state, book(static_cast<std::size_t>(state.range(0)))); }

BENCHMARK(BM_GateWord)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmllintWord)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GateBook)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmllintBook)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
