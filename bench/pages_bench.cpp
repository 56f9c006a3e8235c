// Text-page capacity and the layout rule built on it.
//
// BM_Capacity / BM_Validate: the per-file cost of the profile (a handful of
// integer operations). BM_LayoutRows: rows of a few MiB of mixed-script text
// laid out on the default page by the capacity rule (one cell per character,
// tabs to the next stop, a line of w cells takes ceil(w / columns) rows).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "pages.h"

namespace {

using quillmere::pages::TextProfile;

std::string mixed_text(std::size_t bytes) {
    static const char* const kLines[] = {
        "The quick brown fox jumps over the lazy dog.\tTabbed column\n",
        "Zwölf Boxkämpfer jagen Viktor quer über den großen Sylter Deich.\n",
        "Съешь же ещё этих мягких французских булок, да выпей чаю.\n",
        "いろはにほへと ちりぬるを わかよたれそ つねならむ\n",
        "天地玄黄，宇宙洪荒。日月盈昃，辰宿列张。\n",
        "ข้าวมันไก่ อร่อยมาก\n",
        "\n",
        "A long line that keeps going to make the wrap rule do some work: lorem ipsum dolor sit amet, "
        "consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore et dolore magna aliqua.\n",
    };
    std::string out;
    out.reserve(bytes + 256);
    for (std::size_t i = 0; out.size() < bytes; ++i) out += kLines[i % (sizeof kLines / sizeof kLines[0])];
    return out;
}

std::uint64_t layout_rows(const std::string& text, const TextProfile& profile) {
    const auto [columns, rows_per_page] = profile.capacity();
    (void)rows_per_page;
    std::uint64_t rows = 0;
    std::uint64_t cells = 0;
    const auto finish_line = [&] {
        rows += profile.wrap ? (cells == 0 ? 1 : (cells + columns - 1) / columns) : 1;
        cells = 0;
    };
    for (unsigned char c : text) {
        if (c == '\n') {
            finish_line();
        } else if (c == '\t') {
            cells += profile.tab_width - cells % profile.tab_width;
        } else if ((c & 0xC0) != 0x80) {
            ++cells;  // one cell per code point (lead bytes only)
        }
    }
    if (cells > 0) finish_line();
    return rows;
}

void BM_Capacity(benchmark::State& state) {
    TextProfile profile;
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile);
        benchmark::DoNotOptimize(profile.capacity());
    }
}
BENCHMARK(BM_Capacity);

void BM_Validate(benchmark::State& state) {
    TextProfile profile;
    for (auto _ : state) {
        benchmark::DoNotOptimize(profile);
        benchmark::DoNotOptimize(profile.validate());
    }
}
BENCHMARK(BM_Validate);

void BM_LayoutRows(benchmark::State& state) {
    const std::string text = mixed_text(static_cast<std::size_t>(state.range(0)) << 20);
    TextProfile profile;
    for (auto _ : state) benchmark::DoNotOptimize(layout_rows(text, profile));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LayoutRows)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
