// The BIFF12 test builder: its record header fields, and (when LibreOffice is
// installed) an independent reading of a workbook it builds.
#include "support/biff12_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/stops.h"
#include "support/temp_dir.h"
#include "xlsx/xlsb.h"

namespace quillmere::testing {
namespace {

namespace b12 = biff12;

control::WorkControl work() { return testing::without_deadline(control::ScanControl("biff12-writer")); }

// The unsigned loop variable keeps bytes from 0x80 up from turning negative, so each byte gives
// exactly two digits.
std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

TEST(Biff12Writer, HeaderFields) {
    // Seven bits go into each byte, lowest first, and the high bit says that another byte follows.
    // 128 is 0 + 1 * 128, hence 80 01; 16383 is 127 + 127 * 128, hence ff 7f, the last value that
    // fits two bytes.
    EXPECT_EQ(hex(b12::type_field(0)), "00");
    EXPECT_EQ(hex(b12::type_field(127)), "7f");
    EXPECT_EQ(hex(b12::type_field(128)), "8001");
    EXPECT_EQ(hex(b12::type_field(129)), "8101");
    EXPECT_EQ(hex(b12::type_field(16383)), "ff7f");
    EXPECT_EQ(hex(b12::size_field(0)), "00");
    EXPECT_EQ(hex(b12::size_field(16383)), "ff7f");
    // Sizes go on past two bytes: 16384 is 1 * 128 * 128, hence 80 80 01, and 2097152 is 128
    // cubed, the first to need a fourth byte.
    EXPECT_EQ(hex(b12::size_field(16384)), "808001");
    EXPECT_EQ(hex(b12::size_field(1048576)), "808040");
    EXPECT_EQ(hex(b12::size_field(1048577)), "818040");
    EXPECT_EQ(hex(b12::size_field(2097152)), "80808001");

    // What the reader makes of them.
    for (std::uint32_t type : {0u, 1u, 127u, 128u, 5135u, 16383u}) {
        for (std::uint32_t size : {0u, 127u, 128u, 16383u, 16384u, 1048576u}) {
            const std::string rec = b12::record(type, std::string(size, 'b'));
            xlsx::xlsb::Records records(rec);
            xlsx::xlsb::Allowance a;
            auto next = records.next(a, work());
            // The outer result may be an error and the inner optional may be empty at the end of
            // the records, so both are checked before the record is used.
            ASSERT_TRUE(next.ok() && next->has_value()) << type << "/" << size;
            EXPECT_EQ((*next)->type, type);
            EXPECT_EQ((*next)->body.size(), size);
        }
    }
    // Seven UTF-8 bytes become four units: one for the letter, one for the two-byte character, and
    // a surrogate pair for the four-byte one.
    EXPECT_EQ(b12::utf16("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u16string{u'a', u'\u00E9', 0xD83D, 0xDE00}));
}

// A workbook of every cell kind the builder writes, on two sheets.
b12::Package sample() {
    using namespace b12::ptg;
    b12::SheetSpec data;
    // Bit 0 of an RK value means divide by 100 and bit 1 means integer; the number itself starts
    // at bit 2.
    b12::Cell hundredths{.kind = b12::CellKind::Rk, .column = 2, .rk = (7u << 2) | 0x03};  // 7 / 100
    b12::Cell float_rk{.kind = b12::CellKind::Rk, .column = 3, .rk = 0x3FF80000};          // upper half of 1.5
    // Row numbers count from zero and row 2 is left out on purpose, to show up as an empty line.
    // The stored formula results must match their tokens: 1 + 2 = 3; 42 - 2.5 + 0.07 + 1.5 = 41.07
    // for the sum over the first row; -(2.5%) * TRUE = -0.025; 2 * 3 = 6, kept as a string.
    data.rows = {
        {.number = 0,
         .cells = {b12::rk_int(0, 42), b12::number(1, -2.5), hundredths, float_rk, b12::text(4, "hello, world"),
                   b12::shared(5, 0)}},
        {.number = 1, .cells = {b12::boolean(0, true), b12::error(1, 0x07), b12::blank(2), b12::rk_int(3, -7)}},
        {.number = 3,
         .cells = {b12::formula_number(0, 3, integer(1) + integer(2) + op(0x03)),
                   b12::formula_number(1, 41.07, area(0, 0, 0, 3) + sum(1)),
                   b12::formula_number(2, -0.025,
                                       number(2.5) + op(0x14) + op(0x15) + op(0x13) + b12::ptg::boolean(true) + op(0x05)),
                   b12::formula_string(3, "6", integer(2) + integer(3) + op(0x05))}},
    };
    // The cells start at row 1, column 1, so the export has to show a leading empty line and
    // field. The second argument of shared is an index into the list of shared items, here
    // "second".
    b12::SheetSpec hidden;
    hidden.rows = {{.number = 1, .cells = {b12::rk_int(1, 5), b12::shared(2, 1)}}};
    return b12::Package::workbook({{{.name = "Data"}, data}, {{.name = "Hidden sheet", .visibility = 1}, hidden}}, {},
                                  std::vector<b12::SharedItem>{{"shared \xC3\xA9"}, {"second"}});
}

// A comma inside quotes is content, and the quote itself already marks a field as filled, so
// "hello, world" counts once. The quote state starts anew on each line, so a quoted field must not
// contain a line break.
std::size_t nonempty_fields(const std::string& csv) {
    std::size_t count = 0;
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
        bool quoted = false;
        bool filled = false;
        for (char c : line) {
            if (c == '"') quoted = !quoted;
            if (c == ',' && !quoted) {
                count += filled;
                filled = false;
            } else {
                filled = true;
            }
        }
        // The last field has no comma after it and is counted here.
        count += filled;
    }
    return count;
}

TEST(Biff12Writer, LibreOfficeReadsTheWorkbook) {
    if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice is not installed";
    TempDir dir;
    const auto path = dir.write("sample.xlsb", sample().build());
    const std::string out = (dir.path() / "out").string();
    // Every sheet to its own file; a private profile so that runs never share one.
    const std::string cmd = "cd '" + dir.path().string() + "' && timeout 300 soffice --headless --norestore " +
                            "-env:UserInstallation=file://" + (dir.path() / "profile").string() +
                            " --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1'" +
                            " --outdir '" + out + "' sample.xlsb >/dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. timeout ends with a nonzero code when
    // it has to stop the program, so a hang fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    auto slurp = [&](const std::string& name) {
        std::ifstream in(out + "/" + name, std::ios::binary);
        EXPECT_TRUE(in.good()) << name;
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string data = slurp("sample-Data.csv");
    const std::string hidden = slurp("sample-Hidden sheet.csv");
    // Each line is padded to the six columns of the widest row. The blank cell in the second row
    // leaves nothing between its commas.
    EXPECT_EQ(data,
              "42,-2.5,0.07,1.5,\"hello, world\",shared \xC3\xA9\n"
              "TRUE,#DIV/0!,,-7,,\n"
              ",,,,,\n"
              "3,41.07,-0.025,6,,\n");
    EXPECT_EQ(hidden, ",,\n,5,second\n");

    // The reader counts what LibreOffice shows.
    auto metrics = xlsx::xlsb::read(path, work());
    ASSERT_TRUE(metrics.ok()) << metrics.error();
    ASSERT_EQ(metrics->sheets.size(), 2u);
    // Six, three and four filled fields make 13 on the first sheet; the blank cell must not be
    // counted.
    EXPECT_EQ(metrics->sheets[0].populated_cells, nonempty_fields(data));
    EXPECT_EQ(metrics->sheets[1].populated_cells, nonempty_fields(hidden));
    EXPECT_EQ(metrics->sheets[0].formula_cells, 4u);
    EXPECT_EQ(metrics->sheets[1].visibility, "hidden");
}

}  // namespace
}  // namespace quillmere::testing
