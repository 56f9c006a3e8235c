// Single-file retry: the saved record location, the retry options rebuilt
// from saved settings, and retries of real files, folders and ZIPs scanned
// here, written as new revisions.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <thread>

#include "saved/export.h"
#include "saved/import.h"
#include "saved/location.h"
#include "saved/retry.h"
#include "saved/revisions.h"
#include "saved/validation.h"
#include "revision_fixture.h"
#include "support/pdf_writer.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace quillmere::saved::corrections {
namespace {

namespace fs = std::filesystem;
using fixture::parse;

// Opens the fixture that locked_pdf() reads. LockedPdfWithThePassword also searches the written
// documents for these bytes, so the value has to stay a string that would not turn up in them by
// chance.
constexpr std::string_view kPassword = "user-secret";

// The tests depend on two traits of this file: a scan without the password reports
// passwordRequired, and a retry with kPassword counts 2 pages.
std::string locked_pdf() {
    return fixture::read_file(fs::path(QUILLMERE_SOURCE_DIR) / "tests/fixtures/pdf/encrypted-aes256.pdf");
}

// A source folder and a separate folder for the saved documents.
struct Folders {
    // Must stay the first member: members are initialised in the order they are declared, and src
    // and out are both built from dir.path().
    testing::TempDir dir;
    fs::path src = dir.path() / "src";
    fs::path out = dir.path() / "out";
    // The two folders are siblings, so a revision written to `out` does not lie inside a retried
    // folder, which retry_record refuses for a destination, and a retry of all of `src` does not
    // meet the documents kept in `out`.
    Folders() {
        fs::create_directories(src);
        fs::create_directories(out);
    }
    // Names are relative to `src` and may hold subfolders that do not exist yet. Putting a name a
    // second time replaces the file, which the ZIP tests use to change box.zip between the scan
    // and the retry.
    fs::path put(const std::string& relative, const std::string& bytes) const { return dir.write("src/" + relative, bytes); }
    // Lists the temporary names found in `out`. An empty list after a retry, successful or
    // refused, shows that its staging was cleaned up. Destinations below `src` are not looked at,
    // so tests that write there check the destination itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const std::string& name : fixture::names_in(out))
            if (name.starts_with(kStagingPrefix) || name.starts_with("quillmere-scan-")) names.push_back(name);
        return names;
    }
};

using fixture::scan_into;

// A finished scan of hand-made records; `adjust` amends it before the appends.
void build(const fs::path& doc, const std::optional<fs::path>& source, const std::vector<json::Value>& records,
           std::function<void(Writer&)> adjust = {}) {
    // A document without a source has to say so: an empty `source` also sets no_source, so callers
    // state the choice once by passing std::nullopt.
    fixture::build(doc, records, {.source = source, .no_source = !source, .adjust = std::move(adjust)});
}

using fixture::records_of;

// Gives the position retry_record expects, counted from 1: a match at records[0] returns 1, and a
// caller that goes back to the vector subtracts 1. With duplicate paths the first match wins. A
// missing path records a failure without ending the test and returns 0, which is no record's
// position.
std::int64_t index_of(const fs::path& doc, std::string_view relative) {
    const std::vector<json::Value> records = records_of(doc);
    for (std::size_t i = 0; i < records.size(); ++i)
        if (*records[i].get("relativePath") == json::Value(relative)) return static_cast<std::int64_t>(i + 1);
    ADD_FAILURE() << "no record " << relative;
    return 0;
}

// The pointer leads into the caller's vector, so that vector must outlive it; a call on a
// temporary vector may only be used within the same statement. With duplicate paths the first
// record is returned, and null when none matches.
const json::Value* find(const std::vector<json::Value>& records, std::string_view relative) {
    for (const json::Value& r : records)
        if (*r.get("relativePath") == json::Value(relative)) return &r;
    return nullptr;
}

// Opens the saved document anew for each call and passes a failure to open on as the result.
// Without a password the retry runs with no secret at all, which differs from a wrong one. The
// default control is a temporary that lives until the call returns.
Result<ScanInfo> retry(const fs::path& doc, const fs::path& destination, std::int64_t index, const fs::path& folder,
                       std::optional<std::string_view> password = std::nullopt,
                       const control::ScanControl& control = control::ScanControl()) {
    QM_TRY(Reader reader, Reader::open(doc));
    std::optional<scan::ScanPassword> secret;
    // value() makes an acceptable password a precondition: tests may pass one that does not open
    // the file, but not one that ScanPassword::create refuses.
    if (password) secret = scan::ScanPassword::create(*password).value();
    return retry_record(reader, destination, index, folder, secret, control);
}

json::Value pdf_record(std::string path, std::uint64_t pages = 1) { return fixture::pdf_record(std::move(path), pages); }

// Read back, its recordType is discoveryIssue. Its path names a folder, or "." for the root, so
// retrying it recounts that folder instead of a single file.
json::Value issue(std::string path) { return fixture::issue_record(std::move(path)); }

// Runs `body` on a thread of its own that file permissions bind as they bind
// an ordinary user: the capabilities that let root past them are dropped
// from that thread alone, and the threads it starts (a scan's) inherit that.
void as_ordinary_user(const std::function<void()>& body) {
    // The ASSERT lines below return from this lambda alone: if the capabilities cannot be changed,
    // a failure is recorded and `body` does not run, but the calling test goes on.
    std::thread worker([&] {
        // The pid 0 stands for the calling thread. Version 3 of the interface splits the
        // capability sets over two 32-bit words, hence the array of _LINUX_CAPABILITY_U32S_3
        // elements below.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
        // The present sets are read first because capset replaces them whole: starting from zeros
        // would drop the other capabilities too.
        ASSERT_EQ(::syscall(SYS_capget, &header, caps), 0);
        // Both capabilities have numbers below 32, so their bits sit in the first word. Clearing
        // the effective set is enough, since that is the one the kernel consults for permission
        // checks. For a thread that does not hold them this changes nothing.
        caps[0].effective &= ~(CAP_TO_MASK(CAP_DAC_OVERRIDE) | CAP_TO_MASK(CAP_DAC_READ_SEARCH));
        // The raw system call acts on the calling thread alone, so the test's main thread keeps
        // its rights and can restore folder permissions afterwards.
        ASSERT_EQ(::syscall(SYS_capset, &header, caps), 0);
        body();
    });
    // Joined before returning, because the thread uses `body` and whatever it captured by
    // reference, and because callers read the scanned document right after this call.
    worker.join();
}

// Sorted so that a comparison does not depend on the order in which a scan stored its records.
// Duplicates are kept, so an unexpected second record of a path still makes the comparison fail.
std::vector<std::string> paths_of(const fs::path& doc) {
    std::vector<std::string> paths;
    for (const json::Value& r : records_of(doc)) paths.push_back(*r.get("relativePath")->as_string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// ---------------------------------------------------------------- location

TEST(SavedLocation, WindowsRootsAndEntryKeys) {
    // A Windows root is either two leading backslashes or a letter, a colon and a separator of
    // either kind. "C:" lacks the separator and "1:\x" has no letter, so neither counts.
    for (auto [text, windows] : {std::pair<std::string_view, bool>{R"(\\server\share)", true},
                                 {R"(\\)", true}, {"C:/x", true}, {R"(c:\)", true}, {"C:", false},
                                 {R"(1:\x)", false}, {"/Volumes/x", false}, {"", false}}) {
        EXPECT_EQ(location::windows_root(text), windows) << text;
    }
    // The key is compared as JSON text, which keeps "null" for a record without an archive apart
    // from "[]" for an archive with no entries. Backslashes inside an entry become slashes:
    // a\b.zip gives a/b.zip.
    const struct {
        const char* record;
        const char* key;  // or the error
    } cases[] = {
        {R"({"relativePath":"a.pdf"})", "null"},
        {R"({"archive":{"path":"a.zip","entries":["a\\b.zip","c \"x\".pdf"]}})", R"(["a/b.zip","c \"x\".pdf"])"},
        {R"({"archive":{"path":"a.zip","entries":[]}})", "[]"},
        {R"({"archive":{"path":"a.zip","entries":"c.pdf"}})", "Invalid archive provenance"},
        {R"({"archive":{"path":"a.zip","entries":[1]}})", "Invalid archive entry"},
    };
    for (const auto& c : cases) {
        auto key = entries_key(parse(c.record));
        // Success and failure are folded into one string, so the table needs a single column; the
        // error texts cannot be mistaken for keys, as those are "null" or begin with a bracket.
        EXPECT_EQ(key.ok() ? *key : key.error().message, c.key) << c.record;
    }
}

