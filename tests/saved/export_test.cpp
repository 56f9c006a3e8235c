// Report export: the three files of a report folder, their formats, the
// formula guard, cancellation at every checkpoint, and what stays on disk.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "pages.h"
#include "saved/export.h"
#include "saved/export_fixture.h"
#include "saved/walk.h"
#include "support/failing_sync.h"
#include "support/full_disk.h"
#include "support/saved_finish.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace quillmere::saved::export_ {
namespace {

using namespace fixture;

// Checks the export from the single cell up to whole report folders. The first tests call field,
// csv_row and export_summary directly; the later ones build a saved scan, export it to a fresh
// folder and compare the files on disk with rows computed here and with what Python reads back.
// The rest provoke an ending other than success, by cancels, taken destinations, damaged records,
// failing syncs or a killed process, and check the state file and which names remain.
const std::string kHash(64, 'B');

// Splits the header at its commas, which works as long as no column name contains one; a later
// check compares the count with kColumns. The last name has no comma after it: find returns npos,
// substr takes the rest, and the loop ends. A header of "A,B" gives A and B.
std::vector<std::string> header_names() {
    std::vector<std::string> names;
    std::string_view rest = kCsvHeader;
    for (;;) {
        std::size_t comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

std::size_t column(std::string_view name) {
    // Built on the first call and kept, so the many lookups in these tests do not split the header
    // again.
    static const std::vector<std::string> names = header_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    // An unknown name fails the test but still returns a valid index, so the caller reads the
    // first column instead of running past the row.
    ADD_FAILURE() << "no column " << name;
    return 0;
}

// Copies the text, because a cell may borrow its bytes from the JSON record and the result has to
// stand on its own.
std::string cell(const Row& row, std::string_view name) { return std::string(row[column(name)].text()); }

// Turns success into a text no error uses here, so one comparison covers both outcomes and a
// failure prints the actual message.
std::string message_of(const Result<void>& r) { return r.ok() ? std::string("<ok>") : r.error().message; }

// ---------------------------------------------------------------- cells

TEST(SavedExport, FieldTextAndFormulaGuard) {
    // A string gets an apostrophe when =, +, - or @ is its first character after white space, and
    // also when it starts with a tab, line feed or carriage return, as "\tplain" shows. Blank text
    // stays as it is. The number -5 is not guarded, while the string "  -5" is. Lists and objects
    // are written as compact JSON with sorted keys, so a "=" inside them does not lead the cell.
    struct Case {
        std::string json;
        std::string text;
    } cases[] = {
        {R"~("=SUM(A1)")~", "'=SUM(A1)"},
        {R"("  -5")", "'  -5"},
        {R"("\tplain")", "'\tplain"},
        {R"("\nx")", "'\nx"},
        {R"("\r=")", "'\r="},
        {R"("+1")", "'+1"},
        {R"("@cmd")", "'@cmd"},
        {"\"\xC2\xA0\xE3\x80\x80=x\"", "'\xC2\xA0\xE3\x80\x80=x"},  // no-break and ideographic spaces
        {"\"\xE2\x80\x8B=x\"", "\xE2\x80\x8B=x"},                   // zero width space is not white space
        {R"("a=b")", "a=b"},
        {R"("   ")", "   "},
        {R"("")", ""},
        {R"("r\u00e9sum\u00e9")", "r\xC3\xA9sum\xC3\xA9"},
        {"-5", "-5"},
        {"18446744073709551615", "18446744073709551615"},
        {"true", "true"},
        {"false", "false"},
        {"null", ""},
        {R"(["a","b"])", R"(["a","b"])"},
        {"[]", "[]"},
        {R"({"z":1,"a":{"y":"=","b":null}})", R"({"a":{"b":null,"y":"="},"z":1})"},
    };
    for (const Case& c : cases) {
        const json::Value v = parse(c.json);
        const Cell f = field(v);
        EXPECT_EQ(f.text(), c.text) << c.json;
        // A string that needs no guard must not be copied: the cell points at the bytes of v
        // itself. Such a cell is therefore valid only while the JSON value lives and stays
        // unchanged.
        if (v.is_string() && !needs_apostrophe(*v.as_string())) {
            EXPECT_TRUE(f.is_borrowed()) << c.json;
            EXPECT_EQ(f.text().data(), v.as_string()->data());
        }
    }
    EXPECT_FALSE(needs_apostrophe("\xFF="));  // an undecodable byte is not white space
}

TEST(SavedExport, RowSourcesFallbacksAndSummaryColumns) {
    // The presence of a key, not its value, picks the source: sizeBytes null beside size 7 leaves
    // Bytes empty, and modifiedUtc null hides modifiedUnixMs. Milliseconds must be an integer
    // within the range of the date conversion, or the cell is empty. Years outside 0 to 9999 are
    // written with a sign, so -62198755200000 becomes -0001-01-01 and then takes the apostrophe
    // like other text starting with a minus. Words stays empty when countedFiles is 0, even though
    // words says 10.
    struct Case {
        std::string record;
        std::string column;
        std::string text;
    } cases[] = {
        {R"({"sizeBytes":5,"size":7})", "Bytes", "5"},
        {R"({"size":7})", "Bytes", "7"},
        {R"({"sizeBytes":null,"size":7})", "Bytes", ""},
        {R"({"modifiedUnixMs":0})", "Modified UTC", "1970-01-01T00:00:00+00:00"},
        {R"({"modifiedUnixMs":1500})", "Modified UTC", "1970-01-01T00:00:01.500+00:00"},
        {R"({"modifiedUnixMs":1.5})", "Modified UTC", ""},
        {R"({"modifiedUnixMs":"1500"})", "Modified UTC", ""},
        {R"({"modifiedUnixMs":9223372036854775808})", "Modified UTC", ""},
        {R"({"modifiedUnixMs":-62198755200000})", "Modified UTC", "'-0001-01-01T00:00:00+00:00"},
        {R"({"modifiedUnixMs":253402300800000})", "Modified UTC", "'+10000-01-01T00:00:00+00:00"},
        {R"({"modifiedUnixMs":9223372036854775807})", "Modified UTC", ""},
        {R"({"modifiedUtc":null,"modifiedUnixMs":0})", "Modified UTC", ""},
        {R"({"modifiedUtc":"2020-01-01","modifiedUnixMs":0})", "Modified UTC", "2020-01-01"},
        {R"({"relativePath":"-rf","status":"ok"})", "Path", "'-rf"},
        {R"({"metrics":{"paperSizes":{"Letter":2,"A4":1}}})", "PDF pages by paper size", R"({"A4":1,"Letter":2})"},
        {R"({"archive":{"path":"a.zip","entries":["b/c.pdf"]}})", "ZIP entries", R"(["b/c.pdf"])"},
        {R"({"originalResult":{"status":"damaged","pageCount":{"pages":4,"basis":"counted"}}})", "Original pages", "4"},
        // Record rows never fill the summary-only columns.
        {R"({"recordType":"file","status":"ok","duplicates":{"status":"complete"},"wordCounts":{"countedFiles":1}})",
         "Duplicate check", ""},
        {R"({"recordType":"file","status":"ok"})", "Scan status", ""},
        // The summary row takes them from the summary.
        {R"({"recordType":"summary","status":"partial"})", "Scan status", "partial"},
        {R"({"recordType":"summary","status":"partial"})", "Status", "partial"},
        {R"({"recordType":"summary","discoveryStatus":"complete","exportStatus":"complete"})", "Export status", "complete"},
        {R"({"recordType":"summary","duplicates":{"status":"complete","groups":2,"files":5,"additionalCopies":3}})",
         "Additional copies", "3"},
        {R"({"recordType":"summary","duplicates":{"status":"complete","groups":2,"files":5,"additionalCopies":3}})",
         "Matching files", "5"},
        {R"({"recordType":"summary","wordCounts":{"words":10,"countedFiles":0,"eligibleFiles":4}})", "Words", ""},
        {R"({"recordType":"summary","wordCounts":{"words":10,"countedFiles":0,"eligibleFiles":4}})",
         "Files with word counts", "0"},
        {R"({"recordType":"summary","wordCounts":{"words":10,"countedFiles":2,"eligibleFiles":4}})", "Words", "10"},
        {R"({"recordType":"summary","wordCounts":{"words":10,"countedFiles":2,"eligibleFiles":4}})",
         "Eligible word-count files", "4"},
        {R"({"recordType":"summary","paperSizes":{"A4":3},"metrics":{"paperSizes":{"B5":1}}})",
         "PDF pages by paper size", R"({"A4":3})"},
    };
    for (const Case& c : cases) {
        const json::Value record = parse(c.record);
        // The row may point into the record, so the record is a named variable that outlives it.
        const Row row = csv_row(record);
        EXPECT_EQ(cell(row, c.column), c.text) << c.record << " " << c.column;
    }
    EXPECT_EQ(header_names().size(), kColumns);
    // Pins the header's length in bytes, so a stray character added to or lost from a column name
    // fails here even when the number of columns is still right.
    EXPECT_EQ(kCsvHeader.size(), 660u);
}

TEST(SavedExport, SummaryTakesIdentityAndStateFromTheScanInformation) {
    ScanInfo info;
    info.scan_id = "id-1";
    info.revision = 3;
    info.coverage = "partial";
    info.started_utc = "2024-01-01T00:00:00+00:00";
    // 2 to the power 70 does not fit 64 bits. The expected text has it digit for digit,
    // 1180591620717411303424, so it must not pass through a narrower integer or a floating-point
    // number.
    info.elapsed_ms = json::u128(1) << 70;
    // A missing value is written as null and its key is kept. The finish time, not set in this
    // test, shows the same.
    info.source_path_style = std::nullopt;
    // For a completed scan the stored status stands, whether complete or partial. The states
    // cancelled and interrupted replace it, so a stored partial comes out as cancelled or
    // interrupted.
    struct Case {
        std::string state;
        std::string stored_status;
        std::string status;
    } cases[] = {{"completed", "complete", "complete"},
                 {"completed", "partial", "partial"},
                 {"cancelled", "partial", "cancelled"},
                 {"interrupted", "partial", "interrupted"}};
    for (const Case& c : cases) {
        info.state = c.state;
        // The stored scanId "old" and exportStatus "x" are there to be overwritten: identity comes
        // from the scan information and the export status is complete. A key with no counterpart
        // there, such as files, passes through.
        info.summary = parse(R"({"recordType":"summary","scanId":"old","exportStatus":"x","status":")" + c.stored_status +
                             R"(","files":2})");
        auto s = export_summary(info);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(json::to_string(*s),
                  R"({"coverage":"partial","elapsedMs":1180591620717411303424,"exportStatus":"complete","files":2,)"
                  R"("finishedUtc":null,"recordType":"summary","revision":3,"scanId":"id-1","sourcePathStyle":null,)"
                  R"("startedUtc":"2024-01-01T00:00:00+00:00","status":")" +
                      c.status + "\"}")
            << c.state;
    }
    // Without a summary there is nothing to end the report with, and the export has a message for
    // that. A summary that is not an object, such as the number 5, is refused as well.
    info.summary = std::nullopt;
    auto none = export_summary(info);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message, msg::kNoTerminalSummary);
    info.summary = json::Value(5);
    EXPECT_FALSE(export_summary(info).ok());
}

