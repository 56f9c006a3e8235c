// A very large PDF in a whole scan: one file must never end the scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "paper_sizes.h"
#include "scan.h"
#include "support/pdf_writer.h"
#include "support/temp_dir.h"

namespace quillmere::testing {
namespace {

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

    std::map<std::string, scan::FileRecord> records;
    auto summary = scan::scan_in_process(dir.path() / "src", std::nullopt, dir.path(), options,
                                         [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                             records.emplace(r.relative_path, r);
                                             return {};
                                         });
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(summary->status, "complete") << ::testing::PrintToString(summary->warnings);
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
