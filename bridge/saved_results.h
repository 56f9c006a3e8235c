// A fixed, bounded view of one saved scan: a private read snapshot that
// answers every report question as JSON text and derives corrections and
// single-file retries as new revision files.
//
//   auto view = SavedResults::create();                // empty, with its own control
//   QM_TRY_VOID(view->load("/Users/me/Scan-1/Results.quillmere"));
//   std::string info = view->info().value();           // saved::ScanInfo JSON, from memory
//   auto read = SavedResults::create();                // one short-lived view per read:
//   QM_TRY_VOID(read->load_snapshot(view));            //   a fork, no copy
//   auto page = read->types(0, 25);                     //   saved::report::TypePage JSON
//   read->close();
//   other_thread: read->cancel();                       // never blocks; stops only this view
//
// Rules it keeps:
// - Fixed: once loaded, a view answers from its private snapshot whatever
//   happens to the saved file; it never writes to it or to the source.
// - Bounded: query texts at most 65,536 bytes, corrections 4,096 bytes,
//   passwords 1,024 bytes without NUL, each refused before it is parsed;
//   pages are bounded by the queries' own limits.
// - One lock per view serialises its calls (no refusal for a busy view).
//   load opens outside the lock and takes it only to swap snapshots;
//   load_snapshot holds the source's lock only while forking, never both
//   locks, so a view may be its own source.
// - The control is the view's alone, created with it and never reset:
//   cancel and close stop every read and derivation running on the view and
//   nothing else. A cancelled or closed view is never reused.
// - An unexpected internal failure (an exception) inside a locked call
//   answers Operation with its message and marks the lock broken; from then
//   on every locked call answers kPoisonedLock and the snapshot stays until
//   the view goes.
// - Every failure is Operation except a destination on the protected volume
//   (InvalidInput). The password reaches the retry's measurement only, as a
//   scan::ScanPassword that is wiped when dropped; it is never stored or
//   shown in a message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/engine_error.h"
#include "control.h"
#include "saved/saved.h"

namespace quillmere::apple {

namespace msg {
inline constexpr std::string_view kOpenFirst = "Open saved results first";
inline constexpr std::string_view kResultsCancelled = "Saved results cancelled";
inline constexpr std::string_view kQueryTooLarge = "The saved query is too large";
inline constexpr std::string_view kDetailQueryTooLarge = "The saved detail query is too large";
inline constexpr std::string_view kFolderQueryTooLarge = "The saved folder query is too large";
inline constexpr std::string_view kCorrectionTooLarge = "The correction is too large";
inline constexpr std::string_view kCorrectionCancelled = "Saved correction cancelled";
inline constexpr std::string_view kPasswordRefused = "Use a password of at most 1024 bytes without NUL";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
}  // namespace msg

inline constexpr std::size_t kMaxQueryBytes = 65536;
inline constexpr std::size_t kMaxCorrectionBytes = 4096;
inline constexpr std::size_t kMaxPasswordBytes = 1024;

class SavedResults {
public:
    // `new`: an empty view with a fresh control.
    static std::shared_ptr<SavedResults> create();
    SavedResults(const SavedResults&) = delete;
    SavedResults& operator=(const SavedResults&) = delete;

    // A private snapshot of the saved-scan file at `document`.
    Result<void> load(const std::string& document);
    // A fork of `source`'s snapshot (`source` may be this view).
    Result<void> load_snapshot(std::shared_ptr<SavedResults> source);

    // saved::ScanInfo JSON, from memory (also after cancel).
    Result<std::string> info();
    // saved::report::ReportLedger JSON.
    Result<std::string> report();
    // saved::Page JSON for a saved::Query text.
    Result<std::string> query(std::string_view query_json);
    // saved::details::DetailPage JSON for a DetailQuery text.
    Result<std::string> details(std::string_view query_json);
    // saved::folders::FolderPage JSON for a FolderQuery text.
    Result<std::string> folders(std::string_view query_json);
    // saved::report::TypePage JSON.
    Result<std::string> types(std::uint64_t offset, std::uint32_t limit);
    // saved::duplicates::DuplicatePage JSON.
    Result<std::string> duplicate_groups(std::uint64_t offset, std::uint32_t limit);

    // Writes the next revision at `destination` with the record's correction
    // (`decision_json`: a saved::corrections::Correction, or "null" to undo);
    // returns its saved::ScanInfo JSON.
    Result<std::string> apply_correction(std::string_view destination, std::uint64_t record_index,
                                         std::string_view decision_json);
    // Recounts the record from `source` (the folder the user authorised) and
    // writes the next revision at `destination`; returns its ScanInfo JSON.
    // An empty password is a password; none tries none.
    Result<std::string> retry_record(std::string_view destination, std::uint64_t record_index,
                                     std::string_view source, std::optional<std::string_view> password);

    // Sets the view's cancel flag. Takes no lock; never fails.
    void cancel() noexcept;
    // Cancels, waits for a running call, then empties the view (the snapshot
    // stays on a broken lock). Never fails.
    void close() noexcept;

    // A fork of the loaded snapshot bound to `control`, made under this
    // view's lock (report exports and recoveries take their source so).
    Result<saved::Reader> fork(const control::ScanControl& control);

    // Test seam: run by every call while it holds the view's lock.
    void set_locked_hook(std::function<void()> hook);

private:
    SavedResults() = default;

    class Guard;
    // Takes the lock (kPoisonedLock when broken) and runs `body` under it;
    // an exception marks the lock broken and answers its message.
    template <class T, class F>
    Result<T> locked(F&& body);
    // As locked, with the loaded reader (kOpenFirst when empty).
    template <class F>
    Result<std::string> with_reader(F&& body);
    Result<void> install(saved::Reader reader);

    const control::ScanControl control_;
    std::mutex mutex_;
    bool broken_ = false;                 // guarded by mutex_
    std::optional<saved::Reader> reader_;  // guarded by mutex_
    std::function<void()> hook_;          // guarded by mutex_
};

}  // namespace quillmere::apple