// ---------------------------------------------------------------- whole exports

// Records that fill every column between them.
std::vector<json::Value> every_column_records() {
    // The comma in the path forces quotes in the CSV. The paper sizes are given as Letter before
    // A4, so the sorted output differs from the input.
    json::Value pdf = parse(R"({"recordType":"file","relativePath":"docs/report, final.pdf","status":"ok",)"
                            R"("warnings":["a","b"],"sizeBytes":2048,"modifiedUnixMs":1500,)"
                            R"("metrics":{"pdfPages":2,"paperSizes":{"Letter":1,"A4":1}}})");
    pdf["contentSha256"] = json::Value(kHash);
    // Fills the count columns through the page counter's own type, so the expected basis, method
    // and profile follow the form it writes.
    pdf["pageCount"] = pages::PageCount::pdf(2, "11.3.0").to_json_value();

    // The path starts with = and contains quotes, which brings the apostrophe and the doubling of
    // quotes together in one cell.
    json::Value workbook = parse(
        R"({"recordType":"file","relativePath":"=HYPERLINK(\"x\").xlsx","status":"ok","warnings":[],)"
        R"("metrics":{"xlsx":{"worksheetCount":2,"populatedCells":30,"populatedRows":9,"formulaCells":4,)"
        R"("hiddenPopulatedCells":1,"chartsheetCount":1,"sheets":[],"chartsheets":[]}}})");
    json::Value media = parse(
        R"({"recordType":"file","relativePath":"music/\u00e9t\u00e9.wav","status":"ok","warnings":[],)"
        R"("metrics":{"media":{"durationMs":1234,"container":"wav","method":"pcm-sample-frames",)"
        R"("parserVersion":"quillmere-media/1","limitations":["Sample frames only"]}}})");
    // The plus sign stands in the middle of the path, after "inner/", so this cell must come out
    // without an apostrophe.
    json::Value member = parse(
        R"({"recordType":"file","relativePath":"box.zip!/inner/+x.pdf","status":"ok","warnings":[],)"
        R"("archive":{"path":"box.zip","sizeBytes":900,"entries":["inner/+x.pdf"]},"metrics":{"pdfPages":1}})");
    // A record with older key names: size instead of sizeBytes, and a fileId of its own. The
    // export numbers it 5 by position and keeps 99 as sourceFileId. The path holds a line feed and
    // quotes, so one CSV record spans two lines of the file.
    json::Value legacy = parse(
        R"({"recordType":"file","relativePath":"old\n\"notes\".txt","status":"unsupported","warnings":[],)"
        R"("fileId":99,"size":77,"modifiedUtc":"2020-01-02T03:04:05Z","scanTimeUtc":"2020-01-03T00:00:00Z",)"
        R"("durationMs":12,"ruleVersion":"rules/1","parserVersion":"parser/1","wordCount":10,)"
        R"("retryUtc":"2024-05-06T07:08:09+00:00"})");
    json::Value original = parse(R"({"recordType":"file","kind":"file","relativePath":"scan.pdf","status":"ok",)"
                                 R"("warnings":["low"],)"
                                 R"("metrics":{"pdfPages":5}})");
    original["pageCount"] = pages::PageCount::pdf(5, "11.3.0").to_json_value();
    // The correction is added to a copy, so originalResult holds the record as it was before, with
    // its five pages and status ok, and has no correction of its own.
    json::Value corrected = original;
    corrected["correction"] = parse(R"({"kind":"reviewed"})");
    corrected["originalResult"] = original;
    // The one record with a coverage issue; it turns the status of the whole scan to partial,
    // which the summary checks rely on.
    json::Value issue = parse(R"({"recordType":"discoveryIssue","relativePath":"@locked","status":"inaccessible",)"
                              R"("warnings":["Permission denied"],"coverageIssue":true})");
    return {pdf, workbook, media, member, legacy, corrected, issue};
}

