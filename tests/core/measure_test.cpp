// Per-file measurement: the stop tests, the open, the rules, the reader
// choice and the checks after the reader.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "memory.h"
#include "platform/dataless.h"
#include "base/sha256.h"
#include "scan.h"
#include "scan_fakes.h"
#include "support/fake_clock.h"
#include "support/stops.h"
#include "support/temp_dir.h"

namespace quillmere::scan {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::FakeFileSystem;
using quillmere::testing::FakeReaders;
using quillmere::testing::TempDir;

// Runs parse_document on real files in a temporary directory, with the readers, and where a test
// asks for it the file system, replaced by fakes. gtest builds a new fixture for each test, so a
// stop, a rule or a replaced reader never reaches the next test. Within one test they stay in
// force from one measurement to the next.
class Measure : public ::testing::Test {
protected:
    // Takes the metadata from the real file system even when a fake is passed, so a fake's open
    // errors and dataless marks first take effect inside parse_document. The file has to exist,
    // since the result is unwrapped without a check.
    FileRecord measure(const fs::path& path, const platform::FileSystem* fs = nullptr) {
        auto before = platform::system_file_system().symlink_metadata(path);
        return measure_with(path, before.value(), fs);
    }
    // Leaves the snapshot to the caller, so a test can change the file after it was taken. The
    // record starts with just its path and size; parse_document fills in the rest through the
    // reference.
    FileRecord measure_with(const fs::path& path, const Metadata& before, const platform::FileSystem* fs = nullptr) {
        FileRecord r;
        r.relative_path = path.filename().string();
        r.size_bytes = before.size;
        // Rules are appended raw, so the profile is normalized before parse_document sees it. The
        // result is stored back, so a test with several measurements normalizes the same profile
        // again each time, and may append more rules in between.
        auto normalized = options.extension_profile.normalized();
        options.extension_profile = normalized.value();
        Environment env = readers.env(fs);
        env.admission = admission;
        parse_document(path, before, r, options, env);
        return r;
    }
    // Only appends; the rule takes effect at the next measurement.
    void rule(std::string ext, policies::ExtensionHandling handling) {
        options.extension_profile.rules.push_back(policies::ExtensionRule{std::move(ext), handling});
    }

    TempDir dir;
    FakeReaders readers;
    ScanOptions options;
    // Not owned. A test that points this at a local Admission must keep that object alive for as
    // long as it measures.
    memory::Admission* admission = nullptr;
};

// Polls `done` every millisecond for at most ten seconds.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks once more after the last sleep, so a condition met during that sleep still counts.
    // `done` is called again after it has returned true, so it must be a plain question without
    // side effects.
    return done();
}

// The stop is set before parse_document begins, so its entry test has to catch it, ahead of the
// open and the reader.
TEST_F(Measure, CancelledBeforeTheStartOpensNothing) {
    auto path = dir.write("a.txt", "x");
    FakeFileSystem fake;
    options.control.cancel();
    FileRecord r = measure(path, &fake);
    EXPECT_EQ(r.status, Status::Cancelled);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Document work stopped: Cancelled"});
    EXPECT_EQ(fake.opens, 0);
    EXPECT_TRUE(readers.calls().empty());
}

// A stop seen after the reader returns outranks the reader's own verdict. The fake reports Damaged
// with a page count and 5 words, yet the record ends as Timeout with the counts removed. The
// reader's message is kept, ahead of the stop's.
TEST_F(Measure, DeadlineDuringTheReaderWins) {
    auto path = dir.write("a.txt", "x");
    readers.table().text = [](const readers::Path&, const readers::Work&, const pages::TextProfile&, bool) {
        scan::ReaderOutcome o;
        o.status = Status::Damaged;
        o.page_count = quillmere::testing::estimated_pages(1);
        o.messages = {"broken text"};
        return readers::TextCounts{o, 5};
    };
    testing::stop_after_checks(options.control, 1, Status::Timeout);  // the entry test passes, the re-test does not
    FileRecord r = measure(path);
    EXPECT_EQ(r.status, Status::Timeout);
    EXPECT_FALSE(r.page_count || r.metrics || r.word_count);
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"broken text", "Document work stopped: Timeout"}));
}

