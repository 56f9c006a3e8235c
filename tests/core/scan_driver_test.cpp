// The scan driver end to end: preparation, threads, collector, final state.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "memory.h"
#include "saved/saved.h"
#include "saved/scan_error.h"
#include "scan.h"
#include "scan_fakes.h"
#include "base/sha256.h"
#include "support/stops.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/zip_writer.h"

namespace quillmere::scan {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::FakeReaders;
using quillmere::testing::TempDir;

// One scan as the tests look at it: the records in the order the sink received them, and what the
// scan returned. The result starts as an error, so a run that was declared but not yet filled
// reads as failed; the test that scans on a thread of its own declares one this way.
struct ScanRun {
    std::vector<FileRecord> records;
    Result<ScanSummary, Error> result = err(Error::other("not run"));

    // Returns the first record with this path, or null. Names that are not UTF-8 can give several
    // records one path, and then the later ones are not reached. The pointer leads into `records`,
    // so it is good only while the run lives and the vector is unchanged.
    const FileRecord* record(std::string_view path) const {
        for (const auto& r : records) {
            if (r.relative_path == path) return &r;
        }
        return nullptr;
    }
    // Needs a scan that returned a summary. A cancelled or failed status still comes with one, as
    // only an error result has none.
    const ScanSummary& summary() const { return result.value(); }
};

// Runs the scan with a sink that keeps a copy of each record and accepts it. Tests that need
// progress or cancellation read them afterwards from the `options.control` they passed in.
ScanRun scan(const fs::path& root, const ScanOptions& options, const Environment& env,
         std::optional<fs::path> excluded = std::nullopt, std::optional<fs::path> scratch = std::nullopt) {
    ScanRun run;
    run.result = scan_in_process(
        root, excluded, scratch, options,
        [&](const FileRecord& r) -> Result<void, Error> {
            // The append takes no lock, although parser threads run at the same time: it relies on
            // the scan handing records to the sink one at a time.
            run.records.push_back(r);
            return {};
        },
        env);
    return run;
}

// `fs::is_empty` throws for a path that does not exist, so this also fails a test in which the
// folder itself was removed along with its contents.
bool empty_folder(const fs::path& p) { return fs::is_empty(p); }

// Each case starts from default options and spoils them in its own way. The scan must return
// InvalidInput with the exact text, offer no record and leave nothing in the scratch folder it was
// given.
TEST(ScanDriver, PreparationRefusesBadOptionsBeforeTouchingAnything) {
    TempDir dir;
    TempDir scratch;
    FakeReaders readers;
    struct Case {
        std::function<void(ScanOptions&)> change;
        std::string message;
        // Only whether this is empty matters: the loop scans the temporary folder for a root that
        // is not empty and passes the empty path on as it is.
        fs::path root = "tree";
    };
    const Case cases[] = {
        {[](ScanOptions& o) { o.concurrency = 0; }, "Concurrency must be 1..16"},
        {[](ScanOptions& o) { o.concurrency = 17; }, "Concurrency must be 1..16"},
        {[](ScanOptions& o) {
             // Two profiles are changed here, and the message expected is that of the Word
             // profile.
             o.word_profile.version = 2;
             o.delimited_profile.column_width_cells = 0;
         },
         "Use Word profile 1"},
        {[](ScanOptions& o) {
             // The same Word profile as in the case before, yet now the presentation profile's
             // message is expected, so with both wrong the presentation profile is reported first.
             o.word_profile.version = 2;
             o.presentation_profile.slides_per_page = 5;
         },
         std::string(pages::kInvalidPresentationProfile)},
        {[](ScanOptions& o) { o.image_profile.version = 3; }, "Use image profile 1"},
        {[](ScanOptions& o) { o.memory_budget_bytes = 0; }, "Memory budget must be nonzero"},
        {[](ScanOptions&) {}, "cannot make an empty path absolute", fs::path()},
        {[](ScanOptions& o) { o.extension_profile.version = 2; }, std::string(policies::kInvalidExtensionProfile)},
    };
    for (const Case& c : cases) {
        ScanOptions options;
        c.change(options);
        ScanRun run = scan(c.root.empty() ? c.root : dir.path(), options, readers.env(), std::nullopt, scratch.path());
        ASSERT_FALSE(run.result.ok()) << c.message;
        EXPECT_EQ(run.result.error().message, c.message);
        EXPECT_EQ(run.result.error().kind, ErrorKind::InvalidInput) << c.message;
        EXPECT_TRUE(run.records.empty());
        EXPECT_TRUE(empty_folder(scratch.path())) << "no scratch folder remains";
    }
    // One set of fake readers serves every case, so this single check after the loop shows that no
    // case got as far as a reader.
    EXPECT_TRUE(readers.calls().empty());
}

// An ordinary error from the sink, unlike a refusal of one record, ends the scan: the caller gets
// that error itself, and the shared control is cancelled so that the other threads stop.
TEST(ScanDriver, FailingSinkCancelsAndFailsTheScan) {
    TempDir dir;
    for (int i = 0; i < 8; ++i) dir.write("f" + std::to_string(i) + ".txt", "x");
    FakeReaders readers;
    ScanOptions options;
    int calls = 0;
    auto result = scan_in_process(
        dir.path(), std::nullopt, std::nullopt, options,
        [&](const FileRecord&) -> Result<void, Error> {
            // Of eight files the first two records are accepted and the third fails. The sink is
            // not called again, so `calls` stays at 3, and the progress counts the two accepted
            // records but not the failing one.
            if (++calls == 3) return err(Error::other("disk full"));
            return {};
        },
        readers.env());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "disk full");
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(options.control.is_cancelled());
    EXPECT_EQ(options.control.progress().completed_records, 2u);
}