// Debian's interpreter, which scripts/packages.txt installs.
bool have_python() { return std::system("/usr/bin/python3 -c '' >/dev/null 2>&1") == 0; }

// Both results files read back by an independent reader: the CSV records
// (Python's csv module, strict) and the key lists of the JSONL objects.
json::Value read_back_with_python(const fs::path& folder) {
    // Opening the CSV with newline='' hands the line ends to the csv module unchanged, which the
    // path with a line feed needs. The split leaves an empty piece after the final line feed, and
    // [:-1] drops it. Python dictionaries keep the order of insertion, so the key lists show the
    // order in the file. A failed assert ends the script with a nonzero status.
    const std::string script =
        "import csv, json, sys\n"
        "d = sys.argv[1]\n"
        "with open(d + '/results.csv', newline='', encoding='utf-8') as f:\n"
        "    rows = list(csv.reader(f, strict=True))\n"
        "raw = open(d + '/results.jsonl', 'rb').read()\n"
        "assert raw.endswith(b'\\n') and b'\\r' not in raw\n"
        "objs = [json.loads(l) for l in raw.decode('utf-8').split('\\n')[:-1]]\n"
        "print(json.dumps({'rows': rows, 'keys': [list(o) for o in objs]}))\n";
    const fs::path script_path = folder.parent_path() / "read_back.py";
    {
        // The inner block closes the stream, so the whole script is on disk before the interpreter
        // starts.
        std::ofstream out(script_path);
        out << script;
    }
    // The single quotes protect spaces in the paths; a path that itself contained a single quote
    // would break the command.
    const std::string command = "/usr/bin/python3 '" + script_path.string() + "' '" + folder.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return json::Value();
    std::string text;
    char buf[65536];
    // Reads until the pipe is at its end before closing it, since output larger than the pipe's
    // buffer would otherwise keep the child from finishing.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    // pclose returns the child's wait status, so zero means that Python ran and that the asserts
    // in the script held.
    EXPECT_EQ(::pclose(pipe), 0);
    return parse(text);
}

