// PDFs in a whole scan: one file must never end the scan, nor a figure it declares.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "paper_sizes.h"
#include "pdf/pdf.h"
#include "scan.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace quillmere::testing {
namespace {

// The records of an in-process scan of `root`, by relative path.
std::map<std::string, scan::FileRecord> scanned(const std::filesystem::path& root, const std::filesystem::path& work,
                                                scan::ScanOptions options, scan::ScanSummary* summary_out = nullptr) {
    std::map<std::string, scan::FileRecord> records;
    auto summary = scan::scan_in_process(root, std::nullopt, work, options,
                                         [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                             records.emplace(r.relative_path, r);
                                             return {};
                                         });
    EXPECT_TRUE(summary.ok()) << summary.error().message;
    if (summary.ok()) {
        EXPECT_EQ(summary->status, scan::ScanStatus::Complete) << ::testing::PrintToString(summary->warnings);
        if (summary_out != nullptr) *summary_out = std::move(summary).value();
    }
    return records;
}

// Three small PDFs that declare 2^63-1 pages each, in one ZIP: the scan's
// sums hold, as every page figure is one the file can hold.
TEST(PdfScan, PagesDeclaredPastWhatTheFilesHoldLeaveTheScanWhole) {
    TempDir dir;
    PdfNode lie = pdf_pages({pdf_page()});
    lie.count = "9223372036854775807";
    const std::string liar = pdf_document(lie);
    ZipWriter zip;
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) zip.add(name, liar);
    dir.write("src/lies.zip", zip.build());
    dir.write("src/plain.pdf", pdf_simple(3, "[0 0 595 842]"));

    scan::ScanSummary summary;
    auto records = scanned(dir.path() / "src", dir.path(), {}, &summary);
    for (const char* member : {"lies.zip!/a.pdf", "lies.zip!/b.pdf", "lies.zip!/c.pdf"}) {
        SCOPED_TRACE(member);
        ASSERT_TRUE(records.contains(member));
        const scan::FileRecord& r = records.at(member);
        EXPECT_EQ(r.status, scan::Status::Provisional);
        ASSERT_TRUE(r.metrics && r.metrics->paper_sizes);
        EXPECT_EQ(r.metrics->pdf_pages, 1u);
        EXPECT_EQ(r.metrics->paper_sizes->counts(), (paper_sizes::PaperSizes::Map{{"Letter", 1}}));
        EXPECT_EQ(r.warnings, std::vector<std::string>{std::string(pdf::kCountDisagrees) + "1 page found)"});
    }
    EXPECT_EQ(records.at("plain.pdf").status, scan::Status::Ok);
    EXPECT_EQ(records.at("plain.pdf").metrics->pdf_pages, 3u);
    EXPECT_EQ(summary.verified_pdf_pages, 3u);
    EXPECT_EQ(summary.paper_sizes.counts(), (paper_sizes::PaperSizes::Map{{"A4", 3}}));
}

// qpdf names the input in its warnings about objects; a record's reasons
// never name a folder of the machine that read the file, nor the place an
// archive member was read from.
TEST(PdfScan, QpdfWarningsNameNoPath) {
    TempDir dir;
    // A page whose entry refers to an object number past INT_MAX.
    const std::string pdf = pdf_document(pdf_pages({pdf_page("/MediaBox [0 0 612 792] /Thumb 2147483648 0 R")}));
    ZipWriter zip;
    zip.add("inner/far.pdf", pdf);
    dir.write("src/deep/far.pdf", pdf);
    dir.write("src/deep/far.zip", zip.build());

    auto records = scanned(dir.path() / "src", dir.path(), {});
    ASSERT_TRUE(records.contains("deep/far.pdf"));
    ASSERT_TRUE(records.contains("deep/far.zip!/inner/far.pdf"));
    const scan::FileRecord& top = records.at("deep/far.pdf");
    const scan::FileRecord& member = records.at("deep/far.zip!/inner/far.pdf");
    ASSERT_EQ(top.warnings.size(), 1u);
    EXPECT_EQ(top.warnings[0].rfind("object 3 0 at offset ", 0), 0u) << top.warnings[0];
    EXPECT_NE(top.warnings[0].find("INT_MAX"), std::string::npos) << top.warnings[0];
    for (const std::string& text : {dir.path().string(), std::string("far"), std::string("/")}) {
        EXPECT_EQ(top.warnings[0].find(text), std::string::npos) << top.warnings[0];
    }
    EXPECT_EQ(member.warnings, top.warnings);
    EXPECT_EQ(member.status, top.status);
    EXPECT_EQ(member.metrics->pdf_pages, 1u);
}

