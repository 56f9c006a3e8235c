// The Office status snapshot over a large recovery root, beside `find` over
// the same root. The root holds 4,096 scratch folders (one with a journal
// whose owner is gone) and 60,000 other entries; the snapshot must answer
// "recoveryRequired" inside its 2-second deadline, at most three times
// find's time (it observes everything twice).
//
//   build/release/bench/bench_office_status
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "services/native_office.h"
#include "support/office_tree.h"

namespace {

using namespace quillmere;

struct Fixture {
    testing::OfficeTree tree;
    production::NativeOfficeLayoutService service;

    Fixture() {
        const pid_t gone = ::fork();
        if (gone == 0) ::_exit(0);
        ::waitpid(gone, nullptr, 0);
        for (int i = 0; i < 4096; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "quillmere-office-layout-%06d", i);
            const std::string scratch = tree.scratch(name);
            if (i == 2048) {
                tree.inputCopy(scratch, "docx", "PK input");
                tree.file(scratch + "/" + std::string(production::kJournalName),
                          *testing::wordJournal(scratch, testing::kRequestId, gone).bytes());
            }
        }
        for (int i = 0; i < 60000; ++i) tree.file(tree.root() + "/entry-" + std::to_string(i), "");
        service.recoveryRoot = tree.root();
        service.sharedOfficeApplicationSupport = tree.base();
    }
};

Fixture& fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void BM_OfficeStatus(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        const std::string snapshot = f.service.statusSnapshot();
        if (snapshot != R"({"canRecover":true,"state":"recoveryRequired","version":1})") {
            state.SkipWithError(snapshot.c_str());
            break;
        }
    }
}

void BM_Find(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string command = "find '" + f.tree.root() + "' -maxdepth 2 -name " +
                                std::string(production::kJournalName) + " >/dev/null";
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("find failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

}  // namespace

BENCHMARK(BM_OfficeStatus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Find)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
