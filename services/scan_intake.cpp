#include "services/scan_intake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/uuid.h"
#include "services/locations.h"

namespace quillmere::production {

std::string_view message(IntakeError error) {
    switch (error) {
        case IntakeError::source: return "Choose an available source folder";
        case IntakeError::destination: return "Choose a writable results folder";
        case IntakeError::sameFolder: return "Choose a results folder separate from the source";
        case IntakeError::protectedDestination: return "Choose a destination outside Corvalstone";
        case IntakeError::settings: return "Check page settings, extension rules, workers and timeout";
    }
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
    if (entries.size() > kMaxRecents) entries.resize(kMaxRecents);
}

// The state an entry shows of its saved scan.
void take_saved_state(RecentScan& entry, const SavedScanInfo& info) {
    entry.started = info.startedUtc;
    entry.state = info.state;
    entry.coverage = info.coverage;
    entry.discoveryFinished.reset();
    entry.discoveryCoverage.reset();
    if (info.summary) {
        entry.discoveryFinished = info.summary->discoveryFinished;
        entry.discoveryCoverage = info.summary->discoveryCoverage;
    }
}

}  // namespace

// ---------------------------------------------------------------- creation

ScanIntake::ScanIntake(std::shared_ptr<platform::UserDefaults> storage, const Host& host)
    : storage_(std::move(storage)), host_(host) {
    if (storage_) {
        if (auto stored = storage_->data(kDefaultsKey)) {
            if (auto decoded = ScanDefaults::from_json_text(text_of(*stored))) options_ = std::move(decoded).value();
        }
        if (auto stored = storage_->data(kRecentsKey)) {
            auto decoded = decode_text<std::vector<RecentScan>>(text_of(*stored),
                                                                json::Limits{.max_bytes = kMaxSettingsBytes});
            if (decoded) recents_ = std::move(decoded).value();
        }
    }
    keep_first(recents_);
    if (!options_.isValid()) options_ = ScanDefaults{};
}

void ScanIntake::chooseSource(const std::string& url) {
    Lease lease = SecurityScopeLease::make(host_.scope, {url});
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
    if (!apple::reject_protected_destination(resolved_location(location), host.protected_root)) {
        return err(IntakeError::protectedDestination);
    }
    return {};
}

quillmere::Result<void, IntakeError> ScanIntake::validate(const std::string& source, const std::string& destination,
                                                          const Host& host) {
    const std::string from = resolved_location(source);
    const std::string into = resolved_location(destination);
    QM_TRY_VOID(checkDestinationSafety(into, host));
    auto folder = host.resources->is_directory(from);
    if (!folder || !folder.value() || !host.resources->is_readable(from)) return err(IntakeError::source);
    folder = host.resources->is_directory(into);
    if (!folder || !folder.value()) return err(IntakeError::destination);
    if (from == into) return err(IntakeError::sameFolder);
    const std::string probe = child_location(into, std::string(kProbePrefix) + uuid::v4_upper());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return err(IntakeError::destination);
    ::close(fd);
    if (::unlink(probe.c_str()) != 0) return err(IntakeError::destination);
    return {};
}

// ---------------------------------------------------------------- reservation

Async<Outcome<PreparedScan>> ScanIntake::prepareScan() {
    if (!options_.isValid()) co_return err(failure(IntakeError::settings));
    if (!source_) co_return err(failure(IntakeError::source));
    if (!destination_) co_return err(failure(IntakeError::destination));
    const std::string source = *source_;
    const std::string destination = *destination_;
    const Host& host = host_;
    co_return co_await blocking([&]() -> Outcome<PreparedScan> {
        if (auto valid = validate(source, destination, host); !valid) return err(failure(valid.error()));
        const std::string folder = child_location(destination, std::string(kScanFolderPrefix) + uuid::v4_upper());
        if (::mkdir(folder.c_str(), 0777) != 0) return err(Failure{io::Error::last_os().text(), false});
        return PreparedScan{source, child_location(folder, kDocumentName)};
    });
}

Async<void> ScanIntake::discardUnusedReservation(std::string document) {
    const std::string folder = parent_location(document);
    const Host& host = host_;
    co_await blocking([&] {
        if (last_component(folder).substr(0, kScanFolderPrefix.size()) != kScanFolderPrefix) return;
        if (!checkDestinationSafety(folder, host)) return;
        (void)::rmdir(folder.c_str());
    });
}

// ---------------------------------------------------------------- persisted settings

Async<void> ScanIntake::persistStore() {
    std::shared_ptr<platform::UserDefaults> storage = storage_;
    if (!storage) co_return;
    // A failed write keeps the file as it was; the values stay in memory and
    // go out with the next write.
    co_await blocking([&] { (void)storage->persist(); });
}