// Page trees that name fewer or other pages than they declare, name a
// subtree more than once, or hold pages and kids of the wrong type, alone
// and in a ZIP: each file gets the pages its tree holds, or none, never
// plainly a figure no walk checked, and the scan stays whole.
TEST(PdfScan, TreesThatBelieTheirCountLeaveTheScanWhole) {
    TempDir dir;
    auto entries = [](std::size_t n) { return PdfBuildOptions{.xref = PdfXref::Stream, .xref_stream_listed_objects = n}; };
    const std::string found(pdf::kCountDisagrees);
    const std::string passed_over(pdf::kKidsPassedOver);
    PdfNode untyped = pdf_page();
    untyped.omit_type = true;
    // No page declared, over kids that are absent objects.
    PdfWriter absent_kids;
    absent_kids.add("<< /Type /Catalog /Pages 2 0 R >>");
    absent_kids.add("<< /Type /Pages /Kids [9 0 R 9 0 R] /Count 0 >>");
    struct Shape {
        const char* name;
        std::string bytes;
        scan::Status status;
        std::optional<std::uint64_t> pages;
        std::vector<std::string> warnings;
    };
    const std::vector<Shape> shapes = {
        {"no-kids.pdf", pdf_without_kids("100000", entries(100005)), scan::Status::Damaged, std::nullopt,
         {found + "0 pages found)"}},
        {"absent.pdf", pdf_absent_kids("3"), scan::Status::Provisional, 1, {found + "1 page found)\n" + passed_over}},
        {"untyped.pdf", pdf_untyped_kid("500000", entries(500005)), scan::Status::Provisional, 1,
         {found + "1 page found)\n" + passed_over}},
        {"named.pdf", pdf_page_named(100000, "100000"), scan::Status::Provisional, 100000,
         {std::string(pdf::kPageRepeated)}},
        {"chain.pdf", pdf_chain(10000, "9000"), scan::Status::Provisional, 9000,
         {std::string(pdf::kPageTreeTooDeep) + "128 levels"}},
        {"node-named.pdf", pdf_node_named(499, 10, "4990"), scan::Status::Provisional, 4990,
         {std::string(pdf::kPageRepeated)}},
        {"kids-shared.pdf", pdf_kids_shared(499, 10, "4990"), scan::Status::Provisional, 4990,
         {std::string(pdf::kPageRepeated)}},
        {"untyped-pages.pdf", pdf_document(pdf_pages({untyped, untyped})), scan::Status::Provisional, 2,
         {std::string(pdf::kPageMistyped)}},
        {"absent-kids.pdf", absent_kids.build(1), scan::Status::Provisional, 0, {passed_over}},
    };
    ZipWriter zip;
    for (const Shape& shape : shapes) {
        dir.write(std::string("src/") + shape.name, shape.bytes);
        zip.add(shape.name, shape.bytes);
    }
    dir.write("src/shapes.zip", zip.build());
    dir.write("src/plain.pdf", pdf_simple(3, "[0 0 595 842]"));

    scan::ScanSummary summary;
    auto records = scanned(dir.path() / "src", dir.path(), {}, &summary);
    for (const Shape& shape : shapes) {
        for (const std::string& path : {std::string(shape.name), "shapes.zip!/" + std::string(shape.name)}) {
            SCOPED_TRACE(path);
            ASSERT_TRUE(records.contains(path));
            const scan::FileRecord& r = records.at(path);
            EXPECT_EQ(r.status, shape.status);
            EXPECT_EQ(r.metrics ? r.metrics->pdf_pages : std::nullopt, shape.pages);
            EXPECT_EQ(r.warnings, shape.warnings);
        }
    }
    ASSERT_TRUE(records.contains("plain.pdf"));
    EXPECT_EQ(records.at("plain.pdf").status, scan::Status::Ok);
    // Only the plain file's pages are counted.
    EXPECT_EQ(summary.verified_pdf_pages, 3u);
    EXPECT_EQ(summary.paper_sizes.counts(), (paper_sizes::PaperSizes::Map{{"A4", 3}}));
}

TEST(PdfScan, APlainTreeOfAQuarterMillionPagesEndsInACompleteScan) {
    TempDir dir;
    constexpr std::uint64_t kPages = 250000;
    dir.write("src/small.pdf", pdf_simple(3, "[0 0 595 842]"));
    dir.write("src/note.txt", "one line\n");
    scan::ScanOptions options;
#if defined(__SANITIZE_ADDRESS__)
    // Pages that inherit their box parse at half the cost, which counts under
    // the sanitizer; its quarantine keeps freed memory far beyond what the
    // walk holds, so the budget is tested in the ordinary build.
    const bool inherit = true;
    options.memory_budget_bytes = 4 * scan::kDefaultMemoryBudget;
#else
    // Each page with its own box, as in the files that used to end scans.
    const bool inherit = false;
#endif
    ASSERT_TRUE(write_pdf_flat(dir.path() / "src/huge.pdf", kPages, "[0 0 612 792]", inherit));

    scan::ScanSummary summary_value;
    const scan::ScanSummary* summary = &summary_value;
    std::map<std::string, scan::FileRecord> records = scanned(dir.path() / "src", dir.path(), options, &summary_value);
    EXPECT_TRUE(summary->warnings.empty()) << ::testing::PrintToString(summary->warnings);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(summary->verified_pdf_pages, kPages + 3);

    const scan::FileRecord& huge = records.at("huge.pdf");
    EXPECT_EQ(huge.status, scan::Status::Ok) << ::testing::PrintToString(huge.warnings);
    EXPECT_TRUE(huge.warnings.empty()) << ::testing::PrintToString(huge.warnings);
    ASSERT_TRUE(huge.metrics && huge.metrics->paper_sizes);
    EXPECT_EQ(huge.metrics->pdf_pages, kPages);
    // Every page walked: none left without a size.
    EXPECT_EQ(huge.metrics->paper_sizes->counts(),
              (paper_sizes::PaperSizes::Map{{paper_sizes::PaperSizes::label(612, 792), kPages}}));
    EXPECT_EQ(records.at("small.pdf").metrics->pdf_pages, 3u);
    EXPECT_EQ(records.at("note.txt").status, scan::Status::Ok);
}

}  // namespace
}  // namespace quillmere::testing
