// Records, options, the password and the summary.
#include "scan.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "scan_fakes.h"

namespace quillmere::scan {
namespace {

using testing::estimated_pages;

// Each key appears in the compact text, in the given order.
void expect_keys_in_order(const std::string& text, std::initializer_list<const char*> keys) {
    // Each search starts at the previous hit, so a key that occurs only earlier in the text fails.
    // The ASSERT leaves just this helper; the calling test goes on to its next check.
    std::size_t at = 0;
    for (const char* key : keys) {
        // The quotes and the colon make the whole key match: looking for timeout would not hit
        // hash_timeout. Text with a space before the colon would not match.
        std::size_t found = text.find(std::string("\"") + key + "\":", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << text;
        at = found;
    }
}

TEST(ScanRecord, StatusNamesInJsonAndMessages) {
    // One status has two spellings: the JSON form starts in lower case, the form for messages with
    // a capital.
    EXPECT_EQ(json::to_text(Status::ChangedDuringRead), "\"changedDuringRead\"");
    EXPECT_EQ(status_name(Status::ChangedDuringRead), "ChangedDuringRead");
    EXPECT_EQ(json::from_text<Status>("\"ok\"").value(), Status::Ok);
    // A variant may also arrive as an object with the variant name as its key and null as its
    // value.
    EXPECT_EQ(json::from_text<Status>("{\"timeout\":null}").value(), Status::Timeout);
    // Names are matched by exact case, so the capitalised spelling is refused rather than mapped
    // to Ok.
    for (const char* wrong : {"\"Ok\"", "\"OK\""}) {
        auto r = json::from_text<Status>(wrong);
        ASSERT_FALSE(r.ok()) << wrong;
        EXPECT_NE(r.error().message.find("unknown variant"), std::string::npos) << r.error().to_string();
    }
}

TEST(ScanRecord, JsonKeysOfARecord) {
    FileRecord plain;
    plain.record_type = RecordType::DiscoveryIssue;
    plain.relative_path = "dir";
    plain.status = Status::Inaccessible;
    plain.warnings = {"Permission denied (os error 13)"};
    plain.coverage_issue = true;
    // Pins the full text: keys are in alphabetical order, and most unset fields are written as
    // null. The unset page and word counts are the exception, as they get no key at all.
    EXPECT_EQ(plain.to_json_text(),
              "{\"archive\":null,\"contentSha256\":null,\"coverageIssue\":true,\"metrics\":null,"
              "\"modifiedUnixMs\":null,\"recordType\":\"discoveryIssue\",\"relativePath\":\"dir\","
              "\"sizeBytes\":null,\"status\":\"inaccessible\",\"warnings\":[\"Permission denied (os error 13)\"]}");

    FileRecord sheet;
    sheet.relative_path = "a.xlsx";
    sheet.status = Status::Ok;
    sheet.metrics.emplace();
    sheet.metrics->xlsx.emplace();
    sheet.metrics->xlsx->populated_cells = 3;
    json::Value v = sheet.to_json_value();
    const json::Value* metrics = v.get("metrics");
    ASSERT_TRUE(metrics && metrics->is_object());
    // Four metrics can be unset in different ways: pdfPages stays as null, while the unset media
    // and paper sizes leave no key. Hence two keys here, although only xlsx was filled.
    EXPECT_EQ(metrics->size(), 2u);
    ASSERT_NE(metrics->get("pdfPages"), nullptr);
    ASSERT_NE(metrics->get("xlsx"), nullptr);
    EXPECT_TRUE(metrics->get("pdfPages")->is_null());
    EXPECT_TRUE(metrics->get("xlsx")->is_object());
}

TEST(ScanRecord, ReadsBackWhatItWrites) {
    FileRecord r;
    r.relative_path = "z.zip!/docs/a.txt";
    r.status = Status::Provisional;
    r.size_bytes = 12;
    // The cast comes first so that the product is formed in UnixMs; multiplied as a 64-bit
    // unsigned value it would wrap to 2^64 - 4.
    r.modified_unix_ms = static_cast<UnixMs>(UINT64_MAX) * 4;
    r.page_count = estimated_pages(3);
    r.word_count = 9;
    r.warnings = {"w"};
    r.archive = ArchiveSource{"z.zip", 100, std::nullopt, {"docs/a.txt"}};
    // Upper-case digits must come back as they were, since the whole record is compared below.
    r.content_sha256 = std::string(64, 'A');
    auto back = json::from_text<FileRecord>(r.to_json_text());
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), r);
    // The leaf is the whole path inside the archive, with its directory, not just a.txt.
    EXPECT_EQ(back.value().leaf(), "docs/a.txt");
}

TEST(ScanRecord, ArchiveSourceReading) {
    // An absent size reads as unset and the unknown key is skipped. ScanOptions is stricter and
    // refuses unknown keys.
    auto no_size = json::from_text<ArchiveSource>("{\"path\":\"a.zip\",\"entries\":[\"x\"],\"extra\":1}");
    ASSERT_TRUE(no_size.ok());
    EXPECT_FALSE(no_size.value().size_bytes.has_value());
    auto no_entries = json::from_text<ArchiveSource>("{\"path\":\"a.zip\",\"sizeBytes\":3}");
    ASSERT_FALSE(no_entries.ok());
    EXPECT_EQ(no_entries.error().message, "missing field `entries`");
    // A repeated key is an error instead of the last one winning, so the reader has to notice it
    // before the keys are merged into one object.
    auto twice = json::from_text<ArchiveSource>("{\"path\":\"a\",\"path\":\"b\",\"entries\":[]}");
    ASSERT_FALSE(twice.ok());
    EXPECT_EQ(twice.error().message, "duplicate field `path`");
}

TEST(ScanRecord, FoldingEachReaderFamily) {
    // The record starts with old values in place, and the three folds below run on it in turn.
    // Each check thus shows whether a fold kept, replaced or cleared what was there, and the order
    // of the folds matters.
    FileRecord r;
    r.page_count = estimated_pages(9);
    r.word_count = 4;
    r.warnings = {"old"};

    ReaderResult pdf;
    pdf.family = ReaderResult::Family::Pdf;
    // With Provisional, the 12 pages go into the metrics while the record's own count stays at 9.
    pdf.outcome.status = Status::Provisional;
    pdf.outcome.messages = {"reserved"};
    pdf.pdf_pages = 12;
    pdf.pdf_paper_sizes.page(612, 792);
    fold(r, pdf);
    EXPECT_EQ(r.status, Status::Provisional);
    ASSERT_TRUE(r.metrics);
    EXPECT_EQ(r.metrics->pdf_pages, 12u);
    EXPECT_TRUE(r.metrics->paper_sizes.has_value());
    EXPECT_EQ(r.page_count, estimated_pages(9)) << "a PDF count replaces the record's only when Ok";
    EXPECT_EQ(r.word_count, 4u);
    // Messages replace the old warnings; they are not appended, so "old" is gone.
    EXPECT_EQ(r.warnings, std::vector<std::string>{"reserved"});

    ReaderResult media;
    media.family = ReaderResult::Family::Media;
    media.outcome.status = Status::Ok;
    // The metrics are rebuilt for each result: the PDF pages and paper sizes from the previous
    // fold must vanish once media is set.
    media.media = json::Value::object();
    fold(r, media);
    EXPECT_EQ(r.page_count, estimated_pages(9)) << "media leaves the page count";
    ASSERT_TRUE(r.metrics);
    EXPECT_TRUE(r.metrics->media && !r.metrics->pdf_pages && !r.metrics->paper_sizes);

    ReaderResult text;
    // This result has no page count, no word count and no messages. Folding it clears all three in
    // the record, and the media metrics with them, where the media fold had left the 9 pages
    // alone.
    text.family = ReaderResult::Family::SourceText;
    text.outcome.status = Status::Ok;
    fold(r, text);
    EXPECT_FALSE(r.page_count.has_value());
    EXPECT_FALSE(r.word_count.has_value()) << "the text reader's absent word count replaces";
    EXPECT_FALSE(r.metrics.has_value());
    EXPECT_TRUE(r.warnings.empty());
}

// ---------------------------------------------------------------- password and options

TEST(ScanOptionsTest, PasswordRules) {
    // The limit is inclusive: 1024 bytes pass and 1025 do not.
    EXPECT_TRUE(ScanPassword::create(std::string(1024, 'p')).ok());
    EXPECT_EQ(ScanPassword::create(std::string(1025, 'p')).error(),
              "Password is too long or contains an unsupported character");
    // The explicit length of 3 keeps the NUL in the string. Built from the literal alone, it would
    // end at "a" and the rule would not be tested.
    EXPECT_FALSE(ScanPassword::create(std::string("a\0b", 3)).ok());
    auto empty = ScanPassword::create("");
    ASSERT_TRUE(empty.ok());
    // The debug form is a fixed text that does not depend on the password, not even on its length.
    EXPECT_EQ(empty.value().debug_text(), "[redacted]");

    ScanOptions o;
    ASSERT_TRUE(o.set_password("secret").ok());
    // Must come after the successful call above: the check that follows needs an earlier password
    // to find still in place.
    EXPECT_FALSE(o.set_password(std::string(2000, 'x')).ok());
    ASSERT_TRUE(o.password);
    EXPECT_EQ(o.password->bytes(), "secret") << "a refused password keeps the old one";
    ASSERT_TRUE(o.set_password("").ok());
    ASSERT_TRUE(o.password.has_value()) << "the empty password is not no password";
    // Only nullopt removes the password.
    ASSERT_TRUE(o.set_password(std::nullopt).ok());
    EXPECT_FALSE(o.password.has_value());

    std::optional<ScanPassword> none;
    EXPECT_EQ(json::to_text(none), "null");
    // JSON carries the password itself as a plain string, here with the inner quote escaped,
    // whereas debug_text() does not show it.
    EXPECT_EQ(json::to_text(ScanPassword::create("a\"b").value()), "\"a\\\"b\"");
    auto read = json::from_text<std::optional<ScanPassword>>("\"pw\"");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value()->bytes(), "pw");
    // The escape decodes to a NUL character, so reading applies the same rule as create().
    EXPECT_FALSE(json::from_text<std::optional<ScanPassword>>("\"a\\u0000b\"").ok());
}

