/*
 * Checks CSV and TSV reading at two levels. The first part drives the incremental parser directly,
 * with small chunks and small buffers, to show that its state survives between calls. The second
 * part writes files and measures them as a printed table: records are parsed, checked against
 * width and size limits, turned into rows and then into pages. An outcome carries either a page
 * count with supporting figures or a status with one message. The last test compares the record
 * count with Python's csv module.
 */
#include "delimited.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/csv.h"
#include "base/display_width.h"
#include "support/installed.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/tool_output.h"
#include "text.h"

namespace quillmere {
namespace {

using scan::Status;
using Records = std::vector<std::vector<std::string>>;

// The control is made here and shared with nobody, and there is no deadline, so a stop can come
// only from the limits of the code under test.
control::WorkControl free_work() { return testing::without_deadline(control::ScanControl("csv")); }

// Feeds `input` to the parser in chunks of `chunk` bytes (0: all at once).
Records parse(std::string_view input, std::size_t chunk, char delimiter = ',') {
    csv::Reader reader(static_cast<std::uint8_t>(delimiter));
    std::vector<std::uint8_t> out(4096);
    std::size_t ends[64];
    Records records;
    std::vector<std::string> current;
    std::size_t written = 0, nends = 0, pos = 0;
    // The bound turns a parser that makes no progress into a test failure instead of an endless
    // loop.
    for (int guard = 0; guard < 100000; ++guard) {
        // Once the input is used up, n is 0. The empty span tells the parser that nothing follows,
        // which lets it complete a last record without a terminator, such as `a,b`, and then
        // report the end.
        const std::size_t n = chunk == 0 ? input.size() - pos : std::min(chunk, input.size() - pos);
        auto step = reader.read_record(std::span(reinterpret_cast<const std::uint8_t*>(input.data()) + pos, n),
                                       std::span(out).subspan(written), std::span(ends).subspan(nends));
        pos += step.consumed;
        written += step.written;
        nends += step.ends;
        if (step.result == csv::ReadResult::End) return records;
        if (step.result == csv::ReadResult::Record) {
            std::size_t begin = 0;
            for (std::size_t i = 0; i < nends; ++i) {
                // The ends are offsets from the start of the record, not lengths. Fields `ab` and
                // `c` are stored as `abc` with ends 2 and 3, which cut out bytes 0 to 2 and 2 to
                // 3.
                current.emplace_back(reinterpret_cast<const char*>(out.data()) + begin, ends[i] - begin);
                begin = ends[i];
            }
            records.push_back(std::move(current));
            current.clear();
            written = nends = 0;
        }
        EXPECT_NE(step.result, csv::ReadResult::OutputFull);
        EXPECT_NE(step.result, csv::ReadResult::OutputEndsFull);
    }
    ADD_FAILURE() << "parser did not end";
    return records;
}

TEST(CsvParser, Dialect) {
    struct Case {
        const char* name;
        std::string input;
        Records records;
        bool whole_chunk_only = false;  // the mark is skipped only in a first chunk of 3 bytes or more
    };
    // Some results are easy to get wrong: blank lines make no record, a quote in the middle of an
    // unquoted field is plain text, text after a closing quote joins the field (`\"d\"e` gives
    // `de`), and an unclosed quote runs to the end of the input.
    const Case cases[] = {
        {"no terminator", "a,b", {{"a", "b"}}},
        {"terminated", "a,b\n", {{"a", "b"}}},
        {"mark", "\xEF\xBB\xBF" "a,b\r\n", {{"a", "b"}}, true},
        {"empty", "", {}},
        {"blank lines", "\n\n\r\n\r", {}},
        {"mark only", "\xEF\xBB\xBF", {}, true},
        {"line ends", "a\r\nb\rc\n\nd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"quoted", "\"x,\"\"y\"\"\",z\n", {{"x,\"y\"", "z"}}},
        {"quoted line end", "\"a\r\nb\",c", {{"a\r\nb", "c"}}},
        {"empty fields", "a,,\n,\n", {{"a", "", ""}, {"", ""}}},
        {"quote inside field", "ab\"c,\"d\"e", {{"ab\"c", "de"}}},
        {"unclosed quote", "\"abc\ndef", {{"abc\ndef"}}},
        {"empty quoted", "\"\",x", {{"", "x"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.input, 0), c.records) << c.name;
        if (!c.whole_chunk_only) {
            // One byte per call puts a chunk border at every place, including between CR and LF
            // and between two doubled quotes.
            EXPECT_EQ(parse(c.input, 1), c.records) << c.name << " (byte by byte)";
        }
    }
    EXPECT_EQ(parse("a\tb,c\n", 0, '\t'), (Records{{"a", "b,c"}}));
}

TEST(CsvParser, FullBuffersAreReportedWithoutLoss) {
    csv::Reader reader(',');
    const std::string input = "ab,cd\n";
    auto in = std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::uint8_t out[8];
    std::size_t ends[2];
    // There is room for one byte, so `a` is stored and the call stops before `b`.
    auto step = reader.read_record(in, std::span(out, 1), std::span(ends, 2));
    EXPECT_EQ(step.result, csv::ReadResult::OutputFull);
    EXPECT_EQ(step.written, 1u);
    // The caller resumes at the first unconsumed byte and just behind the stored output. One slot
    // cannot hold the ends of two fields, hence the second refusal. The end recorded is 2, not 1,
    // because it also counts the `a` from the call before.
    step = reader.read_record(in.subspan(step.consumed), std::span(out + 1, 7), std::span(ends, 1));
    EXPECT_EQ(step.result, csv::ReadResult::OutputEndsFull);
    EXPECT_EQ(ends[0], 2u);
}

// ---------------------------------------------------------------- table layout

struct Table {
    testing::TempDir dir;
    pages::DelimitedProfile profile;
    pages::TextProfile text;

    Table() { profile.mode = pages::DelimitedMode::Table; }

    scan::ReaderOutcome run(const std::string& bytes, const char* name = "t.csv") {
        return delimited::count_controlled(dir.write(name, bytes), free_work(), profile, text);
    }
};

// Requires an outcome with a page count and a key that holds a number, since nothing is tested
// before it is dereferenced. Callers assert success first.
std::uint64_t member(const scan::ReaderOutcome& o, std::string_view key) {
    return *o.page_count->supporting.get(key)->as_u64();
}

TEST(DelimitedTable, EmptyInputs) {
    Table t;
    for (const char* bytes : {"", "\n\n\r\n", "\xEF\xBB\xBF"}) {
        auto o = t.run(bytes);
        ASSERT_EQ(o.status, Status::Ok) << bytes;
        // A file without records is a valid table of no pages, not an error.
        EXPECT_EQ(o.page_count->pages, 0u);
        for (auto key : {"parsedRecords", "columns", "fields", "printableRows"}) EXPECT_EQ(member(o, key), 0u) << key;
    }
}

TEST(DelimitedTable, RecordShape) {
    Table t;
    auto o = t.run("\xEF\xBB\xBF" "a,b");
    ASSERT_EQ(o.status, Status::Ok);
    EXPECT_TRUE(o.messages.empty());
    const pages::PageCount& pc = *o.page_count;
    EXPECT_EQ(pc.pages, 1u);
    EXPECT_EQ(pc.method, "delimited-table-layout");
    EXPECT_EQ(pc.method_version, "quillmere-delimited/1");
    EXPECT_EQ(pc.limitations.size(), 13u);
    EXPECT_EQ(pc.limitations.front(), "Fixed Courier cells; fonts and shaping differ");
    EXPECT_EQ(pc.limitations.back(), "Trailing newlines end the preceding line");
    // The whole text is compared, so a changed limit, key or label fails here. Two sizes are one
    // above their limit: 65 end slots for 64 columns and 1,048,577 buffer bytes for a record of
    // 1,048,576.
    EXPECT_EQ(json::to_string(pc.supporting),
              std::string(R"({"columns":2,"delimiter":"comma","encoding":"UTF-8","fields":2,"limits":{"columns":64,)"
                          R"("fieldBytes":65536,"fieldChecks":"eachParserChunk","fieldEndSlots":65,"fields":1000000,)"
                          R"("rawInputBytes":16777216,"readBufferBytes":4096,"recordBufferBytes":1048577,)"
                          R"("recordByteScope":"decodedFieldBytes","recordBytes":1048576,"records":100000},)"
                          R"("parsedRecords":1,"parser":")") +
                  std::string(csv::kLabel) + R"(","printableColumns":78,"printableRows":1,"rowsPerPage":54})");
    EXPECT_EQ(json::to_string(pc.profile),
              std::string(R"({"cellAdvanceEm":0.6,"columnGapCells":2,"columnWidthCells":20,"font":"Courier",)"
                          R"("headersRepeated":false,"kind":"delimitedTable","mode":"table",)"
                          R"("recordsMaySplitAcrossPages":true,"textProfile":)") +
                  json::to_string(t.text.to_json_value()) + R"(,"version":1,"widthMethod":")" + std::string(display_width::kLabel) +
                  R"("})");
    // validate returns the problem it finds, so an empty result means the count is consistent.
    EXPECT_FALSE(pc.validate().has_value());

