// The command table and the argument parser of the command-line mode, and
// what the command line says about itself: help texts, command descriptions,
// the capabilities document and the response schemas.
//
// The command line reads "COMMAND [SOURCE] [options]". `parse` turns the
// words after "--cli" (raw bytes) into one Invocation, or fails with one
// ArgumentError; it touches no file and starts nothing. Every comparison is
// byte for byte and case-sensitive. JSON-valued options are read into their
// records while parsing, so a wrong shape is an argument error.
//
//   auto inv = args::parse(words);            // Invocation or ArgumentError
//   std::string text = args::help_text("scan");
//   json::Value doc = args::capabilities();   // printed with sorted keys
//   auto schema = args::schema("inspect");    // "Unknown schema: ..." otherwise
//
// The help, description and capabilities texts live in cli/help.cpp, the
// schemas in cli/schemas.cpp; each is built afresh on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "control.h"
#include "saved/corrections.h"
#include "saved/details.h"
#include "saved/query.h"
#include "scan.h"

namespace quillmere::cli {

struct Error;  // cli/cli.h

// How a long operation is watched and stopped (--cancel-after-ms,
// --progress, --control-stdin).
struct RunControls {
    std::optional<control::Duration> cancel_after;
    bool progress = false;
    bool control_stdin = false;
};

namespace args {

// An invalid command line; its display text is the message.
struct ArgumentError {
    std::string message;
    const std::string& display() const { return message; }
    bool operator==(const ArgumentError&) const = default;
};

// ---------------------------------------------------------------- command table

enum class SourceRule : std::uint8_t { Required, Optional, Refused };

struct Command {
    std::string_view name;
    std::string_view description;
    SourceRule source;
    bool output_required;  // false: --output is not accepted
};

// The 17 commands in listing order.
std::span<const Command> commands();
// The row of a command name, or nullptr.
const Command* find_command(std::string_view name);

// The options a command accepts, "--help" and "--json" first; any text that
// is no command gives those two only.
std::span<const std::string_view> options(std::string_view command);
// False for schema, version and capabilities.
bool needs_source(std::string_view command);
// "PATH", "N", "MS", "JSON", ...; none for a flag or a name that is no option.
std::optional<std::string_view> value_name(std::string_view option);

// ---------------------------------------------------------------- parse result

struct Invocation {
    std::string command;                // empty: none
    std::optional<std::string> source;  // raw bytes; for schema the NAME
    bool help = false;
    bool json = false;
    bool version = false;
    std::optional<std::string> output;  // raw bytes
    // The paged reads: --location, --duplicate, --scope, --section and
    // --sort are read into their records here. The detail query shares the
    // limit and offset of the saved query.
    saved::Query query;
    saved::details::DetailQuery detail;
    scan::ScanOptions scan_options;
    RunControls controls;
    bool path_order = false;  // --sort-path
    // Revisions (correct, undo, retry).
    std::optional<std::string> expected_scan_id;
    std::optional<std::uint64_t> expected_revision;
    std::int64_t record_index = 0;
    // --decision (at most 4096 bytes of JSON).
    std::optional<saved::corrections::Correction> correction;
    std::optional<std::string> source_folder;  // raw bytes
    bool password_stdin = false;
};

// Parses the words after "--cli".
Result<Invocation, ArgumentError> parse(std::span<const std::string> arguments);

// The scan-option checks that end a scan parse (concurrency, then the
// profiles; the extension profile is replaced by its normalised form). The
// message of the first failure, or none.
std::optional<std::string> check_scan_options(scan::ScanOptions& options);

// ---------------------------------------------------------------- help (cli/help.cpp)

// The help text of an option (one line); the profile text for any other.
std::string_view option_help(std::string_view option);
// The plain help: the general help without a command, else the command's.
// `command` must be a row of the table.
std::string help_text(std::optional<std::string_view> command);
// The JSON help of one command of the table: name, description,
// sourceRequired, outputRequired and its options.
json::Value description(std::string_view command);
// The capabilities document: commands, schemas, errors, exit codes, paging
// limits, default profiles, the native Office provider state and the rules
// automated callers keep.
json::Value capabilities();
// Writes the help to standard output: the plain text, or with `json` the
// command's description (the capabilities document without a command).
Result<void, Error> help(std::optional<std::string_view> command, bool json);

// ---------------------------------------------------------------- schemas (cli/schemas.cpp)

// The 16 response names, in listing order.
std::span<const std::string_view> schema_names();
// The JSON Schema (draft 2020-12) of one response; "Unknown schema: " and
// the name for any name not listed (compared byte for byte).
Result<json::Value, ArgumentError> schema(std::string_view name);

// Messages of the parser, kept together.
namespace msg {
inline constexpr std::string_view kEmptyInteger = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";
inline constexpr std::string_view kCommandUtf8 = "Command must be UTF-8";
inline constexpr std::string_view kOneSource = "Only one source is accepted";
inline constexpr std::string_view kNoValue = " does not take a value";
inline constexpr std::string_view kRepeated = "Repeated option: ";
inline constexpr std::string_view kUnknownOption = "Unknown option: ";
inline constexpr std::string_view kRequiresValue = " requires a value";
inline constexpr std::string_view kRequiresUtf8 = " requires UTF-8 text";
inline constexpr std::string_view kMemoryBudget = "Invalid memory budget";
inline constexpr std::string_view kUnknownSort = "Unknown sort";
inline constexpr std::string_view kCorrectionSize = "The correction exceeds 4 KiB";
inline constexpr std::string_view kVersionAlone = "Use --version alone or with --json";
inline constexpr std::string_view kMissingCommand = "Missing command";
inline constexpr std::string_view kUnknownCommand = "Unknown command: ";
inline constexpr std::string_view kNotApplicable = " does not apply to ";
inline constexpr std::string_view kHelpCommand = "Use help COMMAND";
inline constexpr std::string_view kMissingSource = "Missing source";
inline constexpr std::string_view kEmptyPath = "Source and output paths must not be empty";
inline constexpr std::string_view kNoSource = "This command takes no source";
inline constexpr std::string_view kMissingOutput = "Missing --output";
inline constexpr std::string_view kPage = "Page limit must be 1..1000 and offset must fit i64";
inline constexpr std::string_view kRecordIndex = "Use --record-index from query (a positive signed 64-bit integer)";
inline constexpr std::string_view kRevision = "Saved revisions require --scan-id and --revision from inspect";
inline constexpr std::string_view kDecision = "correct requires --decision JSON";
inline constexpr std::string_view kSourceFolder = "retry requires --source-folder";
inline constexpr std::string_view kPasswordStdin = "--password-stdin cannot combine with --control-stdin or --cancel-after-ms";
inline constexpr std::string_view kFolderOrLocation = "Use either --folder or --location";
inline constexpr std::string_view kSortOrPath = "Use either --sort or --sort-path";
inline constexpr std::string_view kUnknownSchema = "Unknown schema: ";
}  // namespace msg

}  // namespace args
}  // namespace quillmere::cli
