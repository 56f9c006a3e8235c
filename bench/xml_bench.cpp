// Throughput of the controlled XML reader over a large generated worksheet
// part, with a handler shaped like a sheet counter (element names and a few
// attributes per cell). Also counts heap allocations during one read: the
// reader allocates its buffers once per call, never per event.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "control.h"
#include "xlsx/xml.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions (malloc-backed).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace quillmere;

std::string column_name(int c) {
    std::string s;
    for (++c; c > 0; c = (c - 1) / 26) s.insert(s.begin(), static_cast<char>('A' + (c - 1) % 26));
    return s;
}

// A worksheet of `rows` rows and 12 cells each: shared strings, numbers,
// formulas, inline strings, styles.
const std::string& worksheet(int rows) {
    static std::string doc;
    if (!doc.empty()) return doc;
    doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
          "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
          "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
          "<dimension ref=\"A1:L" + std::to_string(rows) + "\"/><sheetData>";
    for (int r = 1; r <= rows; ++r) {
        std::string rn = std::to_string(r);
        doc += "<row r=\"" + rn + "\" spans=\"1:12\" ht=\"12.8\" customHeight=\"1\">";
        for (int c = 0; c < 12; ++c) {
            std::string ref = column_name(c) + rn;
            switch (c % 4) {
                case 0: doc += "<c r=\"" + ref + "\" s=\"1\" t=\"s\"><v>" + std::to_string(r * 7 + c) + "</v></c>"; break;
                case 1: doc += "<c r=\"" + ref + "\" s=\"2\"><v>" + std::to_string(r) + ".25</v></c>"; break;
                case 2: doc += "<c r=\"" + ref + "\"><f>SUM(B1:B" + rn + ")&amp;\"x\"</f><v>42</v></c>"; break;
                default: doc += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>Item &lt;" + rn + "&gt; text</t></is></c>"; break;
            }
        }
        doc += "</row>";
    }
    doc += "</sheetData><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
           "footer=\"0.3\"/></worksheet>";
    return doc;
}

struct SheetLikeCounter {
    std::uint64_t cells = 0, formulas = 0, text_bytes = 0, events = 0;

    xlsx::Result<void> operator()(const xlsx::xml::Event& event, xlsx::xml::Stack stack) {
        ++events;
        if (event.kind == xlsx::xml::Event::Start) {
            const auto& el = *event.element;
            if (el.local == "c" && el.attr("r")) ++cells;
            if (el.local == "f" && !stack.empty()) ++formulas;
        } else if (event.kind == xlsx::xml::Event::Text) {
            text_bytes += event.text.size();
        }
        return {};
    }
};

void BM_ControlledXmlWorksheet(benchmark::State& state) {
    const std::string& doc = worksheet(static_cast<int>(state.range(0)));
    // A per-file deadline, as every scan sets one: the stop tests read the clock.
    control::WorkControl control(control::ScanControl("xml-bench"), control::Duration::from_secs(120));
    std::uint64_t allocations = 0, events = 0;
    for (auto _ : state) {
        SheetLikeCounter counter;
        std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
        auto r = xlsx::xml::parse_controlled(std::string_view(doc), counter, control);
        allocations = g_allocations.load(std::memory_order_relaxed) - before;
        if (!r.ok()) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        events = counter.events;
        benchmark::DoNotOptimize(counter.cells);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["part_MiB"] = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
    state.counters["events"] = static_cast<double>(events);
    state.counters["allocs_per_read"] = static_cast<double>(allocations);
}
BENCHMARK(BM_ControlledXmlWorksheet)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
