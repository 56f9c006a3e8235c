// PDFs of many pages, each page of a size of its own, scanned by the real
// executable: every file keeps its page count under a bounded paper-size
// breakdown, the scan completes within its memory budget and every read
// command answers on what it saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "paper_sizes.h"

#include "cli_runner.h"
#include "support/pdf_writer.h"

namespace quillmere::cli {
namespace {

using namespace runner;
using paper_sizes::PaperSizes;

constexpr int kFiles = 6;
constexpr int kPages = 165000;
constexpr std::size_t kRecordBound = 4194304;

// `kPages` pages, no two of them, nor of another file's, of the same size.
std::string pdf_of_sizes(int file) {
    std::vector<testing::PdfNode> pages;
    pages.reserve(kPages);
    for (int i = 0; i < kPages; ++i) {
        pages.push_back(testing::pdf_page("/MediaBox [0 0 " + std::to_string(300 + i % 500) + " " +
                                          std::to_string(800 + 400 * file + i / 500) + "]"));
    }
    return testing::pdf_document(testing::pdf_pages(std::move(pages)));
}

// A breakdown's pages; every label one the bound keeps.
std::uint64_t bounded_pages(const json::Value& sizes) {
    auto read = PaperSizes::from_json_value(sizes);
    EXPECT_TRUE(read.ok());
    if (!read.ok()) return 0;
    std::uint64_t pages = 0;
    for (const auto& [label, count] : read->counts()) {
        EXPECT_TRUE(PaperSizes::kept(label)) << label;
        pages += count;
    }
    EXPECT_TRUE(read->folded());
    return pages;
}

class CliPaperSizes : public CliTest {};

TEST_F(CliPaperSizes, FilesOfManySizesScanCompleteAndEveryCommandReadsTheResult) {
    for (int f = 0; f < kFiles; ++f) tmp_.write("pdfs/sizes" + std::to_string(f) + ".pdf", pdf_of_sizes(f));

    // A per-file deadline of a day, which no loaded machine reaches: each
    // file takes seconds at rest.
    std::vector<std::string> scan = {"scan", "pdfs", "--output", "out", "--timeout-ms", "86400000"};
#if defined(__SANITIZE_ADDRESS__)
    // Room beyond the default budget for the sanitizer's own memory.
    scan.insert(scan.end(), {"--memory-mib", "4096"});
#endif
    const Ran scanned = cli(scan);
    ASSERT_EQ(scanned.code, 0) << scanned.err << scanned.out.substr(0, 2000);
    const json::Value summary = parse_line(lines_of(scanned.out).back());
    EXPECT_EQ(text_at(summary, "status"), "complete");
    EXPECT_EQ(summary.get("verifiedPdfPages")->as_u64(), std::uint64_t{kFiles} * kPages);
    EXPECT_EQ(bounded_pages(*summary.get("paperSizes")), std::uint64_t{kFiles} * kPages);
    EXPECT_EQ(json::to_string(*summary.get("warnings")),
              json::to_string(json::Value::Array{json::Value(paper_sizes::kOtherSizesFolded)}));
    EXPECT_EQ(json::to_string(*summary.get("outcomes")), R"({"ok":6})");

    // Each record: its pages counted, its breakdown folded and said so, well
    // under the record bound.
    int records = 0;
    for (const std::string& line : lines_of(read_file(dir() / "out/results.jsonl"))) {
        const json::Value r = parse_line(line);
        if (text_at(r, "recordType") != "file") continue;
        SCOPED_TRACE(text_at(r, "relativePath"));
        ++records;
        EXPECT_LT(line.size(), kRecordBound / 64);
        EXPECT_EQ(text_at(r, "status"), "ok");
        EXPECT_EQ(r.get("metrics")->get("pdfPages")->as_u64(), std::uint64_t{kPages});
        EXPECT_EQ(r.get("pageCount")->get("pages")->as_u64(), std::uint64_t{kPages});
        EXPECT_EQ(bounded_pages(*r.get("metrics")->get("paperSizes")), std::uint64_t{kPages});
        EXPECT_EQ(json::to_string(*r.get("warnings")),
                  json::to_string(json::Value::Array{json::Value(paper_sizes::kOtherSizesFolded)}));
    }
    EXPECT_EQ(records, kFiles);

    const std::string doc = "out/scan.quillmere";
    const json::Value info = only_document(cli({"inspect", doc}));
    EXPECT_EQ(*info.get("summary")->get("paperSizes"), *summary.get("paperSizes"));
    const json::Value report = only_document(cli({"report", doc}));
    EXPECT_EQ(*report.get("report")->get("paperSizes"), *summary.get("paperSizes"));
    const json::Value query = only_document(cli({"query", doc, "--limit", "10"}));
    EXPECT_EQ(query.get("total")->as_u64(), std::uint64_t{kFiles});
    const json::Value folders = only_document(cli({"folders", doc}));
    EXPECT_EQ(folders.get("total")->as_u64(), 0u);
    const json::Value types = only_document(cli({"types", doc}));
    EXPECT_EQ(types.get("total")->as_u64(), 1u);

    // The summary rebuilt from the exported records is the one the scan wrote.
    const json::Value imported = only_document(cli({"import", "out/results.jsonl", "--output", "imported.quillmere"}));
    EXPECT_EQ(text_at(imported, "state"), "completed");
    EXPECT_EQ(*imported.get("summary")->get("paperSizes"), *summary.get("paperSizes"));
    EXPECT_EQ(*imported.get("summary")->get("warnings"), *summary.get("warnings"));
    EXPECT_EQ(only_document(cli({"query", "imported.quillmere", "--limit", "1"})).get("total")->as_u64(),
              std::uint64_t{kFiles});
}

}  // namespace
}  // namespace quillmere::cli