// Cancels from inside the first reader, at a moment when the number of files found is known. Every
// file found by then must still yield a record, while the files not yet found yield none.
TEST(ScanDriver, CancelMidScanLosesNoJob) {
    TempDir dir;
    for (int i = 0; i < 10; ++i) dir.write("f" + std::to_string(i) + ".txt", "x");
    FakeReaders readers;
    ScanOptions options;
    options.concurrency = 1;
    // A plain bool is enough because a concurrency of 1 leaves one parser thread to call the
    // reader.
    bool first = true;
    readers.table().text = [&](const readers::Path&, const readers::Work&, const pages::TextProfile&, bool) {
        if (first) {
            first = false;
            // With one parser the job channel holds one job and discovery
            // waits with the next: three files found, two of them queued.
            while (options.control.progress().files_found < 3) std::this_thread::yield();
            options.control.cancel();
        }
        // The reader reports Ok although it has just cancelled the scan; the record must show
        // Cancelled all the same.
        return readers::TextCounts{ReaderOutcome{quillmere::testing::estimated_pages(1), Status::Ok, {}}, 1};
    };
    ScanRun run = scan(dir.path(), options, readers.env());
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    // Three of the ten files: the one being read and the two that waited. The other seven were
    // never found, which is why discovery counts as unfinished and its coverage as partial.
    ASSERT_EQ(run.records.size(), 3u);
    EXPECT_EQ(run.records[0].status, Status::Cancelled);
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(run.records[i].status, Status::Unstarted);
        EXPECT_EQ(run.records[i].warnings,
                  std::vector<std::string>{"Document work did not start before the scan stopped"});
    }
    const ScanSummary& s = run.summary();
    EXPECT_EQ(s.status, ScanStatus::Cancelled);
    EXPECT_FALSE(s.discovery_finished);
    EXPECT_EQ(s.discovery_coverage, "partial");
    auto progress = options.control.progress();
    EXPECT_EQ(progress.files_found, 3u);
    EXPECT_EQ(progress.completed_records, 3u);
    // A cancelled or unstarted file gives a completed record but does not count as processed, so
    // the two counters differ: 3 and 0.
    EXPECT_EQ(progress.files_processed, 0u);
    EXPECT_TRUE(progress.activities.empty());
}

// Stops the scan through its own checks of the control rather than from a reader, so the stop may
// fall in any of its threads.
TEST(ScanDriver, StopAfterChecksMidScan) {
    TempDir dir;
    for (int i = 0; i < 40; ++i) dir.write("f" + std::to_string(i) + ".txt", "x");
    FakeReaders readers;
    ScanOptions options;
    testing::stop_after_checks(options.control, 30, Status::Cancelled);
    ScanRun run = scan(dir.path(), options, readers.env());
    ASSERT_TRUE(run.result.ok());
    // Which files the stop hits depends on thread timing, so the statuses are only tested for
    // being present. The exact rule is that there are as many records as files found.
    std::map<Status, int> by_status;
    for (const auto& r : run.records) ++by_status[r.status];
    EXPECT_GT(by_status[Status::Ok], 0);
    EXPECT_GT(by_status[Status::Cancelled] + by_status[Status::Unstarted], 0);
    EXPECT_EQ(run.records.size(), options.control.progress().files_found) << "every job found yields a record";
    EXPECT_EQ(run.summary().status, ScanStatus::Cancelled);
}

