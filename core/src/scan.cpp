// The scan driver: preparation, the discovery and parser threads joined by
// two bounded channels, the collector on the calling thread, and the final
// state of the scan.
#include "scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "archive.h"
#include "dataless.h"
#include "memory.h"
#include "base/paths.h"
#include "base/roles.h"
#include "readers.h"
#include "scan_internal.h"
#include "base/scratch.h"
#include "worker.h"

namespace quillmere::scan {

namespace fs = std::filesystem;

// A table set in the environment wins over the installed readers; the pointer is borrowed and must
// stay valid while the scan runs.
const readers::Table& Environment::reader_table() const { return readers != nullptr ? *readers : readers::installed(); }

const platform::FileSystem& Environment::fs() const {
    return file_system != nullptr ? *file_system : platform::system_file_system();
}

namespace {

using JobChannel = Channel<Job>;
using RecordChannel = Channel<FileRecord>;

// One thread's sending end of the record channel, released when dropped.
class ChannelRecordSender final : public RecordSender {
public:
    // Takes over one sending share that the channel already counted when it was built; it adds
    // none. Making more of these than the channel was built for would release too many shares.
    explicit ChannelRecordSender(RecordChannel& channel) : channel_(channel) {}
    ~ChannelRecordSender() override { channel_.drop_sender(); }
    ChannelRecordSender(const ChannelRecordSender&) = delete;
    ChannelRecordSender& operator=(const ChannelRecordSender&) = delete;
    bool send(FileRecord&& record) override { return channel_.send(std::move(record)); }

private:
    RecordChannel& channel_;
};

class ChannelJobSender final : public JobSender {
public:
    explicit ChannelJobSender(JobChannel& channel) : channel_(channel) {}
    ~ChannelJobSender() override { channel_.drop_sender(); }
    ChannelJobSender(const ChannelJobSender&) = delete;
    ChannelJobSender& operator=(const ChannelJobSender&) = delete;
    bool send(Job&& job) override { return channel_.send(std::move(job)); }

private:
    JobChannel& channel_;
};

// Passes records on, each with the name warning when its job's relative
// path could not show the name exactly (a ZIP's members inherit its path).
class NamedSender final : public RecordSender {
public:
    NamedSender(RecordSender& next, bool lossy) : next_(next), lossy_(lossy) {}
    bool send(FileRecord&& record) override {
        // Appended at the last moment before sending, so it also lands on records the job creates
        // along the way, whatever their status.
        if (lossy_) record.warnings.emplace_back(msg::kNameNotUtf8);
        return next_.send(std::move(record));
    }

private:
    RecordSender& next_;
    const bool lossy_;
};

// A parser thread's share of the job channel, released when dropped.
struct JobReceiver {
    JobChannel& channel;
    ~JobReceiver() { channel.drop_receiver(); }
};

// Each thread writes its own outcome, and run reads them after joining, so no lock is needed.
struct ThreadOutcome {
    std::optional<Error> error;
    bool panicked = false;
};

// Returns the first failing profile's message in the fixed order below, or nothing when all are
// valid.
std::optional<Error> validate_profiles(const ScanOptions& o) {
    if (auto m = o.presentation_profile.validate()) return Error::invalid_input(*m);
    if (auto m = o.text_profile.validate()) return Error::invalid_input(*m);
    if (o.word_profile.version != 1) return Error::invalid_input(std::string(msg::kWordProfile));
    if (auto m = o.delimited_profile.validate()) return Error::invalid_input(*m);
    if (auto m = o.spreadsheet_profile.validate()) return Error::invalid_input(*m);
    if (auto m = o.spreadsheet_counting_profile.validate()) return Error::invalid_input(*m);
    if (o.image_profile.version != 1) return Error::invalid_input(std::string(msg::kImageProfile));
    return std::nullopt;
}

Error monitor_error(const io::Error& e) {
    // A zero memory budget is the caller's mistake and is reported as invalid input; other monitor
    // failures stay I/O errors.
    if (!e.is_os() && e.text() == control::kMemoryBudgetZero) return Error::invalid_input(e.text());
    return Error::from_io(e);
}

Error thread_start_error(const std::system_error& e) { return Error::other(io::os_text(e.code().value())); }

// Everything the threads of one scan share.
struct Scope {
    // These references are borrowed from scan_in_process. That holds because run joins the threads
    // it started before it returns, on its failure paths too.
    const ScanOptions& options;
    const Environment& env;
    const fs::path& root;
    const std::optional<fs::path>& excluded;
    const fs::path& scratch;
    const RecordSink& sink;
    ScanSummary& summary;
    duplicates::Index& duplicates;