TEST(SavedExport, WritesEveryColumnAndKey) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    const std::vector<json::Value> records = every_column_records();
    const std::string id = build_scan(doc, records);
    // The writer numbers every record; one from elsewhere may lack "fileId".
    exec_sql(doc, "UPDATE records SET payload=json_remove(payload,'$.fileId') WHERE seq=7");
    const fs::path report = dir.path() / "report";

    control::ScanControl control;
    ASSERT_EQ(message_of(export_controlled(doc, report, false, control)), "<ok>");
    EXPECT_EQ(names_in(report), (std::vector<std::string>{"export-state.json", "results.csv", "results.jsonl"}));
    EXPECT_EQ(read_file(report / "export-state.json"), R"({"error":null,"scanId":")" + id + R"(","status":"complete"})");
    // The summary line is not counted as a completed record: seven records give 7, although eight
    // lines are written.
    EXPECT_EQ(control.progress().completed_records, records.size());
    EXPECT_TRUE(control.progress().activities.empty());

    // JSONL: the stored records with "fileId", compact with sorted keys, then
    // the summary.
    std::vector<json::Value> lines;
    {
        const std::string text = read_file(report / "results.jsonl");
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            lines.push_back(parse(line));
            // Writing the parsed line again must give the same bytes, which proves compact output
            // with sorted keys without spelling out each line.
            EXPECT_EQ(line, json::to_string(lines.back()));
        }
        // The next start lies exactly at the end of the text, so the file ends with a line feed
        // and no partial line follows.
        EXPECT_EQ(start, text.size());
    }
    ASSERT_EQ(lines.size(), records.size() + 1);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json::Value& line = lines[i];
        // This includes the last record, whose stored payload has just lost its fileId: the number
        // comes from the record's place in the scan, not from the payload.
        EXPECT_EQ(line.get("fileId")->as_u64(), i + 1) << i;
        EXPECT_EQ(*line.get("relativePath"), *records[i].get("relativePath"));
        EXPECT_EQ(*line.get("scanId")->as_string(), id);
        // get returns a null pointer for an absent key, so this says that recordIndex is not
        // written at all, which differs from a null value.
        EXPECT_EQ(line.get("recordIndex"), nullptr);
    }
    EXPECT_EQ(lines[4].get("sourceFileId")->as_u64(), 99u);  // the legacy record's own number
    const json::Value& summary = lines.back();
    EXPECT_EQ(*summary.get("recordType")->as_string(), "summary");
    EXPECT_EQ(*summary.get("exportStatus")->as_string(), "complete");
    EXPECT_EQ(*summary.get("scanId")->as_string(), id);
    EXPECT_EQ(*summary.get("status")->as_string(), "partial");  // the discovery issue
    EXPECT_TRUE(summary.get("startedUtc")->is_string());
    EXPECT_TRUE(summary.get("finishedUtc")->is_string());
    EXPECT_TRUE(summary.get("elapsedMs")->is_integer());
    EXPECT_TRUE(summary.get("sourcePathStyle")->is_null());

    // CSV, as our own rows and as read back by another reader.
    std::vector<Row> rows;
    // Rows may borrow from the parsed lines, so the lines must stay in place and unchanged until
    // the last comparison below.
    for (const json::Value& line : lines) rows.push_back(csv_row(line));
    const Row& pdf = rows[0];
    EXPECT_EQ(cell(pdf, "Record"), "file");
    EXPECT_EQ(cell(pdf, "File ID"), "1");
    EXPECT_EQ(cell(pdf, "Kind"), "file");
    EXPECT_EQ(cell(pdf, "Bytes"), "2048");
    EXPECT_EQ(cell(pdf, "Modified UTC"), "1970-01-01T00:00:01.500+00:00");
    EXPECT_EQ(cell(pdf, "Warnings"), R"(["a","b"])");
    EXPECT_EQ(cell(pdf, "PDF pages"), "2");
    EXPECT_EQ(cell(pdf, "Content SHA256"), kHash);
    EXPECT_EQ(cell(pdf, "Page count"), "2");
    EXPECT_EQ(cell(pdf, "Count basis"), "counted");
    EXPECT_EQ(cell(pdf, "Count method"), pages::kPdfMethod);
    EXPECT_EQ(cell(pdf, "Method version"), "11.3.0");
    EXPECT_EQ(cell(pdf, "Count profile"), R"({"kind":"pdf","version":1})");
    EXPECT_EQ(cell(pdf, "Count limits"), "[]");
    EXPECT_EQ(cell(pdf, "Count supporting facts"), "{}");
    EXPECT_EQ(cell(pdf, "PDF pages by paper size"), R"({"A4":1,"Letter":1})");
    const Row& workbook = rows[1];
    // The six metrics have the values 2, 30, 9, 4, 1 and 1; joined in the order of the cells they
    // read 2309411, so one comparison covers them.
    EXPECT_EQ(cell(workbook, "Path"), "'=HYPERLINK(\"x\").xlsx");
    EXPECT_EQ(cell(workbook, "Worksheets") + cell(workbook, "Populated cells") + cell(workbook, "Populated rows") +
                  cell(workbook, "Formula cells") + cell(workbook, "Hidden cells") + cell(workbook, "Chartsheets"),
              "2309411");
    const Row& media = rows[2];
    EXPECT_EQ(cell(media, "Media duration ms") + "|" + cell(media, "Media container") + "|" + cell(media, "Media method") +
                  "|" + cell(media, "Media parser") + "|" + cell(media, "Media limits"),
              R"(1234|wav|pcm-sample-frames|quillmere-media/1|["Sample frames only"])");
    EXPECT_EQ(cell(rows[3], "Source ZIP"), "box.zip");
    EXPECT_EQ(cell(rows[3], "ZIP entries"), R"(["inner/+x.pdf"])");
    const Row& legacy = rows[4];
    EXPECT_EQ(cell(legacy, "File ID") + "|" + cell(legacy, "Bytes") + "|" + cell(legacy, "Modified UTC") + "|" +
                  cell(legacy, "Scanned UTC") + "|" + cell(legacy, "Duration ms") + "|" + cell(legacy, "Rules") + "|" +
                  cell(legacy, "Parser") + "|" + cell(legacy, "Words") + "|" + cell(legacy, "Retry UTC"),
              "5|77|2020-01-02T03:04:05Z|2020-01-03T00:00:00Z|12|rules/1|parser/1|10|2024-05-06T07:08:09+00:00");
    const Row& corrected = rows[5];
    EXPECT_EQ(cell(corrected, "Decision") + "|" + cell(corrected, "Original pages") + "|" +
                  cell(corrected, "Original basis") + "|" + cell(corrected, "Original status"),
              "reviewed|5|counted|ok");
    EXPECT_EQ(cell(rows[6], "Record") + "|" + cell(rows[6], "Path") + "|" + cell(rows[6], "File ID"),
              "discoveryIssue|'@locked|7");
    const Row& last = rows.back();
    // Only the legacy record has a word count, hence one counted file, one eligible file and ten
    // words. No duplicate check ran, so the group count is 0 beside notRequested.
    EXPECT_EQ(cell(last, "Record") + "|" + cell(last, "Scan ID") + "|" + cell(last, "Scan status") + "|" +
                  cell(last, "Export status") + "|" + cell(last, "Duplicate check") + "|" + cell(last, "Duplicate groups") +
                  "|" + cell(last, "Files with word counts") + "|" + cell(last, "Eligible word-count files") + "|" +
                  cell(last, "Words"),
              "summary|" + id + "|partial|complete|notRequested|0|1|1|10");

    // A missing interpreter fails the test instead of skipping it, so the check by a second reader
    // cannot drop out unnoticed.
    ASSERT_TRUE(have_python()) << "/usr/bin/python3 reads the results back (scripts/packages.txt installs it)";
    const json::Value back = read_back_with_python(report);
    const json::Value::Array& csv_rows = *back.get("rows")->as_array();
    ASSERT_EQ(csv_rows.size(), rows.size() + 1);
    for (std::size_t i = 0; i < kColumns; ++i)
        EXPECT_EQ(*csv_rows[0].at(i)->as_string(), header_names()[i]);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(csv_rows[r + 1].size(), kColumns) << r;
        // The reader has already removed the quoting, so its text must equal the unquoted cell,
        // apostrophe included.
        for (std::size_t i = 0; i < kColumns; ++i)
            EXPECT_EQ(*csv_rows[r + 1].at(i)->as_string(), rows[r][i].text()) << r << " " << header_names()[i];
    }
    for (const json::Value& keys : *back.get("keys")->as_array()) {
        std::vector<std::string> names;
        for (const json::Value& k : *keys.as_array()) names.push_back(*k.as_string());
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    }
    // The raw CSV: CR LF after every record, quoting only where needed.
    const std::string csv = read_file(report / "results.csv");
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(csv.rfind(std::string(kCsvHeader) + "\r\n", 0), 0u);
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
    // A comma, a quote or a line feed brings quotes around the cell, and quotes inside are
    // doubled. The last search shows that a path with none of these is written bare.
    EXPECT_NE(csv.find(",\"docs/report, final.pdf\","), std::string::npos);
    EXPECT_NE(csv.find(",\"[\"\"a\"\",\"\"b\"\"]\","), std::string::npos);
    EXPECT_NE(csv.find(",\"old\n\"\"notes\"\".txt\","), std::string::npos);
    EXPECT_NE(csv.find(",box.zip!/inner/+x.pdf,"), std::string::npos);
}