TEST(ScanOptionsTest, DefaultJsonForm) {
    ScanOptions o;
    std::string text = json::to_text(o);
    // Options keep this fixed order with snake_case keys, unlike a record, whose keys are
    // camelCase and alphabetical.
    expect_keys_in_order(text, {"concurrency", "memory_budget_bytes", "file_timeout", "skip_zip",
                                "include_cloud_only", "duplicates", "hash_timeout", "zip_timeout",
                                "presentation_profile", "text_profile", "word_profile", "delimited_profile",
                                "spreadsheet_profile", "spreadsheet_counting_profile", "image_profile",
                                "extension_profile"});
    // rfind with position 0 tests for a prefix only. The budget is 512 * 1024 * 1024 bytes, and a
    // duration is written as an object of secs and nanos.
    EXPECT_EQ(text.rfind("{\"concurrency\":4,\"memory_budget_bytes\":536870912,"
                         "\"file_timeout\":{\"secs\":120,\"nanos\":0},",
                         0),
              0u);
    // Not even a null stands in for the password; ReadingRules shows that the key would be refused
    // on the way back in.
    EXPECT_EQ(text.find("password"), std::string::npos);
    auto back = json::from_text<ScanOptions>(text);
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    // Compares text with text, so a field that was lost or changed in reading shows up as a
    // difference.
    EXPECT_EQ(json::to_text(back.value()), text);
}

