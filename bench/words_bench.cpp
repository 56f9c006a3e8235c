// Word counting over a few MiB of text: plain ASCII prose, and mixed-script
// text (Latin with accents, Cyrillic, Greek, Hebrew, Arabic, Devanagari,
// Thai, Han, Kana, Hangul and emoji).
#include <benchmark/benchmark.h>

#include <string>

#include "control.h"
#include "words.h"
#include "support/stops.h"

namespace {

// Times one word-counting call over two in-memory texts of about 4 MiB, each built once from a
// repeated sample. Both benchmarks go through the same loop, so their bytes per second differ only
// by the text.
constexpr std::size_t kTextBytes = 4u << 20;

std::string repeat(const char* piece) {
    std::string text;
    // The last copy can run past 4 MiB; 512 spare bytes hold it without a reallocation, since both
    // samples are shorter than that.
    text.reserve(kTextBytes + 512);
    while (text.size() < kTextBytes) text += piece;
    return text;
}

const std::string& ascii_text() {
    static const std::string text = repeat(
        "The quick brown fox, it's said, jumps over 3.14 lazy dogs; e-mail me at foo_bar@example.com.\n"
        "Numbers like 1,000,000 and U.S.A. stay whole: (see section 4.2) -- \"quoted\" text\tand tabs.\n");
    return text;
}

const std::string& mixed_text() {
    static const std::string text = repeat(
        "Caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xe2\x80\x94 "
        "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xd0\xbc\xd0\xb8\xd1\x80! "
        "\xce\x9a\xce\xb1\xce\xbb\xce\xb7\xce\xbc\xce\xad\xcf\x81\xce\xb1 "
        "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 "
        "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 "
        "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5 "
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88 "
        "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd "
        "and some plain English words, 42 of them.\n");
    return text;
}

// The text arrives as a finished string, so building it falls outside the timed loop. The scan is
// declared before the work control made from it and so outlives it.
void run(benchmark::State& state, const std::string& text) {
    const quillmere::control::ScanControl scan("words-bench");
    const auto work = quillmere::testing::without_deadline(scan);
    for (auto _ : state) {
        auto words = quillmere::words::count(text, work);
        benchmark::DoNotOptimize(words);
    }
    // Bytes, not characters: the mixed text spends two to four bytes on each character outside
    // ASCII, so equal byte rates mean fewer characters per second there.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

void BM_WordsAscii(benchmark::State& state) { run(state, ascii_text()); }
void BM_WordsMixedScript(benchmark::State& state) { run(state, mixed_text()); }

BENCHMARK(BM_WordsAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WordsMixedScript)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
