// Runs the real executable in its command-line mode for the command-line
// suites: standard input from a pipe (or a terminal), both outputs drained
// while it runs, the exit code; and the checks every run shares.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/inotify.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quillmere::cli::runner {

namespace fs = std::filesystem;

struct Ran {
    int code = -1;
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> args;  // after the executable
    fs::path cwd;
    std::string input;              // written to standard input
    bool keep_input_open = false;   // close standard input only after the exit
    bool close_output = false;      // standard output is a pipe nobody reads
    bool terminal_input = false;    // standard input is a pseudo-terminal
    fs::path output_file;           // standard output opened on this file instead
    std::vector<std::string> extra_env;
    std::string program;            // another copy of the executable to run
    // Started through /bin/sh, which execs it: these signals ignored when it
    // starts (as nohup and a shell's background jobs leave them), and files
    // it writes limited to this many bytes (RLIMIT_FSIZE, a multiple of
    // 512; no core file). SIGXFSZ, unless ignored here, then kills it at the
    // first write past the limit.
    std::vector<int> ignored_signals;
    std::uint64_t file_size_limit = 0;  // 0: no limit
};

// The shipping executable, as the build made it.
inline const char* exe() { return QUILLMERE_TEST_EXE; }

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A pseudo-terminal pair: the controlling side and the terminal itself.
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const char* name = ::ptsname(master);
        if (name != nullptr) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Terminal() {
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
};

// Starts the executable with the three standard streams given; -1 when it
// could not be started. An entry of `extra_env` replaces the inherited
// variable of the same name.
inline pid_t spawn_exe(const Launch& l, int input, int output, int error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    if (!l.output_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, l.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    }
    posix_spawn_file_actions_adddup2(&actions, error, 2);
    if (!l.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, l.cwd.c_str());
    const std::string program = l.program.empty() ? std::string(exe()) : l.program;
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), l.args.begin(), l.args.end());
    std::string spawned_program = program;
    if (!l.ignored_signals.empty() || l.file_size_limit != 0) {
        std::string script;
        for (int signal : l.ignored_signals) script += "trap '' " + std::to_string(signal) + "; ";
        if (l.file_size_limit != 0) script += "ulimit -c 0; ulimit -f " + std::to_string(l.file_size_limit / 512) + "; ";
        script += "exec \"$0\" \"$@\"";
        argv_text.insert(argv_text.begin(), {"/bin/sh", "-c", script});
        spawned_program = "/bin/sh";
    }
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const auto& extra : l.extra_env) replaced = replaced || extra.rfind(name, 0) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), l.extra_env.begin(), l.extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, spawned_program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    return spawned == 0 ? pid : -1;
}