    // The delimiter follows the file extension, whatever its case, and is not detected from the
    // content.
    auto tsv = t.run("a\tb\n", "x.TSV");
    ASSERT_EQ(tsv.status, Status::Ok);
    EXPECT_EQ(*tsv.page_count->supporting.get("delimiter")->as_string(), "tab");
    EXPECT_EQ(member(tsv, "columns"), 2u);
}

TEST(DelimitedTable, Layouts) {
    const std::string x45(45, 'x'), x20(20, 'x'), x21(21, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::uint32_t width;
        bool wrap;
        Status status;
        std::string_view message;  // on failure
        std::uint64_t rows;        // on success
    };
    // A page has 78 cells and columns are 2 apart. Three columns of 20 need 3*20 + 2*2 = 64 and
    // fit; four need 80 + 6 = 86 and do not. At width 15 four need 66, so the row with three
    // fields is what fails there. A cell of 45 wraps into 20 + 20 + 5, three rows, and the tallest
    // cell sets the height of its record.
    const Case cases[] = {
        {"3 fields fit", "a,b,c\n", 20, true, Status::Ok, "", 1},
        {"4 fields too wide", "a,b,c,d\n", 20, true, Status::Unsupported, delimited::kTooWide, 0},
        {"unequal columns", "a,b,c,d\na,b,c,d\na,b,c\n", 15, true, Status::Unsupported, delimited::kUnequalColumns, 0},
        {"45-cell cell", x45 + "\n", 20, true, Status::Ok, "", 3},
        {"20-cell cell", x20 + "\n", 20, true, Status::Ok, "", 1},
        {"empty cell", ",\n", 20, true, Status::Ok, "", 1},
        {"tallest cell", "\"two\nwords\"," + x45 + ",x\n", 20, true, Status::Ok, "", 3},
        {"21 cells clipped", x21 + "\n", 20, false, Status::Unsupported, delimited::kCellTooWide, 0},
        {"three short lines", "\"a\nb\nc\"\n", 20, false, Status::Ok, "", 3},
        {"one LF", "\"word\n\"\n", 20, true, Status::Ok, "", 1},
        {"two LFs", "\"word\n\n\"\n", 20, true, Status::Ok, "", 2},
        {"lone CR", "\"a\rb\"\n", 20, true, Status::Ok, "", 2},
        {"CR LF", "\"a\r\nb\"\n", 20, true, Status::Ok, "", 2},
        {"tab widened", "\"a\tb\"\n", 20, true, Status::Ok, "", 1},
        {"form feed", "a\fb\n", 20, true, Status::Unsupported, delimited::kControls, 0},
        {"NUL", std::string("a\0b\n", 4), 20, true, Status::Unsupported, delimited::kControls, 0},
        {"DEL", "a\x7F\n", 20, true, Status::Unsupported, delimited::kControls, 0},
        {"NEL", "a\xC2\x85\n", 20, true, Status::Unsupported, delimited::kControls, 0},
        {"invalid UTF-8", "caf\xE9\n", 20, true, Status::Unsupported, delimited::kNeedsUtf8, 0},
        {"width before UTF-8", "\xE9,b,c,d\n", 20, true, Status::Unsupported, delimited::kTooWide, 0},
        {"65 fields", std::string(64 * 2, ',').substr(0, 64) + "\n", 1, true, Status::ResourceLimit,
         delimited::kParsingLimits, 0},
    };
    for (const auto& c : cases) {
        // A new directory and new profiles for each case keep one case's width and wrap setting
        // from reaching the next.
        Table t;
        t.profile.column_width_cells = c.width;
        t.text.wrap = c.wrap;
        auto o = t.run(c.bytes);
        EXPECT_EQ(o.status, c.status) << c.name;
        if (c.status == Status::Ok) {
            ASSERT_TRUE(o.page_count.has_value()) << c.name;
            EXPECT_EQ(member(o, "printableRows"), c.rows) << c.name;
        } else {
            // A failure gives exactly one message. Where two faults apply, the table fixes which
            // is named: width comes before encoding, and the field limit comes before width, as 65
            // columns of 1 cell would need 65 + 128 = 193.
            EXPECT_EQ(o.messages, std::vector<std::string>{std::string(c.message)}) << c.name;
            EXPECT_FALSE(o.page_count.has_value()) << c.name;
        }
    }
}