TEST(SavedLocation, PathsRelativeToTheRoot) {
    // Builds a ZIP member with a chosen depth of entries, e0.zip, e1.zip and so on. The table uses
    // it to pin both ends of the permitted range: 1 and 64 are accepted, 0 and 65 refused.
    const auto member = [](std::size_t entries) {
        json::Value r = pdf_record("mail/box.zip!/a.pdf");
        r["archive"] = parse(R"({"path":"mail/box.zip","entries":[]})");
        for (std::size_t i = 0; i < entries; ++i) r["archive"]["entries"].push_back(json::Value("e" + std::to_string(i) + ".zip"));
        return r;
    };
    // A record that was retried before carries a root of its own, which takes the place of the
    // document's. Measured against /Scans, /elsewhere/x.pdf would stay absolute; against
    // /elsewhere it becomes x.pdf.
    json::Value retried = pdf_record("/elsewhere/x.pdf");
    retried["retrySourceRoot"] = "/elsewhere";
    // Where no style is saved it follows from the root: /Scans gives posix and C:\Data gives
    // windows. Windows paths are matched without regard to case or kind of separator, yet the
    // result keeps the record's own spelling: c:/data and C:\Data\Sub\X.PDF give Sub/X.PDF. A path
    // outside the root stays absolute, and without a root the path is left as it is and has no
    // style.
    const struct {
        const char* name;
        std::optional<std::string> source, style;
        json::Value record;
        std::string expected;  // path, or the error
        std::optional<std::string> expected_style;
    } cases[] = {
        {"posix below the root", "/Volumes/Data/Scans/", "posix", pdf_record("/Volumes/Data/Scans/a/b.pdf"), "a/b.pdf", "posix"},
        {"posix relative", "/Volumes/Data/Scans/", "posix", pdf_record("a/b.pdf"), "a/b.pdf", "posix"},
        {"posix elsewhere", "/Volumes/Data/Scans/", "posix", pdf_record("/Volumes/Data/Other/b.pdf"), "/Volumes/Data/Other/b.pdf", "posix"},
        {"posix by root", "/Scans", std::nullopt, pdf_record("/Scans/b.pdf"), "b.pdf", "posix"},
        {"windows by root", R"(C:\Data)", std::nullopt, pdf_record(R"(C:\Data\Sub\X.PDF)"), "Sub/X.PDF", "windows"},
        {"windows case", "c:/data", std::nullopt, pdf_record(R"(C:\Data\Sub\X.PDF)"), "Sub/X.PDF", "windows"},
        {"no root", std::nullopt, std::nullopt, pdf_record("/a/b.pdf"), "/a/b.pdf", std::nullopt},
        {"retried", "/Scans", std::nullopt, retried, "x.pdf", "posix"},
        {"member", "/Scans", std::nullopt, member(1), "mail/box.zip", "posix"},
        {"64 entries", "/Scans", std::nullopt, member(64), "mail/box.zip", "posix"},
        {"65 entries", "/Scans", std::nullopt, member(65), "Invalid saved archive location", std::nullopt},
        {"no entries", "/Scans", std::nullopt, member(0), "Invalid saved archive location", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path doc = dir.path() / "scan.quillmere";
        // A record the record rules refuse is never stored: one that a
        // document holds all the same (stored behind the store's back) fails
        // the location read with the same rule.
        const auto valid = validate_record(c.record);
        // The leading issue puts the record under test at position 2, so the seq checked below is
        // not simply that of the first record. The placeholder gives a refused record a stored row
        // that can be overwritten afterwards.
        build(doc, c.source, {issue("first"), valid.ok() ? c.record : pdf_record("placeholder.pdf")},
              [&](Writer& w) { w.info.source_path_style = c.style; });
        if (!valid.ok()) {
            EXPECT_EQ(valid.error().message, c.expected);
            // Swaps the placeholder's content for the refused record without passing through the
            // writer, which leaves the check to the reader.
            fixture::corrupt_payload(doc, 2, json::to_string(c.record));
        }
        auto reader = Reader::open(doc);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        auto loc = reader->file_location(2);
        // The archive cases with 0 and 65 entries end here. In the other cases `expected` is a
        // path, so an unexpected error shows up as a mismatch of the two texts.
        if (!loc.ok()) {
            EXPECT_EQ(loc.error().message, c.expected);
            continue;
        }
        EXPECT_EQ(loc->path, c.expected);
        EXPECT_EQ(loc->style, c.expected_style);
        EXPECT_EQ(loc->seq, 2);
        EXPECT_EQ(loc->record_type, "file");
        // The location keeps the path as stored beside the one derived from the root, so an
        // absolute saved path is not lost.
        EXPECT_EQ(loc->relative_path, *c.record.get("relativePath")->as_string());
    }

    testing::TempDir dir;
    const fs::path doc = dir.path() / "scan.quillmere";
    build(doc, std::nullopt, {pdf_record("a.pdf"), issue("b")});
    // A summary is not a record that has a location. Overwriting record 1 shows that the type is
    // checked when the location is read, while record 2 in the same document still works.
    fixture::corrupt_payload(doc, 1, R"({"recordType":"summary","relativePath":"a.pdf"})");
    control::ScanControl control;
    auto reader = Reader::open_controlled(doc, control);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader->file_location(1).error().message, "Invalid saved location record");
    EXPECT_EQ(reader->file_location(2)->record_type, "discoveryIssue");
    EXPECT_EQ(reader->file_location(3).error().message, "No saved record 3");
    // Cancelled last because the reader was opened with this control. Record 2 was read
    // successfully just above, so the cancellation alone explains the failure below.
    control.cancel();
    EXPECT_EQ(reader->file_location(2).error().message, "Export cancelled");
}

// ---------------------------------------------------------------- options, facts, improvement

