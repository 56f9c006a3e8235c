// The registry of the process's one render provider: the scratch folder's
// checks, the set-once registration and the queries of the scan worker.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/paths.h"
#include "control.h"
#include "office_render.h"

namespace quillmere::office_render {

ProviderRegistry PROVIDER;

std::optional<std::string> LocalOfficeLayoutProvider::prepare_scratch(const std::filesystem::path&) {
    return std::nullopt;
}

// Accepts a folder only after every test has passed and stores its canonical path, so later use
// does not depend on links in the path as given.
Result<std::unique_ptr<Registration>, std::string> Registration::make(
    std::shared_ptr<LocalOfficeLayoutProvider> provider, const std::filesystem::path& scratch) {
    if (!scratch.is_absolute()) return err(std::string(msg::kScratchNotAbsolute));
    // This snapshot does not follow a final link, so a link to a folder is refused here; realpath
    // below then resolves only links in the parent folders.
    auto given = snapshot(scratch);
    if (!given) return err(given.error().text());
    if (!given->is_dir()) return err(std::string(msg::kScratchNotDirectory));
    char* resolved = ::realpath(scratch.c_str(), nullptr);
    if (resolved == nullptr) return err(io::Error::last_os().text());
    std::filesystem::path canonical(resolved);
    // The buffer was allocated by realpath and belongs to the caller; canonical already holds its
    // own copy.
    std::free(resolved);
    if (paths::validate_utf8(canonical.native())) return err(std::string(msg::kScratchNotPrivate));
    // Render folders hold copies of the user's files: the scratch folder
    // must be this user's own, and nobody else may write into it.
    struct stat st {};
    if (::lstat(canonical.c_str(), &st) != 0) return err(io::Error::last_os().text());
    // Modes 0700 and 0755 pass; 0775 fails on the group write bit, and 01777 fails in spite of its
    // sticky bit.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return err(std::string(msg::kScratchNotPrivate));
    return std::unique_ptr<Registration>(new Registration(std::move(canonical), std::move(provider)));
}

bool ProviderRegistry::offer(std::unique_ptr<Registration> registration) {
    Registration* expected = nullptr;
    // The exchange succeeds only while the slot is still null, so of several concurrent offers one
    // wins. A losing registration is still owned by the unique_ptr and is destroyed on return.
    if (!registration_.compare_exchange_strong(expected, registration.get(), std::memory_order_acq_rel)) return false;
    // Kept for the life of the process.
    (void)registration.release();
    return true;
}

Result<void, std::string> register_provider(std::shared_ptr<LocalOfficeLayoutProvider> provider,
                                            const std::filesystem::path& scratch) {
    // The folder is tested before the slot is claimed, so a refused folder leaves the slot free
    // for another attempt.
    QM_TRY(std::unique_ptr<Registration> registration, Registration::make(std::move(provider), scratch));
    if (!PROVIDER.offer(std::move(registration))) return err(std::string(msg::kAlreadyRegistered));
    return {};
}

bool available() { return PROVIDER.get() != nullptr; }

WorkerState worker_state(Registration* registration, const control::ScanControl& control) {
    WorkerState state;
    state.cancel_acknowledged = control.is_cancelled();
    if (registration == nullptr) return state;
    auto guard = registration->activity_lock.lock();
    // Both flags are read under the activity lock. A poisoned lock counts as active, so a worker
    // is not reported idle when its state is in doubt.
    state.active_or_pending = guard.poisoned() || registration->active.load() || registration->retained.load();
    return state;
}

WorkerState worker_state(const control::ScanControl& control) { return worker_state(PROVIDER.get(), control); }

std::optional<std::filesystem::path> pending_cleanup(Registration* registration) {
    if (registration == nullptr) return std::nullopt;
    auto guard = registration->pending_lock.lock();
    // The returned copy is made before the guard is destroyed, so the lock covers the read.
    return registration->pending;
}

std::optional<std::filesystem::path> pending_cleanup() { return pending_cleanup(PROVIDER.get()); }

}  // namespace quillmere::office_render
