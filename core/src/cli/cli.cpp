// The command-line mode: entry, output, the scan command and its controls.
#include "cli/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/paths.h"
#include "base/scratch.h"
#include "base/version.h"
#include "platform/process.h"
#include "saved/export.h"
#include "saved/import.h"
#include "saved/recovery.h"
#include "saved/revisions.h"
#include "saved/scan_sink.h"

extern char** environ;

namespace quillmere::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQaPrefix = "QUILLMERE_APPLE_QA_";
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr auto kHeartbeatInterval = std::chrono::milliseconds(200);

// ---------------------------------------------------------------- output

std::mutex& stdout_lock() {
    static std::mutex* m = new std::mutex;  // outlives every thread
    return *m;
}

// Whatever is written there: a result that cannot be written names the
// stream (the saved files it reports on stay as they are).
Result<void, Error> write_stdout_text(std::string_view text) {
    std::lock_guard lock(stdout_lock());
    auto written = files::write_all(STDOUT_FILENO, text);
    if (!written) return err(Error::operation(std::string(msg::kStdoutRole) + written.error().text()));
    return {};
}

Result<void, Error> write_stdout(std::string line) {
    line.push_back('\n');
    return write_stdout_text(line);
}

// ---------------------------------------------------------------- waking

class Waker {
public:
    void wake() {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }
    void park(std::chrono::milliseconds at_most) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, at_most, [&] { return woken_; });
        woken_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
};

Waker& waker() {
    static Waker* w = new Waker;  // reached by threads that live until exit
    return *w;
}

// ---------------------------------------------------------------- interrupts

// The stop signals (SIGINT, SIGTERM, SIGHUP) do one thing in their handler:
// count the signal and put one byte into a pipe. The handler thread reads it
// and stops the command that runs: it cancels the control the command
// targeted last (a control targeted after a signal of the same command is
// cancelled at once), or, for a command with nothing of its own to clean up,
// ends the process with 130. A second pipe stays readable from the first
// signal of a command on, for waits outside any control (the retry
// password). A command sees only the signals counted since it began.
//
// A stop signal that is ignored when the handlers are installed (at the
// start, before anything else could change it: nohup, a shell's background
// job) stays ignored.
class Interrupts {
public:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

    Result<void, Error> install() {
        std::lock_guard lock(mutex_);
        if (installed_) return {};
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return err(Error::operation(io::os_text(errno)));
        int notes[2];
        if (::pipe2(notes, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int e = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return err(Error::operation(io::os_text(e)));
        }
        // A full pipe already holds a wake-up; the handler never blocks.
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        write_end_.store(fds[1]);
        notice_read_ = notes[0];
        notice_write_ = notes[1];
        try {
            std::thread([this, read_end = fds[0]] { loop(read_end); }).detach();
        } catch (const std::system_error& e) {
            ::close(fds[0]);
            ::close(fds[1]);
            write_end_.store(-1);
            return err(Error::operation(io::os_text(e.code().value())));
        }
        struct sigaction action {};
        action.sa_handler = &Interrupts::on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
            if (platform::signal_ignored(kSignals[i])) continue;
            if (::sigaction(kSignals[i], &action, nullptr) != 0) return err(Error::operation(io::os_text(errno)));
            taken_[i].store(true);
        }
        installed_ = true;
        return {};
    }

    // A new command: no signal seen, nothing targeted, the cancel path.
    void begin() {
        std::lock_guard lock(mutex_);
        seen_before_.store(raised_.load());
        exit_on_signal_ = false;
        current_.reset();
        char drained[64];
        while (notice_read_ >= 0 && ::read(notice_read_, drained, sizeof drained) > 0) {
        }
    }

    void target(const control::ScanControl& control) {
        std::lock_guard lock(mutex_);
        current_ = control;
        if (raised()) control.cancel();
    }

    // The rest of the command cannot be stopped midway and leaves nothing
    // private behind: a signal ends the process with 130.
    void exit_on_signal() {
        std::lock_guard lock(mutex_);
        exit_on_signal_ = true;
        if (raised()) ::_exit(kExitCancelled);
    }

