// Files that cost thousands of times their size to read, as many at once as
// the concurrency allows, scanned by the shipping executable (a worker child
// runs the scan) at the default memory budget. Each file's working memory is
// planned against the budget before its reader starts: the files wait for
// their turn instead of passing the budget together, and every record is ok.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli/cli_runner.h"
#include "scan_options.h"
#include "support/image_writer.h"
#include "support/office_writer.h"
#include "support/temp_dir.h"

namespace quillmere::scan {
namespace {

namespace fs = std::filesystem;
namespace runner = quillmere::cli::runner;
namespace image = quillmere::testing::image;

constexpr int kFiles = 16;
// One paragraph under the 16 MiB body-text limit.
constexpr std::size_t kLetters = 16000000;

struct Kind {
    const char* extension;
    std::string bytes;
};

// A 4096 x 4096 RGBA image of zeros: its decoded size is exactly the
// 64 MiB decoded-image limit.
image::TiffPage tiff_page() {
    image::TiffPage page;
    page.width = 4096;
    page.height = 4096;
    page.samples = 4;
    page.deflate = true;
    return page;
}

std::vector<Kind> kinds() {
    const std::string letters(kLetters, 'a');
    return {
        {"png", image::png({.width = 4096, .height = 4096, .color = image::PngColor::Rgba})},
        {"tif", image::tiff({.pages = {tiff_page()}})},
        {"odt", testing::odt("<text:p>" + letters + "</text:p>")},
        {"docx", testing::docx({.body = "<w:p><w:r><w:t>" + letters + "</w:t></w:r></w:p>"})},
    };
}

TEST(ScanMemory, LargeImagesAndLongBodiesAtFullConcurrencyKeepWithinTheDefaultBudget) {
#if defined(__SANITIZE_ADDRESS__)
    // Here the allocator is the sanitizer's: what the readers free waits in
    // its quarantine, so the resident size never shows what is in use. The
    // optimised build runs this.
    GTEST_SKIP() << "resident memory under AddressSanitizer does not measure what the allocator gives back";
#endif
    ASSERT_TRUE(fs::is_regular_file(runner::exe())) << runner::exe() << " is missing: build quillmere-apple-shared-qa";
    quillmere::testing::TempDir tmp;
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.extension);
        EXPECT_LT(kind.bytes.size(), 128u * 1024) << "a small file";
        const std::string src = std::string("src-") + kind.extension;
        for (int i = 0; i < kFiles; ++i) tmp.write(src + "/f" + std::to_string(i) + "." + kind.extension, kind.bytes);
        runner::Launch l;
        l.cwd = tmp.path();
        // A file's time runs only once it is let in; no file comes near an hour.
        l.args = {"--cli", "scan", src, "--output", std::string("out-") + kind.extension, "--concurrency", "16",
                  "--timeout-ms", "3600000"};
        const runner::Ran ran = runner::run_exe(l);
        EXPECT_EQ(ran.code, 0) << ran.err << ran.out.substr(0, 2000);
        const auto lines = runner::lines_of(ran.out);
        ASSERT_FALSE(lines.empty()) << ran.err;
        const json::Value summary = runner::parse_line(lines.back());
        EXPECT_EQ(runner::text_at(summary, "status"), "complete");
        const json::Value* outcomes = summary.get("outcomes");
        ASSERT_NE(outcomes, nullptr);
        EXPECT_EQ(json::to_string(*outcomes), R"({"ok":16})");
        const json::Value* warnings = summary.get("warnings");
        ASSERT_NE(warnings, nullptr);
        EXPECT_EQ(json::to_string(*warnings), "[]");
        const json::Value* peak = summary.get("sampledPeakMemoryBytes");
        ASSERT_NE(peak, nullptr);
        EXPECT_LE(peak->as_u64(), kDefaultMemoryBudget);
    }
}

}  // namespace
}  // namespace quillmere::scan