TEST(ScanOptionsTest, ReadingRules) {
    ScanOptions defaults;
    json::Value tree = json::to_value(defaults);
    // Each call edits its own copy of the default tree, so one change does not leak into the next
    // case. Going back through text exercises the same reading path as real input.
    auto with = [&](auto change) {
        json::Value v = tree;
        change(*v.as_object());
        return json::from_text<ScanOptions>(json::to_string(v));
    };
    auto missing_optional = with([](json::Value::Object& o) {
        // Two ways to leave a profile out, a missing key and an explicit null, both give the
        // default profile.
        o.erase("word_profile");
        o["spreadsheet_counting_profile"] = nullptr;
    });
    ASSERT_TRUE(missing_optional.ok()) << missing_optional.error().to_string();
    EXPECT_EQ(missing_optional.value().word_profile, pages::WordProfile{});
    EXPECT_EQ(missing_optional.value().spreadsheet_counting_profile, pages::SpreadsheetCountingProfile{});

    // Not every profile is optional: without the extension profile the options are refused.
    auto no_rules = with([](json::Value::Object& o) { o.erase("extension_profile"); });
    ASSERT_FALSE(no_rules.ok());
    EXPECT_EQ(no_rules.error().message, "missing field `extension_profile`");

    auto extra = with([](json::Value::Object& o) { o["password"] = "x"; });
    ASSERT_FALSE(extra.ok());
    // Only the start of the message is compared, because the list of expected fields follows it.
    EXPECT_EQ(extra.error().message.rfind("unknown field `password`, expected ", 0), 0u) << extra.error().message;

    auto zero = with([](json::Value::Object& o) { o["concurrency"] = std::uint64_t{0}; });
    ASSERT_TRUE(zero.ok());
    // Reading keeps zero as given and neither raises it to one nor refuses it, so code that uses
    // the value has to cope with zero.
    EXPECT_EQ(zero.value().concurrency, 0u);

    auto carry = with([](json::Value::Object& o) {
        json::Value d = json::Value::object();
        d["secs"] = std::uint64_t{1};
        // Whole seconds in nanos are carried over: 2500000000 is 2 s and 500000000 ns, and with
        // the 1 s above the result is 3 s and 500000000 ns.
        d["nanos"] = std::uint64_t{2500000000u};
        o["hash_timeout"] = d;
    });
    ASSERT_TRUE(carry.ok());
    EXPECT_EQ(carry.value().hash_timeout, (control::Duration{3, 500000000}));

    auto overflow = with([](json::Value::Object& o) {
        json::Value d = json::Value::object();
        d["secs"] = UINT64_MAX;
        // Exactly one second to carry. The seconds already hold the largest 64-bit value, so the
        // carry overflows and must give an error rather than wrap to zero.
        d["nanos"] = std::uint64_t{1000000000u};
        o["file_timeout"] = d;
    });
    ASSERT_FALSE(overflow.ok());
    EXPECT_EQ(overflow.error().message, "overflow deserializing Duration");
}

