// The legacy Word body reader over generated documents: 8 MiB of main-story
// bytes in 1,000 pieces, one compressed (one byte a character) and one
// UTF-16, every paragraph with its own character and paragraph runs packed
// into full formatting pages. Throughput is of the main-story bytes. After
// the benchmarks the same files go through antiword, when installed, for
// comparison.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "control.h"
#include "doc.h"
#include "support/doc_writer.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"

namespace {

using namespace quillmere;

// One size for both documents: 8,388,608 characters at one byte each, or 4,194,304 at two.
constexpr std::size_t kStoryBytes = 8u << 20;
constexpr std::size_t kPieces = 1000;

const char* const kSentences[] = {
    "The transfer list records every box that left the records centre during the spring review. ",
    "Folders were counted twice, once at packing and once on arrival, and the totals agreed. ",
    "Each series keeps its original order; loose papers were sleeved and numbered in pencil. ",
};

control::WorkControl work() {
    control::ScanControl scan("bench");
    return control::WorkControl(scan, control::Duration::from_secs(3600));
}

// A document of paragraphs of about 200 bytes, in style 1, split into
// 1,000 pieces of equal size.
std::string document(bool compressed) {
    const std::size_t width = compressed ? 1 : 2;
    const std::size_t characters = kStoryBytes / width;
    std::u16string text;
    text.reserve(characters);
    std::vector<std::size_t> ends;  // characters up to each paragraph's end
    for (std::size_t i = 0; text.size() < characters; ++i) {
        std::string paragraph = "Item " + std::to_string(i) + ".\t" + kSentences[i % 3] + kSentences[(i + 1) % 3];
        // The paragraph ends in the sentence's trailing space, which becomes the paragraph mark,
        // so the length is unchanged.
        paragraph.back() = '\r';
        for (char c : paragraph) text.push_back(static_cast<char16_t>(c));
        ends.push_back(text.size());
    }
    // The loop stops at or past the target, so the text is cut to size. The cut may fall inside
    // the last paragraph, whose mark and recorded end are then set again; otherwise the runs below
    // would cover more characters than the text has.
    text.resize(characters);
    text.back() = u'\r';
    ends.back() = characters;

    testing::DocPlan plan;
    plan.pieces.clear();
    for (std::size_t p = 0; p < kPieces; ++p) {
        // Each piece starts where the one before ended, so rounding leaves no gap or overlap. In
        // the compressed document piece 0 is 0 to 8388 and piece 1 is 8388 to 16777, so sizes
        // differ by at most one.
        const std::size_t from = characters * p / kPieces;
        const std::size_t to = characters * (p + 1) / kPieces;
        const std::u16string_view part(text.data() + from, to - from);
        if (compressed) {
            // The generated text is plain ASCII, so narrowing each character to a byte loses
            // nothing.
            std::string bytes(part.begin(), part.end());
            // Odd pieces carry a non-zero second argument and even ones 0, so neighbouring pieces
            // differ.
            plan.pieces.push_back(testing::DocPiece::text(bytes, p % 2 ? (0x55 << 1) | (1 << 8) : 0));
        } else {
            plan.pieces.push_back(testing::DocPiece::utf16(part, p % 2 ? (0x55 << 1) | (1 << 8) : 0));
        }
    }
    plan.stylesheet.styles[1] = testing::DocStyle::paragraph(1, testing::sprm8(0x2461, 3), "", 0);
    const std::string character = testing::sprm16(0x4A43, 22) + testing::sprm8(0x0836, 0);
    // The length is given because the literal holds a NUL byte, which would otherwise end the
    // string after one byte.
    const std::string paragraph = std::string("\x01\x00", 2) + testing::sprm8(0x2403, 3);
    std::vector<testing::DocRun> chpx, papx;
    std::size_t previous = 0;
    for (std::size_t end : ends) {
        if (end <= previous) continue;
        // Run lengths are in bytes: a paragraph of 180 characters takes 180 when compressed and
        // 360 in UTF-16. Both lists therefore add up to kStoryBytes.
        chpx.push_back({(end - previous) * width, character});
        papx.push_back({(end - previous) * width, paragraph});
        previous = end;
    }
    plan.chpx = chpx;
    plan.papx = papx;
    return testing::build_doc(plan).file();
}

struct Files {
    testing::TempDir dir;
    std::filesystem::path compressed, utf16;
    Files() {
        compressed = dir.write("compressed.doc", document(true));
        utf16 = dir.write("utf16.doc", document(false));
    }
};

const Files& bench_files() {
    // Both documents are built on first use, before the timed loop, and main() later reuses them.
    static const Files files;
    return files;
}

void read_doc(benchmark::State& state, const std::filesystem::path& path) {
    const auto w = work();
    for (auto _ : state) {
        auto body = office::doc::read_body(path, w);
        if (!body) {
            state.SkipWithError(body.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(body);
    }
    // Both documents count the same bytes, so at equal throughput the UTF-16 one yields half the
    // characters per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStoryBytes));
}

void BM_DocCompressed(benchmark::State& state) { read_doc(state, bench_files().compressed); }
BENCHMARK(BM_DocCompressed)->Unit(benchmark::kMillisecond);

void BM_DocUtf16(benchmark::State& state) { read_doc(state, bench_files().utf16); }
BENCHMARK(BM_DocUtf16)->Unit(benchmark::kMillisecond);

using testing::time_tool;

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // If a filter ran no benchmark, the documents are built here.
    const Files& f = bench_files();
    std::printf("\nThe same files through antiword (one run each):\n");
    time_tool("antiword", "antiword '" + f.compressed.string() + "'");
    time_tool("antiword", "antiword '" + f.utf16.string() + "'");
    return 0;
}
