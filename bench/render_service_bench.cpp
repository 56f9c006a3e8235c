// Whole native renders against a scripted Office that answers at once, so
// what is measured is the service's own work: admission, locks, journal
// writes (two syncs each), proofs, digests, capture, copy and clean-up.
//
//   bench_render_service --benchmark_filter=DocxRenders    renders per second of a small DOCX
//   bench_render_service --benchmark_filter=LargeInput     one render of a 64 MiB input copy
//                                                          beside sha256sum of the same file
//
// A Word render hashes its input copy four times (the input proof, the two
// observations around the export, the final re-hash); the large-input case
// reports the render's time as a multiple of one sha256sum run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/scripted_office.h"

namespace {

using namespace quillmere;

bool complete(const std::string& reply) { return reply.find("\"state\":\"complete\"") != std::string::npos; }

void DocxRenders(benchmark::State& state) {
    testing::RenderRig rig;
    for (auto _ : state) {
        state.PauseTiming();
        const auto request = rig.word();
        state.ResumeTiming();
        const std::string reply = rig.render(request);
        state.PauseTiming();
        if (!complete(reply)) state.SkipWithError(reply.c_str());
        std::filesystem::remove_all(request.scratch);  // the engine removes its scratch folder
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DocxRenders)->Unit(benchmark::kMillisecond)->UseRealTime();

void LargeInput(benchmark::State& state) {
    testing::RenderRig rig;
    std::string bytes(64ull << 20, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(bytes.data() + i, &x, 8);
    }
    double renderMs = 0, sumMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto request = rig.word("docx", bytes);
        const auto start = std::chrono::steady_clock::now();
        const auto sum = testing::runCommand("sha256sum " + testing::shellQuote(request.input));
        sumMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (sum.status != 0) state.SkipWithError("sha256sum failed");
        state.ResumeTiming();
        const auto began = std::chrono::steady_clock::now();
        const std::string reply = rig.render(request);
        renderMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
        state.PauseTiming();
        if (!complete(reply)) state.SkipWithError(reply.c_str());
        std::filesystem::remove_all(request.scratch);
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["render_ms"] = renderMs / n;
    state.counters["sha256sum_ms"] = sumMs / n;
    state.counters["render_per_sha256sum"] = renderMs / sumMs;  // at most 6
}
BENCHMARK(LargeInput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