// The fake readers alter the file themselves. That places the change between the snapshot and the
// check after the reader without threads or timing.
TEST_F(Measure, ChangedSourcesAreNotCounted) {
    auto path = dir.write("a.txt", "small");
    auto before = platform::system_file_system().symlink_metadata(path).value();
    readers.table().text = [&](const readers::Path& p, const readers::Work&, const pages::TextProfile&, bool) {
        // Overwrites the file being read: 5 bytes become 20, so the size alone shows the change,
        // whatever the resolution of the modification time.
        dir.write(p.filename().string(), "a larger replacement");
        return readers::TextCounts{scan::ReaderOutcome{quillmere::testing::estimated_pages(1), Status::Ok, {}}, 3};
    };
    // Asks for a fingerprint too, so its absence below is due to the change and not to the option
    // being off.
    options.duplicates = true;
    FileRecord grown = measure_with(path, before);
    EXPECT_EQ(grown.status, Status::ChangedDuringRead);
    EXPECT_FALSE(grown.page_count || grown.word_count || grown.content_sha256);
    EXPECT_EQ(grown.warnings, std::vector<std::string>{"Source metadata changed during parsing"});

    auto link_path = dir.write("b.txt", "x");
    auto link_before = platform::system_file_system().symlink_metadata(link_path).value();
    readers.table().text = [&](const readers::Path& p, const readers::Work&, const pages::TextProfile&, bool) {
        // Puts a link to a.txt in the file's place. The path still leads to a regular file, but it
        // is no longer the entry the snapshot describes.
        fs::remove(p);
        fs::create_symlink(path, p);
        return readers::TextCounts{scan::ReaderOutcome{std::nullopt, Status::Ok, {}}, std::nullopt};
    };
    EXPECT_EQ(measure_with(link_path, link_before).status, Status::ChangedDuringRead);
}

TEST_F(Measure, OpenFailures) {
    auto path = dir.write("a.txt", "x");
    FakeFileSystem denied;
    // Errors are keyed by the full path string, and the fake answers this path with EACCES
    // although the real file is readable.
    denied.open_errors[path.string()] = EACCES;
    FileRecord r = measure(path, &denied);
    EXPECT_EQ(r.status, Status::Inaccessible);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Permission denied (os error 13)"});
    EXPECT_FALSE(r.coverage_issue);

    FakeFileSystem blocked;
    // The same open error reads differently by option. With cloud-only files left out it gives
    // CloudOnly and a coverage issue; once include_cloud_only is set it is a plain Inaccessible
    // without one.
    blocked.open_errors[path.string()] = platform::dataless::kBlockedError;
    FileRecord cloud = measure(path, &blocked);
    EXPECT_EQ(cloud.status, Status::CloudOnly);
    EXPECT_TRUE(cloud.coverage_issue);
    options.include_cloud_only = true;
    FileRecord included = measure(path, &blocked);
    EXPECT_EQ(included.status, Status::Inaccessible);
    EXPECT_FALSE(included.coverage_issue);
    // The call list grows over the whole test, so this covers all three failed opens.
    EXPECT_TRUE(readers.calls().empty());
}

TEST_F(Measure, CloudOnlyAtTheStartIsNotRead) {
    auto path = dir.write("a.txt", "x");
    FakeFileSystem fake;
    // Marked dataless but given no open error, so CloudOnly can only come from a check made before
    // the open.
    fake.dataless.insert(path.string());
    FileRecord r = measure(path, &fake);
    EXPECT_EQ(r.status, Status::CloudOnly);
    EXPECT_TRUE(r.coverage_issue);
    EXPECT_EQ(fake.opens, 0);
}

