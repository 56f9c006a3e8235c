// Duplicate fingerprints: SHA-256 of a file's bytes taken after it was
// measured, and the index that groups records of equal content and size.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control.h"
#include "platform/file_system.h"

namespace quillmere::json {
class Writer;
}
namespace quillmere::scan {
struct FileRecord;
}

namespace quillmere::duplicates {

// Uppercase hexadecimal, two characters per byte.
std::string hex(const unsigned char* bytes, std::size_t size);
template <std::size_t N>
std::string hex(const std::array<unsigned char, N>& bytes) {
    return hex(bytes.data(), N);
}

struct DuplicateGroup {
    std::string content_sha256;  // "contentSha256"
    std::uint64_t size_bytes = 0;  // "sizeBytes"
    std::uint64_t files = 0;       // "files"
    bool operator==(const DuplicateGroup&) const = default;
};

struct DuplicateSummary {
    std::string status = "notRequested";  // "status": notRequested, complete, partial
    std::uint64_t checked = 0;            // "checked"
    std::uint64_t groups = 0;             // "groups"
    std::uint64_t files = 0;              // "files"
    std::uint64_t additional_copies = 0;  // "additionalCopies"
    std::vector<DuplicateGroup> known_groups;  // "knownGroups"

    // Every key present, in the order above.
    void write_json(json::Writer& w) const;
    bool operator==(const DuplicateSummary&) const = default;
};

inline constexpr std::uint64_t kKeyLimit = 200000;

class Index {
public:
    Index() = default;
    explicit Index(std::uint64_t key_limit) : key_limit_(key_limit) {}

    void add(const scan::FileRecord& record);
    void add_parts(bool ok, const std::optional<std::string>& content_sha256, std::optional<std::uint64_t> size);
    DuplicateSummary summary(bool requested, bool incomplete) const;

    std::uint64_t ok_records() const { return ok_records_; }
    std::uint64_t fingerprinted() const { return fingerprinted_; }
    bool overflowed() const { return overflowed_; }

private:
    using Key = std::pair<std::array<unsigned char, 32>, std::uint64_t>;
    std::map<Key, std::uint64_t> groups_by_key_;
    std::uint64_t ok_records_ = 0;
    std::uint64_t fingerprinted_ = 0;
    std::uint64_t key_limit_ = kKeyLimit;
    bool overflowed_ = false;
};

// Fingerprints an Ok record's file (its digest into "contentSha256"), or
// records why not. Never fails.
void hash_file_controlled(const std::filesystem::path& path, const platform::Metadata& before,
                          control::Duration hash_timeout, scan::FileRecord& record,
                          const control::WorkControl& work,
                          const platform::FileSystem& fs = platform::system_file_system());

namespace msg {
inline constexpr std::string_view kHashTimeLimit = "Duplicate hash time limit";
inline constexpr std::string_view kLengthChanged = "Source length changed while hashing";
inline constexpr std::string_view kLengthOverflow = "Hash length overflow";
inline constexpr std::string_view kChanged = "Source metadata changed during duplicate checking";
inline constexpr std::string_view kIncomplete = "Duplicate check incomplete: {}";
}  // namespace msg

}  // namespace quillmere::duplicates