    // True from the moment a stop signal is sent to this process during this
    // command: one still pending, or one whose handler has run, before the
    // handler thread has taken it. A wait that ends at the same time
    // (standard input closed with the terminal) thus still ends as a stop.
    bool signalled() const {
        if (raised()) return true;
        sigset_t pending;
        if (::sigpending(&pending) == 0) {
            for (std::size_t i = 0; i < std::size(kSignals); ++i) {
                if (taken_[i].load() && ::sigismember(&pending, kSignals[i]) == 1) return true;
            }
        }
        return false;
    }

    // Readable once a signal of this command has come; -1 before install.
    int notice() const {
        std::lock_guard lock(mutex_);
        return notice_read_;
    }

    static Interrupts& get() {
        static Interrupts* i = new Interrupts;  // the handler thread keeps using it
        return *i;
    }

private:
    static void on_signal(int) {
        const int saved = errno;
        get().raised_.fetch_add(1);
        const int fd = get().write_end_.load();
        const char byte = 1;
        if (fd >= 0) (void)!::write(fd, &byte, 1);
        errno = saved;
    }

    // A signal's handler has run since the command began.
    bool raised() const { return raised_.load() != seen_before_.load(); }

    void loop(int read_end) {
        char buffer[64];
        for (;;) {
            const ssize_t n = ::read(read_end, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            {
                std::lock_guard lock(mutex_);
                // Bytes of signals that came before this command are spent.
                if (!raised()) continue;
                if (exit_on_signal_) ::_exit(kExitCancelled);
                if (current_) current_->cancel();
                const char byte = 1;
                (void)!::write(notice_write_, &byte, 1);
            }
            waker().wake();
        }
    }

    mutable std::mutex mutex_;
    bool installed_ = false;
    std::atomic<bool> taken_[std::size(kSignals)] = {};  // a handler of ours is installed
    bool exit_on_signal_ = false;
    // Signals whose handler has run, counted by the handler itself, and the
    // count when this command began.
    std::atomic<std::uint64_t> raised_{0};
    std::atomic<std::uint64_t> seen_before_{0};
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    std::atomic<int> write_end_{-1};
    int notice_read_ = -1;
    int notice_write_ = -1;
    std::optional<control::ScanControl> current_;
};

void start_control_reader(const control::ScanControl& control) {
    // What standard input already holds is taken before the work begins, so
    // an input already at its end (or a cancel line already written) stops
    // the command before it has done anything. An input that keeps coming is
    // left to the reader thread after the first bytes.
    constexpr std::size_t kTakenAtOnce = 4096;
    ControlLine line;
    char byte = 0;
    for (std::size_t taken = 0; taken < kTakenAtOnce;) {
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || line.feed(byte)) {
            control.cancel();
            return;
        }
        ++taken;
    }
    std::thread([control, line]() mutable {
        char next = 0;
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, &next, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || line.feed(next)) break;  // end of input and read errors cancel too
        }
        control.cancel();
        waker().wake();
    }).detach();
}

// ---------------------------------------------------------------- scan helpers

int exit_code_for(scan::ScanStatus status) {
    switch (status.value()) {
        case scan::ScanStatus::Complete: return kExitComplete;
        case scan::ScanStatus::Partial: return kExitPartial;
        case scan::ScanStatus::Cancelled: return kExitCancelled;
        case scan::ScanStatus::Failed: return kExitFailed;
    }
    return kExitFailed;
}

Result<void, std::string> write_line(files::Fd* jsonl, std::string_view line) {
    if (jsonl == nullptr) return {};
    auto written = files::write_all(jsonl->get(), line);
    if (!written) return err(std::string(saved::role::kOutput) + written.error().text());
    return {};
}

Result<void, std::string> write_jsonl(files::Fd* jsonl, const json::Value& value) {
    if (jsonl == nullptr) return {};
    std::string line = json::to_string(value);
    line.push_back('\n');
    return write_line(jsonl, line);
}

// The saved scan's own failures (a full disk) name the output they are
// about, as the results file's do.
std::string output_text(const saved::Error& error) {
    if (error.subject == saved::Subject::None && saved::system_text(error))
        return std::string(saved::role::kOutput) + error.message;
    return described(error);
}

bool is_document_destination(const std::string& destination) {
    return paths::has_extension(destination, "quillmere");
}

Result<int, Error> version(const args::Invocation& inv) {
    if (inv.version && !inv.json) {
        QM_TRY_VOID(print_line(std::string("quillmere ") + engine_version() + " (CLI contract " +
                               std::to_string(kCliSchemaVersion) + ")"));
    } else {
        json::Value v = json::Value::object();
        v["cliSchemaVersion"] = kCliSchemaVersion;
        v["engineVersion"] = engine_version();
        QM_TRY_VOID(print(v));
    }
    return kExitComplete;
}

