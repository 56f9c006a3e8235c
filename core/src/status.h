// The outcome of one file: one byte, values 0 to 13 in this order.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::scan {

// Names the result of handling one file and turns it into text and back. Two switches map a value
// to its message name and its JSON name. The reverse lookup walks the numeric values from 0 and
// asks the JSON switch for each name, so every JSON spelling stands in one place. This works only
// while the values run from 0 without a gap up to the count.
enum class Status : std::uint8_t {
    Ok = 0,
    Provisional = 1,
    PasswordRequired = 2,
    Damaged = 3,
    Unsupported = 4,
    Inaccessible = 5,
    SkippedLink = 6,
    CloudOnly = 7,
    ResourceLimit = 8,
    Timeout = 9,
    Cancelled = 10,
    Unstarted = 11,
    ChangedDuringRead = 12,
    ArchiveExpanded = 13,
};

// One above the highest enumerator; it ends the loop in status_from_json. Left at 14, a new status
// 14 would get a JSON name that could not be read back.
inline constexpr int kStatusCount = 14;

// Enumerator name, used in messages ("Document work stopped: Cancelled").
constexpr std::string_view status_name(Status s) {
    switch (s) {
        case Status::Ok: return "Ok";
        case Status::Provisional: return "Provisional";
        case Status::PasswordRequired: return "PasswordRequired";
        case Status::Damaged: return "Damaged";
        case Status::Unsupported: return "Unsupported";
        case Status::Inaccessible: return "Inaccessible";
        case Status::SkippedLink: return "SkippedLink";
        case Status::CloudOnly: return "CloudOnly";
        case Status::ResourceLimit: return "ResourceLimit";
        case Status::Timeout: return "Timeout";
        case Status::Cancelled: return "Cancelled";
        case Status::Unstarted: return "Unstarted";
        case Status::ChangedDuringRead: return "ChangedDuringRead";
        case Status::ArchiveExpanded: return "ArchiveExpanded";
    }
    // Reached only by a number that is no enumerator, such as a cast 200.
    return "Unknown";
}

// JSON name (lower camelCase).
constexpr std::string_view status_json(Status s) {
    switch (s) {
        case Status::Ok: return "ok";
        case Status::Provisional: return "provisional";
        case Status::PasswordRequired: return "passwordRequired";
        case Status::Damaged: return "damaged";
        case Status::Unsupported: return "unsupported";
        case Status::Inaccessible: return "inaccessible";
        case Status::SkippedLink: return "skippedLink";
        case Status::CloudOnly: return "cloudOnly";
        case Status::ResourceLimit: return "resourceLimit";
        case Status::Timeout: return "timeout";
        case Status::Cancelled: return "cancelled";
        case Status::Unstarted: return "unstarted";
        case Status::ChangedDuringRead: return "changedDuringRead";
        case Status::ArchiveExpanded: return "archiveExpanded";
    }
    return "unknown";
}

// Case-sensitive lookup of a JSON name.
constexpr std::optional<Status> status_from_json(std::string_view text) {
    // "damaged" fails on 0, 1 and 2 and returns at 3; "Damaged" matches nothing and gives nullopt.
    for (int i = 0; i < kStatusCount; ++i) {
        auto s = static_cast<Status>(i);
        if (status_json(s) == text) return s;
    }
    return std::nullopt;
}

}  // namespace quillmere::scan
