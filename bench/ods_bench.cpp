// The ODS reader on a workbook of 250,000 physical cells (10,000 rows of 25
// cells in the markup a spreadsheet application writes: styled rows and
// cells, numbers, text, formulas, dates, percentages and a repeated blank
// cell per row), against python3-odf loading the same file and walking
// every cell of it in one process.
//
//   bench_ods --benchmark_min_time=2
//
// Read:     xlsx::ods::read of the file: package, styles, both passes over
//           content.xml (deflated in the package, inflated as read).
//           Throughput counts content.xml bytes once per read.
// Content:  `read_content` alone over content.xml held in memory (the
//           shared pass the reader takes).
// TwoPasses: the styles pass and the content pass one after the other over
//           the same text (the reading the shared pass stands for).
// The Read benchmark runs python3-odf once after its timed loop (when
// /usr/bin/python3 has it) and reports its seconds and the speedup.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "support/office_tree.h"
#include "support/ods_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/ods.h"

namespace {

using namespace quillmere;

// Generates one large ODS ledger per process, kept both as a file and as a string of its
// content.xml, and reads it in three ways. BM_Read goes through the package by path and keeps its
// own clock, from which it derives a rate and a ratio to a Python script run once on the same
// file. BM_Content and BM_TwoPasses leave the package out and parse the string, either in one
// shared pass or in a styles pass followed by a content pass. All three count the content bytes
// once per iteration, so their rates can be compared.
constexpr int kRows = 10000;
// 24 cells with content and one blank element that is repeated three times: 25 elements in the
// markup, but 27 columns in the sheet.
constexpr int kCellsPerRow = 25;

// Automatic styles for content.xml. content_body() refers to ta1, co1, co2, ro1, ce1 and ce2 by
// name, so a rename has to be made in both places.
const char* const kAutomatic =
    "<style:style style:name=\"co1\" style:family=\"table-column\"><style:table-column-properties "
    "fo:break-before=\"auto\" style:column-width=\"0.8925in\"/></style:style>"
    "<style:style style:name=\"co2\" style:family=\"table-column\"><style:table-column-properties "
    "fo:break-before=\"auto\" style:column-width=\"1.2in\"/></style:style>"
    "<style:style style:name=\"ro1\" style:family=\"table-row\"><style:table-row-properties "
    "style:row-height=\"0.178in\" style:use-optimal-row-height=\"false\" fo:break-before=\"auto\"/></style:style>"
    "<style:style style:name=\"ta1\" style:family=\"table\" style:master-page-name=\"Default\">"
    "<style:table-properties table:display=\"true\" style:writing-mode=\"lr-tb\"/></style:style>"
    "<style:style style:name=\"ce1\" style:family=\"table-cell\" style:parent-style-name=\"Default\" "
    "style:data-style-name=\"N2\"/>"
    "<style:style style:name=\"ce2\" style:family=\"table-cell\" style:parent-style-name=\"Default\" "
    "style:data-style-name=\"N36\"/>";

// Goes into the package as its styles. Default is the parent of ce1 and ce2 above and the default
// cell style of the ledger's columns.
const char* const kStyles =
    "<style:default-style style:family=\"table-cell\"><style:paragraph-properties "
    "style:tab-stop-distance=\"0.5in\"/><style:text-properties style:font-name=\"Liberation Sans\" "
    "fo:font-size=\"10pt\"/></style:default-style>"
    "<style:style style:name=\"Default\" style:family=\"table-cell\"/>"
    "<style:style style:name=\"Heading\" style:family=\"table-cell\" style:parent-style-name=\"Default\">"
    "<style:text-properties fo:font-size=\"24pt\" fo:font-weight=\"bold\"/></style:style>";

std::string content_body() {
    std::string body;
    // 40 MiB up front avoids repeated regrowth while some 250,000 cells are appended. It is only a
    // capacity, not a limit.
    body.reserve(40u << 20);
    body +=
        "<table:table table:name=\"Ledger\" table:style-name=\"ta1\">"
        "<table:table-column table:style-name=\"co1\" table:number-columns-repeated=\"20\" "
        "table:default-cell-style-name=\"Default\"/>"
        "<table:table-column table:style-name=\"co2\" table:number-columns-repeated=\"5\" "
        "table:default-cell-style-name=\"Default\"/>";
    for (int r = 0; r < kRows; ++r) {
        // Rows are numbered from 1, as in cell references, so the formulas of the first row read
        // [.B1]*[.C1].
        const std::string n = std::to_string(r + 1);
        body += "<table:table-row table:style-name=\"ro1\">";
        for (int c = 0; c < kCellsPerRow - 1; ++c) {
            // The 24 cells make four rounds of six: in each row 4 texts, 8 plain numbers, 4
            // formulas, 4 dates and 4 percentages.
            switch (c % 6) {
                case 0:
                    body +=
                        "<table:table-cell office:value-type=\"string\"><text:p>"
                        "Item " +
                        n + "</text:p></table:table-cell>";
                    break;
                case 1:
                case 2:
                    // The column index becomes the decimals, so numbers differ within a row: row 7
                    // has 7.1 and 7.2 in the first round, and 7.7 and 7.8 in the second.
                    body += "<table:table-cell office:value-type=\"float\" office:value=\"" + n + "." +
                            std::to_string(c) + "\"><text:p>" + n + "." + std::to_string(c) +
                            "</text:p></table:table-cell>";
                    break;
                case 3:
                    // The stored result is the same constant in each row. The calcext prefix used
                    // here is bound later, in the Fixture constructor.
                    body += "<table:table-cell table:style-name=\"ce1\" table:formula=\"of:=[.B" + n + "]*[.C" + n +
                            "]\" office:value-type=\"float\" office:value=\"42.5\" calcext:value-type=\"float\">"
                            "<text:p>42.50</text:p></table:table-cell>";
                    break;
                case 4:
                    body +=
                        "<table:table-cell table:style-name=\"ce2\" office:value-type=\"date\" "
                        "office:date-value=\"2024-02-29T10:30:00\"><text:p>"
                        "02/29/24 10:30</text:p></table:table-cell>";
                    break;
                default:
                    body +=
                        "<table:table-cell office:value-type=\"percentage\" office:value=\"0.25\">"
                        "<text:p>25%</text:p></table:table-cell>";
                    break;
            }
        }
        // Has neither a value type nor text, so the Python walk does not count it: 24 × 10,000
        // gives 240,000 cells.
        body += "<table:table-cell table:number-columns-repeated=\"3\"/></table:table-row>";
    }
    body += "</table:table>";
    return body;
}

// Holds the same content twice: as a string for the in-memory benchmarks and inside the package
// for BM_Read and the Python script.
struct Fixture {
    quillmere::testing::TempDir dir;
    std::string content;
    std::filesystem::path path;

