// What every command handler builds its replies and errors from: the
// failure value, the sorted JSON writer, the argument readers and the texts
// the service shows.
//
//   Outcome<std::string> reply_path(const Args& args) {
//       QM_TRY(std::string path, text(args, "path"));       // "Missing path"
//       if (busy) return err(bridgeFailure(msg::kBusy));
//       return bridgeJSON(json::Value(path));                // "\"\\/a\\/b\"": "/" written as "\/"
//   }
//
// Rules they keep:
// - A failure carries the text the page shows (its localized description)
//   and nothing else; cancellations are marked so that callers can tell
//   them apart.
// - bridgeJSON writes compact JSON with sorted keys, top-level fragments
//   allowed and "/" escaped as "\/". It refuses what the platform writer
//   refuses: a text that is not UTF-8 and a number that is not finite.
// - A text argument is a non-empty string without NUL; anything else fails
//   with "Missing " and the key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quillmere::production {

// The platform error codes the service reports, each with its description.
enum class FoundationCode : std::uint8_t {
    coderReadCorrupt,
    fileReadNoPermission,
    fileWriteNoPermission,
    fileReadInvalidFileName,
    fileReadTooLarge,
    userCancelled,
};
std::string_view description(FoundationCode code);

struct Failure {
    std::string description;  // shown to the user as the reply's "error"
    bool cancelled = false;   // a cancellation of the request or its work

    bool operator==(const Failure&) const = default;
};
template <class T>
using Outcome = quillmere::Result<T, Failure>;

// The service's own error carrying `message` word for word.
Failure bridgeFailure(std::string_view message);
Failure foundation(FoundationCode code);
// The failure of work that was cancelled.
Failure cancellation();
// The failure of a value the platform writer cannot write.
Failure unwritable();
// The system's `text` about a location, with its role and path:
// "Results folder /x/y: No space left on device (os error 28)". The path is
// shown as UTF-8.
Failure aboutLocation(std::string_view role, std::string_view path, std::string_view text);
// "Saved scan /x/y is no longer there".
Failure savedScanGone(std::string_view path);

// The arguments object of a command.
using Args = json::Value::Object;

// Whether the platform writer can write `value`: every text UTF-8, every
// number finite.
bool encodable(const json::Value& value);
// A record's JSON text in coding order with "/" escaped, as the platform
// encoder writes it; an encoding failure when the record holds a text that
// is not UTF-8 (the writer itself would replace it).
template <class T>
Outcome<std::string> encode(const T& record);

// Compact JSON, keys sorted, fragments allowed, "/" escaped.
Outcome<std::string> bridgeJSON(const json::Value& value);
// The JSON string of `text` as bridgeJSON writes it.
Outcome<std::string> bridgeString(std::string_view text);
// The members of a JSON text that must hold an object (the platform reader:
// no fragments); "Invalid native response" when it holds something else.
Outcome<Args> object(std::string_view json_text);
// The required text argument `key`.
Outcome<std::string> text(const Args& args, std::string_view key);
// A Boolean argument: the JSON true or the number 1; anything else is false.
bool flag(const Args& args, std::string_view key);

// Overwrites every text in `value` with zero bytes (the request copies of
// the service are wiped when the request ends).
void wipe(json::Value& value) noexcept;
void wipe(std::string& text) noexcept;

template <class T>
Outcome<std::string> encode(const T& record) {
    if (!encodable(json::to_value(record))) return err(unwritable());
    return json::to_text(record, json::WriteOptions{.escape_slash = true});
}

// The service's messages, kept together.
namespace msg {
inline constexpr std::string_view kMissing = "Missing ";
inline constexpr std::string_view kInvalidResponse = "Invalid native response";
inline constexpr std::string_view kNativeFailed = "Native operation failed";
inline constexpr std::string_view kClosing = "The native workspace is closing";
inline constexpr std::string_view kFinishPermission = "Finish the Office permission request before continuing";
inline constexpr std::string_view kTooLargeToCopy = "Text is too large to copy";
inline constexpr std::string_view kNotCopied = "The text could not be copied";
inline constexpr std::string_view kBusy = "Another native operation is running";
inline constexpr std::string_view kSavedScanChanged = "The saved scan changed";
inline constexpr std::string_view kUnknownCommand = "Unknown native command: ";
inline constexpr std::string_view kOpenSavedScanFirst = "Open this saved scan first";
inline constexpr std::string_view kUsePicker = "Choose this location with the native picker";
inline constexpr std::string_view kUseScanPicker = "Choose this saved scan with the native picker";
inline constexpr std::string_view kNoDiskSpace = "Not enough disk space for saved results";
inline constexpr std::string_view kInvalidSettings = "Invalid scan settings";
inline constexpr std::string_view kCouldNotStart = "The scan could not start";
inline constexpr std::string_view kActiveScanChanged = "The active scan changed";
inline constexpr std::string_view kMetadataUnavailable = "Saved scan metadata unavailable";
inline constexpr std::string_view kNoSavedScan = "No saved scan is selected";
inline constexpr std::string_view kExportRunning = "An export is already running";
inline constexpr std::string_view kFolderOrScan = "Choose a folder to scan or a saved scan to open";
inline constexpr std::string_view kCancelled = "The operation was cancelled";
inline constexpr std::string_view kCleanupFailed = "Native scan cleanup failed";
// The roles of locations in texts of the system about them.
inline constexpr std::string_view kOpenedItem = "Opened item";
inline constexpr std::string_view kSavedScan = "Saved scan";
inline constexpr std::string_view kResultsFolder = "Results folder";
inline constexpr std::string_view kExportFolder = "Export folder";
inline constexpr std::string_view kReportFolder = "Report folder";
inline constexpr std::string_view kRecoveryFolder = "Recovery folder";
inline constexpr std::string_view kRevisionsFolder = "Revisions folder";
inline constexpr std::string_view kTemporaryFolder = "Temporary folder";
inline constexpr std::string_view kNoLongerThere = " is no longer there";
}  // namespace msg

}  // namespace quillmere::production
