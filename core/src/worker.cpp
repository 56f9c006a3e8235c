#include "worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "duplicates.h"
#include "base/files.h"
#include "media.h"
#include "memory.h"
#include "office_render.h"
#include "paper_sizes.h"
#include "base/paths.h"
#include "scan_internal.h"
#include "xlsx/metrics.h"

namespace quillmere::worker {

namespace fs = std::filesystem;
using Nanos = std::chrono::nanoseconds;

namespace {

// A worker's own command line is its program path and two words; anything
// much longer is not the worker form.
constexpr std::size_t kMaxCommandLine = 65536;

io::Error other(std::string_view message) { return io::Error::other(std::string(message)); }
scan::Error failure(std::string_view message) { return scan::Error::other(std::string(message)); }

const json::Value& member_or_null(const json::Value& object, std::string_view key) {
    static const json::Value null;
    const json::Value* m = object.get(key);
    return m != nullptr ? *m : null;
}

Nanos left_until(clock::Instant deadline) { return clock::saturating_since(deadline, clock::now()); }

}  // namespace

// ---------------------------------------------------------------- wiped text

WipedText::WipedText(WipedText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

WipedText& WipedText::operator=(WipedText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_ = std::move(other.text_);
        other.wipe();
    }
    return *this;
}

void WipedText::wipe() noexcept {
    text_.resize(text_.capacity());  // within the capacity: no new buffer
    if (!text_.empty()) ::explicit_bzero(text_.data(), text_.size());
    text_.clear();
}

// ---------------------------------------------------------------- request

json::Outcome Request::read_json(json::Reader in, Request& out) {
    std::string root;
    std::optional<std::string> excluded;
    std::string scratch;
    QM_TRY_VOID(in.record("Request")
                    .field("root", root)
                    .field("excluded", excluded)
                    .field("scratch", scratch)
                    .field("scan_id", out.scan_id)
                    .field("options", out.options)
                    .field("password", out.password, json::defaulted)
                    .read());
    out.root = root;
    if (excluded) out.excluded = fs::path(*excluded);
    out.scratch = scratch;
    return {};
}

io::Result<WipedText> write_request(const Request& request) {
    const auto utf8 = [](const fs::path& p) { return !paths::validate_utf8(p.native()).has_value(); };
    if (!utf8(request.root) || (request.excluded && !utf8(*request.excluded)) || !utf8(request.scratch)) {
        return io::fail(other(msg::kInvalidUtf8Path));
    }
    std::string head;
    json::Writer w(head);
    w.begin_object().member("root", request.root.native()).key("excluded");
    if (request.excluded) {
        w.string(request.excluded->native());
    } else {
        w.null();
    }
    w.member("scratch", request.scratch.native())
        .member("scan_id", request.scan_id)
        .member("options", request.options)
        .end_object();

    WipedText out;
    if (!request.password) {
        out.text() = std::move(head);
        return out;
    }
    constexpr std::string_view kKey = ",\"password\":";
    const std::string_view secret = request.password->bytes();
    head.pop_back();  // the closing brace
    // Every byte escapes to at most six; quotes and the brace follow.
    out.text().reserve(head.size() + kKey.size() + secret.size() * 6 + 3);
    out.text().append(head);
    out.text().append(kKey);
    json::append_quoted(out.text(), secret);
    out.text().push_back('}');
    return out;
}

json::ReadResult<Request> read_request(std::string_view text) {
    return json::from_text<Request>(text, json::Limits{.max_bytes = kMaxRequestBytes});
}

// ---------------------------------------------------------------- progress and records

namespace {

template <class T>
io::Result<T> read_value(const json::Value& value) {
    auto read = json::from_value<T>(value);
    if (!read) return io::fail(io::Error::other(read.error().to_string()));
    return std::move(read).value();
}

// The metrics of a record value, member by member: xlsx, pdfPages,
// paperSizes (checked against the whole value), media.
io::Result<scan::Metrics> rebuild_metrics(const json::Value& metrics) {
    scan::Metrics out;
    if (const json::Value& xlsx = member_or_null(metrics, "xlsx"); !xlsx.is_null()) {
        auto read = xlsx::XlsxMetrics::from_json(xlsx);
        if (!read) return io::fail(io::Error::other(read.error().to_string()));
        out.xlsx = std::move(read).value();
    }
    if (const json::Value& pages = member_or_null(metrics, "pdfPages"); !pages.is_null()) {
        QM_TRY(out.pdf_pages, read_value<std::uint64_t>(pages));
    }
    if (!member_or_null(metrics, "paperSizes").is_null()) {
        auto sizes = paper_sizes::PaperSizes::from_metrics(metrics);
        if (!sizes) return io::fail(io::Error::other(std::move(sizes).error()));
        out.paper_sizes = std::move(sizes).value();
    }
    if (const json::Value& media = member_or_null(metrics, "media"); !media.is_null()) {
        QM_TRY(media::MediaMetrics read, read_value<media::MediaMetrics>(media));
        out.media = json::to_value(read);
    }
    return out;
}

}  // namespace

io::Result<scan::FileRecord> decode_record(const json::Value& value) {
    scan::FileRecord record;
    std::string record_type;
    std::optional<json::Value> metrics;
    auto shape = json::Reader(value)
                     .record("Record")
                     .field("recordType", record_type)
                     .field("relativePath", record.relative_path)
                     .field("status", record.status)
                     .field("sizeBytes", record.size_bytes)
                     .field("modifiedUnixMs", record.modified_unix_ms)
                     .field("metrics", metrics)
                     .field("pageCount", record.page_count)
                     .field("wordCount", record.word_count)
                     .field("warnings", record.warnings)
                     .field("archive", record.archive)
                     .field("coverageIssue", record.coverage_issue)
                     .field("contentSha256", record.content_sha256)
                     .read();
    if (!shape) return io::fail(io::Error::other(shape.error().to_string()));
    if (record_type == scan::record_type_text(scan::RecordType::File)) {
        record.record_type = scan::RecordType::File;
    } else if (record_type == scan::record_type_text(scan::RecordType::DiscoveryIssue)) {
        record.record_type = scan::RecordType::DiscoveryIssue;
    } else {
        return io::fail(other(msg::kInvalidRecordType));
    }
    if (metrics) {
        QM_TRY(scan::Metrics rebuilt, rebuild_metrics(*metrics));
        record.metrics = std::move(rebuilt);
    }
    return record;
}

bool native_cancellation(const scan::ScanOptions& options, bool provider_available) {
    if (!provider_available) return false;
    const bool word = options.word_profile.version == 1 && options.word_profile.mode == pages::WordMode::LocalLayoutRender;
    return word || options.spreadsheet_counting_profile.native();
}

// ---------------------------------------------------------------- child side

std::optional<std::string> FrameOutput::line(std::string_view kind, const json::Value& value) {
    std::string frame = "{\"kind\":";
    json::append_quoted(frame, kind);
    frame += ",\"value\":";
    json::append(frame, value);
    frame.push_back('}');
    if (frame.size() > kMaxFrameBytes) return std::nullopt;
    frame.push_back('\n');
    return frame;
}

io::Result<void> FrameOutput::send(std::string_view kind, const json::Value& value) {
    std::optional<std::string> frame = line(kind, value);
    if (!frame) return io::fail(other(msg::kFrameTooLarge));
    return write(*frame);
}

io::Result<void> FrameOutput::write(std::string_view frame) {
    auto guard = lock_.lock();
    if (guard.poisoned()) return io::fail(other(msg::kOutputPoisoned));
    return files::write_all(fd_, frame);
}

void FrameOutput::with_lock(const std::function<void()>& body) {
    auto guard = lock_.lock();
    body();
}

namespace {

// Any entry at the path, or metadata that cannot be read for a reason other
// than its absence, asks for the cancel.
bool cancel_requested(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) return true;
    return errno != ENOENT;
}

json::Value finished_value(const scan::ScanSummary& summary) {
    json::Value v = json::Value::object();
    v["discoveryCoverage"] = summary.discovery_coverage;
    v["discoveryFinished"] = summary.discovery_finished;
    v["status"] = summary.status.text();
    json::Value warnings = json::Value::array();
    for (const auto& w : summary.warnings) warnings.push_back(w);
    v["warnings"] = std::move(warnings);
    return v;
}

}  // namespace