    Fixture() {
        content = quillmere::testing::ods_content(kAutomatic, content_body());
        // The spreadsheet application's extra namespace, bound on the root.
        const std::string root = "<office:document-content";
        // Inserts directly after the element name, with a leading space so that the text becomes
        // an attribute of the root. The calcext attributes of the formula cells need this binding
        // to be well-formed under XML namespaces.
        content.insert(content.find(root) + root.size(),
                       " xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\"");
        // Written after the insertion, so the packaged content and the string are identical.
        path = dir.write("ledger.ods", quillmere::testing::ods({.styles = std::string(kStyles),
                                                                .content = content,
                                                                .manifest = quillmere::testing::ods_manifest()}));
    }
};

Fixture& fixture() {
    // Built on first use. Each benchmark takes the reference before its loop, which keeps
    // generation out of the measured time.
    static Fixture f;
    return f;
}

// The clock starts after the imports, so loading the modules is not charged to the library. A
// repeated cell counts as often as it is repeated, but only if it has a value type or text. The
// single output line of seconds and count is what odfpy_seconds() scans.
constexpr const char* kOdfpyWalk = R"(import sys, time
from odf.opendocument import load
from odf.namespaces import TABLENS, OFFICENS
from odf import teletype
start = time.perf_counter()
doc = load(sys.argv[1])
cells = 0
for table in doc.spreadsheet.childNodes:
    if table.qname != (TABLENS, 'table'): continue
    for row in table.childNodes:
        if row.qname != (TABLENS, 'table-row'): continue
        for c in row.childNodes:
            if c.qname != (TABLENS, 'table-cell'): continue
            n = int(c.attributes.get((TABLENS, 'number-columns-repeated'), 1))
            if c.attributes.get((OFFICENS, 'value-type')) or teletype.extractText(c):
                cells += n
print(time.perf_counter() - start, cells)
)";