    // Must stay declared ahead of the two channels: members are initialized in declaration order,
    // and both channels are sized from it.
    std::size_t n = 1;
    // Shares are fixed when the channels are built: one job sender (discovery) and n job
    // receivers, then n + 1 record senders (the parsers and discovery) and one record receiver.
    // With n = 4, records starts with 5 senders. A share that is never released would keep the
    // other side waiting for an end that does not come.
    JobChannel jobs;
    RecordChannel records;
    // Held while a parser waits for a job, so one parser at a time sits in recv and the others
    // queue on the lock.
    std::mutex job_receiver;
    // Shared by the expanders of all parsers, so what archives use is counted for the scan and not
    // per thread.
    std::shared_ptr<archive::Budget> budget = std::make_shared<archive::Budget>();
    memory::Reclaim& reclaim;

    Scope(const ScanOptions& o, const Environment& e, const fs::path& r, const std::optional<fs::path>& x,
          const fs::path& s, const RecordSink& k, ScanSummary& sum, duplicates::Index& d, memory::Reclaim& m)
        : options(o),
          env(e),
          root(r),
          excluded(x),
          scratch(s),
          sink(k),
          summary(sum),
          duplicates(d),
          n(static_cast<std::size_t>(o.concurrency)),
          jobs(n, 1, n),
          records(n, n + 1, 1),
          reclaim(m) {}

    // Takes jobs until the channel ends or the collector is gone. ZIP files without an extension
    // rule go to the expander, which sends its own records; other files are parsed into the job's
    // record and sent from here. The two guards release this thread's channel shares on whichever
    // way it leaves.
    void parser(ThreadOutcome& outcome) {
        ChannelRecordSender channel_sender(records);
        JobReceiver receiver{jobs};
        const control::ScanControl& control = options.control;
        try {
            auto policy = dataless::Policy::create(options.include_cloud_only);
            if (!policy) {
                outcome.error = Error::from_io(policy.error());
                return;
            }
            archive::Expander expander = archive::Expander::with_budget(scratch, options, budget, env);
            for (;;) {
                std::optional<Job> job;
                {
                    std::lock_guard lock(job_receiver);
                    // The lock covers the receive and nothing more, so the files themselves are
                    // handled in parallel.
                    job = jobs.recv();
                }
                if (!job) break;
                FileRecord& record = job->record;
                NamedSender named(channel_sender, job->lossy_name);
                RecordSender& sender = named;
                // After a stop the queue is still emptied, and the jobs in it become unstarted
                // records instead of vanishing from the results. Leaving the loop here would lose
                // them.
                if (control.is_stopped()) {
                    record.status = Status::Unstarted;
                    record.warnings.emplace_back(msg::kUnstarted);
                    if (!sender.send(std::move(record))) break;
                    continue;
                }
                if (paths::has_extension(job->path.native(), "zip") && !has_rule(options, job->path.native())) {
                    // Looks at the file again because its state may have changed while the job was
                    // queued. If the look fails, the file goes on to the expander. The reader path
                    // makes no such test here.
                    if (auto now = env.fs().symlink_metadata(job->path);
                        now && skip_cloud(now.value(), options, record)) {
                        bool sent = sender.send(std::move(record));
                        control.idle();
                        if (!sent) break;
                        continue;
                    }
                    // Has to come before expand, which is given the record by move; relative_path
                    // must not be read after that.
                    control.active(record.relative_path, control::Phase::Expanding);
                    auto complete = expander.expand(job->path, job->metadata, std::move(record), sender);
                    control.idle();
                    // Called by hand because an expansion does not reach the reclaim through the
                    // parse_document path below.
                    reclaim.after_file();
                    if (!complete) {
                        // An error returned by expand ends the scan, not just this archive: the
                        // cancel makes the other threads wind down, and run reports the error
                        // after joining them.
                        control.cancel();
                        outcome.error = Error::from_io(complete.error());
                        return;
                    }
                    if (complete.value()) control.archive_finished();
                    continue;
                }
                // What the file's reader freed went back with its allowance
                // (the admission settles through the reclaim).
                parse_document(job->path, job->metadata, record, options, env);
                bool sent = sender.send(std::move(record));
                control.idle();
                if (!sent) break;
            }
            control.idle();
        } catch (...) {
            // An exception that left a thread's function would terminate the process, so it is
            // kept as a flag that run turns into an error.
            control.idle();
            outcome.panicked = true;
        }
    }