TEST(DelimitedTable, PagesOfOneColumn) {
    Table t;
    std::string bytes;
    // 109 rows at 54 to a page fill two pages and leave one row over, so the count has to round up
    // to 3.
    for (int i = 0; i < 109; ++i) bytes += "r\n";
    auto o = t.run(bytes);
    ASSERT_EQ(o.status, Status::Ok);
    EXPECT_EQ(member(o, "printableRows"), 109u);
    EXPECT_EQ(o.page_count->pages, 3u);
}

TEST(DelimitedTable, ProfilesAndModes) {
    Table t;
    t.profile.column_width_cells = 201;
    EXPECT_EQ(t.run("a\n").messages, std::vector<std::string>{std::string(pages::kInvalidDelimitedProfile)});
    // The width is made valid again so that the next refusal can come only from the margin in the
    // text profile.
    t.profile.column_width_cells = 20;
    t.text.margin_points = 400;
    auto o = t.run("a\n");
    EXPECT_EQ(o.status, Status::Damaged);
    EXPECT_EQ(o.messages, std::vector<std::string>{std::string(pages::kInvalidTextProfile)});

    // sourceText mode: the source-text outcome, without a word count.
    Table s;
    s.profile.mode = pages::DelimitedMode::SourceText;
    const auto path = s.dir.write("s.csv", "a,b\nc,d\n");
    auto via = delimited::count_controlled(path, free_work(), s.profile, s.text);
    // Whole outcomes are compared, so status, messages and every figure must match those of the
    // plain text reader.
    EXPECT_EQ(via, text::count_controlled(path, free_work(), s.text));
    EXPECT_EQ(via.page_count->method, "source-text-layout");

    for (const char* yes : {"a.csv", "b.TSV", "c.CsV"}) EXPECT_TRUE(delimited::supports(yes)) << yes;
    // The extension must match completely, and a name that is nothing but `.csv` counts as having
    // none.
    for (const char* no : {"a.cs", "a.csvx", "csv", "a.", ".csv"}) EXPECT_FALSE(delimited::supports(no)) << no;
}

