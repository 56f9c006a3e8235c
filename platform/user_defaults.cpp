#include "platform/user_defaults.h"

#include <cerrno>
#include <cstdlib>

#include "base/codec.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/app_support.h"

namespace quillmere::platform {

namespace fs = std::filesystem;

std::map<std::string, Bytes, std::less<>> parse_defaults(std::string_view text) {
    std::map<std::string, Bytes, std::less<>> values;
    if (text.size() > kMaxDefaultsFileBytes) return values;
    auto parsed = json::parse(text, json::Limits{.max_bytes = kMaxDefaultsFileBytes});
    if (!parsed) return values;
    const auto* members = parsed->as_object();
    if (members == nullptr) return values;
    for (const auto& [key, value] : *members) {
        const std::string* encoded = value.as_string();
        if (encoded == nullptr) continue;
        auto decoded = codec::base64_decode(*encoded);
        if (!decoded) continue;
        values.emplace(key, Bytes(decoded->begin(), decoded->end()));
    }
    return values;
}

std::string write_defaults(const std::map<std::string, Bytes, std::less<>>& values) {
    json::Value tree = json::Value::object();
    for (const auto& [key, bytes] : values) {
        tree[key] = codec::base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    return json::to_string(tree);
}

fs::path defaults_folder(const char* xdg_config_home, const fs::path& home) {
    if (xdg_config_home != nullptr && xdg_config_home[0] == '/') return fs::path(xdg_config_home) / kDefaultsFolder;
    return home / ".config" / kDefaultsFolder;
}

io::Result<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
    return user_database_home();
}

namespace {

std::map<std::string, Bytes, std::less<>> read_file(const fs::path& file) {
    auto opened = files::open_regular(file);
    if (!opened) return {};
    auto bytes = files::read_bounded(opened->fd.get(), kMaxDefaultsFileBytes);
    if (!bytes || bytes->over_limit) return {};
    return parse_defaults(bytes->bytes);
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
    if (value) {
        values_.insert_or_assign(std::string(key), std::move(*value));
    } else if (const auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    }
}

std::map<std::string, Bytes, std::less<>> DefaultsValues::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void DefaultsValues::replace(std::map<std::string, Bytes, std::less<>> values) {
    std::lock_guard lock(mutex_);
    values_ = std::move(values);
}

// ---------------------------------------------------------------- file store

FileDefaults::FileDefaults(fs::path folder) : folder_(std::move(folder)) {}

std::shared_ptr<FileDefaults> FileDefaults::open(fs::path folder) {
    std::shared_ptr<FileDefaults> store(new FileDefaults(std::move(folder)));
    store->values_.replace(read_file(store->folder_ / kDefaultsFile));
    return store;
}

std::shared_ptr<FileDefaults> FileDefaults::standard() {
    auto home = home_folder();
    return open(defaults_folder(std::getenv("XDG_CONFIG_HOME"), home ? home.value() : fs::path("/")));
}

std::optional<Bytes> FileDefaults::data(std::string_view key) const { return values_.data(key); }
void FileDefaults::set(std::string_view key, std::optional<Bytes> value) { values_.set(key, std::move(value)); }

io::Result<void> FileDefaults::persist() {
    std::lock_guard write(write_mutex_);
    const std::string text = write_defaults(values_.snapshot());
    QM_TRY_VOID(create_folders(folder_, 0700));
    return files::publish(folder_, kDefaultsFile, text, files::Replace::Allowed, 0600);
}

// ---------------------------------------------------------------- fake

std::optional<Bytes> MemoryDefaults::data(std::string_view key) const { return values_.data(key); }
void MemoryDefaults::set(std::string_view key, std::optional<Bytes> value) { values_.set(key, std::move(value)); }

io::Result<void> MemoryDefaults::persist() {
    std::lock_guard lock(mutex_);
    ++persists_;
    if (fail_) return io::fail_os(ENOSPC);
    persisted_ = values_.snapshot();
    return {};
}

std::map<std::string, Bytes, std::less<>> MemoryDefaults::persisted() const {
    std::lock_guard lock(mutex_);
    return persisted_;
}

std::size_t MemoryDefaults::persists() const {
    std::lock_guard lock(mutex_);
    return persists_;
}

void MemoryDefaults::fail_persist(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
}

}  // namespace quillmere::platform
