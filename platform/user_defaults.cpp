/*
 * Keeps settings in memory and merges them into a shared JSON file. DefaultsValues holds the
 * current values plus a numbered list of changes not yet written; set touches only these.
 * FileDefaults::update resolves the file, takes the lock beside it, rereads the file and has
 * write_over lay the pending changes and the edit on top before publishing the result.
 * MemoryDefaults runs the same write_over against a second map. In both stores the lock that
 * serializes updates is taken before the one inside DefaultsValues.
 */
#include "platform/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/app_support.h"

namespace quillmere::platform {

namespace fs = std::filesystem;

DefaultsMap parse_defaults(std::string_view text) {
    DefaultsMap values;
    if (text.size() > kMaxDefaultsFileBytes) return values;
    auto parsed = json::parse(text, json::Limits{.max_bytes = kMaxDefaultsFileBytes});
    if (!parsed) return values;
    const auto* members = parsed->as_object();
    if (members == nullptr) return values;
    for (const auto& [key, value] : *members) {
        const std::string* encoded = value.as_string();
        // One bad entry costs only itself: {"a":"AQI=","b":7} yields a as the bytes 1 and 2, and
        // no b.
        if (encoded == nullptr) continue;
        auto decoded = codec::base64_decode(*encoded);
        if (!decoded) continue;
        values.emplace(key, Bytes(decoded->begin(), decoded->end()));
    }
    return values;
}

std::string write_defaults(const DefaultsMap& values) {
    json::Value tree = json::Value::object();
    for (const auto& [key, bytes] : values) {
        // JSON strings carry text, so arbitrary bytes go in as Base64, which parse_defaults
        // reverses.
        tree[key] = codec::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return json::to_string(tree);
}

fs::path defaults_folder(const char* xdg_config_home, const fs::path& home) {
    // A relative or empty variable is passed over, so the folder never depends on the working
    // directory.
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return fs::path(xdg_config_home) / kDefaultsFolder;
    return home / ".config" / kDefaultsFolder;
}

io::Result<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
    return user_database_home();
}

namespace {

// Every failure to open or read gives an empty map, so callers cannot tell a missing file from a
// refused one.
DefaultsMap read_file(const fs::path& file) {
    auto opened = files::open_regular(file);
    if (!opened) return {};
    auto bytes = files::read_bounded(opened->fd.get(), kMaxDefaultsFileBytes);
    if (!bytes || bytes->over_limit) return {};
    return parse_defaults(bytes->bytes);
}

// The file the settings are read from and written to: `file` itself when
// it is a regular file or absent, else the regular file of this user that a
// link in its place leads to. Anything else is refused.
io::Result<fs::path> settings_target(const fs::path& file) {
    struct stat st {};
    // lstat looks at the link itself, which stat would hide. A missing file is a valid target,
    // since the first write creates it.
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return file;
        return io::fail_last_os();
    }
    if (S_ISREG(st.st_mode)) return file;
    if (!S_ISLNK(st.st_mode)) return io::fail(io::Error::other(std::string(files::kNotRegular)));
    // Resolves the whole chain of links. A link that leads nowhere fails here, unlike a plain
    // missing file above.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(file.c_str(), nullptr), &std::free);
    if (!real) return io::fail_last_os();
    const fs::path target(real.get());
    if (::stat(target.c_str(), &st) != 0) return io::fail_last_os();
    if (!S_ISREG(st.st_mode)) return io::fail(io::Error::other(std::string(files::kNotRegular)));
    // Compared with the effective user, the one whose rights the file operations use.
    if (st.st_uid != ::geteuid()) return io::fail(io::Error::other(std::string(kDefaultsForeignLink)));
    return target;
}

// The values of the settings file in `folder`; empty when there is none or
// it is refused.
DefaultsMap read_settings(const fs::path& folder) {
    auto target = settings_target(folder / kDefaultsFile);
    return target ? read_file(*target) : DefaultsMap{};
}

// Whole seconds are shown as such: 5000 gives "Lock wait limit: 5 s", 100 gives "Lock wait limit:
// 100 ms".
std::string wait_text(std::chrono::milliseconds wait) {
    std::string text(kDefaultsLockWaitLimit);
    if (wait.count() % 1000 == 0) return text + std::to_string(wait.count() / 1000) + " s";
    return text + std::to_string(wait.count()) + " ms";
}

// The exclusive flock of the lock file `path` (made 0600 when missing),
// held until the descriptor goes; waited for at most `wait`, and
// `timed_out` set when that wait ran out. A link or anything but a regular
// file in its place is refused.
io::Result<files::Fd> lock_file(const fs::path& path, std::chrono::milliseconds wait, bool& timed_out) {
    timed_out = false;
    files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return io::fail_last_os();
    QM_TRY(struct stat st, files::fstat_fd(fd.get()));
    if (!S_ISREG(st.st_mode)) return io::fail(io::Error::other(std::string(files::kNotRegular)));
    constexpr std::chrono::milliseconds kRetry{10};
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // flock has no timeout of its own, so the lock is polled without blocking. Only EWOULDBLOCK
    // means that someone else holds it.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return io::fail_last_os();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timed_out = true;
            return io::fail(io::Error::other(wait_text(wait)));
        }
        // The last sleep is cut to the time left, followed by one more try: a 25 ms wait tries at
        // about 0, 10, 20 and 25 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetry, deadline - now));
    }
    return fd;
}