int serve(Request request, FrameOutput& output, const ServeOptions& serve_options) {
    scan::ScanOptions options = std::move(request.options);
    options.password = std::move(request.password);
    options.control = control::ScanControl(request.scan_id);
    const control::ScanControl control = options.control;

    // The scan thread's end wakes the heartbeat wait through a pipe, so that
    // the wait can watch the output at the same time.
    int ended[2];
    if (::pipe2(ended, O_CLOEXEC) != 0) return 1;
    const files::Fd ended_read(ended[0]);
    const files::Fd ended_write(ended[1]);
    struct Done {
        std::mutex mutex;
        std::condition_variable wake;
        bool finished = false;
    } done;
    std::optional<Result<scan::ScanSummary, scan::Error>> result;
    bool panicked = false;
    // A record too large for one frame is refused, so that the scan keeps
    // the file in its refused form and goes on.
    const scan::RecordSink sink = [&output](const scan::FileRecord& record) -> Result<void, scan::Error> {
        std::optional<std::string> frame = FrameOutput::line("record", record.to_json_value());
        if (!frame) return err(scan::Error::record_refused(std::string(msg::kFrameTooLarge)));
        auto sent = output.write(*frame);
        if (!sent) return err(scan::Error::from_io(sent.error()));
        return {};
    };

    std::thread scanner;
    try {
        scanner = std::thread([&] {
            try {
                result.emplace(scan::scan_in_process(request.root, request.excluded, request.scratch, options, sink,
                                                     serve_options.environment));
            } catch (...) {
                panicked = true;
            }
            std::lock_guard lock(done.mutex);
            done.finished = true;
            done.wake.notify_all();
            const char byte = 1;
            (void)!::write(ended_write.get(), &byte, 1);
        });
    } catch (const std::system_error&) {
        return 1;
    }

    // The parent is gone once its end of the output is: the scan stops, and
    // the scratch folder, which only the parent would have removed, goes
    // before the process ends. The scan gets a short grace to let go of its
    // files first.
    const auto orphaned = [&]() {
        control.cancel();
        {
            std::unique_lock lock(done.mutex);
            done.wake.wait_for(lock, kStopGrace, [&] { return done.finished; });
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (scratch::remove_tree(request.scratch)) break;
        }
        std::_Exit(1);
    };
    const auto heartbeat = [&]() -> io::Result<void> {
        json::Value event = json::to_value(control.snapshot("heartbeat", 0));
        if (serve_options.native) {
            const OfficeState state = serve_options.office_state ? serve_options.office_state(control)
                                                                 : OfficeState{control.is_cancelled(), false};
            event["cancelAcknowledged"] = state.cancel_acknowledged;
            event["officeActiveOrPending"] = state.active_or_pending;
        }
        return output.send("progress", event);
    };
    const fs::path cancel_file = request.scratch / kCancelFile;
    bool heartbeat_failed = false;
    for (;;) {
        {
            std::lock_guard lock(done.mutex);
            if (done.finished) break;
        }
        if (serve_options.native && cancel_requested(cancel_file)) control.cancel();
        bool gone = !heartbeat();
        if (!gone) {
            // No events asked for the output: only its error or hang-up, the
            // reader's end closed, ends the wait early.
            pollfd waits[2] = {{output.fd(), 0, 0}, {ended_read.get(), POLLIN, 0}};
            if (::poll(waits, 2, static_cast<int>(kHeartbeat.count())) > 0)
                gone = (waits[0].revents & (POLLERR | POLLHUP)) != 0;
        }
        if (gone) {
            if (!serve_options.abandon) orphaned();
            serve_options.abandon();
            control.cancel();
            heartbeat_failed = true;
            break;
        }
    }
    scanner.join();
    if (heartbeat_failed) return 1;
    // A final frame that cannot reach the parent leaves the scratch folder
    // to this process too.
    const auto failed_output = [&] {
        if (!serve_options.abandon) orphaned();
        return 1;
    };
    // One last heartbeat before the final frame: the parent counts only the
    // records it commits, so the files found reach it by heartbeats alone,
    // and a scan shorter than one period would leave it with none of them.
    if (!heartbeat()) return failed_output();
    if (panicked || !result) return 1;

    io::Result<void> sent = result->ok() ? output.send("finished", finished_value(result->value()))
                                         : output.send("error", json::Value(result->error().message));
    return sent ? 0 : failed_output();
}