// The exit code of a finished child: its own, or 128 + the signal.
inline int exit_code_of(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the executable to its end.
inline Ran run_exe(const Launch& l) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], errp[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(errp, O_CLOEXEC), 0);
    Terminal terminal;
    if (l.terminal_input) {
        EXPECT_GE(terminal.slave, 0) << "no pseudo-terminal";
    }
    // Without input the pipe is at its end before the child starts, so a
    // child that looks at its input finds that end wherever it looks.
    const bool closed_at_start = l.input.empty() && !l.keep_input_open;
    if (closed_at_start) ::close(in[1]);
    const pid_t pid = spawn_exe(l, l.terminal_input ? terminal.slave : in[0], out[1], errp[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(errp[1]);
    Ran ran;
    if (pid < 0) return ran;
    if (!l.output_file.empty()) {
        ::close(out[0]);
        out[0] = -1;
    }
    if (!l.input.empty()) {
        // A child that refuses before it reads its input may already be gone:
        // the write then meets a closed pipe, which is no failure of the test.
        const ssize_t wrote = ::write(in[1], l.input.data(), l.input.size());
        const bool gone = wrote < 0 && errno == EPIPE;
        EXPECT_TRUE(gone || wrote == ssize_t(l.input.size())) << "wrote " << wrote << " of " << l.input.size();
    }
    if (!l.keep_input_open && !closed_at_start) ::close(in[1]);
    const bool no_output = l.close_output || !l.output_file.empty();
    if (l.close_output) ::close(out[0]);

    std::array<pollfd, 2> fds = {pollfd{no_output ? -1 : out[0], POLLIN, 0}, pollfd{errp[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&ran.out, &ran.err};
    int open_streams = no_output ? 1 : 2;
    while (open_streams > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    ran.code = exit_code_of(pid);
    if (l.keep_input_open) ::close(in[1]);
    return ran;
}

// Reads `fd` to its end into `sink`, then closes it.
inline void collect(int fd, std::string& sink) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sink.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// The executable while a test acts on it: standard input a pipe held open
// until close_input, both outputs collected by threads of their own.
class Running {
public:
    explicit Running(const Launch& l) {
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], errp[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(errp, O_CLOEXEC), 0);
        pid_ = spawn_exe(l, in[0], out[1], errp[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(errp[1]);
        input_ = in[1];
        out_reader_ = std::thread([this, fd = out[0]] { collect(fd, ran_.out); });
        err_reader_ = std::thread([this, fd = errp[0]] { collect(fd, ran_.err); });
    }
    ~Running() {
        if (out_reader_.joinable()) (void)wait();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }
    void write_input(std::string_view text) {
        EXPECT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // Waits for the end: the exit code (128 + a signal) and both outputs.
    // Standard input is closed first unless `keep_input`, when it stays open
    // until the process has ended of its own accord.
    const Ran& wait(bool keep_input = false) {
        if (!keep_input) close_input();
        out_reader_.join();
        err_reader_.join();
        ran_.code = pid_ > 0 ? exit_code_of(pid_) : -1;
        close_input();
        return ran_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    Ran ran_;
    std::thread out_reader_;
    std::thread err_reader_;
};

// Waits until `folder` holds an entry whose name starts with `prefix`
// (made after the call or already there, even when it is gone again by
// the time it is seen), other than those `known`, and returns its path;
// empty when the process `pid` ends first. Woken by inotify and by the
// process's end, never by a timer.
inline fs::path await_entry(const fs::path& folder, std::string_view prefix, pid_t pid,
                            const std::vector<fs::path>& known = {}) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO), 0) << folder;
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(ended, 0);
    fs::path found;
    for (bool gone = false;;) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
            const bool seen = std::find(known.begin(), known.end(), e.path()) != known.end();
            if (!seen && e.path().filename().string().rfind(prefix, 0) == 0) found = e.path();
        }
        if (!found.empty() || gone) break;
        pollfd waits[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) continue;
        gone = waits[1].revents != 0;
        if (waits[0].revents != 0) {
            // An entry that came and went between two listings (a state
            // file's copy renamed at once) is known by its event.
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; n > 0 && at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                if (event->len > 0) {
                    const fs::path made = folder / event->name;
                    const bool seen = std::find(known.begin(), known.end(), made) != known.end();
                    if (!seen && std::string_view(event->name).rfind(prefix, 0) == 0) found = made;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            if (!found.empty()) break;
        }
    }
    ::close(watch);
    if (ended >= 0) ::close(ended);
    return found;
}

// The names in a folder, sorted (none when it is not there).
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline json::Value parse_line(const std::string& line) {
    auto v = json::parse(line);
    EXPECT_TRUE(v.ok()) << line;
    return v.ok() ? std::move(v).value() : json::Value();
}

inline std::string text_at(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->as_string() ? *m->as_string() : std::string();
}

// The one error line of a failed run.
inline void expect_error_line(const Ran& r, std::string_view code, std::string_view message) {
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    const json::Value line = parse_line(lines[0]);
    ASSERT_NE(line.get("cliSchemaVersion"), nullptr) << r.err;
    ASSERT_NE(line.get("error"), nullptr) << r.err;
    EXPECT_EQ(line.get("cliSchemaVersion")->as_u64(), 1u);
    EXPECT_EQ(text_at(*line.get("error"), "code"), code);
    if (!message.empty()) {
        EXPECT_EQ(text_at(*line.get("error"), "message"), message);
    }
}

// The one JSON document a successful run prints.
inline json::Value only_document(const Ran& r, int code = 0) {
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out;
    EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n');
    return lines.empty() ? json::Value() : parse_line(lines[0]);
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string file_sha256(const fs::path& path) { return sha256::hex_of(read_file(path)); }

// Runs a shell command line with /bin/sh; its standard output and status.
inline Ran shell(const std::string& command) {
    Ran ran;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ran;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.out.append(buffer, n);
    const int status = ::pclose(pipe);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

// Checks every schema the executable publishes with Draft202012Validator,
// then validates each (schema name, printed document) against its schema.
// Empty when everything passes, else what the validator said.
inline std::string validate(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& documents) {
    Launch l;
    l.args = {"--cli", "schema"};
    const Ran schemas = run_exe(l);
    if (schemas.code != 0) return "schema failed: " + schemas.err;
    const fs::path schemas_file = folder / "schemas.json";
    const fs::path documents_file = folder / "documents.jsonl";
    std::ofstream(schemas_file, std::ios::binary) << schemas.out;
    {
        std::ofstream out(documents_file, std::ios::binary);
        for (const auto& [name, document] : documents) {
            json::Value pair = json::Value::array();
            pair.push_back(name);
            pair.push_back(document);
            out << json::to_string(pair) << "\n";
        }
    }
    const std::string script =
        "import json, sys\n"
        "from jsonschema import Draft202012Validator as V\n"
        "schemas = json.load(open(sys.argv[1]))['schemas']\n"
        "for s in schemas.values(): V.check_schema(s)\n"
        "bad = []\n"
        "for line in open(sys.argv[2]):\n"
        "    name, doc = json.loads(line)\n"
        "    for e in V(schemas[name]).iter_errors(json.loads(doc)): bad.append(name + ': ' + e.message)\n"
        "print('\\n'.join(bad) if bad else 'valid')\n";
    const fs::path script_file = folder / "validate.py";
    std::ofstream(script_file, std::ios::binary) << script;
    const Ran checked =
        shell("/usr/bin/python3 " + script_file.string() + " " + schemas_file.string() + " " + documents_file.string() + " 2>&1");
    if (checked.code == 0 && checked.out == "valid\n") return {};
    return checked.out.empty() ? "validator failed" : checked.out;
}

// A suite whose runs start in a private folder holding a small source tree
// ("src": two equal text files, one in "sub", and a CSV file).
class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_regular_file(exe())) << exe() << " is missing: build quillmere-apple-shared-qa";
        tmp_.write("src/a.txt", "alpha beta\n");
        tmp_.write("src/b.csv", "a,b\n1,2\n");
        tmp_.write("src/sub/c.txt", "alpha beta\n");
    }
    // The executable with "--cli" and `words`, by default in the folder.
    Ran cli(std::vector<std::string> words, Launch l = {}) {
        words.insert(words.begin(), "--cli");
        l.args = std::move(words);
        if (l.cwd.empty()) l.cwd = tmp_.path();
        return run_exe(l);
    }
    const fs::path& dir() const { return tmp_.path(); }

    testing::TempDir tmp_;
};

}  // namespace quillmere::cli::runner