// Parser threads let a file's reader start only once its working memory
// fits beside the files in measurement: with room for two small images, no
// more than two are read at once, whatever the concurrency (an archive's
// members among them), and an image that needs more than all the room is
// read alone.
TEST(ScanDriver, FilesInMeasurementHoldNoMoreThanTheScanPlans) {
    TempDir dir;
    for (int i = 0; i < 4; ++i) dir.write("small" + std::to_string(i) + ".png", "x");
    dir.write("big.png", "x");
    quillmere::testing::ZipWriter zip;
    zip.add("m1.png", "x");
    zip.add("m2.png", "x");
    dir.write("pack.zip", zip.build());
    FakeReaders readers;
    std::atomic<int> members_asked{0};
    // Stands in for the estimate of working memory. Against a room of 100, two images of 40 fit
    // (80) and a third does not (120); the big one at 150 exceeds the room even when nothing else
    // is read.
    readers.table().allowance = [&](readers::Route route, std::string_view path, std::uint64_t,
                                    std::optional<std::uint64_t>) {
        EXPECT_EQ(route, readers::Route::Images);
        const std::string name = fs::path(path).filename().string();
        // An archive member reaches the allowance under a file name that begins with "member-",
        // not as m1.png or m2.png. Counting these shows that both members asked for memory like
        // files of the folder.
        if (name.rfind("member-", 0) == 0) ++members_asked;
        return memory::Allowance{name == "big.png" ? 150u : 40u};
    };
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    // Stays at -1 if the big image is never read, so the check for 0 at the end shows both that it
    // was read and that nothing ran beside it.
    int beside_big = -1;
    bool go = false;
    // Holds every reader inside its measurement until `go` is set, so that files admitted together
    // really overlap and `most` sees the highest number. The wait releases the mutex, which lets
    // other readers enter and be counted.
    readers.table().images = [&](const readers::Path& p, const readers::Work&, const pages::ImageProfile&) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++running);
        if (p.filename() == "big.png") beside_big = running - 1;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
        --running;
        return ReaderOutcome{quillmere::testing::estimated_pages(1), Status::Ok, {}};
    };
    ScanOptions options;
    // Five parser threads for five images in the folder, so the threads alone would allow five
    // readings at once and only the memory plan can keep the number at two.
    options.concurrency = 5;
    // The environment keeps a pointer to this object, so it must outlive the scan; the thread is
    // joined before the test returns.
    memory::Admission admission(100, options.control);
    Environment env = readers.env();
    env.admission = &admission;
    ScanRun run;
    std::thread scanning([&] { run = scan(dir.path(), options, env); });
    // Every file is in measurement or waits for its turn.
    bool settled = false;
    // Polls for about ten seconds at most, so a scan that never settles fails the test instead of
    // hanging it.
    for (int i = 0; i < 10000 && !settled; ++i) {
        {
            std::lock_guard lock(mutex);
            // Five is the number of parser threads. With two small images in reading and three
            // files waiting, the sum is 2 + 3 = 5. A thread between its admission and its reader
            // is in neither count, so the sum stays lower until it arrives.
            settled = running + static_cast<int>(admission.waiting()) == 5;
        }
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This must not be an ASSERT: returning here would leave the readers blocked and destroy a
    // thread that is not joined, which ends the whole process.
    EXPECT_TRUE(settled);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that no reader can test the flag and then miss the wake-up. It
        // stays true, so files admitted later pass through without waiting.
        go = true;
    }
    changed.notify_all();
    scanning.join();
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;
    EXPECT_EQ(run.records.size(), 8u) << "five images, the archive and its two members";
    for (const auto& r : run.records) {
        EXPECT_EQ(r.status, r.relative_path == "pack.zip" ? Status::ArchiveExpanded : Status::Ok) << r.relative_path;
    }
    EXPECT_EQ(members_asked.load(), 2);
    EXPECT_LE(most, 2);
    EXPECT_EQ(beside_big, 0) << "the big image is read alone";
    // Whatever was admitted has been given back, the 150 of the big image included.
    EXPECT_EQ(admission.held(), 0u);
}

// Which file outcomes change the status of the whole scan: a file that timed out makes it Partial,
// while a resource limit reported by a reader leaves it Complete.
TEST(ScanDriver, FinalStatusRules) {
    TempDir dir;
    dir.write("a.txt", "x");
    dir.write("b.pdf", "x");
    FakeReaders readers;
    // Replaces the text reader with one that gives this status and no pages, then scans with fresh
    // options. The PDF keeps its ordinary fake reader.
    auto with_text_status = [&](Status status) {
        readers.table().text = [status](const readers::Path&, const readers::Work&, const pages::TextProfile&,
                                        bool) { return readers::TextCounts{ReaderOutcome{std::nullopt, status, {}}, std::nullopt}; };
        ScanOptions options;
        return scan(dir.path(), options, readers.env());
    };
    EXPECT_EQ(with_text_status(Status::Timeout).summary().status, ScanStatus::Partial);
    ScanRun limited = with_text_status(Status::ResourceLimit);
    EXPECT_EQ(limited.summary().status, ScanStatus::Complete);
    EXPECT_TRUE(limited.summary().discovery_finished);
    EXPECT_EQ(limited.summary().discovery_coverage, "complete");

    // New options, because this scan cancels its control and records a memory failure in it.
    ScanOptions options;
    readers.table().text = [&](const readers::Path&, const readers::Work&, const pages::TextProfile&, bool) {
        // The cancellation comes first on purpose: the memory failure must still decide the
        // status, giving Failed rather than Cancelled. The scan returns a summary all the same,
        // with the failure's text as its warning.
        options.control.cancel();
        options.control.memory_failure("Resident memory budget exceeded: 2 bytes > 1 bytes");
        return readers::TextCounts{ReaderOutcome{std::nullopt, Status::Ok, {}}, std::nullopt};
    };
    ScanRun failed = scan(dir.path(), options, readers.env());
    ASSERT_TRUE(failed.result.ok());
    EXPECT_EQ(failed.summary().status, ScanStatus::Failed);
    EXPECT_EQ(failed.summary().warnings,
              std::vector<std::string>{"Resident memory budget exceeded: 2 bytes > 1 bytes"});
}

