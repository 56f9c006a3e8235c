// The desktop shell's costs.
//
//   bench_shell --benchmark_filter=RoundTrip   page commands through the
//                                              request bridge over a scripted
//                                              library (fix-ups, envelope,
//                                              completion on its main thread,
//                                              reply parse and exact integers)
//   bench_shell --benchmark_filter=Start       one `--cli version` of the
//                                              executable (each scan worker's
//                                              start pays the same loading)
//                                              beside `qpdf --version`
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/request.h"
#include "shell/scripted_library.h"

extern char** environ;

namespace {

using namespace quillmere;

void BM_BridgeRoundTrip(benchmark::State& state) {
    testing::ScriptedLibrary lib;
    // Every request gets this same reply, so the library's own work stays small and constant.
    // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold.
    lib.script = [](const json::Value&) {
        return testing::Answer::reply(
            R"({"value":{"scanId":"s","progress":{"filesFound":9007199254740993,"phase":"parsing","activeWorkers":4}}})");
    };
    const shell::EntryPoints table = lib.table();
    auto args = json::parse(R"({"request":{"scanId":"s","query":{"duplicate":{"sizeBytes":"4096"},"limit":25}}})");
    for (auto _ : state) {
        auto reply = shell::bridge::request(table, "scan_update", *args);
        if (!reply) state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

// The environment variable wins when set; otherwise /build/bench/bench_shell leads to
// /build/quillmere-apple-shared-qa.
std::string executable() {
    if (const char* exe = std::getenv("QUILLMERE_TEST_EXE")) return exe;
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillmere-apple-shared-qa")
        .string();
}

// Returns the child's exit code, or -1 when it could not be spawned or did not exit normally, for
// example when a signal ended it. Callers accept only 0.
int spawn_quietly(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // The p variant searches PATH for a name without a slash, which is how "qpdf" is found; a path
    // with a slash is used as it stands.
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_StartCliVersion(benchmark::State& state) {
    const std::vector<std::string> argv{executable(), "--cli", "version"};
    for (auto _ : state) {
        if (spawn_quietly(argv) != 0) state.SkipWithError("--cli version failed");
    }
}
// Wall time is needed because the work happens in the child, while this thread mostly waits.
BENCHMARK(BM_StartCliVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StartQpdfVersion(benchmark::State& state) {
    const std::vector<std::string> argv{"qpdf", "--version"};
    for (auto _ : state) {
        if (spawn_quietly(argv) != 0) state.SkipWithError("qpdf --version failed");
    }
}
BENCHMARK(BM_StartQpdfVersion)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
