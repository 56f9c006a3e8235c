/*
 * Runs the file helpers against real temporary folders: opening regular files, bounded reads,
 * publishing, taking back and folder syncs. The executable's own renameat2 passes calls on to the
 * C library and, while armed, notes them in state shared under renames_lock. A Renames object arms
 * it, and its step runs inside the caller's first rename, which lets a test change the folder
 * between a helper's check and its move.
 */
#include "base/files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/failing_sync.h"
#include "support/temp_dir.h"

// The renames this executable makes, as the engine's code makes them: while
// a Renames object lives, each renameat2 is recorded (its two names), and
// its step runs once before the first of them.
namespace quillmere::testing {
namespace {

std::mutex renames_lock;
bool renames_armed = false;
std::vector<std::pair<std::string, std::string>> renames_seen;
std::function<void()> before_rename;

// The state behind this is global, so one object may live at a time: a second would clear the
// first one's list, and whichever died first would disarm both.
class Renames {
public:
    explicit Renames(std::function<void()> before = {}) {
        std::lock_guard lock(renames_lock);
        renames_seen.clear();
        before_rename = std::move(before);
        renames_armed = true;
    }
    ~Renames() {
        std::lock_guard lock(renames_lock);
        renames_armed = false;
        // The step may not have run, and it can hold references to locals of the test, so it is
        // dropped here.
        before_rename = nullptr;
    }
    Renames(const Renames&) = delete;
    Renames& operator=(const Renames&) = delete;

    std::vector<std::pair<std::string, std::string>> seen() const {
        std::lock_guard lock(renames_lock);
        return renames_seen;
    }
};

}  // namespace
}  // namespace quillmere::testing

// Stands in front of the C library's renameat2 for the whole executable.
extern "C" int renameat2(int from_dirfd, const char* from, int to_dirfd, const char* to, unsigned int flags) noexcept {
    using namespace quillmere::testing;
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    // RTLD_NEXT finds the definition that comes after this one; calling renameat2 by name would
    // come back here without end.
    static const Renameat2 real = reinterpret_cast<Renameat2>(::dlsym(RTLD_NEXT, "renameat2"));
    std::function<void()> step;
    {
        std::lock_guard lock(renames_lock);
        if (renames_armed) {
            renames_seen.emplace_back(from, to);
            // Taking the step out makes it run once, and a rename made by the step itself can't
            // start it again. It runs after the lock is released, because renames_lock is not
            // recursive and a step that called renameat2 or seen() would deadlock.
            step = std::exchange(before_rename, nullptr);
        }
    }
    if (step) step();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(from_dirfd, from, to_dirfd, to, flags);
}

namespace quillmere::files {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator has no fixed order, so the names are sorted for comparison. Names that
    // begin with a dot are listed too, so a leftover temporary would show.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Files, OpenRegularRefusesLinksAndSpecialFiles) {
    testing::TempDir dir;
    fs::path file = dir.write("a.txt", "hello");
    auto opened = open_regular(file);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    EXPECT_EQ(opened->st.st_size, 5);
    EXPECT_EQ(fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);  // cleared after the check
    EXPECT_NE(fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    fs::create_symlink(file, dir.path() / "link");
    // The link leads to a regular file that opens by its own path, so the refusal is due to the
    // link itself.
    auto link = open_regular(dir.path() / "link");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().text(), "Too many levels of symbolic links (os error 40)");

    // A FIFO with no writer would block a plain open; here it is refused at once.
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    auto fifo = open_regular(dir.path() / "fifo");
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().text(), kNotRegular);
    EXPECT_EQ(open_regular(dir.path()).error().text(), kNotRegular);
    EXPECT_EQ(open_regular(dir.path() / "missing").error().os_code(), ENOENT);

    Fd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(open_regular_at(d.get(), "a.txt").ok());
    EXPECT_FALSE(open_regular_at(d.get(), "link").ok());
}