int run_with(int input, int output) {
    WipedText buffer;
    std::string& bytes = buffer.text();
    bytes.resize(kMaxRequestBytes + 1);  // the whole capacity, reserved once
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(input, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxRequestBytes) return 1;
    auto request = read_request(std::string_view(bytes.data(), got));
    buffer.wipe();
    if (!request) return 1;

    FrameOutput frames(output);
    ServeOptions serve_options;
    serve_options.native = native_cancellation(request.value().options, office_render::available());
    serve_options.office_state = [](const control::ScanControl& control) {
        const office_render::WorkerState state = office_render::worker_state(control);
        return OfficeState{state.cancel_acknowledged, state.active_or_pending};
    };
    return serve(std::move(request).value(), frames, serve_options);
}

int run_worker() {
    ::signal(SIGPIPE, SIG_IGN);
    if (!parent::validate_parent()) return 1;
    return run_with(STDIN_FILENO, STDOUT_FILENO);
}

// ---------------------------------------------------------------- the switch

Decision decide(std::span<const std::string> arguments, std::span<const std::string> prefix,
                const io::Result<fs::path>& executable) {
    std::vector<std::string> expected(prefix.begin(), prefix.end());
    expected.emplace_back(kMarker);
    Decision d;
    if (std::equal(arguments.begin(), arguments.end(), expected.begin(), expected.end())) {
        d.action = Decision::Action::RunWorker;
        return d;
    }
    if (!executable) {
        d.action = Decision::Action::Exit;
        d.exit_code = 1;
        d.message = std::string(msg::kUnavailable) + executable.error().text() + "\n";
        return d;
    }
    const fs::path& own = executable.value();
    if (own.filename().native() == kWorkerName) {
        d.action = Decision::Action::Exit;
        d.exit_code = kExitMisnamed;
        return d;
    }
    fs::path program = own;
    if (own.parent_path().filename().native() == kBundleExecutables) {
        // Inside an application bundle the worker is the bundle's own copy;
        // a bundle without one runs its scans in process.
        program = own.parent_path().parent_path() / kBundleWorker;
        std::error_code ec;
        if (!fs::is_regular_file(program, ec)) {
            d.action = Decision::Action::InProcess;
            return d;
        }
    }
    d.action = Decision::Action::Record;
    d.program = Program{std::move(program), std::move(expected)};
    return d;
}

namespace parent {

io::Result<void> accepts(const fs::path& parent_executable, const fs::path& own_executable) {
    std::error_code ec;
    const fs::path parent_path = fs::canonical(parent_executable, ec);
    if (ec) return io::fail_os(ec.value());
    const fs::path own_path = fs::canonical(own_executable, ec);
    if (ec) return io::fail_os(ec.value());
    if (parent_path == own_path) return Unit{};
    // The bundle's worker copy, Contents/Helpers/QuillmereScanWorker, serves
    // any executable directly inside the same bundle's Contents/MacOS.
    const fs::path helpers = own_path.parent_path();
    if (own_path.filename().native() == kWorkerName && helpers.filename().native() == kBundleHelpers &&
        helpers.has_parent_path() && parent_path.parent_path() == helpers.parent_path() / kBundleExecutables) {
        return Unit{};
    }
    return io::fail(other(msg::kParentRequired));
}

io::Result<void> validate_parent() {
    // The parent starts its own running image: the two images are the same
    // file, whatever has become of its path since.
    const pid_t parent = platform::parent_process_id();
    QM_TRY(platform::ImageIdentity parent_image, platform::image_identity(parent));
    QM_TRY(platform::ImageIdentity own_image, platform::image_identity(::getpid()));
    if (parent_image == own_image) return Unit{};
    QM_TRY(fs::path parent_path, platform::process_executable(parent));
    QM_TRY(fs::path own_path, platform::executable_path());
    return accepts(parent_path, own_path);
}

}  // namespace parent

Registry::Registry() : Registry(&platform::spawn) {}

Registry::Registry(Spawner spawner) : spawner_(std::move(spawner)) {}

Registry::~Registry() = default;

bool Registry::record(Program program) {
    std::lock_guard lock(record_mutex_);
    if (program_.load(std::memory_order_acquire) != nullptr) return false;
    program_storage_ = std::make_unique<Program>(std::move(program));
    program_.store(program_storage_.get(), std::memory_order_release);
    return true;
}

bool Registry::has_pending() {
    auto guard = pending_mutex_.lock();
    return pending_ != nullptr;
}

Registry& process_registry() {
    static Registry* registry = new Registry;  // read by scans until the process ends
    return *registry;
}

