// Corrections and undo written as new revisions, and the revision frame:
// destination checks, staging, the rebuilt summary and publication.
#include <gtest/gtest.h>
#include <unistd.h>

#include "saved/revisions.h"
#include "saved/validation.h"
#include "revision_fixture.h"
#include "support/temp_dir.h"

namespace quillmere::saved::corrections {
namespace {

namespace fs = std::filesystem;
using fixture::parse;

// Writes a source document through the fixture builder. The summary is JSON text, an empty object
// by default, and the state defaults to "completed", so a test states only what it depends on.
void build_source(const fs::path& path, const std::vector<json::Value>& records, std::string summary = "{}",
                  std::string state = "completed") {
    fixture::build(path, records, {.summary = std::move(summary), .state = std::move(state)});
}

// Names count from 1, so the record with index k is docs/file-k.pdf and sits at position k - 1 of
// the vector. Zero gives an empty vector.
std::vector<json::Value> pdfs(int n) {
    std::vector<json::Value> records;
    for (int i = 1; i <= n; ++i) records.push_back(fixture::pdf_record("docs/file-" + std::to_string(i) + ".pdf"));
    return records;
}

using fixture::issue_record;
using fixture::records_of;
using fixture::unstamped;

// Looks only at the names directly inside the folder. Tests pass the destination's folder, because
// that is where a revision is staged, and an empty result means the staging was cleaned up.
std::vector<std::string> staging_dirs(const fs::path& folder) {
    std::vector<std::string> found;
    for (const std::string& name : fixture::names_in(folder))
        if (name.starts_with(kStagingPrefix)) found.push_back(name);
    return found;
}

// Opens a fresh reader for each call and drops it on return, so successive revisions share nothing
// but their files. The index counts from 1, and an empty correction asks for an undo.
Result<ScanInfo> correct(const fs::path& source, const fs::path& destination, std::int64_t index,
                         std::optional<Correction> correction) {
    // A failed open returns here with its own error, so a test that compares messages would also
    // notice a source that cannot be read.
    QM_TRY(Reader reader, Reader::open(source));
    return apply_correction(reader, destination, index, correction);
}

// Builds the chain r0, r1 (12 pages), r2 (15 pages), r3 (undone), each step reading the file
// before it. The revision number rises by one per step, undo included, so r3 is revision 3 and not
// a return to 0.
TEST(Revisions, AssignReassignAndUndo) {
    testing::TempDir dir;
    const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere", r2 = dir.path() / "r2.quillmere",
                   r2b = dir.path() / "r2b.quillmere", r3 = dir.path() / "r3.quillmere";
    build_source(r0, pdfs(3));
    const std::string before = fixture::read_file(r0);
    // Position 1 of the vector is the record with index 2, the one corrected throughout this test.
    const json::Value source = records_of(r0)[1];

    auto first = correct(r0, r1, 2, Correction::assigned(12));
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(first->revision, 1u);
    EXPECT_EQ(fixture::read_file(r0), before) << "the source is never written";
    const json::Value assigned = records_of(r1)[1];
    EXPECT_EQ(*assigned.get("pageCount")->get("pages"), json::Value(12));
    EXPECT_EQ(*assigned.get("correction"), parse(R"({"kind":"assigned","pages":12})"));
    // A record that was never retried has no earlier result, so its first correction stores the
    // baseline under originalResult and leaves correctionResult absent. The retried record in the
    // next test takes the other path.
    EXPECT_EQ(*assigned.get("originalResult"), raw(source));
    EXPECT_EQ(assigned.get("correctionResult"), nullptr);

    // A second assignment applies to the same baseline, never to the first.
    ASSERT_TRUE(correct(r1, r2, 2, Correction::assigned(15)).ok());
    // The repeat needs a destination of its own, since an existing file is refused.
    ASSERT_TRUE(correct(r1, r2b, 2, Correction::assigned(15)).ok());
    const json::Value reassigned = records_of(r2)[1];
    EXPECT_EQ(*reassigned.get("pageCount")->get("pages"), json::Value(15));
    // The baseline in r2 is still the source's result, not the 12-page one from r1. This is what
    // lets a single undo skip both assignments.
    EXPECT_EQ(*reassigned.get("originalResult"), *assigned.get("originalResult"));
    EXPECT_EQ(reassigned.get("correctionResult"), nullptr);
    // Compared without unstamped, so the two runs must agree on whole records and not just on the
    // part that helper keeps.
    EXPECT_EQ(records_of(r2), records_of(r2b)) << "the same correction twice gives the same records";

    // One undo on r2 goes straight back to the source's result. It does not step back to 12 pages.
    auto undone = correct(r2, r3, 2, std::nullopt);
    ASSERT_TRUE(undone.ok()) << undone.error().message;
    EXPECT_EQ(undone->revision, 3u);
    const json::Value restored = records_of(r3)[1];
    EXPECT_EQ(unstamped(restored), unstamped(source)) << json::to_string(restored);
    // Records 1 and 3 must come through both a correction and an undo unchanged; only the
    // addressed record may differ.
    for (const std::vector<json::Value>& revision : {records_of(r1), records_of(r3)}) {
        EXPECT_EQ(unstamped(revision[0]), unstamped(records_of(r0)[0]));
        EXPECT_EQ(unstamped(revision[2]), unstamped(records_of(r0)[2]));
    }
    EXPECT_TRUE(staging_dirs(dir.path()).empty());
}

// The record already carries an originalResult from its retry. A correction must not overwrite it,
// so the retried result is kept under correctionResult, and undo returns to that retried result
// and not to the passwordRequired one.
TEST(Revisions, RetriedRecordKeepsItsRetriedResultAsBaseline) {
    testing::TempDir dir;
    const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere", r2 = dir.path() / "r2.quillmere";
    json::Value retried = fixture::pdf_record("locked.pdf", 4);
    retried["retryUtc"] = "2024-05-01T10:00:00+00:00";
    retried["retrySourceRoot"] = "/scans";
    // The result from before the retry. It has to be the same in r1 and r2, whatever the
    // correction does to the rest of the record.
    retried["originalResult"] = parse(R"({"recordType":"file","relativePath":"locked.pdf","status":"passwordRequired","warnings":["Password required"]})");
    build_source(r0, {retried});
    const json::Value stored = records_of(r0)[0];

    ASSERT_TRUE(correct(r0, r1, 1, Correction::uncounted()).ok());
    const json::Value uncounted = records_of(r1)[0];
    EXPECT_EQ(*uncounted.get("status"), json::Value("unsupported"));
    // Two earlier results now stand side by side: the retried one here, and the one from before
    // the retry in originalResult.
    EXPECT_EQ(*uncounted.get("correctionResult"), raw(stored));
    EXPECT_EQ(*uncounted.get("originalResult"), *stored.get("originalResult"));

    ASSERT_TRUE(correct(r1, r2, 1, std::nullopt).ok());
    const json::Value undone = records_of(r2)[0];
    EXPECT_EQ(unstamped(raw(undone)), unstamped(raw(stored)));
    EXPECT_EQ(*undone.get("originalResult"), *stored.get("originalResult"));
    EXPECT_EQ(undone.get("correction"), nullptr);
}

// Record 1 is a file without a correction and record 2 is an issue, so the only valid indexes are
// 1 and 2. A negative index is rejected as such, while 0 and 3 are looked up and not found.
TEST(Revisions, RefusedCorrectionsCreateNothing) {
    testing::TempDir dir;
    const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere";
    build_source(r0, {fixture::pdf_record("a.pdf"), issue_record()});
    const struct {
        std::int64_t index;
        std::optional<Correction> correction;
        std::string_view message;
    } cases[] = {
        {1, std::nullopt, "No saved correction to undo"},
        {2, Correction::assigned(3), "Change individual files, not folders or ZIP containers"},
        {2, Correction::uncounted(), "Change individual files, not folders or ZIP containers"},
        {-1, Correction::reviewed(), "Invalid record index"},
        {0, Correction::reviewed(), "No saved record 0"},
        {3, Correction::reviewed(), "No saved record 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto out = correct(r0, r1, c.index, c.correction);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, c.message);
        // Every refusal must leave r1 free, which is also why all cases and the successful call
        // after them can share one destination.
        EXPECT_FALSE(fs::exists(r1));
        EXPECT_TRUE(staging_dirs(dir.path()).empty());
    }
    // An issue record accepts "reviewed" although it refuses a page count or "uncounted". Success
    // here also shows that index 2 was not what the refusals above objected to.
    auto reviewed = correct(r0, r1, 2, Correction::reviewed());
    ASSERT_TRUE(reviewed.ok()) << reviewed.error().message;
    EXPECT_EQ(*records_of(r1)[1].get("correction"), parse(R"({"kind":"reviewed"})"));
}

TEST(Revisions, OneRecordOfAHundredChangesAndAllKeepTheirIndexes) {
    testing::TempDir dir;
    const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere";
    build_source(r0, pdfs(100));
    ASSERT_TRUE(correct(r0, r1, 37, Correction::assigned(2)).ok());
    const std::vector<json::Value> before = records_of(r0), after = records_of(r1);
    ASSERT_EQ(after.size(), 100u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i + 1);
        // Positions count from 0 and fileId from 1: position 36 holds fileId 37, the corrected
        // record. A record dropped, added or moved while copying would shift the ids after it.
        EXPECT_EQ(*after[i].get("fileId"), json::Value(i + 1));
        if (i + 1 == 37) {
            EXPECT_EQ(*after[i].get("pageCount")->get("pages"), json::Value(2));
        } else {
            EXPECT_EQ(unstamped(after[i]), unstamped(before[i]));
        }
    }
}

// A first run counts the checkpoints of one correction. The loop then repeats that correction once
// per checkpoint, cancelling at the k-th, and expects neither a destination nor a staging folder
// afterwards.
TEST(Revisions, CancellationAtEveryCheckpointLeavesNothing) {
    testing::TempDir dir;
    const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere";
    build_source(r0, pdfs(5));
    std::uint64_t checkpoints = 0;
    {
        auto reader = Reader::open(r0);
        ASSERT_TRUE(reader.ok());
        // The probe is made after the reader is open, here and in the loop, so that k refers to
        // the same checkpoint in both.
        export_::detail::CheckpointProbe probe;
        // The counting run succeeds and leaves a file, so it writes to another name and keeps r1
        // free for the loop.
        ASSERT_TRUE(apply_correction(*reader, dir.path() / "counted.quillmere", 3, Correction::reviewed()).ok());
        checkpoints = probe.checkpoints();
    }
    // With a count of zero the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_GT(checkpoints, 10u);
    for (std::uint64_t k = 1; k <= checkpoints; ++k) {
        SCOPED_TRACE(k);
        // Each round gets a new control, because open_controlled refuses one that is already
        // cancelled.
        control::ScanControl control;
        auto reader = Reader::open_controlled(r0, control);
        ASSERT_TRUE(reader.ok());
        export_::detail::CheckpointProbe probe(k);
        auto out = apply_correction(*reader, r1, 3, Correction::reviewed());
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, "Export cancelled");
        EXPECT_FALSE(fs::exists(r1));
        EXPECT_TRUE(staging_dirs(dir.path()).empty());
    }
}

TEST(Revisions, DestinationChecksComeBeforeStaging) {
    testing::TempDir dir;
    const fs::path taken = dir.write("taken.quillmere", "x");
    // Leaves a side file such as side-wal.quillmere-wal with no main file beside it. SQLite finds
    // these files by the database's name, so a new document under that name would meet a stale log
    // or journal.
    for (const char* side : {"wal", "shm", "journal"}) dir.write(std::string("side-") + side + ".quillmere-" + side, "");
    // A check that follows links would call this name free, as the target is missing. The link
    // itself must count as taken.
    ASSERT_EQ(::symlink("missing-target", (dir.path() / "dangling.quillmere").c_str()), 0);
    ScanInfo source;
    source.scan_id = "id";
    source.state = "completed";
    source.coverage = "complete";
    source.revision = 1;

    // The path with a "." part and trailing slashes has to resolve to the same taken file. The
    // root has no file name to publish under, and a missing folder is reported in the system's own
    // words.
    const struct {
        fs::path destination;
        std::string_view message;
    } cases[] = {
        {taken, "Revision destination already exists"},
        {dir.path() / "side-wal.quillmere", "Revision destination already exists"},
        {dir.path() / "side-shm.quillmere", "Revision destination already exists"},
        {dir.path() / "side-journal.quillmere", "Revision destination already exists"},
        {dir.path() / "dangling.quillmere", "Revision destination already exists"},
        {dir.path() / "." / "taken.quillmere//", "Revision destination already exists"},
        {"/", "Invalid revision destination"},
        {"", "cannot make an empty path absolute"},
        {dir.path() / "no-such-folder" / "r.quillmere", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination.string());
        auto out = revision_writer(source, c.destination);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_TRUE(staging_dirs(dir.path()).empty());
    }

    // The next revision number would wrap round to 0, so it is refused, again before anything is
    // staged.
    source.revision = UINT64_MAX;
    auto overflow = revision_writer(source, dir.path() / "r.quillmere");
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message, "Revision overflow");
    EXPECT_TRUE(staging_dirs(dir.path()).empty());

