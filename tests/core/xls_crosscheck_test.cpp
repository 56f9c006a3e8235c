// Independent checks of the XLS reader's inputs and outputs: python3-xlrd
// reads the test builder's workbooks and the walk's rebuilt images (sheet
// names, visibility, cell kinds by coordinate); python3-olefile opens the
// in-memory compound-file writer's images. xlrd also reads the Excel 4.0 and
// earlier worksheets that the reader refuses. Both tools are always installed
// (scripts/packages.txt), so a missing one fails these tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "cfb.h"
#include "support/biff_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/biff.h"

namespace quillmere::xlsx::biff {
namespace {

namespace b = quillmere::testing::biff;

control::WorkControl work() { return testing::without_deadline(control::ScanControl("xls-cross")); }

// Runs Debian's python3 on a script with arguments; the output, or a failure
// text with the exit status.
std::string python(const quillmere::testing::TempDir& dir, const std::string& script,
                   const std::vector<std::filesystem::path>& args) {
    auto file = dir.write("check.py", script);
    std::string command = "PYTHONIOENCODING=utf-8 /usr/bin/python3 '" + file.string() + "'";
    for (const auto& a : args) command += " '" + a.string() + "'";
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    int status = ::pclose(pipe);
    if (status != 0) return "python3 failed (" + std::to_string(status) + "): " + out;
    return out;
}

constexpr const char* kXlrd = R"(import sys, xlrd
for path in sys.argv[1:]:
    book = xlrd.open_workbook(path)
    for s in book.sheets():
        cells = [f"{r},{c},{s.cell_type(r, c)}" for r in range(s.nrows) for c in range(s.ncols)
                 if s.cell_type(r, c) not in (xlrd.XL_CELL_EMPTY, xlrd.XL_CELL_BLANK)]
        print(f"{s.name}|{s.visibility}|{';'.join(cells)}")
)";

// What xlrd should print for the walk's sheets (formulas here cache numbers).
std::string expected_listing(const std::vector<Sheet>& sheets) {
    std::string out;
    for (const Sheet& s : sheets) {
        out += s.name + "|" + std::to_string(s.hidden_state) + "|";
        std::string cells;
        for (const auto& [at, kind] : s.cells) {
            int type = kind == Kind::Text ? 1 : kind == Kind::Boolean ? 4 : kind == Kind::ErrorValue ? 5 : 2;
            if (!cells.empty()) cells += ";";
            cells += std::to_string(at.first) + "," + std::to_string(at.second) + "," + std::to_string(type);
        }
        out += cells + "\n";
    }
    return out;
}

TEST(XlsCrossCheck, XlrdReadsBuilderFilesAndRebuiltImages) {
    b::Book book;
    b::Sheet& numbers = book.sheet("Numbers");
    numbers.number(0, 0, 1.25).rk(0, 3, b::rk_int(9)).mulrk(2, 1, {b::rk_int(1), b::rk_int(2), b::rk_int(3)});
    numbers.formula(3, 0, b::ptg::area(0, 2, 0, 3) + b::ptg::sum_attr(), 16.25).blank(4, 4).mulblank(5, 0, 3);
    b::Sheet& text = book.sheet("Text", 1);
    text.label(0, 0, "plain").label(1, 1, "Grüße ☃", 1, true).labelsst(2, 0, book.string("shared"));
    b::Sheet& flags = book.sheet("Ünïcødé", 2);
    flags.wide_name = true;
    flags.boolerr(0, 0, 1, false).boolerr(0, 1, 0x07, true);

    quillmere::testing::TempDir dir;
    auto walked = project(book.stream(), work());
    ASSERT_TRUE(walked.ok()) << walked.error().message;
    auto original = dir.write("original.xls", book.file());
    auto rebuilt = dir.write("rebuilt.xls", walked->image);
    std::string expected = expected_listing(walked->sheets);
    EXPECT_EQ(python(dir, kXlrd, {original}), expected);
    EXPECT_EQ(python(dir, kXlrd, {rebuilt}), expected);
    auto m = read(original, work());
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->populated_cells, 11u);
}