TEST(DelimitedTable, ParsingLimits) {
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    std::string records_at_limit, records_over;
    for (int i = 0; i < 100000; ++i) records_at_limit += "a\n";
    records_over = records_at_limit + "a\n";
    // Between the outer quotes lie 131,072 raw bytes, which decode to 65,536. That is exactly the
    // field limit, so the case passes only if the limit applies to decoded bytes.
    std::string doubled = "\"";
    for (int i = 0; i < 65536; ++i) doubled += "\"\"";
    doubled += "\"\n";
    // Every field is at its own limit, which is allowed, so only the record limit can refuse this.
    // 16 fields would make exactly 1,048,576 bytes; the 17th brings the sum to 1,114,112.
    std::string wide_record;
    for (int i = 0; i < 17; ++i) wide_record += std::string(65536, 'x') + (i < 16 ? "," : "\n");
    const Case cases[] = {
        {"100,000 records", records_at_limit, true},
        {"100,001 records", records_over, false},
        {"field of 65,536 bytes", std::string(65536, 'x') + "\n", true},
        {"field of 65,537 bytes", std::string(65537, 'x') + "\n", false},
        {"doubled quotes count once", doubled, true},
        {"record above 1 MiB", wide_record, false},
    };
    for (const auto& c : cases) {
        Table t;
        auto o = t.run(c.bytes);
        if (c.ok) {
            EXPECT_EQ(o.status, Status::Ok) << c.name << " " << ::testing::PrintToString(o.messages);
        } else {
            EXPECT_EQ(o.status, Status::ResourceLimit) << c.name;
            EXPECT_EQ(o.messages, std::vector<std::string>{std::string(delimited::kParsingLimits)}) << c.name;
        }
    }
}

TEST(DelimitedTable, InputSizeLimit) {
    Table t;
    // Exactly 16 MiB is read (blank lines make no records); one byte more is
    // refused by its size before reading.
    std::string bytes = "a\n" + std::string(delimited::kRawInputBytes - 2, '\n');
    auto o = t.run(bytes);
    ASSERT_EQ(o.status, Status::Ok);
    EXPECT_EQ(member(o, "parsedRecords"), 1u);
    const auto over = t.dir.write("over.csv", "");
    std::filesystem::resize_file(over, delimited::kRawInputBytes + 1);
    auto refused = delimited::count_controlled(over, free_work(), t.profile, t.text);
    EXPECT_EQ(refused.status, Status::ResourceLimit);
    EXPECT_EQ(refused.messages, std::vector<std::string>{std::string(delimited::kInputLimit)});

    // The governed read itself stops at 16 MiB, whatever the size said.
    auto opened = files::open_regular(over);
    ASSERT_TRUE(opened.ok());
    auto work = free_work();
    // Reading through the input directly goes round the size test made before a measurement, so
    // the limit has to be kept by counting the bytes as they arrive.
    delimited::ControlledInput input(std::move(opened->fd), work);
    std::uint8_t buf[8192];
    io::Result<std::size_t> got = std::size_t{0};
    do {
        got = input.read(buf);
    } while (got.ok() && *got > 0);
    // The file has one byte more than the limit. The loop therefore ends in an error and not at
    // the end of the file, and the extra byte is not counted in bytes_read.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), delimited::kInputLimit);
    EXPECT_EQ(input.stop(), Status::ResourceLimit);
    EXPECT_EQ(input.bytes_read(), delimited::kRawInputBytes);
}

