/*
 * Takes a scan from the chosen folders to an entry in the recent list. prepareScan validates the
 * choices and reserves a new folder; rememberStarted, remember, settle and removeRecent then
 * express what happened as edits to the list. Every such edit goes through change, which applies
 * it to recents_ in memory, queues it in RecentChanges and has persistRecents replay the queue
 * over the list the store holds at that moment. File and store work runs inside blocking, so
 * RecentChanges guards its queue with a mutex, while the other members are read and set outside
 * that work.
 */
#include "services/scan_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/encoding.h"
#include "base/owner.h"
#include "base/paths.h"
#include "base/uuid.h"
#include "scan.h"
#include "services/locations.h"

namespace quillmere::production {

std::string_view message(IntakeError error) {
    switch (error) {
        case IntakeError::source: return "Choose an available source folder";
        case IntakeError::destination: return "Choose a writable results folder";
        case IntakeError::sameFolder: return "Choose a results folder separate from the source";
        case IntakeError::protectedDestination: return "Choose a destination outside Corvalstone";
        case IntakeError::settings: return "Check page settings, extension rules, workers and timeout";
        case IntakeError::sourceNotUtf8: return scan::msg::kSourcePathUtf8;
        case IntakeError::destinationNotUtf8: return scan::msg::kOutputPathUtf8;
    }
    // Reached only by a value outside the named cases. The switch has no default label, so a
    // compiler can still warn when a new enumerator has no text.
    return "Check page settings, extension rules, workers and timeout";
}

Failure failure(IntakeError error) { return bridgeFailure(message(error)); }

namespace {

// The stored form of a record; none when it cannot be encoded, which
// removes the key.
template <class T>
std::optional<Bytes> bytes_of(const T& record) {
    auto text = encode(record);
    if (!text) return std::nullopt;
    return Bytes(text->begin(), text->end());
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

template <class Entries>
void keep_first(Entries& entries) {
    // New entries go in at the front, so cutting the tail drops the oldest. The size test matters:
    // resize on a shorter list would fill it up with blank entries.
    if (entries.size() > kMaxRecents) entries.resize(kMaxRecents);
}

// The state an entry shows of its saved scan.
void take_saved_state(RecentScan& entry, const SavedScanInfo& info) {
    // An entry filled from a saved document names no writer, so heldByAnother answers false for it
    // from here on.
    entry.owner.reset();
    entry.started = info.startedUtc;
    entry.state = info.state;
    entry.coverage = info.coverage;
    // Cleared first, so a document without a summary does not keep the discovery values of an
    // earlier state.
    entry.discoveryFinished.reset();
    entry.discoveryCoverage.reset();
    if (info.summary) {
        entry.discoveryFinished = info.summary->discoveryFinished;
        entry.discoveryCoverage = info.summary->discoveryCoverage;
    }
}

// The recent list a store holds; empty when it holds none or one that does
// not decode.
std::vector<RecentScan> recents_in(const platform::DefaultsMap& values) {
    const auto found = values.find(kRecentsKey);
    if (found == values.end()) return {};
    auto decoded = decode_text<std::vector<RecentScan>>(text_of(found->second),
                                                        json::Limits{.max_bytes = kMaxSettingsBytes});
    if (!decoded) return {};
    return std::move(decoded).value();
}

// Stores `record` under `key`, or removes the key when it cannot be encoded.
template <class T>
void put(platform::DefaultsMap& values, std::string_view key, const T& record) {
    if (auto bytes = bytes_of(record)) {
        values.insert_or_assign(std::string(key), std::move(*bytes));
    } else if (const auto found = values.find(key); found != values.end()) {
        values.erase(found);
    }
}

// Either match is enough: the id finds a scan whose document has moved, and the path finds an
// entry whose document now holds another scan.
bool shares_id_or_path(const RecentScan& entry, std::string_view id, std::string_view path) {
    return same_location(entry.id, id) || same_location(entry.path, path);
}

// How a started scan's entry names this process as its writer: with the
// place its pid means something in, so that windows elsewhere (another PID
// namespace, another machine sharing the settings) never take it for
// ended; in the two-field form only when this process has no place.
std::string writer_of_this_process() {
    if (const auto mark = owner::self_mark()) return owner::mark_to_text(*mark);
    return owner::to_text(owner::self());
}

}  // namespace

// Tells whether the writer named in the entry is another process that may still be running; settle
// leaves such entries alone. An entry without an owner, or with text that neither form parses, is
// not held. Where the place cannot be compared the answer is true, so a scan that may be live is
// not marked as interrupted.
bool heldByAnother(const RecentScan& entry) {
    if (!entry.owner) return false;
    const owner::Owner me = owner::self();
    if (const std::optional<owner::Mark> writer = owner::parse_mark(*entry.owner)) {
        // Its pid means something only in its place: a writer of another
        // PID namespace or host is held, whatever this /proc says. A writer
        // of this host and namespace in an earlier boot ended when the
        // machine restarted.
        const std::optional<owner::Place> here = owner::here();
        // Without a place of its own this process cannot tell whether the pid in the mark belongs
        // to its own namespace, so the writer counts as held.
        if (!here) return true;
        const owner::Place& at = writer->place;
        // Must come before the general comparison of places: a different boot also makes the
        // places unequal, and the next test would then hold the entry for good. With the same host
        // and namespace but another boot, the answer is false.
        if (at.host == here->host && at.pid_namespace == here->pid_namespace && at.boot != here->boot) return false;
        if (at != *here) return true;
        // Here both places are equal, so the pid can be looked up. This process's own mark is not
        // another's, and any other writer counts until it is known to have ended.
        return writer->owner != me && !owner::ended(*writer, *here);
    }
    // The two-field form of earlier versions, judged here.
    const std::optional<owner::Owner> writer = owner::parse(*entry.owner);
    return writer && writer->pid != me.pid && owner::alive(*writer);
}

void RecentChanges::add(Edit edit) {
    std::lock_guard lock(mutex_);
    // Numbers rise in the order the edits are added, which lets saved tell the edits a save
    // contained from those that came later.
    pending_.push_back({++next_, std::move(edit)});
}

RecentChanges::Replayed RecentChanges::replay(std::vector<RecentScan>& list) {
    std::lock_guard lock(mutex_);
    // The edits stay queued here, since the write may still fail; saved takes them off. The save
    // number is drawn under the same lock as the replay, so a higher number means a later replay.
    return Replayed{replay_locked(list), ++saves_};
}

void RecentChanges::saved(Replayed replayed, std::vector<RecentScan> list) {
    std::lock_guard lock(mutex_);
    // Drops only what the written list contains. If edits 4 and 5 were replayed and 6 was added
    // during the write, replayed.last is 5, so 4 and 5 go and 6 waits for the next save.
    std::erase_if(pending_, [&](const Pending& p) { return p.number <= replayed.last; });
    // Saves can report out of turn. When save 8 has reported before save 7, the list of 7 is older
    // and must not replace saved_, though its edits are written and were rightly dropped above.
    if (replayed.save < newest_) return;
    newest_ = replayed.save;
    saved_ = std::move(list);
}

bool RecentChanges::unsaved() const {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
}

// Gives the last saved list with the edits still waiting applied to a copy, so saved_ keeps
// matching what was written. There is no value until a first save has succeeded.
std::optional<std::vector<RecentScan>> RecentChanges::current() const {
    std::lock_guard lock(mutex_);
    if (!saved_) return std::nullopt;
    std::vector<RecentScan> list = *saved_;
    replay_locked(list);
    return list;
}

// The caller must hold mutex_. Returns the number of the last edit applied, or 0 when none is
// waiting.
std::uint64_t RecentChanges::replay_locked(std::vector<RecentScan>& list) const {
    std::uint64_t last = 0;
    for (const Pending& p : pending_) {
        (void)p.edit(list);
        // Cut after each edit, as change does, so the next edit meets a list of the same bounded
        // length as it did in memory.
        keep_first(list);
        last = p.number;
    }
    return last;
}

// ---------------------------------------------------------------- creation

ScanIntake::ScanIntake(std::shared_ptr<platform::UserDefaults> storage, const Host& host)
    : storage_(std::move(storage)), host_(host), changes_(std::make_shared<RecentChanges>()) {
    if (storage_) {
        if (auto stored = storage_->data(kDefaultsKey)) {
            // Text that does not decode leaves options_ as it was constructed.
            if (auto decoded = ScanDefaults::from_json_text(text_of(*stored))) options_ = std::move(decoded).value();
        }
        if (auto stored = storage_->data(kRecentsKey)) {
            auto decoded = decode_text<std::vector<RecentScan>>(text_of(*stored),
                                                                json::Limits{.max_bytes = kMaxSettingsBytes});
            if (decoded) recents_ = std::move(decoded).value();
        }
    }
    keep_first(recents_);
    // Stored settings can decode and still fail isValid; they are then replaced as a whole, not
    // field by field.
    if (!options_.isValid()) options_ = ScanDefaults{};
}

void ScanIntake::chooseSource(const std::string& url) {
    Lease lease = SecurityScopeLease::make(host_.scope, {url});
    // The lease is stored before source_ changes, so code that reads the new source_ finds the
    // matching lease in place.
    assign_always(sourceLease_, std::move(lease));
    assign(source_, std::optional<std::string>(url));
}

void ScanIntake::chooseDestination(const std::string& url) {
    Lease lease = SecurityScopeLease::make(host_.scope, {url});
    assign_always(destinationLease_, std::move(lease));
    assign(destination_, std::optional<std::string>(url));
}

// ---------------------------------------------------------------- validation

quillmere::Result<void, IntakeError> ScanIntake::checkDestinationSafety(const std::string& location,
                                                                        const Host& host) {
    // The location is resolved before the comparison, so the protected root is compared with the
    // resolved place and not with the spelling given.
    if (!apple::reject_protected_destination(resolved_location(location), host.protected_root)) {
        return err(IntakeError::protectedDestination);
    }
    return {};
}

// Checks the pair of folders and leaves nothing behind on success. The order of the tests decides
// which error is reported when several apply: protection first, then text encoding, then the
// folders themselves, and the write probe last, so nothing is written into a destination that an
// earlier test refuses.
quillmere::Result<void, IntakeError> ScanIntake::validate(const std::string& source, const std::string& destination,
                                                          const Host& host) {
    const std::string from = resolved_location(source);
    const std::string into = resolved_location(destination);
    QM_TRY_VOID(checkDestinationSafety(into, host));
    // Paths reach the engine as JSON text.
    if (!encoding::valid_utf8(source) || !encoding::valid_utf8(from)) return err(IntakeError::sourceNotUtf8);
    if (!encoding::valid_utf8(destination) || !encoding::valid_utf8(into)) return err(IntakeError::destinationNotUtf8);
    auto folder = host.resources->is_directory(from);
    // A failed lookup counts the same as a path that is not a directory.
    if (!folder || !folder.value() || !host.resources->is_readable(from)) return err(IntakeError::source);
    folder = host.resources->is_directory(into);
    if (!folder || !folder.value()) return err(IntakeError::destination);
    // Resolved forms are compared, so two spellings that resolve to the same folder are caught.
    if (from == into) return err(IntakeError::sameFolder);
    const std::string probe = child_location(into, std::string(kProbePrefix) + uuid::v4_upper());
    // Creating a file is the actual test of writing. O_EXCL with a fresh UUID name means an
    // existing file is never opened or changed, so the unlink below removes only what this call
    // made.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return err(IntakeError::destination);
    ::close(fd);
    // A folder that lets files be created but not removed is refused too.
    if (::unlink(probe.c_str()) != 0) return err(IntakeError::destination);
    return {};
}

// ---------------------------------------------------------------- reservation

Async<Outcome<PreparedScan>> ScanIntake::prepareScan() {
    if (!options_.isValid()) co_return err(failure(IntakeError::settings));
    if (!source_) co_return err(failure(IntakeError::source));
    if (!destination_) co_return err(failure(IntakeError::destination));
    // Copied before the blocking work, so a folder chosen while it runs does not alter this
    // reservation.
    const std::string source = *source_;
    const std::string destination = *destination_;
    const Host& host = host_;
    co_return co_await blocking([&]() -> Outcome<PreparedScan> {
        if (auto valid = validate(source, destination, host); !valid) return err(failure(valid.error()));
        // The scan's scratch and every read of its document need the
        // temporary folder: one they cannot use is refused before the
        // per-scan folder is made.
        if (auto refused = scan::temp_folder_refusal(true)) return err(bridgeFailure(refused->text()));
        const std::string folder = child_location(destination, std::string(kScanFolderPrefix) + uuid::v4_upper());
        // mkdir fails if the name exists, so success means this call made the folder and no
        // earlier scan's files are in it.
        if (::mkdir(folder.c_str(), 0777) != 0) {
            return err(aboutLocation(msg::kResultsFolder, destination, io::Error::last_os().text()));
        }
        // Only the folder exists at this point; the document path is a name for the scan to write
        // to.
        return PreparedScan{source, child_location(folder, kDocumentName)};
    });
}

// Undoes prepareScan for a scan that left nothing behind. rmdir removes only an empty folder, so
// one that holds a document or any other file stays, and that outcome is ignored.
Async<void> ScanIntake::discardUnusedReservation(std::string document) {
    const std::string folder = parent_location(document);
    const Host& host = host_;
    co_await blocking([&] {
        // Only a folder whose name starts with the prefix prepareScan uses is considered, so a
        // wrong path cannot remove some other empty folder.
        if (last_component(folder).substr(0, kScanFolderPrefix.size()) != kScanFolderPrefix) return;
        if (!checkDestinationSafety(folder, host)) return;
        (void)::rmdir(folder.c_str());
    });
}

// ---------------------------------------------------------------- persisted settings

void ScanIntake::saveSucceeded() {
    // The higher number decides: with save 3 failed and save 2 the newest good one, the settings
    // are unsaved; once save 4 succeeds they are not. The warning is shared with the recent list,
    // so it clears only when neither has anything left to save.
    const bool settingsUnsaved = settingsFailed_ > settingsSaved_;
    if (settingsWarning_ && !settingsUnsaved && !changes_->unsaved())
        assign(settingsWarning_, std::optional<std::string>());
}

void ScanIntake::saveFailed(const platform::DefaultsFailure& failure) {
    // The first failure stays on show until saveSucceeded clears it; later ones are neither
    // printed nor put in its place.
    if (settingsWarning_) return;
    std::string text = "Settings file " + paths::to_utf8_lossy(failure.file) + ": " + failure.error.text();
    std::fprintf(stderr, "%s\n", text.c_str());
    assign(settingsWarning_, std::optional<std::string>(std::move(text)));
}

Async<void> ScanIntake::rememberDefaults() {
    if (!options_.isValid()) co_return;
    auto normalized = options_.extensionProfile.value_or(ExtensionProfile{}).normalized();
    if (!normalized) co_return;
    ScanDefaults next = options_;
    next.extensionProfile = std::move(*normalized);
    // Set before the storage test, so the normalized extension profile takes effect even when
    // there is no store to save to.
    setOptions(std::move(next));
    std::shared_ptr<platform::UserDefaults> storage = storage_;
    if (!storage) co_return;
    // Read back after setOptions, so the stored record is what options_ now holds, and later
    // changes do not reach the write in progress.
    const ScanDefaults saved = options_;
    // Saves may end out of turn: the newest that ended decides whether the
    // settings as last given are saved.
    const std::uint64_t save = ++settingsSaves_;
    auto written = co_await blocking([&] {
        return storage->update([&](platform::DefaultsMap& values) { put(values, kDefaultsKey, saved); });
    });
    if (!written) {
        // max keeps the number from going backwards when an older save ends after a newer one.
        settingsFailed_ = std::max(settingsFailed_, save);
        saveFailed(written.error());
        co_return;
    }
    settingsSaved_ = std::max(settingsSaved_, save);
    saveSucceeded();
}

Async<void> ScanIntake::persistRecents() {
    // Local shared pointers keep the store and the queue alive for as long as the blocking work
    // uses them.
    std::shared_ptr<platform::UserDefaults> storage = storage_;
    std::shared_ptr<RecentChanges> changes = changes_;
    auto written = co_await blocking([&]() -> platform::DefaultsResult {
        std::vector<RecentScan> list;
        RecentChanges::Replayed replayed;
        QM_TRY_VOID(storage->update([&](platform::DefaultsMap& values) {
            // Starts from the stored list, not from recents_, so entries that another window has
            // written are kept and only the waiting edits of this object are laid over them.
            list = recents_in(values);
            keep_first(list);
            replayed = changes->replay(list);
            put(values, kRecentsKey, list);
        }));
        // Reached only after update succeeded. Reporting sooner would drop edits that a failed
        // write never stored.
        changes->saved(replayed, std::move(list));
        return {};
    });
    if (!written) {
        // The changes stay in memory and are made again by the next save.
        saveFailed(written.error());
        co_return;
    }
    // current includes edits added while the write ran, so taking the saved list does not make
    // them vanish from recents_.
    if (auto now = changes_->current()) assign_always(recents_, std::move(*now));
    saveSucceeded();
}

// Runs the edit on a copy of recents_ now and again in each replay over the stored list. An edit
// must therefore be repeatable: it may not use up what it captured, and it must judge the list it
// is handed.
Async<void> ScanIntake::change(RecentEdit edit) {
    std::vector<RecentScan> next = recents_;
    // An edit that returns false changed nothing, so it is neither shown nor queued.
    if (!edit(next)) co_return;
    keep_first(next);
    assign_always(recents_, std::move(next));
    // Without a store the list lives in memory only; an edit queued here would never be taken off
    // by a save.
    if (!storage_) co_return;
    changes_->add(std::move(edit));
    co_await persistRecents();
}

Async<ScanIntake::Bookmarks> ScanIntake::makeBookmarks(std::string document, std::optional<std::string> folder) {
    std::shared_ptr<const platform::SecurityScope> scope = host_.scope;
    co_return co_await blocking([&] {
        Bookmarks marks;
        // A bookmark that cannot be made is left empty instead of failing the call; resolve then
        // uses the entry's plain path for the document.
        if (auto made = scope->bookmark(document)) marks.document = std::move(made).value();
        if (folder) {
            if (auto made = scope->bookmark(*folder)) marks.folder = std::move(made).value();
        }
        return marks;
    });
}

Async<void> ScanIntake::rememberStarted(std::string scanId, std::string source, std::string at,
                                        std::optional<std::string> directory) {
    Bookmarks marks = co_await makeBookmarks(at, directory);
    RecentScan entry;
    entry.id = std::move(scanId);
    entry.source = std::move(source);
    entry.state = "running";
    entry.coverage = "partial";
    entry.path = std::move(at);
    entry.bookmark = std::move(marks.document);
    entry.directoryBookmark = std::move(marks.folder);
    entry.owner = writer_of_this_process();
    RecentEdit add = [entry = std::move(entry)](std::vector<RecentScan>& list) {
        for (const RecentScan& known : list) {
            // A known entry wins. If remember has already recorded the finished scan while the
            // bookmarks were being made, this late edit does not set it back to "running".
            if (shares_id_or_path(known, entry.id, entry.path)) return false;
        }
        list.insert(list.begin(), entry);
        return true;
    };
    co_await change(std::move(add));
}

Async<void> ScanIntake::remember(SavedScanInfo info, std::string at, std::optional<std::string> directory) {
    Bookmarks marks = co_await makeBookmarks(at, directory);
    // The edit below erases the old entry, so a folder bookmark it held is carried over when no
    // new one was made.
    if (!marks.folder) {
        for (const RecentScan& entry : recents_) {
            if (same_location(entry.path, at)) {
                marks.folder = entry.directoryBookmark;
                break;
            }
        }
    }
    RecentScan entry;
    entry.id = info.scanId;
    // A document without a source is listed under its own file name.
    entry.source = info.source ? *info.source : std::string(last_component(at));
    take_saved_state(entry, info);
    entry.path = std::move(at);
    entry.bookmark = std::move(marks.document);
    entry.directoryBookmark = std::move(marks.folder);
    RecentEdit replace = [entry = std::move(entry)](std::vector<RecentScan>& list) {
        // Every entry sharing the id or the path goes before the new one is put in front, so one
        // scan or one document is not listed twice.
        std::erase_if(list, [&](const RecentScan& known) { return shares_id_or_path(known, entry.id, entry.path); });
        list.insert(list.begin(), entry);
        return true;
    };
    co_await change(std::move(replace));
}

Async<void> ScanIntake::removeRecent(std::string scanId, std::optional<std::string> path) {
    RecentEdit drop = [scanId = std::move(scanId), path = std::move(path)](std::vector<RecentScan>& list) {
        return std::erase_if(list, [&](const RecentScan& entry) {
                   // Without a path every entry with the id is dropped; with one, only the copy at
                   // that place. The count decides whether there is anything to save.
                   return same_location(entry.id, scanId) && (!path || same_location(entry.path, *path));
               }) > 0;
    };
    co_await change(std::move(drop));
}

Async<void> ScanIntake::settle(std::vector<SettledScan> scans) {
    RecentEdit settled = [scans = std::move(scans)](std::vector<RecentScan>& list) {
        bool changed = false;
        for (RecentScan& entry : list) {
            // The writer is asked about again on each run of the edit, so a replay also skips an
            // entry that the stored list shows as held.
            if (entry.state != "running" || heldByAnother(entry)) continue;
            for (const SettledScan& scan : scans) {
                if (scan.id != entry.id || !same_location(scan.path, entry.path)) continue;
                // The entry stays "running" and unchanged, to be settled by a later call.
                if (scan.again) break;
                // The document must carry the entry's own id. If it gave no information, or now
                // holds another scan, the entry becomes "interrupted" with partial coverage.
                if (scan.info && scan.info->scanId == entry.id) {
                    take_saved_state(entry, *scan.info);
                } else {
                    entry.owner.reset();
                    entry.state = "interrupted";
                    entry.coverage = "partial";
                }
                changed = true;
                break;
            }
        }
        return changed;
    };
    co_await change(std::move(settled));
}

// Finds where an entry's document is now and gives it back with a lease on it. The folder bookmark
// is resolved first, because access to the folder may be needed to resolve the document inside it;
// a failure of either bookmark ends the call.
Async<Outcome<ScopedScan>> ScanIntake::resolve(RecentScan entry) {
    std::shared_ptr<const platform::SecurityScope> scope = host_.scope;
    co_return co_await blocking([&]() -> Outcome<ScopedScan> {
        // A bookmark that no longer finds its place: the document moved or went.
        auto unresolved = [&](const io::Error& error) {
            const int code = error.os_code();
            if (code == ENOENT || code == ENOTDIR) return savedScanGone(entry.path);
            return aboutLocation(msg::kSavedScan, entry.path, error.text());
        };
        std::optional<std::string> folder;
        if (entry.directoryBookmark) {
            auto found = scope->resolve(*entry.directoryBookmark);
            if (!found) return err(unresolved(found.error()));
            folder = std::move(found->path);
        }
        // Access to the folder while the document is resolved.
        Lease during = SecurityScopeLease::make(scope, folder ? std::vector<std::string>{*folder}
                                                              : std::vector<std::string>{});
        // The recorded path stands when the entry has no bookmark.
        std::string url = entry.path;
        if (entry.bookmark) {
            auto found = scope->resolve(*entry.bookmark);
            if (!found) return err(unresolved(found.error()));
            url = std::move(found->path);
        }
        std::vector<std::string> granted{url};
        if (folder) granted.push_back(*folder);
        // The returned lease is made before the temporary one is released at the end of the
        // lambda, so access to the folder does not lapse in between.
        return ScopedScan{url, folder, SecurityScopeLease::make(scope, granted)};
    });
}

}  // namespace quillmere::production
