/*
 * Answers requests on one saved scan by checking and parsing the input first, then running the
 * store's operation on the loaded reader under the view's mutex. Calls that need the reader pass
 * through one locked helper, which turns exceptions into errors and remembers that one occurred.
 * Loading and forking meet in a single install step that swaps the reader. Cancelling goes around
 * the mutex, so it can reach a call that is holding it.
 */
#include "bridge/saved_results.h"

#include <exception>
#include <limits>

#include "bridge/destination.h"
#include "saved/corrections.h"
#include "saved/details.h"
#include "saved/duplicate_groups.h"
#include "saved/folders.h"
#include "saved/query.h"
#include "saved/report.h"
#include "saved/retry.h"
#include "saved/revisions.h"
#include "scan.h"

namespace quillmere::apple {

namespace fs = std::filesystem;

namespace {

// The store's record index. Indexes from 2^63 on are out of its range: they
// become -1, which the store refuses with its own "Invalid record index"
// after its cancellation check, as for any other index it does not hold.
std::int64_t store_index(std::uint64_t index) {
    if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
    return static_cast<std::int64_t>(index);
}

// The limit itself is allowed: a query of 65,536 bytes passes and one of 65,537 is refused.
Result<void> bounded(std::string_view text, std::size_t limit, std::string_view refusal) {
    if (text.size() > limit) return err(EngineError::operation(refusal));
    return {};
}

template <class Page>
Result<std::string> page_text(saved::Result<Page> page) {
    if (!page) return err(operation(page.error()));
    return page->to_json_text();
}

}  // namespace

std::shared_ptr<SavedResults> SavedResults::create() { return std::shared_ptr<SavedResults>(new SavedResults()); }

// An error that `body` returns leaves the view usable; only an exception sets broken_, because it
// may have left the reader half changed. The mutex is not recursive, so `body` must not call
// another locking method of the same view.
template <class T, class F>
Result<T> SavedResults::locked(F&& body) {
    std::lock_guard lock(mutex_);
    if (broken_) return err(EngineError::operation(msg::kPoisonedLock));
    try {
        // Inside the try, so an exception from the hook breaks the view just as one from `body`
        // does.
        if (hook_) hook_();
        return body();
    } catch (const std::exception& e) {
        broken_ = true;
        return err(EngineError::operation(e.what()));
    } catch (...) {
        broken_ = true;
        return err(EngineError::operation(kInternalFailure));
    }
}

// The reader reference is good only while `body` runs; results must leave as text, not as
// references into the reader.
template <class F>
Result<std::string> SavedResults::with_reader(F&& body) {
    return locked<std::string>([&]() -> Result<std::string> {
        if (!reader_) return err(EngineError::operation(msg::kOpenFirst));
        return body(*reader_);
    });
}

Result<void> SavedResults::install(saved::Reader reader) {
    return locked<void>([&]() -> Result<void> {
        // Tested under the lock because close cancels before it locks: either this sees the flag
        // and installs nothing, or the reader goes in first and close then removes it.
        if (control_.is_cancelled()) return err(EngineError::operation(msg::kResultsCancelled));
        // Moving out leaves reader_ engaged with a moved-from reader, which emplace then replaces.
        // The old snapshot is destroyed when the lambda returns, after the new one is in place.
        std::optional<saved::Reader> previous = std::move(reader_);
        reader_.emplace(std::move(reader));
        return {};
    });
}

Result<void> SavedResults::load(const std::string& document) {
    auto opened = saved::Reader::open_controlled(fs::path(document), control_);
    // A failed open returns before install, so a snapshot loaded earlier stays in use.
    if (!opened) return err(operation(opened.error()));
    return install(std::move(opened).value());
}

Result<saved::Reader> SavedResults::fork(const control::ScanControl& control) {
    return locked<saved::Reader>([&]() -> Result<saved::Reader> {
        if (!reader_) return err(EngineError::operation(msg::kOpenFirst));
        auto forked = saved::Reader::fork_controlled(*reader_, control);
        if (!forked) return err(operation(forked.error()));
        return std::move(forked).value();
    });
}

Result<void> SavedResults::load_snapshot(std::shared_ptr<SavedResults> source) {
    // The source's lock is released when fork returns, before install takes this view's; nesting
    // them would deadlock on a view that is its own source.
    QM_TRY(saved::Reader forked, source->fork(control_));
    return install(std::move(forked));
}

Result<std::string> SavedResults::info() {
    return with_reader([](saved::Reader& reader) -> Result<std::string> { return reader.info.to_json_text(); });
}

Result<std::string> SavedResults::report() {
    return with_reader([](saved::Reader& reader) { return page_text(reader.report()); });
}

Result<std::string> SavedResults::query(std::string_view query_json) {
    QM_TRY_VOID(bounded(query_json, kMaxQueryBytes, msg::kQueryTooLarge));
    // Parsed before the lock is taken, so a malformed query gets the parser's message even on an
    // empty view and never waits for a running call.
    auto parsed = saved::Query::from_json_text(query_json);
    if (!parsed) return err(operation(parsed.error()));
    return with_reader([&](saved::Reader& reader) { return page_text(reader.query(*parsed)); });
}

Result<std::string> SavedResults::details(std::string_view query_json) {
    QM_TRY_VOID(bounded(query_json, kMaxQueryBytes, msg::kDetailQueryTooLarge));
    auto parsed = saved::details::DetailQuery::from_json_text(query_json);
    if (!parsed) return err(operation(parsed.error()));
    return with_reader([&](saved::Reader& reader) { return page_text(reader.details(*parsed)); });
}

Result<std::string> SavedResults::folders(std::string_view query_json) {
    QM_TRY_VOID(bounded(query_json, kMaxQueryBytes, msg::kFolderQueryTooLarge));
    auto parsed = saved::folders::FolderQuery::from_json_text(query_json);
    if (!parsed) return err(operation(parsed.error()));
    return with_reader([&](saved::Reader& reader) { return page_text(reader.folders(*parsed)); });
}

Result<std::string> SavedResults::types(std::uint64_t offset, std::uint32_t limit) {
    return with_reader([&](saved::Reader& reader) { return page_text(reader.types(offset, limit)); });
}

Result<std::string> SavedResults::duplicate_groups(std::uint64_t offset, std::uint32_t limit) {
    return with_reader([&](saved::Reader& reader) { return page_text(reader.duplicate_groups(offset, limit)); });
}

Result<std::string> SavedResults::apply_correction(std::string_view destination, std::uint64_t record_index,
                                                   std::string_view decision_json) {
    QM_TRY_VOID(bounded(decision_json, kMaxCorrectionBytes, msg::kCorrectionTooLarge));
    // Success may still hold no correction: the text "null" parses to an empty optional, which is
    // passed on as the undo, while a malformed text stops here.
    auto decision = saved::corrections::optional_correction_from_text(decision_json);
    if (!decision) return err(operation(decision.error()));
    QM_TRY(const fs::path target, report_destination(destination));
    return with_reader([&](saved::Reader& reader) -> Result<std::string> {
        // Tested once the lock is held, so a cancel that came while waiting for another call stops
        // the correction before it starts.
        if (control_.is_cancelled()) return err(EngineError::operation(msg::kCorrectionCancelled));
        return page_text(saved::corrections::apply_correction(reader, target, store_index(record_index), *decision));
    });
}

Result<std::string> SavedResults::retry_record(std::string_view destination, std::uint64_t record_index,
                                               std::string_view source, std::optional<std::string_view> password) {
    std::optional<scan::ScanPassword> secret;
    if (password) {
        // A password of 1,024 bytes passes and one of 1,025 is refused. A failure in create gives
        // the same message, so the cause is not told apart.
        if (password->size() > kMaxPasswordBytes || password->find('\0') != std::string_view::npos)
            return err(EngineError::operation(msg::kPasswordRefused));
        auto made = scan::ScanPassword::create(*password);
        if (!made) return err(EngineError::operation(msg::kPasswordRefused));
        secret.emplace(std::move(made).value());
    }
    QM_TRY(const fs::path target, report_destination(destination));
    return with_reader([&](saved::Reader& reader) {
        return page_text(saved::corrections::retry_record(reader, target, store_index(record_index),
                                                          fs::path(std::string(source)), secret, control_));
    });
}

void SavedResults::cancel() noexcept { control_.cancel(); }

void SavedResults::close() noexcept {
    // The cancel must come before the lock: a running call holds the mutex, and without the flag
    // close would wait for its full length.
    cancel();
    std::lock_guard lock(mutex_);
    if (!broken_) reader_.reset();
}

void SavedResults::set_locked_hook(std::function<void()> hook) {
    // Waits for a running call, so the hook is not replaced while it executes. The hook itself
    // must not call a locking method of this view, as it runs with the mutex held; an empty
    // function turns it off.
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

}  // namespace quillmere::apple