TEST(Files, BoundedAndExactReads) {
    testing::TempDir dir;
    std::string content(200'000, 'x');
    content[199'999] = 'z';
    auto f = open_regular(dir.write("big", content));
    ASSERT_TRUE(f.ok());
    int fd = f->fd.get();

    auto all = read_bounded(fd, content.size());
    ASSERT_TRUE(all.ok());
    EXPECT_FALSE(all->over_limit);  // exactly at the bound
    EXPECT_EQ(all->bytes, content);

    // A limit of 199,999 gives that many bytes and sets over_limit; being over is a result, not an
    // error. Earlier reads on the same descriptor don't shift the start.
    auto cut = read_bounded(fd, content.size() - 1);
    ASSERT_TRUE(cut.ok());
    EXPECT_TRUE(cut->over_limit);
    EXPECT_EQ(cut->bytes.size(), content.size() - 1);

    // From offset 199,995 five bytes remain, fewer than the limit of 10, and the short result is
    // no error.
    auto tail = read_bounded(fd, 10, 199'995);
    ASSERT_TRUE(tail.ok());
    EXPECT_EQ(tail->bytes, "xxxxz");
    EXPECT_TRUE(read_bounded(fd, 0).value().over_limit);

    std::uint8_t buf[8];
    // 8 bytes from 199,992 end exactly at 200,000; from 199,995 just 5 are left, and pread_exact
    // fails.
    EXPECT_TRUE(pread_exact(fd, buf, 199'992).ok());
    auto short_read = pread_exact(fd, buf, 199'995);
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");
}

TEST(Files, PublishIsExclusivePrivateAndLeavesNoTemporary) {
    testing::TempDir dir;
    ASSERT_TRUE(publish(dir.path(), "results.csv", "a,b\n").ok());
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "results.csv").c_str(), &st), 0);
    // The mask 07777 removes the file type but keeps the set-id and sticky bits, so these must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    auto again = publish(dir.path(), "results.csv", "other");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "File exists (os error 17)");

    ASSERT_TRUE(publish(dir.path(), "results.csv", "new", Replace::Allowed).ok());
    auto reread = open_regular(dir.path() / "results.csv");
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(read_bounded(reread->fd.get(), 100).value().bytes, "new");

    {
        auto p = Publisher::begin(dir.path(), "abandoned.json");
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p->write("{}").ok());
    }  // dropped before commit
    // Neither the target nor a temporary remains once an uncommitted Publisher is destroyed.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"results.csv"});

    EXPECT_FALSE(Publisher::begin(dir.path(), "../escape").ok());
}

TEST(Files, RenameNoReplaceRefusesExisting) {
    testing::TempDir dir;
    dir.write("a", "1");
    dir.write("b", "2");
    Fd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    auto r = rename_noreplace(d.get(), "a", d.get(), "b");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().os_code(), EEXIST);
    ASSERT_TRUE(rename_noreplace(d.get(), "a", d.get(), "c").ok());
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"b", "c"}));
    // A folder moves whole, and never over another, an empty one included.
    dir.write("f/inside", "x");
    // A plain rename may replace an empty folder, so this case shows that the no-replace rule
    // covers folders too.
    std::filesystem::create_directory(dir.path() / "empty");
    auto over = rename_noreplace(d.get(), "f", d.get(), "empty");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().os_code(), EEXIST);
    ASSERT_TRUE(rename_noreplace(d.get(), "f", d.get(), "g").ok());
    EXPECT_EQ(names_in(dir.path() / "g"), std::vector<std::string>{"inside"});
    EXPECT_EQ(names_in(dir.path() / "empty"), std::vector<std::string>{});
}