Initialized initialize(std::span<const std::string> prefix) {
    auto arguments = platform::process_arguments(kMaxCommandLine);
    const std::vector<std::string> words = arguments ? std::move(arguments).value() : std::vector<std::string>{};
    const io::Result<fs::path> executable = platform::executable_path();
    Decision d = decide(words, prefix, executable);
    // An executable that is its own worker starts its running image, which a
    // package upgrade or a rebuild of the file cannot change under it.
    if (d.action == Decision::Action::Record && executable && d.program.program == executable.value())
        d.program.program = platform::kRunningImage;
    switch (d.action) {
        case Decision::Action::RunWorker:
            return Initialized{true, run_worker()};
        case Decision::Action::Exit:
            if (!d.message.empty()) {
                std::fwrite(d.message.data(), 1, d.message.size(), stderr);
                std::fflush(stderr);
            }
            return Initialized{true, d.exit_code};
        case Decision::Action::Record:
            (void)process_registry().record(std::move(d.program));
            break;
        case Decision::Action::InProcess:
            break;
    }
    return Initialized{};
}

bool configured() { return process_registry().program() != nullptr; }

// ---------------------------------------------------------------- child process

struct ChildProcess::Frames {
    scan::Channel<FrameItem> channel{kFrameChannelCapacity, 1, 1};
};

namespace {

// The child's standard output through one 8 KiB buffer, a line at a time.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // One frame: a line of at most 16 MiB with its line feed, parsed.
    FrameItem next() {
        std::string line;
        for (;;) {
            if (pos_ == len_) {
                auto filled = fill();
                if (!filled) return filled.error();
                if (filled.value() == 0) break;
            }
            const char* start = buffer_ + pos_;
            const std::size_t take = std::min(len_ - pos_, kMaxFrameBytes + 1 - line.size());
            const void* feed = std::memchr(start, '\n', take);
            const std::size_t used = feed != nullptr ? static_cast<const char*>(feed) - start + 1 : take;
            line.append(start, used);
            pos_ += used;
            if (feed != nullptr || line.size() > kMaxFrameBytes) break;
        }
        if (line.empty()) return EndOfOutput{};
        if (line.size() > kMaxFrameBytes || line.back() != '\n') return other(msg::kBadFrame);
        auto parsed = json::parse(line, json::Limits{.max_bytes = kMaxFrameBytes});
        if (!parsed) return io::Error::other(parsed.error().to_string());
        return Frame{std::move(parsed).value(), line.size()};
    }

    // Reads and discards everything up to the end of output.
    void drain() {
        for (;;) {
            auto filled = fill();
            if (!filled || filled.value() == 0) return;
            pos_ = len_;
        }
    }

private:
    io::Result<std::size_t> fill() {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return io::fail_last_os();
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return len_;
        }
    }

    int fd_;
    char buffer_[kReadBufferBytes];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

template <class Frames>
void read_frames(files::Fd output, std::shared_ptr<Frames> frames) {
    try {
        auto reader = std::make_unique<LineReader>(output.get());
        for (;;) {
            FrameItem item = reader->next();
            const bool end = std::holds_alternative<EndOfOutput>(item);
            const bool failed = std::holds_alternative<io::Error>(item);
            if (!frames->channel.send(std::move(item))) break;
            if (end) break;
            if (failed) {
                reader->drain();  // the child never blocks on a full pipe
                break;
            }
        }
    } catch (...) {
        // The channel closes below; the scan sees no final result.
    }
    output.reset();
    frames->channel.drop_sender();
}

io::Result<void> create_cancel_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io::fail_last_os();
    ::close(fd);
    return Unit{};
}

// A progress frame that reports the child's control cancelled and no Office
// work left (both as booleans).
bool acknowledges(const json::Value& frame) {
    const json::Value* kind = frame.get("kind");
    if (kind == nullptr || kind->as_string() == nullptr || *kind->as_string() != "progress") return false;
    const json::Value& value = member_or_null(frame, "value");
    return member_or_null(value, "cancelAcknowledged").as_bool() == std::optional<bool>(true) &&
           member_or_null(value, "officeActiveOrPending").as_bool() == std::optional<bool>(false);
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<platform::Process> process, files::Fd input, std::shared_ptr<Frames> frames,
                           scratch::Folder scratch, bool native)
    : process_(std::move(process)),
      input_(std::move(input)),
      frames_(std::move(frames)),
      scratch_(std::move(scratch)),
      native_(native) {}

ChildProcess::~ChildProcess() {
    drop_frames();
    // A reader still blocked on a living child ends with that child's output.
    if (reader_.joinable()) reader_.detach();
}

io::Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Registry::Spawner& spawner,
                                                              const Program& program, scratch::Folder scratch,
                                                              bool native) {
    platform::SpawnRequest request;
    request.program = program.program;
    request.arguments = program.arguments;
    request.error = native ? platform::ChildError::Inherit : platform::ChildError::Null;
    request.block_interrupt = true;
    QM_TRY(platform::Spawned spawned, spawner(request));
    auto frames = std::make_shared<Frames>();
    std::unique_ptr<ChildProcess> child(
        new ChildProcess(std::move(spawned.process), std::move(spawned.input), frames, std::move(scratch), native));
    try {
        child->reader_ = std::thread(read_frames<Frames>, std::move(spawned.output), frames);
    } catch (const std::system_error& e) {
        (void)child->stop();
        return io::fail_os(e.code().value());
    }
    return child;
}

void ChildProcess::drop_frames() {
    if (!frames_) return;
    frames_->channel.drop_receiver();
    frames_.reset();
}

io::Result<void> ChildProcess::send_request(std::string_view bytes) {
    auto written = platform::write_pipe(input_.get(), bytes);
    input_.reset();
    return written;
}