TEST(ScanOptionsTest, CopiesShareTheControlAndOwnThePassword) {
    ScanOptions a;
    ASSERT_TRUE(a.set_password("pw").ok());
    // A copy is deep for the password but not for the control: cancelling through b stops a as
    // well, while a new password on b leaves "pw" in a.
    ScanOptions b = a;
    b.control.cancel();
    EXPECT_TRUE(a.control.is_cancelled());
    ASSERT_TRUE(b.set_password("other").ok());
    EXPECT_EQ(a.password->bytes(), "pw");
}

// ---------------------------------------------------------------- summary

FileRecord file(Status status, std::string path = "a.txt") {
    // The record type stays at its default, so a test that needs a discovery issue has to set it.
    FileRecord r;
    r.relative_path = std::move(path);
    r.status = status;
    return r;
}

TEST(ScanSummaryTest, FoldingRecords) {
    // One summary takes all the records of this test, so the later expectations are running totals
    // and depend on the order of the adds.
    ScanSummary s = new_summary(ScanOptions{});

    FileRecord issue = file(Status::Inaccessible, "dir");
    // A discovery issue counts towards coverage only, not as a file or a review item. Its status
    // still enters the outcomes, which is why inaccessible is 1 at the end.
    issue.record_type = RecordType::DiscoveryIssue;
    issue.coverage_issue = true;
    ASSERT_TRUE(s.add(issue).ok());
    EXPECT_EQ(s.coverage_issues, 1u);
    EXPECT_EQ(s.files, 0u);
    EXPECT_EQ(s.review_items, 0u);

    FileRecord warned = file(Status::Ok);
    warned.warnings = {"note"};
    ASSERT_TRUE(s.add(warned).ok());
    // Unsupported with no warning adds nothing to the review items: they go 1, 1, 2 over these
    // three adds.
    ASSERT_TRUE(s.add(file(Status::Unsupported, "x.bin")).ok());
    ASSERT_TRUE(s.add(file(Status::Unstarted)).ok());
    EXPECT_EQ(s.review_items, 2u) << "the Ok file with a warning and the Unstarted one";

    FileRecord estimate = file(Status::Ok);
    estimate.page_count = estimated_pages(4);
    // Taken as a baseline, so the checks below measure what each later record adds, whatever the
    // earlier ones did.
    std::uint64_t verified = s.verified_documents;
    ASSERT_TRUE(s.add(estimate).ok());
    EXPECT_EQ(s.verified_documents, verified) << "an estimate is not verified";
    EXPECT_EQ(s.page_counts.estimated.pages, 4u);

    FileRecord pdf = file(Status::Ok, "a.pdf");
    // An Ok PDF raises the verified totals: one document and 12 pages, with its paper sizes merged
    // into the summary's.
    pdf.page_count = pages::PageCount::pdf(12, "v");
    pdf.metrics.emplace();
    pdf.metrics->pdf_pages = 12;
    pdf.metrics->paper_sizes.emplace();
    pdf.metrics->paper_sizes->add("Letter", 12);
    ASSERT_TRUE(s.add(pdf).ok());
    EXPECT_EQ(s.verified_documents, verified + 1);
    EXPECT_EQ(s.verified_pdf_pages, 12u);
    EXPECT_EQ(s.paper_sizes.count("Letter"), 12u);

    FileRecord native = file(Status::Ok, "w.docx");
    native.page_count = pages::PageCount::pdf(3, "v");
    // Starts as a PDF count and then changes basis and method, so being Ok with a page count is
    // not enough to be verified.
    native.page_count->basis = pages::PageBasis::Rendered;
    native.page_count->method = "word-native-pagination";
    ASSERT_TRUE(s.add(native).ok());
    FileRecord media = file(Status::Ok, "a.wav");
    // Media is Ok and has metrics but no page count, and it too leaves the verified total alone.
    media.metrics.emplace();
    media.metrics->media = json::Value::object();
    ASSERT_TRUE(s.add(media).ok());
    EXPECT_EQ(s.verified_documents, verified + 1) << "native renders and media are not verified documents";

    ASSERT_TRUE(s.add(file(Status::Timeout)).ok());
    ASSERT_TRUE(s.add(file(Status::Timeout)).ok());
    // Outcomes are keyed by the JSON spelling of the status, and a repeated status adds to the
    // same entry.
    EXPECT_EQ(s.outcomes["timeout"], 2u);
    EXPECT_EQ(s.outcomes["inaccessible"], 1u);
}