TEST(RetryOptions, SavedSettingsAreClampedAndChecked) {
    // Builds a document with the changed settings and reads the options back from it. The folder
    // is deleted on return, so the returned options cannot depend on the document still being
    // there.
    const auto options_of = [](const std::function<void(SavedSettings&)>& change) -> Result<scan::ScanOptions> {
        testing::TempDir dir;
        const fs::path doc = dir.path() / "scan.quillmere";
        build(doc, std::nullopt, {}, [&](Writer& w) {
            // An empty function leaves info.settings unset, which stands for a scan that saved no
            // settings at all rather than one with default values in them.
            if (!change) return;
            SavedSettings s;
            // Starting values inside the accepted ranges, so that each case below shows the effect
            // of its own change alone.
            s.concurrency = 8;
            s.memory_budget_bytes = 100000000;
            s.file_timeout_ms = s.zip_timeout_ms = s.hash_timeout_ms = 5000;
            change(s);
            w.info.settings = s;
        });
        QM_TRY(Reader reader, Reader::open(doc));
        return options(reader, control::ScanControl("retry"));
    };
    const scan::ScanOptions defaults;
    auto plain = options_of({});
    ASSERT_TRUE(plain.ok());
    // Compared through the JSON text, which covers the fields to_text writes in one go. The
    // control and the password are checked separately below.
    EXPECT_EQ(json::to_text(*plain), json::to_text(defaults)) << "a scan without settings: the defaults";
    EXPECT_EQ(plain->control.scan_id(), "retry");
    EXPECT_FALSE(plain->password);

    // Numbers out of range are moved to the nearest bound: concurrency 0 becomes 1 and 40 becomes
    // 16; a budget of 1000 bytes rises to 67108864 (64 MiB) and 2^40 drops to 536870912 (512 MiB).
    // The huge timeout of 2^100 must be clamped before it is narrowed: its low 64 bits are zero,
    // so a clamp after narrowing would give the minimum of 1 second and not the maximum of 86400.
    const struct {
        const char* name;
        std::function<void(SavedSettings&)> change;
        std::function<void(const scan::ScanOptions&)> check;
    } cases[] = {
        {"concurrency 0", [](SavedSettings& s) { s.concurrency = 0; }, [](const scan::ScanOptions& o) { EXPECT_EQ(o.concurrency, 1u); }},
        {"concurrency 40", [](SavedSettings& s) { s.concurrency = 40; }, [](const scan::ScanOptions& o) { EXPECT_EQ(o.concurrency, 16u); }},
        {"concurrency 8", [](SavedSettings&) {}, [](const scan::ScanOptions& o) { EXPECT_EQ(o.concurrency, 8u); }},
        {"memory low", [](SavedSettings& s) { s.memory_budget_bytes = 1000; },
         [](const scan::ScanOptions& o) { EXPECT_EQ(o.memory_budget_bytes, 67108864u); }},
        {"memory high", [](SavedSettings& s) { s.memory_budget_bytes = std::uint64_t{1} << 40; },
         [](const scan::ScanOptions& o) { EXPECT_EQ(o.memory_budget_bytes, 536870912u); }},
        {"timeouts", [](SavedSettings& s) { s.file_timeout_ms = 10; s.zip_timeout_ms = 100000000; s.hash_timeout_ms = 2500; },
         [](const scan::ScanOptions& o) {
             // Saved timeouts are milliseconds and a Duration is seconds and nanoseconds. 10 ms is
             // raised to 1 s, 100000000 ms is 100000 s and is cut to 86400 s, and 2500 ms lies in
             // range and splits into 2 s and 500000000 ns.
             EXPECT_EQ(o.file_timeout, (control::Duration{1, 0}));
             EXPECT_EQ(o.zip_timeout, (control::Duration{86400, 0}));
             EXPECT_EQ(o.hash_timeout, (control::Duration{2, 500000000}));
         }},
        {"huge timeout", [](SavedSettings& s) { s.file_timeout_ms = static_cast<u128>(1) << 100; },
         [](const scan::ScanOptions& o) { EXPECT_EQ(o.file_timeout, (control::Duration{86400, 0})); }},
        {"switches", [](SavedSettings& s) { s.include_zip = false; s.duplicates = true; s.include_cloud_only = true; },
         [](const scan::ScanOptions& o) {
             // The saved switch and the option have opposite senses: include_zip = false must come
             // out as skip_zip = true.
             EXPECT_TRUE(o.skip_zip);
             EXPECT_TRUE(o.duplicates);
             EXPECT_TRUE(o.include_cloud_only);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = options_of(c.change);
        ASSERT_TRUE(o.ok()) << o.error().message;
        c.check(*o);
    }

    // Page profiles are not clamped like the numbers above: an invalid one fails the whole call,
    // since another layout would give other page counts. Five slides is not among the permitted
    // layouts, notes go with one slide per page, and two margins of 300 points exceed a paper
    // width of 500.
    const struct {
        const char* name;
        std::function<void(SavedSettings&)> change;
        std::string_view message;
    } refused[] = {
        {"five slides", [](SavedSettings& s) { s.presentation_profile = pages::PresentationProfile{1, false, 5, false}; },
         "Use presentation profile 1 with 1/2/3/4/6/9 slides per page; notes need one slide per page"},
        {"notes with two slides", [](SavedSettings& s) { s.presentation_profile = pages::PresentationProfile{1, false, 2, true}; },
         "Use presentation profile 1 with 1/2/3/4/6/9 slides per page; notes need one slide per page"},
        {"margins", [](SavedSettings& s) { pages::TextProfile t; t.paper_width_points = 500; t.margin_points = 300; s.text_profile = t; },
         "Choose valid source-text paper, margins, font, spacing and tabs"},
        {"image", [](SavedSettings& s) { pages::ImageProfile i; i.version = 2; s.image_profile = i; }, "Use image profile 1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto o = options_of(c.change);
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error().message, c.message);
    }
}

TEST(RetryFacts, FinishedScansOnly) {
    // The base case is Partial on purpose: a scan that ran to its end with coverage issues still
    // counts as finished.
    scan::ScanSummary finished;
    finished.status = scan::ScanStatus::Partial;
    finished.discovery_finished = true;
    finished.discovery_coverage = "complete";
    finished.coverage_issues = 3;
    finished.warnings = {"w"};
    auto facts = retry_facts(finished, 1, control::ScanControl());
    ASSERT_TRUE(facts.ok());
    // The second argument is taken off the coverage issues: 3 - 1 = 2.
    EXPECT_EQ(*facts, (RetryFacts{{"w"}, 2, true}));
    // Taking 5 from 3 must stop at 0; a plain unsigned subtraction would wrap round to a huge
    // count.
    EXPECT_EQ(retry_facts(finished, 5, control::ScanControl())->issues, 0u);

    // Each change spoils one condition of an otherwise accepted summary, so the four conditions
    // are shown to be checked independently.
    const std::function<void(scan::ScanSummary&)> unfinished[] = {
        [](scan::ScanSummary& s) { s.status = scan::ScanStatus::Cancelled; },
        [](scan::ScanSummary& s) { s.status = scan::ScanStatus::Failed; },
        [](scan::ScanSummary& s) { s.discovery_finished = false; },
        [](scan::ScanSummary& s) { s.discovery_coverage = "discovering"; },
    };
    for (const auto& change : unfinished) {
        scan::ScanSummary s = finished;
        change(s);
        EXPECT_EQ(retry_facts(s, 0, control::ScanControl()).error().message, kDidNotFinish);
    }
    // Here the summary itself is acceptable. The failure recorded on the control is enough to
    // refuse the result.
    control::ScanControl stopped;
    stopped.memory_failure("budget");
    EXPECT_EQ(retry_facts(finished, 0, stopped).error().message, kDidNotFinish);
}

TEST(RetryImprovement, AgainstTheMeasurementBase) {
    // The measurement the cases vary: 2 pages and 10 bytes. A changed size (11) or an added word
    // count counts as an improvement over it, the identical result does not.
    const char* counted = R"({"status":"ok","metrics":{"pdfPages":2},"sizeBytes":10})";
    const char* locked = R"({"status":"passwordRequired","warnings":[]})";
    // Without a saved record the locked result is the one refused. A damaged result with a word
    // count beats a locked record but not a counted one. An expanded archive improves on another
    // expanded one when its coverage issue has gone. In the last case the record's own status is
    // unsupported, but the comparison goes to its originalResult, which equals the fresh one, so
    // nothing improved.
    const struct {
        const char* fresh;
        const char* saved;  // null: no saved record
        bool improved;
    } cases[] = {
        {counted, nullptr, true},
        {R"({"status":"archiveExpanded"})", nullptr, true},
        {R"({"status":"damaged","archive":{"path":"a.zip"}})", nullptr, true},
        {locked, nullptr, false},
        {counted, locked, true},
        {counted, counted, false},
        {R"({"status":"ok","metrics":{"pdfPages":2},"sizeBytes":11})", counted, true},
        {R"({"status":"ok","metrics":{"pdfPages":2},"sizeBytes":10,"wordCount":5})", counted, true},
        {R"({"status":"damaged","wordCount":5})", counted, false},
        {R"({"status":"damaged","wordCount":5})", locked, true},
        {locked, counted, false},
        {R"({"status":"archiveExpanded"})", R"({"status":"damaged"})", true},
        {R"({"status":"archiveExpanded","coverageIssue":false})", R"({"status":"archiveExpanded","coverageIssue":true})", true},
        {R"({"status":"archiveExpanded","coverageIssue":true})", R"({"status":"archiveExpanded","coverageIssue":true})", false},
        // Against the result the correction in force replaced.
        {counted, R"({"status":"unsupported","correction":{"kind":"uncounted"},"originalResult":{"status":"ok","metrics":{"pdfPages":2},"sizeBytes":10}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fresh) + " / " + (c.saved ? c.saved : "none"));
        const json::Value fresh = parse(c.fresh);
        const json::Value saved = c.saved ? parse(c.saved) : json::Value();
        // A missing record is passed as a null pointer, not as the null JSON value that `saved`
        // holds in that case.
        EXPECT_EQ(improved(fresh, c.saved ? &saved : nullptr), c.improved);
    }
}

// ---------------------------------------------------------------- retries

TEST(Retry, LockedPdfWithThePassword) {
    Folders f;
    f.put("locked.pdf", locked_pdf());
    f.put("plain.pdf", testing::pdf_simple(3));
    const fs::path doc = f.out / "scan.quillmere";
    scan_into(f.src, doc);
    // Looked up by path, as the order in which the scan stores the two files is not fixed here.
    const std::int64_t locked = index_of(doc, "locked.pdf");
    const json::Value saved = records_of(doc)[static_cast<std::size_t>(locked - 1)];
    ASSERT_EQ(*saved.get("status"), json::Value("passwordRequired"));
    // The bytes of the saved scan, compared again after the successful retry: a retry writes a new
    // document and leaves the one it reads from untouched.
    const std::string before = fixture::read_file(doc);

    // Without the right password the file stays locked and nothing is written.
    for (std::optional<std::string_view> wrong : {std::optional<std::string_view>("nope"), std::optional<std::string_view>()}) {
        // The failed attempts use the same destination as the successful one below. An existing
        // destination is refused, so a file left behind here would also break that retry.
        auto out = retry(doc, f.out / "r1.quillmere", locked, f.src, wrong);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, kStillLocked);
        EXPECT_FALSE(fs::exists(f.out / "r1.quillmere"));
        EXPECT_TRUE(f.leftovers().empty());
    }

    auto out = retry(doc, f.out / "r1.quillmere", locked, f.src, kPassword);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(fixture::read_file(doc), before);
    EXPECT_EQ(out->revision, 1u);
    EXPECT_EQ(out->coverage, "complete");
    EXPECT_TRUE(f.leftovers().empty());
    // Records that are not retried are copied first and the fresh ones appended, so a position in
    // the old document does not hold in the new one.
    const std::vector<json::Value> records = records_of(f.out / "r1.quillmere");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(*records[0].get("relativePath"), json::Value("plain.pdf"));
    const json::Value& fresh = records[1];
    EXPECT_EQ(*fresh.get("relativePath"), json::Value("locked.pdf")) << "the retried record moves to the end";
    EXPECT_EQ(*fresh.get("status"), json::Value("ok"));
    EXPECT_EQ(*fresh.get("metrics")->get("pdfPages"), json::Value(2));
    // The root is stored in canonical form, with symbolic links resolved, so it can differ from
    // the path that was passed in.
    EXPECT_EQ(*fresh.get("retrySourceRoot"), json::Value(fs::canonical(f.src).string()));
    EXPECT_TRUE(fresh.get("retryUtc")->is_string());
    // The options used are recorded with the result, but the password is left out altogether:
    // get() returns null because the key is absent, not because its value is empty.
    EXPECT_EQ(*fresh.get("retryOptions")->get("concurrency"), json::Value(4));
    EXPECT_EQ(fresh.get("retryOptions")->get("password"), nullptr);
    // The replaced record is kept inside the fresh one in the form raw() gives it, so the earlier
    // passwordRequired result can still be read from the revision.
    EXPECT_EQ(*fresh.get("originalResult"), raw(saved));
    // The summary is recomputed over the new set of records: the former passwordRequired outcome
    // is gone and both files count as ok.
    EXPECT_EQ(*out->summary->get("outcomes"), parse(R"({"ok":2})"));

    // The password reaches no stored byte.
    for (const std::string& name : fixture::names_in(f.out))
        EXPECT_EQ(fixture::read_file(f.out / name).find(kPassword), std::string::npos) << name;

    // A file that counts as before still gets its revision.
    auto again = retry(f.out / "r1.quillmere", f.out / "r2.quillmere", index_of(f.out / "r1.quillmere", "plain.pdf"), f.src);
    ASSERT_TRUE(again.ok()) << again.error().message;
    // Retrying plain.pdf moves it behind locked.pdf, so it is now the second of the two records.
    const json::Value plain = records_of(f.out / "r2.quillmere")[1];
    EXPECT_EQ(*plain.get("relativePath"), json::Value("plain.pdf"));
    EXPECT_TRUE(plain.get("originalResult"));
}

TEST(Retry, RefusedBeforeAnythingIsStaged) {
    Folders f;
    f.put("ok.pdf", testing::pdf_simple(1));
    f.put("real/x.pdf", testing::pdf_simple(1));
    f.put("sub/a.pdf", testing::pdf_simple(1));
    fs::create_directories(f.src / "thing.pdf");
    fs::create_directories(f.src / "sub" / "deep");
    // The link leads to a folder inside the source, so the refusal is due to the link itself and
    // not to a target outside.
    ASSERT_EQ(::symlink("real", (f.src / "link").c_str()), 0);
    // Neither gone.zip nor its member exists on disk. The case for this record expects the message
    // to name the ZIP, since that is the file a retry would have to open.
    json::Value member = pdf_record("gone.zip!/in/a.pdf");
    member["archive"] = parse(R"({"path":"gone.zip","entries":["in/a.pdf"]})");
    const fs::path doc = f.out / "scan.quillmere";
    // The cases below refer to these records by position, counted from 1, so inserting or
    // reordering one shifts their indexes. Position 12 is one past the end.
    build(doc, f.src,
          {pdf_record("../x.pdf"), pdf_record("/etc/x.pdf"), pdf_record(R"(a\b.pdf)"), pdf_record("a:b.pdf"),
           pdf_record("link/x.pdf"), pdf_record("thing.pdf"), pdf_record("gone.pdf"), issue("sub"), pdf_record("ok.pdf"),
           pdf_record("none/x.pdf"), member});
    const fs::path file_folder = f.put("plain-file", "x");
    // The cases follow the checks: paths that could leave the folder, symbolic links, a folder
    // where a file was, missing files, a destination inside the retried folder at either depth, an
    // unusable source folder, and a destination that is taken. A missing source folder passes the
    // system's own message on.
    const struct {
        std::int64_t index;
        fs::path folder;
        fs::path destination;
        std::string message;
    } cases[] = {
        {1, f.src, f.out / "r.quillmere", std::string(kUnsafePath)},
        {2, f.src, f.out / "r.quillmere", std::string(kUnsafePath)},
        {3, f.src, f.out / "r.quillmere", std::string(kUnsafePath)},
        {4, f.src, f.out / "r.quillmere", std::string(kUnsafePath)},
        {5, f.src, f.out / "r.quillmere", std::string(kSymbolicLink)},
        {6, f.src, f.out / "r.quillmere", std::string(kNowAFolder)},
        {7, f.src, f.out / "r.quillmere", "gone.pdf is not in " + f.src.string()},
        {8, f.src, f.src / "sub" / "r.quillmere", std::string(kSeparateFolder)},
        {8, f.src, f.src / "sub" / "deep" / "r.quillmere", std::string(kSeparateFolder)},
        {9, file_folder, f.out / "r.quillmere", std::string(kChooseFolder)},
        {9, f.src / "missing", f.out / "r.quillmere", "No such file or directory (os error 2)"},
        {9, f.src, doc, "Revision destination already exists"},
        {10, f.src, f.out / "r.quillmere", "none/x.pdf is not in " + f.src.string()},
        {11, f.src, f.out / "r.quillmere", "gone.zip is not in " + f.src.string()},
        {12, f.src, f.out / "r.quillmere", "No saved record 12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto out = retry(doc, c.destination, c.index, c.folder);
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error().message, c.message);
        EXPECT_FALSE(fs::exists(f.out / "r.quillmere"));
        // The saved scan serves as a destination in one case and exists from the start, so it is
        // exempted; the other destinations must not have come into being.
        EXPECT_FALSE(fs::exists(c.destination) && c.destination != doc);
        EXPECT_TRUE(f.leftovers().empty());
    }

    // Stopped while the file is read: the scan does not finish.
    control::ScanControl control;
    // This control is still live when the call begins and stops at a check during the work, so the
    // fresh scan starts but does not finish. The control below is cancelled beforehand and ends in
    // a different message, before the scan's result matters.
    testing::stop_after_checks(control, 0, scan::Status::Cancelled);
    auto stopped = retry(doc, f.out / "r.quillmere", 9, f.src, std::nullopt, control);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().message, kDidNotFinish);
    EXPECT_FALSE(fs::exists(f.out / "r.quillmere"));
    EXPECT_TRUE(f.leftovers().empty());

    control::ScanControl cancelled;
    cancelled.cancel();
    EXPECT_EQ(retry(doc, f.out / "r.quillmere", 9, f.src, std::nullopt, cancelled).error().message, "Export cancelled");
}

TEST(Retry, FoldersAreRecountedWithTheirCorrections) {
    Folders f;
    f.put("sub/a.pdf", testing::pdf_simple(2));
    f.put("sub/b.pdf", testing::pdf_simple(1));
    f.put("other.pdf", testing::pdf_simple(1));
    // Three page counts tell the results apart later: 1 in the saved record, 9 assigned by the
    // user and 2 in the file on disk.
    json::Value original = pdf_record("sub/a.pdf", 1);
    original["kind"] = "file";  // as stored
    // Assembled by hand into the shape of a corrected record: changed() gives the result with 9
    // pages, and the record it replaced and the correction itself are stored beside it.
    json::Value corrected = changed(original, Correction::assigned(9)).value();
    corrected["originalResult"] = original;
    corrected["correction"] = Correction::assigned(9).to_json_value();
    const fs::path doc = f.out / "scan.quillmere";
    // Covers the three fates of a saved record when `sub` is retried: sub/a.pdf is matched by a
    // fresh one, sub/gone.pdf has no file any more, and other.pdf lies outside the folder.
    // sub/b.pdf is on disk but not saved.
    build(doc, f.src, {issue("sub"), corrected, pdf_record("other.pdf"), pdf_record("sub/gone.pdf")});

    auto out = retry(doc, f.out / "r1.quillmere", 1, f.src);
    ASSERT_TRUE(out.ok()) << out.error().message;
    const std::vector<json::Value> records = records_of(f.out / "r1.quillmere");
    // other.pdf is copied, and sub/a.pdf and sub/b.pdf are fresh. The issue for `sub` goes because
    // the folder can be read now, and sub/gone.pdf because its file is missing.
    ASSERT_EQ(records.size(), 3u) << "the folder's saved records give way to the fresh ones";
    EXPECT_EQ(*records[0].get("relativePath"), json::Value("other.pdf"));
    EXPECT_EQ(records[0].get("retryUtc"), nullptr);
    const json::Value* a = find(records, "sub/a.pdf");
    const json::Value* b = find(records, "sub/b.pdf");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a->get("correction"), parse(R"({"kind":"assigned","pages":9})")) << "a sibling keeps its correction";
    // The correction is applied again on top of the fresh measurement: 9 pages stay in force, the
    // newly counted 2 go to correctionResult, and originalResult keeps the 1 page of the first
    // scan instead of being overwritten.
    EXPECT_EQ(*a->get("pageCount")->get("pages"), json::Value(9));
    EXPECT_EQ(*a->get("correctionResult")->get("metrics")->get("pdfPages"), json::Value(2));
    EXPECT_TRUE(a->get("correctionResult")->get("retryUtc"));
    EXPECT_EQ(*a->get("originalResult")->get("metrics")->get("pdfPages"), json::Value(1));
    EXPECT_EQ(b->get("originalResult"), nullptr) << "a new file replaces nothing";
    EXPECT_TRUE(b->get("retrySourceRoot"));

    // The retried record itself loses its correction.
    auto direct = retry(doc, f.out / "r2.quillmere", 2, f.src);
    // Here the corrected file itself was asked for, not its folder. That is taken as a wish for a
    // new count, so the assigned 9 pages are dropped.
    ASSERT_TRUE(direct.ok()) << direct.error().message;
    const std::vector<json::Value> direct_records = records_of(f.out / "r2.quillmere");
    const json::Value* fresh = find(direct_records, "sub/a.pdf");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->get("correction"), nullptr);
    EXPECT_EQ(*fresh->get("metrics")->get("pdfPages"), json::Value(2));
    // The record kept is the measured one with 1 page, not the corrected one with 9, so originals
    // do not pile up inside each other.
    EXPECT_EQ(*fresh->get("originalResult")->get("metrics")->get("pdfPages"), json::Value(1));

    // An issue at the top retries the whole folder: only fresh records stay.
    const fs::path whole = f.out / "whole.quillmere";
    // The path "." stands for the source folder itself, so the retry covers everything below it
    // and no saved record is outside.
    build(whole, f.src, {issue("."), pdf_record("other.pdf"), pdf_record("vanished.pdf")});
    auto all = retry(whole, f.out / "r3.quillmere", 1, f.src);
    ASSERT_TRUE(all.ok()) << all.error().message;
    const std::vector<json::Value> fresh_records = records_of(f.out / "r3.quillmere");
    // The three files on disk: other.pdf, sub/a.pdf and sub/b.pdf. The issue and vanished.pdf
    // leave no record behind.
    EXPECT_EQ(fresh_records.size(), 3u);
    for (const json::Value& r : fresh_records) EXPECT_TRUE(r.get("retryUtc")) << json::to_string(r);
    EXPECT_TRUE(find(fresh_records, "other.pdf")->get("originalResult"));
    EXPECT_FALSE(find(fresh_records, "vanished.pdf"));
    EXPECT_TRUE(f.leftovers().empty());
}

