// Every outcome the built readers give, taken through a real scan into a
// real saved scan: the store must keep each record the scan makes and read
// it back, so that no reader output can ever fail a scan at the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "saved/saved.h"
#include "saved/validation.h"
#include "scan.h"
#include "support/biff12_writer.h"
#include "support/cfb_writer.h"
#include "support/image_writer.h"
#include "support/iwa_writer.h"
#include "support/media_writer.h"
#include "support/ods_writer.h"
#include "support/office_writer.h"
#include "support/pdf_writer.h"
#include "support/ppt_writer.h"
#include "support/presentation_writer.h"
#include "support/saved_finish.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/xlsx_writer.h"
#include "support/zip_writer.h"

namespace quillmere::saved {
namespace {

namespace fs = std::filesystem;
using scan::Status;
namespace image = testing::image;
namespace media = testing::media;

// A workbook of one worksheet (and a visible chart sheet, whose pages are
// unavailable).
std::string workbook(bool chart = false) {
    // The one cell holds a number, enough for a row such as a.xlsx to expect Ok with a page count.
    // Nothing here sets a print area or page setup.
    testing::XlsxBook book;
    book.sheet("Data", testing::worksheet(R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)"));
    // Adding the chart sheet changes what a row expects: a.xlsx is Ok with a count, chart.xlsx is
    // Ok without one.
    if (chart) book.chartsheet("Chart");
    return book.build();
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string and no
// failure here, so a wrong path shows up later, as a status the row did not expect.
std::string fixture(const std::string& relative) {
    std::ifstream in(fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures" / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small Outlook message: the class, a subject and a plain-text body.
std::string msg_file() {
    // Writes a 32-bit value low byte first, whatever the byte order of the host: 0x001A001F
    // becomes 1F 00 1A 00.
    const auto le32 = [](std::uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
        return out;
    };
    // Widens ASCII to UTF-16LE by putting a zero byte after each character, so "IPM" becomes 49 00
    // 50 00 4D 00. Text outside ASCII would come out wrong. The braces matter: std::string(c,
    // '\0') would mean c copies of a zero byte.
    const auto utf16 = [](std::string_view ascii) {
        std::string out;
        for (char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    testing::CfbNode root = testing::CfbNode::root();
    // The property stream of a top-level message opens with a 32-byte header, left zero here. The
    // 16-byte entries appended below must start right after it.
    std::string properties(32, '\0');
    // One fixed-size entry: tag, flags, then an eight-byte value written as two words. The string
    // entries in the loop have the same four-word shape, with the length in the third word.
    properties += le32(0x340D0003) + le32(0) + le32(0x40000) + le32(0);  // Unicode strings
    for (auto [id, text] : {std::pair<std::uint32_t, std::string_view>{0x001A, "IPM.Note"},
                            {0x0037, "Minutes"}, {0x1000, "Agreed.\r\n"}}) {
        // The property id goes in the high half and the type, 0x001F for a Unicode string, in the
        // low half. The subject's 0x0037 gives 0x0037001F.
        const std::uint32_t tag = (id << 16) | 0x001F;
        // The text lives in a stream of its own, found by the tag as eight upper-case hex digits:
        // __substg1.0_0037001F for the subject. The name and the tag in the entry below must
        // agree.
        root.add_stream(fmt::format("__substg1.0_{:08X}", tag), utf16(text));
        // The entry states the length in bytes including a two-byte terminator that the stream
        // itself does not hold. "Minutes" has 7 characters, so its stream is 14 bytes long and the
        // entry says 16.
        properties += le32(tag) + le32(0) + le32(static_cast<std::uint32_t>(2 * text.size() + 2)) + le32(0);
    }
    // Added after the loop because the entries are gathered there, one for each text stream.
    root.add_stream("__properties_version1.0", properties);
    return testing::CfbWriter(root).build();
}

// Builds the archive in memory and gives back its bytes, so the result can itself be the data of a
// member. The "zip members" row nests inner.zip in box.zip that way. Entries are added in the
// order given.
std::string zip_of(std::vector<testing::ZipEntry> entries) {
    testing::ZipWriter zip;
    for (auto& e : entries) zip.add(std::move(e));
    return zip.build();
}

// The name is the path inside the archive, such as docs/a.pdf. Fields not named here keep the
// defaults of ZipEntry, which locked_member then changes.
testing::ZipEntry member(std::string name, std::string data) { return testing::ZipEntry{.name = std::move(name), .data = std::move(data)}; }

// No row that uses this gives the scan a password, so the member is expected as PasswordRequired
// without a count while the plain members beside it are still read.
testing::ZipEntry locked_member(std::string name, std::string data) {
    testing::ZipEntry e = member(std::move(name), std::move(data));
    e.encryption = testing::ZipEncryption::Aes;
    e.password = "zip-secret";
    return e;
}

// Appends to the profile, so one row can call it several times and keep its earlier rules.
// Extensions are given without the dot; one row passes "ZIP" for a file named real.zip to show
// that case makes no difference.
void rule(scan::ScanOptions& o, std::string extension, policies::ExtensionHandling handling) {
    o.extension_profile.rules.push_back(policies::ExtensionRule{std::move(extension), handling});
}

// Used where timing decides which file meets the outcome. The lookup then goes by status instead
// of path.
constexpr const char* kAnyRecord = "*";

// What a row expects of one record: its path, status and whether it carries
// a page count (so that the row proves it reaches the outcome it names).
struct Expect {
    // Relative to the source folder. A member of an archive follows its archive after "!/", also
    // when nested: box.zip!/inner.zip!/deep.txt.
    std::string path;  // or kAnyRecord: some record of the scan
    Status status;
    // Independent of the status: a file with an assigned count is Unsupported yet counted, and a
    // WAV file is Ok yet uncounted. The number itself is not compared.
    bool counted;
};

// The rows fill this by position, so the order of the fields is part of how they are written. A
// new field belongs at the end with a default, as entries has, or the existing rows stop matching.
struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, bytes
    // Called without a check for emptiness, so a row must supply a callable; kDefaults serves
    // where nothing changes. An empty std::function would throw when called.
    std::function<void(scan::ScanOptions&)> options;
    // Need not list all records of the scan. Those left out are still validated, stored and
    // included in the count read back.
    std::vector<Expect> expect;
    // Entries that are not plain files, made in the source folder.
    std::function<void(const fs::path& source)> entries = {};
};

const auto kDefaults = [](scan::ScanOptions&) {};
// Rows using this expect PNG and JPEG files as Ok without a count. A TIFF keeps its count, and an
// animated GIF stays Unsupported.
const auto kUncountedImages = [](scan::ScanOptions& o) { o.image_profile.still_images = pages::StillImagePolicy::Uncounted; };

// The outcomes of every built reader. A reader that is added to the build
// adds its rows here: one per outcome it can give (each status, with and
// without a count, under the profiles and rules that change what it writes).
std::vector<Row> rows() {
    // These PNG bytes serve several rows, and also stand under the name wrong.jpg, where content
    // that contradicts the extension is expected as Damaged.
    image::PngSpec small;
    small.width = 3;
    small.height = 2;
    const std::string png = image::png(small);
    // Shared by many rows under different extensions, so differences in outcome come from the name
    // and the options. In the duplicates row it also makes a.txt and b.txt identical byte for
    // byte.
    const std::string text = "Plain words on a line.\n";
    return {
        // ---- PDF
        {"pdf counted, provisional, damaged",
         {{"a.pdf", testing::pdf_simple(2)},
          {"recovered.pdf", testing::pdf_simple(3, "[0 0 612 792]", {.xref = testing::PdfXref::WrongOffsets})},
          {"broken.pdf", "%PDF-1.7\nnot a document"},
          {"unknown.bin", "\x01\x02\x03"}},
         kDefaults,
         {{"a.pdf", Status::Ok, true},
          {"recovered.pdf", Status::Provisional, false},
          {"broken.pdf", Status::Damaged, false},
          {"unknown.bin", Status::Unsupported, false}}},
        {"pdf locked", {{"locked.pdf", fixture("pdf/encrypted-aes256.pdf")}}, kDefaults,
         {{"locked.pdf", Status::PasswordRequired, false}}},
        {"pdf unlocked", {{"locked.pdf", fixture("pdf/encrypted-aes256.pdf")}},
         [](scan::ScanOptions& o) { ASSERT_TRUE(o.set_password("user-secret").ok()); },
         {{"locked.pdf", Status::Ok, true}}},
        // ---- source text, delimited text, e-mail
        {"text with and without words",
         {{"notes.txt", text}, {"code.py", "print(1)\n"}, {"empty.txt", ""}, {"binary.txt", std::string("\0\0\xff", 3)}},
         kDefaults,
         {{"notes.txt", Status::Ok, true}, {"code.py", Status::Ok, true}, {"empty.txt", Status::Ok, true},
          {"binary.txt", Status::Unsupported, false}}},
        {"delimited tables",
         {{"t.csv", "a,b\n1,2\n"}, {"t.tsv", "a\tb\n1\t2\n"}, {"ragged.csv", "a,b\n1\n"}},
         [](scan::ScanOptions& o) { o.delimited_profile.mode = pages::DelimitedMode::Table; },
         {{"t.csv", Status::Ok, true}, {"t.tsv", Status::Ok, true}, {"ragged.csv", Status::Unsupported, false}}},
        {"delimited as source text", {{"t.csv", "a,b\n1,2\n"}}, kDefaults, {{"t.csv", Status::Ok, true}}},
        {"e-mail",
         {{"a.eml", fixture("email/attachment.eml")}, {"m.msg", msg_file()}, {"bad.msg", "not a compound file"}},
         kDefaults,
         {{"a.eml", Status::Ok, true}, {"m.msg", Status::Ok, true}, {"bad.msg", Status::Damaged, false}}},
        // ---- images
        {"still images and TIFF",
         {{"a.png", png}, {"b.jpg", image::jpeg(4, 4)}, {"c.gif", image::gif(2, 2, {{}})}, {"d.bmp", image::bmp({})},
          {"e.webp", image::webp(2, 2)}, {"f.tif", image::tiff({.pages = {{}, {}}})},
          {"moving.gif", image::gif(2, 2, {{}, {}})}, {"moving.webp", image::webp_animated(2, 2)},
          {"wrong.jpg", png}},
         kDefaults,
         {{"a.png", Status::Ok, true}, {"b.jpg", Status::Ok, true}, {"c.gif", Status::Ok, true},
          {"d.bmp", Status::Ok, true}, {"e.webp", Status::Ok, true}, {"f.tif", Status::Ok, true},
          {"moving.gif", Status::Unsupported, false}, {"moving.webp", Status::Unsupported, false},
          {"wrong.jpg", Status::Damaged, false}}},
        {"still images uncounted",
         {{"a.png", png}, {"b.JPEG", image::jpeg(4, 4)}, {"f.tif", image::tiff({.pages = {{}}})},
          {"moving.gif", image::gif(2, 2, {{}, {}})}},
         kUncountedImages,
         {{"a.png", Status::Ok, false}, {"b.JPEG", Status::Ok, false}, {"f.tif", Status::Ok, true},
          {"moving.gif", Status::Unsupported, false}}},
        // ---- media
        {"media durations",
         {{"a.wav", media::wav(1, 8000, 16, 16000)}, {"b.flac", media::flac(8000, 8000)},
          {"c.mp4", media::movie(1000, 2500)}, {"bad.wav", "RIFF"}},
         kDefaults,
         {{"a.wav", Status::Ok, false}, {"b.flac", Status::Ok, false}, {"c.mp4", Status::Ok, false},
          {"bad.wav", Status::Damaged, false}}},
        // ---- word-processing documents
        {"word-processing documents",
         {{"a.docx", testing::docx({.body = "<w:p><w:r><w:t>Hello there</w:t></w:r></w:p>"})},
          {"b.odt", testing::odt("<text:p>Hello there</text:p>")}, {"c.rtf", "{\\rtf1\\ansi Hello there\\par}"},
          {"broken.docx", "PK"}},
         kDefaults,
         {{"a.docx", Status::Ok, true}, {"b.odt", Status::Ok, true}, {"c.rtf", Status::Ok, true},
          {"broken.docx", Status::Damaged, false}}},
        // ---- presentations
        {"presentations",
         {{"a.pptx", testing::PptxDeck{.slides = {"", R"(show="0")"}}.build()},
          {"b.odp", testing::OdpDeck{.pages = testing::odp_page()}.build()},
          {"c.ppt", testing::PptDeck{.slides = {{}, {.hidden = true}}}.build()},
          {"d.key", testing::KeynoteDeck{.slides = {{}}}.build()},
          {"e.ppt", testing::PptDeck{.slides = {{.hidden = std::nullopt}}}.build()},
          {"broken.pptx", "PK"}},
         [](scan::ScanOptions& o) { o.presentation_profile.slides_per_page = 2; },
         {{"a.pptx", Status::Ok, true}, {"b.odp", Status::Ok, true}, {"c.ppt", Status::Ok, true},
          {"d.key", Status::Ok, true}, {"e.ppt", Status::Unsupported, false}, {"broken.pptx", Status::Damaged, false}}},
        // ---- spreadsheets, and native Office layout
        {"spreadsheets",
         {{"a.xlsx", workbook()}, {"b.XLSM", workbook()}, {"chart.xlsx", workbook(true)}, {"broken.xlsx", "PK"},
          {"c.xlsb", "PK"}, {"d.ods", "PK"}, {"e.xls", "PK"},
          {"f.xlsb", testing::biff12::Package::workbook({{{.name = "Data"}, {.rows = {{.cells = {testing::biff12::rk_int(0, 1)}}}}}}).build()}},
         kDefaults,
         {{"a.xlsx", Status::Ok, true}, {"b.XLSM", Status::Ok, true}, {"chart.xlsx", Status::Ok, false},
          {"broken.xlsx", Status::Damaged, false}, {"c.xlsb", Status::Damaged, false}, {"f.xlsb", Status::Ok, true},
          {"d.ods", Status::Damaged, false}, {"e.xls", Status::Damaged, false}}},
        {"ods workbooks",
         {{"a.ods", testing::ods({.body = R"(<table:table table:name="A"><table:table-row><table:table-cell )"
                                          R"(office:value-type="float" office:value="1"/></table:table-row></table:table>)"})},
          {"automatic.ods",
           testing::ods({.body = R"(<table:table table:name="A"><table:table-row table:style-name="ro1">)"
                                 R"(<table:table-cell office:value-type="float" office:value="1"/></table:table-row>)"
                                 R"(</table:table>)",
                         .automatic = R"(<style:style style:name="ro1" style:family="table-row">)"
                                      R"(<style:table-row-properties style:use-optimal-row-height="true"/>)"
                                      R"(</style:style>)"})},
          {"locked.ods", testing::ods({.manifest = testing::ods_manifest(
                                           R"(<manifest:file-entry manifest:full-path="x"><manifest:encryption-data/>)"
                                           R"(</manifest:file-entry>)")})},
          {"nested.ods", testing::ods({.body = R"(<table:table table:name="A"><table:table-row><table:table-cell>)"
                                               R"(<table:table table:name="B"/></table:table-cell></table:table-row>)"
                                               R"(</table:table>)"})}},
         kDefaults,
         {{"a.ods", Status::Ok, true}, {"automatic.ods", Status::Ok, true}, {"locked.ods", Status::PasswordRequired, false},
          {"nested.ods", Status::Unsupported, false}}},
        {"native layout routes",
         {{"r.docx", "PK"}, {"b.xlsx", workbook()}},
         [](scan::ScanOptions& o) {
             // The same two bytes "PK" are Damaged as broken.docx under the defaults but
             // Unsupported as r.docx in this mode.
             o.word_profile.mode = pages::WordMode::LocalLayoutRender;
             // The workbook is the one that gets a count as a.xlsx under the defaults. Here it is
             // expected as Ok without one.
             o.spreadsheet_counting_profile = pages::SpreadsheetCountingProfile::local_office_layout(
                 1, office_render::SheetSelection::all(), office_render::PrintAreaPolicy::SavedPrintAreasOrNativePrintRange);
         },
         {{"r.docx", Status::Unsupported, false}, {"b.xlsx", Status::Ok, false}}},
        {"tab assignment route", {{"b.xlsx", workbook()}, {"broken.xlsx", "PK"}},
         [](scan::ScanOptions& o) {
             // An intact workbook gets a count on this route, but a broken one is still Damaged
             // and uncounted: assigning pages to tabs does not hide a file that cannot be read.
             o.spreadsheet_counting_profile =
                 pages::SpreadsheetCountingProfile::one_page_per_tab(1, office_render::SheetSelection::visible());
         },
         {{"b.xlsx", Status::Ok, true}, {"broken.xlsx", Status::Damaged, false}}},
        // ---- extension rules
        {"extension rules",
         {{"x.zip", text}, {"a.dat", text}, {"server.log", text}, {"a.bin", "\x01"}, {"a.tmp", text},
          {"raw.zip.txt", text}},
         [](scan::ScanOptions& o) {
             // x.zip holds plain text despite its name, so the rule gives Ok with a count. The row
             // after this one puts a real archive under the same kind of rule and expects
             // Unsupported.
             rule(o, "zip", policies::ExtensionHandling::source_text());
             rule(o, "dat", policies::ExtensionHandling::source_text());
             // An assigned count comes with the status Unsupported, so the store has to accept a
             // page count on a record that is not Ok.
             rule(o, "log", policies::ExtensionHandling::assigned(7));
             rule(o, "bin", policies::ExtensionHandling::one_page());
             // The content is the same text as in server.log; here the record has neither an Ok
             // status nor a count.
             rule(o, "tmp", policies::ExtensionHandling::uncounted());
         },
         {{"x.zip", Status::Ok, true}, {"a.dat", Status::Ok, true}, {"server.log", Status::Unsupported, true},
          {"a.bin", Status::Unsupported, true}, {"a.tmp", Status::Unsupported, false}, {"raw.zip.txt", Status::Ok, true}}},
        {"zip under a source-text rule that is no text",
         {{"real.zip", zip_of({member("a.txt", text)})}},
         [](scan::ScanOptions& o) { rule(o, "ZIP", policies::ExtensionHandling::source_text()); },
         {{"real.zip", Status::Unsupported, false}}},
        {"zip assigned by rule", {{"b.zip", zip_of({member("a.txt", text)})}},
         [](scan::ScanOptions& o) { rule(o, "zip", policies::ExtensionHandling::assigned(3)); },
         {{"b.zip", Status::Unsupported, true}}},
        {"zip uncounted by rule", {{"b.zip", zip_of({member("a.txt", text)})}},
         [](scan::ScanOptions& o) { rule(o, "zip", policies::ExtensionHandling::uncounted()); },
         {{"b.zip", Status::Unsupported, false}}},
        // ---- ZIP members
        {"zip members",
         {{"box.zip",
           zip_of({member("docs/a.pdf", testing::pdf_simple(1)), member("notes.txt", text), member("scan.png", png),
                   member("server.log", text), member("inner.zip", zip_of({member("deep.txt", text)})),
                   locked_member("secret.pdf", testing::pdf_simple(1)), member("tone.wav", media::wav(1, 8000, 8, 800))})}},
         [](scan::ScanOptions& o) { rule(o, "log", policies::ExtensionHandling::assigned(2)); },
         {{"box.zip", Status::ArchiveExpanded, false},
          {"box.zip!/docs/a.pdf", Status::Ok, true},
          {"box.zip!/notes.txt", Status::Ok, true},
          {"box.zip!/scan.png", Status::Ok, true},
          {"box.zip!/server.log", Status::Unsupported, true},
          {"box.zip!/inner.zip!/deep.txt", Status::Ok, true},
          {"box.zip!/secret.pdf", Status::PasswordRequired, false},
          {"box.zip!/tone.wav", Status::Ok, false}}},
        {"zip members with images uncounted", {{"box.zip", zip_of({member("scan.png", png)})}}, kUncountedImages,
         {{"box.zip", Status::ArchiveExpanded, false}, {"box.zip!/scan.png", Status::Ok, false}}},
        {"zip skipped", {{"box.zip", zip_of({member("notes.txt", text)})}},
         [](scan::ScanOptions& o) { o.skip_zip = true; }, {{"box.zip", Status::Unsupported, false}}},
        // ---- stops, and what the scan adds around the readers
        {"deadline", {{"a.pdf", testing::pdf_simple(1)}, {"a.png", png}},
         [](scan::ScanOptions& o) { o.file_timeout = control::Duration{0, 0}; },
         {{"a.pdf", Status::Timeout, false}, {"a.png", Status::Timeout, false}}},
        {"cancelled inside a reader", {{"a.txt", text}},
         [](scan::ScanOptions& o) {
             o.concurrency = 1;
             // The stop is set on the control inside the options, and the status given here is the
             // one the file's record must carry. The last row stops after 1 check instead of 2, to
             // catch files still waiting.
             testing::stop_after_checks(o.control, 2, Status::Cancelled);
         },
         {{"a.txt", Status::Cancelled, false}}},
        {"resource stop inside a reader", {{"a.png", png}},
         [](scan::ScanOptions& o) {
             o.concurrency = 1;
             // Same set-up as the cancelled row with another reason, so that a resource stop is
             // seen to reach the record as ResourceLimit and not as a cancellation.
             testing::stop_after_checks(o.control, 2, Status::ResourceLimit);
         },
         {{"a.png", Status::ResourceLimit, false}}},
        {"duplicates, links and special entries",
         {{"a.txt", text}, {"b.txt", text}, {"c.pdf", testing::pdf_simple(1)}},
         [](scan::ScanOptions& o) { o.duplicates = true; },
         {{"a.txt", Status::Ok, true}, {"b.txt", Status::Ok, true}, {"c.pdf", Status::Ok, true},
          {"link.txt", Status::SkippedLink, false}, {"pipe", Status::Unsupported, false}},
         [](const fs::path& source) {
             // The target is relative to the link's own folder and exists there, so SkippedLink is
             // expected for a link that does resolve. A failed ASSERT leaves this lambda but not
             // the test body, which goes on with the row.
             ASSERT_EQ(::symlink("a.txt", (source / "link.txt").c_str()), 0);
             // Opening a pipe for reading normally blocks until something opens it for writing,
             // and nothing here does. The scan has to settle this entry as Unsupported without
             // waiting on it.
             ASSERT_EQ(::mkfifo((source / "pipe").c_str(), 0600), 0);
         }},
        // The first file read is cancelled; files already handed to the
        // parser then end as unstarted (how many depends on timing).
        {"cancelled with files waiting", {{"a.txt", text}, {"b.txt", text}, {"c.txt", text}, {"d.txt", text}},
         [](scan::ScanOptions& o) {
             o.concurrency = 1;
             // Which files end as Cancelled and which as unstarted is not fixed, so the row asks
             // for at least one Cancelled record by kAnyRecord and names no path.
             testing::stop_after_checks(o.control, 1, Status::Cancelled);
         },
         {{kAnyRecord, Status::Cancelled, false}}},
    };
}

// Runs each row through scan, store and reopen. The EXPECT checks let a row go on and report more,
// while a failed ASSERT in this body ends the whole test, leaving the later rows unrun.
TEST(ReaderOutcomes, EveryOutcomeIsStoredAndReadBack) {
    for (const Row& row : rows()) {
        // All rows share one test, so this puts the row's name into each failure message.
        SCOPED_TRACE(row.name);
        // Declared inside the loop so that a row starts with its own folder and sees no files of
        // the row before.
        testing::TempDir dir;
        const fs::path src = dir.path() / "src";
        fs::create_directories(src);
        for (const auto& [path, bytes] : row.files) dir.write("src/" + path, bytes);
        // Most rows leave this empty, and an empty std::function tests false. It runs after the
        // source folder exists, since it makes entries directly in it.
        if (row.entries) row.entries(src);

        scan::ScanOptions options;
        row.options(options);
        // Beside src and not inside it, so the scan does not come across the saved scan while that
        // is being written.
        const fs::path doc = dir.path() / "scan.quillmere";
        auto created = Writer::create(doc, src);
        ASSERT_TRUE(created.ok()) << created.error().message;
        Writer writer = std::move(created).value();
        // Comes after row.options, so the store holds the options the scan really runs with, and
        // before the first record is appended.
        ASSERT_TRUE(writer.set_scan_options(options).ok());

        std::vector<scan::FileRecord> records;
        // The callback receives the records one by one as the scan makes them, and they go to the
        // store during the scan, not in a batch afterwards.
        auto scanned = scan::scan_in_process(
            src, std::nullopt, std::nullopt, options, [&](const scan::FileRecord& r) -> quillmere::Result<void, scan::Error> {
                const json::Value value = r.to_json_value();
                // Checked separately from the append so that a refusal shows whether the record's
                // form or the store was at fault. Both messages print the record as JSON. EXPECT
                // is needed here: ASSERT returns without a value, which does not compile in a
                // lambda that returns a Result.
                auto checked = validate_record(value);
                EXPECT_TRUE(checked.ok()) << json::to_string(value) << ": " << checked.error().message;
                auto stored = writer.append_record(r);
                EXPECT_TRUE(stored.ok()) << json::to_string(value) << ": " << stored.error().message;
                // Kept even when the store refused the record, so a lost record also shows as a
                // difference in the final count.
                records.push_back(r);
                // Reports success whatever the checks found, so the scan goes on and one run shows
                // all refused records of the row.
                return {};
            });
        // Holds for the timeout, cancelled and resource rows too: a stop belongs in the records of
        // the files and must not make the scan itself fail.
        ASSERT_TRUE(scanned.ok()) << scanned.error().message;

        for (const Expect& e : row.expect) {
            // Points into records, which no longer grows once the scan has returned. The search
            // has no break, so the last match wins. For kAnyRecord the status is part of the
            // match, so finding a record is the real test there and the status check below cannot
            // fail.
            const scan::FileRecord* found = nullptr;
            for (const scan::FileRecord& r : records)
                if (r.relative_path == e.path || (e.path == kAnyRecord && r.status == e.status)) found = &r;
            // Must be an ASSERT, because the next lines dereference the pointer.
            ASSERT_TRUE(found) << e.path;
            EXPECT_EQ(found->status, e.status) << e.path << ": " << ::testing::PrintToString(found->warnings);
            // Tests presence, not value: under assigned(7) a count of any size would pass.
            EXPECT_EQ(found->page_count.has_value(), e.counted) << e.path;
        }

        // Takes the writer over, so it must not be used after this. The scan's own summary goes in
        // as JSON, and the state is "completed" for the cancelled rows as well. Finishing comes
        // before the file is opened for reading.
        auto finished = saved::fixture::finish_stated(std::move(writer), json::to_value(*scanned), "completed");
        ASSERT_TRUE(finished.ok()) << finished.error().message;
        // Opened afresh from the path, so what is counted below comes from the saved file and not
        // from the writer's memory.
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        std::size_t read_back = 0;
        // Returning success for each record lets the walk run to its end; a record that cannot be
        // read shows up as an error in walked.
        auto walked = reader->each(false, [&](json::Value&, std::int64_t) -> Result<void> {
            ++read_back;
            return {};
        });
        ASSERT_TRUE(walked.ok()) << walked.error().message;
        // The box.zip row, for example, must give back the archive's own record as well as those
        // of its members. Too many records fail as surely as too few.
        EXPECT_EQ(read_back, records.size());
    }
}

}  // namespace
}  // namespace quillmere::saved
