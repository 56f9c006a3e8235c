// Report export: one saved scan written into a new report folder as
// "results.csv" (one row per saved record and a summary row), "results.jsonl"
// (the records as JSON lines and the summary object) and "export-state.json"
// (whether the export is running, complete, failed or cancelled).
//
// The saved-scan file is only read, through a private snapshot. The report
// folder must not exist yet; nothing in it is ever replaced or deleted. The
// results files are written under private temporary names in a staging
// folder beside the report folder (saved::kExportStaging, removed on every
// way out; one a killed export left goes at the next staging in the same
// folder) and moved into place only once both are complete and on disk, so a
// report folder never shows a partial results file; the state file is made
// there too at every change and moved over the last one, so a report folder
// never holds a temporary file either. All three are the user's documents,
// created with the bits the umask leaves of 0666.
//
// Record paths and every other text come from scanned files and archive
// member names: they are written as cell data only, quoted as the CSV
// dialect needs and guarded against being read as a spreadsheet formula.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control.h"
#include "base/json.h"
#include "saved/saved.h"

namespace quillmere::saved::export_ {

inline constexpr std::string_view kStateFile = "export-state.json";
inline constexpr std::string_view kCsvFile = "results.csv";
inline constexpr std::string_view kJsonlFile = "results.jsonl";

namespace msg {
inline constexpr std::string_view kNoTerminalSummary = "Interrupted scan has no terminal summary; recover it first";
}  // namespace msg

// The columns of "results.csv" and its header line (without CR LF).
inline constexpr std::size_t kColumns = 51;
extern const std::string_view kCsvHeader;

// The text of one CSV cell: borrowed from the record when it is a string that
// needs no apostrophe, else owned.
class Cell {
public:
    Cell() = default;
    static Cell borrowed(std::string_view text) { return Cell(text); }
    static Cell owned(std::string text) { return Cell(std::move(text)); }

    std::string_view text() const {
        if (const auto* s = std::get_if<std::string>(&value_)) return *s;
        return std::get<std::string_view>(value_);
    }
    bool is_borrowed() const { return std::holds_alternative<std::string_view>(value_); }

private:
    explicit Cell(std::string_view text) : value_(text) {}
    explicit Cell(std::string text) : value_(std::move(text)) {}
    std::variant<std::string_view, std::string> value_;
};

using Row = std::array<Cell, kColumns>;

// The formula guard: whether a text cell gets a leading apostrophe (a first
// tab, line feed or carriage return; or, after leading Unicode white space,
// one of "=", "+", "-", "@").
bool needs_apostrophe(std::string_view text);

// The cell text of one JSON value: null empty, strings as they are (guarded),
// booleans "true"/"false", numbers as JSON text, arrays and objects as
// compact JSON. A returned cell may borrow from `value`.
Cell field(const json::Value& value);

// The 51 cells of one record or summary object (cells may borrow from it).
Row csv_row(const json::Value& object);

// The summary written last: the scan's stored summary with the scan
// information's identity, timing and coverage set on it. Fails with
// kNoTerminalSummary when the scan has no summary, and with the store's
// kSummaryNotObject when the stored summary is not an object.
Result<json::Value> export_summary(const ScanInfo& info);

// Replaces the state file at `path` with {"error":..,"scanId":..,"status":..}
// (no line feed), made in the export's staging folder `staging` (on the same
// file system) and moved into place; on disk before it returns.
Result<void> write_state(const std::filesystem::path& staging, const std::filesystem::path& path,
                         std::string_view status, const std::optional<std::string>& error,
                         const std::optional<std::string>& scan_id);

// The last state of an export whose work ended with `work`, and the
// export's result. A success writes "complete" and the export is complete
// when that write succeeds. A failure, that write's included, writes
// "cancelled" when the control is cancelled now, else "failed", with the
// error's text, as far as the disk lets it (an error of that write is
// ignored); it returns "Export cancelled", or the error.
Result<void> end_state(const std::filesystem::path& staging, const std::filesystem::path& path, Result<void> work,
                       const std::optional<std::string>& scan_id, const control::ScanControl& control);

// Writes "results.csv" and "results.jsonl" of the snapshot into `folder`
// (which exists and holds neither file), made in the staging folder
// `staging` beside it. Records in path order (stored path, then seq) or in
// seq order. Leaves the control active in phase "exportRecords"; the caller
// marks it idle.
Result<void> export_records(Reader& reader, const std::filesystem::path& staging, const std::filesystem::path& folder,
                            bool path_order, const control::ScanControl& control);

// Exports the saved scan at `source` into the new folder `destination`.
// An existing destination is refused and the saved scan is opened before
// the folder is made, so a failure up to there leaves nothing behind (a
// cancellation still leaves the folder and its "cancelled" state). Under a
// cancelled control every failure is returned as "Export cancelled".
Result<void> export_controlled(const std::filesystem::path& source, const std::filesystem::path& destination,
                               bool path_order, const control::ScanControl& control);

// The same from an open snapshot: works on a fork of `reader`, which stays
// usable and unchanged.
Result<void> export_reader_controlled(const Reader& reader, const std::filesystem::path& destination,
                                      bool path_order, const control::ScanControl& control);

// export_controlled with a fresh control that nobody else holds.
Result<void> export_(const std::filesystem::path& source, const std::filesystem::path& destination, bool path_order);

}  // namespace quillmere::saved::export_