std::optional<FrameItem> ChildProcess::receive(Nanos wait, bool& closed) {
    if (!frames_) {
        closed = true;
        return std::nullopt;
    }
    return frames_->channel.recv_for(wait, closed);
}

io::Result<CancelDrain> ChildProcess::cancel_and_drain(Nanos timeout) {
    QM_TRY(std::optional<platform::ExitStatus> ended, process_->try_wait());
    if (ended) return CancelDrain::Exited;
    QM_TRY_VOID(create_cancel_file(scratch_.path() / kCancelFile));
    const clock::Instant deadline = clock::saturating_add(clock::now(), timeout);
    for (;;) {
        QM_TRY(std::optional<platform::ExitStatus> status, process_->try_wait());
        if (status) return CancelDrain::Exited;
        const Nanos remaining = left_until(deadline);
        if (remaining <= Nanos::zero()) return CancelDrain::TimedOut;
        const Nanos wait = std::min<Nanos>(remaining, kReceiveWait);
        bool closed = false;
        std::optional<FrameItem> item = receive(wait, closed);
        if (!item) {
            if (closed) std::this_thread::sleep_for(wait);
        } else if (std::holds_alternative<EndOfOutput>(*item)) {
            std::this_thread::sleep_for(wait);
        } else if (const auto* frame = std::get_if<Frame>(&*item); frame != nullptr && acknowledges(frame->value)) {
            return CancelDrain::Acknowledged;
        }
    }
}

io::Result<std::optional<platform::ExitStatus>> ChildProcess::wait_for_native_exit(Nanos timeout) {
    const clock::Instant deadline = clock::saturating_add(clock::now(), timeout);
    for (;;) {
        QM_TRY(std::optional<platform::ExitStatus> status, process_->try_wait());
        if (status) return status;
        const Nanos remaining = left_until(deadline);
        if (remaining <= Nanos::zero()) return std::optional<platform::ExitStatus>{};
        const Nanos wait = std::min<Nanos>(remaining, kReceiveWait);
        bool closed = false;
        if (!receive(wait, closed) && closed) std::this_thread::sleep_for(wait);
    }
}

io::Result<bool> ChildProcess::stop() {
    drop_frames();
    QM_TRY(std::optional<platform::ExitStatus> ended, process_->try_wait());
    if (!ended) {
        auto killed = process_->kill();
        if (!killed) {
            QM_TRY(std::optional<platform::ExitStatus> again, process_->try_wait());
            if (!again) return io::fail(std::move(killed).error());
        }
    }
    const clock::Instant deadline = clock::saturating_add(clock::now(), kStopGrace);
    for (;;) {
        QM_TRY(std::optional<platform::ExitStatus> status, process_->try_wait());
        if (status) {
            if (reader_.joinable()) reader_.join();
            return true;
        }
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStopPoll);
    }
}

void park(Registry& registry, std::unique_ptr<ChildProcess> child) {
    std::unique_ptr<ChildProcess> previous;
    {
        auto guard = registry.pending_mutex().lock();  // taken also when poisoned
        previous = std::move(registry.pending_slot());
        registry.pending_slot() = std::move(child);
    }
    // `previous` is dropped here, outside the lock.
}

OwnedChild::~OwnedChild() {
    if (!child_) return;
    try {
        if (child_->native()) {
            const clock::Instant deadline = clock::saturating_add(clock::now(), kEndingDeadline);
            auto drained = child_->cancel_and_drain(left_until(deadline));
            if (drained && drained.value() != CancelDrain::TimedOut) {
                (void)child_->wait_for_native_exit(left_until(deadline));
            }
        }
        auto stopped = child_->stop();
        if (stopped && stopped.value()) return;
        park(registry_, std::move(child_));
    } catch (...) {
        // Nothing leaves a destructor; the handle is released.
    }
}

io::Result<scratch::Folder> worker_scratch() {
    QM_TRY(scratch::Folder folder, scratch::Folder::create_in_temp(kScratchPrefix));
    if (::chmod(folder.path().c_str(), 0700) != 0) {
        io::Error error = io::Error::last_os();
        (void)folder.remove();
        return io::fail(std::move(error));
    }
    return folder;
}

// ---------------------------------------------------------------- parent side

namespace {

class Admission {
public:
    explicit Admission(Registry& registry) : registry_(registry) {}
    ~Admission() { registry_.release(); }
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

private:
    Registry& registry_;
};

// Ends the mirroring of the child's progress on every way out.
class ProgressReset {
public:
    explicit ProgressReset(control::ScanControl control) : control_(std::move(control)) {}
    ~ProgressReset() {
        if (armed_) control_.clear_remote(false, true);
    }
    ProgressReset(const ProgressReset&) = delete;
    ProgressReset& operator=(const ProgressReset&) = delete;
    void release() { armed_ = false; }

private:
    control::ScanControl control_;
    bool armed_ = true;
};

// What the child's final frame says of its scan.
struct FinalState {
    scan::ScanStatus status;
    bool discovery_finished = false;
    std::string discovery_coverage;
    std::vector<std::string> warnings;
};

// What the frame loop and the commits share. The summary and the duplicate
// index belong to the commits, `final` and `deadline` to the frame loop
// (read once it has ended); the rest is shared. `end` is what the scan's
// end comes to once both have ended.
struct LoopState {
    explicit LoopState(scan::ScanSummary s) : summary(std::move(s)) {}