TEST(ScanDriver, ZipFilesGoToExpansionUnlessARuleCoversThem) {
    TempDir dir;
    TempDir temp;
    quillmere::testing::ZipWriter zip;
    zip.add("inner.txt", "hello");
    std::string bytes = zip.build();
    dir.write("A.ZIP", bytes);
    dir.write("b.zip", bytes);
    dir.write("c.zipx", bytes);
    dir.write("out.db", "results");
    FakeReaders readers;
    std::mutex member_mutex;
    std::vector<fs::path> member_paths;
    // A copy of the fake text reader, taken before the table entry is replaced. The wrapper below
    // calls this copy; going through the table it would call itself without end.
    const auto text = readers.table().text;
    readers.table().text = [&](const readers::Path& p, const readers::Work& w, const pages::TextProfile& t, bool c) {
        {
            std::lock_guard lock(member_mutex);  // parser threads measure members at once
            member_paths.push_back(p);
        }
        return text(p, w, t, c);
    };
    ScanOptions options;
    // The rule is written in lower case and must also cover A.ZIP. A file left uncounted by a rule
    // is a coverage issue, unlike c.zipx further down, which is Unsupported without being one.
    options.extension_profile.rules.push_back({"zip", policies::ExtensionHandling::uncounted()});
    ScanRun ruled = scan(dir.path(), options, readers.env());
    ASSERT_TRUE(ruled.result.ok());
    EXPECT_EQ(ruled.record("A.ZIP")->status, Status::Unsupported) << "the rule applies whatever the case";
    EXPECT_TRUE(ruled.record("A.ZIP")->coverage_issue);
    EXPECT_FALSE(ruled.record("A.ZIP!/inner.txt"));

    // Without a rule both ZIPs are expanded; scratch data goes to the system
    // temporary folder when the excluded path is a file.
    const char* previous = std::getenv("TMPDIR");
    // Copied into a string because `setenv` may change the storage that `getenv` pointed to. After
    // this, `previous` only tells whether the variable was set at all.
    std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    ScanRun expanded = scan(dir.path(), ScanOptions{}, readers.env(), dir.path() / "out.db");
    // Restored before the first ASSERT, so that an early return cannot leave later tests with a
    // temporary folder that no longer exists.
    previous ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_TRUE(expanded.result.ok()) << expanded.result.error().message;
    ASSERT_TRUE(expanded.record("A.ZIP!/inner.txt"));
    EXPECT_EQ(expanded.record("A.ZIP")->status, Status::ArchiveExpanded);
    EXPECT_EQ(expanded.record("b.zip")->status, Status::ArchiveExpanded);
    const FileRecord* zipx = expanded.record("c.zipx");
    ASSERT_TRUE(zipx);
    EXPECT_EQ(zipx->status, Status::Unsupported);
    EXPECT_FALSE(zipx->coverage_issue);
    // The excluded file gets no record at all, not even a skipped one.
    EXPECT_FALSE(expanded.record("out.db"));
    // One member from each ZIP of the second scan. The first scan adds nothing, since its rule
    // kept both archives closed and the tree has no text file of its own.
    ASSERT_EQ(member_paths.size(), 2u);
    // Each member was read from a folder directly below the temporary one whose name starts with
    // "quillmere-scan-". A path outside it would give ".." as its first part and fail the
    // comparison.
    for (const auto& p : member_paths) {
        auto rel = p.lexically_relative(temp.path());
        ASSERT_FALSE(rel.empty());
        EXPECT_EQ(rel.begin()->string().rfind("quillmere-scan-", 0), 0u) << p;
    }
    EXPECT_TRUE(empty_folder(temp.path())) << "the scratch folder is removed";
    EXPECT_TRUE(expanded.summary().discovery_finished);
}