Result<int, Error> schema(const std::optional<std::string>& name) {
    auto argument = [](args::ArgumentError e) { return Error::argument(std::move(e.message)); };
    if (!name) {
        json::Value all = json::Value::object();
        for (std::string_view n : args::schema_names()) {
            auto doc = args::schema(n);
            if (!doc) return err(argument(std::move(doc).error()));
            all[n] = std::move(doc).value();
        }
        json::Value out = json::Value::object();
        out["cliSchemaVersion"] = kCliSchemaVersion;
        out["schemas"] = std::move(all);
        QM_TRY_VOID(print(out));
        return kExitComplete;
    }
    if (!encoding::valid_utf8(*name)) return err(Error::operation(std::string(msg::kSchemaUtf8)));
    auto doc = args::schema(*name);
    if (!doc) return err(argument(std::move(doc).error()));
    QM_TRY_VOID(print(doc.value()));
    return kExitComplete;
}

// import and recover: a new document from SOURCE, on the calling thread. A
// stop before the destination appears leaves nothing there; a later one
// leaves it as the command's own failure does, a saved scan still "running"
// that can be recovered in turn.
Result<int, Error> derive(const args::Invocation& inv) {
    const fs::path source(*inv.source);
    const fs::path output(*inv.output);
    const control::ScanControl control;
    if (inv.command == "recover") {
        if (auto refused = temp_folder_refused(false)) return err(std::move(*refused));
    }
    QM_TRY_VOID(install_controls(control, false));
    auto info = inv.command == "import" ? saved::import::import_journal_controlled(source, output, control)
                                        : saved::import::recover_controlled(source, output, control);
    if (!info && control.is_cancelled()) return kExitCancelled;
    if (!info) return err(Error::operation(described(info.error())));
    QM_TRY_VOID(print(info.value()));
    return kExitComplete;
}

Result<int, Error> dispatch(const args::Invocation& inv) {
    const std::string& name = inv.command;
    // Commands that answer at once have nothing of their own to remove: a
    // stop signal ends them with 130 where they are.
    const bool at_once = inv.help || name == "version" || name == "capabilities" || name == "schema";
    if (at_once) exit_on_signal();
    if (inv.help) {
        QM_TRY_VOID(args::help(name.empty() ? std::nullopt : std::optional<std::string_view>(name), inv.json));
        return kExitComplete;
    }
    if (name == "version") return version(inv);
    if (name == "scan") return scan(*inv.source, *inv.output, inv.scan_options, inv.controls);
    if (name == "export") return export_(*inv.source, *inv.output, inv.path_order, inv.controls);
    if (name == "import" || name == "recover") return derive(inv);
    if (name == "correct" || name == "undo") return correct_saved(inv);
    if (name == "retry") return retry_saved(inv);
    if (name == "capabilities") {
        QM_TRY_VOID(print(capabilities()));
        return kExitComplete;
    }
    if (name == "schema") return schema(inv.source);
    return read_saved(inv);
}

}  // namespace

// ---------------------------------------------------------------- entry

std::string described(const saved::Error& error) {
    if (saved::unsound_scan_text(error)) return saved::shown_text(error);
    if (error.subject == saved::Subject::TempFolder && !error.path.empty())
        return saved::temp_folder_text(error.path, error.message);
    return std::string(saved::role_text(error.subject)) + error.message;
}

std::optional<Error> temp_folder_refused(bool utf8) {
    auto refused = scan::temp_folder_refusal(utf8);
    if (!refused) return std::nullopt;
    return Error::operation(refused->text());
}

std::string_view code_text(ErrorCode code) {
    return code == ErrorCode::InvalidArgument ? "invalidArgument" : "operationFailed";
}

