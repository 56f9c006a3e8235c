/*
 * Checks the file side of the native Office service: which requests are valid, how files are
 * bounded and hashed, and how the lock on the root folder is taken. The validation tests start
 * from a request that passes, change it and compare the exact refusal. Hashing and the wait for
 * the lock both take a control callback that can stop them. CountingControl counts the calls and
 * changes its answer after a set number, so these tests can tell when the control was asked
 * without measuring time.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "services/native_office.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using Service = NativeOfficeLayoutService;
using testing::OfficeTree;

constexpr std::string_view kBadRequest = "Invalid local Word request";
constexpr std::string_view kExcelPolicy =
    "Excel supports visible worksheets or one physical named worksheet with saved print areas";
constexpr std::string_view kBadPolicy = "Invalid local Word policy";
constexpr std::string_view kPathRules = "Use a unique owned Office copy and fresh PDF in private scratch";

// Initialised in order: the scratch folder needs the tree, and the input copy needs the scratch
// folder. The input is a real file, while the output path is left unmade because validation wants
// it fresh.
struct Fixture {
    OfficeTree tree;
    std::string scratch = tree.scratch();
    std::string input = tree.inputCopy(scratch, "docx", "PK\3\4 document");

    NativeOfficeRequest word() const {
        NativeOfficeRequest r;
        r.input = input;
        r.outputPDF = scratch + "/Rendered.pdf";
        r.scratch = scratch;
        // This is not the digest of the input, yet the request passes: validate checks the form,
        // 64 lower-case hex digits, and does not read the file to compare.
        r.sourceSHA256 = std::string(64, 'c');
        r.policy.kind = "wordCurrentPrintSettings";
        r.maxPDFBytes = 1 << 20;
        return r;
    }
    // Takes the Word request and swaps in an xlsx copy and a sheet policy. The copy goes in the
    // same scratch folder, so the path rules still hold and a refusal comes from what the test
    // changed.
    NativeOfficeRequest excel(std::string kind, std::optional<std::vector<std::string>> names) const {
        NativeOfficeRequest r = word();
        r.input = tree.inputCopy(scratch, "xlsx", "PK\3\4 workbook");
        r.policy.kind = "spreadsheet";
        r.policy.sheets = NativeOfficeRequest::Sheets{std::move(kind), std::move(names)};
        r.policy.printAreas = std::string(kSavedPrintAreas);
        return r;
    }
};

TEST(OfficeRequestValidation, AcceptsOwnedCopiesAndKeepsTheNonceCase) {
    Fixture f;
    auto ok = Service::validate(f.word(), f.tree.root());
    ASSERT_TRUE(ok.ok()) << ok.error().reason;
    // The request is given no id of its own; the nonce is the one in the input copy's name.
    EXPECT_EQ(ok->nonce, testing::kRequestId);
    EXPECT_EQ(ok->application, NativeOfficeApplication::word);
    EXPECT_EQ(ok->output, f.scratch + "/Rendered.pdf");

    NativeOfficeRequest upper = f.word();
    upper.input = f.tree.inputCopy(f.scratch, "doc", "", "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6");  // 0 bytes pass
    // Scratch and root are compared in standardised form, so "/./" and a trailing slash make no
    // difference. The nonce, in contrast, keeps its upper case as written.
    upper.scratch = f.scratch + "/./";
    auto u = Service::validate(upper, f.tree.root() + "/");
    ASSERT_TRUE(u.ok()) << u.error().reason;
    EXPECT_EQ(u->nonce, "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6");

    // 1,024 bytes is the longest sheet name accepted; 1,025 is among the refusals below.
    auto named = Service::validate(f.excel("named", std::vector<std::string>{std::string(1024, 'n')}), f.tree.root());
    ASSERT_TRUE(named.ok()) << named.error().reason;
    EXPECT_EQ(named->application, NativeOfficeApplication::excel);
    EXPECT_TRUE(Service::validate(f.excel("visible", std::nullopt), f.tree.root()).ok());
    NativeOfficeRequest biggest = f.word();
    // 256 MiB exactly, 256 times 1,048,576. The limit is inclusive, and one byte more is refused
    // below.
    biggest.maxPDFBytes = 268'435'456;
    EXPECT_TRUE(Service::validate(biggest, f.tree.root()).ok());
}

TEST(OfficeRequestValidation, RefusalsInOrder) {
    Fixture f;
    ::symlink(f.tree.root().c_str(), (f.tree.installation() + "/LinkedLayout").c_str());
    // The output must not exist in any form. Besides this file there is a link to nothing, which
    // stat would report as missing; looking at the link itself is what finds it.
    f.tree.file(f.scratch + "/Existing.pdf", "%PDF-");
    ::symlink("/nonexistent", (f.scratch + "/Dangling.pdf").c_str());
    using Edit = std::function<void(NativeOfficeRequest&)>;
    // The table goes from the request's own form, through the policy, to the path rules, and each
    // group has its own reason. A case that broke two rules would only show the one checked first.
    struct Case {
        const char* what;
        Edit edit;
        std::string_view reason;
    } cases[] = {
        {"relative input", [](auto& r) { r.input = "Quillmere-x.docx"; }, kBadRequest},
        {"NUL in output", [](auto& r) { r.outputPDF += std::string(1, '\0'); }, kBadRequest},
        {"line feed in scratch", [](auto& r) { r.scratch += "\n"; }, kBadRequest},
        {"upper-case digest", [](auto& r) { r.sourceSHA256 = std::string(64, 'C'); }, kBadRequest},
        {"short digest", [](auto& r) { r.sourceSHA256 = std::string(63, 'c'); }, kBadRequest},
        {"no PDF bytes", [](auto& r) { r.maxPDFBytes = 0; }, kBadRequest},
        {"PDF bytes above 256 MiB", [](auto& r) { r.maxPDFBytes = 268'435'457; }, kBadRequest},
        {"Word policy with sheets",
         [](auto& r) { r.policy.sheets = NativeOfficeRequest::Sheets{"visible", std::nullopt}; }, kBadPolicy},
        {"unknown policy", [](auto& r) { r.policy.kind = "wordPrintLayout"; }, kBadPolicy},
        {"scratch is the root", [&](auto& r) { r.scratch = f.tree.root(); }, kPathRules},
        {"scratch through a link",
         [&](auto& r) {
             // Input and output move along with scratch, so they still lie directly inside it and
             // the link is the one rule broken.
             r.scratch = f.tree.installation() + "/LinkedLayout/" + std::string(testing::kScratchName);
             r.input = r.scratch + "/" + lastComponent(f.input);
             r.outputPDF = r.scratch + "/Rendered.pdf";
         },
         kPathRules},
        {"input elsewhere", [&](auto& r) { r.input = f.tree.root() + "/Quillmere-" + std::string(testing::kRequestId) + ".docx"; },
         kPathRules},
        {"output elsewhere", [&](auto& r) { r.outputPDF = f.tree.root() + "/Rendered.pdf"; }, kPathRules},
        {"output is the input", [](auto& r) { r.outputPDF = r.input; }, kPathRules},
        {"upper-case output extension", [&](auto& r) { r.outputPDF = f.scratch + "/Rendered.PDF"; }, kPathRules},
        {"existing output", [&](auto& r) { r.outputPDF = f.scratch + "/Existing.pdf"; }, kPathRules},
        {"dangling link at the output", [&](auto& r) { r.outputPDF = f.scratch + "/Dangling.pdf"; }, kPathRules},
        {"upper-case DOCX", [&](auto& r) { r.input = f.tree.inputCopy(f.scratch, "DOCX", "x"); }, kPathRules},
        {"Word with an xlsx copy", [&](auto& r) { r.input = f.tree.inputCopy(f.scratch, "xlsx", "x"); }, kPathRules},
    };
    for (const auto& c : cases) {
        // A new request for each case, so edits do not add up. Files that an edit creates do stay
        // in the shared scratch folder.
        NativeOfficeRequest r = f.word();
        c.edit(r);
        auto checked = Service::validate(r, f.tree.root());
        ASSERT_FALSE(checked.ok()) << c.what;
        EXPECT_EQ(checked.error().reason, c.reason) << c.what;
        EXPECT_EQ(checked.error().status, "unsupported") << c.what;
    }

    using Names = std::optional<std::vector<std::string>>;
    // Cases that leave printAreas out get the accepted value from the initialiser, so the names or
    // the kind are at fault there. "visible with names" passes an empty list: the list being
    // present is enough to refuse it. The zero-width space literal is split before "b" because
    // that letter is a hex digit and would join the escape.
    struct ExcelCase {
        const char* what;
        std::string kind;
        Names names;
        std::optional<std::string> printAreas = std::string(kSavedPrintAreas);
    } excelCases[] = {
        {"two names", "named", Names{{"a", "b"}}},
        {"empty name", "named", Names{{""}}},
        {"1025 bytes", "named", Names{{std::string(1025, 'n')}}},
        {"tab", "named", Names{{"a\tb"}}},
        {"format character", "named", Names{{"a\xE2\x80\x8B" "b"}}},
        {"named without names", "named", std::nullopt},
        {"visible with names", "visible", Names{std::vector<std::string>{}}},
        {"all sheets", "all", std::nullopt},
        {"native print range", "visible", std::nullopt, std::string("nativePrintRange")},
        {"no print areas", "visible", std::nullopt, std::nullopt},
    };
    for (const auto& c : excelCases) {
        NativeOfficeRequest r = f.excel(c.kind, c.names);
        r.policy.printAreas = c.printAreas;
        auto checked = Service::validate(r, f.tree.root());
        ASSERT_FALSE(checked.ok()) << c.what;
        EXPECT_EQ(checked.error().reason, kExcelPolicy) << c.what;
    }
    NativeOfficeRequest noSheets = f.excel("visible", std::nullopt);
    // Sheets are optional in the request, so a spreadsheet policy without them has to be refused
    // and not read.
    noSheets.policy.sheets.reset();
    EXPECT_EQ(Service::validate(noSheets, f.tree.root()).error().reason, kExcelPolicy);
    NativeOfficeRequest docxForExcel = f.excel("visible", std::nullopt);
    // The policy is valid here, so the refusal comes from the path rules: the extension must fit
    // the application the policy selects.
    docxForExcel.input = f.input;
    EXPECT_EQ(Service::validate(docxForExcel, f.tree.root()).error().reason, kPathRules);
}

TEST(OfficeFiles, RegularFilesAreBounded) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string exact = tree.file(scratch + "/exact", "");
    ASSERT_EQ(::truncate(exact.c_str(), 64 << 20), 0);  // sparse: no disk space used
    // The bound is inclusive: 67,108,864 bytes pass and one more is refused.
    EXPECT_TRUE(Service::regular(exact, kMaxInputCopyBytes).ok());
    ASSERT_EQ(::truncate(exact.c_str(), (64 << 20) + 1), 0);
    auto over = Service::regular(exact, kMaxInputCopyBytes);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().status, "resourceLimit");
    EXPECT_EQ(over.error().reason, "Office file is not a bounded regular file");
    ::symlink(exact.c_str(), (scratch + "/link").c_str());
    // With the largest possible bound, size can no longer be the cause. The link is refused as a
    // link, although its target is a regular file, and the folder for its type.
    EXPECT_EQ(Service::regular(scratch + "/link", UINT64_MAX).error().reason, "Office file is not a bounded regular file");
    EXPECT_EQ(Service::regular(scratch, UINT64_MAX).error().reason, "Office file is not a bounded regular file");
    auto missing = Service::regular(scratch + "/missing", UINT64_MAX);
    ASSERT_FALSE(missing.ok());
    EXPECT_FALSE(missing.error().isNative());  // the file system's own error is passed on
    EXPECT_EQ(missing.error().reason, "No such file or directory (os error 2)");
}

TEST(OfficeFiles, HashReadsPiecesUnderTheControl) {
    OfficeTree tree;
    // One odd byte among equal ones makes the digest depend on the order of the pieces; with
    // identical bytes, two swapped pieces would go unnoticed.
    std::string bytes(200'001, 'q');
    bytes[123'456] = 'Z';
    const std::string path = tree.file(tree.root() + "/data", bytes);
    files::Fd fd(::open(path.c_str(), O_RDONLY));
    testing::CountingControl counting;
    // The control keeps running for 100 calls, far more than needed, and then cancels, so a hash
    // that never ended would fail instead of hanging.
    auto digest = Service::hash(fd.get(), counting.control(100, NativeOfficeControlState::cancelled()));
    ASSERT_TRUE(digest.ok()) << digest.error().reason;
    // The expected digest comes from a separate program. Its output starts with the 64 hex digits,
    // followed by the file name, which is cut off.
    auto sum = testing::runCommand("sha256sum " + testing::shellQuote(path));
    ASSERT_EQ(sum.status, 0);
    EXPECT_EQ(*digest, sum.out.substr(0, 64));
    // Four pieces for 200,001 bytes hold for a piece size from 50,001 to 66,666 bytes. Another
    // size in the service changes this count.
    EXPECT_EQ(counting.calls->load(), 5);  // four pieces and the read at the end

    const std::string empty = tree.file(tree.root() + "/empty", "");
    files::Fd e(::open(empty.c_str(), O_RDONLY));
    // An empty file is no error and gives the digest of zero bytes.
    EXPECT_EQ(*Service::hash(e.get(), testing::runningControl()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // running(0) means that no time is left, so it ends like an expired deadline although the
    // state still says running.
    struct Case {
        NativeOfficeControlState state;
        const char* status;
        const char* reason;
    } stops[] = {
        {NativeOfficeControlState::cancelled(), "cancelled", "Local Office request cancelled"},
        {NativeOfficeControlState::deadlineExpired(), "timeout", "Local Office deadline expired"},
        {NativeOfficeControlState::running(0), "timeout", "Local Office deadline expired"},
        {NativeOfficeControlState::stopped(), "resourceLimit", "Local Office resource limit reached"},
    };
    for (const auto& c : stops) {
        ::lseek(fd.get(), 0, SEEK_SET);
        auto stopped = Service::hash(fd.get(), [&] { return c.state; });
        ASSERT_FALSE(stopped.ok());
        EXPECT_EQ(stopped.error().status, c.status);
        EXPECT_EQ(stopped.error().reason, c.reason);
        // The offset has not moved since the rewind, so the control is asked before the first read
        // and not after it.
        EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0) << "nothing read before the stop";
    }
}

TEST(OfficeRootLock, CreatesAPrivateLockAndRefusesForeignOnes) {
    OfficeTree tree;
    {
        // The inner block lets the lock go before the file is tampered with. The file itself stays
        // behind, which the chmod below relies on.
        auto lock = Service::acquireRootLock(tree.root(), testing::runningControl());
        ASSERT_TRUE(lock.ok()) << lock.error().reason;
        struct stat st {};
        ASSERT_EQ(::stat((tree.root() + "/.NativeOffice.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_size, 0);
    }
    const std::string lockPath = tree.root() + "/.NativeOffice.lock";
    testing::CountingControl counting;
    // Read access for the group is already too much, and the mode is refused, not repaired. The
    // mode is put back before the owner is changed, so each refusal has a single cause.
    ASSERT_EQ(::chmod(lockPath.c_str(), 0640), 0);
    auto grouped = Service::acquireRootLock(tree.root(), counting.control(100, NativeOfficeControlState::cancelled()));
    ASSERT_FALSE(grouped.ok());
    EXPECT_EQ(grouped.error().status, "inaccessible");
    EXPECT_EQ(grouped.error().reason, "Office ownership lock identity differs");
    EXPECT_EQ(counting.calls->load(), 0) << "refused without waiting";
    ASSERT_EQ(::chmod(lockPath.c_str(), 0600), 0);
    // Giving a file to another user needs root on Linux, so under an ordinary account the test
    // stops here.
    ASSERT_EQ(::chown(lockPath.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Service::acquireRootLock(tree.root(), testing::runningControl()).error().reason,
              "Office ownership lock identity differs");
    ::unlink(lockPath.c_str());
    ::symlink("/nonexistent", lockPath.c_str());
    // The link is not followed and its target not created. The reason differs from the one above
    // because the lock file could not be opened at all.
    EXPECT_EQ(Service::acquireRootLock(tree.root(), testing::runningControl()).error().reason,
              "Office ownership lock unavailable");
    ::unlink(lockPath.c_str());
    // The lock file is gone and nobody holds the lock, yet an expired deadline still refuses: the
    // control is asked even when there is nothing to wait for.
    auto expired = Service::acquireRootLock(tree.root(), [] { return NativeOfficeControlState::deadlineExpired(); });
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error().status, "timeout");
    EXPECT_EQ(expired.error().reason, "Office ownership deadline expired");
}

// A child holds the lock; the wait polls until its control stops, and
// succeeds once the child lets go.
TEST(OfficeRootLock, WaitsForAnotherProcess) {
    OfficeTree tree;
    testing::LockHolder holder(tree.root() + "/.NativeOffice.lock");
    testing::CountingControl counting;
    // The control answers "running" three times and stops on the fourth call, hence the four calls
    // counted below.
    auto stopped = Service::acquireRootLock(tree.root(), counting.control(3, NativeOfficeControlState::stopped()));
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().status, "resourceLimit");
    EXPECT_EQ(stopped.error().reason, "Office ownership wait stopped");
    EXPECT_EQ(counting.calls->load(), 4);
    // With no running answers at all, the first call already cancels. The reason names the way the
    // wait ended, so it differs from the stopped one.
    auto cancelled = Service::acquireRootLock(tree.root(), counting.control(0, NativeOfficeControlState::cancelled()));
    EXPECT_EQ(cancelled.error().reason, "Office ownership wait cancelled");

    holder.release();
    // Success here also shows that the two abandoned waits left nothing behind that blocks a later
    // one.
    EXPECT_TRUE(Service::acquireRootLock(tree.root(), testing::runningControl()).ok());
}

TEST(OfficePaths, StandardisedPaths) {
    // "." is dropped, ".." takes "b" away and the trailing slash goes. In the next line ".." at
    // the root stays at the root, and the double slash counts as one.
    EXPECT_EQ(standardizedPath("/a/./b/../c/"), "/a/c");
    EXPECT_EQ(standardizedPath("/../a//b"), "/a/b");
    // The parent of a top-level entry is "/", not an empty string.
    EXPECT_EQ(parentPath("/a"), "/");
    EXPECT_EQ(lastComponent("/a/b/"), "b");
}

}  // namespace
}  // namespace quillmere::production
