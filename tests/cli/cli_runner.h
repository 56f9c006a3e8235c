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

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
    std::vector<std::string> extra_env;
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, l.terminal_input ? terminal.slave : in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errp[1], 2);
    if (!l.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, l.cwd.c_str());
    std::vector<std::string> argv_text = {exe()};
    argv_text.insert(argv_text.end(), l.args.begin(), l.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), l.extra_env.begin(), l.extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, exe(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(errp[1]);
    Ran ran;
    EXPECT_EQ(spawned, 0);
    if (spawned != 0) return ran;
    if (!l.input.empty()) {
        // A child that refuses before it reads its input may already be gone:
        // the write then meets a closed pipe, which is no failure of the test.
        const ssize_t wrote = ::write(in[1], l.input.data(), l.input.size());
        const bool gone = wrote < 0 && errno == EPIPE;
        EXPECT_TRUE(gone || wrote == ssize_t(l.input.size())) << "wrote " << wrote << " of " << l.input.size();
    }
    if (!l.keep_input_open) ::close(in[1]);
    if (l.close_output) ::close(out[0]);

    std::array<pollfd, 2> fds = {pollfd{l.close_output ? -1 : out[0], POLLIN, 0}, pollfd{errp[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks = {&ran.out, &ran.err};
    int open_streams = l.close_output ? 1 : 2;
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
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (l.keep_input_open) ::close(in[1]);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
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
