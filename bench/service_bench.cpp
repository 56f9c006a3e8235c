// The command service through its C entry points, as the desktop shell
// drives it: the process's main thread runs the GLib main loop, the
// benchmarks run on a second thread and send their requests from client
// threads, as the shell's request threads do. Settings and results go to a
// private home.
//
//   bench_service --benchmark_filter=ScanUpdate   100,000 scan_update requests through
//                                                 quillmere_apple_request from 8 client
//                                                 threads while a scan of 20,000 files runs;
//                                                 replies_per_second, and whether the scan
//                                                 still ran at the end (running_at_end)
//   bench_service --benchmark_filter=StartScan    a 5,000-file scan by start_scan (polled
//                                                 every 10 ms until its terminal reply,
//                                                 automatic reports on) and by
//                                                 `quillmere-apple-shared-qa --cli scan`
//                                                 (which writes its reports too), alternating;
//                                                 service_percent_of_cli
#include <benchmark/benchmark.h>
#include <glib.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "services/entry_points.h"
#include "support/service_client.h"
#include "support/temp_dir.h"

// Measures a scan service under two loads: rapid status polling during a scan, and whole scans
// timed against a child process scanning the same tree. Each benchmark builds its files under one
// shared temporary home, starts a scan through JSON requests and uses the returned id for polling.
// Control begins in main, where the order matters: the two entry points that may end the process
// come first, then the home directories, then initialisation, and only then the thread that runs
// the benchmarks. The main thread keeps iterating the GLib context until that thread sets a flag.
extern char** environ;

namespace {

using namespace quillmere;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Created on first use and never deleted, so the reference stays valid for every thread and
// through static destruction at exit.
testing::TempDir& home() {
    static testing::TempDir* const dir = new testing::TempDir();
    return *dir;
}

// `count` small text files, 100 per folder.
fs::path tree(const std::string& name, std::size_t count) {
    const fs::path root = home().path() / name;
    // An existing folder is returned without counting its files, so a name must always go with the
    // same count, as "large" does with 20,000 and "medium" with 5,000.
    if (fs::exists(root)) return root;
    for (std::size_t i = 0; i < count; ++i) {
        const fs::path folder = root / ("d" + std::to_string(i / 100));
        // A folder is made only when i starts a new hundred: file 250 goes into d2, which was
        // created at i = 200.
        if (i % 100 == 0) fs::create_directories(folder);
        std::ofstream(folder / ("f" + std::to_string(i) + ".txt")) << "file number " << i << " of the tree\n";
    }
    return root;
}

std::string request(const std::string& text) { return testing::service_request(text); }

// Unwraps the reply's "value" member. A reply that does not parse or has no value ends the whole
// process, so callers use the result without a check.
json::Value value_of(const std::string& reply) {
    auto parsed = json::parse(reply);
    if (!parsed || !parsed->get("value")) {
        std::fprintf(stderr, "request failed: %s\n", reply.c_str());
        std::abort();
    }
    return *parsed->get("value");
}

int on_main(std::function<int()> fn) { return testing::on_main_thread(std::move(fn)); }

// Admits `source` as an opened folder and starts a scan of it into the
// default results folder (its reports too when `reports`); the scan id.
std::string start_scan(const fs::path& source, bool automatic_concurrency, bool reports) {
    json::Value list = json::Value::array();
    list.push_back(source.string());
    const std::string text = json::to_string(list);
    // Benchmarks run on the runner thread, so this call is passed to the main thread. The source
    // must be opened and the open request taken before start_scan names it.
    if (on_main([&] { return quillmere_apple_open_paths(text.c_str()); }) != 0) std::abort();
    (void)value_of(request(R"({"command":"take_open_requests"})"));
    const std::string destination = *value_of(request(R"({"command":"results_folder"})")).as_string();
    json::Value settings = json::Value::object();
    settings["source"] = source.string();
    settings["destination"] = destination;
    settings["includeZip"] = true;
    settings["duplicates"] = false;
    settings["automaticConcurrency"] = automatic_concurrency;
    settings["concurrency"] = 1;
    settings["timeoutSeconds"] = 120;
    settings["automaticReports"] = reports;
    settings["pathOrder"] = false;
    json::Value envelope = json::Value::object();
    envelope["command"] = "start_scan";
    envelope["args"]["request"] = settings;
    return *value_of(request(json::to_string(envelope))).get("scanId")->as_string();
}

// Kept apart from sending so that a poll loop builds the text once and the JSON work stays out of
// each request.
std::string poll_text(const std::string& id) {
    json::Value envelope = json::Value::object();
    envelope["command"] = "scan_update";
    envelope["args"]["scanId"] = id;
    return json::to_string(envelope);
}

// An error ends a scan just as a document does, so waiting on this also stops for a scan that
// failed.
bool terminal(const json::Value& reply) { return reply.get("document") || reply.get("error"); }

// The first poll goes out at once and the sleep comes only between polls, so a measured end can
// lag the real one by about one interval.
void until_terminal(const std::string& id, std::chrono::milliseconds every) {
    const std::string poll = poll_text(id);
    while (!terminal(value_of(request(poll)))) std::this_thread::sleep_for(every);
}

void BM_ScanUpdateWhileScanning(benchmark::State& state) {
    constexpr int kRequests = 100000;
    constexpr int kClients = 8;
    const fs::path source = tree("large", 20000);
    for (auto _ : state) {
        const std::string id = start_scan(source, false, false);
        const std::string poll = poll_text(id);
        // Shared ticket counter: the clients draw 0 to 99,999 and send one request for each. Every
        // client then draws one ticket too many and stops, so the counter ends at 100,008 while
        // exactly 100,000 requests were sent.
        std::atomic<int> next{0};
        const auto began = Clock::now();
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&] {
                while (next.fetch_add(1) < kRequests) benchmark::DoNotOptimize(request(poll));
            });
        }
        for (auto& t : clients) t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        state.SetIterationTime(seconds);
        state.counters["replies_per_second"] = kRequests / seconds;
        // Polled after the time is taken, so it does not count in the rate. A 0 means the scan had
        // ended by now, and some of the timed polls may have met a finished scan.
        state.counters["running_at_end"] = terminal(value_of(request(poll))) ? 0 : 1;
        (void)request(R"({"command":"cancel_scan"})");
        // Cancelling only asks for the stop; waiting for the terminal reply keeps this scan from
        // running on into the next benchmark.
        until_terminal(id, std::chrono::milliseconds(10));
    }
}
BENCHMARK(BM_ScanUpdateWhileScanning)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

