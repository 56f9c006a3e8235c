// Rows, dimensions and columns as writers other than Excel frame them: row
// heights carrying the default-height flag (bit 15, the height in bits
// 0-14), a DIMENSIONS record two bytes longer than its fields and COLINFO
// records one reserved byte short. xlrd reads those workbooks; the XLS walk
// refuses them as unsupported, and damage in the same records stays damage.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/biff_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"
#include "xlsx/biff.h"

namespace quillmere::xlsx::biff {
namespace {

namespace b = quillmere::testing::biff;
using scan::Status;

control::WorkControl work() { return testing::without_deadline(control::ScanControl("biff-walk")); }

// Sheet name, rows, columns and the default-height flag of each ROW, as xlrd reads them.
constexpr const char* kXlrd = R"(import sys, xlrd
book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
for s in book.sheets():
    flags = ''.join(str(s.rowinfo_map[r].has_default_height) for r in sorted(s.rowinfo_map))
    print(f"{s.name}|{s.nrows}|{s.ncols}|{flags}")
)";

TEST(BiffWalk, RecordsFramedByOtherWriters) {
    struct Case {
        const char* what;
        std::function<void(b::Sheet&)> shape;
        Status status;
        std::string_view message;
        std::string xlrd;  // what xlrd prints for the files it reads
    };
    const std::string dimensions = b::dimensions(0, 2, 0, 3);
    const std::vector<Case> cases = {
        {"rows of default height",
         [](b::Sheet& s) { s.add(0x0208, b::row(0, 0, 3, 0x80FF)).add(0x0208, b::row(1, 0, 3, 0x80FF)); },
         Status::Unsupported, kInvalidRow, "Data|2|3|11\n"},
        {"a custom row and a row of default height",
         [](b::Sheet& s) { s.add(0x0208, b::row(0, 0, 3, 300)).add(0x0208, b::row(1, 0, 3, 0x8000 | 300)); },
         Status::Unsupported, kInvalidRow, "Data|2|3|01\n"},
        {"dimensions of 16 bytes", [&](b::Sheet& s) { s.dimensions_payload = dimensions + std::string(2, '\0'); },
         Status::Unsupported, kInvalidLength, "Data|2|3|\n"},
        {"the flag on a height of 1", [](b::Sheet& s) { s.add(0x0208, b::row(0, 0, 3, 0x8001)); }, Status::Damaged,
         kInvalidRow, ""},
        {"the flag on a height over 8,192", [](b::Sheet& s) { s.add(0x0208, b::row(0, 0, 3, 0x8000 | 8193)); },
         Status::Damaged, kInvalidRow, ""},
        {"the flag on a row past the last column", [](b::Sheet& s) { s.add(0x0208, b::row(0, 256, 257, 0x80FF)); },
         Status::Damaged, kInvalidRow, ""},
        {"impossible dimensions of 16 bytes",
         [](b::Sheet& s) { s.dimensions_payload = b::dimensions(0, 2, 0, 257) + std::string(2, '\0'); },
         Status::Damaged, kInvalidDimensions, ""},
        {"dimensions of 15 bytes", [&](b::Sheet& s) { s.dimensions_payload = dimensions + std::string(1, '\0'); },
         Status::Damaged, kInvalidLength, ""},
        {"dimensions of 18 bytes", [&](b::Sheet& s) { s.dimensions_payload = dimensions + std::string(4, '\0'); },
         Status::Damaged, kInvalidLength, ""},
        {"columns of 11 bytes", [](b::Sheet& s) { s.add(0x007D, b::colinfo(0, 2, 2340).substr(0, 11)); },
         Status::Unsupported, kInvalidLength, "Data|2|3|\n"},
        {"reversed columns of 11 bytes", [](b::Sheet& s) { s.add(0x007D, b::colinfo(2, 0, 2340).substr(0, 11)); },
         Status::Damaged, kInvalidColumns, ""},
        {"columns of 11 bytes past the XFs", [](b::Sheet& s) { s.add(0x007D, b::colinfo(0, 2, 2340, 99).substr(0, 11)); },
         Status::Damaged, kInvalidColumns, ""},
        {"columns of 10 bytes", [](b::Sheet& s) { s.add(0x007D, b::colinfo(0, 2, 2340).substr(0, 10)); },
         Status::Damaged, kInvalidLength, ""},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        b::Book book;
        b::Sheet& sheet = book.sheet("Data");
        c.shape(sheet);
        sheet.number(0, 0, 1.5).number(1, 2, 4);
        auto path = dir.write("book.xls", book.file());
        auto read = biff::read(path, work());
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), (Error{c.status, std::string(c.message)}));
        if (!c.xlrd.empty()) {
            auto script = dir.write("rows.py", kXlrd);
            EXPECT_EQ(testing::output_of("/usr/bin/python3 '" + script.string() + "' '" + path.string() + "'"), c.xlrd);
        }
    }

    // The same workbook with custom heights, DIMENSIONS of 14 bytes and
    // COLINFO of 12 reads.
    b::Book book;
    b::Sheet& sheet = book.sheet("Data");
    sheet.add(0x0208, b::row(0, 0, 3, 300)).add(0x0208, b::row(1, 0, 3, 0x00FF)).add(0x007D, b::colinfo(0, 2, 2340));
    sheet.number(0, 0, 1.5).number(1, 2, 4);
    auto read = biff::read(dir.write("plain.xls", book.file()), work());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->populated_cells, 2u);
}

}  // namespace
}  // namespace quillmere::xlsx::biff
