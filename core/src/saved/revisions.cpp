/*
 * Builds the next revision of a saved scan in a staging folder and links it into place.
 * revision_writer prepares the file and hands back its folder and open writer, the caller appends
 * every record, and finish_revision works out summary and coverage from the appended records and
 * the source's own summary, then closes and publishes the file. apply_correction is one such
 * caller: it settles the replacement record first, then streams the source through the writer.
 * Errors return early, and the staging folder goes when its holder is dropped, so the caller must
 * keep the RevisionInProgress alive until finish_revision returns.
 */
#include "saved/revisions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/files.h"
#include "saved/recovery.h"
#include "saved/report.h"
#include "saved/summary.h"
#include "saved/validation.h"
#include "scan.h"

namespace quillmere::saved::corrections {

namespace fs = std::filesystem;

namespace {

Err<Error> fail(std::string_view message) { return err(invalid(std::string(message))); }

// The name in the staging folder that a revision whose publication did not
// reach the disk is taken back to.
constexpr std::string_view kUnpublishedFile = "unpublished.quillmere";

bool is_text(const json::Value* v, std::string_view text) {
    const std::string* s = v ? v->as_string() : nullptr;
    return s && *s == text;
}

// A missing or non-integer value gives no count rather than zero, so a caller can tell "not
// stated" from "none" and choose its own fallback.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_u64();
}

// Compares against the room left, because the sum itself could wrap: with total one below the
// maximum, adding 2 fails as 2 > 1. On failure the total is unchanged.
Result<void> add_checked(std::uint64_t& total, std::uint64_t value) {
    if (value > std::numeric_limits<std::uint64_t>::max() - total) return fail(kCoverageOverflow);
    total += value;
    return {};
}

}  // namespace

Result<std::uint64_t> detail::coverage_records(Reader& source) {
    QM_TRY(report::ReportLedger ledger, source.report());
    return ledger.coverage_records;
}

// With working folder "/w", "a/./b//../c/" becomes "/w/a/b/../c". Dropping the empty last part
// matters: parent_path of a path ending in a slash would name the destination itself, not the
// folder to stage in. ".." stays because removing it as text could lead elsewhere when the
// component before it is a symbolic link.
Result<fs::path> absolute_destination(const fs::path& destination) {
    if (destination.empty()) return err(Error{ErrorKind::Io, std::string(msg::kEmptyPath), 0});
    fs::path joined = destination;
    if (destination.is_relative()) {
        std::error_code ec;
        fs::path here = fs::current_path(ec);
        if (ec) return err(from_io(io::Error::os(ec.value())));
        joined = here / destination;
    }
    fs::path out = joined.root_path();
    for (const fs::path& part : joined.relative_path()) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    return out;
}

Result<RevisionInProgress> revision_writer(const ScanInfo& source, const fs::path& destination) {
    QM_TRY(fs::path absolute, about(Subject::Output, absolute_destination(destination)));
    if (absolute.relative_path().empty()) return fail(kInvalidDestination);
    // lstat also finds a dangling symbolic link, which stat would report as absent. This is an
    // early refusal only; a name taken later is caught by the link in finish_revision.
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
        struct stat st {};
        const std::string name = absolute.string() + std::string(suffix);
        if (::lstat(name.c_str(), &st) == 0) return fail(kDestinationExists);
    }

    // Staging folders that commands killed outright left here go first
    // (this user's, whose owner has ended); a live one's stays.
    QM_TRY(scratch::Folder staging, about(Subject::Output, stage(absolute.parent_path(), kStagingPrefix)));
    fs::path file = staging.path() / kRevisionFile;
    QM_TRY(Writer writer, about(Subject::Output, Writer::create_private(file, std::nullopt)));
    writer.info = source;
    // Tested before the addition, since raising the highest revision would wrap to 0.
    if (source.revision == std::numeric_limits<std::uint64_t>::max()) return fail(kRevisionOverflow);
    writer.info.revision = source.revision + 1;
    writer.info.state = std::string(state_text(State::Running));
    QM_TRY_VOID(writer.persist());
    return RevisionInProgress{std::move(staging), std::move(file), std::move(writer)};
}