TEST(Retry, TheProgramsOwnFilesAreNotCounted) {
    Folders f;
    f.put("a.pdf", testing::pdf_simple(1));
    f.put("sub/b.pdf", testing::pdf_simple(1));
    // Begins with the letters of `sub` without lying inside it. A check that compared the paths as
    // plain text would refuse a revision here when `sub` is retried; the comparison has to go by
    // whole path components.
    fs::create_directories(f.src / "subway");
    // Unlike in the other tests the document lies below `src`, so a retry of the whole folder
    // comes across it.
    const fs::path doc = f.src / "out" / "scan.quillmere";
    fs::create_directories(doc.parent_path());
    build(doc, f.src, {issue("."), pdf_record("a.pdf"), issue("sub")});

    // The saved scan lies in the retried folder, its log and shared memory
    // beside it as while a scan writes it.
    auto reader = Reader::open(doc);
    // Opened before the log and shared-memory files are written and used for both retries, so
    // neither opens the document again as retry() would.
    ASSERT_TRUE(reader.ok()) << reader.error().message;
    f.put("out/scan.quillmere-wal", "log");
    f.put("out/scan.quillmere-shm", "shm");
    // Its report folder beside it, as the command line names it.
    ASSERT_TRUE(export_::export_(doc, f.src / "out" / "scan.quillmere.reports", false).ok());
    auto whole = retry_record(*reader, f.out / "r1.quillmere", 1, f.src, std::nullopt, control::ScanControl());
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    // Exactly the two PDFs: the document, the two files beside it and the report folder are left
    // out, although they lie in the folder being counted.
    EXPECT_EQ(paths_of(f.out / "r1.quillmere"), (std::vector<std::string>{"a.pdf", "sub/b.pdf"}));
    // The program's files are passed over silently. Reporting them as skipped would turn a
    // complete folder into one with coverage issues.
    EXPECT_EQ(whole->summary->get("coverageIssues")->as_u64(), 0u);

    // A revision beside the retried folder, in one whose name only begins
    // like it, is separate from it.
    auto beside = retry_record(*reader, f.src / "subway" / "r2.quillmere", 3, f.src, std::nullopt, control::ScanControl());
    ASSERT_TRUE(beside.ok()) << beside.error().message;
    // Record 3 is the issue for `sub`, so the revision in `subway` must hold the file found there.
    EXPECT_TRUE(find(records_of(f.src / "subway" / "r2.quillmere"), "sub/b.pdf"));
}