Async<void> ScanIntake::rememberDefaults() {
    if (!options_.isValid()) co_return;
    auto normalized = options_.extensionProfile.value_or(ExtensionProfile{}).normalized();
    if (!normalized) co_return;
    ScanDefaults next = options_;
    next.extensionProfile = std::move(*normalized);
    setOptions(std::move(next));
    if (!storage_) co_return;
    storage_->set(kDefaultsKey, bytes_of(options_));
    co_await persistStore();
}

Async<void> ScanIntake::persistRecents() {
    if (!storage_) co_return;
    storage_->set(kRecentsKey, bytes_of(recents_));
    co_await persistStore();
}

Async<ScanIntake::Bookmarks> ScanIntake::makeBookmarks(std::string document, std::optional<std::string> folder) {
    std::shared_ptr<const platform::SecurityScope> scope = host_.scope;
    co_return co_await blocking([&] {
        Bookmarks marks;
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
    for (const RecentScan& entry : recents_) {
        if (same_location(entry.id, scanId) || same_location(entry.path, at)) co_return;
    }
    RecentScan entry;
    entry.id = std::move(scanId);
    entry.source = std::move(source);
    entry.state = "running";
    entry.coverage = "partial";
    entry.path = std::move(at);
    entry.bookmark = std::move(marks.document);
    entry.directoryBookmark = std::move(marks.folder);
    std::vector<RecentScan> next = recents_;
    next.insert(next.begin(), std::move(entry));
    keep_first(next);
    assign_always(recents_, std::move(next));
    co_await persistRecents();
}

Async<void> ScanIntake::remember(SavedScanInfo info, std::string at, std::optional<std::string> directory) {
    Bookmarks marks = co_await makeBookmarks(at, directory);
    if (!marks.folder) {
        for (const RecentScan& entry : recents_) {
            if (same_location(entry.path, at)) {
                marks.folder = entry.directoryBookmark;
                break;
            }
        }
    }
    std::vector<RecentScan> next;
    for (const RecentScan& entry : recents_) {
        if (!same_location(entry.id, info.scanId) && !same_location(entry.path, at)) next.push_back(entry);
    }
    RecentScan entry;
    entry.id = info.scanId;
    entry.source = info.source ? *info.source : std::string(last_component(at));
    take_saved_state(entry, info);
    entry.path = std::move(at);
    entry.bookmark = std::move(marks.document);
    entry.directoryBookmark = std::move(marks.folder);
    next.insert(next.begin(), std::move(entry));
    keep_first(next);
    assign_always(recents_, std::move(next));
    co_await persistRecents();
}

Async<void> ScanIntake::removeRecent(std::string scanId, std::optional<std::string> path) {
    std::vector<RecentScan> next;
    for (const RecentScan& entry : recents_) {
        const bool matches = same_location(entry.id, scanId) && (!path || same_location(entry.path, *path));
        if (!matches) next.push_back(entry);
    }
    if (next.size() == recents_.size()) co_return;
    assign_always(recents_, std::move(next));
    co_await persistRecents();
}

Async<void> ScanIntake::settle(std::vector<SettledScan> scans) {
    std::vector<RecentScan> next = recents_;
    bool changed = false;
    for (RecentScan& entry : next) {
        if (entry.state != "running") continue;
        for (const SettledScan& scan : scans) {
            if (scan.id != entry.id || !same_location(scan.path, entry.path)) continue;
            if (scan.info && scan.info->scanId == entry.id) {
                take_saved_state(entry, *scan.info);
            } else {
                entry.state = "interrupted";
                entry.coverage = "partial";
            }
            changed = true;
            break;
        }
    }
    if (!changed) co_return;
    assign_always(recents_, std::move(next));
    co_await persistRecents();
}

Async<Outcome<ScopedScan>> ScanIntake::resolve(RecentScan entry) {
    std::shared_ptr<const platform::SecurityScope> scope = host_.scope;
    co_return co_await blocking([&]() -> Outcome<ScopedScan> {
        std::optional<std::string> folder;
        if (entry.directoryBookmark) {
            auto found = scope->resolve(*entry.directoryBookmark);
            if (!found) return err(Failure{found.error().text(), false});
            folder = std::move(found->path);
        }
        // Access to the folder while the document is resolved.
        Lease during = SecurityScopeLease::make(scope, folder ? std::vector<std::string>{*folder}
                                                              : std::vector<std::string>{});
        std::string url = entry.path;
        if (entry.bookmark) {
            auto found = scope->resolve(*entry.bookmark);
            if (!found) return err(Failure{found.error().text(), false});
            url = std::move(found->path);
        }
        std::vector<std::string> granted{url};
        if (folder) granted.push_back(*folder);
        return ScopedScan{url, folder, SecurityScopeLease::make(scope, granted)};
    });
}

}  // namespace quillmere::production