// Seconds python3-odf takes to load the file and walk every cell of every
// table (repeats counted, text read), timed inside one python3 process;
// negative when it cannot run.
double odfpy_seconds(const Fixture& f) {
    namespace t = quillmere::testing;
    const auto script = f.dir.write("odfpy_walk.py", kOdfpyWalk);
    // Error output is discarded, so a missing interpreter or module shows up only as a non-zero
    // status.
    const auto run = t::runCommand("/usr/bin/python3 " + t::shellQuote(script.string()) + " " +
                                   t::shellQuote(f.path.string()) + " 2>/dev/null");
    double seconds = -1;
    unsigned long long cells = 0;
    // Both numbers must be present. The cell count is scanned to confirm the shape of the line and
    // is then dropped.
    if (run.status != 0 || std::sscanf(run.out.c_str(), "%lf %llu", &seconds, &cells) != 2) return -1;
    return seconds;
}

void BM_Read(benchmark::State& state) {
    Fixture& f = fixture();
    const auto work = testing::without_deadline(control::ScanControl("ods-bench"));
    // Summed by the benchmark itself, because the rate and the speedup below are computed from
    // plain seconds.
    double seconds = 0;
    std::uint64_t cells = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto m = xlsx::ods::read(f.path, work);
        // The clock stops before the result is checked, so error handling and the release of the
        // model stay out of this sum.
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!m.ok()) {
            state.SkipWithError(m.error().message.c_str());
            // Leaves before the counters are set and before the Python script is started.
            return;
        }
        cells = m->populated_cells;
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.content.size()));
    state.counters["content_MB"] = static_cast<double>(f.content.size()) / 1e6;
    // Decimal megabytes: 30,000,000 bytes read 10 times in 3 seconds give 100.
    state.counters["MB_per_s"] =
        static_cast<double>(f.content.size()) * static_cast<double>(state.iterations()) / seconds / 1e6;
    state.counters["cells"] = static_cast<double>(cells);
    // Mean seconds per read, to set against the single Python run. At 0.25 s here and 10 s there,
    // the speedup is 40.
    const double ours = seconds / static_cast<double>(state.iterations());
    const double theirs = odfpy_seconds(f);
    // A negative value means the script could not run. The two comparison counters are then left
    // out and the other results stand.
    if (theirs > 0) {
        state.counters["odfpy_s"] = theirs;
        state.counters["speedup"] = theirs / ours;
    }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

void BM_Content(benchmark::State& state) {
    Fixture& f = fixture();
    const auto work = testing::without_deadline(control::ScanControl("ods-bench"));
    for (auto _ : state) {
        // A new Styles object for each iteration, so no pass starts with entries left by the one
        // before.
        xlsx::ods::Styles styles;
        auto m = xlsx::ods::read_content(
            [&](xlsx::xml::HandlerRef handler) {
                // read_content supplies the handler and this callback supplies the text. Creating
                // the source inside the callback makes each call start at the first byte.
                xlsx::xml::SliceSource source(f.content);
                return xlsx::xml::parse_controlled_ref(source, f.content.size(), handler, work);
            },
            styles, work);
        if (!m.ok()) {
            state.SkipWithError(m.error().message.c_str());
            return;
        }
        benchmark::DoNotOptimize(m);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.content.size()));
}
BENCHMARK(BM_Content)->Unit(benchmark::kMillisecond);

void BM_TwoPasses(benchmark::State& state) {
    Fixture& f = fixture();
    const auto work = testing::without_deadline(control::ScanControl("ods-bench"));
    for (auto _ : state) {
        xlsx::ods::Styles styles;
        // kContentRoot points the styles handler at content.xml as its document, since the
        // automatic styles are stored there.
        xlsx::ods::StylesHandler automatic{styles, xlsx::ods::kContentRoot};
        auto first = xlsx::xml::parse_controlled(f.content, automatic, work);
        // Created after the styles pass, so the table's style names refer to entries that have
        // already been read.
        xlsx::ods::ContentHandler content(styles, work);
        auto second = xlsx::xml::parse_controlled(f.content, content, work);
        if (!first.ok() || !second.ok()) {
            state.SkipWithError("content pass failed");
            return;
        }
        // finish() consumes the handler and runs only after both passes succeeded. Its cost is
        // part of the measured time.
        benchmark::DoNotOptimize(std::move(content).finish());
    }
    // The text is parsed twice but counted once, so the rate is per document and can be set beside
    // that of BM_Content.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.content.size()));
}
BENCHMARK(BM_TwoPasses)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