TEST(SavedExport, OrderEmptyScanAndPlainExport) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    build_scan(doc, {pdf_record("b.pdf"), pdf_record("a.pdf"), pdf_record("b.pdf"), pdf_record("a.pdf")});
    // The paths b, a, b, a have the numbers 1 to 4. By path the two a files come first, and equal
    // paths keep their stored order, which gives 2, 4, 1, 3. Otherwise the order is that of the
    // records.
    for (bool path_order : {true, false}) {
        const fs::path report = dir.path() / (path_order ? "by-path" : "by-seq");
        ASSERT_EQ(message_of(export_(doc, report, path_order)), "<ok>");
        std::string ids;
        const std::string text = read_file(report / "results.jsonl");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const json::Value line = parse(text.substr(start, end - start));
            // The summary line has no fileId, so it adds nothing to the string.
            if (const json::Value* id = line.get("fileId")) ids += std::to_string(*id->as_u64());
        }
        EXPECT_EQ(ids, path_order ? "2413" : "1234");
    }

    const fs::path empty = dir.path() / "empty.quillmere";
    build_scan(empty, {});
    ASSERT_EQ(message_of(export_(empty, dir.path() / "empty-report", false)), "<ok>");
    const std::string csv = read_file(dir.path() / "empty-report" / "results.csv");
    // Two line feeds are the header and the summary row; an empty scan still gets both, and the
    // JSONL file has its summary line.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
    EXPECT_NE(csv.find("\r\nsummary,"), std::string::npos);
    const std::string jsonl = read_file(dir.path() / "empty-report" / "results.jsonl");
    EXPECT_EQ(std::count(jsonl.begin(), jsonl.end(), '\n'), 1);
    EXPECT_EQ(jsonl.rfind("{", 0), 0u);

    // Reports are created for the user (0666 less the umask); the saved scan
    // stays private.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Keeps the permission bits and drops the file type, which stat reports in the same field.
    const auto mode = [](const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // The expected mode follows the umask of the process that runs the test: with 022, 0666
    // becomes 0644.
    for (const char* name : {"results.csv", "results.jsonl", "export-state.json"})
        EXPECT_EQ(mode(dir.path() / "empty-report" / name), 0666u & ~mask) << name;
    EXPECT_EQ(mode(empty), 0600u);
}