    source.revision = 1;
    auto staged = revision_writer(source, dir.path() / "r.quillmere");
    ASSERT_TRUE(staged.ok()) << staged.error().message;
    EXPECT_EQ(staged->writer.info.revision, 2u);
    // The staged document starts as "running" although its source is completed; finishing the
    // revision settles its state.
    EXPECT_EQ(staged->writer.info.state, "running");
    EXPECT_EQ(staged->file.filename(), "revision.quillmere");
    const std::string name = staged->staging.path().filename().string();
    EXPECT_TRUE(name.starts_with(kStagingPrefix)) << name;
    // Staging sits in the destination's own folder because publication makes a hard link, which
    // cannot cross file systems.
    EXPECT_EQ(staged->staging.path().parent_path(), dir.path());
}

struct SummaryCase {
    const char* name;
    std::vector<json::Value> records;
    // The patch and the state go to build_source, so they have no effect on a case that sets
    // without_summary.
    const char* patch;
    const char* state;
    bool without_summary;
    const char* state_after;
    const char* coverage_after;
    const char* expected;  // members of the revision's summary; null: absent
};

TEST(Revisions, SummaryAndCoverageOfTheRevision) {
    // In the second case the source claims complete discovery but holds an issue record, so
    // coverage, status and discoveryCoverage all become "partial". Its count of 3 issues stays,
    // though only one has a record.
    const SummaryCase cases[] = {
        {"complete discovery", pdfs(2), R"({"discoveryFinished":true,"discoveryCoverage":"complete","coverageIssues":0})",
         "completed", false, "completed", "complete",
         R"({"status":"complete","discoveryFinished":true,"discoveryCoverage":"complete","coverageIssues":0})"},
        {"issues without records", {fixture::pdf_record("a.pdf"), issue_record()},
         R"({"discoveryFinished":true,"discoveryCoverage":"complete","coverageIssues":3})", "completed", false,
         "completed", "partial",
         R"({"status":"partial","discoveryFinished":true,"discoveryCoverage":"partial","coverageIssues":3})"},
        {"cancelled", pdfs(1), R"({"discoveryFinished":false,"discoveryCoverage":"partial"})", "cancelled", false,
         "cancelled", "partial", R"({"status":"cancelled","discoveryFinished":false,"discoveryCoverage":"partial"})"},
        {"interrupted without summary", pdfs(1), "{}", "running", true, "interrupted", "partial",
         R"({"status":"interrupted","discoveryFinished":null,"discoveryCoverage":null,"warnings":null})"},
    };
    for (const SummaryCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere";
        if (c.without_summary) {
            // This writer is dropped without being finished at the end of the block. The document
            // therefore has no summary and reads as interrupted.
            auto w = Writer::create(r0, std::nullopt);
            ASSERT_TRUE(w.ok());
            for (const json::Value& r : c.records) ASSERT_TRUE(w->append_value(r).ok());
        } else {
            build_source(r0, c.records, c.patch, c.state);
        }
        ScanInfo source;
        {
            auto reader = Reader::open(r0);
            ASSERT_TRUE(reader.ok()) << reader.error().message;
            source = reader->info;
        }
        auto out = correct(r0, r1, 1, Correction::reviewed());
        ASSERT_TRUE(out.ok()) << out.error().message;
        auto reopened = Reader::open(r1);
        ASSERT_TRUE(reopened.ok()) << reopened.error().message;
        const ScanInfo& info = reopened->info;
        EXPECT_EQ(info.state, c.state_after);
        EXPECT_EQ(info.coverage, c.coverage_after);
        EXPECT_EQ(info.scan_id, source.scan_id);
        EXPECT_EQ(info.revision, source.revision + 1);
        EXPECT_EQ(info.started_utc, source.started_utc);
        // The times stay those of the scan; a correction does not count as a later finish.
        EXPECT_EQ(info.finished_utc, source.finished_utc);
        EXPECT_EQ(info.elapsed_ms, source.elapsed_ms);
        // The information returned to the caller must match what was stored, as read back from the
        // published file.
        EXPECT_EQ(info.to_json_text(), out->to_json_text());
        ASSERT_TRUE(info.summary);
        const json::Value expected = parse(c.expected);
        for (const auto& [key, value] : *expected.as_object()) {
            const json::Value* got = info.summary->get(key);
            // A null in the expected text means the key must be absent; a stored null would fail.
            // Keys that are not listed are not checked.
            if (value.is_null()) {
                EXPECT_EQ(got, nullptr) << key;
            } else {
                ASSERT_NE(got, nullptr) << key;
                EXPECT_EQ(*got, value) << key;
            }
        }
    }
}