TEST(Retry, ZipsAreRecountedWhole) {
    Folders f;
    // The chosen encryption applies to a.pdf alone. b.pdf stays readable in both versions of the
    // ZIP, so a refusal later on is due to one member and not to the whole file.
    const auto box = [](testing::ZipEncryption encryption) {
        testing::ZipWriter zip;
        testing::ZipEntry a;
        a.name = "a.pdf";
        a.data = testing::pdf_simple(2);
        a.encryption = encryption;
        a.password = "zip-secret";
        zip.add(std::move(a));
        zip.add("b.pdf", testing::pdf_simple(1));
        return zip.build();
    };
    f.put("box.zip", box(testing::ZipEncryption::None));
    f.put("plain.pdf", testing::pdf_simple(1));

    // Saved without ZIP expansion; the retry expands it all the same.
    scan::ScanOptions skip;
    skip.skip_zip = true;
    const fs::path skipped = f.out / "skipped.quillmere";
    scan_into(f.src, skipped, skip);
    // Without expansion the ZIP is a single record beside plain.pdf, so the members found later
    // have no saved record.
    ASSERT_EQ(records_of(skipped).size(), 2u);
    auto out = retry(skipped, f.out / "r1.quillmere", index_of(skipped, "box.zip"), f.src);
    ASSERT_TRUE(out.ok()) << out.error().message;
    std::vector<json::Value> records = records_of(f.out / "r1.quillmere");
    // plain.pdf is copied, and the ZIP's one saved record gives way to three: the container and
    // its two members.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(*records[0].get("relativePath"), json::Value("plain.pdf"));
    const json::Value* container = find(records, "box.zip");
    const json::Value* member = find(records, "box.zip!/a.pdf");
    ASSERT_TRUE(container && member && find(records, "box.zip!/b.pdf"));
    // The saved container was marked as a coverage issue because its members had not been counted;
    // that state survives in originalResult.
    EXPECT_EQ(*container->get("originalResult")->get("coverageIssue"), json::Value(true));
    EXPECT_EQ(*member->get("archive")->get("path"), json::Value("box.zip"));
    EXPECT_EQ(*member->get("metrics")->get("pdfPages"), json::Value(2));
    // The saved settings say to skip ZIPs, which would make the retry repeat the gap. The recorded
    // options show that this setting was overridden.
    EXPECT_EQ(*member->get("retryOptions")->get("skip_zip"), json::Value(false));

    // Saved with expansion: retrying one member recounts every record of the ZIP.
    const fs::path expanded = f.out / "expanded.quillmere";
    scan_into(f.src, expanded);
    const std::size_t saved_count = records_of(expanded).size();
    auto whole = retry(expanded, f.out / "r2.quillmere", index_of(expanded, "box.zip!/a.pdf"), f.src);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    records = records_of(f.out / "r2.quillmere");
    ASSERT_EQ(records.size(), saved_count);
    // The prefix takes in the container and its members. Their saved counterparts are all
    // replaced, so each carries a retry time and an original, while plain.pdf has neither.
    for (const json::Value& r : records) {
        const bool of_zip = r.get("relativePath")->as_string()->starts_with("box.zip");
        EXPECT_EQ(r.get("retryUtc") != nullptr, of_zip) << json::to_string(r);
        EXPECT_EQ(r.get("originalResult") != nullptr, of_zip) << json::to_string(r);
    }

    // A member that was counted and now asks for a password.
    f.put("box.zip", box(testing::ZipEncryption::Aes));
    auto locked = retry(expanded, f.out / "r3.quillmere", index_of(expanded, "box.zip!/a.pdf"), f.src);
    ASSERT_FALSE(locked.ok());
    // The retry as a whole is refused, although b.pdf could still be counted: accepting it would
    // replace a counted member with a locked one.
    EXPECT_EQ(locked.error().message, kZipPasswords);
    EXPECT_FALSE(fs::exists(f.out / "r3.quillmere"));
    EXPECT_TRUE(f.leftovers().empty());
}