    void discovery(ThreadOutcome& outcome) {
        ChannelRecordSender sender(records);
        // Destroyed before the record sender, being declared later. Its release tells the parsers
        // that no more jobs will come, which lets their loops finish.
        ChannelJobSender job_sender(jobs);
        try {
            auto walked = discover(root, excluded, scratch, options, job_sender, sender, env);
            if (!walked) outcome.error = std::move(walked).error();
        } catch (...) {
            outcome.panicked = true;
        }
    }

    // Passes every record to the sink, the duplicate index, the summary and
    // the counters, in arrival order, until every sender has gone.
    std::optional<Error> collect() {
        std::optional<Error> kept;
        while (auto record = records.recv()) {
            // After a sink error the loop keeps receiving but drops the records. The channel is
            // bounded, so parsers could otherwise stay blocked in send and the joins in run would
            // hang.
            if (kept) continue;
            auto sunk = store_record(sink, *record);
            if (!sunk) {
                kept = std::move(sunk).error();
                options.control.cancel();
                continue;
            }
            // Must follow the store: a refused record is rewritten there, losing its hash and
            // counts, and the index and summary have to see what was really stored.
            duplicates.add(*record);
            auto added = summary.add(*record);
            if (!added) {
                kept = std::move(added).error();
                // Gives up the receiving end instead of draining it; senders that then get false
                // leave their loops.
                records.drop_receiver();
                return kept;
            }
            options.control.completed(record->counted());
        }
        return kept;
    }

