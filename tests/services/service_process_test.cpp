// The command service end to end through its C entry points, one process
// per scenario with a home of its own: this executable starts itself again
// with QUILLMERE_SCENARIO set, and that child runs the scenario on a real
// GLib main loop while a second thread sends the requests, as the desktop
// shell does. The child is also the scan worker its scans start, since its
// start-up calls the entry points first, as the shipping executable does.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/process.h"
#include "services/entry_points.h"
#include "services/replies.h"
#include "support/service_client.h"
#include "support/temp_dir.h"

// Tests in the parent start a child through run_child and judge it by its exit code and, where
// needed, by what it printed on standard output. In the child, main picks a scenario function by
// name; with_main_loop keeps the main thread in the GLib loop while a driver thread sends JSON
// commands and collects failed checks in a Child, whose result becomes the exit code. Two children
// of one test share only the files under their home, which is how the reopen scenario finds the
// scan of the process before it. Initialisation must succeed on the main thread before commands
// are served.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using quillmere::json::Value;

// ---------------------------------------------------------------- child side

struct Child {
    // Filled by the driver thread alone and read by the main thread only after the join, so it
    // needs no lock.
    std::vector<std::string> failures;

    // Records a failure and carries on, so one run can report several. A scenario that goes on to
    // dereference what it just checked has to return by itself first.
    void check(bool ok, const std::string& what) {
        if (!ok) failures.push_back(what);
    }
    // Writes the failures to standard error, which run_child leaves connected to the parent's own;
    // standard output is kept for the tagged lines the parent parses.
    int exit_code() const {
        for (const auto& f : failures) std::fprintf(stderr, "FAIL: %s\n", f.c_str());
        return failures.empty() ? 0 : 1;
    }
};

// One request from the calling (non-main) thread; its reply.
std::string request(const std::string& text) { return quillmere::testing::service_request(text); }

// Wraps the name and arguments as {"command":...,"args":{...}} and waits for the reply, which
// carries "value" on success or "error" on refusal. A reply that is not valid JSON comes back as a
// default Value. Call it from the driver thread: the main thread has to stay free to run the loop.
Value command(const std::string& name, const Value& args = Value::object()) {
    Value envelope = Value::object();
    envelope["command"] = name;
    envelope["args"] = args;
    auto parsed = quillmere::json::parse(request(quillmere::json::to_string(envelope)));
    return parsed ? std::move(parsed).value() : Value();
}

// Runs `fn` on the main thread (the GLib default context) and waits.
int on_main(std::function<int()> fn) { return quillmere::testing::on_main_thread(std::move(fn)); }

// Runs `driver` on a second thread while the main thread runs the loop.
int with_main_loop(const std::function<void(Child&)>& driver) {
    // Outlives the driver thread, which holds a reference to it, because the join comes before the
    // return.
    Child child;
    std::atomic<bool> finished{false};
    std::thread thread([&] {
        driver(child);
        // Set before the wakeup: the main thread may be blocked in an iteration with no event due,
        // and once woken it must find the flag already true. A wakeup that arrives between the
        // loop's test and its next iteration is not lost, since GLib then lets that iteration
        // return without blocking.
        finished = true;
        g_main_context_wakeup(nullptr);
    });
    while (!finished) g_main_context_iteration(nullptr, TRUE);
    thread.join();
    return child.exit_code();
}

// A missing member and one that is not a string both read as "", so a comparison with an expected
// text fails as a check instead of dereferencing null.
std::string text_of(const Value& v, std::string_view key) {
    const Value* member = v.get(key);
    return member && member->as_string() ? *member->as_string() : std::string();
}

// Other scenarios rest on these values: scenario_scan needs automaticReports for its report
// folder, and scenario_reopen expects pathOrder true and the concurrency passed here to return as
// the defaults.
Value settings(std::int64_t concurrency) {
    Value request = Value::object();
    request["includeZip"] = true;
    request["duplicates"] = false;
    request["automaticConcurrency"] = false;
    request["concurrency"] = concurrency;
    request["timeoutSeconds"] = 120;
    request["automaticReports"] = true;
    request["pathOrder"] = true;
    return request;
}