// Opening a FIFO for reading waits for a writer unless the open is non-blocking. No writer comes
// here, so a blocking open would hang this test instead of failing it. The old metadata still
// describes a regular file, so it cannot be what refuses the path.
TEST_F(Measure, FifoSwappedInForAFileNeverBlocks) {
    auto path = dir.write("a.txt", "x");
    auto before = platform::system_file_system().symlink_metadata(path).value();
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    FileRecord r = measure_with(path, before);
    EXPECT_EQ(r.status, Status::Inaccessible);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Not a regular file"});
}

TEST_F(Measure, ExtensionRules) {
    rule("log", policies::ExtensionHandling::assigned(7));
    rule("zip", policies::ExtensionHandling::uncounted());
    rule("dat", policies::ExtensionHandling::source_text());
    rule("docx", policies::ExtensionHandling::source_text());
    rule("md", policies::ExtensionHandling::one_page());

    // An assigned count leaves the status Unsupported, as the content is not measured, but still
    // gives the file pages: 7 from the rule, with the basis Assigned. The one_page rule for md
    // ends in the same form, with 1.
    FileRecord log = measure(dir.write("server.log", "x"));
    EXPECT_EQ(log.status, Status::Unsupported);
    ASSERT_TRUE(log.page_count);
    EXPECT_EQ(log.page_count->pages, 7u);
    EXPECT_EQ(log.page_count->basis, pages::PageBasis::Assigned);
    EXPECT_EQ(log.warnings, std::vector<std::string>{"Extension .log: 7 assigned pages; content not measured"});
    EXPECT_FALSE(log.metrics || log.word_count);
    EXPECT_EQ(measure(dir.write("a.md", "x")).warnings,
              std::vector<std::string>{"Extension .md: 1 assigned pages; content not measured"});

    // An uncounted file has no pages at all, so unlike an assigned one it must show up as a
    // coverage issue.
    FileRecord zip = measure(dir.write("bundle.zip", "x"));
    EXPECT_EQ(zip.status, Status::Unsupported);
    EXPECT_FALSE(zip.page_count);
    EXPECT_TRUE(zip.coverage_issue);
    EXPECT_EQ(zip.warnings, std::vector<std::string>{"Extension .zip: pages uncounted by rule"});

    FileRecord dat = measure(dir.write("a.dat", "text"));
    ASSERT_TRUE(dat.page_count);
    // The page count's profile carries the rule that produced it, so a reader of the record can
    // tell these pages from an ordinary text count.
    const json::Value* rule_json = dat.page_count->profile.get("extensionRule");
    ASSERT_TRUE(rule_json);
    EXPECT_EQ(json::to_string(*rule_json), "{\"extension\":\"dat\",\"handling\":{\"kind\":\"sourceText\"}}");
    EXPECT_EQ(dat.warnings, std::vector<std::string>{"Extension .dat: source-text rule"});
    EXPECT_FALSE(dat.word_count);

    FileRecord docx = measure(dir.write("report.docx", "x"));
    EXPECT_FALSE(docx.word_count) << "a rule keeps body words away";
    // rfind from position 0 is a prefix test. It holds for each reader call of this test, so
    // report.docx went to the text reader and not to the office reader.
    for (const auto& call : readers.calls()) EXPECT_EQ(call.rfind("text:", 0), 0u) << call;
}

