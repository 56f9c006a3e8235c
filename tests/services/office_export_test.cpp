/*
 * Exercises the export folder's life on real files, for Word and Excel. create opens a private
 * folder and refuses unknown contents; after Office has written its PDF, captureArtifact records
 * the file's identity and digest as a proof. Copying, validating and removing then go ahead only
 * while the file still matches that proof. The journal object carries intent and proof, and
 * recoveryProof reads them back, turning down anything it does not recognise.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "services/office_export.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using testing::OfficeTree;
using Export = NativeExcelExport;
using App = NativeOfficeApplication;

// The upper-case form of testing::kRequestId. File names and the journal's intent use this form,
// and the lower-case one is refused when a journal is read.
const std::string kUpperId = "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6";
// 9 + 70,000 + 7 = 70,016 bytes: more than 64 KiB, and well under the 1 MiB limit given to most
// copies below.
const std::string kPdf = "%PDF-1.7\n" + std::string(70'000, 'p') + "\n%%EOF\n";

// lstat describes a symlink itself rather than its target, so a link in place of a file would
// show.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// The members are initialised in the order they are declared, and each path is built from an
// earlier member, so the order has to stay: tree first, then scratch and folder, then the two
// files.
struct Fixture {
    OfficeTree tree;
    std::string scratch = tree.scratch();
    std::string folder = tree.installation() + "/Word Exports";
    std::string exported = folder + "/Quillmere-" + kUpperId + ".pdf";
    std::string rendered = scratch + "/Rendered.pdf";

    std::unique_ptr<Export> open(App app = App::word, bool recovering = false) {
        auto made = Export::create(tree.root(), testing::kRequestId, app, recovering);
        // Thrown because a function that returns a value cannot use ASSERT; gtest reports the
        // exception as a failure of the running test.
        if (!made) throw std::runtime_error(made.error().reason);
        return std::move(made).value();
    }
    // What Office does: writes the PDF into the folder, mode 0644.
    void officeWrites(std::string_view bytes, mode_t mode = 0644) { tree.file(exported, bytes, mode); }
};

// Turns success into "ok", so one comparison covers both outcomes and a surprise success shows up
// as a mismatch.
std::string reasonOf(const OfficeResult<Export::Proof>& r) { return r.ok() ? "ok" : r.error().reason; }

TEST(OfficeExport, CaptureCopyAndRemove) {
    Fixture f;
    auto e = f.open();
    // The mask drops the file type and keeps the permission and special bits. Opening the export
    // has created the folder, closed to group and others.
    EXPECT_EQ(statOf(f.folder).st_mode & 07777, 0700u);
    EXPECT_EQ(e->url, f.exported);
    // Before anything is exported the journal already names the file to expect. The null proof
    // says that none has been captured yet.
    EXPECT_EQ(NativeOfficeLayoutService::encode(e->journalObject()),
              R"({"intent":{"filename":"Quillmere-)" + kUpperId + R"(.pdf","requestId":")" + kUpperId +
                  R"(","route":"word-export-folder-v1"},"proof":null})");

    f.officeWrites(kPdf);
    auto proof = e->captureArtifact(testing::runningControl());
    ASSERT_TRUE(proof.ok()) << proof.error().reason;
    // Office left the file at 0644, and the capture narrowed it.
    EXPECT_EQ(statOf(f.exported).st_mode & 07777, 0600u) << "captured and left 0600";
    EXPECT_EQ(proof->bytes, static_cast<std::int64_t>(kPdf.size()));
    // sha256sum gives an independent digest; the first 64 characters of its output are the hex
    // digits, and the file name follows.
    auto sum = testing::runCommand("sha256sum " + testing::shellQuote(f.exported));
    EXPECT_EQ(proof->sha256, sum.out.substr(0, 64));
    EXPECT_TRUE(e->journalObject()["proof"] == proof->journalValue());
    auto recovered = Export::recoveryProof(e->journalObject(), testing::kRequestId, App::word);
    ASSERT_TRUE(recovered.ok());
    // Two layers to unwrap: the result of reading the journal, then the optional proof, which is
    // empty for a journal with a null proof.
    EXPECT_EQ(**recovered, *proof);
    // A proof is taken once, so a later state of the file cannot replace the one that was
    // recorded.
    EXPECT_EQ(reasonOf(e->captureArtifact(testing::runningControl())), "Word export was already captured");

    auto copied = e->copyCompletedExport(f.rendered, 1 << 20, testing::runningControl());
    ASSERT_TRUE(copied.ok()) << copied.error().reason;
    EXPECT_EQ(*copied, *proof);
    EXPECT_EQ(testing::contentOf(f.rendered), kPdf);
    EXPECT_EQ(statOf(f.rendered).st_mode & 07777, 0600u);
    // The copy never overwrites. Its destination must not exist, even when it holds the very same
    // bytes from the call before.
    EXPECT_EQ(reasonOf(e->copyCompletedExport(f.rendered, 1 << 20, testing::runningControl())),
              "Word PDF copy destination is not fresh");
    EXPECT_TRUE(e->validateRetainedArtifact(testing::runningControl()).ok());

    // Without confirmation that Office has cleaned up, the file stays and the error is marked
    // uncertain, so that the journal is kept too.
    auto unconfirmed = e->removeAfterConfirmedOfficeCleanup(false);
    ASSERT_FALSE(unconfirmed.ok());
    EXPECT_EQ(unconfirmed.error().reason, "Word export cleanup is unconfirmed; retain its journal");
    EXPECT_TRUE(unconfirmed.error().uncertain);
    EXPECT_TRUE(std::filesystem::exists(f.exported));
    ASSERT_TRUE(e->removeAfterConfirmedOfficeCleanup(true).ok());
    EXPECT_TRUE(testing::namesIn(f.folder).empty());
    // Removal also drops the proof, as there is no longer a file for it to describe.
    EXPECT_FALSE(e->proof.has_value());
    EXPECT_TRUE(f.open().get() != nullptr) << "the next request finds the folder empty";
}

TEST(OfficeExport, FoldersMustBePrivateAndEmpty) {
    Fixture f;
    // Opened once so that the folder exists for the rows to alter. Destroying the export leaves
    // the folder in place.
    f.open().reset();
    struct Case {
        // undo has to reverse change exactly, because all rows share one tree and a leftover would
        // make the next row fail for the wrong reason. The row with another owner depends on chown
        // succeeding, which takes root rights. Two rows pass recovering as true: recovery still
        // refuses a foreign PDF, and it does not create a missing folder.
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
        bool recovering;
        const char* reason;
    } cases[] = {
        {"a hidden file", [&] { f.tree.file(f.folder + "/.DS_Store", ""); }, [&] { ::unlink((f.folder + "/.DS_Store").c_str()); },
         false, "Word export folder has an unresolved or unknown artifact"},
        {"another request's PDF", [&] { f.tree.file(f.folder + "/Quillmere-11111111-2222-4333-8444-555555555555.pdf", "%PDF-"); },
         [&] { ::unlink((f.folder + "/Quillmere-11111111-2222-4333-8444-555555555555.pdf").c_str()); }, true,
         "Word export folder has an unresolved or unknown artifact"},
        {"this request's PDF, not recovering", [&] { f.officeWrites(kPdf); }, [&] { ::unlink(f.exported.c_str()); }, false,
         "Word export folder has an unresolved or unknown artifact"},
        {"export folder 0755", [&] { ::chmod(f.folder.c_str(), 0755); }, [&] { ::chmod(f.folder.c_str(), 0700); }, false,
         "Word export requires a private owned directory"},
        {"export folder of another owner", [&] { ::chown(f.folder.c_str(), 65534, 65534); },
         [&] { ::chown(f.folder.c_str(), ::getuid(), ::getgid()); }, false, "Word export requires a private owned directory"},
        {"export folder is a link",
         [&] {
             ::rename(f.folder.c_str(), (f.tree.installation() + "/Real").c_str());
             ::symlink("Real", f.folder.c_str());
         },
         [&] {
             ::unlink(f.folder.c_str());
             ::rename((f.tree.installation() + "/Real").c_str(), f.folder.c_str());
         },
         false, "Word export requires a private owned directory"},
        {"recovery root 0755", [&] { ::chmod(f.tree.root().c_str(), 0755); }, [&] { ::chmod(f.tree.root().c_str(), 0700); },
         false, "Word export requires a private owned directory"},
        {"parent 0750", [&] { ::chmod(f.tree.installation().c_str(), 0750); },
         [&] { ::chmod(f.tree.installation().c_str(), 0700); }, false, "Word export requires a private owned directory"},
        {"recovery never creates the folder", [&] { ::rmdir(f.folder.c_str()); }, [&] { ::mkdir(f.folder.c_str(), 0700); }, true,
         "Word export-only folder cannot be created"},
    };
    for (const auto& c : cases) {
        c.change();
        auto made = Export::create(f.tree.root(), testing::kRequestId, App::word, c.recovering);
        ASSERT_FALSE(made.ok()) << c.what;
        EXPECT_EQ(made.error().reason, c.reason) << c.what;
        c.undo();
    }
    // The same file that was refused above for a new request is admitted when recovering, because
    // its name belongs to this request.
    f.officeWrites(kPdf);
    EXPECT_TRUE(Export::create(f.tree.root(), testing::kRequestId, App::word, true).ok()) << "recovery admits its own file";
    // A sibling folder is turned down by its path, before the private-folder rules come into it.
    EXPECT_EQ(Export::create(f.tree.installation() + "/Layout", testing::kRequestId, App::word, false).error().reason,
              "Use the fixed Office recovery root");
}

TEST(OfficeExport, CaptureRefusals) {
    Fixture f;
    struct Case {
        const char* what;
        std::function<void()> write;
        const char* reason;
    } cases[] = {
        {"nothing exported", [] {}, "Word export is unavailable"},
        {"mode 0640", [&] { f.officeWrites(kPdf, 0640); }, "Word export file identity or size differs"},
        {"two links", [&] {
             // A second hard link raises the link count to 2, so the file could be reached and
             // altered under another name.
             f.officeWrites(kPdf);
             ::link(f.exported.c_str(), (f.scratch + "/second").c_str());
         },
         "Word export file identity or size differs"},
        {"a link", [&] { ::symlink((f.scratch + "/second").c_str(), f.exported.c_str()); }, "Word export is unavailable"},
        {"256 MiB + 1", [&] {
             // One byte over the limit, 268,435,457. truncate extends the file without writing
             // data, so the row needs hardly any disk space.
             f.officeWrites("");
             ::truncate(f.exported.c_str(), (256 << 20) + 1);
         },
         "Word export file identity or size differs"},
    };
    for (const auto& c : cases) {
        auto e = f.open();
        // Written only after open, which would refuse a folder that already holds a file when it
        // is not recovering.
        c.write();
        EXPECT_EQ(reasonOf(e->captureArtifact(testing::runningControl())), c.reason) << c.what;
        // A failed capture must leave no proof, or a later copy would take the file for a
        // completed export.
        EXPECT_FALSE(e->proof.has_value());
        ::unlink(f.exported.c_str());
        ::unlink((f.scratch + "/second").c_str());
    }
    auto e = f.open();
    f.officeWrites(kPdf);
    // The same export is captured three times in a row here. None of the calls answers "already
    // captured", which shows that an interrupted capture can be tried again.
    auto stopped = e->captureArtifact([] { return NativeOfficeControlState::cancelled(); });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().status, "cancelled");
    EXPECT_EQ(stopped.error().reason, "Word PDF copy cancelled");
    // Still running but with zero time left counts as an expired deadline, not as a cancel.
    EXPECT_EQ(e->captureArtifact([] { return NativeOfficeControlState::running(0); }).error().reason,
              "Word PDF copy deadline expired");
    EXPECT_EQ(e->captureArtifact([] { return NativeOfficeControlState::stopped(); }).error().reason,
              "Word PDF copy resource limit reached");
    ::unlink(f.exported.c_str());

    // Exactly 256 MiB is accepted (a sparse file).
    auto big = f.open();
    f.officeWrites("");
    ASSERT_EQ(::truncate(f.exported.c_str(), 256 << 20), 0);
    auto proof = big->captureArtifact(testing::runningControl());
    ASSERT_TRUE(proof.ok()) << proof.error().reason;
    EXPECT_EQ(proof->bytes, 256 << 20);
}

TEST(OfficeExport, CopyRefusals) {
    Fixture f;
    // Starts every use from an empty folder and no earlier copy, then hands back an export whose
    // proof matches the file. Whatever a row changes afterwards is a change made after capture.
    auto captured = [&](std::string_view bytes) {
        ::unlink(f.exported.c_str());
        ::unlink(f.rendered.c_str());
        auto e = f.open();
        f.officeWrites(bytes);
        auto proof = e->captureArtifact(testing::runningControl());
        if (!proof) throw std::runtime_error(proof.error().reason);
        return e;
    };
    {
        auto e = f.open();
        EXPECT_EQ(reasonOf(e->copyCompletedExport(f.rendered, 1 << 20, testing::runningControl())),
                  "Capture the completed Word export before copying");
    }
    // The limit has to lie between 1 and 268,435,456 bytes. Zero and one above the top get the
    // same answer as a copy without a capture.
    for (std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{268'435'457}}) {
        EXPECT_EQ(reasonOf(captured(kPdf)->copyCompletedExport(f.rendered, cap, testing::runningControl())),
                  "Capture the completed Word export before copying");
    }
    // Four bytes cannot hold the five-byte "%PDF-" header, so this is refused before a destination
    // is made. The six bytes of "<html>" are long enough, and are refused only after the empty
    // destination has been created.
    EXPECT_EQ(reasonOf(captured("%PDF")->copyCompletedExport(f.rendered, 1 << 20, testing::runningControl())),
              "Word export is not a PDF");
    EXPECT_FALSE(std::filesystem::exists(f.rendered)) << "refused before the destination exists";
    EXPECT_EQ(reasonOf(captured("<html>")->copyCompletedExport(f.rendered, 1 << 20, testing::runningControl())),
              "Word export is not a PDF");
    EXPECT_EQ(testing::contentOf(f.rendered), "") << "an empty destination was created first";
    // 70,015 allowed for 70,016 bytes: one byte too many is refused as a whole, not cut short.
    auto over = captured(kPdf)->copyCompletedExport(f.rendered, kPdf.size() - 1, testing::runningControl());
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().status, "resourceLimit");
    EXPECT_EQ(over.error().reason, "Word export exceeds its byte limit");

    // A second scratch with a valid name, so that the last row fails for its permissions alone.
    const std::string other = f.tree.scratch("quillmere-office-layout-Other");
    f.tree.folder(f.tree.root() + "/plain");
    struct Case {
        const char* what;
        // The destination must be Rendered.pdf, directly in a scratch folder, directly under the
        // recovery root. Each of the first three rows breaks one part of that rule.
        std::string destination;
        std::function<void()> change;
        const char* reason;
    } cases[] = {
        {"another name", f.scratch + "/Other.pdf", [] {}, "Word PDF copy must use the owned render output"},
        {"a folder that is not a scratch", f.tree.root() + "/plain/Rendered.pdf", [] {},
         "Word PDF copy must use the owned render output"},
        {"a scratch outside the root", f.tree.installation() + "/quillmere-office-layout-X/Rendered.pdf", [] {},
         "Word PDF copy must use the owned render output"},
        {"an existing destination", f.rendered, [&] { f.tree.file(f.rendered, "old"); }, "Word PDF copy destination is not fresh"},
        {"touched after capture", f.rendered,
         [&] {
             // The access time is left alone and the modification time set to one second after the
             // epoch. Size and bytes are unchanged, yet the copy is refused, so the time belongs
             // to the captured identity.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
             ::utimensat(AT_FDCWD, f.exported.c_str(), times, 0);
         },
         "Captured Word export identity changed"},
        {"grown after capture", f.rendered,
         [&] {
             // One appended byte alters the size as well as the time.
             int fd = ::open(f.exported.c_str(), O_WRONLY | O_APPEND);
             (void)!::write(fd, "+", 1);
             ::close(fd);
         },
         "Captured Word export identity changed"},
        {"scratch not private", other + "/Rendered.pdf", [&] { ::chmod(other.c_str(), 0755); },
         "Word export requires a private owned directory"},
    };
    for (const auto& c : cases) {
        auto e = captured(kPdf);
        c.change();
        EXPECT_EQ(reasonOf(e->copyCompletedExport(c.destination, 1 << 20, testing::runningControl())), c.reason) << c.what;
        EXPECT_TRUE(std::filesystem::exists(f.exported)) << c.what << ": the export stays";
    }
}

TEST(OfficeExport, RetainedExportsAreProvedBeforeRemoval) {
    Fixture f;
    auto e = f.open();
    f.officeWrites(kPdf);
    ASSERT_TRUE(e->captureArtifact(testing::runningControl()).ok());
    // Rewritten in place with the same size and time: only the digest tells.
    const struct stat before = statOf(f.exported);
    {
        int fd = ::open(f.exported.c_str(), O_WRONLY);
        // Offset 100 falls in the run of p's, which covers offsets 9 to 70,008, so one letter
        // changes while the header and the length do not.
        ASSERT_EQ(::pwrite(fd, "Q", 1, 100), 1);
        // Puts back the access and modification times. The kernel still updates the change time,
        // but the proof does not record that one, so the digest is left to reveal the edit.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(fd, times);
        ::close(fd);
    }
    auto validated = e->validateRetainedArtifact(testing::runningControl());
    ASSERT_FALSE(validated.ok());
    EXPECT_EQ(validated.error().reason, "Word export identity changed; retain its journal");
    // Confirmed cleanup is not enough on its own: removal checks the file against the proof again,
    // and keeps it when they differ.
    EXPECT_FALSE(e->removeAfterConfirmedOfficeCleanup(true).ok());
    EXPECT_TRUE(std::filesystem::exists(f.exported));

    // A file swapped in under the name is not removed.
    Fixture g;
    auto h = g.open(App::excel);
    const std::string excelFile = g.tree.installation() + "/Excel Exports/Quillmere-" + kUpperId + ".pdf";
    g.tree.file(excelFile, kPdf, 0644);
    ASSERT_TRUE(h->captureArtifact(testing::runningControl()).ok());
    // The contents are the same as before, so equal bytes do not make it the captured file; the
    // recorded identity has to match too.
    g.tree.file(excelFile, kPdf, 0600);
    auto removed = h->removeAfterConfirmedOfficeCleanup(true);
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error().reason, "Excel export identity changed; retain its journal");
    EXPECT_TRUE(std::filesystem::exists(excelFile));
    // With this flag set the refusal has its own reason, even for a confirmed cleanup, so the flag
    // is looked at before the identity.
    h->unconfirmedWordOnly = true;
    EXPECT_EQ(h->removeAfterConfirmedOfficeCleanup(true).error().reason,
              "Unconfirmed Word exports are retained, never deleted by recovery");
}

TEST(OfficeExport, RecoveryProofReading) {
    json::Value good = json::Value::object();
    for (const auto& [k, v] : Export::intentFor(testing::kRequestId, App::excel)) good["intent"][k] = v;
    // A null proof is a valid journal of a request that had not captured anything, and reads as
    // success with an empty optional.
    good["proof"] = nullptr;
    auto none = Export::recoveryProof(good, testing::kRequestId, App::excel);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(*good["intent"]["route"].as_string(), "excel-export-folder-qa-v1");
    // Values at the edge of what is accepted: the largest unsigned 64-bit number, exactly 256 MiB,
    // and a negative time, which stands for a file dated before 1970.
    good["proof"] = Export::Proof{UINT64_MAX, 1, 268'435'456, -5, 0, std::string(64, 'f')}.journalValue();
    EXPECT_TRUE(Export::recoveryProof(good, testing::kRequestId, App::excel)->has_value());

    using Edit = std::function<void(json::Value&)>;
    // Each row spoils one thing. The proof limits are tested one step beyond: inode 0,
    // 1,000,000,000 nanoseconds where 999,999,999 is the highest, and 268,435,457 bytes. Types are
    // strict as well, so false does not pass for 0 as a device. An unknown extra key at the top is
    // reported as a bad intent, not a bad proof.
    struct Case {
        const char* what;
        Edit edit;
        const char* reason;
    } cases[] = {
        {"inode 0", [](auto& v) { v["proof"]["inode"] = 0; }, "Unknown Excel export recovery proof"},
        {"nanoseconds 1e9", [](auto& v) { v["proof"]["modifiedNanoseconds"] = 1'000'000'000; }, "Unknown Excel export recovery proof"},
        {"bytes above 256 MiB", [](auto& v) { v["proof"]["bytes"] = 268'435'457; }, "Unknown Excel export recovery proof"},
        {"upper-case digest", [](auto& v) { v["proof"]["sha256"] = std::string(64, 'F'); }, "Unknown Excel export recovery proof"},
        {"device a boolean", [](auto& v) { v["proof"]["device"] = false; }, "Unknown Excel export recovery proof"},
        {"seconds 1.5", [](auto& v) { v["proof"]["modifiedSeconds"] = 1.5; }, "Unknown Excel export recovery proof"},
        {"proof a list", [](auto& v) { v["proof"] = json::Value::array(); }, "Unknown Excel export recovery proof"},
        {"intent key with a capital D",
         [](auto& v) {
             // The value is copied to the new key before the old one is erased, so only the
             // spelling of the key differs, and keys are matched by exact case.
             v["intent"]["requestID"] = *v["intent"]["requestId"].as_string();
             v["intent"].as_object()->erase("requestId");
         },
         "Unknown Excel export recovery intent"},
        {"intent identifier in lower case", [](auto& v) { v["intent"]["requestId"] = std::string(testing::kRequestId); },
         "Unknown Excel export recovery intent"},
        {"Word route", [](auto& v) { v["intent"]["route"] = "word-export-folder-v1"; }, "Unknown Excel export recovery intent"},
        {"a third key", [](auto& v) { v["extra"] = 1; }, "Unknown Excel export recovery intent"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so edits do not add up and the reason belongs to that row's
        // change alone.
        json::Value v = good;
        c.edit(v);
        auto r = Export::recoveryProof(v, testing::kRequestId, App::excel);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().reason, c.reason) << c.what;
    }
}

}  // namespace
}  // namespace quillmere::production