TEST(ScanSummaryTest, NestedZipEntryJudgesWordsAndLedger) {
    ScanSummary s = new_summary(ScanOptions{});
    // The suffix is in upper case in both the path and the entry, so a match on lower-case .zip
    // alone would miss this member.
    FileRecord member = file(Status::ArchiveExpanded, "outer.zip!/INNER.ZIP");
    member.archive = ArchiveSource{"outer.zip", 1, std::nullopt, {"INNER.ZIP"}};
    ASSERT_TRUE(s.add(member).ok());
    pages::PageLedger expected;
    // Feeds a fresh ledger the single observation that add() has to make for the member. The
    // ledgers are then compared whole, so an extra or different observation would fail too.
    ASSERT_FALSE(expected.observe("archiveExpanded", true, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(s.page_counts, expected);
}

TEST(ScanSummaryTest, FreshSummaryJson) {
    ScanOptions o;
    // The duplicates object checked at the end belongs to a summary made with this option on.
    o.duplicates = true;
    std::string text = json::to_text(new_summary(o));
    // Nested objects repeat some names. As each search starts at the last hit, the top-level
    // status is found before the one inside duplicates.
    expect_keys_in_order(text, {"recordType", "schemaVersion", "concurrency", "memoryBudgetBytes", "status",
                                "discoveryFinished", "discoveryCoverage", "files", "coverageIssues",
                                "verifiedDocuments", "verifiedPdfPages", "paperSizes", "verifiedPopulatedCells",
                                "pageCounts", "wordCounts", "xlsxParserVersion", "outcomes", "qpdfVersion",
                                "duplicates", "reviewItems", "sampledPeakMemoryBytes", "warnings"});
    // A new summary already says complete while discovery is unfinished, so status alone does not
    // tell that a scan has ended; discoveryFinished has to be read with it.
    EXPECT_NE(text.find("\"status\":\"complete\",\"discoveryFinished\":false,\"discoveryCoverage\":\"discovering\""),
              std::string::npos);
    EXPECT_NE(text.find("\"duplicates\":{\"status\":\"complete\",\"checked\":0"), std::string::npos) << text;
    EXPECT_NE(text.find("\"xlsxParserVersion\":\"quillmere-xlsx/1\""), std::string::npos);
}

}  // namespace
}  // namespace quillmere::scan