// Three names that all show as "x\uFFFD.txt": the two that are not UTF-8
// cannot be reopened, and retrying the one that is leaves the others be.
TEST(Retry, OnlyTheRetriedRecordOfASharedPathChanges) {
    // The files have 1, 2, 3 and 5 bytes. Three of them share one shown path, so the size is what
    // identifies a record in this test.
    Folders f;
    f.put("x\xff.txt", "1");
    f.put("x\xfe.txt", "22");
    f.put("x\xEF\xBF\xBD.txt", "333");
    f.put("other.txt", "other");
    const fs::path doc = f.out / "scan.quillmere";
    scan_into(f.src, doc);
    // Does the work of index_of by size, because a lookup by path would return the first of the
    // three alike records whichever was meant.
    const auto index_of_size = [](const fs::path& d, std::uint64_t size) -> std::int64_t {
        const std::vector<json::Value> records = records_of(d);
        for (std::size_t i = 0; i < records.size(); ++i)
            if (*records[i].get("sizeBytes") == json::Value(size)) return static_cast<std::int64_t>(i + 1);
        ADD_FAILURE() << "no record of " << size << " bytes";
        return 0;
    };
    for (std::uint64_t size : {1u, 2u}) {
        auto refused = retry(doc, f.out / "r.quillmere", index_of_size(doc, size), f.src);
        ASSERT_FALSE(refused.ok()) << size;
        // The saved path holds the replacement character in place of the lost byte, so the name on
        // disk cannot be rebuilt from it. The file that really has this character in its name must
        // not be taken instead.
        EXPECT_EQ(refused.error().message, kCannotReopen);
        EXPECT_FALSE(fs::exists(f.out / "r.quillmere"));
        EXPECT_TRUE(f.leftovers().empty());
    }

    auto out = retry(doc, f.out / "r.quillmere", index_of_size(doc, 3), f.src);
    ASSERT_TRUE(out.ok()) << out.error().message;
    const std::vector<json::Value> records = records_of(f.out / "r.quillmere");
    ASSERT_EQ(records.size(), 4u);
    std::map<std::uint64_t, bool> retried;  // size -> carries the retry
    // Keyed by size, which works because the four sizes differ; equal sizes would overwrite each
    // other in the map.
    for (const json::Value& r : records) retried[*r.get("sizeBytes")->as_u64()] = r.get("retryUtc") != nullptr;
    EXPECT_EQ(retried, (std::map<std::uint64_t, bool>{{1, false}, {2, false}, {3, true}, {5, false}}));
    const json::Value& fresh = records.back();
    EXPECT_EQ(*fresh.get("originalResult")->get("sizeBytes"), json::Value(3));

    // Two saved records of one path (as an imported journal may hold): a
    // file retry takes the one asked for and keeps the other.
    f.put("dup.pdf", testing::pdf_simple(2));
    const fs::path twice = f.out / "twice.quillmere";
    // The saved counts 5 and 7 differ from each other and from the 2 pages on disk, so it can be
    // told which record was kept and which was replaced.
    build(twice, f.src, {pdf_record("dup.pdf", 5), pdf_record("dup.pdf", 7)});
    auto second = retry(twice, f.out / "r2.quillmere", 2, f.src);
    ASSERT_TRUE(second.ok()) << second.error().message;
    const std::vector<json::Value> kept = records_of(f.out / "r2.quillmere");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].get("retryUtc"), nullptr);
    EXPECT_EQ(*kept[0].get("metrics")->get("pdfPages"), json::Value(5));
    // The fresh record comes last with the 2 pages counted now; its original has 7 pages, so it
    // replaced the second record and not the first one of the same path.
    EXPECT_EQ(*kept[1].get("metrics")->get("pdfPages"), json::Value(2));
    EXPECT_EQ(*kept[1].get("originalResult")->get("metrics")->get("pdfPages"), json::Value(7));
}