// Valid workbooks outside the bounded model: xlrd reads them, the reader
// calls them Unsupported, never Damaged. A shared-string table whose total
// counts the unique strings, not the cells that use them; one continued in
// CONTINUE records, as Excel writes one that passes 8,224 bytes; a formula
// with an array constant, whose values follow the tokens.
TEST(XlsCrossCheck, XlrdReadsWhatTheWalkLeavesUnsupported) {
    b::Book strings;
    b::Sheet& text = strings.sheet("Strings");
    for (std::uint16_t r = 0; r < 3; ++r) text.labelsst(r, 0, r);
    for (const std::string& r : b::continued_sst({std::string(5000, 'a'), std::string(5000, 'b'), "c"}, 3))
        strings.after.push_back(r);

    // One shared string in two cells, cstTotal holding the unique count.
    b::Book unique;
    b::Sheet& shared = unique.sheet("Shared");
    const std::uint32_t same = unique.string("same");
    shared.labelsst(0, 0, same).labelsst(1, 0, same);
    unique.sst_total = 1;

    b::Book array;
    b::Sheet& sums = array.sheet("Array");
    sums.number(0, 0, 1);
    // =SUM({1,2}): ptgArray (value class) with its 7 unused bytes, then SUM.
    sums.formula(1, 0, std::string("\x60") + std::string(7, '\0') + b::ptg::funcvar(1, 4), 3);
    const std::string values = b::Pack{}.u8(1).u16(0).u8(1).f64(1).u8(1).f64(2);
    sums.records.back() = b::record(0x0006, sums.records.back().substr(4) + values);

    quillmere::testing::TempDir dir;
    auto continued = dir.write("continued.xls", strings.file());
    auto constants = dir.write("constants.xls", array.file());
    auto counted = dir.write("unique-total.xls", unique.file());
    EXPECT_EQ(python(dir, kXlrd, {continued, constants, counted}),
              "Strings|0|0,0,1;1,0,1;2,0,1\nArray|0|0,0,2;1,0,2\nShared|0|0,0,1;1,0,1\n");
    auto refused = read(continued, work());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (Error{scan::Status::Unsupported, std::string(kContinue)}));
    refused = read(constants, work());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (Error{scan::Status::Unsupported, std::string(kInvalidLength)}));
    refused = read(counted, work());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), (Error{scan::Status::Unsupported, std::string(kSstReferences)}));
}

TEST(XlsCrossCheck, OlefileOpensTheWriterImages) {
    quillmere::testing::TempDir dir;
    std::vector<std::filesystem::path> paths;
    std::string expected;
    for (std::size_t size : {0u, 100u, 4095u, 4096u, 5000u, 7200000u}) {
        std::string data(size, '\0');
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) % 256);
        auto image = cfb::write_single_stream("Workbook", data);
        ASSERT_TRUE(image.ok());
        paths.push_back(dir.write("image" + std::to_string(size) + ".cfb", *image));
        expected += "[['Workbook']] " + std::to_string(size) + " " + sha256::hex_of(data) + "\n";
    }
    EXPECT_EQ(python(dir,
                     "import sys, hashlib, olefile\n"
                     "for path in sys.argv[1:]:\n"
                     "    ole = olefile.OleFileIO(path)\n"
                     "    data = ole.openstream('Workbook').read()\n"
                     "    print(ole.listdir(), len(data), hashlib.sha256(data).hexdigest().upper())\n",
                     paths),
              expected);
}