int run(const std::vector<std::string>& arguments) {
    // A write past a file-size limit (ulimit -f, a quota some batch systems
    // set) then fails with EFBIG and takes the command's own error path, as
    // a full disk does, instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    try {
        // The stop signals take the cancel path from before anything is made.
        begin_command();
        if (auto installed = Interrupts::get().install(); !installed) {
            write_error_line(installed.error());
            return kExitFailed;
        }
        auto parsed = args::parse(arguments);
        if (!parsed) {
            write_error_line(Error::argument(parsed.error().display()));
            return kExitFailed;
        }
        // What commands killed outright left in the temporary folder: their
        // worker, scan and ZIP scratch and private copies. (What they were
        // staging beside a destination goes when the next command stages
        // something in that folder: saved::stage.)
        (void)scratch::sweep_temp();
        auto code = dispatch(parsed.value());
        if (code) return code.value();
        write_error_line(code.error());
    } catch (const std::exception& e) {
        write_error_line(Error::operation(e.what()));
    }
    return kExitFailed;
}

int production_cli(int argc, const char* const* argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2 || std::strcmp(argv[1], "--cli") != 0) return kNotCommandLine;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, kQaPrefix.size()) == kQaPrefix) return kQaRefused;
    }
    return run(std::vector<std::string>(argv + 2, argv + argc));
}

// ---------------------------------------------------------------- output

Result<void, Error> print(const json::Value& value) { return write_stdout(json::to_string(value)); }
Result<void, Error> print(const saved::ScanInfo& info) { return write_stdout(info.to_json_text()); }
Result<void, Error> print(const control::ProgressEvent& event) { return write_stdout(json::to_text(event)); }
Result<void, Error> print_line(std::string_view text) { return write_stdout(std::string(text)); }

Result<void, Error> print_text(std::string_view text) { return write_stdout_text(text); }

json::Value capabilities() { return args::capabilities(); }

void write_error_line(const Error& error) {
    std::string line;
    json::Writer w(line);
    w.begin_object()
        .member("cliSchemaVersion", kCliSchemaVersion)
        .key("error")
        .begin_object()
        .member("code", code_text(error.code))
        .member("message", paths::to_utf8_lossy(error.message))
        .end_object()
        .end_object();
    line.push_back('\n');
    (void)files::write_all(STDERR_FILENO, line);
}

// ---------------------------------------------------------------- scan

