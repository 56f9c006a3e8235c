// The demo's sample folder as its user sees it: the scan's count of every
// Office sample, the same count where LibreOffice prints the sample, and
// the folder exactly as scripts/make_samples.py writes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "office.h"
#include "presentation.h"
#include "scan.h"
#include "support/installed.h"
#include "support/office_tree.h"
#include "support/temp_dir.h"
#include "xlsx/counting.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const fs::path kSamples = fs::path(QUILLMERE_SOURCE_DIR) / "samples";

// Every Office document of the folder, with what the scan reports for it.
struct OfficeSample {
    const char* path;
    std::uint64_t pages;
    const char* method;
};
const OfficeSample kOfficeSamples[] = {
    {"letters/finding-aid.odt", 1, "office-text-layout"},
    {"letters/receipt.rtf", 1, "office-text-layout"},
    {"letters/transfer-letter.docx", 1, "office-text-layout"},
    {"presentations/briefing.pptx", 3, "presentation-slots"},  // four slides, one of them hidden
    {"presentations/review.odp", 2, "presentation-slots"},     // three slides, one of them hidden
    {"tables/inventory.xlsx", 1, "spreadsheet-cell-layout"},
    {"tables/shelves.ods", 1, "ods-cell-geometry"},
};

bool is_office(std::string_view name) {
    return office::supports(name) || xlsx::supports(name) || presentation::supports(name);
}

// The scan's records of the folder with default options, by path (an
// archive member's path is its archive's, then its entries, joined by "/").
std::map<std::string, scan::FileRecord> scan_samples() {
    TempDir scratch;
    std::map<std::string, scan::FileRecord> records;
    auto summary = scan::scan_in_process(kSamples, std::nullopt, scratch.path(), scan::ScanOptions{},
                                         [&](const scan::FileRecord& r) -> Result<void, scan::Error> {
                                             std::string key = r.relative_path;
                                             if (r.archive) {
                                                 for (const auto& entry : r.archive->entries) key += "/" + entry;
                                             }
                                             records.emplace(key, r);
                                             return {};
                                         });
    EXPECT_TRUE(summary.ok()) << summary.error().message;
    return records;
}

TEST(Samples, TheScanCountsEveryOfficeSample) {
    const auto records = scan_samples();
    std::set<std::string> listed;
    for (const auto& sample : kOfficeSamples) {
        SCOPED_TRACE(sample.path);
        listed.insert(sample.path);
        auto found = records.find(sample.path);
        ASSERT_NE(found, records.end());
        const scan::FileRecord& record = found->second;
        EXPECT_EQ(record.status, scan::Status::Ok) << ::testing::PrintToString(record.warnings);
        ASSERT_TRUE(record.page_count.has_value());
        EXPECT_EQ(record.page_count->pages, sample.pages);
        EXPECT_EQ(record.page_count->method, sample.method);
    }
    // A new Office sample, in an archive or not, is checked here too.
    for (const auto& [path, record] : records) {
        if (record.is_file() && is_office(record.leaf())) {
            EXPECT_TRUE(listed.count(path)) << path << " is not listed";
        }
    }
}

// Runs only where LibreOffice is installed (it is kept out of CI).
TEST(Samples, LibreOfficePrintsThePagesTheScanCounts) {
    if (testing::runCommand("command -v soffice >/dev/null 2>&1").status != 0) {
        GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    }
    ASSERT_TRUE(testing::installed("qpdf", "qpdf"));
    const auto records = scan_samples();
    TempDir dir;
    // One conversion for all, in a profile of its own; each PDF takes its sample's stem.
    std::string files;
    std::set<std::string> stems;
    for (const auto& sample : kOfficeSamples) {
        files += " " + testing::shellQuote((kSamples / sample.path).string());
        ASSERT_TRUE(stems.insert(fs::path(sample.path).stem().string()).second) << sample.path;
    }
    const std::string profile = "-env:UserInstallation=file://" + (dir.path() / "profile").string();
    auto run = testing::runCommand("cd " + testing::shellQuote(dir.path().string()) + " && timeout 300 soffice " +
                                   testing::shellQuote(profile) + " --headless --norestore --convert-to pdf --outdir " +
                                   testing::shellQuote((dir.path() / "pdf").string()) + files + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    for (const auto& sample : kOfficeSamples) {
        SCOPED_TRACE(sample.path);
        const fs::path pdf = dir.path() / "pdf" / (fs::path(sample.path).stem().string() + ".pdf");
        ASSERT_TRUE(fs::exists(pdf)) << run.out;
        auto printed = testing::runCommand("qpdf --show-npages " + testing::shellQuote(pdf.string()));
        ASSERT_EQ(printed.status, 0) << printed.out;
        auto found = records.find(sample.path);
        ASSERT_NE(found, records.end());
        ASSERT_TRUE(found->second.page_count.has_value());
        EXPECT_EQ(std::stoull(printed.out), found->second.page_count->pages);
    }
}

// The committed folder is the script's output, byte for byte.
TEST(Samples, TheScriptWritesTheCommittedFolder) {
    ASSERT_TRUE(testing::installed(testing::kPython, "python3"));
    TempDir dir;
    const fs::path made = dir.path() / "samples";
    auto run = testing::runCommand(std::string(testing::kPython) + " " +
                                   testing::shellQuote(QUILLMERE_SOURCE_DIR "/scripts/make_samples.py") + " " +
                                   testing::shellQuote(made.string()) + " 2>&1");
    ASSERT_EQ(run.status, 0) << run.out;
    const auto files_of = [](const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), root).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto names = files_of(made);
    ASSERT_EQ(files_of(kSamples), names);
    for (const auto& name : names) {
        EXPECT_TRUE(testing::contentOf((kSamples / name).string()) == testing::contentOf((made / name).string()))
            << name << " differs from what scripts/make_samples.py writes";
    }
}

}  // namespace
}  // namespace quillmere