// A tree with nested folders, links, a FIFO, duplicates and an excluded
// output folder, scanned with real threads and fake readers.
TEST(ScanDriver, EndToEndTree) {
    TempDir dir;
    const fs::path root = dir.path() / "src";
    dir.write("src/a.txt", "same words");
    dir.write("src/docs/b.txt", "same words");
    dir.write("src/docs/deep/c.txt", "same words");
    dir.write("src/docs/deep/d.pdf", "%PDF-1.7");
    dir.write("src/other.txt", "different");
    dir.write("src/unknown.bin", "?");
    dir.write("src/results/scan.quillmere", "out");
    fs::create_symlink(root / "a.txt", root / "docs" / "link.txt");
    // Nothing writes to this FIFO, so opening it for reading would block; the scan has to record
    // it without reading it.
    ASSERT_EQ(::mkfifo((root / "docs" / "pipe").c_str(), 0600), 0);
    FakeReaders readers;
    ScanOptions options;
    options.duplicates = true;
    options.concurrency = 3;
    ScanRun run = scan(root, options, readers.env(), root / "results");
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;

    // Sorted because three parser threads finish in no fixed order. The file below results is
    // missing from the list, as that folder is excluded.
    std::vector<std::string> paths;
    for (const auto& r : run.records) paths.push_back(r.relative_path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "docs/b.txt", "docs/deep/c.txt", "docs/deep/d.pdf",
                                               "docs/link.txt", "docs/pipe", "other.txt", "unknown.bin"}));
    EXPECT_EQ(run.record("docs/link.txt")->status, Status::SkippedLink);
    EXPECT_EQ(run.record("docs/pipe")->warnings, std::vector<std::string>{"Special filesystem entry skipped"});
    EXPECT_EQ(run.record("unknown.bin")->status, Status::Unsupported);
    const FileRecord* pdf = run.record("docs/deep/d.pdf");
    EXPECT_EQ(pdf->status, Status::Ok);
    EXPECT_EQ(pdf->page_count->method, "pdf-document");
    EXPECT_EQ(pdf->page_count->method_version, "test-pdf/1");
    EXPECT_EQ(run.record("a.txt")->content_sha256, sha256::hex_of("same words"));
    // The fake reader's number, passed through unchanged; the text itself has two words.
    EXPECT_EQ(run.record("a.txt")->word_count, 7u);

    const ScanSummary& s = run.summary();
    EXPECT_EQ(s.status, ScanStatus::Complete);
    EXPECT_TRUE(s.discovery_finished);
    EXPECT_EQ(s.discovery_coverage, "complete");
    EXPECT_EQ(s.files, 8u);
    // The five are a.txt, b.txt, c.txt, other.txt and d.pdf. The two unsupported ones are
    // unknown.bin and the FIFO, and with the link that makes the 8 files.
    EXPECT_EQ(s.outcomes.at("ok"), 5u);
    EXPECT_EQ(s.outcomes.at("unsupported"), 2u);
    EXPECT_EQ(s.outcomes.at("skippedLink"), 1u);
    EXPECT_EQ(s.verified_pdf_pages, 2u);
    // The progress counts each record as it is handed on.
    const control::Progress p = options.control.progress();
    EXPECT_EQ(p.completed_records, 8u);
    EXPECT_EQ(p.file_records, 8u);
    EXPECT_EQ(p.verified_pdf_pages, 2u);
    EXPECT_EQ(s.qpdf_version, "test-pdf/1") << "the summary names the readers the scan ran with";
    EXPECT_EQ(s.duplicates.status, "complete");
    // a.txt, b.txt and c.txt hold the same bytes and form the one group of three. Checked are five
    // files, as many as had an ok outcome; the link to a.txt does not add a fourth copy.
    EXPECT_EQ(s.duplicates.groups, 1u);
    EXPECT_EQ(s.duplicates.files, 3u);
    EXPECT_EQ(s.duplicates.checked, 5u);
    EXPECT_EQ(s.concurrency, 3u);
    EXPECT_GT(s.sampled_peak_memory_bytes, 0u);
    auto progress = options.control.progress();
    EXPECT_EQ(progress.files_found, 8u);
    EXPECT_EQ(progress.completed_records, 8u);
    EXPECT_EQ(progress.files_processed, 8u);
    EXPECT_TRUE(progress.activities.empty());
    // The excluded folder is also where this scan puts its scratch data. The one entry left is
    // scan.quillmere, written by the test.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "results"), fs::directory_iterator()), 1)
        << "the scratch folder beside the output is gone";
}