// Starts a scan of `source` into the default results folder; its id.
std::string start_scan(Child& c, const std::string& source, std::int64_t concurrency) {
    const Value open_list = [&] {
        Value list = Value::array();
        list.push_back(source);
        return list;
    }();
    // A named string, because the lambda on the main thread reads its c_str(); on_main waits, so
    // the text lives until the call is over.
    const std::string list = quillmere::json::to_string(open_list);
    c.check(on_main([&] { return quillmere_apple_open_paths(list.c_str()); }) == 0, "open_paths queues the folder");
    // The single open_paths call counts as one waiting batch. Taking it must bring the count back
    // to 0, which is checked after take_open_requests.
    c.check(quillmere_apple_pending_opens() == 1, "pending_opens while the batch waits");
    Value opened = command("take_open_requests");
    c.check(text_of(*opened.get("value"), "kind") == "folders", "take_open_requests: " + quillmere::json::to_string(opened));
    c.check(quillmere_apple_pending_opens() == 0, "pending_opens after the take");
    // The destination is the service's own answer, not a path built here, so the scan lands under
    // the child's private home; the parent checks that location afterwards.
    const std::string destination = text_of(command("results_folder"), "value");
    Value validate = Value::object();
    validate["source"] = source;
    validate["destination"] = destination;
    Value validated = command("validate_locations", validate);
    c.check(validated.get("value") && text_of(*validated.get("value"), "destination") == destination,
            "validate_locations: " + quillmere::json::to_string(validated));
    Value request = settings(concurrency);
    request["source"] = source;
    request["destination"] = destination;
    Value args = Value::object();
    args["request"] = request;
    Value started = command("start_scan", args);
    // An error reply has no "value", so the id stays empty and the check prints the whole reply.
    const std::string id = started.get("value") ? text_of(*started.get("value"), "scanId") : "";
    c.check(!id.empty(), "start_scan: " + quillmere::json::to_string(started));
    return id;
}

// Closes the workspace, as the window does when it closes: every open
// snapshot is released.
void close_workspace(Child& c) {
    const std::string reply = quillmere::json::to_string(command("close_workspace"));
    c.check(reply == R"({"value":null})", "close_workspace: " + reply);
}

