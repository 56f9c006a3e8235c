// The user's settings store: binary values under text keys, kept across
// launches.
//
//   auto defaults = platform::FileDefaults::standard();    // $XDG_CONFIG_HOME/quillmere/settings.json
//   defaults->set("scan.defaults", bytes);                  // memory only, returns at once
//   (void)defaults->persist();                              // blocking: write the file (the pool's work)
//   std::optional<Bytes> stored = defaults->data("scan.recents");
//
// The file is one JSON object from key to the standard Base64 text of the
// value. It lives in "quillmere" under $XDG_CONFIG_HOME (an absolute path),
// else under ~/.config ($HOME, else the home folder of the user database).
// The folder is made 0700 and the file written 0600 by files::publish, so a
// failed write keeps the last good file. A file over kMaxFileBytes, one that
// is not such an object, or a value that is not Base64 reads as empty (that
// value alone for a bad value). Every operation may be called from any
// thread; persist writes what the memory holds at that moment, so writes
// that overtake each other still leave the newest state on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace quillmere::platform {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxDefaultsFileBytes = 4u << 20;
inline constexpr std::string_view kDefaultsFolder = "quillmere";
inline constexpr std::string_view kDefaultsFile = "settings.json";

// Values under text keys, guarded by their own lock.
class DefaultsValues {
public:
    std::optional<Bytes> data(std::string_view key) const;
    void set(std::string_view key, std::optional<Bytes> value);
    std::map<std::string, Bytes, std::less<>> snapshot() const;
    void replace(std::map<std::string, Bytes, std::less<>> values);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> values_;
};

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    // The value under `key`; none when there is none.
    virtual std::optional<Bytes> data(std::string_view key) const = 0;
    // Sets (a value) or removes (none) the key in memory.
    virtual void set(std::string_view key, std::optional<Bytes> value) = 0;
    // Writes the values to the store's file; blocking.
    virtual io::Result<void> persist() = 0;
};

// The values of a settings file's text; empty when the text is not a store.
std::map<std::string, Bytes, std::less<>> parse_defaults(std::string_view text);
// The text of a settings file for `values`.
std::string write_defaults(const std::map<std::string, Bytes, std::less<>>& values);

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
    // A store in `folder` (made when missing at the first write).
    static std::shared_ptr<FileDefaults> open(std::filesystem::path folder);

    std::optional<Bytes> data(std::string_view key) const override;
    void set(std::string_view key, std::optional<Bytes> value) override;
    io::Result<void> persist() override;

    const std::filesystem::path& folder() const { return folder_; }

private:
    explicit FileDefaults(std::filesystem::path folder);
    std::filesystem::path folder_;
    DefaultsValues values_;
    std::mutex write_mutex_;  // one write at a time
};

// The fake: values in memory; persist counts its calls and fails when told.
class MemoryDefaults final : public UserDefaults {
public:
    std::optional<Bytes> data(std::string_view key) const override;
    void set(std::string_view key, std::optional<Bytes> value) override;
    io::Result<void> persist() override;

    // The values as the last successful persist left them.
    std::map<std::string, Bytes, std::less<>> persisted() const;
    std::size_t persists() const;
    void fail_persist(bool fail);

private:
    DefaultsValues values_;
    mutable std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> persisted_;
    std::size_t persists_ = 0;
    bool fail_ = false;
};

}  // namespace quillmere::platform