Result<int, Error> scan(const std::string& source, const std::string& destination, scan::ScanOptions options,
                        const RunControls& controls) {
    const bool document_destination = is_document_destination(destination);
    ScanTargets targets;
    targets.source = source;
    targets.reports = document_destination ? fs::path(destination + ".reports") : fs::path(destination) / "reports";

    const auto output_error = [](int code) {
        return err(Error::operation(std::string(saved::role::kOutput) + io::os_text(code)));
    };
    if (!scan::utf8_path(source)) return err(Error::operation(std::string(scan::msg::kSourcePathUtf8)));
    if (!scan::utf8_path(destination)) return err(Error::operation(std::string(scan::msg::kOutputPathUtf8)));
    if (auto refused = temp_folder_refused(true)) return err(std::move(*refused));
    struct stat st {};
    if (::lstat(targets.reports.c_str(), &st) == 0) return err(Error::operation(std::string(msg::kReportExists)));
    if (const int code = errno; code != ENOENT) {
        // A folder destination that is already something else: its report
        // folder cannot even be looked for inside it.
        if (code == ENOTDIR && !document_destination && ::lstat(destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return err(Error::operation(fmt::format(fmt::runtime(msg::kDestinationNotFolder), destination)));
        return output_error(code);
    }

    if (auto invalid = args::check_scan_options(options)) return err(Error::operation(std::move(*invalid)));

    // A source that is not there is refused before anything is made.
    if (::lstat(source.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return err(Error::operation(fmt::format(fmt::runtime(msg::kSourceMissing), source)));
    }

    // A stop before the first thing is made leaves nothing at all.
    if (interrupted()) return kExitCancelled;
    std::error_code ec;
    const fs::path absolute_source = fs::absolute(source, ec);
    if (ec) return err(Error::operation(std::string(saved::role::kSource) + io::os_text(ec.value())));
    // A folder destination appears whole: it holds the saved scan and its
    // results file from the moment it exists.
    files::Fd jsonl;
    std::optional<saved::Writer> made;
    if (document_destination) {
        targets.document = fs::absolute(destination, ec);
        if (ec) return output_error(ec.value());
        targets.excluded = targets.document;
        auto created = saved::about(saved::Subject::Output, saved::Writer::create(targets.document, absolute_source));
        if (!created) return err(Error::operation(described(created.error())));
        made.emplace(std::move(created).value());
    } else {
        auto created = saved::about(
            saved::Subject::Output, saved::Writer::create_folder(destination, absolute_source,
                                                                 saved::export_::kJsonlFile, control::ScanControl()));
        if (!created) return err(Error::operation(described(created.error())));
        saved::OutputFolder& folder = created.value();
        targets.excluded = folder.folder;
        targets.document = folder.writer.destination;
        jsonl = std::move(folder.lines);
        made.emplace(std::move(folder.writer));
    }
    saved::Writer writer = std::move(*made);
    if (auto stored = writer.set_scan_options(options); !stored) return err(Error::operation(output_text(stored.error())));

    const control::ScanControl control(writer.scan_id());
    options.control = control;
    QM_TRY(Started started, begin_operation(control, controls, {}));

    std::optional<Result<ScanOutcome, std::string>> outcome;
    auto work = [&] {
        outcome.emplace(scan_and_save(std::move(writer), options, targets, document_destination ? nullptr : &jsonl));
    };
    QM_TRY(Observed observed, observe_operation(control, controls, std::move(started), work));
    if (!outcome) return err(Error::operation(std::string(msg::kWorkerPanicked)));
    if (!*outcome) return err(Error::operation(std::move(*outcome).error()));
    ScanOutcome& done = outcome->value();
    if (!done.info.summary) return err(Error::operation(std::string(msg::kSummaryUnavailable)));
    if (controls.progress) {
        QM_TRY_VOID(finish_progress(control, observed, {}, {{"summary", *done.info.summary}}));
    } else {
        QM_TRY_VOID(print(*done.info.summary));
    }
    return done.exit_code;
}

Result<ScanOutcome, std::string> scan_and_save(saved::Writer writer, const scan::ScanOptions& options,
                                               const ScanTargets& targets, files::Fd* jsonl) {
    saved::RecordPreparer preparer = writer.preparer();
    saved::WriteLine lines;
    if (jsonl != nullptr) lines = [jsonl](std::string_view line) { return write_line(jsonl, line); };
    const scan::RecordSink sink = saved::record_sink(
        preparer, output_text, [&writer](const saved::PreparedRecord& record) { return writer.commit(record); },
        std::move(lines));
    auto scanned = scan::scan_with_options(targets.source, targets.excluded, options, sink);
    if (!scanned) {
        saved::finish_failed(std::move(writer), options.duplicates);
        return err(std::move(scanned).error().message);
    }
    const scan::ScanStatus status = scanned.value().status;
    auto finished = saved::finish_scan(std::move(writer), scanned.value());
    if (!finished) return err(output_text(finished.error()));
    ScanOutcome outcome{std::move(finished).value(), exit_code_for(status)};
    // The scan stands, saved and finished: an error from here on says where,
    // and how its reports are made.
    const auto unmade = [&](const std::string& error) {
        return fmt::format(fmt::runtime(msg::kReportsNotMade), error, paths::to_utf8_lossy(targets.document),
                           status.text());
    };
    if (jsonl != nullptr) {
        if (!outcome.info.summary) return err(std::string(msg::kSummaryUnavailable));
        if (auto written = write_jsonl(jsonl, *outcome.info.summary); !written) return err(unmade(written.error()));
    }

    const control::ScanControl& control = options.control;
    std::string_view exported = "notStarted";
    if (outcome.exit_code != kExitCancelled && !control.is_cancelled()) {
        // The export stops with the scan but counts on a control of its own:
        // the scan's progress keeps the scan's counts.
        auto reports =
            saved::export_::export_controlled(targets.document, targets.reports, false, control.follower());
        if (reports) {
            exported = "complete";
        } else if (control.is_cancelled()) {
            exported = "cancelled";
        } else {
            return err(unmade(described(reports.error())));
        }
    }
    if (control.is_cancelled()) outcome.exit_code = kExitCancelled;
    if (outcome.info.summary) {
        json::Value automatic = json::Value::object();
        automatic["path"] = paths::to_utf8_lossy(targets.reports);
        automatic["status"] = exported;
        (*outcome.info.summary)["automaticExport"] = std::move(automatic);
    }
    return outcome;
}

// ---------------------------------------------------------------- controls

void begin_command() { Interrupts::get().begin(); }

bool interrupted() { return Interrupts::get().signalled(); }

void exit_on_signal() { Interrupts::get().exit_on_signal(); }

int interrupt_notice() { return Interrupts::get().notice(); }

Result<void, Error> install_controls(const control::ScanControl& control, bool control_stdin) {
    Interrupts& interrupts = Interrupts::get();
    QM_TRY_VOID(interrupts.install());
    interrupts.target(control);
    if (control_stdin) {
        try {
            start_control_reader(control);
        } catch (const std::system_error& e) {
            return err(Error::operation(io::os_text(e.code().value())));
        }
    }
    return {};
}

void wake() { waker().wake(); }

bool ControlLine::feed(char byte) {
    if (byte != '\n') {
        if (line_.size() < kMaxLine) line_.push_back(byte);
        return false;
    }
    const bool cancel = line_ == "cancel" || line_ == "cancel\r";
    line_.clear();
    return cancel;
}

Result<void, Error> print_progress(const control::ProgressEvent& event, std::string_view operation) {
    if (operation.empty()) return print(event);
    json::Value line = json::to_value(event);
    line["operation"] = operation;
    return print(line);
}

Result<Started, Error> begin_operation(const control::ScanControl& control, const RunControls& controls,
                                       std::string_view operation) {
    QM_TRY_VOID(install_controls(control, controls.control_stdin));
    Started started{control.now(), {}};
    if (controls.cancel_after && *controls.cancel_after == control::Duration{}) control.cancel();
    started.event = control.snapshot("started", 0);
    if (controls.progress) QM_TRY_VOID(print_progress(started.event, operation));
    return started;
}

Result<Observed, Error> observe_operation(const control::ScanControl& control, const RunControls& controls,
                                          Started started, const std::function<void()>& work,
                                          std::string_view operation) {
    const control::Instant start = started.start;
    std::atomic<bool> finished{false};
    std::atomic<bool> panicked{false};
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                work();
            } catch (...) {
                panicked = true;
            }
            finished = true;
            wake();
        });
    } catch (const std::system_error& e) {
        return err(Error::operation(io::os_text(e.code().value())));
    }

    const std::optional<control::Instant> cancel_at =
        controls.cancel_after ? controls.cancel_after->after(start) : std::nullopt;
    const bool timer = controls.cancel_after.has_value();
    Observed observed;
    std::optional<Error> print_failure;
    {
        CancelOnDrop guard(control);
        control::ProgressEvent event = std::move(started.event);
        control::Instant last_heartbeat = control.now();
        std::uint64_t seen_completed = event.completed_records;
        auto print_event = [&](std::string_view type) {
            (void)control.observe(type, observed.next_sequence, event);
            if (type == "heartbeat" && event.completed_records != seen_completed) event.event_type = "fileCompleted";
            auto printed = print_progress(event, operation);
            if (!printed) print_failure = std::move(printed).error();
            ++observed.next_sequence;
            return printed.ok();
        };
        for (;;) {
            // A timer past the representable range never fires.
            if (timer && cancel_at && control.now() >= *cancel_at) control.cancel();
            if (controls.progress && control.is_cancelled() && !observed.cancellation_printed) {
                if (!print_event("cancellationRequested")) break;
                observed.cancellation_printed = true;
            }
            if (finished) break;
            if (controls.progress && control.now() - last_heartbeat >= kHeartbeatInterval) {
                if (!print_event("heartbeat")) break;
                last_heartbeat = control.now();
                seen_completed = event.completed_records;
            }
            waker().park(kPollInterval);
        }
        if (finished && !print_failure) guard.release();
    }
    worker.join();
    if (print_failure) return err(std::move(*print_failure));
    if (panicked) return err(Error::operation(std::string(msg::kWorkerPanicked)));
    return observed;
}

Result<void, Error> finish_progress(const control::ScanControl& control, const Observed& observed,
                                    std::string_view operation, json::Value::Object members) {
    std::uint64_t next = observed.next_sequence;
    auto closing = [&](std::string_view type) {
        json::Value line = json::to_value(control.snapshot(type, next++));
        if (!operation.empty()) line["operation"] = operation;
        return line;
    };
    if (control.is_cancelled() && !observed.cancellation_printed) QM_TRY_VOID(print(closing("cancellationRequested")));
    json::Value finished = closing("finished");
    for (auto& [key, value] : members) finished[key] = std::move(value);
    return print(finished);
}

}  // namespace quillmere::cli
