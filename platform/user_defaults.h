// The user's settings store: binary values under text keys, kept across
// launches.
//
//   auto defaults = platform::FileDefaults::standard();    // $XDG_CONFIG_HOME/quillmere/settings.json
//   defaults->set("scan.defaults", bytes);                  // memory only, returns at once
//   (void)defaults->persist();                              // blocking: write the file (the pool's work)
//   std::optional<Bytes> stored = defaults->data("scan.recents");
//   (void)defaults->update([](DefaultsMap& stored) {        // blocking: change the file as it is now
//       stored["scan.recents"] = merged(stored["scan.recents"]);
//   });
//
// The file is one JSON object from key to the standard Base64 text of the
// value. It lives in "quillmere" under $XDG_CONFIG_HOME (an absolute path),
// else under ~/.config ($HOME, else the home folder of the user database).
// The folder is made 0700 and the file written by files::publish: a
// temporary file beside the file written, renamed over it, so a failed
// write keeps the last good file and a write leaves that file 0600,
// whatever mode it had. A file over kMaxFileBytes, one that is not such an
// object, or a value that is not Base64 reads as empty (that value alone
// for a bad value). Every operation may be called from any thread.
//
// Several processes share one file. The file is read once when the store
// is made; each write then reads it again and writes it back while holding
// an exclusive flock of the lock file kDefaultsLock beside the file written
// (the settings file itself is replaced by each write, so it cannot carry
// the lock). A write replaces only the keys this store set since its last
// successful write, and what the update's edit changes; every other key
// keeps what the file holds, so another process's values are never written
// over with an old copy. After a successful write the memory holds what was
// written.
//
// The lock is waited for at most the store's lock wait (another window
// stopped inside its write holds it): then the write fails, naming the lock
// file, and the changes stay for the next one. From then on the lock is
// known held, and each write waits for it at most kDefaultsHeldLockWait,
// until one takes it and writes every change kept: a held lock holds up
// one write of the session, not each one.
//
// A settings file that is a symbolic link (a dotfile manager's) is followed
// when it leads to a regular file of this user: that file is read and
// replaced, so the link stays; its temporary file and the lock are made
// beside that file, in its own folder, so that the stores of two settings
// folders whose files link to one file exclude each other. Anything else in
// its place (a link to another user's file or to nothing, a FIFO, a folder)
// reads as empty and is never written over: every write fails, naming the
// file. A lock file that is not a regular file is refused the same way
// (never followed).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"

namespace quillmere::platform {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxDefaultsFileBytes = 4u << 20;
inline constexpr std::string_view kDefaultsFolder = "quillmere";
inline constexpr std::string_view kDefaultsFile = "settings.json";
inline constexpr std::string_view kDefaultsLock = "settings.lock";
// How long a write waits for the lock.
inline constexpr std::chrono::milliseconds kDefaultsLockWait{5000};
// How long a write waits for it once it was found held past that wait.
inline constexpr std::chrono::milliseconds kDefaultsHeldLockWait{100};
// The error of a settings file linked to a file of another user.
inline constexpr std::string_view kDefaultsForeignLink = "Links to a file of another user";
// The error of a write that waited for the lock as long as it may: its
// limit follows ("Lock wait limit: 5 s").
inline constexpr std::string_view kDefaultsLockWaitLimit = "Lock wait limit: ";

using DefaultsMap = std::map<std::string, Bytes, std::less<>>;
// Changes the values as the store holds them now; runs while the store is
// locked, on the writing thread.
using DefaultsEdit = std::function<void(DefaultsMap& stored)>;

// A write of the store that failed: the file at fault (the settings file,
// or the lock file beside it) and the system's error.
struct DefaultsFailure {
    std::string file;
    io::Error error;