// Excel 2.x to 4.0 wrote bare BIFF2, BIFF3 and BIFF4 streams, no compound
// file: xlrd reads them, the reader names them Unsupported. Other files
// under the extension keep the compound-file verdict.
TEST(XlsCrossCheck, EarlierExcelVersions) {
    // BOF, one NUMBER cell and EOF, as those versions frame them.
    auto worksheet = [](std::uint16_t bof, std::string_view payload) {
        const bool biff2 = bof == 0x0009;
        const std::string cell = biff2 ? b::Pack().u16(0).u16(0).zeros(3).f64(1.5) : b::Pack().u16(0).u16(0).u16(0).f64(1.5);
        return b::record(bof, payload) + b::record(biff2 ? 0x0003 : 0x0203, cell) + b::record(0x000A, "");
    };
    const std::string biff34 = b::Pack().u16(0).u16(0x0010).u16(0x0EDE);
    const std::pair<const char*, std::string> earlier[] = {
        {"20", worksheet(0x0009, b::Pack().u16(0x0002).u16(0x0010))},
        {"30", worksheet(0x0209, biff34)},
        {"40", worksheet(0x0409, biff34)},
    };
    quillmere::testing::TempDir dir;
    std::vector<std::filesystem::path> paths;
    std::string expected;
    for (const auto& [version, bytes] : earlier) {
        paths.push_back(dir.write("biff" + std::string(version) + ".xls", bytes));
        auto got = read(paths.back(), work());
        ASSERT_FALSE(got.ok()) << version;
        EXPECT_EQ(got.error(), (Error{scan::Status::Unsupported, std::string(kEarlierExcel)})) << version;
        expected += std::string(version) + " 1.5\n";
    }
    EXPECT_EQ(python(dir,
                     "import sys, xlrd\n"
                     "for path in sys.argv[1:]:\n"
                     "    book = xlrd.open_workbook(path)\n"
                     "    print(book.biff_version, book.sheet_by_index(0).cell_value(0, 0))\n",
                     paths),
              expected);
    for (std::uint16_t dt : {0x0020, 0x0040, 0x0100}) {  // chart, macro sheet, Excel 4.0 workbook
        auto got = read(dir.write("other.xls", worksheet(0x0409, b::Pack().u16(0).u16(dt).u16(0x0EDE))), work());
        ASSERT_FALSE(got.ok()) << dt;
        EXPECT_EQ(got.error().message, kEarlierExcel) << dt;
    }

    const std::pair<const char*, std::string> others[] = {
        {"text", "Name\tValue\r\nA\t1\r\n"},
        {"UTF-16 text starting with a tab", std::string("\t\0A\0\t\0B\0\r\0\n\0", 12)},
        {"BIFF8 BOF without a compound file", worksheet(0x0809, b::bof(0x0010))},
        {"BIFF4 BOF of another substream", worksheet(0x0409, b::Pack().u16(0).u16(0x0005).u16(0))},
        {"BIFF4 BOF of 2 bytes", worksheet(0x0409, b::Pack().u16(0x0010))},
    };
    for (const auto& [name, bytes] : others) {
        auto got = read(dir.write("other.xls", bytes), work());
        ASSERT_FALSE(got.ok()) << name;
        EXPECT_EQ(got.error(), (Error{scan::Status::Damaged, std::string(cfb::kNotCompound)})) << name;
    }
}

// Files made once by other writers (see tests/fixtures/office/README). The
// xlwt workbook stores OBJPROTECT among its globals, which the bounded model
// refuses; its formula caches an empty string, so xlrd lists it as text.
TEST(XlsCrossCheck, PinnedOutsideWriters) {
    const std::filesystem::path fixtures = std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/office";
    auto libre = read(fixtures / "libreoffice-numbers.xls", work());
    ASSERT_TRUE(libre.ok()) << libre.error().message;
    EXPECT_EQ(libre->populated_cells, 12u);
    EXPECT_EQ(libre->populated_rows, 4u);
    EXPECT_EQ(libre->formula_cells, 0u);
    ASSERT_EQ(libre->sheets.size(), 1u);
    EXPECT_EQ(libre->sheets[0].name, "numbers");
    EXPECT_EQ(libre->sheets[0].layout.geometry_reason, std::string(kSimpleStyles));

    auto xlwt = read(fixtures / "xlwt-numbers.xls", work());
    ASSERT_FALSE(xlwt.ok());
    EXPECT_EQ(xlwt.error(), (Error{scan::Status::Unsupported, "XLS record 0x0063 has unsupported scope"}));

    quillmere::testing::TempDir dir;
    std::string listing = python(dir, kXlrd, {fixtures / "libreoffice-numbers.xls", fixtures / "xlwt-numbers.xls"});
    EXPECT_EQ(listing,
              "numbers|0|0,0,2;0,1,2;0,2,2;1,0,2;1,1,2;1,2,2;2,0,2;2,1,2;2,2,2;3,0,2;3,1,2;3,2,2\n"
              "Numbers|0|0,0,2;0,1,2;0,2,2;1,0,2;1,1,2;1,2,2;2,0,2;2,1,2;2,2,2;3,0,2;3,1,2;3,2,2;4,0,1\n"
              "Hidden|1|0,0,2\n");
}

}  // namespace
}  // namespace quillmere::xlsx::biff
