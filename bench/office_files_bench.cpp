// The file work of a native render around its exported PDF, beside the
// system tools doing the same reads and writes, in one run:
//
//   bench_office_files --benchmark_filter='Sha256sum|Capture'   capture vs sha256sum of a 256 MiB export
//   bench_office_files --benchmark_filter='CpSyncSha|Copy'      copy vs cp + sync + two sha256sum
//   bench_office_files --benchmark_filter=Journal               durable journal writes per second
//
// The capture runs under the render's 2-second capture control, so a
// capture slower than its deadline is reported as an error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/clock.h"
#include "services/office_admission.h"
#include "services/office_export.h"
#include "support/office_tree.h"

namespace {

using namespace quillmere;
using namespace quillmere::production;

// A whole number of the 1 MiB chunks written below (256 of them), so the file comes out at exactly
// this size.
constexpr std::uint64_t kExportBytes = 256ull << 20;

// A tree with a 256 MiB PDF-like file kept beside the export folder.
struct Setup {
    // Has to stay the first member: the initializers of `scratch` and `stash` call it, and members
    // are initialized in declaration order.
    testing::OfficeTree tree;
    std::string scratch = tree.scratch();
    std::string stash = tree.folder(tree.installation() + "/stash") + "/export.pdf";
    std::string exported;
    // Becomes true only at the end of the constructor. An early return leaves it false, and the
    // benchmarks that use this object check it before touching the file.
    bool ok = false;

    Setup() {
        const int fd = ::open(stash.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return;
        std::string chunk(1 << 20, '\0');
        // State of a xorshift generator. It must not start at zero, because shifting and xoring
        // zero gives zero forever. The fixed start makes the file identical in every run.
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t written = 0; written < kExportBytes; written += chunk.size()) {
            // Each step fills 8 bytes, and 1,048,576 divides evenly by 8, so the last memcpy ends
            // exactly at the chunk's end. `x` carries on from chunk to chunk, so the chunks
            // differ.
            for (std::size_t i = 0; i < chunk.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(chunk.data() + i, &x, 8);
            }
            // Puts the PDF header over the first nine bytes of the file only; the next round
            // refills the whole chunk.
            if (written == 0) std::memcpy(chunk.data(), "%PDF-1.7\n", 9);
            // A short write counts as a failure too, since the file would not have the size the
            // benchmarks assume.
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) return;
        }
        ::fsync(fd);
        ::close(fd);
        // Built from the same request id that exportWithFile() passes to create(), so the moved
        // file carries the name belonging to that export.
        exported = tree.installation() + "/Word Exports/" + NativeExcelExport::fileName(testing::kRequestId);
        ok = true;
    }

    // A fresh export object with the stashed file moved in, as Office leaves it.
    std::unique_ptr<NativeExcelExport> exportWithFile() {
        // The export object is made first and the file arrives afterwards, the order in which a
        // real export happens.
        auto made = NativeExcelExport::create(tree.root(), testing::kRequestId, NativeOfficeApplication::word, false);
        if (!made) return nullptr;
        ::chmod(stash.c_str(), 0644);
        // A rename moves the 256 MiB without copying them, but works only within one file system;
        // both paths lie below the tree's installation folder.
        if (::rename(stash.c_str(), exported.c_str()) != 0) return nullptr;
        return std::move(made).value();
    }
    // Has to follow each successful exportWithFile(). Otherwise the stash path stays empty, and
    // both the next move and the shell commands that read it fail.
    void putBack() { ::rename(exported.c_str(), stash.c_str()); }
};

// One instance for the whole process, so the 256 MiB are generated once, by whichever benchmark
// asks first.
Setup& setup() {
    static Setup s;
    return s;
}

// The deadline is fixed when this function is called; each call of the returned function
// recomputes what is left. After 1,500 ms it reports running with 500. The cast drops fractions,
// so with half a millisecond left it already reports the deadline as expired.
NativeOfficeControl captureControl() {
    const auto deadline = clock::now() + std::chrono::seconds(2);
    return [deadline] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return NativeOfficeControlState::deadlineExpired();
        return NativeOfficeControlState::running(static_cast<std::uint64_t>(left));
    };
}

// The measured time includes starting the shell and the tool. Any non-zero status marks the run as
// failed.
void shell(benchmark::State& state, const std::string& command) {
    if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_Sha256sum(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) shell(state, "sha256sum " + testing::shellQuote(s.stash) + " >/dev/null");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
// Real time is needed because the work happens in a child process, whose processor time is not
// part of this thread's.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Capture(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        // Creating the export and moving the file in are not timed; only the capture is.
        state.PauseTiming();
        auto e = s.exportWithFile();
        if (!e) return state.SkipWithError("export folder");
        state.ResumeTiming();
        // The control is created in the call itself, so the preparation above uses up none of its
        // two seconds.
        auto proof = e->captureArtifact(captureControl());
        state.PauseTiming();
        if (!proof) state.SkipWithError(proof.error().reason.c_str());
        // The export object is released before its file is moved away.
        e.reset();
        s.putBack();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CpSyncSha(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    const std::string source = testing::shellQuote(s.stash);
    const std::string copy = testing::shellQuote(s.scratch + "/cp.pdf");
    for (auto _ : state) {
        // `&&` stops at the first failing tool, so a failed copy is reported and not hidden by a
        // later success.
        shell(state, "cp " + source + " " + copy + " && sync " + copy + " && sha256sum " + copy + " " + source +
                         " >/dev/null");
        state.PauseTiming();
        ::unlink((s.scratch + "/cp.pdf").c_str());
        state.ResumeTiming();
    }
    // The export counts once per round although it is read several times, which keeps the rate
    // comparable with BM_Copy.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
BENCHMARK(BM_CpSyncSha)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Copy(benchmark::State& state) {
    auto& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    auto e = s.exportWithFile();
    if (!e) return state.SkipWithError("export folder");
    // The export is captured once, before the loop, and all the copies are made from it. The
    // failure path moves the file back so that later benchmarks still find it.
    if (auto proof = e->captureArtifact(testing::runningControl()); !proof) {
        s.putBack();
        return state.SkipWithError(proof.error().reason.c_str());
    }
    const std::string rendered = s.scratch + "/Rendered.pdf";
    for (auto _ : state) {
        auto copied = e->copyCompletedExport(rendered, kExportBytes, testing::runningControl());
        // Deleting the copy is not timed, and it lets each round write to a path that does not
        // exist yet.
        state.PauseTiming();
        if (!copied) state.SkipWithError(copied.error().reason.c_str());
        ::unlink(rendered.c_str());
        state.ResumeTiming();
    }
    e.reset();
    s.putBack();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kExportBytes));
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Uses a small tree of its own and does not need the 256 MiB file. Each round writes the same
// journal path again.
void BM_JournalWrite(benchmark::State& state) {
    testing::OfficeTree tree;
    const std::string scratch = tree.scratch();
    const NativeOfficeJournalContent c = testing::wordJournal(scratch);
    const std::string journal = scratch + "/NativeOffice-recovery.json";
    for (auto _ : state) {
        // Serializing the journal is inside the timing, together with writing it.
        auto bytes = c.bytes();
        auto written = NativeOfficeLayoutService::writePrivateJournal(*bytes, journal);
        if (!written) state.SkipWithError(written.error().reason.c_str());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_JournalWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