double cli_scan(const fs::path& source, const fs::path& output) {
    // Two levels up from this binary: /build/bench/bench_service gives
    // /build/quillmere-apple-shared-qa.
    const std::string exe = (platform::executable_path().value().parent_path().parent_path() /
                             "quillmere-apple-shared-qa").string();
    std::vector<std::string> words = {exe, "--cli", "scan", source.string(), "--output", output.string()};
    // These pointers lead into the strings of words, which must stay unchanged until the spawn.
    // The closing null marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Read before the spawn, so process start-up counts as part of the command line's time.
    const auto began = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

void BM_StartScanAgainstCommandLine(benchmark::State& state) {
    const fs::path source = tree("medium", 5000);
    double service_ms = 0;
    double cli_ms = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto began = Clock::now();
        until_terminal(start_scan(source, true, true), std::chrono::milliseconds(10));
        service_ms += std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        // The run number gives each scan its own output, cli-0.quillmere to cli-5.quillmere. The
        // service time was added before this call, so neither side's time includes the other's.
        cli_ms += cli_scan(source, home().path() / ("cli-" + std::to_string(runs) + ".quillmere"));
        ++runs;
    }
    state.counters["service_ms"] = service_ms / runs;
    state.counters["cli_ms"] = cli_ms / runs;
    // A ratio of summed times: 1,200 ms against 1,500 ms gives 80, and below 100 the service was
    // faster.
    state.counters["service_percent_of_cli"] = 100.0 * service_ms / cli_ms;
}
BENCHMARK(BM_StartScanAgainstCommandLine)->Iterations(6)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Zero or more is an exit code and ends the process here; a negative value lets start-up go
    // on. The next call follows the same rule.
    if (const int code = quillmere_apple_scan_worker_initialize(); code >= 0) return code;
    if (const int code = quillmere_apple_production_cli(); code >= 0) return code;
    ::setenv("XDG_CONFIG_HOME", (home().path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home().path() / "data").c_str(), 1);
    // Must follow the two setenv calls, so that paths taken from those variables lie in the
    // private home. They also precede the runner thread because setenv must not race with other
    // threads reading the environment.
    if (quillmere_apple_production_initialize() != 0) return 1;
    benchmark::Initialize(&argc, argv);
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        finished = true;
        // The flag is set before this wakeup. In the other order the main thread could wake, still
        // read false and block again for good. A wakeup that arrives before the main thread blocks
        // makes its next iteration return at once.
        g_main_context_wakeup(nullptr);
    });
    while (!finished) g_main_context_iteration(nullptr, TRUE);
    runner.join();
    return 0;
}