Result<ScanInfo> finish_revision(Reader& source, const fs::path& destination, const fs::path& revision_file,
                                 Writer writer, const std::optional<RetryFacts>& retry,
                                 const control::ScanControl& publishing) {
    QM_TRY(const std::uint64_t coverage_records, detail::coverage_records(source));
    const ScanInfo& info = source.info;
    const json::Value* summary = info.summary ? &*info.summary : nullptr;

    // Issues the source counted that no saved record carries.
    const std::uint64_t source_issues =
        non_negative(summary ? summary->get("coverageIssues") : nullptr).value_or(coverage_records);
    // A summary stating 5 issues with 3 coverage records carries 2. A source without a stated
    // count falls back to the record count and carries 0, and the comparison keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t carried = source_issues > coverage_records ? source_issues - coverage_records : 0;
    const json::Value* finished = summary ? summary->get("discoveryFinished") : nullptr;
    const json::Value* discovery = summary ? summary->get("discoveryCoverage") : nullptr;
    // A retry may also start from a finished scan whose discovery was "partial", provided coverage
    // records exist that could account for it. Without a retry only "complete" qualifies.
    const bool discovery_complete =
        state_named(info.state) == State::Completed && summary && finished && finished->as_bool() == true &&
        (is_text(discovery, "complete") || (retry && is_text(discovery, "partial") && coverage_records > 0));

    // Carried issues or incomplete discovery force a partial summary; otherwise only a partial
    // retry does.
    const bool partial =
        discovery_complete && source_issues <= coverage_records ? (retry && retry->partial) : true;
    QM_TRY(json::Value rebuilt,
           import::summarize(writer.connection, partial, info.duplicate_check_requested.value_or(false)));

    // Three separate sources add up: 2 carried, 1 counted from the new records and 1 from the
    // retry give 4. Any sum past the range fails the revision.
    std::uint64_t issues = carried;
    if (auto counted = non_negative(rebuilt.get("coverageIssues"))) QM_TRY_VOID(add_checked(issues, *counted));
    if (retry) QM_TRY_VOID(add_checked(issues, retry->issues));
    rebuilt["coverageIssues"] = json::Value(issues);

    if (discovery_complete) {
        rebuilt["discoveryFinished"] = json::Value(true);
        rebuilt["discoveryCoverage"] =
            json::Value(issues == 0 && !(retry && retry->partial) ? "complete" : "partial");
    } else if (summary) {
        // Discovery that does not qualify is stated exactly as the source stated it, and a key the
        // source lacks is removed, so the rebuilt summary claims nothing new about it.
        json::Value::Object& object = *rebuilt.as_object();
        for (std::string_view key : {"discoveryFinished", "discoveryCoverage"}) {
            if (const json::Value* value = summary->get(key)) object[std::string(key)] = *value;
            else if (auto it = object.find(key); it != object.end()) object.erase(it);
        }
    }
    // Must come before stated_status reads the summary below.
    if (carried > 0) rebuilt["status"] = json::Value("partial");

    json::Value::Array warnings;
    if (summary) {
        if (const json::Value* root = summary->get("root")) rebuilt["root"] = *root;
        if (const json::Value* list = summary->get("warnings"); list && list->is_array()) warnings = *list->as_array();
    }
    if (retry) {
        for (const std::string& text : retry->warnings) {
            json::Value w(text);
            if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(std::move(w));
        }
    }
    if (!warnings.empty()) rebuilt["warnings"] = json::Value(std::move(warnings));

    // The revision keeps the source's times; it is linked away from its
    // staging folder, log and all, so its log must be folded now.
    writer.kept_times = Writer::Times{info.started_utc, info.finished_utc, info.elapsed_ms};
    // The source's state as read (an open reads "running" as "interrupted").
    const State state = state_named(info.state).value_or(State::Interrupted);
    const scan::ScanStatus status = stated_status(rebuilt);
    QM_TRY(ScanInfo done, std::move(writer).finish(std::move(rebuilt), status, state, Writer::Fold::Required));

    // A stop seen up to here discards the revision; once linked it stands.
    // Publishing never replaces: the link fails when anything has the name.
    QM_TRY_VOID(publication_checkpoint(publishing));
    QM_TRY(const fs::path absolute, about(Subject::Output, absolute_destination(destination)));
    struct stat identity {};
    if (::lstat(revision_file.c_str(), &identity) != 0)
        return err(about(Subject::Output, from_io(io::Error::last_os())));
    // A hard link cannot cross file systems, which is why the staging folder sits beside the
    // destination.
    if (::link(revision_file.c_str(), destination.c_str()) != 0)
        return err(about(Subject::Output, from_io(io::Error::last_os())));
    // The new name reaches the disk with its folder, or the revision is
    // taken back into its staging folder.
    QM_TRY_VOID(settle_published(absolute, revision_file.parent_path() / kUnpublishedFile, identity));
    return done;
}

Result<ScanInfo> apply_correction(Reader& reader, const fs::path& destination, std::int64_t record_index,
                                  const std::optional<Correction>& correction) {
    QM_TRY_VOID(export_::checkpoint(reader.control));
    QM_TRY(json::Value stored, record(reader, record_index));
    const json::Value* stored_original = stored.get("originalResult");
    const json::Value original = stored_original ? *stored_original : raw(stored);
    const bool corrected = stored.get("correction") != nullptr;
    const json::Value* stored_baseline = stored.get("correctionResult");
    // The baseline is the result before any correction, so a second correction replaces the first
    // instead of building on it. If a retry turned A into B and B was then corrected, original is
    // A and baseline is B.
    const json::Value baseline = corrected ? (stored_baseline ? *stored_baseline : original) : raw(stored);

    json::Value replacement;
    if (!correction) {
        if (!corrected) return fail(kNothingToUndo);
        replacement = baseline;
        // Undo in that example restores B and still records A as its original; a record corrected
        // without a retry returns to A with no "originalResult".
        if (!(replacement == original)) replacement["originalResult"] = original;
    } else {
        QM_TRY(replacement, changed(baseline, *correction));
        // Stored only when it differs from the original, which is the fallback the baseline lookup
        // above uses when the key is absent.
        if (!(baseline == original)) replacement["correctionResult"] = baseline;
        replacement["originalResult"] = original;
        replacement["correction"] = correction->to_json_value();
    }
    // Checked before staging begins, so a rejected replacement creates no file.
    QM_TRY_VOID(validate_record(replacement));

    QM_TRY(RevisionInProgress revision, revision_writer(reader.info, destination));
    import::Batches batches(revision.writer.connection);
    QM_TRY_VOID(batches.begin());
    QM_TRY_VOID(reader.each(false, [&](json::Value& value, std::int64_t seq) -> Result<void> {
        if (seq == record_index) value = replacement;
        // Applies to the replacement as well as the copied records.
        if (json::Value::Object* object = value.as_object()) object->erase("recordIndex");
        QM_TRY_VOID(revision.writer.append_value(std::move(value)));
        return batches.appended();
    }));
    // finish_revision summarises over this same connection and then closes the file, so the last
    // batch must be committed first.
    QM_TRY_VOID(batches.commit());
    QM_TRY_VOID(export_::checkpoint(reader.control));
    return finish_revision(reader, destination, revision.file, std::move(revision.writer), std::nullopt,
                           reader.control);
}

}  // namespace quillmere::saved::corrections