    scan::ScanSummary summary;
    duplicates::Index index;
    std::optional<FinalState> final;
    bool deadline = false;
    scan::ScanEnd end;
    std::atomic<clock::Instant> last_activity{clock::now()};
    std::atomic<std::uint64_t> files{0};  // summary.files, for the frame loop
    std::atomic<bool> stopped{false};
};

// A record made ready for its commit: the record as the summary will count
// it, the sink's prepared commit, and what the two hold (the record's frame
// text and what the commit keeps).
struct Prepared {
    scan::FileRecord record;
    scan::RecordCommit commit;
    std::size_t bytes = 0;
};

// The prepared records between the frame loop and the commits, bounded by
// kSaveQueueRecords and kSaveQueueBytes of what they hold; a record of any
// size passes an empty queue.
class SaveQueue {
public:
    // Waits while the queue is full; false once the commits have ended.
    bool push(Prepared&& prepared) {
        const std::size_t bytes = prepared.bytes;
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] {
            return ended_ || queue_.empty() ||
                   (queue_.size() < kSaveQueueRecords && bytes <= kSaveQueueBytes - std::min(bytes_, kSaveQueueBytes));
        });
        if (ended_) return false;
        queue_.push_back(std::move(prepared));
        bytes_ += bytes;
        ++unfinished_;
        lock.unlock();
        not_empty_.notify_one();
        return true;
    }

    // The next record; none once the queue is closed and empty, or the
    // commits have ended. The caller calls finished() when it is done.
    std::optional<Prepared> pop() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return ended_ || closed_ || !queue_.empty(); });
        if (ended_ || queue_.empty()) return std::nullopt;
        Prepared next = std::move(queue_.front());
        queue_.pop_front();
        bytes_ -= next.bytes;
        lock.unlock();
        not_full_.notify_one();
        return next;
    }

    void finished() {
        std::lock_guard lock(mutex_);
        if (unfinished_ > 0) --unfinished_;
    }
    // A record is queued or being committed.
    bool busy() const {
        std::lock_guard lock(mutex_);
        return unfinished_ > 0;
    }

    // The frame loop sends nothing more.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        not_empty_.notify_all();
    }

    // The commits have ended: what is queued is dropped and push fails.
    void end() {
        std::deque<Prepared> dropped;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            dropped.swap(queue_);
            bytes_ = 0;
            unfinished_ = 0;
        }
        not_full_.notify_all();
        not_empty_.notify_all();
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<Prepared> queue_;
    std::size_t bytes_ = 0;
    std::size_t unfinished_ = 0;
    bool closed_ = false;
    bool ended_ = false;
};

enum class Step : std::uint8_t { Continue, Finished, Ended };

// [activePath, phase] while a path is busy, else [filesFound, files, phase].
json::Value fingerprint(const RemoteProgress& progress, std::uint64_t files) {
    json::Value list = json::Value::array();
    if (progress.active_path) {
        list.push_back(*progress.active_path);
    } else {
        list.push_back(progress.files_found);
        list.push_back(files);
    }
    list.push_back(progress.phase);
    return list;
}

scan::Error from_io(const io::Error& e) { return scan::Error::from_io(e); }

// The child's frames, on a thread of their own: each record is decoded and
// made ready for its commit by the sink's first step (a record the sink
// refuses as it stands is prepared in its refused form) and goes to the save
// queue; progress goes into the control at once.
class FrameLoop {
public:
    FrameLoop(ChildProcess& child, const scan::ScanOptions& options, const scan::RecordSink& sink, SaveQueue& queue,
              LoopState& state)
        : child_(child), options_(options), control_(options.control), sink_(sink), queue_(queue), state_(state) {
        const control::Duration& timeout = options.file_timeout;
        if (timeout.secs <= std::numeric_limits<std::uint64_t>::max() - kActivitySlack.count()) {
            activity_ = control::Duration{timeout.secs + kActivitySlack.count(), timeout.nanos};
        }
    }

    Result<void, scan::Error> run(WipedText& request) {
        auto written = child_.send_request(request.text());
        request.wipe();
        if (!written) return err(from_io(written.error()));
        if (stop_here()) return {};
        for (;;) {
            // Commits that have ended (a stop or a failure) decide the outcome.
            if (queue_.ended()) return {};
            if (inactive()) {
                state_.deadline = true;
                state_.stopped = true;
                return {};
            }
            bool closed = false;
            std::optional<FrameItem> item = child_.receive(kReceiveWait, closed);
            if (!item) {
                if (closed) return err(failure(msg::kClosedEarly));
            } else if (std::holds_alternative<EndOfOutput>(*item)) {
                return err(failure(msg::kExitedEarly));
            } else if (const auto* error = std::get_if<io::Error>(&*item)) {
                return err(from_io(*error));
            } else {
                if (stop_here()) return {};
                QM_TRY(Step step, handle(std::get<Frame>(std::move(*item))));
                if (step != Step::Continue) return {};
            }
            if (stop_here()) return {};
        }
    }

private:
    bool stop_here() {
        if (!control_.is_stopped()) return false;
        state_.stopped = true;
        return true;
    }

    // No sign of life for the activity deadline. While records wait for
    // their commits the parent is the one at work, so the time does not run.
    bool inactive() const {
        if (!activity_ || queue_.busy()) return false;
        const auto deadline = activity_->after(state_.last_activity.load());
        return deadline && clock::now() >= *deadline;
    }

    Result<Step, scan::Error> handle(Frame frame) {
        const json::Value* kind = frame.value.get("kind");
        const std::string* name = kind != nullptr ? kind->as_string() : nullptr;
        if (name == nullptr) return err(failure(msg::kUnknownFrame));
        const json::Value& value = member_or_null(frame.value, "value");
        if (*name == "record") return record(value, frame.bytes);
        if (*name == "progress") return progress(value);
        if (*name == "finished") return finished(value);
        if (*name == "error") {
            const std::string* text = value.as_string();
            return err(failure(text != nullptr ? std::string_view(*text) : msg::kWorkerFailed));
        }
        return err(failure(msg::kUnknownFrame));
    }