// Folders whose names all show as "d\uFFFD"; the one whose name is UTF-8
// could not be read during the scan. Retrying its discovery issue recounts
// that folder alone: the records of the others stay as they are. A name of
// its own that is not UTF-8 is a new file, unless a kept record shows the
// same path: then that record stays and the folder says what was not retried.
TEST(Retry, AFolderRetryKeepsTheRecordsOfNamesThatOnlyShowAlike) {
    // The contents are 1 to 6 bytes long and no two are equal, so each file can be traced by its
    // size where the shown paths coincide.
    Folders f;
    const std::string shown = "d\xEF\xBF\xBD";
    f.put("d\xff/a.txt", "1");
    f.put("d\xfe/a.txt", "22");
    f.put("d\xff/c\xfe.txt", "55555");
    f.put(shown + "/a.txt", "333");
    f.put(shown + "/b\xff.txt", "4444");
    f.put(shown + "/c\xff.txt", "666666");  // shows like d\xff/c\xfe.txt
    // Closed before the scan so that its content is not recorded. The scan has to run through
    // as_ordinary_user, as root would read the folder regardless of its mode.
    fs::permissions(f.src / shown, fs::perms::none);
    const fs::path doc = f.out / "scan.quillmere";
    as_ordinary_user([&] { scan_into(f.src, doc); });
    // Opened again for the retry, which runs with the test's normal rights and must be able to
    // list the folder.
    fs::permissions(f.src / shown, fs::perms::owner_all);

    const std::vector<json::Value> saved = records_of(doc);
    std::int64_t locked = 0;
    for (std::size_t i = 0; i < saved.size(); ++i)
        if (*saved[i].get("recordType") == json::Value("discoveryIssue")) locked = static_cast<std::int64_t>(i + 1);
    ASSERT_NE(locked, 0) << "the folder was unreadable during the scan";
    // Three files from the two readable folders and one issue for the closed one.
    ASSERT_EQ(saved.size(), 4u);
    const json::Value saved_issue = saved[static_cast<std::size_t>(locked - 1)];
    EXPECT_EQ(*saved_issue.get("relativePath"), json::Value(shown));

    auto out = retry(doc, f.out / "r.quillmere", locked, f.src);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->state, "completed");
    EXPECT_EQ(out->coverage, "partial") << "one file could not be retried";
    EXPECT_EQ(out->summary->get("coverageIssues")->as_u64(), 1u);
    const std::vector<json::Value> records = records_of(f.out / "r.quillmere");
    // Three saved files copied, two fresh ones and the issue. The file of 6 bytes is missing: it
    // shows as the same path as the kept record of 5 bytes, so it is not added.
    ASSERT_EQ(records.size(), 6u);
    std::map<std::uint64_t, bool> retried;  // size -> carries the retry
    // From here on the name hides the helper issue(). It points into `records`, which must
    // therefore not change while it is in use.
    const json::Value* issue = nullptr;
    for (const json::Value& r : records) {
        if (*r.get("recordType") == json::Value("discoveryIssue")) {
            issue = &r;
            continue;
        }
        retried[*r.get("sizeBytes")->as_u64()] = r.get("retryUtc") != nullptr;
    }
    EXPECT_EQ(retried, (std::map<std::uint64_t, bool>{{1, false}, {2, false}, {5, false}, {3, true}, {4, true}}));
    for (const json::Value& kept : records) {
        // Records without a retry time are the copied ones; each is looked up in the saved scan by
        // its size, since its shown path may stand for several files.
        if (kept.get("retryUtc")) continue;
        const auto same_size = std::find_if(saved.begin(), saved.end(),
                                            [&](const json::Value& r) { return *r.get("sizeBytes") == *kept.get("sizeBytes"); });
        ASSERT_NE(same_size, saved.end());
        EXPECT_EQ(fixture::unstamped(kept), fixture::unstamped(*same_size)) << "copied unchanged";
    }
    const json::Value* b = find(records, shown + "/b\xEF\xBF\xBD.txt");
    ASSERT_TRUE(b);
    for (const json::Value& r : records) {
        // The fresh a.txt of 3 bytes shows the same path as the kept files of 1 and 2 bytes.
        // Matching by shown path alone would attach one of those as its original, although it is a
        // different file.
        if (r.get("retryUtc") && &r != issue) {
            EXPECT_EQ(r.get("originalResult"), nullptr) << "a fresh file replaces no saved record: " << json::to_string(r);
        }
    }
    // A name that is not UTF-8 does not keep the new file from being counted; the record carries a
    // warning about the name.
    EXPECT_NE(json::to_string(*b->get("warnings")).find(scan::msg::kNameNotUtf8), std::string::npos);

    // What was not retried is said on the folder, in place of its saved issue.
    ASSERT_TRUE(issue);
    EXPECT_EQ(*issue->get("relativePath"), json::Value(shown));
    EXPECT_EQ(*issue->get("coverageIssue"), json::Value(true));
    // The whole list is compared: the reason the folder was first recorded no longer applies, so
    // its old warning must not linger beside the new one. It remains readable in originalResult.
    EXPECT_EQ(*issue->get("warnings"), json::Value(json::Value::Array{json::Value(kAlikeNotRetried)}));
    EXPECT_TRUE(issue->get("retryUtc"));
    EXPECT_EQ(*issue->get("originalResult"), raw(saved_issue));
    EXPECT_TRUE(f.leftovers().empty());
}