TEST(SavedExport, CancellingAtAnyCheckpointLeavesNoResults) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    // Rows larger than a write piece, so that writes are interleaved with
    // the walk.
    std::vector<json::Value> records;
    for (int i = 0; i < 4; ++i) {
        json::Value r = pdf_record("big-" + std::to_string(i) + ".pdf");
        r["warnings"].push_back(json::Value(std::string(70000, 'w')));
        records.push_back(std::move(r));
    }
    const std::string id = build_scan(doc, records);

    // A probe without a number lets the export finish and counts its checkpoints. The inner block
    // ends that probe before the loop creates the ones that cancel.
    std::uint64_t total = 0;
    {
        detail::CheckpointProbe count;
        ASSERT_EQ(message_of(export_controlled(doc, dir.path() / "whole", false, control::ScanControl())), "<ok>");
        total = count.checkpoints();
    }
    // Guards the loop: with very few checkpoints it would pass while covering little of the
    // export.
    ASSERT_GT(total, 20u);
    for (std::uint64_t n = 1; n <= total; ++n) {
        const fs::path report = dir.path() / ("cancel-" + std::to_string(n));
        control::ScanControl control;
        detail::CheckpointProbe cancel(n);
        // Odd numbers export in record order and even ones in path order. The total was counted in
        // record order, so path order must pass at least as many checkpoints; otherwise the export
        // would finish and the next line would fail.
        const auto result = export_controlled(doc, report, n % 2 == 0, control);
        ASSERT_EQ(message_of(result), "Export cancelled") << n;
        EXPECT_EQ(result.error().kind, ErrorKind::Cancelled);
        // Whatever had been written by then, neither results file may remain; the state file alone
        // tells what happened.
        EXPECT_EQ(names_in(report), std::vector<std::string>{"export-state.json"}) << n;
        const json::Value state = parse(read_file(report / "export-state.json"));
        EXPECT_EQ(*state.get("status")->as_string(), "cancelled") << n;
        EXPECT_EQ(*state.get("error")->as_string(), "Export cancelled") << n;
        EXPECT_TRUE(control.progress().activities.empty());
        // At the first checkpoint the scan's identity is not known yet, so scanId is null. At the
        // last checkpoint it must be filled in.
        if (n == 1) {
            EXPECT_EQ(read_file(report / "export-state.json"),
                      R"({"error":"Export cancelled","scanId":null,"status":"cancelled"})");
        }
        if (n == total) {
            EXPECT_EQ(*state.get("scanId")->as_string(), id);
        }
    }
}

TEST(SavedExport, RefusesAnExistingOrUnreachableDestination) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    build_scan(doc, {pdf_record("a.pdf")});
    const fs::path folder = dir.path() / "existing";
    fs::create_directory(folder);
    const fs::path file = dir.path() / "file";
    dir.write("file", "keep");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    struct Case {
        fs::path destination;
        int code;
    } cases[] = {{folder, EEXIST}, {file, EEXIST}, {dir.path() / "dangling", EEXIST}, {dir.path() / "no/such", ENOENT}};
    // Making the folder must fail when the name is taken, even by a link that points nowhere;
    // following that link would create its target instead. A missing parent is reported as ENOENT
    // and is not created.
    for (const Case& c : cases) {
        const auto result = export_controlled(doc, c.destination, false, control::ScanControl());
        ASSERT_FALSE(result.ok()) << c.destination;
        EXPECT_EQ(result.error().kind, ErrorKind::Io);
        EXPECT_EQ(result.error().code, c.code) << c.destination;
        EXPECT_EQ(result.error().subject, Subject::Output) << c.destination;
    }
    // The refusals must leave the existing folder empty and the file's content as it was, and must
    // not create the missing parent or the link's target.
    EXPECT_TRUE(names_in(folder).empty());
    EXPECT_EQ(read_file(file), "keep");
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(SavedExport, FailuresAreRecordedInTheStateFile) {
    testing::TempDir dir;
    // A scan whose process stopped while it was running: no summary.
    const fs::path running = dir.path() / "running.quillmere";
    std::string running_id;
    {
        // The writer goes out of scope without being finished, which leaves a document that opens
        // but has no summary. Its ID is copied out first, because the state file has to name it.
        auto w = Writer::create(running, dir.path());
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->append_value(pdf_record("a.pdf")).ok());
        running_id = w->scan_id();
    }
    const fs::path report = dir.path() / "running-report";
    EXPECT_EQ(message_of(export_controlled(running, report, false, control::ScanControl())), msg::kNoTerminalSummary);
    EXPECT_EQ(read_file(report / "export-state.json"), R"({"error":")" + std::string(msg::kNoTerminalSummary) +
                                                           R"(","scanId":")" + running_id + R"(","status":"failed"})");
    EXPECT_EQ(names_in(report), std::vector<std::string>{"export-state.json"});

    // A record that fails the record rules stops the walk.
    const fs::path doc = dir.path() / "scan.quillmere";
    build_scan(doc, {pdf_record("a.pdf"), pdf_record("b.pdf")});
    // The payload is valid JSON, so it parses; the number among the warnings breaks the record
    // rules. As the second record, it is met after the walk has passed a good one, and no results
    // file may stay behind.
    corrupt_payload(doc, 2, R"({"recordType":"file","relativePath":"b.pdf","status":"ok","warnings":[7],"metrics":{"pdfPages":1}})");
    const fs::path bad = dir.path() / "bad-report";
    EXPECT_EQ(message_of(export_controlled(doc, bad, false, control::ScanControl())), "Warnings must be strings");
    EXPECT_EQ(*parse(read_file(bad / "export-state.json")).get("status")->as_string(), "failed");
    EXPECT_EQ(names_in(bad), std::vector<std::string>{"export-state.json"});
    // A record that does not parse is the saved scan's fault, and its state
    // says so.
    std::string twice = json::to_string(pdf_record("b.pdf"));
    // Position 1 is just after the opening brace, so the object now has status twice. The parser
    // refuses that, where the payload before it parsed and failed the rules.
    twice.insert(1, R"("status":"ok",)");
    corrupt_payload(doc, 2, twice);
    const fs::path torn = dir.path() / "torn-report";
    const auto damaged = export_controlled(doc, torn, false, control::ScanControl());
    ASSERT_FALSE(damaged.ok());
    EXPECT_EQ(damaged.error().subject, Subject::SavedScan);
    const std::string shown = *parse(read_file(torn / "export-state.json")).get("error")->as_string();
    // The state file holds plain text without a separate subject, so the subject is put in front
    // of the message there, while the returned error keeps the two apart.
    EXPECT_EQ(shown, "Saved scan: " + damaged.error().message);
    EXPECT_EQ(shown.rfind("Saved scan: record 2: duplicate field `status`", 0), 0u) << shown;

    // A source that does not open makes no folder, so the destination
    // serves once the source is right.
    dir.write("not-a-scan", "hello");
    // The same destination is used for two failed exports and then a good one. Since an existing
    // folder is refused, the last export succeeds only if the first two made none.
    const fs::path other = dir.path() / "other-report";
    const auto not_a_scan = export_controlled(dir.path() / "not-a-scan", other, false, control::ScanControl());
    ASSERT_FALSE(not_a_scan.ok());
    EXPECT_EQ(not_a_scan.error().subject, Subject::None) << "the store's own message";
    const auto absent = export_controlled(dir.path() / "absent.quillmere", other, false, control::ScanControl());
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().code, ENOENT);
    EXPECT_EQ(absent.error().subject, Subject::SavedScan);
    EXPECT_FALSE(fs::exists(other));
    const fs::path good = dir.path() / "good.quillmere";
    build_scan(good, {pdf_record("a.pdf")});
    ASSERT_TRUE(export_controlled(good, other, false, control::ScanControl()).ok());
    EXPECT_EQ(*parse(read_file(other / "export-state.json")).get("status")->as_string(), "complete");
}

