// The native render pipeline: the serial queue of the process, the render
// folder with its input copy, the gate, one provider call under an exception
// boundary, the dispatch of its reply, and the removal or retention of the
// folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "base/files.h"
#include "base/scratch.h"
#include "base/uuid.h"
#include "control.h"
#include "office_render.h"
#include "pages.h"
#include "reader_outcome.h"
#include "status.h"
#include "xlsx/native_input.h"

namespace quillmere::office_render {

namespace {

constexpr std::chrono::milliseconds kQueuePoll{10};

bool same_folder(const FileSnapshot& now, const FileSnapshot& expected) {
    return now.is_dir() && expected.is_dir() && now.device == expected.device && now.inode == expected.inode;
}

bool descriptor_shows(int fd, const FileSnapshot& expected) {
    auto st = files::fstat_fd(fd);
    return st && same_folder(FileSnapshot::from_stat(*st), expected);
}

// A folder a render left that holds nothing but the pipeline's own files:
// its owner mark, input copies and the rendered PDF. Anything else (the
// service's recovery journal, a pending-cleanup record, a retained export)
// is evidence a later recovery needs, and keeps the folder; a retained
// folder has no owner mark, so the sweep never reaches it.
bool only_render_files(int folder) {
    const auto names = scratch::names_at(folder);
    return names && std::all_of(names->begin(), names->end(), [](std::string_view name) {
        return name == scratch::kOwnerMark || name == kRenderedPdfName || name.starts_with(kInputCopyPrefix);
    });
}

// A render folder: made new inside the registered scratch folder and held
// open from its creation. It is removed only while both its descriptor and
// its name (relative to the scratch folder's descriptor) show the expected
// snapshot; the walk inside takes every name relative to the descriptor.
class RenderFolder {
public:
    static Result<RenderFolder, Failure> make(const std::filesystem::path& scratch_folder) {
        RenderFolder out;
        out.parent_.reset(::open(scratch_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out.parent_) return err(Failure{scan::Status::Inaccessible, io::Error::last_os().text()});
        // What renders of processes that were killed left goes first.
        (void)scratch::sweep(scratch_folder, {kRenderFolderPrefix}, only_render_files);
        auto made = scratch::Folder::create_owned(scratch_folder, kRenderFolderPrefix);
        if (!made) return err(Failure{scan::Status::Inaccessible, made.error().text()});
        out.name_ = made->path().filename().native();
        out.dir_.reset(::openat(out.parent_.get(), out.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out.dir_) return err(Failure{scan::Status::Inaccessible, io::Error::last_os().text()});
        auto st = files::fstat_fd(out.dir_.get());
        if (!st) return err(Failure{scan::Status::Inaccessible, st.error().text()});
        out.created_ = FileSnapshot::from_stat(*st);
        out.path_ = made->release();
        return out;
    }

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return dir_.get(); }
    const FileSnapshot& created() const { return created_; }

    // True when the name and the descriptor both show `expected`.
    bool shows(const FileSnapshot& expected) const {
        struct stat st {};
        if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return same_folder(FileSnapshot::from_stat(st), expected) && descriptor_shows(dir_.get(), expected);
    }

    // Removes the folder with everything in it while it shows `expected`;
    // false (and the rest left in place) otherwise.
    bool remove(const FileSnapshot& expected) {
        if (!scratch_owned(path_, expected) || !shows(expected)) return false;
        if (!scratch::empty_folder_at(dir_.get())) return false;
        if (!shows(expected)) return false;
        return ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) == 0;
    }

private:
    std::filesystem::path path_;
    std::string name_;
    files::Fd parent_;
    files::Fd dir_;
    FileSnapshot created_;
};

// Removes the render folder on every way out until admission disarms it.
class RemoveUntilAdmitted {
public:
    explicit RemoveUntilAdmitted(RenderFolder& folder) : folder_(folder) {}
    ~RemoveUntilAdmitted() {
        if (armed_) (void)folder_.remove(folder_.created());
    }
    RemoveUntilAdmitted(const RemoveUntilAdmitted&) = delete;
    RemoveUntilAdmitted& operator=(const RemoveUntilAdmitted&) = delete;
    void disarm() { armed_ = false; }

private:
    RenderFolder& folder_;
    bool armed_ = true;
};

// The call's turn in the queue: its ticket leaves the queue however the call
// ends, and an exception passing closes the queue for good.
class SerialTurn {
public:
    SerialTurn(Registration& registration, std::shared_ptr<const int> ticket)
        : registration_(registration), ticket_(std::move(ticket)), exceptions_(std::uncaught_exceptions()) {}
    ~SerialTurn() {
        const bool unwinding = std::uncaught_exceptions() > exceptions_;
        auto guard = registration_.queue_lock.lock();  // a broken mark changes nothing here
        auto& tickets = registration_.queue.tickets;
        tickets.erase(std::remove(tickets.begin(), tickets.end(), ticket_), tickets.end());
        if (unwinding) registration_.queue.closed = true;
    }
    SerialTurn(const SerialTurn&) = delete;
    SerialTurn& operator=(const SerialTurn&) = delete;

private:
    Registration& registration_;
    std::shared_ptr<const int> ticket_;
    int exceptions_;
};

// The `active` flag of an admitted render: set under the activity lock,
// cleared (without it) when the guard ends or is told.
class NativeActivity {
public:
    explicit NativeActivity(Registration& registration) : registration_(registration) {}
    ~NativeActivity() { clear(); }
    NativeActivity(const NativeActivity&) = delete;
    NativeActivity& operator=(const NativeActivity&) = delete;
    void set() {
        registration_.active.store(true);
        set_ = true;
    }
    void clear() {
        if (set_) registration_.active.store(false);
        set_ = false;
    }

private:
    Registration& registration_;
    bool set_ = false;
};

scan::ReaderOutcome counted(pages::PageCount count) {
    scan::ReaderOutcome outcome;
    outcome.page_count = std::move(count);
    outcome.status = scan::Status::Ok;
    return outcome;
}

scan::ReaderOutcome from(Result<pages::PageCount, Failure> built) {
    if (!built) return failure(built.error());
    return counted(std::move(built).value());
}

// The status a failed reply stands for: the statuses of a file that a
// render can end with; Ok, Provisional, Unstarted and ArchiveExpanded would
// claim something no failed render is, and become Unsupported.
scan::Status reply_status(scan::Status status) {
    switch (status) {
        case scan::Status::Ok:
        case scan::Status::Provisional:
        case scan::Status::Unstarted:
        case scan::Status::ArchiveExpanded: return scan::Status::Unsupported;
        default: return status;
    }
}

// Steps from the pending gate on, while the call holds its turn.
scan::ReaderOutcome render_turn(Registration& registration, const std::filesystem::path& path,
                                const control::WorkControl& work, const OfficeLayoutPolicy& policy,
                                const std::string& format) {
    {
        auto guard = registration.pending_lock.lock();
        if (guard.poisoned() || registration.pending)
            return failure(scan::Status::Unsupported, std::string(msg::kCleanupPendingRefusal));
    }

    auto made = RenderFolder::make(registration.scratch());
    if (!made) return failure(made.error());
    RenderFolder& folder = *made;
    RemoveUntilAdmitted cleanup(folder);
    if (auto refused = registration.provider().prepare_scratch(folder.path()))
        return failure(scan::Status::Inaccessible, std::move(*refused));

    const std::filesystem::path input = folder.path() / (std::string(kInputCopyPrefix) + uuid::v4() + "." + format);
    const std::filesystem::path output = folder.path() / std::string(kRenderedPdfName);
    auto copied = digest(path, kMaxSourceBytes, work, &input);
    if (!copied) return failure(copied.error());
    auto proved = digest(input, kMaxSourceBytes, work);
    if (!proved) return failure(proved.error());
    if (proved->sha256 != copied->sha256)
        return failure(scan::Status::ChangedDuringRead, std::string(msg::kCopyDiffers));

    const bool spreadsheet = policy.is_spreadsheet();
    auto admitted = xlsx::native_input::check(input, spreadsheet, work);
    if (!admitted) return failure(work.check().value_or(admitted.error().status), admitted.error().message);

    auto taken = snapshot(folder.path());
    if (!taken) return failure(scan::Status::Inaccessible, taken.error().text());
    const FileSnapshot folder_snapshot = *taken;

    NativeActivity activity(registration);
    std::optional<Failure> stopped;
    {
        auto guard = registration.activity_lock.lock();
        if (guard.poisoned()) return failure(scan::Status::Unsupported, std::string(msg::kAdmissionUnconfirmed));
        cleanup.disarm();
        activity.set();
        stopped = stop(work);
    }

    OfficeRenderOutcome outcome;
    try {
        if (stopped) {
            outcome = OfficeRenderOutcome::failed(stopped->status, std::move(stopped->message));
        } else {
            const RenderRequest request{input, output, folder.path(), copied->sha256, policy, kMaxPdfBytes};
            outcome = registration.provider().render(request, work);
        }
    } catch (...) {
        {
            auto guard = registration.queue_lock.lock();
            registration.queue.closed = true;
        }
        return retain_pending(registration, folder.path(), folder.fd(), folder_snapshot, msg::kProviderPanicked,
                              json::Value(), work);
    }

    scan::ReaderOutcome result;
    if (auto* complete = std::get_if<OfficeRenderOutcome::Complete>(&outcome.value)) {
        result = from(measure(path, input, output, work, policy, std::move(complete->receipt), format,
                              copied->sha256, copied->snapshot));
    } else if (auto* native = std::get_if<OfficeRenderOutcome::NativePages>(&outcome.value)) {
        result = from(measure_native(path, input, output, work, policy, std::move(native->receipt), native->pages,
                                     format, copied->sha256, copied->snapshot));
    } else if (auto* failed = std::get_if<OfficeRenderOutcome::Failed>(&outcome.value)) {
        result = failure(work.check().value_or(reply_status(failed->status)), std::move(failed->reason));
    } else {
        auto& pending = std::get<OfficeRenderOutcome::CleanupPending>(outcome.value);
        return retain_pending(registration, folder.path(), folder.fd(), folder_snapshot, pending.reason,
                              pending.ownership, work);
    }

    // `active` stays set until the folder is gone or retained, so that the
    // worker's report never shows neither in between.
    if (!folder.remove(folder_snapshot))
        return retain_pending(registration, folder.path(), folder.fd(), folder_snapshot,
                              msg::kScratchCleanupUnconfirmed, json::Value(), work);
    if (auto s = stop(work)) return failure(*s);
    return result;
}

}  // namespace

scan::ReaderOutcome retain_pending(Registration& registration, std::filesystem::path folder, int folder_fd,
                                   const FileSnapshot& expected, std::string_view reason,
                                   const json::Value& ownership, const control::WorkControl& work) {
    registration.retained.store(true);
    {
        auto guard = registration.pending_lock.lock();  // a broken mark changes nothing here
        registration.pending = folder;
    }
    if (scratch_owned(folder, expected) && descriptor_shows(folder_fd, expected)) {
        // A retained folder is no leftover of an ended render, whatever it
        // holds (a record may be missing: too large, or its write failed):
        // without its owner mark no sweep takes it, and the sealed copy that
        // the native recovery needs stays.
        (void)::unlinkat(folder_fd, std::string(scratch::kOwnerMark).c_str(), 0);
        std::string text;
        json::Writer w(text);
        w.begin_object()
            .member("schema", msg::kCleanupSchema)
            .member("reason", reason)
            .member("ownership", ownership)
            .end_object();
        if (text.size() <= kMaxPendingRecordBytes) {
            files::Fd record(::openat(folder_fd, std::string(kPendingRecordName).c_str(),
                                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (record) (void)files::write_all(record.get(), text);
        }
    }
    return failure(work.check().value_or(scan::Status::Unsupported), std::string(msg::kCleanupUnconfirmed));
}

scan::ReaderOutcome count_with(Registration* registration, const std::filesystem::path& path,
                                     const control::WorkControl& work, const OfficeLayoutPolicy& policy) {
    if (registration == nullptr)
        return failure(work.check().value_or(scan::Status::Unsupported), std::string(kProviderUnavailable));
    if (auto s = stop(work)) return failure(*s);
    if (auto message = policy.validate()) return failure(scan::Status::Unsupported, std::move(*message));
    const auto format = source_format(path.native(), policy.is_spreadsheet());
    if (!format) return failure(scan::Status::Unsupported, std::string(msg::kNoRoute));
    if (auto s = stop(work)) return failure(*s);

    auto ticket = std::make_shared<const int>(0);
    {
        auto guard = registration->queue_lock.lock();
        if (guard.poisoned() || registration->queue.closed)
            return failure(scan::Status::Unsupported, std::string(msg::kOwnershipUnconfirmed));
        registration->queue.tickets.push_back(ticket);
    }
    SerialTurn turn(*registration, ticket);
    for (;;) {
        if (auto s = stop(work)) return failure(*s);
        {
            auto guard = registration->queue_lock.lock();
            if (guard.poisoned() || registration->queue.closed)
                return failure(scan::Status::Unsupported, std::string(msg::kOwnershipUnconfirmed));
            if (registration->queue.tickets.front() == ticket) break;
        }
        std::this_thread::sleep_for(kQueuePoll);
    }
    return render_turn(*registration, path, work, policy, *format);
}

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const OfficeLayoutPolicy& policy) {
    return count_with(PROVIDER.get(), path, work, policy);
}

}  // namespace quillmere::office_render