// Each file goes to one reader, and the working memory it waits for is
// that reader's allowance, asked with the file's size.
TEST_F(Measure, ReaderChoice) {
    using readers::Route;
    struct Case {
        const char* name;
        const char* reader;
        Route route;
    };
    // A budget this large makes no file wait. It is here so that allowances are requested at all
    // and their return can be checked at the end.
    memory::Admission plenty(UINT64_MAX, options.control);
    admission = &plenty;
    std::vector<std::pair<Route, std::uint64_t>> asked;
    // Records each request and grants 1. As `asked` is cleared before each file, the comparisons
    // below also prove that a file asks exactly once, with the 3 bytes of "xyz" as its size.
    readers.table().allowance = [&](Route route, std::string_view, std::uint64_t size, std::optional<std::uint64_t>) {
        asked.emplace_back(route, size);
        return memory::Allowance{1};
    };
    // The choice under the default modes. a.PNG shows that case does not matter, and a.unknown
    // that an unrecognized extension goes to the PDF reader.
    const Case legacy[] = {{"a.wav", "media", Route::Media},     {"a.key", "presentation", Route::Presentation},
                           {"a.PNG", "images", Route::Images},   {"a.msg", "email", Route::Email},
                           {"a.docx", "office", Route::Office},  {"a.rtf", "office", Route::Office},
                           {"t.csv", "text", Route::Text},       {"a.xls", "xlsx", Route::Xlsx},
                           {"a.pdf", "pdf", Route::Pdf},         {"a.unknown", "pdf", Route::Pdf}};
    // With word counting off, the last recorded call can be taken as the page reader's.
    options.text_profile.count_words = false;
    for (const Case& c : legacy) {
        SCOPED_TRACE(c.name);
        asked.clear();
        measure(dir.write(c.name, "xyz"));
        ASSERT_FALSE(readers.calls().empty());
        // Calls pile up over the loop, so only the last entry belongs to this file.
        EXPECT_EQ(readers.calls().back(), std::string(c.reader) + ":" + c.name);
        EXPECT_EQ(asked, (std::vector<std::pair<Route, std::uint64_t>>{{c.route, 3}}));
    }
    // Both modes can change together because they touch different extensions. Rendering moves docx
    // and DOC to office_render but leaves rtf and odt with office; Table moves csv from text to
    // delimited.
    options.word_profile.mode = pages::WordMode::LocalLayoutRender;
    options.delimited_profile.mode = pages::DelimitedMode::Table;
    const Case native[] = {{"b.docx", "office_render", Route::OfficeRender},
                           {"b.DOC", "office_render", Route::OfficeRender},
                           {"b.rtf", "office", Route::Office},
                           {"b.odt", "office", Route::Office},
                           {"u.csv", "delimited", Route::Delimited}};
    for (const Case& c : native) {
        SCOPED_TRACE(c.name);
        asked.clear();
        measure(dir.write(c.name, "xyz"));
        EXPECT_EQ(readers.calls().back(), std::string(c.reader) + ":" + c.name);
        EXPECT_EQ(asked, (std::vector<std::pair<Route, std::uint64_t>>{{c.route, 3}}));
    }
    // A rule's file is read as source text, or not at all.
    rule("dat", policies::ExtensionHandling::source_text());
    rule("log", policies::ExtensionHandling::assigned(2));
    asked.clear();
    measure(dir.write("a.dat", "xyz"));
    measure(dir.write("a.log", "xyz"));
    // The assigned file also asks once, under Route::None, although no reader runs for it.
    EXPECT_EQ(asked, (std::vector<std::pair<Route, std::uint64_t>>{{Route::Text, 3}, {Route::None, 3}}));
    EXPECT_EQ(plenty.held(), 0u) << "every allowance given back";
}

