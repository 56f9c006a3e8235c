/*
 * Checks the file side of an Office page count in a real temporary folder: which inputs are
 * accepted, how a source is hashed and copied, how a later change is noticed, and when a rendered
 * PDF becomes a page count. Proofs supplies the folder and the work control. Counts builds on it:
 * it copies a small workbook first and hands the resulting digest and snapshot to measure, so a
 * test must put Rendered.pdf in place before asking for a count. Cancelling the scan or rewriting
 * the source affects later calls in the same test, so those steps come last.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/sha256.h"
#include "control.h"
#include "office_render.h"
#include "pages.h"
#include "pdf/pdf.h"
#include "scan.h"
#include "support/pdf_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::office_render {
namespace {

namespace fs = std::filesystem;
using scan::Status;
using testing::TempDir;

std::string sha(std::string_view bytes) { return sha256::to_hex_lower(sha256::digest(bytes)); }

std::uint32_t permissions(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Sets a length without writing data, so a file at the 64 MiB limit takes little disk space where
// the file system supports holes. It reads as zeros.
void sparse(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

struct Proofs : ::testing::Test {
    TempDir dir;
    control::ScanControl scan{"proofs"};
    // Must stay below scan: members are built in declaration order, and this one is made from
    // scan. It also sees a later scan.cancel(), which InputsThatChange relies on.
    control::WorkControl work = testing::without_deadline(scan);
};

TEST_F(Proofs, RegularFiles) {
    sparse(dir.path() / "limit", kMaxSourceBytes);
    sparse(dir.path() / "over", kMaxSourceBytes + 1);
    fs::create_symlink(dir.path() / "limit", dir.path() / "link");
    auto limit = regular(dir.path() / "limit", kMaxSourceBytes);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(limit->size, kMaxSourceBytes);
    EXPECT_EQ(regular(dir.path() / "over", kMaxSourceBytes).error(),
              (Failure{Status::ResourceLimit, "Office layout file limit: 67108864 bytes"}));
    const Failure not_regular{Status::Unsupported, "Office layout requires a regular file"};
    // The link leads to a file that was accepted under its own name, so the refusal is about the
    // link itself: regular does not follow it.
    EXPECT_EQ(regular(dir.path() / "link", kMaxSourceBytes).error(), not_regular);
    EXPECT_EQ(regular(dir.path(), kMaxSourceBytes).error(), not_regular);
    EXPECT_EQ(regular(dir.path() / "gone", kMaxSourceBytes).error(),
              (Failure{Status::Inaccessible, "No such file or directory (os error 2)"}));
}

TEST_F(Proofs, CopySealedWithTheSourceDigest) {
    // The contents give the paths source-14, source-0 and source-200000. The sizes must differ
    // because digest refuses a copy path that already exists. An empty file is a valid input and
    // has the digest of zero bytes.
    for (const std::string& content : {std::string("workbook bytes"), std::string(), std::string(200000, 'x')}) {
        const fs::path source = dir.write("source-" + std::to_string(content.size()), content);
        const fs::path copy = source.string() + ".copy";
        auto copied = digest(source, kMaxSourceBytes, work, &copy);
        ASSERT_TRUE(copied.ok()) << copied.error().message;
        EXPECT_EQ(copied->sha256, sha(content));
        EXPECT_EQ(copied->snapshot.size, content.size());
        EXPECT_EQ(permissions(copy), 0400u);
        // Hashing the copy again, this time without a copy path, shows that the bytes on disk have
        // the digest that was reported while the source was read.
        auto again = digest(copy, kMaxSourceBytes, work);
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(again->sha256, copied->sha256);
    }
    // A copy path that exists is refused and left as it was.
    const fs::path source = dir.write("s", "new");
    const fs::path taken = dir.write("taken", "old");
    EXPECT_EQ(digest(source, kMaxSourceBytes, work, &taken).error(),
              (Failure{Status::Inaccessible, "File exists (os error 17)"}));
    std::string kept(3, '\0');
    FILE* f = std::fopen(taken.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fread(kept.data(), 1, 3, f), 3u);
    std::fclose(f);
    EXPECT_EQ(kept, "old");
}

TEST_F(Proofs, InputsThatChange) {
    // Reports a size of 0 and reads more: the input grew.
    EXPECT_EQ(digest("/proc/self/status", kMaxSourceBytes, work).error(),
              (Failure{Status::ChangedDuringRead, "Office input grew while copying"}));
    // Over the limit, a link, a stop.
    sparse(dir.path() / "big", 11);
    EXPECT_EQ(digest(dir.path() / "big", 10, work).error().status, Status::ResourceLimit);
    scan.cancel();
    EXPECT_EQ(digest(dir.path() / "big", 100, work).error(),
              (Failure{Status::Cancelled, "Office layout work stopped: Cancelled"}));
}

TEST_F(Proofs, CreationMaskWithoutOwnerWrite) {
    const fs::path source = dir.write("s", "bytes");
    const fs::path copy = dir.path() / "copy";
    // The creation mask belongs to the whole process, so it is changed in a child and files the
    // parent creates later keep their modes.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::umask(0277);
        // Mask 0277 strips owner write and all group and other bits: a file asked for with 0600
        // would come out as 0400. digest notices that the new file's mode is not the expected one
        // and refuses to go on.
        auto copied = digest(source, kMaxSourceBytes, work, &copy);
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as the exit code. _exit also skips destructors, which leaves the
        // parent's temporary folder alone.
        const bool refused = !copied.ok() && copied.error() == Failure{Status::Inaccessible,
                                                                       "Office input-copy creation mode differs"};
        ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(copy));  // left for the caller's folder removal
}

TEST_F(Proofs, SnapshotsAndFolders) {
    const fs::path a = dir.write("a", "one");
    auto first = snapshot(a);
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(snapshot_matches(*first, *snapshot(a)));
    // Replaced by another file of the same size and time: another inode.
    const fs::path b = dir.write("b", "two");
    // Gives b the recorded time of a. Both files exist at this moment, so their inodes differ, and
    // rename then carries b's inode to the name a.
    struct timespec times[2] = {{first->modified->secs, first->modified->nanos},
                                {first->modified->secs, first->modified->nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    fs::rename(b, a);
    EXPECT_FALSE(snapshot_matches(*first, *snapshot(a)));
    // Touched: same inode, new time.
    auto replaced = *snapshot(a);
    struct timespec later[2] = {{0, UTIME_NOW}, {1, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), later, 0), 0);
    EXPECT_FALSE(snapshot_matches(replaced, *snapshot(a)));

    const fs::path folder = dir.path() / "folder";
    fs::create_directory(folder);
    const FileSnapshot s = *snapshot(folder);
    EXPECT_TRUE(scratch_owned(folder, s));
    fs::rename(folder, dir.path() / "moved");
    fs::create_symlink(dir.path() / "moved", folder);
    EXPECT_FALSE(scratch_owned(folder, s));  // a link, even to the very folder
    // Removes the link alone. The original directory lives on as moved, so the new one at this
    // path cannot be given its inode number.
    fs::remove(folder);
    fs::create_directory(folder);
    EXPECT_FALSE(scratch_owned(folder, s));
    EXPECT_FALSE(scratch_owned(dir.path() / "gone", s));
    EXPECT_FALSE(scratch_owned(a, *snapshot(a)));  // a snapshot that is no folder
}

// ---------------------------------------------------------------- page counts of a render

OfficeRenderContext context() {
    return OfficeRenderContext{"quillmere-test", "1", std::string(64, 'e'), "fonts", std::string(64, 'f'), "layout"};
}

struct Counts : Proofs {
    fs::path source, copy, pdf;
    DigestResult copied;

    void SetUp() override {
        source = dir.write("book.xlsx", "workbook");
        copy = dir.path() / "copy.xlsx";
        pdf = dir.path() / "Rendered.pdf";
        auto made = digest(source, kMaxSourceBytes, work, &copy);
        ASSERT_TRUE(made.ok());
        copied = *made;
    }

    // Uses one policy both as the request and as what the receipt says was applied, so the two
    // agree by construction. A mismatch needs a direct call to measure.
    Result<pages::PageCount, Failure> rendered(const OfficeLayoutPolicy& policy, std::vector<std::string> limitations = {}) {
        return measure(source, copy, pdf, work, policy, OfficeRenderReceipt{context(), policy, std::move(limitations)},
                       "xlsx", copied.sha256, copied.snapshot);
    }
};

TEST_F(Counts, RenderedPdf) {
    const std::string bytes = testing::pdf_simple(3);
    dir.write("Rendered.pdf", bytes);
    const auto policy = OfficeLayoutPolicy::spreadsheet(SheetSelection::named({"Q1", "Q2"}), PrintAreaPolicy::NativePrintRange);
    // 32 notes is the most a receipt may carry. measure puts the fixed layout limitation in front,
    // which gives the 33 checked below.
    auto count = rendered(policy, std::vector<std::string>(32, "Receipt note"));
    ASSERT_TRUE(count.ok()) << count.error().message;
    EXPECT_EQ(count->pages, 3u);
    EXPECT_EQ(count->method, "spreadsheet-rendered-pdf");
    ASSERT_EQ(count->limitations.size(), 33u);
    EXPECT_EQ(count->limitations.front(), kLayoutLimitation);
    EXPECT_EQ(*count->profile.get("documentKind")->as_string(), "spreadsheet");
    EXPECT_EQ(*count->supporting.get("renderedPdfSha256")->as_string(), sha(bytes));
    EXPECT_EQ(*count->supporting.get("sourceSha256")->as_string(), sha("workbook"));
    EXPECT_EQ(*count->supporting.get("pdfCounterVersion")->as_string(), pdf::version());
    EXPECT_EQ(count->validate(), std::nullopt);
    // The stored text holds the policy's keys in name order.
    EXPECT_NE(count->to_json_text().find(R"("policy":{"kind":"spreadsheet","printAreas":"nativePrintRange","sheets":)"),
              std::string::npos);
}

TEST_F(Counts, RenderedPdfRefusals) {
    const auto word = OfficeLayoutPolicy::word();
    // The cross-reference offsets are wrong, so the counter has to reconstruct them. A count
    // obtained that way is refused as provisional instead of being returned with a note.
    dir.write("Rendered.pdf", testing::pdf_simple(4, "[0 0 612 792]", {.xref = testing::PdfXref::WrongOffsets}));
    auto warned = rendered(word);
    ASSERT_FALSE(warned.ok());
    EXPECT_EQ(warned.error().status, Status::Provisional);
    EXPECT_NE(warned.error().message.find("reconstruct"), std::string::npos) << warned.error().message;

    dir.write("Rendered.pdf", testing::pdf_simple(1));
    const OfficeRenderReceipt other{context(), OfficeLayoutPolicy::spreadsheet(SheetSelection::all(), PrintAreaPolicy::NativePrintRange), {}};
    EXPECT_EQ(measure(source, copy, pdf, work, word, other, "xlsx", copied.sha256, copied.snapshot).error(),
              (Failure{Status::Unsupported, "Office renderer did not confirm the requested print policy"}));
    // The source file's route is the caller's: a count for "docm" is one no reader accepts.
    EXPECT_EQ(measure(source, copy, pdf, work, word, OfficeRenderReceipt{context(), word, {}}, "docm", copied.sha256,
                      copied.snapshot)
                  .error(),
              (Failure{Status::Unsupported, "Inconsistent Office-rendered page count"}));
    dir.write("book.xlsx", "Workbook");  // same size, new content and time
    EXPECT_EQ(rendered(word).error(),
              (Failure{Status::ChangedDuringRead, "Office source, copy or rendered PDF changed during counting"}));
}

}  // namespace
}  // namespace quillmere::office_render