    Result<void, Error> run() {
        // Sized once and not resized afterwards, since the running threads hold references to its
        // elements.
        std::vector<ThreadOutcome> parser_outcomes(n);
        std::vector<std::thread> parsers;
        parsers.reserve(n);
        ThreadOutcome discovery_outcome;
        std::thread discovery_thread;

        // A thread that cannot start ends the scan; the ones already running
        // are stopped and joined first.
        auto abandon = [&](std::size_t started, bool discovery_started) {
            // Releases the shares of threads that never started, or the channels would wait for
            // them. With n = 4 and the third parser failing (started = 2), jobs loses its sender
            // and 2 receivers, and records loses 1 + 2 of its 5 senders, which leaves the 2 held
            // by running parsers.
            if (!discovery_started) {
                jobs.drop_sender();
                records.drop_sender();
            }
            for (std::size_t k = started; k < n; ++k) {
                jobs.drop_receiver();
                records.drop_sender();
            }
            // Empties the record channel until the running parsers have released it; joining first
            // could wait on a parser blocked in send.
            while (records.recv()) {
            }
            for (auto& t : parsers) t.join();
        };

        for (std::size_t i = 0; i < n; ++i) {
            try {
                parsers.emplace_back([this, &parser_outcomes, i] { parser(parser_outcomes[i]); });
            } catch (const std::system_error& e) {
                abandon(i, false);
                return err(thread_start_error(e));
            }
        }
        try {
            discovery_thread = std::thread([this, &discovery_outcome] { discovery(discovery_outcome); });
        } catch (const std::system_error& e) {
            abandon(n, false);
            return err(thread_start_error(e));
        }

        // Runs on the calling thread, so the sink, the duplicate index and the summary are used
        // from one thread and need no lock. It has to come before the joins, because the parsers
        // need someone to receive.
        std::optional<Error> first = collect();
        for (auto& t : parsers) t.join();
        discovery_thread.join();

        // One error is reported: the collector's first, then that of the lowest-numbered parser,
        // then discovery's. Within one thread a caught exception outranks a stored error.
        for (const auto& o : parser_outcomes) {
            if (first) break;
            if (o.panicked) first = Error::other(std::string(msg::kParserPanicked));
            else if (o.error) first = o.error;
        }
        if (!first) {
            if (discovery_outcome.panicked) first = Error::other(std::string(msg::kDiscoveryPanicked));
            else if (discovery_outcome.error) first = discovery_outcome.error;
        }
        if (first) return err(std::move(*first));
        return {};
    }
};

// What is left of a record that a sink refused: where the file is and what
// it is, the refusal, and nothing that was measured. The note on a name
// that is not UTF-8 stays with the path it is about.
void refuse(FileRecord& record, std::string message) {
    // Looked up before the warnings are cleared below, as the note could not be found afterwards.
    const bool lossy_name =
        std::find(record.warnings.begin(), record.warnings.end(), msg::kNameNotUtf8) != record.warnings.end();
    record.status = Status::ResourceLimit;
    record.metrics.reset();
    record.page_count.reset();
    record.word_count.reset();
    record.content_sha256.reset();
    record.coverage_issue = true;
    record.warnings.clear();
    record.warnings.push_back(std::move(message));
    if (lossy_name) record.warnings.emplace_back(msg::kNameNotUtf8);
}

// The order must match the numeric values of ScanStatus::Value: text() uses the value as an index
// and from_text casts the index back, so "partial" stands for value 1.
constexpr std::string_view kScanStatusTexts[] = {"complete", "partial", "cancelled", "failed"};

}  // namespace

std::string_view ScanStatus::text() const noexcept { return kScanStatusTexts[value_]; }

// Matches the exact lower-case text; "Complete" or an empty text gives nothing.
std::optional<ScanStatus> ScanStatus::from_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < std::size(kScanStatusTexts); ++i) {
        if (kScanStatusTexts[i] == text) return ScanStatus(static_cast<Value>(i));
    }
    return std::nullopt;
}

// The order of the tests is the precedence. Over the memory limit and cancelled gives failed; past
// the deadline and cancelled gives partial. A reported failure or cancellation outranks the
// summary, while a reported partial counts only alongside the summary's own signs.
ScanStatus final_status(const ScanSummary& summary, const ScanEnd& end) {
    if (end.memory_exceeded) return ScanStatus::Failed;
    if (end.deadline) return ScanStatus::Partial;
    if (end.cancelled) return ScanStatus::Cancelled;
    if (end.reported == ScanStatus::Failed || end.reported == ScanStatus::Cancelled) return *end.reported;
    // A single record with the timeout outcome is enough to make the scan partial, even without a
    // coverage issue.
    const bool timed_out = summary.outcomes.count(std::string(status_json(Status::Timeout))) > 0;
    if (summary.coverage_issues > 0 || timed_out || end.reported == ScanStatus::Partial) return ScanStatus::Partial;
    return ScanStatus::Complete;
}

// Adapts a plain store function to the two-step shape. The prepare step ignores the record and
// just wraps the store, so such a sink can refuse a record only at commit, which is why
// commit_record treats it apart.
RecordSink::RecordSink(Store store)
    : prepare_([store = std::move(store)](const FileRecord&) -> Result<RecordCommit, Error> {
          return RecordCommit{store, 0};
      }),
      one_step_(true) {}

RecordSink RecordSink::in_two_steps(Prepare prepare) { return RecordSink(std::move(prepare), TwoSteps{}); }

// Makes one attempt and returns a refusal as it is. The reduced second attempt belongs to
// store_record.
Result<void, Error> RecordSink::operator()(const FileRecord& record) const {
    QM_TRY(RecordCommit commit, prepare(record));
    return commit(record);
}