// The usual reason to retry a folder: it could not be read during the scan,
// so no saved record stands for any file in it, whatever its name.
TEST(Retry, AFolderRetryCountsNamesThatAreNotUtf8) {
    Folders f;
    f.put("d/a\xff.txt", "1");
    f.put("d/b.txt", "22");
    fs::permissions(f.src / "d", fs::perms::none);
    const fs::path doc = f.out / "scan.quillmere";
    as_ordinary_user([&] { scan_into(f.src, doc); });
    fs::permissions(f.src / "d", fs::perms::owner_all);
    // The closed folder is one issue; nothing is known yet about the files inside.
    ASSERT_EQ(records_of(doc).size(), 1u);

    auto out = retry(doc, f.out / "r.quillmere", index_of(doc, "d"), f.src);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->state, "completed");
    EXPECT_EQ(out->coverage, "complete");
    EXPECT_EQ(out->summary->get("coverageIssues")->as_u64(), 0u);
    // Here a\xff.txt is counted, unlike the file of 6 bytes in the test above: no kept record
    // shows the same path, so there is nothing to confuse it with and the coverage is complete.
    EXPECT_EQ(paths_of(f.out / "r.quillmere"), (std::vector<std::string>{"d/a\xEF\xBF\xBD.txt", "d/b.txt"}));
    for (const json::Value& r : records_of(f.out / "r.quillmere")) {
        EXPECT_TRUE(r.get("retryUtc")) << json::to_string(r);
        // The saved issue described the folder, not a file, so it does not become the original of
        // any fresh record.
        EXPECT_EQ(r.get("originalResult"), nullptr) << json::to_string(r);
    }
}

// A ZIP member saved as locked that, unlocked, stops at a ZIP limit: the
// retry names the limit as the scan's record does, not the password.
TEST(Retry, AnUnlockedMemberThatStopsAtALimitNamesIt) {
    Folders f;
    testing::ZipWriter zip;
    testing::ZipEntry blank;
    blank.name = "blank.txt";
    // 8 << 20 is 8388608 bytes, so the compressed data must stay below about 8389 bytes to exceed
    // that ratio, which a run of one repeated character does.
    blank.data = std::string(std::size_t{8} << 20, ' ');  // deflates beyond 1,000 : 1
    blank.method = testing::ZipMethod::Deflate;
    blank.encryption = testing::ZipEncryption::Aes;
    blank.password = "zip-secret";
    zip.add(std::move(blank));
    f.put("box.zip", zip.build());
    const fs::path doc = f.out / "scan.quillmere";
    scan_into(f.src, doc);
    const std::int64_t member = index_of(doc, "box.zip!/blank.txt");
    // Without the password the member is not unpacked, so the scan reports the lock and the limit
    // stays hidden until the retry.
    ASSERT_EQ(*records_of(doc)[static_cast<std::size_t>(member - 1)].get("status"), json::Value("passwordRequired"));

    auto out = retry(doc, f.out / "r.quillmere", member, f.src, "zip-secret");
    ASSERT_FALSE(out.ok());
    // The password was right, so kStillLocked would send the user looking for another one. The
    // message has to carry the limit that actually stopped the file.
    EXPECT_EQ(out.error().message, "The file stopped at a limit: ZIP expanded-size or compression-ratio limit");
    EXPECT_FALSE(fs::exists(f.out / "r.quillmere"));
    EXPECT_TRUE(f.leftovers().empty());
}

// A journal imported from a scan that stored absolute paths below its root;
// a user assigned one member of a ZIP its pages, and its sibling could not be
// read. Retrying the sibling matches every fresh record with its saved one.
TEST(Retry, AbsolutePathsOfAnImportedJournalKeepCorrectionsAndOriginals) {
    Folders f;
    // a.pdf is the same in both versions of the ZIP, while b.pdf is passed in: first a fragment
    // that is reported as damaged, later a readable PDF.
    const auto box = [](std::string b) {
        testing::ZipWriter zip;
        zip.add("a.pdf", testing::pdf_simple(2));
        zip.add("b.pdf", std::move(b));
        return zip.build();
    };
    f.put("box.zip", box("%PDF-1.4 cut short"));
    const fs::path scanned = f.out / "scanned.quillmere";
    scan_into(f.src, scanned);

    // The journal: the scan's records with the paths the writer stored.
    const std::string root = "/V/S/";
    std::string journal;
    std::string scan_id;
    for (json::Value r : records_of(scanned)) {
        // The records read back from the document carry their position; the journal's lines are
        // written without it.
        r.as_object()->erase("recordIndex");
        // The root goes in front of the archive's path as well as the record's own. With one of
        // them left relative, a member would no longer point to its container. The check for an
        // object leaves records without an archive alone.
        r["relativePath"] = json::Value(root + *r.get("relativePath")->as_string());
        if (json::Value* archive = r.get("archive"); archive && archive->is_object())
            (*archive)["path"] = json::Value(root + *archive->get("path")->as_string());
        scan_id = *r.get("scanId")->as_string();
        journal += json::to_string(r) + "\n";
    }
    // The closing summary names the same root and scan id as the records, so the import can relate
    // the absolute paths to /V/S/.
    journal += R"({"recordType":"summary","schemaVersion":1,"status":"complete","root":")" + root +
               R"(","scanId":")" + scan_id + "\"}\n";
    const fs::path imported = f.out / "imported.quillmere";
    ASSERT_TRUE(import::import_journal(f.dir.write("journal.jsonl", journal), imported).ok());
    ASSERT_TRUE(find(records_of(imported), "/V/S/box.zip")) << "the paths as the journal stored them";

    const fs::path corrected = f.out / "corrected.quillmere";
    {
        // The reader lives in this block alone and is closed before the corrected document is read
        // and retried.
        auto reader = Reader::open(imported);
        ASSERT_TRUE(reader.ok()) << reader.error().message;
        auto done = apply_correction(*reader, corrected, index_of(imported, "/V/S/box.zip!/a.pdf"), Correction::assigned(5));
        ASSERT_TRUE(done.ok()) << done.error().message;
    }
    const std::vector<json::Value> before = records_of(corrected);
    const json::Value* refused = find(before, "/V/S/box.zip!/b.pdf");
    ASSERT_TRUE(refused);
    ASSERT_EQ(*refused->get("status"), json::Value("damaged"));

    f.put("box.zip", box(testing::pdf_simple(1)));
    // The stored root /V/S/ is not a folder here. The path is first made relative, /V/S/box.zip to
    // box.zip, and then looked up in the folder passed in.
    auto out = retry(corrected, f.out / "r.quillmere", index_of(corrected, "/V/S/box.zip!/b.pdf"), f.src);
    ASSERT_TRUE(out.ok()) << out.error().message;
    const std::vector<json::Value> records = records_of(f.out / "r.quillmere");
    // The container and both members are replaced one for one. A failed match between absolute and
    // relative paths would leave saved records beside the fresh ones and raise the count.
    ASSERT_EQ(records.size(), before.size());
    for (const json::Value& r : records) {
        SCOPED_TRACE(json::to_string(r));
        EXPECT_TRUE(r.get("retryUtc"));
        ASSERT_TRUE(r.get("originalResult"));
        const std::string path = *r.get("relativePath")->as_string();
        // Fresh records hold paths relative to the chosen folder, while the originals keep the
        // absolute ones: box.zip!/a.pdf replaces /V/S/box.zip!/a.pdf.
        EXPECT_EQ(*r.get("originalResult")->get("relativePath"), json::Value(root + path));
    }
    const json::Value* a = find(records, "box.zip!/a.pdf");
    const json::Value* b = find(records, "box.zip!/b.pdf");
    ASSERT_TRUE(a && b && find(records, "box.zip"));
    EXPECT_EQ(*a->get("correction"), parse(R"({"kind":"assigned","pages":5})")) << "the sibling keeps its correction";
    EXPECT_EQ(*a->get("pageCount")->get("pages"), json::Value(5));
    // The original is the scan's own count of 2 pages from before the correction, not the 5 pages
    // assigned by the user.
    EXPECT_EQ(*a->get("originalResult")->get("metrics")->get("pdfPages"), json::Value(2));
    EXPECT_EQ(*b->get("status"), json::Value("ok"));
    EXPECT_EQ(*b->get("originalResult")->get("status"), json::Value("damaged"));
    // b.pdf had no correction, and its sibling's must not spread to it when the ZIP is recounted
    // as a whole.
    EXPECT_EQ(b->get("correction"), nullptr);
}

}  // namespace
}  // namespace quillmere::saved::corrections