TEST(DelimitedTable, Stops) {
    Table t;
    const auto path = t.dir.write("s.csv", "a,b\nc,d\ne,f\n");
    // The number of stop tests of one measurement.
    control::ScanControl counting("csv-count");
    // The countdown is far larger than one measurement needs, so it does not fire. What is missing
    // from it afterwards is the number of checks made.
    const auto countdown = testing::stop_after_checks(counting, 1000000, Status::Cancelled);
    ASSERT_EQ(delimited::count_controlled(path, testing::without_deadline(counting), t.profile, t.text).status,
              Status::Ok);
    const auto checks = static_cast<std::uint64_t>(1000000 - countdown->checks_left());
    // With more than 10 checks the three values below differ, for example 3, 5 and 10 for 11
    // checks, so only the last of them expects Timeout.
    ASSERT_GT(checks, 10u);
    for (std::uint64_t allowed : {std::uint64_t{3}, checks / 2, checks - 1}) {
        control::ScanControl scan("csv-stop");
        // Allowing all checks but one makes the very last one fail. Even then, with the work
        // nearly done, no page count may be returned.
        testing::stop_after_checks(scan, allowed, allowed == checks - 1 ? Status::Timeout : Status::Cancelled);
        auto o = delimited::count_controlled(path, testing::without_deadline(scan), t.profile, t.text);
        EXPECT_EQ(o.status, allowed == checks - 1 ? Status::Timeout : Status::Cancelled) << allowed;
        EXPECT_EQ(o.messages, std::vector<std::string>{std::string(delimited::kStopped)}) << allowed;
        EXPECT_FALSE(o.page_count.has_value());
    }
}

TEST(DelimitedTable, RecordCountsAgreeWithPythonCsv) {
    // Quoted line ends of every kind, doubled quotes, blank lines, a mark and
    // every record terminator.
    std::string bytes = "\xEF\xBB\xBF" "h1,h2,h3\r\n";
    // Each turn adds one record, whatever its line ends, so 200 turns and the header make 201. The
    // lone CR of case 2 meets the first LF of case 3 and forms a CR LF pair, and the blank line
    // after it adds nothing. The last record has no terminator and is ended by the end of the
    // file.
    for (int i = 0; i < 200; ++i) {
        switch (i % 5) {
            case 0: bytes += "a,\"b\nc\",d\n"; break;
            case 1: bytes += "\"x\"\"y\",\"\",\"p\r\nq\"\r\n"; break;
            case 2: bytes += "1,2,3\r"; break;
            case 3: bytes += "\n\n\"m\rn\",o,p\n"; break;
            case 4: bytes += "\xC3\xA9t\xC3\xA9,\t,\"z\""; bytes += (i == 199 ? "" : "\n"); break;
        }
    }
    Table t;
    t.profile.column_width_cells = 10;
    const auto path = t.dir.write("py.csv", bytes);
    auto o = delimited::count_controlled(path, free_work(), t.profile, t.text);
    ASSERT_EQ(o.status, Status::Ok) << ::testing::PrintToString(o.messages);
    // A missing interpreter fails the test, so the comparison cannot be left out unnoticed.
    ASSERT_TRUE(testing::installed(testing::kPython, "python3"));
    // The empty newline setting passes line ends to Python's parser untouched, and utf-8-sig drops
    // the mark. Python returns an empty list for a blank line, so `if r` leaves those out to match
    // a parser that makes no record of them.
    const std::string out = testing::output_of(std::string(testing::kPython) +
                                               " -c '"
                                               "import csv, sys\n"
                                               "with open(sys.argv[1], newline=\"\", encoding=\"utf-8-sig\") as f:\n"
                                               "    print(sum(1 for r in csv.reader(f) if r))\n"
                                               "' '" + path.string() + "'");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(std::stoull(out), member(o, "parsedRecords"));
    // The fixed number guards against both parsers agreeing on a wrong count.
    EXPECT_EQ(member(o, "parsedRecords"), 201u);
}

}  // namespace
}  // namespace quillmere