// What was published is taken back only while it is the entry published:
// one that took its name meanwhile stays where it is.
TEST(Files, TakeBackTakesOnlyWhatWasPublished) {
    testing::TempDir dir;
    const std::filesystem::path mine = dir.write("mine", "1");
    // Taken before the rename, which keeps the inode number, so ours still identifies the entry
    // under its new name.
    auto ours = lstat_path(mine);
    ASSERT_TRUE(ours.ok());
    ASSERT_TRUE(rename_noreplace(AT_FDCWD, mine.c_str(), AT_FDCWD, (dir.path() / "published").c_str()).ok());
    EXPECT_TRUE(take_back(dir.path() / "published", mine, *ours));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mine"});

    ASSERT_TRUE(rename_noreplace(AT_FDCWD, mine.c_str(), AT_FDCWD, (dir.path() / "published").c_str()).ok());
    std::filesystem::rename(dir.path() / "published", dir.path() / "aside");
    dir.write("published", "theirs");
    const auto theirs = lstat_path(dir.path() / "published");
    ASSERT_TRUE(theirs.ok());
    {
        // A stranger's file at the name is never moved, not even there and
        // back again.
        testing::Renames renames;
        EXPECT_FALSE(take_back(dir.path() / "published", mine, *ours));
        EXPECT_EQ(renames.seen(), (std::vector<std::pair<std::string, std::string>>{}));
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"aside", "published"}));
    const auto after = lstat_path(dir.path() / "published");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->st_ino, theirs->st_ino);
    // The inode number would survive a move there and back; the change time is compared because
    // Linux file systems commonly update it on a rename.
    EXPECT_EQ(after->st_ctim.tv_sec, theirs->st_ctim.tv_sec);
    EXPECT_EQ(after->st_ctim.tv_nsec, theirs->st_ctim.tv_nsec);

    // A stranger that takes the name between the test and the move is moved
    // back to it, and ours stays where the stranger put it.
    std::filesystem::remove(dir.path() / "published");
    std::filesystem::rename(dir.path() / "aside", dir.path() / "published");
    ino_t stranger = 0;
    {
        // take_back has passed its check when this step runs. The step moves ours to "aside" and
        // puts a new file at "published", so the pending rename carries the stranger off and
        // take_back has to return it.
        testing::Renames renames([&] {
            std::filesystem::rename(dir.path() / "published", dir.path() / "aside");
            stranger = lstat_path(dir.write("published", "theirs"))->st_ino;
        });
        EXPECT_FALSE(take_back(dir.path() / "published", mine, *ours));
        // Without a recorded rename the step would not have run, and the refusal would come from
        // the first check alone.
        EXPECT_FALSE(renames.seen().empty()) << "the move was tried";
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"aside", "published"}));
    EXPECT_EQ(lstat_path(dir.path() / "aside")->st_ino, ours->st_ino);
    EXPECT_EQ(lstat_path(dir.path() / "published")->st_ino, stranger);
}

// The sync of a folder's names: a file system that does not sync folders
// passes; any other failure is the error.
TEST(Files, SyncFolderPassesOnlyAFileSystemThatDoesNotSyncFolders) {
    testing::TempDir dir;
    Fd d(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(sync_folder(dir.path()).ok());
    {
        testing::FailingFolderSync unsynced(dir.path(), EINVAL);
        EXPECT_TRUE(sync_folder(dir.path()).ok());
        EXPECT_TRUE(sync_folder_fd(d.get()).ok());
        // The count proves that both calls met the injected error; otherwise their success could
        // mean that nothing had failed.
        EXPECT_EQ(unsynced.failures(), 2);
    }
    testing::FailingFolderSync failing(dir.path(), EIO);
    for (const auto& synced : {sync_folder(dir.path()), sync_folder_fd(d.get())}) {
        ASSERT_FALSE(synced.ok());
        EXPECT_EQ(synced.error().os_code(), EIO);
    }
    // The injected EIO does not hide an earlier failure: the missing folder gives ENOENT.
    auto missing = sync_folder(dir.path() / "absent");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().os_code(), ENOENT);
}

}  // namespace
}  // namespace quillmere::files
