/*
 * Copies the records of an unfinished scan through a Writer and then rebuilds the summary from
 * what was written. The public entry points lead into recover_reader_controlled, which forks the
 * reader it is given, appends in batches, commits, and only then summarises, merges the old
 * summary and finishes the writer. That order matters, because summarize reads the copied records
 * back through the writer's own connection. A step that fails returns its error at once, and the
 * steps after it do not run.
 */
#include "saved/recovery.h"

#include "saved/query.h"
#include "saved/summary.h"
#include "saved/walk.h"
#include "scan.h"

namespace quillmere::saved::import {

namespace {

using saved::detail::db;

Err<Error> fail(std::string_view message) { return err(invalid(std::string(message))); }

// A JSON integer in 0..2^64-1.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
    if (!v || !v->is_integer()) return std::nullopt;
    return v->as_u64();
}

}  // namespace

Result<void> Batches::begin() { return db(connection_.exec("BEGIN;")); }

Result<void> Batches::appended() {
    // The counter rises before the test, so record 1,000 closes the first batch and record 1,001
    // is the first of the next. A new transaction is open again afterwards, possibly an empty one,
    // and commit() closes it.
    if (++count_ % kBatchRecords != 0) return {};
    return db(connection_.exec("COMMIT; BEGIN;"));
}

Result<void> Batches::commit() { return db(connection_.exec("COMMIT;")); }

Result<void> retain_summary_coverage(json::Value& rebuilt, const json::Value& source) {
    if (const json::Value* finished = source.get("discoveryFinished")) {
        // An absent key leaves the rebuilt summary as it is, but a key of the wrong type fails the
        // recovery.
        if (!finished->is_bool()) return fail(kInvalidDiscoveryCompletion);
        rebuilt["discoveryFinished"] = *finished;
    }
    if (const json::Value* coverage = source.get("discoveryCoverage")) {
        const std::string* text = coverage->as_string();
        if (!text || (*text != "complete" && *text != "partial" && *text != "discovering"))
            return fail(kInvalidDiscoveryCoverage);
        rebuilt["discoveryCoverage"] = *coverage;
    }
    if (const json::Value* issues = source.get("coverageIssues")) {
        const std::optional<std::uint64_t> n = non_negative(issues);
        if (!n) return fail(kInvalidCoverageCount);
        const std::optional<std::uint64_t> have = non_negative(rebuilt.get("coverageIssues"));
        // With 3 rebuilt and 5 stored the count becomes 5 and the summary partial; with 5 and 3
        // nothing changes. A rebuilt summary without a readable count is raised by a stored count
        // above 0.
        if ((have && *have < *n) || (!have && *n > 0)) {
            rebuilt["coverageIssues"] = json::Value(*n);
            rebuilt["status"] = json::Value("partial");
            const json::Value* duplicates = rebuilt.get("duplicates");
            const json::Value* check = duplicates ? duplicates->get("status") : nullptr;
            // A check that was not requested keeps that status; any other status, or none, becomes
            // partial.
            if (!(check && check->is_string() && *check->as_string() == "notRequested")) {
                json::Value& object = rebuilt["duplicates"];
                if (!object.is_object()) object = json::Value::object();
                object["status"] = json::Value("partial");
            }
        }
    }
    return {};
}

Result<ScanInfo> recover_reader_controlled(const Reader& reader, const std::filesystem::path& destination,
                                           const control::ScanControl& control) {
    QM_TRY(Reader snapshot, Reader::fork_controlled(reader, control));
    const ScanInfo& source = snapshot.info;
    // Refused before the Writer is created, so a completed scan leaves no destination behind.
    if (state_named(source.state) == State::Completed) return fail(kCompletedScan);

    QM_TRY(Writer writer, about(Subject::Output, Writer::create(destination, std::nullopt, control)));
    writer.info.source = source.source;
    writer.info.source_path_style = source.source_path_style;

    Batches batches(writer.connection);
    QM_TRY_VOID(batches.begin());
    QM_TRY_VOID(export_::sqlite_control(writer.connection, control));
    QM_TRY_VOID(snapshot.each(false, [&](json::Value& record, std::int64_t) -> Result<void> {
        QM_TRY_VOID(export_::checkpoint(control));
        control.active(kRecoveringPath, control::Phase::Recovering);
        QM_TRY_VOID(writer.append_value(std::move(record)));
        control.exported();
        return batches.appended();
    }));
    QM_TRY_VOID(batches.commit());
    QM_TRY_VOID(export_::checkpoint(control));

    writer.info.settings = source.settings;
    writer.info.duplicate_check_requested = source.duplicate_check_requested;
    writer.info.revision = source.revision;
    // An unknown duplicate request counts as not requested here, while writer.info above keeps it
    // unknown.
    QM_TRY(json::Value summary, summarize(writer.connection, true, source.duplicate_check_requested.value_or(false)));
    if (source.summary) {
        QM_TRY_VOID(retain_summary_coverage(summary, *source.summary));
        if (const json::Value* warnings = source.summary->get("warnings")) summary["warnings"] = *warnings;
    }

    // The recovered scan keeps its start and never ended. Once its terminal
    // state is committed the recovery stands, its log folded now or at the
    // next open.
    writer.kept_times = Writer::Times{source.started_utc, std::nullopt, std::nullopt};
    // Taken after the merge, which may have set the status to partial, and before the next line
    // moves the summary away.
    const scan::ScanStatus status = stated_status(summary);
    QM_TRY(ScanInfo info, std::move(writer).finish(std::move(summary), status, State::Interrupted, Writer::Fold::MayWait));
    control.idle();
    return info;
}

Result<ScanInfo> recover_controlled(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    const control::ScanControl& control) {
    QM_TRY(Reader reader, about(Subject::SavedScan, Reader::open_controlled(source, control)));
    return recover_reader_controlled(reader, destination, control);
}

Result<ScanInfo> recover(const std::filesystem::path& source, const std::filesystem::path& destination) {
    return recover_controlled(source, destination, control::ScanControl());
}

}  // namespace quillmere::saved::import