// Removing a key that is absent does nothing.
void apply(DefaultsMap& values, std::string_view key, const std::optional<Bytes>& value) {
    if (value) {
        values.insert_or_assign(std::string(key), *value);
    } else if (const auto found = values.find(key); found != values.end()) {
        values.erase(found);
    }
}

}  // namespace

// ---------------------------------------------------------------- values

std::optional<Bytes> DefaultsValues::data(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void DefaultsValues::set(std::string_view key, std::optional<Bytes> value) {
    std::lock_guard lock(mutex_);
    // Must come before the next line, which moves the value away.
    apply(values_, key, value);
    // Only the latest change of a key is kept, under a fresh number that lets write_over notice a
    // key set again during a write. A removal is recorded as well, or the key would return from
    // the file at the next write.
    changes_.insert_or_assign(std::string(key), Change{++next_, std::move(value)});
}

DefaultsMap DefaultsValues::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void DefaultsValues::replace(DefaultsMap values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
    changes_.clear();
}

// The mutex is held only to copy the changes and later to settle them, not during the edit or the
// write, so data and set do not wait for the disk. Callers must keep two calls from overlapping,
// as both stores do with a mutex of their own; otherwise an older result could replace a newer
// one.
io::Result<void> DefaultsValues::write_over(DefaultsMap stored, const DefaultsEdit& edit,
                                            const std::function<io::Result<void>(const DefaultsMap&)>& write) {
    std::map<std::string, Change, std::less<>> applied;
    {
        std::lock_guard lock(mutex_);
        applied = changes_;
    }
    for (const auto& [key, change] : applied) apply(stored, key, change.value);
    // Runs after the pending changes, so the edit sees them and has the last word on what is
    // written.
    if (edit) edit(stored);
    // A failure leaves here before the values or the pending changes are touched, so the next
    // write carries them again.
    QM_TRY_VOID(write(stored));
    std::lock_guard lock(mutex_);
    for (const auto& [key, change] : applied) {
        // If a key was copied as change 4 and set again as change 5 during the write, the numbers
        // differ and change 5 stays pending.
        if (const auto found = changes_.find(key); found != changes_.end() && found->second.number == change.number) {
            changes_.erase(found);
        }
    }
    values_ = std::move(stored);
    // What is still pending was set during the write and is newer than the stored result, so it
    // goes back on top.
    for (const auto& [key, change] : changes_) apply(values_, key, change.value);
    return {};
}

// ---------------------------------------------------------------- file store

FileDefaults::FileDefaults(fs::path folder, std::chrono::milliseconds lock_wait)
    : folder_(std::move(folder)), lock_wait_(lock_wait) {}

std::shared_ptr<FileDefaults> FileDefaults::open(fs::path folder, std::chrono::milliseconds lock_wait) {
    // The constructor is private, which rules out make_shared.
    std::shared_ptr<FileDefaults> store(new FileDefaults(std::move(folder), lock_wait));
    store->values_.replace(read_settings(store->folder_));
    return store;
}

std::shared_ptr<FileDefaults> FileDefaults::standard() {
    auto home = home_folder();
    // A failed home lookup matters only without a usable XDG_CONFIG_HOME; the folder is then
    // /.config/quillmere.
    return open(defaults_folder(std::getenv("XDG_CONFIG_HOME"), home ? home.value() : fs::path("/")));
}

std::optional<Bytes> FileDefaults::data(std::string_view key) const { return values_.data(key); }
void FileDefaults::set(std::string_view key, std::optional<Bytes> value) { values_.set(key, std::move(value)); }

DefaultsResult FileDefaults::update(const DefaultsEdit& edit) {
    // Held to the end, so threads sharing this store queue here and lock_held_ needs no other
    // guard.
    std::lock_guard write(write_mutex_);
    const fs::path file = folder_ / kDefaultsFile;
    const auto about = [](const fs::path& at, io::Error error) {
        return DefaultsFailure{at.string(), std::move(error)};
    };
    // The folder has to exist before a lock file can be created in it.
    if (auto made = create_folders(folder_, 0700); !made) return err(about(file, made.error()));
    // Once the lock has been found held past the whole wait, the writes
    // that follow only look whether it is free again, so that a writer
    // stopped inside its write holds up this session's work once.
    const std::chrono::milliseconds wait = lock_held_ ? std::min(lock_wait_, kDefaultsHeldLockWait) : lock_wait_;
    // The lock is the one beside the file written, so that stores whose
    // settings files link to one file exclude each other. A link changed
    // while its lock was awaited is followed again.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        auto target = settings_target(file);
        if (!target) return err(about(file, target.error()));
        const fs::path lock_path = target->parent_path() / kDefaultsLock;
        bool timed_out = false;
        auto lock = lock_file(lock_path, wait, timed_out);
        if (!lock) {
            if (timed_out) {
                // Counts only waits of the full length. A store made with a 50 ms wait never
                // shortens it, since min(50, 100) is 50, so each of its timeouts counts.
                if (wait == lock_wait_) lock_timeouts_.fetch_add(1, std::memory_order_relaxed);
                lock_held_ = true;
            }
            return err(about(lock_path, lock.error()));
        }
        lock_held_ = false;
        // The link may have been pointed elsewhere during the wait, and the lock held would then
        // guard the wrong folder. Trying again drops that lock at the end of the loop body; a
        // change seen on the third attempt fails the write.
        auto now = settings_target(file);
        if (!now) return err(about(file, now.error()));
        if (*now != *target) {
            if (attempt == kAttempts) return err(about(file, io::Error::other(std::string(files::kIdentityChanged))));
            continue;
        }
        // The file is read only now, under the lock, so that what other processes wrote before is
        // carried over. The lock lasts until the new file is in place.
        auto written = values_.write_over(read_file(*target), edit, [&](const DefaultsMap& values) {
            return files::publish(target->parent_path(), target->filename().native(), write_defaults(values),
                                  files::Replace::Allowed, 0600);
        });
        if (!written) return err(about(file, written.error()));
        return {};
    }
}