// Names that are not UTF-8 show with U+FFFD, so several entries may share
// one relative path: each record made from such a name says so, whatever
// made it (a reader, discovery, ZIP expansion), and valid names stay as
// they were.
TEST(ScanDriver, NamesThatAreNotUtf8CarryAWarning) {
    TempDir dir;
    const fs::path root = dir.path() / "src";
    // The contents are 1, 2 and 3 bytes long so that the size can tell these three records apart
    // once their paths look the same. The third name really contains U+FFFD and is valid UTF-8.
    dir.write("src/x\xff.txt", "1");
    dir.write("src/x\xfe.txt", "22");
    dir.write("src/x\xEF\xBF\xBD.txt", "333");
    dir.write("src/d\xff/inner.txt", "in a folder");
    dir.write("src/n\xff.xyz", "?");
    quillmere::testing::ZipWriter zip;
    zip.add("member.txt", "zipped");
    dir.write("src/z\xff.zip", zip.build());
    dir.write("src/plain.txt", "plain");
    FakeReaders readers;
    ScanRun run = scan(root, ScanOptions{}, readers.env());
    ASSERT_TRUE(run.result.ok()) << run.result.error().message;

    // Counts the warnings instead of looking for one, so a record that gets the same note twice
    // also fails.
    const auto warned = [](const FileRecord& r) {
        return std::count(r.warnings.begin(), r.warnings.end(), std::string(msg::kNameNotUtf8));
    };
    std::map<std::uint64_t, long> shared;  // size -> warnings, for the three that show alike
    for (const FileRecord& r : run.records) {
        if (r.relative_path == "x\xEF\xBF\xBD.txt") shared[r.size_bytes.value_or(0)] = warned(r);
    }
    EXPECT_EQ(shared, (std::map<std::uint64_t, long>{{1, 1}, {2, 1}, {3, 0}}));
    const struct {
        std::string_view path;
        long warnings;
    } cases[] = {
        {"d\xEF\xBF\xBD/inner.txt", 1},  // below a folder whose name is not UTF-8
        {"n\xEF\xBF\xBD.xyz", 1},        // a record discovery makes
        {"z\xEF\xBF\xBD.zip", 1},        // an archive and its members
        {"z\xEF\xBF\xBD.zip!/member.txt", 1},
        {"plain.txt", 0},
    };
    for (const auto& c : cases) {
        const FileRecord* r = run.record(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(warned(*r), c.warnings) << c.path;
    }
    // Three names starting with x, the file in the folder, the .xyz file, the archive, its member
    // and plain.txt: entries that show alike are not merged.
    EXPECT_EQ(run.records.size(), 8u);
}

// A sink that refuses one record as it stands (a saved payload past its
// bound): the file stays, a resource limit with the refusal's text and
// nothing measured, and the scan goes on; a refusal of that form as well
// fails the scan.
TEST(ScanDriver, ARecordTheSinkRefusesIsKeptAsAResourceLimit) {
    FakeReaders readers;
    // A sink of one step refuses at its commit, one of two steps at its
    // first: both keep the refused form. The note on a name that is not
    // UTF-8 stays with the path it is about.
    // A sink of two steps that refuses at its commit has already stored what
    // its first step made: that refusal is the scan's error.
    struct Case {
        // How often the sink refuses the file: 1 refuses the record as measured and accepts its
        // reduced form, 2 refuses the reduced form as well.
        int refusals;
        bool two_steps;
        std::string name;   // on disk
        std::string shown;  // the record's relative path
        // Has a meaning only for the sink of two steps: its first step then accepts every record
        // and the refusal comes from the commit.
        bool at_commit = false;
    };
    const std::vector<Case> cases = {
        {1, false, "big.pdf", "big.pdf"},
        {2, false, "big.pdf", "big.pdf"},
        {1, true, "big.pdf", "big.pdf"},
        {2, true, "big.pdf", "big.pdf"},
        {1, false, "big-\xff.pdf", "big-\xef\xbf\xbd.pdf"},
        {1, true, "big-\xff.pdf", "big-\xef\xbf\xbd.pdf"},
        {1, true, "big.pdf", "big.pdf", true},
    };
    for (const auto& [refusals, two_steps, name, shown, at_commit] : cases) {
        SCOPED_TRACE(std::to_string(refusals) + (two_steps ? " two steps " : " one step ") + shown +
                     (at_commit ? " at its commit" : ""));
        TempDir dir;
        dir.write(name, "%PDF-1.7");
        dir.write("a.txt", "x");
        dir.write("b.txt", "y");
        const bool lossy = name != shown;
        ScanOptions options;
        options.duplicates = true;
        int refused = 0;
        std::vector<FileRecord> stored;
        // Refuses the chosen file until the case's number is used up and counts each refusal, so
        // the same record path can be refused once and accepted the next time.
        const auto refuse = [&](const FileRecord& r) {
            if (r.relative_path != shown || refused >= refusals) return false;
            ++refused;
            return true;
        };
        const RecordSink one = [&](const FileRecord& r) -> Result<void, Error> {
            if (refuse(r)) return err(Error::record_refused("Saved record exceeds 4 MiB"));
            stored.push_back(r);
            return {};
        };
        const RecordSink two = RecordSink::in_two_steps([&](const FileRecord& r) -> Result<RecordCommit, Error> {
            if (!at_commit && refuse(r)) return err(Error::record_refused("Saved record exceeds 4 MiB"));
            // The path is copied into the commit because `r` is a reference that need not live
            // until the commit runs. The comparison inside shows that each commit receives the
            // record it was prepared for.
            return RecordCommit{[&, prepared = r.relative_path](const FileRecord& committed) -> Result<void, Error> {
                EXPECT_EQ(committed.relative_path, prepared);
                if (at_commit && refuse(committed)) return err(Error::record_refused("Saved record exceeds 4 MiB"));
                stored.push_back(committed);
                return {};
            }};
        });
        auto result = scan_in_process(dir.path(), std::nullopt, std::nullopt, options, two_steps ? two : one,
                                      readers.env());
        // In these cases the refusal becomes the scan's own error, with its text kept and the kind
        // Other, and the control is cancelled as for any failing sink.
        if (refusals == 2 || at_commit) {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message, "Saved record exceeds 4 MiB");
            EXPECT_EQ(result.error().kind, ErrorKind::Other);
            EXPECT_TRUE(options.control.is_cancelled());
            continue;
        }
        ASSERT_TRUE(result.ok()) << result.error().message;
        ASSERT_EQ(stored.size(), 3u);
        const auto big = std::find_if(stored.begin(), stored.end(),
                                      [&](const FileRecord& r) { return r.relative_path == shown; });
        ASSERT_NE(big, stored.end());
        EXPECT_EQ(big->status, Status::ResourceLimit);
        // The refusal's text comes first and the note on the name after it; warnings are compared
        // as a whole, so nothing from the reader may remain.
        std::vector<std::string> warnings{"Saved record exceeds 4 MiB"};
        if (lossy) warnings.emplace_back(msg::kNameNotUtf8);
        EXPECT_EQ(big->warnings, warnings);
        EXPECT_TRUE(big->coverage_issue);
        // The eight bytes of "%PDF-1.7". What the file system says about the file, its size and
        // time, is kept, while metrics, pages and hash are dropped even though duplicates were
        // asked for.
        EXPECT_EQ(big->size_bytes, 8u);
        EXPECT_TRUE(big->modified_unix_ms);
        EXPECT_FALSE(big->metrics);
        EXPECT_FALSE(big->page_count);
        EXPECT_FALSE(big->content_sha256);

        const ScanSummary& s = result.value();
        EXPECT_EQ(s.files, 3u);
        EXPECT_EQ(s.outcomes, (std::map<std::string, std::uint64_t>{{"ok", 2}, {"resourceLimit", 1}}));
        EXPECT_EQ(s.coverage_issues, 1u);
        // The fake reader did count pages for this PDF, but totals follow the record that was
        // stored, not the one that was refused.
        EXPECT_EQ(s.verified_pdf_pages, 0u);
        // A resource limit from a refused record is a coverage issue and makes the scan Partial,
        // whereas one reported by a reader leaves it Complete.
        EXPECT_EQ(s.status, ScanStatus::Partial);
        EXPECT_EQ(s.duplicates.checked, 2u);
        const control::Progress p = options.control.progress();
        EXPECT_EQ(p.completed_records, 3u);
        EXPECT_EQ(p.verified_pdf_pages, 0u);
        EXPECT_TRUE(p.coverage_failure);
    }
}