    Result<Step, scan::Error> record(const json::Value& value, std::size_t bytes) {
        auto decoded = decode_record(value);
        if (!decoded) return err(from_io(decoded.error()));
        if (stop_here()) return Step::Ended;
        Prepared prepared{std::move(decoded).value(), {}, bytes};
        QM_TRY(prepared.commit, scan::prepare_record(sink_, prepared.record));
        prepared.bytes += prepared.commit.bytes;
        if (!queue_.push(std::move(prepared))) return Step::Ended;
        return Step::Continue;
    }

    Result<Step, scan::Error> progress(const json::Value& value) {
        auto read = read_value<RemoteProgress>(value);
        if (!read) return err(from_io(read.error()));
        const RemoteProgress& remote = read.value();
        json::Value print = fingerprint(remote, state_.files.load());
        if (!fingerprint_ || !(*fingerprint_ == print)) {
            fingerprint_ = std::move(print);
            state_.last_activity = clock::now();
        }
        control_.apply_remote(remote);
        auto resident = memory::resident_bytes();
        if (!resident) return err(from_io(resident.error()));
        std::uint64_t total = resident.value();
        if (__builtin_add_overflow(total, remote.sampled_peak_memory_bytes, &total)) {
            total = std::numeric_limits<std::uint64_t>::max();
        }
        control_.memory_sample(total, options_.memory_budget_bytes);
        return Step::Continue;
    }

    Result<Step, scan::Error> finished(const json::Value& value) {
        FinalState final;
        const std::string* text = member_or_null(value, "status").as_string();
        const std::optional<scan::ScanStatus> status =
            text != nullptr ? scan::ScanStatus::from_text(*text) : std::nullopt;
        if (!status) return err(failure(msg::kInvalidFinalState));
        final.status = *status;
        const std::optional<bool> discovered = member_or_null(value, "discoveryFinished").as_bool();
        if (!discovered) return err(failure(msg::kMissingCoverage));
        final.discovery_finished = *discovered;
        const std::string* coverage = member_or_null(value, "discoveryCoverage").as_string();
        final.discovery_coverage = coverage != nullptr && *coverage == "complete" ? "complete" : "partial";
        auto warnings = read_value<std::vector<std::string>>(member_or_null(value, "warnings"));
        if (!warnings) return err(from_io(warnings.error()));
        final.warnings = std::move(warnings).value();
        state_.final = std::move(final);
        return Step::Finished;
    }

    ChildProcess& child_;
    const scan::ScanOptions& options_;
    const control::ScanControl& control_;
    const scan::RecordSink& sink_;
    SaveQueue& queue_;
    LoopState& state_;
    std::optional<control::Duration> activity_;
    std::optional<json::Value> fingerprint_;
};

// The commits, on the calling thread: each queued record's commit, then the
// record into the summary, the duplicate index and the control's counters.
// A stop drops the records not yet committed; the first failure ends them.
std::optional<scan::Error> commit_records(SaveQueue& queue, const scan::ScanOptions& options,
                                          const scan::RecordSink& sink, LoopState& state) {
    const control::ScanControl& control = options.control;
    while (std::optional<Prepared> next = queue.pop()) {
        if (control.is_stopped()) {
            state.stopped = true;
            queue.end();
            return std::nullopt;
        }
        scan::FileRecord& record = next->record;
        if (auto stored = scan::commit_record(sink, record, next->commit); !stored) {
            queue.end();
            return std::move(stored).error();
        }
        if (auto added = state.summary.add(record); !added) {
            queue.end();
            return std::move(added).error();
        }
        state.index.add(record);
        control.completed(record.counted());
        state.files = state.summary.files;
        state.last_activity = clock::now();
        queue.finished();
    }
    return std::nullopt;
}

// The frame loop on its thread and the commits on this one, until both
// have ended. A failure of the commits comes first: it is about a record
// the child sent before whatever ended the frame loop.
Result<void, scan::Error> run_frames(ChildProcess& child, const scan::ScanOptions& options,
                                     const scan::RecordSink& sink, LoopState& state, WipedText& request) {
    SaveQueue queue;
    FrameLoop loop(child, options, sink, queue, state);
    std::optional<Result<void, scan::Error>> framed;
    std::exception_ptr thrown;
    // Joined on every way out; commits that end early end the frame loop.
    struct Joined {
        SaveQueue& queue;
        std::thread thread;
        ~Joined() {
            if (!thread.joinable()) return;
            queue.end();
            thread.join();
        }
    } frames{queue, {}};
    try {
        frames.thread = std::thread([&] {
            try {
                framed.emplace(loop.run(request));
            } catch (...) {
                thrown = std::current_exception();
            }
            queue.close();
        });
    } catch (const std::system_error& e) {
        return err(scan::Error::other(io::os_text(e.code().value())));
    }
    std::optional<scan::Error> committed = commit_records(queue, options, sink, state);
    queue.end();
    frames.thread.join();
    if (thrown) std::rethrow_exception(thrown);
    if (committed) return err(std::move(*committed));
    if (!framed) return err(failure(msg::kWorkerFailed));
    return std::move(*framed);
}

// What the scan's end comes to once the frames and the commits have ended:
// the child's discovery and warnings from its final frame, unless the scan
// stopped short of it, and the facts of its final status (the child's own
// among them). A record that the sink kept only in its refused form is a
// coverage issue the child never saw: the rule counts it from the summary.
void settle(LoopState& state, const control::ScanControl& control) {
    scan::ScanSummary& summary = state.summary;
    if (state.final) {
        summary.discovery_finished = state.final->discovery_finished;
        summary.discovery_coverage = std::move(state.final->discovery_coverage);
        summary.warnings = std::move(state.final->warnings);
        state.end.reported = state.final->status;
    }
    if (state.deadline) {
        state.end.deadline = true;
        summary.warnings.emplace_back(msg::kDeadline);
    } else if (state.stopped) {
        state.end.cancelled = control.is_cancelled();
    }
}