    bool operator==(const DefaultsFailure&) const = default;
};
using DefaultsResult = quillmere::Result<void, DefaultsFailure>;

// Values under text keys, and the keys set since the last write, guarded by
// their own lock.
class DefaultsValues {
public:
    std::optional<Bytes> data(std::string_view key) const;
    void set(std::string_view key, std::optional<Bytes> value);
    DefaultsMap snapshot() const;
    // The values as read from the store (no key counts as set).
    void replace(DefaultsMap values);
    // One read-modify-write: the keys set since the last write and then
    // `edit` are applied to `stored`, and `write` stores the result. On
    // success those keys count as written (unless set again meanwhile) and
    // the memory holds what was written, with the keys set meanwhile on top;
    // on failure nothing changes.
    io::Result<void> write_over(DefaultsMap stored, const DefaultsEdit& edit,
                                const std::function<io::Result<void>(const DefaultsMap&)>& write);

private:
    struct Change {
        std::uint64_t number = 0;
        std::optional<Bytes> value;  // none: removed
    };
    mutable std::mutex mutex_;
    DefaultsMap values_;
    std::map<std::string, Change, std::less<>> changes_;
    std::uint64_t next_ = 0;
};

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The value under `key`; none when there is none.
    virtual std::optional<Bytes> data(std::string_view key) const = 0;
    // Sets (a value) or removes (none) the key in memory.
    virtual void set(std::string_view key, std::optional<Bytes> value) = 0;
    // Blocking: reads the store's file again, applies the keys set since
    // the last write and then `edit` (none: nothing more), and writes it.
    virtual DefaultsResult update(const DefaultsEdit& edit) = 0;
    // update without an edit: writes the keys set since the last write.
    DefaultsResult persist() { return update({}); }
};

// The values of a settings file's text; empty when the text is not a store.
DefaultsMap parse_defaults(std::string_view text);
// The text of a settings file for `values`.
std::string write_defaults(const DefaultsMap& values);

// The settings folder for an environment: $XDG_CONFIG_HOME when it is an
// absolute path, else `home`/.config, each with "quillmere" appended.
std::filesystem::path defaults_folder(const char* xdg_config_home, const std::filesystem::path& home);
// $HOME when absolute, else the user database's home folder of this user.
io::Result<std::filesystem::path> home_folder();

// The file store.
class FileDefaults final : public UserDefaults {
public:
    // The user's standard store; reads its file once (an unreadable file
    // reads as empty).
    static std::shared_ptr<FileDefaults> standard();
    // A store in `folder` (made when missing at the first write) whose
    // writes wait at most `lock_wait` for the lock.
    static std::shared_ptr<FileDefaults> open(std::filesystem::path folder,
                                              std::chrono::milliseconds lock_wait = kDefaultsLockWait);

    std::optional<Bytes> data(std::string_view key) const override;
    void set(std::string_view key, std::optional<Bytes> value) override;
    DefaultsResult update(const DefaultsEdit& edit) override;

    const std::filesystem::path& folder() const { return folder_; }
    // How many writes waited the whole lock wait and gave up.
    std::size_t lock_timeouts() const;

private:
    FileDefaults(std::filesystem::path folder, std::chrono::milliseconds lock_wait);
    std::filesystem::path folder_;
    std::chrono::milliseconds lock_wait_;
    DefaultsValues values_;
    std::mutex write_mutex_;  // one write of this store at a time
    bool lock_held_ = false;  // the last write found the lock held (under write_mutex_)
    std::atomic<std::size_t> lock_timeouts_{0};
};

// The fake: values in memory, the "file" a second map; update counts its
// calls and fails when told.
class MemoryDefaults final : public UserDefaults {
public:
    std::optional<Bytes> data(std::string_view key) const override;
    void set(std::string_view key, std::optional<Bytes> value) override;
    DefaultsResult update(const DefaultsEdit& edit) override;

    // The values as the last successful write left them.
    DefaultsMap persisted() const;
    std::size_t persists() const;
    void fail_persist(bool fail);

private:
    DefaultsValues values_;
    mutable std::mutex mutex_;
    DefaultsMap persisted_;
    std::size_t persists_ = 0;
    bool fail_ = false;
};

}  // namespace quillmere::platform
