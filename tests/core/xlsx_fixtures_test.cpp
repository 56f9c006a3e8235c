// Workbooks made by other programs (LibreOffice, openpyxl): their inventory
// and pages pinned, their populated and formula cells compared with
// openpyxl's reading, and one scan of them whose records the saved-scan
// rules accept.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "saved/validation.h"
#include "scan.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/counting.h"

namespace quillmere::xlsx {
namespace {

namespace fs = std::filesystem;
using scan::Status;

// Fixtures are read in place and only by name; the tests that need to add files work in a
// temporary directory instead.
const fs::path kFixtures = fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/office";

// Each call builds a new control, so no count shares one with an earlier count.
control::WorkControl fresh() { return testing::without_deadline(control::ScanControl("fixtures")); }

// Both profiles default to `{}`, so `count(file)` is the baseline and a test passes only the
// profile it wants to vary.
readers::SheetCounts count(const std::string& file, const pages::SpreadsheetProfile& print = {},
                           const pages::SpreadsheetCountingProfile& counting = {}) {
    return counting::count_with_counting_profile(kFixtures / file, fresh(), print, counting);
}

// Changes one flag from the default profile, so any difference from a default count of the same
// workbook comes from `saved_print_layout` alone.
pages::SpreadsheetProfile saved_layout() {
    pages::SpreadsheetProfile p;
    p.saved_print_layout = true;
    return p;
}

// One expected worksheet, filled by position: {"Data", "visible", 20, 6, 5, 4} means 20 populated
// cells in 6 rows, 5 of the cells formulas and 4 hidden. Reordering the numeric fields would still
// compile and silently change what every test expects.
struct Sheet {
    std::string name;
    std::string visibility;
    std::uint64_t cells, rows, formulas, hidden;
};

// Compares sheets by position, so the expected list must follow the order of `m.sheets`. The size
// check comes first because the loop indexes both vectors with one counter. A failed ASSERT
// returns from this helper only; the calling test carries on.
void expect_sheets(const XlsxMetrics& m, const std::vector<Sheet>& sheets) {
    ASSERT_EQ(m.sheets.size(), sheets.size());
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        const Sheet& s = sheets[i];
        const SheetMetrics& got = m.sheets[i];
        // Comparing the whole tuple puts all six values into one failure message. Both ties must
        // list their fields in the same order.
        EXPECT_EQ(std::tie(got.name, got.visibility, got.populated_cells, got.populated_rows, got.formula_cells,
                           got.hidden_populated_cells),
                  std::tie(s.name, s.visibility, s.cells, s.rows, s.formulas, s.hidden));
    }
}

TEST(XlsxFixtures, HiddenSheetsAndAChartsheet) {
    auto out = count("sheets.xlsx");
    ASSERT_TRUE(out.metrics) << out.outcome.messages[0];
    // Populated cells on a hidden sheet all count as hidden (2 of 2, 1 of 1), while a visible
    // sheet can still hold some, here 4 of 20. Hidden cells stay in the populated total.
    expect_sheets(*out.metrics, {{"Data", "visible", 20, 6, 5, 4},
                                 {"Hidden", "hidden", 2, 2, 1, 2},
                                 {"Very Hidden", "veryHidden", 1, 1, 0, 1}});
    // The chart sheet is reported apart from the three worksheets above. The extra parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(out.metrics->chartsheets, (std::vector<Chartsheet>{{"Chart", "visible"}}));
    // A visible chart sheet leaves Standard pages unavailable.
    EXPECT_EQ(out.outcome.status, Status::Ok);
    // Missing pages are not a failure: the status stays Ok and the reason is given in a message.
    EXPECT_FALSE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.messages,
              std::vector<std::string>{"Spreadsheet pages unavailable: Chartsheet printable pages are unavailable; "
                                       "Chart sheets have no populated grid bounds"});
    // Counting tabs needs no grid bounds, so the workbook refused above now gets a number: Data
    // and Chart make 2, and the two hidden sheets are left out.
    auto tabs = count("sheets.xlsx", {},
                      pages::SpreadsheetCountingProfile::one_page_per_tab(1, office_render::SheetSelection::visible()));
    ASSERT_TRUE(tabs.outcome.page_count);
    EXPECT_EQ(tabs.outcome.page_count->pages, 2u);
}