// Drops a child confirmed gone, or parks it in the pending slot. A pending
// child that has exited meanwhile is dropped; one still alive blocks.
Result<void, scan::Error> pass_pending_fence(Registry& registry) {
    std::unique_ptr<ChildProcess> gone;
    auto guard = registry.pending_mutex().lock();
    if (guard.poisoned()) return err(failure(msg::kCleanupPoisoned));
    std::unique_ptr<ChildProcess>& slot = registry.pending_slot();
    if (!slot) return {};
    auto stopped = slot->stop();
    if (!stopped) return err(from_io(stopped.error()));
    if (!stopped.value()) return err(failure(msg::kPreviousPending));
    gone = std::move(slot);
    return {};
}

Result<fs::path, scan::Error> made_absolute(const fs::path& path) {
    if (path.empty()) return err(scan::Error::invalid_input(std::string(scan::msg::kEmptyRoot)));
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    if (ec) return err(scan::Error::other(io::os_text(ec.value())));
    return out;
}

}  // namespace

Result<scan::ScanSummary, scan::Error> scan(Registry& registry, const fs::path& root,
                                            const std::optional<fs::path>& excluded, const scan::ScanOptions& options,
                                            const scan::RecordSink& sink) {
    if (!registry.admit()) return err(failure(msg::kAlreadyActive));
    Admission admission(registry);
    const control::ScanControl& control = options.control;
    ProgressReset reset(control);

    QM_TRY_VOID(pass_pending_fence(registry));
    const Program* program = registry.program();
    if (program == nullptr) return err(failure(msg::kNotConfigured));
    auto folder = worker_scratch();
    if (!folder) return err(from_io(folder.error()));
    const bool native = native_cancellation(options, office_render::available());

    Request request;
    QM_TRY(request.root, made_absolute(root));
    if (excluded) {
        QM_TRY(request.excluded, made_absolute(*excluded));
    }
    request.scratch = folder.value().path();
    request.scan_id = control.scan_id();
    request.options = options;
    request.password = options.password;
    auto written = write_request(request);
    request.password.reset();
    if (!written) return err(from_io(written.error()));
    WipedText bytes = std::move(written).value();
    if (bytes.text().size() > kMaxRequestBytes) return err(failure(msg::kRequestTooLarge));

    auto started = ChildProcess::start(registry.spawner(), *program, std::move(folder).value(), native);
    if (!started) return err(from_io(started.error()));
    OwnedChild owned(registry, std::move(started).value());

    LoopState state(scan::new_summary(options));
    Result<void, scan::Error> result = run_frames(owned.get(), options, sink, state, bytes);
    std::unique_ptr<ChildProcess> child = owned.take();
    if (result.ok()) settle(state, control);

    // The ending: a cooperative drain and a clean exit when native Office may
    // run, then the stop.
    const clock::Instant ending = clock::saturating_add(clock::now(), kEndingDeadline);
    bool unconfirmed = false;
    const auto unconfirm = [&] {
        unconfirmed = true;
        if (result.ok()) result = err(failure(msg::kNativeUnconfirmed));
    };
    if (child->native()) {
        bool wait_for_exit = true;
        if (!result.ok() || state.stopped) {
            auto drained = child->cancel_and_drain(left_until(ending));
            if (!drained || drained.value() == CancelDrain::TimedOut) {
                unconfirm();
                wait_for_exit = false;
            }
        }
        if (wait_for_exit) {
            auto exited = child->wait_for_native_exit(left_until(ending));
            if (!exited || !exited.value() || !exited.value()->success()) unconfirm();
        }
    }
    auto stopped = child->stop();
    if (stopped && stopped.value()) {
        if (!result.ok()) {
            child.reset();
            scan::Error error = std::move(result).error();
            if (unconfirmed) {
                error.kind = scan::ErrorKind::Other;
                error.message += msg::kNativeSuffix;
            }
            return err(std::move(error));
        }
    } else {
        park(registry, std::move(child));
        if (!result.ok() || !state.stopped) return err(failure(msg::kTerminationPending));
        state.summary.warnings.emplace_back(msg::kStillEnding);
    }

    scan::ScanSummary& summary = state.summary;
    if (state.stopped) {
        summary.discovery_finished = false;
        summary.discovery_coverage = "partial";
        summary.warnings.emplace_back(msg::kStopped);
        control.coverage_failed();
    }
    control.clear_remote(summary.discovery_finished, summary.discovery_coverage == "partial");
    reset.release();
    summary.sampled_peak_memory_bytes = control.peak_memory();
    std::optional<std::string> memory = control.memory_warning();
    state.end.memory_exceeded = memory.has_value();
    summary.status = scan::final_status(summary, state.end);
    if (memory) summary.warnings.push_back(std::move(*memory));
    summary.duplicates = state.index.summary(options.duplicates, summary.status != scan::ScanStatus::Complete);
    child.reset();
    return std::move(summary);
}

Result<scan::ScanSummary, scan::Error> scan(const fs::path& root, const std::optional<fs::path>& excluded,
                                            const scan::ScanOptions& options, const scan::RecordSink& sink) {
    return scan(process_registry(), root, excluded, options, sink);
}

}  // namespace quillmere::worker

extern "C" int quillmere_scan_worker_initialize() noexcept {
    try {
        static const std::vector<std::string> prefix{std::string(quillmere::worker::kCliArgument)};
        const quillmere::worker::Initialized started = quillmere::worker::initialize(prefix);
        return started.handled ? started.exit_code : -1;
    } catch (...) {
        std::abort();
    }
}
