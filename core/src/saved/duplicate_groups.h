// Groups of identical files in a saved scan (same fingerprint, same size),
// listed page by page from a derived table built once per private snapshot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "duplicates.h"
#include "base/json.h"
#include "saved/saved.h"

namespace quillmere::saved::duplicates {

inline constexpr std::string_view kInvalidIdentity = "Invalid saved duplicate identity";
inline constexpr std::string_view kInvalidPage = "Invalid duplicate page";

// The identity of one group.
struct DuplicateIdentity {
    std::string content_sha256;  // "contentSha256": 64 hexadecimal digits, either case
    std::uint64_t size_bytes = 0;  // "sizeBytes": at most 2^63-1

    // "Invalid saved duplicate identity" unless the fingerprint is 64
    // hexadecimal digits and the size fits a signed 64-bit integer.
    Result<void> validate() const;

    static Result<DuplicateIdentity> from_json_text(std::string_view text);
    static json::Outcome read_json(json::Reader in, DuplicateIdentity& out);
    void write_json(json::Writer& w) const;
    bool operator==(const DuplicateIdentity&) const = default;
};

struct DuplicatePage {
    // "complete", "partial" or "notRequested" as the scan recorded it, else
    // "notRequested" when the check was not requested, else none.
    std::optional<std::string> status;
    std::uint64_t total = 0;
    std::optional<std::uint64_t> next_offset;
    std::vector<::quillmere::duplicates::DuplicateGroup> records;

    std::string to_json_text() const;
    json::Value to_json_value() const;
    void write_json(json::Writer& w) const;
};

}  // namespace quillmere::saved::duplicates