// The last state write of an export that fails leaves the state at neither
// "complete" nor "running": it records the failure where the disk lets it.
TEST(SavedExport, ALastStateWriteThatFailsIsRecordedAsTheFailure) {
    testing::TempDir dir;
    // Both controls are declared before the table, which holds references to them.
    const control::ScanControl plain;
    const control::ScanControl stopped;
    stopped.cancel();
    // The returned message and the state file can differ. After a cancel the caller gets "Export
    // cancelled", while the file has the sync error with the status cancelled. When the disk takes
    // no state at all, the file still says running, since neither the last state nor the failure
    // could be written.
    const struct {
        const char* name;
        bool full_disk;  // else the report folder's syncs fail
        const control::ScanControl& control;
        std::string returned;
        std::string state;
    } cases[] = {
        {"a sync that fails", false, plain, "Input/output error (os error 5)",
         R"j({"error":"Input/output error (os error 5)","scanId":"id","status":"failed"})j"},
        {"a sync that fails after a cancel", false, stopped, "Export cancelled",
         R"j({"error":"Input/output error (os error 5)","scanId":"id","status":"cancelled"})j"},
        {"a disk too full for any state", true, plain, "File too large (os error 27)",
         R"({"error":null,"scanId":"id","status":"running"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / c.name;
        const fs::path staging = dir.path() / (std::string(c.name) + " staging");
        fs::create_directory(folder);
        fs::create_directory(staging);
        const fs::path state = folder / kStateFile;
        // The running state is written before any fault is switched on, so each case starts from
        // the same file and only the last write is disturbed.
        ASSERT_TRUE(write_state(staging, state, "running", std::nullopt, "id").ok());
        Result<void> ended;
        if (c.full_disk) {
            // The fault lasts as long as this object, which ends with the branch, so the checks
            // below run under normal conditions.
            testing::FullDisk full(8);
            ended = end_state(staging, state, {}, "id", c.control);
        } else {
            testing::FailingFolderSync failing(folder);
            ended = end_state(staging, state, {}, "id", c.control);
            // One failure is the sync for the state that ends the export, the other the sync for
            // the state that records the first failure. The text of the second is in the file all
            // the same.
            EXPECT_EQ(failing.failures(), 2) << "the last state, then the failure";
        }
        EXPECT_EQ(message_of(ended), c.returned);
        EXPECT_EQ(read_file(state), c.state);
        // The attempts that failed must not leave temporary files beside the state file.
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"export-state.json"});
    }
}