// A refused record is stripped by refuse and offered once more, so the file still leaves a trace
// in the results. A second refusal is turned into an ordinary error, which stops the scan instead
// of being taken for another record to reduce. Other errors pass through at once. The caller's
// record may be changed on return.
Result<RecordCommit, Error> prepare_record(const RecordSink& sink, FileRecord& record) {
    auto prepared = sink.prepare(record);
    if (prepared || prepared.error().kind != ErrorKind::RecordRefused) return prepared;
    refuse(record, std::move(prepared).error().message);
    auto again = sink.prepare(record);
    if (!again && again.error().kind == ErrorKind::RecordRefused) again.error().kind = ErrorKind::Other;
    return again;
}

Result<void, Error> commit_record(const RecordSink& sink, FileRecord& record, const RecordCommit& commit) {
    auto stored = commit(record);
    if (stored || stored.error().kind != ErrorKind::RecordRefused) return stored;
    // A sink of two steps refuses a record in its first; a refusal at its
    // commit is the scan's error.
    if (!sink.one_step()) {
        stored.error().kind = ErrorKind::Other;
        return stored;
    }
    refuse(record, std::move(stored).error().message);
    // The stripped record is prepared afresh, since the earlier commit was obtained for the record
    // before it was reduced.
    auto again = sink.prepare(record);
    if (!again) return err(std::move(again).error());
    auto kept = again.value()(record);
    if (!kept && kept.error().kind == ErrorKind::RecordRefused) kept.error().kind = ErrorKind::Other;
    return kept;
}

// The record may come back rewritten even on success, so callers should use it afterwards and not
// a copy taken before.
Result<void, Error> store_record(const RecordSink& sink, FileRecord& record) {
    QM_TRY(RecordCommit commit, prepare_record(sink, record));
    return commit_record(sink, record, commit);
}

Result<ScanSummary, Error> scan_with_options(const fs::path& root, const std::optional<fs::path>& excluded,
                                             const ScanOptions& options, const RecordSink& sink) {
    if (worker::configured()) return worker::scan(root, excluded, options, sink);
    return scan_in_process(root, excluded, std::nullopt, options, sink);
}