// A counter that orders no other data, so relaxed access is enough, and reading it does not wait
// for a running update.
std::size_t FileDefaults::lock_timeouts() const { return lock_timeouts_.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------- fake

std::optional<Bytes> MemoryDefaults::data(std::string_view key) const { return values_.data(key); }
void MemoryDefaults::set(std::string_view key, std::optional<Bytes> value) { values_.set(key, std::move(value)); }

DefaultsResult MemoryDefaults::update(const DefaultsEdit& edit) {
    // Held while the edit runs, so an edit that calls persisted, persists or fail_persist on this
    // store would deadlock; data and set use another lock.
    std::lock_guard lock(mutex_);
    // Counted before the failure test, so failed calls are included.
    ++persists_;
    const auto failed = [](io::Error error) { return DefaultsFailure{std::string(kDefaultsFile), std::move(error)}; };
    // Returns before write_over, so the pending changes stay for a later update.
    if (fail_) return err(failed(io::Error::os(ENOSPC)));
    auto written = values_.write_over(persisted_, edit, [&](const DefaultsMap& values) -> io::Result<void> {
        persisted_ = values;
        return {};
    });
    if (!written) return err(failed(written.error()));
    return {};
}

// Unlike data, this leaves out keys set but not yet written.
DefaultsMap MemoryDefaults::persisted() const {
    std::lock_guard lock(mutex_);
    return persisted_;
}

std::size_t MemoryDefaults::persists() const {
    std::lock_guard lock(mutex_);
    return persists_;
}

// Stays in force for every update until it is called with false.
void MemoryDefaults::fail_persist(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

}  // namespace quillmere::platform