TEST(Revisions, RetryWarningsJoinTheSourcesAndPublishingNeverReplaces) {
    testing::TempDir dir;
    const fs::path r0 = dir.path() / "r0.quillmere", r1 = dir.path() / "r1.quillmere";
    build_source(r0, pdfs(2), R"({"warnings":["b"],"discoveryFinished":true,"discoveryCoverage":"complete"})");
    auto reader = Reader::open(r0);
    ASSERT_TRUE(reader.ok());

    // Stages a full, unchanged copy of the source's records. It uses EXPECT because ASSERT returns
    // without a value, which a function with a result does not allow.
    const auto stage = [&]() {
        auto staged = revision_writer(reader->info, r1);
        EXPECT_TRUE(staged.ok()) << (staged.ok() ? "" : staged.error().message);
        EXPECT_TRUE(reader->each(false, [&](json::Value& r, std::int64_t) -> Result<void> {
            QM_TRY_VOID(staged->writer.append_value(std::move(r)));
            return {};
        }).ok());
        return std::move(staged).value();
    };
    const RetryFacts facts{{"a", "b"}, 0, false};
    {
        // Someone else takes the name just before the link: it stays theirs.
        RevisionInProgress staged = stage();
        // The name is taken only after revision_writer found it free, so publication itself has to
        // notice. Writing the file before stage() would test the earlier check instead.
        dir.write("r1.quillmere", "theirs");
        auto out = finish_revision(*reader, r1, staged.file, std::move(staged.writer), facts, reader->control);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, "File exists (os error 17)");
    }
    EXPECT_EQ(fixture::read_file(r1), "theirs");
    // The staging folder goes when the staged revision leaves its block, so this check has to
    // stand outside it.
    EXPECT_TRUE(staging_dirs(dir.path()).empty());
    // Without this, the second stage() would be refused because the destination exists.
    fs::remove(r1);

    {
        RevisionInProgress staged = stage();
        auto out = finish_revision(*reader, r1, staged.file, std::move(staged.writer), facts, reader->control);
        ASSERT_TRUE(out.ok()) << out.error().message;
        // The source's ["b"] comes first, then what the retry adds: "a" is appended and the
        // repeated "b" is dropped.
        EXPECT_EQ(*out->summary->get("warnings"), parse(R"(["b","a"])"));
        EXPECT_EQ(out->coverage, "complete");
    }
    EXPECT_TRUE(staging_dirs(dir.path()).empty());
    EXPECT_EQ(records_of(r1).size(), 2u);
}

}  // namespace
}  // namespace quillmere::saved::corrections