TEST(XlsxFixtures, PrintAreasFitToPageMergesAndWidths) {
    auto standard = count("print.xlsx");
    ASSERT_TRUE(standard.outcome.page_count) << standard.outcome.messages[0];
    expect_sheets(*standard.metrics, {{"Fit", "visible", 800, 40, 0, 0}, {"Area", "visible", 200, 100, 0, 0}});
    const pages::PageCount& s = *standard.outcome.page_count;
    EXPECT_EQ(s.method_version, "quillmere-spreadsheet/1");
    // Fit: 20 columns of 48 pt, 9 to a page: 3. Area: bounds A1:L100 widened by
    // the merge L100:P104, column B 40 characters (280 px), row 10 of 60 pt: 3 × 3.
    EXPECT_EQ(s.pages, 3u + 9u);
    // `at(1)` is the second sheet, Area. Columns and rows are numbered from 1, so column P is 16.
    // The merge carries the bounds to row 104 although only 100 rows are populated.
    const json::Value& area = *s.supporting.get("sheets")->at(1)->get("areas")->at(0);
    EXPECT_EQ(*area.get("rightColumn")->as_u64(), 16u);
    EXPECT_EQ(*area.get("lastRow")->as_u64(), 104u);

    auto saved = count("print.xlsx", saved_layout());
    ASSERT_TRUE(saved.outcome.page_count) << saved.outcome.messages[0];
    const pages::PageCount& p = *saved.outcome.page_count;
    EXPECT_EQ(p.method_version, "quillmere-spreadsheet/2");
    // Fit: landscape A4 fitted to one page across, two down; Area: the print
    // area A1:F50 on one page across, two down.
    EXPECT_EQ(p.pages, 2u + 2u);
    const json::Value& fit = *p.supporting.get("sheets")->at(0);
    // The long side of A4, 842 pt, lies across the page, which shows that the landscape setting
    // was applied.
    EXPECT_EQ(*fit.get("paperWidthPoints")->as_f64(), 842.0);
    const json::Value& fitted = *fit.get("areas")->at(0);
    EXPECT_EQ(*fitted.get("horizontalPages")->as_u64(), 1u);
    // Twenty columns of 48 pt come to 960 pt, more than the 842 pt sheet is wide, so fitting one
    // page across has to shrink them.
    EXPECT_LT(*fitted.get("scalePercent")->as_f64(), 100.0);
    const json::Value& printed = *p.supporting.get("sheets")->at(1)->get("areas")->at(0);
    // Column F is 6. The print area replaces the populated bounds, so the merge that reached P104
    // in the default count no longer matters.
    EXPECT_EQ(*printed.get("rightColumn")->as_u64(), 6u);
    EXPECT_EQ(*printed.get("lastRow")->as_u64(), 50u);
}

TEST(XlsxFixtures, LibreOfficeWorkbook) {
    auto out = count("smoke.xlsx");
    ASSERT_TRUE(out.outcome.page_count) << out.outcome.messages[0];
    expect_sheets(*out.metrics, {{"smoke", "visible", 12, 4, 3, 0}});
    EXPECT_EQ(out.outcome.page_count->pages, 1u);
}