TEST(SavedExport, AParentThatMayBeWrittenButNotListedTakesTheReport) {
    // Permission bits do not hold root back, so the export has to run in a child under another
    // user, and only root can switch to one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    // The report folder can be made in its parent, but the parent cannot be
    // opened to make the new entry durable: that step is best effort.
    const std::unique_ptr<testing::TempDir> reachable = testing::reachable_temp_dir();
    if (!reachable) GTEST_SKIP() << testing::kUnreachable;
    const testing::TempDir& dir = *reachable;
    const fs::path doc = dir.path() / "scan.quillmere";
    const std::string id = build_scan(doc, {pdf_record("a.pdf")});
    // The saved scan is private to its owner by default; the unprivileged child needs read access
    // to open it.
    fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    const fs::path parent = dir.path() / "reports";
    fs::create_directory(parent);
    // Execute without read lets the child pass through the folder to the paths it knows, but not
    // list it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    // Write and execute are enough to create the report folder. Without read, opening the parent
    // fails, and that is the step under test.
    fs::permissions(parent, fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec);
    const fs::path report = parent / "report";
    const int code = testing::as_nobody_with_temp(dir.path() / "tmp", [&] {
        return export_controlled(doc, report, false, control::ScanControl()).ok() ? 0 : 1;
    });
    // The helper's exit code 90 means that it could not become the other user, which says nothing
    // about the export. The function itself returns 0 or 1.
    if (code == 90) GTEST_SKIP() << "the unprivileged user is not available";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(read_file(report / "export-state.json"), R"({"error":null,"scanId":")" + id + R"(","status":"complete"})");
    EXPECT_EQ(names_in(report), (std::vector<std::string>{"export-state.json", "results.csv", "results.jsonl"}));
}

// A scan into a folder killed while its automatic export stages leaves that
// staging folder inside its output folder, beside the report folder. The
// next scan into the same parent and an export of the killed scan leave no
// hidden folder behind; a running process's staging folder stays.
TEST(SavedExport, AStagingFolderLeftInsideAnOutputFolderGoesWithTheNextReadOfItsScan) {
    testing::TempDir dir;
    const fs::path out = dir.path() / "out";
    {
        auto made = Writer::create_folder(out, dir.path(), kJsonlFile, control::ScanControl());
        ASSERT_TRUE(made.ok()) << made.error().message;
        ASSERT_TRUE(made->writer.append_value(pdf_record("a.pdf")).ok());
        ASSERT_TRUE(saved::fixture::finish_incomplete_stated(std::move(made->writer), "completed", false).ok());
    }
    // Collects the names that start with a dot, which is how staging folders are told from the
    // files of a finished output folder.
    const auto hidden = [&] {
        std::vector<std::string> found;
        for (const std::string& name : names_in(out))
            if (name.front() == '.') found.push_back(name);
        return found;
    };
    // Killed at the staging of its reports, where the automatic export
    // stages them (beside out/reports).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // SIGKILL cannot be handled, so no destructor gets to remove the staging folder. If staging
    // fails, _exit ends the child without running the test program's own cleanup, and the parent
    // sees a normal exit.
    if (child == 0) {
        auto staged = stage(out, kExportStaging);
        if (staged.ok()) ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    // Waits for the child to be gone, so that the count below sees what it left and not a run
    // still in progress.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not stage: " << status;
    ASSERT_EQ(hidden().size(), 1u);
    // Owned by this running process and held until the end of the test, so a cleanup that went by
    // the name alone would remove it and fail the check.
    auto live = scratch::Folder::create_owned(out, kExportStaging);
    ASSERT_TRUE(live.ok());

    {
        auto next = Writer::create_folder(dir.path() / "next", dir.path(), kJsonlFile, control::ScanControl());
        ASSERT_TRUE(next.ok()) << next.error().message;
        ASSERT_TRUE(saved::fixture::finish_incomplete_stated(std::move(next->writer), "completed", false).ok());
    }
    ASSERT_EQ(message_of(export_controlled(out / "scan.quillmere", dir.path() / "elsewhere", false,
                                           control::ScanControl())),
              "<ok>");
    // One folder is left of the two: the killed child's is gone and the live one stays.
    EXPECT_EQ(hidden(), std::vector<std::string>{live->path().filename().string()});
    for (const std::string& name : names_in(dir.path())) EXPECT_NE(name.front(), '.') << name;
}

TEST(SavedExport, ExportFromAnOpenReaderLeavesItUsable) {
    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    const std::string id = build_scan(doc, {pdf_record("a.pdf"), pdf_record("b.pdf")});
    auto opened = Reader::open(doc);
    ASSERT_TRUE(opened.ok());
    Reader& reader = *opened;
    // A copy of the scan information as text, to show that an export does not change the reader it
    // borrows.
    const std::string info_before = reader.info.to_json_text();

    // Walks the records by path again. Both must arrive, so an export may not leave a statement or
    // a cancel behind that stops later reads.
    const auto still_usable = [&] {
        std::size_t n = 0;
        EXPECT_TRUE(reader.each(true, [&](json::Value&, std::int64_t) -> Result<void> {
                              ++n;
                              return {};
                          }).ok());
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(reader.info.to_json_text(), info_before);
    };
    ASSERT_EQ(message_of(export_reader_controlled(reader, dir.path() / "r1", true, control::ScanControl())), "<ok>");
    EXPECT_EQ(read_file(dir.path() / "r1" / "export-state.json"),
              R"({"error":null,"scanId":")" + id + R"(","status":"complete"})");
    still_usable();

    // The control is cancelled before the export starts, yet the folder is made and its state says
    // cancelled. The cancel belongs to this export, not to the reader.
    control::ScanControl cancelled;
    cancelled.cancel();
    EXPECT_EQ(message_of(export_reader_controlled(reader, dir.path() / "r2", true, cancelled)), "Export cancelled");
    EXPECT_EQ(*parse(read_file(dir.path() / "r2" / "export-state.json")).get("status")->as_string(), "cancelled");
    // The folder r1 exists from the first export, so this one is refused. The reader must then
    // still work after a cancel and a refusal in a row.
    EXPECT_FALSE(export_reader_controlled(reader, dir.path() / "r1", true, control::ScanControl()).ok());
    still_usable();
}

}  // namespace
}  // namespace quillmere::saved::export_