// The saved record bound at its edge, through the saved scan's writer as
// the scan command uses it: a payload of exactly 4 MiB is stored as the
// scan made it, one byte more keeps the file as a resource limit.
TEST(ScanDriver, ARecordAtTheSavedBoundIsStoredUnchanged) {
    TempDir dir;
    dir.write("src/a.txt", "x");
    dir.write("src/b.txt", "x");
    FakeReaders readers;
    // Length of the warning the fake reader gives for each file. The map is changed only between
    // scans, so the parser threads can read it without a lock.
    std::map<std::string, std::size_t> warning_bytes{{"a.txt", 1}, {"b.txt", 1}};
    // The letter w takes one byte in JSON and needs no escape, so each letter added makes the
    // payload exactly one byte longer.
    readers.table().text = [&](const readers::Path& p, const readers::Work&, const pages::TextProfile&, bool) {
        const std::string name = p.filename().string();
        return readers::TextCounts{
            ReaderOutcome{quillmere::testing::estimated_pages(1), Status::Ok, {std::string(warning_bytes.at(name), 'w')}},
            std::nullopt};
    };
    struct Stored {
        std::map<std::string, std::int64_t> payload_bytes;
        std::map<std::string, FileRecord> records;  // as read back
        std::map<std::string, FileRecord> offered;
    };
    // Scans the folder into a new saved document, then reads the rows back through the writer's
    // own connection. If the document cannot be created it returns empty maps, and the callers'
    // `at` or size check fails.
    const auto scan_into = [&](const fs::path& document) {
        Stored out;
        auto created = saved::Writer::create(document, dir.path() / "src");
        EXPECT_TRUE(created.ok()) << created.error().message;
        if (!created) return out;
        saved::Writer writer = std::move(created).value();
        auto result = scan_in_process(
            dir.path() / "src", std::nullopt, std::nullopt, ScanOptions{},
            [&](const FileRecord& r) -> Result<void, Error> {
                // Assigned, not inserted: when a record is refused and offered again in its
                // reduced form, the later one replaces the first, so this holds what was offered
                // last.
                out.offered[r.relative_path] = r;
                auto appended = writer.append_record(r);
                if (appended) return {};
                // Turns the writer's error into the scan's, which lets the scan see that one
                // record was refused and carry on instead of failing.
                return err(saved::scan_error(appended.error(), appended.error().message));
            },
            readers.env());
        EXPECT_TRUE(result.ok()) << result.error().message;
        // The cast matters because SQLite's `length` counts characters in text but bytes in a
        // blob, and the bound is in bytes.
        auto rows = writer.connection.prepare("SELECT path, length(CAST(payload AS BLOB)), payload FROM records");
        EXPECT_TRUE(rows.ok());
        while (rows.ok() && rows.value().step().value() == saved::sqlite::Step::Row) {
            const std::string path(rows.value().column_text(0));
            out.payload_bytes[path] = rows.value().column_int64(1);
            auto record = json::from_text<FileRecord>(rows.value().column_text(2));
            EXPECT_TRUE(record.ok());
            if (record) out.records[path] = std::move(record).value();
        }
        return out;
    };
    // The same records with a one-byte warning give the size of the rest.
    const Stored probe = scan_into(dir.path() / "probe.quillmere");
    ASSERT_EQ(probe.payload_bytes.size(), 2u);
    constexpr std::int64_t kBound = 4194304;
    // The probe includes one warning byte, so everything else takes one byte less than its size.
    // With a probe of 500 bytes the warning becomes 4194304 - 500 + 1 = 4193805, and 499 + 4193805
    // is exactly the bound. This relies on the other fields having the same length in both scans.
    warning_bytes["a.txt"] = static_cast<std::size_t>(kBound - probe.payload_bytes.at("a.txt") + 1);
    // One letter more than the same sum for a.txt, which gives a payload of 4194305 bytes.
    warning_bytes["b.txt"] = static_cast<std::size_t>(kBound - probe.payload_bytes.at("b.txt") + 2);

    const Stored edge = scan_into(dir.path() / "edge.quillmere");
    EXPECT_EQ(edge.payload_bytes.at("a.txt"), kBound);
    EXPECT_EQ(edge.records.at("a.txt"), edge.offered.at("a.txt")) << "stored as the scan made it";
    EXPECT_EQ(edge.records.at("a.txt").status, Status::Ok);
    const FileRecord& over = edge.records.at("b.txt");
    EXPECT_EQ(over.status, Status::ResourceLimit);
    // The writer's message replaces the long warning, which is what brings the second form of the
    // record below the bound.
    EXPECT_EQ(over.warnings, std::vector<std::string>{std::string(saved::msg::kRecordTooLarge)});
    EXPECT_FALSE(over.page_count);
}