// Populated and formula cells per worksheet as openpyxl reads them.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> openpyxl_counts(const fs::path& file) {
    // `data_only=False` keeps formulas as formulas; with cached values no cell would have type
    // 'f'. Cells holding None or an empty string are skipped, so formatting alone does not count
    // as populated. `wb.worksheets` leaves out chart sheets, which matches `XlsxMetrics::sheets`.
    const std::string script =
        "import sys, openpyxl\n"
        "wb = openpyxl.load_workbook(sys.argv[1], read_only=True, data_only=False)\n"
        "for ws in wb.worksheets:\n"
        "    cells = formulas = 0\n"
        "    for row in ws.iter_rows():\n"
        "        for c in row:\n"
        "            if c.value is None or c.value == '':\n"
        "                continue\n"
        "            cells += 1\n"
        "            formulas += c.data_type == 'f'\n"
        "    print(ws.title + '\\t' + str(cells) + '\\t' + str(formulas))\n";
    testing::TempDir dir;
    const fs::path program = dir.write("count.py", script);
    const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", program.string(), file.string());
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // An empty map makes the callers' comparisons fail, so a pipe that cannot be opened does not
    // pass unnoticed.
    if (pipe == nullptr) return out;
    std::string text;
    char buffer[4096];
    // Reads to the end before `pclose`; closing earlier could cut the script off while it is still
    // writing.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a map.
    EXPECT_EQ(::pclose(pipe), 0) << "python3-openpyxl is needed for this check";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // For "Data\t20\t5", a is 4 and b is 7: the name is the first 4 characters, the cells are
        // the 2 characters from 5, and the formulas start at 8.
        const auto a = line.find('\t');
        const auto b = line.rfind('\t');
        out[line.substr(0, a)] = {std::stoull(line.substr(a + 1, b - a - 1)), std::stoull(line.substr(b + 1))};
    }
    return out;
}

TEST(XlsxFixtures, CellsAgreeWithOpenpyxl) {
    for (const char* file : {"smoke.xlsx", "sheets.xlsx", "print.xlsx"}) {
        const auto expected = openpyxl_counts(kFixtures / file);
        auto read = count_controlled(kFixtures / file, fresh());
        ASSERT_TRUE(read.metrics) << file;
        // Equal sizes, together with the name lookup below, mean that neither reader saw a sheet
        // the other missed.
        ASSERT_EQ(expected.size(), read.metrics->sheets.size()) << file;
        for (const SheetMetrics& s : read.metrics->sheets) {
            ASSERT_TRUE(expected.contains(s.name)) << file << " " << s.name;
            EXPECT_EQ(expected.at(s.name), std::pair(s.populated_cells, s.formula_cells)) << file << " " << s.name;
        }
    }
}

// openpyxl in its ISO-date mode writes a time of day as a date cell holding
// the time alone; the workbook is made here by Debian's openpyxl itself.
TEST(XlsxFixtures, OpenpyxlTimeOfDayCells) {
    testing::TempDir dir;
    const fs::path book = dir.path() / "times.xlsx";
    // The script checks its own output: if openpyxl stored the time in some other form, its assert
    // would exit with an error and the test would stop, rather than pass on a workbook without the
    // cell it is about.
    const fs::path script = dir.write("make.py",
                                      "import sys, datetime, zipfile, openpyxl\n"
                                      "wb = openpyxl.Workbook(iso_dates=True)\n"
                                      "ws = wb.active\n"
                                      "ws.title = 'Times'\n"
                                      "ws.append(['Event', 'Starts', 'Day'])\n"
                                      "ws.append(['stand-up', datetime.time(10, 10, 10), datetime.date(2024, 2, 29)])\n"
                                      "ws.append(['review', datetime.time(16, 30, 0, 500000),\n"
                                      "           datetime.datetime(2024, 3, 1, 9, 0)])\n"
                                      "wb.save(sys.argv[1])\n"
                                      "xml = zipfile.ZipFile(sys.argv[1]).read('xl/worksheets/sheet1.xml').decode()\n"
                                      "assert 't=\"d\"><v>10:10:10</v>' in xml, xml\n");
    const std::string command = fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), book.string());
    ASSERT_EQ(std::system(command.c_str()), 0) << "python3-openpyxl is needed for this check";
    auto out = counting::count_with_counting_profile(book, fresh(), {}, {});
    ASSERT_TRUE(out.metrics) << out.outcome.messages[0];
    // Three rows of three: the headings count, and dates and times count once each like any other
    // cell.
    expect_sheets(*out.metrics, {{"Times", "visible", 9, 3, 0, 0}});
    EXPECT_EQ(out.outcome.status, Status::Ok);
    ASSERT_TRUE(out.outcome.page_count);
    EXPECT_EQ(out.outcome.page_count->pages, 1u);
    EXPECT_EQ(openpyxl_counts(book), (std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>{{"Times", {9, 0}}}));
}

