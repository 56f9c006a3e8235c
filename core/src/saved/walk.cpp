/*
 * Runs work on saved scans so that it can be cancelled between steps, inside a long SQLite
 * statement and before file output. The shared thread is the control's cancel flag: checkpoint
 * turns it into an error, the progress handler into an interrupt, and ControlledWriter tests it
 * ahead of its system calls. BufferedWriter gathers small appends and passes them down through
 * write_all. Reader::each uses the same checkpoint while it reads, parses and checks records one
 * at a time, handing a record to the action only after its checks pass.
 */
#include "saved/walk.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "saved/validation.h"

namespace quillmere::saved {

namespace export_ {

namespace detail {
namespace {
thread_local CheckpointProbe* current_probe = nullptr;
}  // namespace

// The old probe is saved before this one takes its place, which makes a stack. Probes on a thread
// must therefore end in reverse order of creation, as scoped locals do.
CheckpointProbe::CheckpointProbe(std::uint64_t cancel_at) : cancel_at_(cancel_at), previous_(current_probe) {
    current_probe = this;
}

CheckpointProbe::~CheckpointProbe() { current_probe = previous_; }

void CheckpointProbe::observe(const control::ScanControl& control) {
    CheckpointProbe* probe = current_probe;
    if (!probe) return;
    // Counting comes before comparing, so the first checkpoint is 1 and a cancel_at of 0 never
    // matches. With cancel_at 3, two checkpoints pass and the third cancels.
    if (++probe->count_ == probe->cancel_at_) control.cancel();
}
}  // namespace detail

Result<void> checkpoint(const control::ScanControl& control) {
    // Must precede the flag test, so that the checkpoint which triggers the cancel is itself
    // refused and not the one after it.
    detail::CheckpointProbe::observe(control);
    if (control.is_cancelled()) return err(cancelled());
    return {};
}

Result<void> sqlite_control(sqlite::Connection& connection, const control::ScanControl& control) {
    if (!connection.is_open()) return err(from_db(sqlite::error_from_code(SQLITE_MISUSE)));
    // The handler keeps its own handle on the control's shared state.
    connection.set_progress_handler(kProgressSteps, [control] { return control.is_cancelled(); });
    return {};
}

// ---------------------------------------------------------------- writers

ControlledWriter::ControlledWriter(control::ScanControl control, files::Fd file)
    : control_(std::move(control)), file_(std::move(file)) {}

namespace {

// One write(2) of at most one chunk: the count, or -1 with errno.
ssize_t write_piece(int fd, std::string_view bytes) {
    return ::write(fd, bytes.data(), std::min(bytes.size(), kWriteChunk));
}

}  // namespace

// May write fewer bytes than given; the caller has to carry on from the returned count. An
// interrupted call is reported as an error here, unlike in write_all.
Result<std::size_t> ControlledWriter::write(std::string_view bytes) {
    QM_TRY_VOID(checkpoint(control_));
    ssize_t n = write_piece(file_.get(), bytes);
    if (n < 0) return err(from_io(io::Error::last_os()));
    return static_cast<std::size_t>(n);
}

Result<void> ControlledWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        QM_TRY_VOID(checkpoint(control_));
        ssize_t n = write_piece(file_.get(), bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(from_io(io::Error::last_os()));
        }
        if (n == 0) return err(from_io(io::Error::other(std::string(kWriteZero))));
        // A short write just moves the start forward. 150000 bytes written in full pieces go out
        // as 65536, 65536 and 18928.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> ControlledWriter::sync() {
    auto synced = files::fsync_fd(file_.get());
    if (!synced.ok()) return err(from_io(synced.error()));
    return {};
}

BufferedWriter::BufferedWriter(ControlledWriter inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(std::max<std::size_t>(capacity, 1)) {
    buffer_.reserve(capacity_);
}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : inner_(std::move(other.inner_)), capacity_(other.capacity_), buffer_(std::move(other.buffer_)) {
    // Leaves the moved-from writer with nothing pending, so its destructor's flush returns before
    // it touches the file handle it gave away.
    other.buffer_.clear();
}

BufferedWriter::~BufferedWriter() {
    // What is left still goes to the file, through the cancel test.
    (void)flush();
}

Result<void> BufferedWriter::write(std::string_view bytes) {
    // A piece larger than the capacity is not split here: the buffer grows to hold it and settle
    // hands the whole of it over.
    buffer_.append(bytes);
    return settle();
}

Result<void> BufferedWriter::settle() {
    if (buffer_.size() < capacity_) return {};
    return flush();
}

Result<void> BufferedWriter::flush() {
    if (buffer_.empty()) return {};
    auto written = inner_.write_all(buffer_);
    // Dropped also after a failure: how much reached the file is unknown, and
    // a second attempt could write bytes twice.
    buffer_.clear();
    return written;
}

}  // namespace export_

// ---------------------------------------------------------------- record walk

Result<void> Reader::each(bool path_order, const RecordAction& action) {
    QM_TRY_VOID(export_::checkpoint(control));
    // seq breaks ties between records of equal path, which keeps the order the same from one walk
    // to the next.
    auto st = connection.prepare(path_order ? "SELECT seq,payload FROM records ORDER BY path,seq"
                                            : "SELECT seq,payload FROM records ORDER BY seq");
    if (!st.ok()) return err(from_db(std::move(st).error()));
    // Without a counting profile this stays null and the route check is skipped for the whole
    // walk.
    const SavedSettings* route_settings = spreadsheet_counting_profile() ? settings() : nullptr;
    for (;;) {
        auto step = st->step();
        if (!step.ok()) return err(from_db(std::move(step).error()));
        if (*step == sqlite::Step::Done) return {};
        QM_TRY_VOID(export_::checkpoint(control));
        auto record = parse_record(st->column_text(1), st->column_int64(0));
        if (!record.ok()) return err(std::move(record).error());
        QM_TRY_VOID(validate_record(*record));
        if (route_settings) QM_TRY_VOID(validate_selected_spreadsheet_route(*record, route_settings));
        const std::int64_t seq = st->column_int64(0);
        // The record lives for this pass of the loop, so an action must copy what it wants to
        // keep. Its error ends the walk and is returned unchanged.
        QM_TRY_VOID(action(*record, seq));
    }
}

}  // namespace quillmere::saved