// Polls scan_update to its terminal reply.
Value until_terminal(Child& c, const std::string& id) {
    Value args = Value::object();
    args["scanId"] = id;
    // Bounds the wait: 200000 polls with a 5 ms sleep each give at least 1000 seconds before the
    // scan is declared endless.
    for (int i = 0; i < 200000; ++i) {
        Value reply = command("scan_update", args);
        const Value* value = reply.get("value");
        // No "value" means the command itself was refused. A scan that failed still answers with a
        // "value", which holds an "error" member and counts as terminal below.
        if (!value) {
            c.check(false, "scan_update failed: " + quillmere::json::to_string(reply));
            return Value();
        }
        if (value->get("document") || value->get("error")) return *value;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c.check(false, "the scan never ended");
    return Value();
}

// Needs QUILLMERE_SCENARIO_SOURCE in the environment. The REPORTS and DOCUMENT lines it prints are
// read back by line_value in the parent, so the tags must match on both sides.
int scenario_scan() {
    return with_main_loop([](Child& c) {
        c.check(on_main([] { return quillmere_apple_production_initialize(); }) == 0, "initialisation");
        const std::string source = std::getenv("QUILLMERE_SCENARIO_SOURCE");
        const std::string id = start_scan(c, source, 3);
        Value terminal = until_terminal(c, id);
        const Value* document = terminal.get("document");
        c.check(document != nullptr, "terminal success form");
        // The driver's return ends the scenario; the failure recorded just above still makes the
        // exit code 1.
        if (!document) return;
        c.check(text_of(*document->get("info"), "state") == "completed", "completed");
        const Value* reports = document->get("reports");
        c.check(reports && text_of(*reports, "state") == "complete", "automatic reports");
        if (reports) std::printf("REPORTS %s\n", text_of(*reports, "path").c_str());
        std::printf("DOCUMENT %s\n", text_of(*document, "path").c_str());
        close_workspace(c);
    });
}

// Runs in the home where scenario_scan has already finished, and only there: it expects exactly
// one recent scan, so another scan in that home would fail it.
int scenario_reopen() {
    return with_main_loop([](Child& c) {
        c.check(on_main([] { return quillmere_apple_production_initialize(); }) == 0, "initialisation");
        Value intake = *command("intake_state").get("value");
        const Value* recents = intake.get("recents");
        c.check(recents && recents->size() == 1, "one recent scan after the restart");
        if (!recents || recents->size() != 1) return;
        c.check(text_of(*recents->at(0), "state") == "completed", "its saved state");
        // The 3 is the concurrency scenario_scan submitted in the earlier process; it can only
        // have come here through the saved settings.
        c.check(intake.get("defaults")->get("concurrency")->as_u64() == std::optional<std::uint64_t>(3),
                "the submitted settings are the defaults");
        c.check(intake.get("defaults")->get("pathOrder")->as_bool() == std::optional<bool>(true), "pathOrder kept");
        Value args = Value::object();
        args["path"] = text_of(*recents->at(0), "path");
        Value opened = command("open_scan", args);
        const Value* doc = opened.get("value");
        c.check(doc && text_of(*doc->get("info"), "scanId") == text_of(*recents->at(0), "scanId"),
                "open_scan by the recent path: " + quillmere::json::to_string(opened));
        close_workspace(c);
    });
}

// The cancel follows the start at once and must arrive while the scan still runs, or the final
// state would not be "cancelled". A concurrency of 1 and the parent's 3000 files keep the scan
// going long enough.
int scenario_cancel() {
    return with_main_loop([](Child& c) {
        c.check(on_main([] { return quillmere_apple_production_initialize(); }) == 0, "initialisation");
        const std::string id = start_scan(c, std::getenv("QUILLMERE_SCENARIO_SOURCE"), 1);
        c.check(quillmere::json::to_string(command("cancel_scan")) == R"({"value":null})", "cancel_scan");
        Value terminal = until_terminal(c, id);
        const Value* document = terminal.get("document");
        c.check(document && text_of(*document->get("info"), "state") == "cancelled",
                "the scan ends cancelled: " + quillmere::json::to_string(terminal));
        close_workspace(c);
    });
}

// The order of the steps matters: everything before the successful initialisation tests the
// uninitialised service. The direct calls run on the driver thread and so count as off the main
// thread, while those through on_main do not.
int scenario_entry_points() {
    return with_main_loop([](Child& c) {
        c.check(quillmere_apple_production_initialize() == 1, "initialisation off the main thread");
        c.check(quillmere_apple_open_paths("[\"/tmp\"]") == 1, "open_paths off the main thread");
        c.check(quillmere_apple_pending_opens() == 0, "nothing was queued");
        c.check(on_main([] { return quillmere_apple_open_paths(nullptr); }) == 1, "a null list");
        // Read straight after the call with no waiting, so the check also proves that the callback
        // ran before the request returned. The lambda captures nothing, as a C function pointer
        // requires, and reaches the string through the context argument.
        std::string refused;
        quillmere_apple_request(nullptr, &refused, [](void* context, const char* reply) {
            *static_cast<std::string*>(context) = reply;
        });
        c.check(refused == R"({"error":"The data could not be read because it is not in the correct format."})",
                "a null request is refused at once: " + refused);
        c.check(command("intake_state").get("error") != nullptr, "a request before initialisation");
        quillmere_apple_attach_window(nullptr);
        // Still answers 0 after the refused attempt on the driver thread, so a refused call does
        // not use up the one initialisation that the next line shows to be allowed.
        c.check(on_main([] { return quillmere_apple_production_initialize(); }) == 0, "initialisation");
        c.check(on_main([] { return quillmere_apple_production_initialize(); }) == 1, "a second initialisation");
        c.check(command("intake_state").get("value") != nullptr, "served after initialisation");
        close_workspace(c);
    });
}

// Here the refusal is the expected result: initialisation returning 1 passes the check, so the
// child exits 0 and the parent looks for 0.
int scenario_refused() {
    return with_main_loop([](Child& c) {
        c.check(on_main([] { return quillmere_apple_production_initialize(); }) == 1, "a QA start is refused");
    });
}

// ---------------------------------------------------------------- parent side

struct Outcome {
    // Stays -1 when the process could not be spawned, a value that neither an exit status nor a
    // signal result can give.
    int code = -1;
    std::string out;
};

// Runs this executable (or `program`) with `arguments`, the home folders of
// `home` and `extra` environment entries.
Outcome run_child(const fs::path& home, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extra, const std::string& program = "") {
    // The inherited entries are dropped, not just overridden, so that no second HOME or XDG entry
    // remains and no QUILLMERE_ variable of the caller's, such as a scenario name or a QA setting,
    // reaches the child unless `extra` names it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("QUILLMERE_", 0) == 0 ||
            entry.rfind("TMPDIR=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    // A temporary folder of the run's own, which must be empty again when
    // the child has gone.
    fs::create_directories(home / "tmp");
    env.push_back("TMPDIR=" + (home / "tmp").string());
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    for (const auto& e : extra) env.push_back(e);
    const std::string exe = program.empty() ? quillmere::platform::executable_path().value().string() : program;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Collected only once `env` is complete: a later push_back could move the strings and leave
    // these pointers dangling. The null pointer at the end marks where the list stops.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_fds[2];
    // Close-on-exec keeps both original descriptors out of the child; the copy that dup2 makes as
    // its standard output does not carry the flag and stays open.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The parent's write end is closed by now. While it was open, the read loop below would never
    // see the end of the output.
    Outcome outcome;
    if (rc != 0) {
        ::close(pipe_fds[0]);
        return outcome;
    }
    char buffer[4096];
    // Drains the pipe before waiting for the exit: a child with more output than the pipe holds
    // would block in its write, and waiting first would then hang both processes.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) outcome.out.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gets 128 plus the signal number, as shells report it: SIGKILL, 9,
    // gives 137.
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Looked at only after the child has been reaped. A leftover fails the test without ending it,
    // so the caller still gets the outcome.
    for (const auto& left : fs::directory_iterator(home / "tmp")) {
        ADD_FAILURE() << "left in the temporary folder: " << left.path().filename();
    }
    return outcome;
}

Outcome scenario(const fs::path& home, const std::string& name, std::vector<std::string> extra = {},
                 std::vector<std::string> arguments = {}) {
    extra.push_back("QUILLMERE_SCENARIO=" + name);
    return run_child(home, arguments, extra);
}

// The text after the first "tag " up to the line's end, or "" without the tag. For "REPORTS
// /r/x\n" the match is at 0 and the newline at 12, so it takes 12 - 0 - 7 - 1 = 4 characters from
// index 8: "/r/x". Without a newline, substr cuts the oversized count down to the rest of the
// text.
std::string line_value(const std::string& out, const std::string& tag) {
    const auto at = out.find(tag + " ");
    if (at == std::string::npos) return {};
    const auto end = out.find('\n', at);
    return out.substr(at + tag.size() + 1, end - at - tag.size() - 1);
}

// The rows of a report as Debian's Python reads them: "{file rows}
// {summary rows}\n{file paths sorted}".
std::string python_rows(const fs::path& csv) {
    EXPECT_TRUE(fs::exists("/usr/bin/python3")) << "python3 is required for this check";
    // Skips the header row, then sorts rows by their first column, "file" or "summary", and takes
    // the path from the fourth. The CSV path stands between single quotes for the shell, so it
    // must not contain one.
    const std::string command = "/usr/bin/python3 -c 'import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=\"\")));"
                                " f=[x for x in r[1:] if x[0]==\"file\"]; print(len(f), sum(x[0]==\"summary\" for x in r));"
                                " print(\",\".join(sorted(x[3] for x in f)))' '" +
                                csv.string() + "'";
    // If the command cannot be started the result is empty, which fails the caller's comparison.
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
    if (pipe) ::pclose(pipe);
    return out;
}

TEST(ServiceProcess, AScanFromFinderOpenToReportsAndOpenedAgainAfterARestart) {
    quillmere::testing::TempDir dir;
    dir.write("source/a.txt", "alpha beta gamma\n");
    dir.write("source/sub/b.csv", "x,y\n1,2\n");
    dir.write("source/sub/c.txt", "delta\n");
    const std::string source = "QUILLMERE_SCENARIO_SOURCE=" + (dir.path() / "source").string();
    // Both children get this same home; the second can reopen the scan only because the first left
    // its settings and document there.
    Outcome first = scenario(dir.path() / "home", "scan", {source});
    ASSERT_EQ(first.code, 0) << first.out;
    const fs::path reports = line_value(first.out, "REPORTS");
    ASSERT_FALSE(reports.empty()) << first.out;
    EXPECT_EQ(python_rows(reports / "results.csv"), "3 1\na.txt,sub/b.csv,sub/c.txt\n");
    EXPECT_TRUE(fs::exists(dir.path() / "home" / "config" / "quillmere" / "settings.json"));
    const fs::path document = line_value(first.out, "DOCUMENT");
    // Two levels up from the document is the results folder, so each scan's document sits in a
    // folder of its own directly under Results.
    EXPECT_EQ(document.parent_path().parent_path(), dir.path() / "home" / "data" / "Quillmere" / "Results");
    Outcome second = scenario(dir.path() / "home", "reopen");
    EXPECT_EQ(second.code, 0) << second.out;
}

TEST(ServiceProcess, ACancelledScanEndsCancelled) {
    quillmere::testing::TempDir dir;
    // Spreads 3000 small files over 30 folders of 100 each; file 31, for example, goes to
    // d1/f31.txt.
    for (int i = 0; i < 3000; ++i) dir.write("source/d" + std::to_string(i % 30) + "/f" + std::to_string(i) + ".txt", "x\n");
    Outcome run = scenario(dir.path() / "home", "cancel",
                           {"QUILLMERE_SCENARIO_SOURCE=" + (dir.path() / "source").string()});
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST(ServiceProcess, EntryPointThreadsAndNullTexts) {
    quillmere::testing::TempDir dir;
    Outcome run = scenario(dir.path() / "home", "entry");
    EXPECT_EQ(run.code, 0) << run.out;
}

TEST(ServiceProcess, QualityRunsAreRefused) {
    quillmere::testing::TempDir dir;
    EXPECT_EQ(scenario(dir.path() / "home", "refused", {}, {"--qa-check"}).code, 0) << "an argument";
    // The variable is set but empty, so its presence alone must be enough for the refusal.
    EXPECT_EQ(scenario(dir.path() / "home", "refused", {"QUILLMERE_APPLE_QA_RUN="}).code, 0) << "the environment";
    const char* shipped = QUILLMERE_TEST_EXE;
    ASSERT_TRUE(fs::is_regular_file(shipped)) << shipped;
    // The same command line is run again below without the variable and succeeds, which ties the
    // exit code 64 to the variable and not to the arguments.
    EXPECT_EQ(run_child(dir.path() / "home", {"--cli", "--help"}, {"QUILLMERE_APPLE_QA_X=1"}, shipped).code, 64);
    Outcome help = run_child(dir.path() / "home", {"--cli", "--help"}, {}, shipped);
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
}

}  // namespace

// The order of the steps matters. A scan worker started with this child's environment would also
// carry QUILLMERE_SCENARIO, so the worker entry point must be asked first or the worker would run
// the scenario again. A negative code from either entry point means the process was not started
// for it.
int main(int argc, char** argv) {
    // The start-up of the shipping executable: a scan worker of this
    // process's scans runs here, and "--cli" runs the command line.
    if (const int code = quillmere_apple_scan_worker_initialize(); code >= 0) return code;
    if (const int code = quillmere_apple_production_cli(); code >= 0) return code;
    // Looked up before GoogleTest sees the arguments, so a child runs its scenario and never the
    // test list, which would start children of its own.
    if (const char* name = std::getenv("QUILLMERE_SCENARIO")) {
        const std::map<std::string, int (*)()> scenarios = {{"scan", scenario_scan},
                                                           {"reopen", scenario_reopen},
                                                           {"cancel", scenario_cancel},
                                                           {"entry", scenario_entry_points},
                                                           {"refused", scenario_refused}};
        const auto found = scenarios.find(name);
        // An unknown name exits with 2, which tells a mistyped scenario apart from the 1 of a
        // failed check.
        return found == scenarios.end() ? 2 : found->second();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
