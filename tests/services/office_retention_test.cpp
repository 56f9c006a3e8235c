/*
 * Exercises what happens to an exported PDF after an interrupted Word or Excel request: recovering
 * it from the export folder, or moving an unconfirmed Word export into the private scratch. The
 * fixture creates an export, keeps its journal object from before and after the artifact is
 * proved, and passes one of the two to the recovery and retention calls. Tests alter files on disk
 * between those calls and compare exact refusal texts. Retention records a durable intent first
 * and moves the PDF second, with a caller's checkpoint in between that can stop it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "services/office_retention.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using testing::kRequestId;
using testing::kScratchName;
using testing::OfficeTree;
constexpr auto kWord = NativeOfficeApplication::word;
constexpr auto kExcel = NativeOfficeApplication::excel;
// Sixty-four lowercase hex characters, the shape of a SHA-256. The tests only need the same text
// to come back as journalSHA256 in the intent, so it is not computed from a journal.
const std::string kDigest(64, 'c');

using testing::exists;

// Success gives the empty string, so comparing with an expected reason also fails when a call
// unexpectedly succeeds.
std::string reasonOf(const OfficeResult<std::unique_ptr<NativeExcelExport>>& r) { return r ? "" : r.error().reason; }

// An export folder of the application beside the tree's root, and the
// request's exported PDF in it.
struct Exported {
    OfficeTree tree;
    NativeOfficeApplication application;
    std::string scratch;
    std::string pdf;      // the request's file in the export folder
    json::Value unproven; // the journal's export object before capture
    json::Value proven;   // ... after

    // The order matters: the first journal object is read before captureArtifact, the file must
    // exist for the capture, and only then is it unlinked for withFile == false. Both journal
    // objects are therefore filled even in a fixture whose folder ends up empty.
    explicit Exported(NativeOfficeApplication app = kWord, bool withFile = true) : application(app) {
        scratch = tree.scratch();
        auto made = NativeExcelExport::create(tree.root(), kRequestId, app, false);
        EXPECT_TRUE(made.ok());
        pdf = (*made)->url;
        unproven = (*made)->journalObject();
        // The content is 23 bytes long. The truncation to 22 and the write at offset 9 in the
        // tests below depend on this text.
        tree.file(pdf, "%PDF-1.7 exported bytes", 0644);
        EXPECT_TRUE((*made)->captureArtifact(testing::runningControl()).ok());
        proven = (*made)->journalObject();
        if (!withFile) ::unlink(pdf.c_str());
    }
    std::string folder() const { return parentPath(pdf); }
    std::string retained() const { return scratch + "/" + std::string(kRetainedExportName); }
    std::string intent() const { return scratch + "/" + std::string(kRetentionIntentName); }

    // Returns a new export object built from the record and the disk alone, as a later run would
    // have to; it shares nothing with the object the constructor used.
    OfficeResult<std::unique_ptr<NativeExcelExport>> recover(const json::Value& record) const {
        return NativeExcelExport::recovering(tree.root(), kRequestId, record, application, testing::runningControl());
    }
    OfficeResult<bool> eligible(const json::Value& record) const {
        return NativeExcelExport::recoveryEligible(tree.root(), kRequestId, record, application);
    }
    OfficeResult<bool> wordEligible(const json::Value& record) const {
        return NativeExcelExport::unconfirmedWordRetentionEligible(tree.root(), kRequestId, record, scratch);
    }
    OfficeResult<std::unique_ptr<NativeExcelExport>> prepare(const json::Value& record) const {
        return NativeExcelExport::prepareUnconfirmedWordExport(tree.root(), kRequestId, record, scratch,
                                                               testing::runningControl());
    }
    // Counts calls of the default checkpoint only. A test that passes its own checkpoint leaves
    // this at its old value.
    int checkpoints = 0;
    // The record is the unproven one in every call, since a captured export is refused here. A
    // null prepared export is allowed and leaves the search for the PDF to the call itself; a
    // given one is consumed.
    OfficeResult<std::unique_ptr<NativeExcelExport>> retain(bool alreadyRetainedOnly = false,
                                                            std::unique_ptr<NativeExcelExport> prepared = nullptr,
                                                            std::string digest = kDigest,
                                                            NativeExcelExport::Checkpoint checkpoint = {}) {
        // The lambda holds this, so the fixture has to outlive the call it is passed to.
        if (!checkpoint) checkpoint = [this]() -> OfficeResult<void> {
            ++checkpoints;
            return {};
        };
        return NativeExcelExport::retainUnconfirmedWordExport(tree.root(), kRequestId, unproven, scratch, digest,
                                                              alreadyRetainedOnly, std::move(prepared),
                                                              testing::runningControl(), checkpoint);
    }
};

// The complete operator message, because the tests compare it whole. For "Word" the application
// name appears at the start and again in the folder name.
std::string review(std::string_view word) {
    const std::string w(word);
    return w + " export completion or identity is unconfirmed. Review and remove generated " +
           NativeExcelExport::fileName(kRequestId) + " in the " + w +
           " Exports folder, then retry confirmed idle recovery. Unproved files are never removed automatically.";
}

// Each block has its own fixture, so files removed or added in one cannot influence the next.
// Eligibility has two ways to refuse: an artifact that does not match gives the value false, while
// a foreign name in the folder or a bad folder gives an error.
TEST(ExportRecovery, WhatTheFolderHolds) {
    {
        Exported e;
        auto held = e.recover(e.proven);
        ASSERT_TRUE(held.ok()) << held.error().reason;
        EXPECT_TRUE((*held)->proof.has_value());
        EXPECT_TRUE((*held)->validateRetainedArtifact(testing::runningControl()).ok());
        EXPECT_TRUE(*e.eligible(e.proven));
        // Removal is allowed here because the file matched its proof; it empties the folder for
        // the next check.
        EXPECT_TRUE((*held)->removeAfterConfirmedOfficeCleanup(true).ok());
        EXPECT_FALSE(exists(e.pdf));
        auto absent = e.recover(e.proven);  // an empty folder, even with a proof
        ASSERT_TRUE(absent.ok());
        EXPECT_TRUE((*absent)->recoveryAbsence);
        EXPECT_TRUE(*e.eligible(e.proven));
    }
    {
        Exported e;  // one byte shorter than proved
        // 22 of 23 bytes remain, so the recorded size no longer matches.
        ASSERT_EQ(::truncate(e.pdf.c_str(), 22), 0);
        EXPECT_EQ(reasonOf(e.recover(e.proven)), review("Word"));
        EXPECT_FALSE(*e.eligible(e.proven));
    }
    {
        Exported e(kExcel);  // an Excel export never proved
        EXPECT_EQ(reasonOf(e.recover(e.unproven)), review("Excel"));
        EXPECT_FALSE(*e.eligible(e.unproven));
    }
    {
        Exported e;
        e.tree.file(e.folder() + "/.hidden", "x");
        EXPECT_EQ(reasonOf(e.recover(e.proven)), "Word export folder has an unresolved or unknown artifact");
        EXPECT_FALSE(e.eligible(e.proven).ok());
        ::unlink((e.folder() + "/.hidden").c_str());
        ::unlink(e.pdf.c_str());
        ::rmdir(e.folder().c_str());
        // A vanished folder is refused and not recreated; an empty folder, by contrast, counted as
        // a proved absence above.
        EXPECT_EQ(reasonOf(e.recover(e.proven)), "Word export-only folder cannot be created");
        EXPECT_FALSE(exists(e.folder()));
    }
}

TEST(ExportRecovery, SameSizeAndTimeButOtherBytes) {
    Exported e;
    // Rewrite in place: same inode, size and modification time, other bytes.
    struct stat st {};
    ::lstat(e.pdf.c_str(), &st);
    {
        const int fd = ::open(e.pdf.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Offset 9 is the first letter of "exported", so the file becomes "%PDF-1.7 Xxported
        // bytes": still 23 bytes and still with a PDF header. Opening without O_TRUNC keeps the
        // inode and length.
        ASSERT_EQ(::pwrite(fd, "X", 1, 9), 1);
        ::close(fd);
    }
    // The write moved the modification time, so both saved times are put back; entry 0 is access,
    // entry 1 modification.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.pdf.c_str(), times, 0), 0);
    EXPECT_TRUE(*e.eligible(e.proven));  // metadata only
    // Recovery reads the content as well, so a true eligibility answer is no promise that recovery
    // succeeds.
    EXPECT_EQ(reasonOf(e.recover(e.proven)), "Word recovery artifact changed; retain its journal");
}

TEST(WordRetention, FromTheExportFolderToTheScratch) {
    Exported e;
    EXPECT_TRUE(*e.wordEligible(e.unproven));
    auto prepared = e.prepare(e.unproven);
    ASSERT_TRUE(prepared.ok()) << prepared.error().reason;
    ASSERT_TRUE(*prepared);
    // Ownership of the prepared export passes to the retention call; the local result holds a null
    // pointer afterwards.
    auto retained = e.retain(false, std::move(*prepared));
    ASSERT_TRUE(retained.ok()) << retained.error().reason;
    ASSERT_TRUE(*retained);
    // One checkpoint precedes the intent and one lies between the intent and the move.
    EXPECT_EQ(e.checkpoints, 2);
    EXPECT_FALSE(exists(e.pdf));
    EXPECT_EQ(testing::contentOf(e.retained()), "%PDF-1.7 exported bytes");
    EXPECT_TRUE((*retained)->validateRetainedArtifact(testing::runningControl()).ok());
    // The same call with the same argument deletes a proved export in the recovery test; on a
    // retained one it must refuse.
    EXPECT_EQ((*retained)->removeAfterConfirmedOfficeCleanup(true).error().reason,
              "Unconfirmed Word exports are retained, never deleted by recovery");
    const std::string intent = testing::contentOf(e.intent());
    EXPECT_NE(intent.find("\"journalSHA256\":\"" + kDigest + "\""), std::string::npos);
    EXPECT_TRUE(retentionIntentProof(intent, kRequestId, kDigest).has_value());
    // Eligibility holds before and after the move, so a run can be repeated from either state.
    EXPECT_TRUE(*e.wordEligible(e.unproven));

    // The retained state is final: later runs only prove it.
    auto again = e.retain(true);
    ASSERT_TRUE(again.ok()) << again.error().reason;
    EXPECT_TRUE(*again);
    // The intent is bound to one journal digest. Files that are otherwise intact are refused when
    // the caller brings a different one.
    EXPECT_EQ(reasonOf(e.retain(false, nullptr, std::string(64, 'd'))),
              "Word retention intent is incomplete or changed; retain all recovery files");
}

TEST(WordRetention, InterruptedAfterTheIntent) {
    Exported e;
    int calls = 0;
    auto failing = [&]() -> OfficeResult<void> {
        // Call 1 passes and the intent is written; call 2 fails before the move. That leaves the
        // intent in the scratch and the PDF still in the export folder.
        if (++calls == 2) return officeFail("cancelled", "Recovery control stopped");
        return {};
    };
    EXPECT_EQ(reasonOf(e.retain(false, nullptr, kDigest, failing)), "Recovery control stopped");
    EXPECT_TRUE(exists(e.intent()));
    EXPECT_TRUE(exists(e.pdf));
    EXPECT_TRUE(*e.wordEligible(e.unproven));
    // With alreadyRetainedOnly the call may only confirm a finished move, so it refuses to carry
    // out the outstanding one.
    EXPECT_EQ(reasonOf(e.retain(true)), "Resolved Word retention location differs");
    auto finished = e.retain();
    ASSERT_TRUE(finished.ok()) << finished.error().reason;
    EXPECT_EQ(e.checkpoints, 1);  // no intent write, only the move
    EXPECT_TRUE(exists(e.retained()));
}

TEST(WordRetention, RefusedStates) {
    {
        Exported e;  // captured: no unconfirmed export
        EXPECT_EQ(reasonOf(e.prepare(e.proven)), "Unknown Word retention request");
        EXPECT_EQ(reasonOf(NativeExcelExport::retainUnconfirmedWordExport(e.tree.root(), kRequestId, e.proven, e.scratch,
                                                                          kDigest, false, nullptr,
                                                                          testing::runningControl(), {})),
                  "Unconfirmed Word retention intent differs; keep recovery pending");
        EXPECT_FALSE(*e.wordEligible(e.proven));
    }
    {
        // The intent alone makes this an error: it says a PDF existed, yet neither place has one.
        // Without the intent, in the last block, the same absence is a success.
        Exported e(kWord, false);  // an intent without any artifact
        e.tree.file(e.intent(), "{}");
        EXPECT_EQ(reasonOf(e.retain()), "Unconfirmed Word export is missing or ambiguous; retain all recovery files");
        EXPECT_FALSE(*e.wordEligible(e.unproven));
    }
    {
        // Equal bytes in both places do not help; the call will not choose between two candidates.
        Exported e;  // in both places
        e.tree.file(e.retained(), "%PDF-1.7 exported bytes");
        EXPECT_EQ(reasonOf(e.retain()), "Unconfirmed Word export is missing or ambiguous; retain all recovery files");
        EXPECT_FALSE(*e.wordEligible(e.unproven));
    }
    {
        Exported e;
        EXPECT_EQ(reasonOf(e.retain(true)), "Unconfirmed Word retained artifact has no durable intent");
    }
    {
        Exported e(kWord, false);  // nothing anywhere
        auto none = e.retain();
        ASSERT_TRUE(none.ok());
        // Nothing to retain is reported as success with a null pointer, so callers must test the
        // pointer as well as the result.
        EXPECT_FALSE(*none);
        EXPECT_TRUE(*e.wordEligible(e.unproven));
        auto prepared = e.prepare(e.unproven);
        ASSERT_TRUE(prepared.ok() && *prepared);
        EXPECT_TRUE((*prepared)->recoveryAbsence);
        // An absence can be prepared, but there is no file to move, so handing it to retention is
        // refused.
        EXPECT_EQ(reasonOf(e.retain(false, std::move(*prepared))), "Prepared Word retention identity differs");
    }
}

TEST(WordRetention, IntentReader) {
    const std::string proof = R"({"bytes":1,"device":1,"inode":2,"modifiedNanoseconds":0,"modifiedSeconds":1,"sha256":")" +
                              std::string(64, 'a') + "\"}";
    // Builds the accepted text with one piece exchanged: version is pasted in raw, so "true" and
    // "\"1\"" test its JSON type, and extra goes directly after the opening brace.
    auto intent = [&](std::string version, std::string extra = "") {
        return "{" + extra + "\"journalSHA256\":\"" + kDigest + "\",\"proof\":" + proof + R"(,"requestId":")" +
               "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6" + "\",\"version\":" + version + "}";
    };
    EXPECT_TRUE(retentionIntentProof(intent("1"), kRequestId, kDigest));
    EXPECT_FALSE(retentionIntentProof(intent("true"), kRequestId, kDigest));
    EXPECT_FALSE(retentionIntentProof(intent("\"1\""), kRequestId, kDigest));
    EXPECT_FALSE(retentionIntentProof(intent("2"), kRequestId, kDigest));
    EXPECT_FALSE(retentionIntentProof(intent("1", "\"extra\":0,"), kRequestId, kDigest));
    EXPECT_FALSE(retentionIntentProof(intent("1"), kRequestId, std::string(64, 'd')));
    std::string big = intent("1");
    // Pads with spaces after the brace to exactly 8193 bytes. JSON permits whitespace there, so
    // the fields are the same as in the accepted text.
    big.insert(1, std::string(8193 - big.size(), ' '));
    EXPECT_FALSE(retentionIntentProof(big, kRequestId, kDigest));
    EXPECT_FALSE(retentionIntentProof("{", kRequestId, kDigest));
}

}  // namespace
}  // namespace quillmere::production