// A file whose working memory does not fit beside the files in measurement
// waits, showing no work, before anything of it is read, and its time
// starts once it is let in: a wait longer than its time limit leaves it its
// whole limit. Its fingerprint, read in small steps, holds none of it.
TEST_F(Measure, AFileWaitsForItsWorkingMemoryBeforeItsTimeStarts) {
    testing::ScopedFakeClock clock;
    auto path = dir.write("a.txt", "hello");
    // The numbers force the wait: the test first takes all 100, and the file needs 60, which fit
    // only once the 100 are given back.
    memory::Admission room(100, options.control);
    admission = &room;
    readers.table().allowance = [](readers::Route, std::string_view, std::uint64_t, std::optional<std::uint64_t>) {
        return memory::Allowance{60};
    };
    options.duplicates = true;
    // Notes how much of the room is held at each open, then opens as the plain fake does. `held`
    // is mutable because open_read is const. The measuring thread writes it and the test reads it
    // only after the join.
    struct Watching : FakeFileSystem {
        const memory::Admission* room = nullptr;
        mutable std::vector<std::uint64_t> held;  // at each open
        io::Result<files::Opened> open_read(const fs::path& p) const override {
            held.push_back(room->held());
            return FakeFileSystem::open_read(p);
        }
    } watching;
    watching.room = &room;
    auto running = room.admit({100});
    ASSERT_TRUE(running.has_value());
    FileRecord r;
    std::thread file([&] {
        // As an archive's member: its thread shows the archive until it waits.
        options.control.active("bundle.zip", control::Phase::Expanding);
        r = measure(path, &watching);
    });
    // Makes sure the thread is really queued. Without this, the checks that follow could pass
    // merely because the thread had not started yet.
    ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
    EXPECT_TRUE(readers.calls().empty());
    EXPECT_TRUE(options.control.progress().activities.empty()) << "a waiting thread shows no work";
    // Three whole limits pass while the file is queued, so a limit counted from before the wait
    // would end it as Timeout.
    clock.advance(std::chrono::seconds(3 * options.file_timeout.secs));
    // Gives back the 100 and so lets the file in. This must come before the join, which would
    // otherwise wait for a thread that cannot go on.
    running.reset();
    file.join();
    EXPECT_EQ(r.status, Status::Ok) << (r.warnings.empty() ? "" : r.warnings.front());
    EXPECT_EQ(readers.calls(), std::vector<std::string>{"text:a.txt"});
    EXPECT_EQ(room.held(), 0u);
    EXPECT_TRUE(r.content_sha256.has_value());
    ASSERT_FALSE(watching.held.empty());
    // The last open is the fingerprint's, made after the reader is done. Zero held at that moment
    // means the 60 were returned before hashing began.
    EXPECT_EQ(watching.held.back(), 0u) << "the fingerprint holds no allowance";
}

// A stop while the file waits ends it with the stop, nothing opened.
TEST_F(Measure, AStopWhileTheFileWaitsForItsWorkingMemoryEndsIt) {
    for (const Status stop : {Status::Cancelled, Status::ResourceLimit}) {
        SCOPED_TRACE(status_name(stop));
        ScanOptions fresh;
        // Replaces the control stopped in the previous round. The room is built after this, from
        // the new control, so that the stop below reaches the waiting file.
        options = fresh;
        auto path = dir.write("a.txt", "hello");
        memory::Admission room(100, options.control);
        admission = &room;
        readers.table().allowance = [](readers::Route, std::string_view, std::uint64_t,
                                       std::optional<std::uint64_t>) { return memory::Allowance{60}; };
        // Held until the end of the round, so nothing but the stop can end the file's wait.
        auto running = room.admit({100});
        FakeFileSystem fake;
        FileRecord r;
        std::thread file([&] { r = measure(path, &fake); });
        ASSERT_TRUE(eventually([&] { return room.waiting() == 1; }));
        if (stop == Status::Cancelled) {
            options.control.cancel();
        } else {
            // A reported memory failure is the route to ResourceLimit, as cancel() is to
            // Cancelled.
            options.control.memory_failure("over");
        }
        file.join();
        EXPECT_EQ(r.status, stop);
        EXPECT_EQ(r.warnings, std::vector<std::string>{control::stopped_message(stop)});
        EXPECT_EQ(fake.opens, 0);
        EXPECT_TRUE(readers.calls().empty());
    }
}

TEST_F(Measure, ArchiveMemberNamedByItsEntry) {
    // The scratch name has no extension and says nothing about the content, so the choice of the
    // text reader must come from the entry's name.
    auto scratch = dir.write("member-Ab12Cd", "read me");
    auto before = platform::system_file_system().symlink_metadata(scratch).value();
    FileRecord r;
    r.relative_path = "z.zip!/inner/README";
    r.archive = ArchiveSource{"z.zip", 1, std::nullopt, {"inner/README"}};
    // Calls parse_document directly, because measure_with would overwrite the relative path with
    // the scratch name and leave the archive source empty.
    parse_document(scratch, before, r, options, readers.env());
    EXPECT_EQ(readers.calls().back(), "text:member-Ab12Cd");
    EXPECT_FALSE(r.word_count) << "README is not eligible for word counts";
}