using quillmere::testing::as_nobody;
using quillmere::testing::as_nobody_with_temp;

// A folder that cannot be opened gets a record under its own path, and the rest of the tree is
// still scanned. Root may read any folder, so the scan has to run as another user.
TEST(ScanDriver, UnreadableFolderIsACoverageIssue) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    const std::unique_ptr<TempDir> reachable = quillmere::testing::reachable_temp_dir();
    if (!reachable) GTEST_SKIP() << quillmere::testing::kUnreachable;
    const TempDir& dir = *reachable;
    dir.write("src/open.txt", "x");
    dir.write("src/locked/secret.txt", "x");
    // Other users need read and execute permission on each folder down to the tree. Only `locked`
    // is then closed to them, so the one denial seen is the one under test.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path() / "src", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir.path() / "src" / "open.txt", fs::perms::owner_all | fs::perms::others_read);
    fs::permissions(dir.path() / "src" / "locked", fs::perms::owner_all);
    // The checks run in a child process, where a failed EXPECT would not reach this test. Each one
    // returns its own code instead, so the number reported names the check that failed.
    int code = as_nobody_with_temp(dir.path() / "tmp", [&] {
        FakeReaders readers;
        ScanOptions options;
        ScanRun run = scan(dir.path() / "src", options, readers.env());
        if (!run.result.ok()) return 10;
        // The record is that of the folder; nothing is known about secret.txt inside it.
        const FileRecord* locked = run.record("locked");
        if (!locked || locked->record_type != RecordType::DiscoveryIssue) return 11;
        if (locked->status != Status::Inaccessible || !locked->coverage_issue) return 12;
        if (locked->warnings != std::vector<std::string>{"Permission denied (os error 13)"}) return 13;
        if (!run.record("open.txt") || run.record("open.txt")->status != Status::Ok) return 14;
        if (run.summary().status != ScanStatus::Partial || run.summary().discovery_coverage != "partial") return 15;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

// A parser thread that cannot be created must end the scan with an error, without hanging or
// aborting the process, even though other threads are already running.
TEST(ScanDriver, ThreadThatCannotStartFailsTheScanCleanly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges in a child";
    const std::unique_ptr<TempDir> reachable = quillmere::testing::reachable_temp_dir();
    if (!reachable) GTEST_SKIP() << quillmere::testing::kUnreachable;
    const TempDir& dir = *reachable;
    dir.write("a.txt", "x");
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    int code = as_nobody_with_temp(dir.path() / "tmp", [&] {
        // The child itself, the memory monitor and one parser thread; the
        // second parser cannot start.
        struct rlimit limit = {3, 3};
        // Linux counts threads against this limit for the whole user and does not apply it to
        // root, which is why the child runs as an unprivileged user.
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) return 20;
        {
            // Tried ahead of the scan and in a scope of its own: if not even the monitor can
            // start, code 23 says that the limit was already used up, and the scan's error would
            // prove nothing about parsers.
            ScanOptions probe;
            if (!control::MemoryMonitor::start(probe.control, 1u << 30).ok()) return 23;  // the monitor still starts
        }
        FakeReaders readers;
        ScanOptions options;
        ScanRun run = scan(dir.path(), options, readers.env());
        if (run.result.ok()) return 21;
        // Error 11 is EAGAIN, which Linux gives when a thread would exceed the limit.
        if (run.result.error().message.find("(os error 11)") == std::string::npos) return 22;
        return 0;
    });
    // Codes 21 and 23 mean that the machine did not provide the condition under test, so they
    // skip; any other code that is not 0 is a failure.
    if (code == 21) GTEST_SKIP() << "the process limit did not apply to this user here";
    if (code == 23) GTEST_SKIP() << "other processes of the unprivileged user already use up the limit";
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quillmere::scan
