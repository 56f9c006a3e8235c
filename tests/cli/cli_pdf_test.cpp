// PDFs whose page tree belies its declared count, in a scan run by the real
// executable: the scan ends complete and its saved document reads, reports,
// exports and recovers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "cli_runner.h"
#include "pdf/pdf.h"
#include "saved/saved.h"
#include "scan.h"
#include "support/pdf_writer.h"
#include "support/zip_writer.h"

namespace quillmere::cli {
namespace {

using namespace runner;

// One well-formed page below a root that declares 2^63-1 pages.
std::string declared_past_its_pages() {
    testing::PdfNode tree = testing::pdf_pages({testing::pdf_page()});
    tree.count = "9223372036854775807";
    return testing::pdf_document(tree);
}

class CliPdf : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        testing::ZipWriter zip;
        for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) zip.add(name, declared_past_its_pages());
        tmp_.write("src/lies.zip", zip.build());
        tmp_.write("src/plain.pdf", testing::pdf_simple(3, "[0 0 595 842]"));
    }

    // The saved records of `doc`, by relative path.
    std::map<std::string, json::Value> records(const std::string& doc) {
        const json::Value page = only_document(cli({"query", doc, "--limit", "100"}));
        std::map<std::string, json::Value> out;
        const json::Value* list = page.get("records");
        EXPECT_TRUE(list != nullptr && list->as_array() != nullptr);
        if (list == nullptr || list->as_array() == nullptr) return out;
        for (const json::Value& r : *list->as_array()) out.emplace(text_at(r, "relativePath"), r);
        return out;
    }

    void expect_counted_as_walked(const std::map<std::string, json::Value>& saved) {
        for (const char* member : {"lies.zip!/a.pdf", "lies.zip!/b.pdf", "lies.zip!/c.pdf"}) {
            SCOPED_TRACE(member);
            ASSERT_TRUE(saved.contains(member));
            const json::Value& r = saved.at(member);
            EXPECT_EQ(text_at(r, "status"), "provisional");
            EXPECT_EQ(json::to_string(*r.get("metrics")), R"({"paperSizes":{"Letter":1},"pdfPages":1})");
            EXPECT_EQ(json::to_string(*r.get("warnings")),
                      "[\"" + std::string(pdf::kCountDisagrees) + "1 page found)\"]");
        }
        ASSERT_TRUE(saved.contains("plain.pdf"));
        EXPECT_EQ(text_at(saved.at("plain.pdf"), "status"), "ok");
        EXPECT_EQ(saved.at("plain.pdf").get("metrics")->get("pdfPages")->as_u64(), 3u);
        EXPECT_EQ(text_at(saved.at("a.txt"), "status"), "ok");
    }
};

TEST_F(CliPdf, AScanOfPagesDeclaredPastTheFilesEndsCompleteAndItsDocumentReads) {
    const Ran scan = cli({"scan", "src", "--output", "s.quillmere"});
    ASSERT_EQ(scan.code, 0) << scan.err;
    const json::Value summary = parse_line(lines_of(scan.out).at(0));
    EXPECT_EQ(text_at(summary, "status"), "complete");
    EXPECT_EQ(json::to_string(*summary.get("paperSizes")), R"({"A4":3})");
    expect_counted_as_walked(records("s.quillmere"));

    const json::Value report = only_document(cli({"report", "s.quillmere"}));
    const json::Value* counted = report.get("report")->get("pageCounts")->get("counted");
    EXPECT_EQ(counted->get("pages")->as_u64(), 3u);
    only_document(cli({"types", "s.quillmere"}));
    EXPECT_EQ(cli({"export", "s.quillmere", "--output", "reports"}).code, 0);
}

// The same records in a document whose writer ended before it finished the
// scan: recovery rebuilds its totals from them.
TEST_F(CliPdf, AnInterruptedScanOfThemRecovers) {
    {
        auto w = saved::Writer::create(dir() / "cut.quillmere", dir());
        ASSERT_TRUE(w.ok()) << w.error().message;
        // Whatever the scan's end, what it stored stays for recovery.
        (void)scan::scan_in_process(dir() / "src", std::nullopt, dir(), scan::ScanOptions(),
                                    [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                        auto appended = w->append(r);
                                        EXPECT_TRUE(appended.ok()) << r.relative_path;
                                        return {};
                                    });
    }
    EXPECT_EQ(text_at(only_document(cli({"inspect", "cut.quillmere"})), "state"), "interrupted");

    const json::Value recovered = only_document(cli({"recover", "cut.quillmere", "--output", "rec.quillmere"}));
    EXPECT_TRUE(recovered.get("summary")->is_object());
    expect_counted_as_walked(records("rec.quillmere"));
    const json::Value report = only_document(cli({"report", "rec.quillmere"}));
    EXPECT_EQ(report.get("report")->get("pageCounts")->get("counted")->get("pages")->as_u64(), 3u);
}

// A PDF whose page walk needs more memory than a quarter of the scan's
// budget (each of its kids is the first object of an object stream that
// qpdf keeps whole once it is opened) ends its own walk, and the scan goes
// on: its declared count, which no walk checked, stands provisionally and
// adds nothing to the verified pages.
TEST_F(CliPdf, APdfPastItsShareOfTheMemoryBudgetEndsItselfNotTheScan) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime replaces operator new, which keeps what a PDF holds";
#endif
    tmp_.write("heavy/heavy.pdf", testing::pdf_heavy_kids(200, "500000", 500000));
    tmp_.write("heavy/plain.pdf", testing::pdf_simple(3, "[0 0 595 842]"));
    const Ran scan = cli({"scan", "heavy", "--output", "h.quillmere", "--memory-mib", "192"});
    ASSERT_EQ(scan.code, 0) << scan.err;
    const json::Value summary = parse_line(lines_of(scan.out).at(0));
    EXPECT_EQ(text_at(summary, "status"), "complete");
    EXPECT_EQ(summary.get("verifiedPdfPages")->as_u64(), 3u);
    const std::map<std::string, json::Value> saved = records("h.quillmere");
    ASSERT_TRUE(saved.contains("heavy.pdf"));
    const json::Value& heavy = saved.at("heavy.pdf");
    EXPECT_EQ(text_at(heavy, "status"), "provisional");
    EXPECT_EQ(json::to_string(*heavy.get("metrics")),
              R"({"paperSizes":{"Size unavailable":500000},"pdfPages":500000})");
    EXPECT_EQ(json::to_string(*heavy.get("warnings")),
              "[\"" + std::string(pdf::kWalkMemoryLimit) + "48 MiB after 0 pages\"]");
}

}  // namespace
}  // namespace quillmere::cli