// Checks the options, starts the memory monitor, picks a scratch folder, runs the threads and then
// settles the summary. Checks come first, so that bad input is refused before a folder or thread
// exists. Problems with the scan as a whole return an error; a cancel or an exceeded budget can
// still return a summary, with the status saying so.
Result<ScanSummary, Error> scan_in_process(const fs::path& root, const std::optional<fs::path>& excluded,
                                           const std::optional<fs::path>& scratch_parent, const ScanOptions& options,
                                           const RecordSink& sink, const Environment& env) {
    // A copy, so that the normalized extension profile does not reach the caller's options.
    ScanOptions working = options;
    auto normalized = working.extension_profile.normalized();
    if (!normalized) return err(Error::invalid_input(std::move(normalized).error()));
    working.extension_profile = std::move(normalized).value();

    if (root.empty()) return err(Error::invalid_input(std::string(msg::kEmptyRoot)));
    std::error_code ec;
    // Makes the path absolute without resolving links; an empty root was turned away above.
    fs::path absolute_root = fs::absolute(root, ec);
    if (ec) return err(Error::other(io::os_text(ec.value())));

    ScanSummary summary = new_summary(working, env);
    // Must hold before Scope is built, which converts the number to an unsigned thread count. 0
    // would start no parser, and a negative number would become huge.
    if (working.concurrency < 1 || working.concurrency > 16) {
        return err(Error::invalid_input(std::string(msg::kConcurrency)));
    }
    if (auto invalid = validate_profiles(working)) return err(std::move(*invalid));

    const control::ScanControl& control = working.control;
    auto monitor = control::MemoryMonitor::start(control, working.memory_budget_bytes);
    if (!monitor) return err(monitor_error(monitor.error()));

    std::optional<fs::path> absolute_excluded;
    if (excluded) {
        absolute_excluded = fs::absolute(*excluded, ec);
        // If the excluded path cannot be made absolute it is used as given, whereas the same
        // failure for the root ends the scan.
        if (ec) absolute_excluded = *excluded;
    }
    auto folder = [&]() -> io::Result<scratch::Folder> {
        // The caller's parent folder comes first, then the excluded folder if it exists as a
        // directory, then the system's temporary folder. An error while testing the excluded
        // folder counts as "not a directory".
        if (scratch_parent) return scratch::Folder::create(*scratch_parent, scratch::kScanPrefix);
        if (absolute_excluded && fs::is_directory(*absolute_excluded, ec)) {
            return scratch::Folder::create(*absolute_excluded, scratch::kScanPrefix);
        }
        return scratch::Folder::create_in_temp(scratch::kScanPrefix);
    }();
    if (!folder) return err(Error::from_io(folder.error()));
    scratch::Folder scratch_folder = std::move(folder).value();

    // The files' working memory is planned against what the budget leaves
    // beside the process as it stands now; a file's memory goes back to the
    // system before the next file takes its place.
    memory::Reclaim reclaim(working.memory_budget_bytes);
    std::optional<memory::Admission> admission;
    Environment scan_env = env;
    // An admission already set in the environment is kept. Otherwise one is made here, and
    // scan_env points into the local optional, which must outlive the scope below. An unreadable
    // resident size counts as 0.
    if (scan_env.admission == nullptr) {
        auto resident = memory::resident_bytes();
        admission.emplace(
            memory::Admission::capacity_for(working.memory_budget_bytes, resident ? resident.value() : 0), control,
            [&reclaim] { reclaim.after_file(); });
        scan_env.admission = &*admission;
    }

    duplicates::Index index;
    {
        Scope scope(working, scan_env, absolute_root, absolute_excluded, scratch_folder.path(), sink, summary, index,
                    reclaim);
        auto ran = scope.run();
        if (!ran) return err(std::move(ran).error());
    }

    // Stopped before the peak and the memory warning are read, so that the monitor cannot change
    // them between the reads below.
    monitor.value().stop();
    control::ProgressEvent finished = control.snapshot("finished", 0);
    summary.discovery_finished = finished.discovery_finished;
    summary.discovery_coverage = finished.discovery_coverage;
    summary.sampled_peak_memory_bytes = control.peak_memory();
    std::optional<std::string> memory = control.memory_warning();
    ScanEnd end;
    end.memory_exceeded = memory.has_value();
    end.cancelled = control.is_cancelled();
    summary.status = final_status(summary, end);
    if (memory) summary.warnings.push_back(std::move(*memory));
    // Needs the final status, because the index is told whether the scan fell short of complete.
    summary.duplicates = index.summary(working.duplicates, summary.status != ScanStatus::Complete);
    (void)scratch_folder.remove();
    return summary;
}

// Tests the absolute path and then the path with links resolved, so a plainly named link to a
// folder whose name is not UTF-8 is refused too. If the path cannot be made absolute, only the
// given text is tested; if links cannot be resolved, the absolute path's result stands.
bool utf8_path(const fs::path& path) {
    const auto utf8 = [](const fs::path& p) { return !paths::validate_utf8(p.native()).has_value(); };
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return utf8(path);
    if (!utf8(absolute)) return false;
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec || utf8(resolved);
}

std::string TempFolderRefusal::text() const {
    if (kind == Kind::PathNotUtf8) return std::string(msg::kTempPathUtf8);
    return roles::temp_folder_text(folder.native(), io::os_text(os_error));
}

std::optional<TempFolderRefusal> temp_folder_refusal(bool utf8) {
    const fs::path temp = scratch::temp_folder();
    if (utf8 && !utf8_path(temp)) return TempFolderRefusal{TempFolderRefusal::Kind::PathNotUtf8, 0, temp};
    struct stat st {};
    int error = 0;
    // stat follows links, so a link to a directory is accepted. The first failing test supplies
    // the error number, and a path that is not a directory gets ENOTDIR.
    if (::stat(temp.c_str(), &st) != 0) {
        error = errno;
    } else if (!S_ISDIR(st.st_mode)) {
        // Set by hand because stat succeeded and left no errno of its own.
        error = ENOTDIR;
    } else if (::faccessat(AT_FDCWD, temp.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        error = errno;
    }
    if (error == 0) return std::nullopt;
    return TempFolderRefusal{TempFolderRefusal::Kind::Unusable, error, temp};
}

}  // namespace quillmere::scan