TEST_F(Measure, PdfResultsAndWords) {
    readers.table().pdf = [](const readers::Path&, const readers::Work&, std::optional<std::string_view> password) {
        readers::PdfMeasurement m;
        m.status = Status::Provisional;
        paper_sizes::PaperSizes sizes;
        sizes.add("Letter", 3);
        m.pages = std::make_pair(std::uint64_t{3}, sizes);
        // Hands the password back as a diagnostic, so the warning checked below proves that it
        // reached the reader.
        m.diagnostics = {password ? std::string(*password) : "no password"};
        return m;
    };
    ASSERT_TRUE(options.set_password("pw").ok());
    FileRecord pdf = measure(dir.write("a.pdf", "x"));
    EXPECT_EQ(pdf.status, Status::Provisional);
    // PDF pages go into metrics with their paper sizes, and page_count stays empty. The reader's
    // Provisional status passes through unchanged.
    EXPECT_FALSE(pdf.page_count);
    ASSERT_TRUE(pdf.metrics);
    EXPECT_EQ(pdf.metrics->pdf_pages, 3u);
    EXPECT_EQ(pdf.metrics->paper_sizes->count("Letter"), 3u);
    EXPECT_EQ(pdf.warnings, std::vector<std::string>{"pw"});

    // The 7 here and the 42 below are the fakes' own answers; the file contents play no part.
    FileRecord text = measure(dir.write("notes.txt", "x"));
    EXPECT_EQ(text.word_count, 7u);
    FileRecord docx = measure(dir.write("w.docx", "x"));
    EXPECT_EQ(docx.word_count, 42u);
    // Body words are a separate step from the page count: when it fails, the record loses the word
    // count and gains a warning.
    readers.table().office_body_words = [](const readers::Path&,
                                           const readers::Work&) -> Result<std::uint64_t, std::string> {
        return err(std::string("Missing main document"));
    };
    FileRecord unread = measure(dir.write("v.docx", "x"));
    EXPECT_FALSE(unread.word_count);
    EXPECT_EQ(unread.warnings, std::vector<std::string>{"Body words unavailable: Missing main document"});
    options.text_profile.count_words = false;
    EXPECT_FALSE(measure(dir.write("n.txt", "x")).word_count);
}

TEST_F(Measure, FingerprintOnlyForOkFiles) {
    options.duplicates = true;
    // A copy of the default fake, taken before the table is changed, so the last case can still
    // call it.
    const auto plain_text = readers.table().text;
    FileRecord ok = measure(dir.write("a.txt", "same"));
    EXPECT_EQ(ok.content_sha256, sha256::hex_of("same"));

    readers.table().text = [](const readers::Path&, const readers::Work&, const pages::TextProfile&, bool) {
        return readers::TextCounts{scan::ReaderOutcome{std::nullopt, Status::Timeout, {"slow"}}, std::nullopt};
    };
    EXPECT_FALSE(measure(dir.write("b.txt", "same")).content_sha256);

    // A file that went to the cloud while it was measured is not fetched back.
    FakeFileSystem fake;
    auto path = dir.write("c.txt", "same");
    readers.table().text = [&](const readers::Path& p, const readers::Work& w, const pages::TextProfile& t, bool c) {
        // Marks the file dataless while it is being read, too late for the check at the start. The
        // status stays Ok, and only the fingerprint is given up, with a warning.
        fake.dataless.insert(p.string());
        return plain_text(p, w, t, c);
    };
    FileRecord cloud = measure(path, &fake);
    EXPECT_EQ(cloud.status, Status::Ok);
    EXPECT_FALSE(cloud.content_sha256);
    EXPECT_EQ(cloud.warnings, std::vector<std::string>{"Cloud-only file not downloaded for duplicate check"});
}

}  // namespace
}  // namespace quillmere::scan
