/*
 * Runs discover() over folder trees built in a temporary directory and checks where an entry ends
 * up: as a job for the parsers, as a finished record with a status, or nowhere. Most tests share
 * one path: fill the tree, set the options, call Walk::run, then compare the collected jobs, the
 * collected records and the progress counters. Options have to be set before the run, and the
 * counters are read from the control object those options carry into it. The tree past PATH_MAX is
 * built and removed relative to open folders, because its full paths are too long for system
 * calls.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "platform/dataless.h"
#include "scan.h"
#include "scan_fakes.h"
#include "support/temp_dir.h"

namespace quillmere::scan {
namespace {

namespace fs = std::filesystem;
using quillmere::testing::CollectedJobs;
using quillmere::testing::CollectedRecords;
using quillmere::testing::FakeFileSystem;
using quillmere::testing::TempDir;

// Holds what one walk takes in and gives back. The senders are members, so jobs and records stay
// readable after run returns; a test that walks twice makes a second Walk, so the results do not
// mix.
struct Walk {
    CollectedJobs jobs;
    CollectedRecords records;
    ScanOptions options;
    Result<void, Error> result = Unit{};

    // The parameter fs does not get in the way of fs::path later in the list: a name before :: is
    // looked up among namespaces and types only.
    void run(const fs::path& root, std::optional<fs::path> excluded = std::nullopt,
             const platform::FileSystem* fs = nullptr, fs::path scratch = "/nonexistent-scratch") {
        Environment env{nullptr, fs};
        result = discover(root, excluded, scratch, options, jobs, records, env);
    }
    // Returns the first record with exactly this relative path, or null if there is none. The
    // pointer aims into the collected records, so it must not outlive this Walk.
    const FileRecord* record(std::string_view path) const {
        for (const auto& r : records.records) {
            if (r.relative_path == path) return &r;
        }
        return nullptr;
    }
    std::vector<std::string> job_paths() const {
        std::vector<std::string> out;
        for (const auto& j : jobs.jobs) out.push_back(j.record.relative_path);
        // Folder listings come in no fixed order, so the paths are sorted before a test compares
        // them. The order is by bytes: capitals come before small letters, and "cloud.txt" before
        // "cloud/inside.txt", as '.' is 0x2E and '/' is 0x2F.
        std::sort(out.begin(), out.end());
        return out;
    }
    control::Progress progress() const { return options.control.progress(); }
};

TEST(ScanDiscovery, MissingRoot) {
    TempDir dir;
    Walk w;
    w.run(dir.path() / "absent");
    // A missing root is a finding and not an error: the call succeeds, discovery counts as
    // finished, and the loss shows in the single record and the coverage flag.
    ASSERT_TRUE(w.result.ok());
    ASSERT_EQ(w.records.records.size(), 1u);
    const FileRecord& r = w.records.records[0];
    EXPECT_EQ(r.relative_path, ".");
    EXPECT_EQ(r.record_type, RecordType::DiscoveryIssue);
    EXPECT_EQ(r.status, Status::Inaccessible);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"No such file or directory (os error 2)"});
    // Both fields are optionals, so this asks whether either has a value; a size of 0 would count
    // as one and fail the check.
    EXPECT_FALSE(r.size_bytes || r.modified_unix_ms);
    EXPECT_TRUE(w.progress().discovery_finished);
    EXPECT_TRUE(w.progress().coverage_failure);
}

TEST(ScanDiscovery, RootThatIsAFileOrALink) {
    TempDir dir;
    auto pdf = dir.write("report.pdf", "%PDF");
    Walk file;
    file.run(pdf);
    // With a file as root, its own name stands as the relative path, where a missing or linked
    // root gets ".".
    EXPECT_EQ(file.job_paths(), std::vector<std::string>{"report.pdf"});
    EXPECT_EQ(file.jobs.jobs[0].record.size_bytes, 4u);
    EXPECT_TRUE(file.progress().discovery_finished);
    EXPECT_EQ(file.progress().files_found, 1u);

    fs::create_directory(dir.path() / "tree");
    dir.write("tree/inner.txt", "x");
    // The target holds inner.txt, so a walk that followed the link would show up as a job.
    fs::create_directory_symlink(dir.path() / "tree", dir.path() / "link");
    Walk link;
    link.run(dir.path() / "link");
    ASSERT_EQ(link.records.records.size(), 1u);
    EXPECT_TRUE(link.jobs.jobs.empty());
    EXPECT_EQ(link.records.records[0].relative_path, ".");
    EXPECT_EQ(link.records.records[0].status, Status::SkippedLink);
    EXPECT_EQ(link.records.records[0].record_type, RecordType::File);
}

TEST(ScanDiscovery, DepthLimit) {
    TempDir dir;
    fs::path p = dir.path();
    std::string rel;
    for (int level = 1; level <= 130; ++level) {
        p /= "d";
        // The slash goes between names only, so rel is 2 * level - 1 bytes long: 259 after 130
        // levels.
        rel += rel.empty() ? "d" : "/d";
        fs::create_directory(p);
    }
    dir.write(rel + "/deep.txt", "x");
    Walk w;
    w.run(dir.path());
    ASSERT_EQ(w.records.records.size(), 1u);
    const FileRecord& r = w.records.records[0];
    // 128 names of one letter and 127 slashes make 255 bytes. The folder at level 128 is itself
    // recorded and not entered, so levels 129 and 130 and deep.txt leave no trace.
    EXPECT_EQ(r.relative_path, rel.substr(0, 128 * 2 - 1)) << "the folder at level 128";
    EXPECT_EQ(r.status, Status::ResourceLimit);
    EXPECT_EQ(r.warnings, std::vector<std::string>{"Directory depth exceeds 128"});
    EXPECT_TRUE(r.coverage_issue);
    EXPECT_TRUE(r.modified_unix_ms.has_value());
    EXPECT_TRUE(w.jobs.jobs.empty());
}

// Removes `name` below the open folder `parent` and everything in it,
// relative to open folders all the way, so that paths past PATH_MAX go too.
void remove_at(int parent, const std::string& name) {
    // A plain file fails O_DIRECTORY and a symbolic link fails O_NOFOLLOW, so both land in the
    // else branch and are unlinked themselves; a link's target is not entered.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // The stream takes over fd, so the closedir below also closes the descriptor.
        DIR* listing = ::fdopendir(fd);
        std::vector<std::string> names;
        // The names are gathered before anything is deleted, because it is unspecified what
        // readdir returns for entries removed while it is still going.
        while (struct dirent* e = ::readdir(listing)) {
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
        }
        // A folder has to be empty before AT_REMOVEDIR can remove it, so the children go first.
        // Each level keeps its descriptor open during the recursion: 125 nested folders mean 125
        // open at once.
        for (const auto& n : names) remove_at(::dirfd(listing), n);
        ::closedir(listing);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    } else {
        ::unlinkat(parent, name.c_str(), 0);
    }
}

// Creates a new file relative to an open folder; O_EXCL makes an existing name a failure instead
// of overwriting it. A failed ASSERT returns from this helper only, so the calling test carries
// on.
void write_at(int folder, const std::string& name, std::string_view bytes) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(ScanDiscovery, PathsPastPathMaxAreLimitedNotInaccessible) {
    // 125 levels of 33-byte names: the absolute path passes PATH_MAX (4096
    // bytes with its terminator) well before the depth limit of 128.
    TempDir dir;
    // Each level adds 34 bytes, the name and its slash. 121 levels alone make 4,114 bytes, so the
    // limit is passed by then, whatever the length of the temporary path.
    const std::string level_name(33, 'n');
    // Clears the deep tree when the test returns, also after a failed ASSERT. It is declared after
    // dir and so destroyed before it, while the root folder can still be opened.
    struct RemoveTree {
        const fs::path& root;
        const std::string& name;
        ~RemoveTree() {
            const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            remove_at(top, name);
            ::close(top);
        }
    } remove_tree{dir.path(), level_name};
    std::vector<std::string> rel{""};  // relative path of each level
    // Index 0 of both vectors is the root, so rel[n] and length[n] belong to level n.
    std::vector<std::size_t> length{dir.path().native().size()};
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::size_t first_long = 0;     // the first level whose path is too long
    std::size_t boundary = 0;       // a level that fits with room for a file name
    for (std::size_t level = 1; level <= 125; ++level) {
        ASSERT_EQ(::mkdirat(fd, level_name.c_str(), 0755), 0) << level;
        // The child is opened from its parent before the parent is closed, so each call passes a
        // single name, however deep the tree is.
        const int next = ::openat(fd, level_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << level;
        rel.push_back(rel.back().empty() ? level_name : rel.back() + "/" + level_name);
        length.push_back(length.back() + 1 + level_name.size());
        // 4,096 bytes without the terminator is the first length that does not fit. Two levels up
        // the path is 68 bytes shorter, between 4,028 and 4,061, which leaves 33 to 66 bytes for a
        // file name; one level up there might be no room at all.
        if (first_long == 0 && length.back() >= 4096) {
            first_long = level;
            boundary = level - 2;
        }
    }
    write_at(fd, "deep.txt", "bottom");
    ::close(fd);
    // Keeps boundary at level 1 or deeper, and fails too if the limit was never passed, as
    // first_long is then still 0.
    ASSERT_GT(first_long, 2u);
    // At least one more folder lies below the long one, so the record count further down can show
    // that it was not entered.
    ASSERT_LT(first_long, 125u);

    // In a folder that fits: a name whose path is 4,095 bytes long fits, one
    // byte more does not; a name no reader claims stays as it is.
    const std::size_t room = 4095 - length[boundary] - 1;
    // With length[boundary] at 4,040, room is 54: fits is 50 letters plus ".txt", giving 4,040 + 1
    // + 54 = 4,095. The other two names have 55 bytes and give 4,096.
    const std::string fits = std::string(room - 4, 'f') + ".txt";
    const std::string over = std::string(room - 3, 'o') + ".txt";
    const std::string plain = std::string(room - 3, 'p') + ".xyz";
    fd = ::open((dir.path() / rel[boundary]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    write_at(fd, fits, "fits");
    write_at(fd, over, "over");
    write_at(fd, plain, "plain");
    ::close(fd);

    Walk w;
    w.run(dir.path());
    ASSERT_TRUE(w.result.ok());
    EXPECT_EQ(w.job_paths(), std::vector<std::string>{rel[boundary] + "/" + fits});
    // 4,095 bytes and the terminator fill PATH_MAX exactly.
    EXPECT_EQ(w.jobs.jobs[0].path.native().size(), 4095u);

    const FileRecord* folder = w.record(rel[first_long]);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->record_type, RecordType::DiscoveryIssue);
    EXPECT_EQ(folder->status, Status::ResourceLimit);
    EXPECT_EQ(folder->warnings, std::vector<std::string>{"Path exceeds PATH_MAX (4096 bytes)"});
    EXPECT_TRUE(folder->coverage_issue);
    EXPECT_TRUE(folder->modified_unix_ms.has_value());

    const FileRecord* file = w.record(rel[boundary] + "/" + over);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->record_type, RecordType::File);
    EXPECT_EQ(file->status, Status::ResourceLimit);
    EXPECT_EQ(file->warnings, std::vector<std::string>{"Path exceeds PATH_MAX (4096 bytes)"});
    // The size is reported although the full path is too long to use.
    EXPECT_EQ(file->size_bytes, std::optional<std::uint64_t>(4));
    EXPECT_TRUE(file->coverage_issue);

    const FileRecord* unclaimed = w.record(rel[boundary] + "/" + plain);
    ASSERT_TRUE(unclaimed);
    // This name is as long as the one before it, so only the extension makes the difference: a
    // file no reader claims loses nothing to the length limit.
    EXPECT_EQ(unclaimed->status, Status::Unsupported);
    EXPECT_FALSE(unclaimed->coverage_issue);

    EXPECT_EQ(w.records.records.size(), 3u) << "nothing below the folder that passes the limit";
    // The three files at the boundary level count, the one sent as a job among them; the folder
    // does not, nor does deep.txt, which was not reached.
    EXPECT_EQ(w.progress().files_found, 3u);
    EXPECT_TRUE(w.progress().discovery_finished);

    // The whole scan: the file at the limit is measured by its path, and
    // no record says a file could not be reached.
    std::map<std::string, Status> scanned;
    auto summary = scan_in_process(dir.path(), std::nullopt, std::nullopt, ScanOptions{},
                                   [&](const FileRecord& r) -> Result<void, Error> {
                                       // Keying by path makes the comparison independent of the
                                       // order in which records arrive.
                                       scanned[r.relative_path] = r.status;
                                       return {};
                                   });
    ASSERT_TRUE(summary.ok()) << summary.error().message;
    EXPECT_EQ(scanned, (std::map<std::string, Status>{{rel[boundary] + "/" + fits, Status::Ok},
                                                      {rel[boundary] + "/" + over, Status::ResourceLimit},
                                                      {rel[boundary] + "/" + plain, Status::Unsupported},
                                                      {rel[first_long], Status::ResourceLimit}}));
}

TEST(ScanDiscovery, CandidatesAndPlainRecords) {
    TempDir dir;
    dir.write("REPORT.PDF", "x");
    dir.write("notes.xyz", "x");
    dir.write("bundle.zip", "x");
    dir.write("Makefile", "x");
    dir.write("sub/a.docx", "x");
    dir.write("sub/b.zipx", "x");
    Walk w;
    w.options.skip_zip = true;
    w.run(dir.path());
    // Upper case in the extension makes no difference, and Makefile becomes a job without having
    // one.
    EXPECT_EQ(w.job_paths(), (std::vector<std::string>{"Makefile", "REPORT.PDF", "sub/a.docx"}));
    const FileRecord* notes = w.record("notes.xyz");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->status, Status::Unsupported);
    EXPECT_TRUE(notes->warnings.empty());
    EXPECT_FALSE(notes->coverage_issue);
    const FileRecord* zip = w.record("bundle.zip");
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->warnings, std::vector<std::string>{"ZIP contents skipped by request"});
    // A ZIP skipped on request counts against coverage, unlike notes.xyz, which is merely
    // unsupported.
    EXPECT_TRUE(zip->coverage_issue);
    ASSERT_TRUE(w.record("sub/b.zipx"));
    EXPECT_EQ(w.records.records.size(), 3u) << "folders make no records";
    EXPECT_EQ(w.progress().files_found, 6u);
    EXPECT_TRUE(w.progress().coverage_failure);

    Walk expand;
    expand.run(dir.path());
    // Without skip_zip there is one job more than before, and one archive is counted as pending.
    EXPECT_EQ(expand.job_paths().size(), 4u);
    EXPECT_EQ(expand.progress().pending_archives, 1u);
}

TEST(ScanDiscovery, ExcludedOutputAndItsSideFiles) {
    TempDir dir;
    for (const char* name : {"results.db", "results.db-wal", "results.db-shm", "results.db-journal", "a.txt"}) {
        dir.write(name, "x");
    }
    Walk w;
    w.run(dir.path(), dir.path() / "results.db");
    // The output and its -wal and -shm companions leave neither job nor record. The -journal file
    // is not excluded and appears as a record.
    EXPECT_EQ(w.job_paths(), std::vector<std::string>{"a.txt"});
    ASSERT_EQ(w.records.records.size(), 1u);
    EXPECT_EQ(w.records.records[0].relative_path, "results.db-journal");
}

TEST(ScanDiscovery, OutputAndScratchReachedThroughLinksAreNotWalked) {
    TempDir dir;
    // Both folders hold .txt files, which would turn up as jobs if either folder were entered.
    dir.write("real/root/out/result.txt", "x");
    dir.write("real/root/scratch/member.txt", "x");
    dir.write("real/root/kept.txt", "x");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
    Walk w;
    // The root reached through a linked folder, output and scratch canonical.
    w.run(dir.path() / "alias" / "root", dir.path() / "real" / "root" / "out", nullptr,
          dir.path() / "real" / "root" / "scratch");
    EXPECT_EQ(w.job_paths(), std::vector<std::string>{"kept.txt"});
    EXPECT_TRUE(w.records.records.empty());

    // The other way round, and relative to the current folder.
    Walk relative;
    fs::path previous = fs::current_path();
    // The current folder belongs to the whole process, so it is put back right after the run,
    // before the check.
    fs::current_path(dir.path());
    relative.run(dir.path() / "real" / "root", fs::path("alias/root/out/"), nullptr, "alias/root/scratch");
    fs::current_path(previous);
    EXPECT_EQ(relative.job_paths(), std::vector<std::string>{"kept.txt"});
}

TEST(ScanDiscovery, SpecialEntriesAndLinksAreRecorded) {
    TempDir dir;
    // The .txt name would make a regular file a job, so the kind of entry has to count before its
    // extension; opening a pipe that has no writer could block.
    ASSERT_EQ(::mkfifo((dir.path() / "pipe.txt").c_str(), 0600), 0);
    fs::create_symlink("/etc/passwd", dir.path() / "link.txt");
    Walk w;
    w.run(dir.path());
    const FileRecord* fifo = w.record("pipe.txt");
    ASSERT_TRUE(fifo);
    EXPECT_EQ(fifo->status, Status::Unsupported);
    EXPECT_EQ(fifo->warnings, std::vector<std::string>{"Special filesystem entry skipped"});
    EXPECT_FALSE(fifo->size_bytes.has_value());
    const FileRecord* link = w.record("link.txt");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status, Status::SkippedLink);
    EXPECT_TRUE(w.jobs.jobs.empty());
}

TEST(ScanDiscovery, CloudOnlyItemsAndRefusedListings) {
    TempDir dir;
    dir.write("cloud/inside.txt", "x");
    dir.write("cloud.txt", "x");
    dir.write("locked/inside.txt", "x");
    dir.write("blocked/inside.txt", "x");
    FakeFileSystem fake;
    // The fake is keyed by absolute path strings: these two entries are reported as dataless, and
    // the two below fail to list with the given error code.
    fake.dataless = {(dir.path() / "cloud").string(), (dir.path() / "cloud.txt").string()};
    fake.listing_errors[(dir.path() / "locked").string()] = EACCES;
    fake.listing_errors[(dir.path() / "blocked").string()] = platform::dataless::kBlockedError;
    Walk w;
    w.run(dir.path(), std::nullopt, &fake);
    EXPECT_TRUE(w.jobs.jobs.empty());
    const FileRecord* folder = w.record("cloud");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->record_type, RecordType::DiscoveryIssue);
    EXPECT_EQ(folder->status, Status::CloudOnly);
    EXPECT_TRUE(folder->coverage_issue);
    EXPECT_TRUE(folder->warnings.empty());
    // One record stands for the whole folder, and its contents are not listed.
    EXPECT_FALSE(w.record("cloud/inside.txt"));
    const FileRecord* file = w.record("cloud.txt");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->record_type, RecordType::File);
    EXPECT_EQ(file->status, Status::CloudOnly);
    const FileRecord* locked = w.record("locked");
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->status, Status::Inaccessible);
    EXPECT_EQ(locked->warnings, std::vector<std::string>{"Permission denied (os error 13)"});
    EXPECT_TRUE(locked->modified_unix_ms.has_value());
    // This error code reads as CloudOnly while cloud items are left out, and as Inaccessible once
    // they are included, as the second walk shows.
    EXPECT_EQ(w.record("blocked")->status, Status::CloudOnly);

    Walk included;
    included.options.include_cloud_only = true;
    included.run(dir.path(), std::nullopt, &fake);
    EXPECT_EQ(included.job_paths(), (std::vector<std::string>{"cloud.txt", "cloud/inside.txt"}));
    EXPECT_EQ(included.record("blocked")->status, Status::Inaccessible);
}

TEST(ScanDiscovery, CancelWhileSendingStopsBeforeTheNextEntry) {
    TempDir dir;
    dir.write("a.txt", "x");
    dir.write("b.txt", "x");
    dir.write("c.txt", "x");
    Walk w;
    // The hook fires during a send, so the cancellation arrives in the middle of the walk. Listing
    // order decides which file goes first, so the test checks only the count.
    w.jobs.on_send = [&] { w.options.control.cancel(); };
    w.run(dir.path());
    // Cancelling is not an error: the result is ok, and only discovery_finished tells that the
    // walk stopped early.
    ASSERT_TRUE(w.result.ok());
    EXPECT_EQ(w.jobs.jobs.size(), 1u) << "the pending job is delivered, nothing more is examined";
    EXPECT_FALSE(w.progress().discovery_finished);
}

TEST(ScanDiscovery, ClosedChannelsEndDiscoveryWithAnError) {
    struct Closed final : JobSender {
        // A send that returns false tells discover that the receiver is gone.
        bool send(Job&&) override { return false; }
    } closed_jobs;
    struct ClosedRecords final : RecordSender {
        bool send(FileRecord&&) override { return false; }
    } closed_records;
    TempDir dir;
    dir.write("a.txt", "x");
    ScanOptions options;
    CollectedRecords records;
    auto jobs_closed = discover(dir.path(), std::nullopt, "/x", options, closed_jobs, records);
    ASSERT_FALSE(jobs_closed.ok());
    EXPECT_EQ(jobs_closed.error().message, "Parser queue closed");
    CollectedJobs jobs;
    // A missing root produces a record and no job, so this call runs into the closed record
    // sender, as a.txt above ran into the closed job sender.
    auto records_closed = discover(dir.path() / "absent", std::nullopt, "/x", options, jobs, closed_records);
    ASSERT_FALSE(records_closed.ok());
    EXPECT_EQ(records_closed.error().message, "Result consumer closed");
}

}  // namespace
}  // namespace quillmere::scan