TEST(XlsxFixtures, ScannedRecordsPassTheSavedScanRules) {
    testing::TempDir dir;
    for (const char* file : {"smoke.xlsx", "sheets.xlsx", "print.xlsx"}) {
        fs::copy_file(kFixtures / file, dir.path() / file);
    }
    // The same workbook under a macro-enabled extension, so it must yield the same 1000 cells.
    fs::copy_file(kFixtures / "print.xlsx", dir.path() / "macro.xlsm");
    // Not a zip archive, so it cannot be opened as a workbook; its record must still satisfy the
    // saved-scan rules.
    dir.write("broken.xlsx", "not a workbook");
    for (const auto& counting :
         {pages::SpreadsheetCountingProfile::estimate(),
          pages::SpreadsheetCountingProfile::one_page_per_tab(1, office_render::SheetSelection::all())}) {
        scan::ScanOptions options;
        options.spreadsheet_counting_profile = counting;
        // With two workers the order of records is not relied on; the checks below go by path and
        // by sum.
        options.concurrency = 2;
        std::vector<scan::FileRecord> records;
        auto result = scan::scan_in_process(dir.path(), std::nullopt, std::nullopt, options,
                                            [&](const scan::FileRecord& r) -> quillmere::Result<void, scan::Error> {
                                                records.push_back(r);
                                                return {};
                                            });
        ASSERT_TRUE(result.ok()) << result.error().message;
        // Three fixtures, the .xlsm copy and the broken file, which gets a record too.
        ASSERT_EQ(records.size(), 5u);
        // The route check compares a record with the settings, so these must repeat the profiles
        // the scan ran with.
        saved::SavedSettings settings;
        settings.spreadsheet_profile = options.spreadsheet_profile;
        settings.spreadsheet_counting_profile = counting;
        std::uint64_t cells = 0;
        for (const scan::FileRecord& r : records) {
            const json::Value record = r.to_json_value();
            auto valid = saved::validate_record(record);
            // `error()` is reached only on failure, since gtest evaluates the streamed message
            // only then.
            EXPECT_TRUE(valid.ok()) << r.relative_path << ": " << valid.error().message;
            auto route = saved::validate_selected_spreadsheet_route(record, &settings);
            EXPECT_TRUE(route.ok()) << r.relative_path << ": " << route.error().message;
            if (r.relative_path == "broken.xlsx") {
                EXPECT_EQ(r.status, Status::Damaged);
            } else {
                EXPECT_EQ(r.status, Status::Ok) << r.relative_path;
                const json::Value* xlsx = record.get("metrics") ? record.get("metrics")->get("xlsx") : nullptr;
                ASSERT_NE(xlsx, nullptr) << r.relative_path;
                cells += *xlsx->get("populatedCells")->as_u64();
            }
        }
        // smoke has 12; sheets has 20 + 2 + 1, hidden sheets included; print and its .xlsm copy
        // have 800 + 200 each. The damaged file adds nothing, and the sum is the same under both
        // counting profiles.
        EXPECT_EQ(cells, 12u + 23u + 1000u + 1000u);
        // The scan's own total must agree with the sum over its records.
        EXPECT_EQ(result->verified_populated_cells, cells);
    }
}

}  // namespace
}  // namespace quillmere::xlsx
