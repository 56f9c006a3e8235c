#include "base/scratch.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/owner.h"

#include "support/owners.h"
#include "support/temp_dir.h"

namespace quillmere::scratch {
namespace {

namespace fs = std::filesystem;

// True when `name` is prefix + `n` letters or digits + suffix.
bool random_named(const std::string& name, const std::string& prefix, std::size_t n, const std::string& suffix = "") {
    if (name.size() != prefix.size() + n + suffix.size()) return false;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(prefix.size() + n, suffix.size(), suffix) != 0) {
        return false;
    }
    for (std::size_t i = prefix.size(); i < prefix.size() + n; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Where a child made its folder.
enum class Where { Here, OwnPidNamespace, OwnHost, OuterProc };

// A folder create_owned made in a child process that then ended without
// removing it, after `then` ran on it in that child; empty when the kernel
// refused the child a namespace of its own.
fs::path left_by_ended_child(const fs::path& parent, std::string_view prefix, Where where = Where::Here,
                             const std::function<void(const fs::path&)>& then = {}) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const auto make = [&]() -> int {
        auto folder = Folder::create_owned(parent, prefix);
        if (!folder.ok()) return 1;
        if (then) then(folder->path());
        const std::string path = folder->release().native();
        return ::write(out[1], path.data(), path.size()) == static_cast<ssize_t>(path.size()) ? 0 : 1;
    };
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (where == Where::OwnHost) {
            if (::unshare(CLONE_NEWUTS) != 0) ::_exit(2);
            const std::string host = "elsewhere";
            if (::sethostname(host.data(), host.size()) != 0) ::_exit(2);
        }
        if (where != Where::OwnPidNamespace && where != Where::OuterProc) ::_exit(make());
        // As `unshare --pid --fork --mount-proc` starts a command: the first
        // process of the namespace, with a /proc of its own; without
        // --mount-proc it sees this /proc.
        const bool own_proc = where == Where::OwnPidNamespace;
        if (::unshare(own_proc ? CLONE_NEWPID | CLONE_NEWNS : CLONE_NEWPID) != 0) ::_exit(2);
        const pid_t first = ::fork();
        if (first == 0) {
            if (own_proc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
                ::_exit(2);
            if (::getpid() != 1) ::_exit(1);
            ::_exit(make());
        }
        int status = 0;
        ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ::close(out[1]);
    std::string path;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) path.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 2)) << status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return {};
    EXPECT_FALSE(path.empty());
    return path;
}

TEST(Scratch, NamesAndModes) {
    testing::TempDir dir;
    auto folder = Folder::create(dir.path(), kScanPrefix);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_TRUE(random_named(folder->path().filename().string(), "quillmere-scan-", 6));
    EXPECT_EQ(mode_of(folder->path()), 0700u);

    auto file = create_file(folder->path(), kMemberPrefix, "PDF");
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_TRUE(random_named(file->path().filename().string(), "member-", 6, ".pdf"));
    EXPECT_EQ(mode_of(file->path()), 0600u);
    ASSERT_EQ(write(file->fd(), "abc", 3), 3);

    auto bare = create_file(folder->path(), kMemberPrefix, "");
    ASSERT_TRUE(bare.ok());
    EXPECT_TRUE(random_named(bare->path().filename().string(), "member-", 6));
    EXPECT_FALSE(create_file(folder->path(), kMemberPrefix, "a/b").ok());

    fs::path kept = file->release();
    EXPECT_TRUE(fs::exists(kept));
    fs::path gone = bare->path();
    *bare = File();
    EXPECT_FALSE(fs::exists(gone));

    auto name = random_name(40);
    ASSERT_TRUE(name.ok());
    EXPECT_TRUE(random_named(*name, "", 40));
}

TEST(Scratch, RemovalFollowsNoLink) {
    testing::TempDir dir;
    fs::path outside_file = dir.write("outside/keep.txt", "precious");
    fs::path outside_dir = outside_file.parent_path();
    fs::path root;
    {
        auto folder = Folder::create(dir.path(), kZipPrefix);
        ASSERT_TRUE(folder.ok());
        root = folder->path();
        fs::create_directories(root / "a/b/c");
        dir.write(fs::relative(root / "a/b/c/f.bin", dir.path()).string(), "x");
        fs::create_symlink(outside_dir, root / "a/dirlink");
        fs::create_symlink(outside_file, root / "a/b/filelink");
        fs::create_symlink(outside_dir, root / "a/b/c/deeplink");
        ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    }  // dropped: removed
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(fs::exists(outside_file));
    EXPECT_EQ(fs::file_size(outside_file), 8u);

    // A link given as the tree itself is removed, not its target.
    fs::create_symlink(outside_dir, dir.path() / "toplink");
    ASSERT_TRUE(remove_tree(dir.path() / "toplink").ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "toplink")));
    EXPECT_TRUE(fs::exists(outside_file));
    EXPECT_TRUE(remove_tree(dir.path() / "never-existed").ok());
}

TEST(Scratch, RemovalDepthIsBounded) {
    testing::TempDir dir;
    fs::path p = dir.path() / "deep";
    fs::path leaf = p;
    for (int i = 0; i < kMaxRemoveDepth + 4; ++i) leaf /= "d";
    fs::create_directories(leaf);
    auto r = remove_tree(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "Scratch folder nesting too deep to remove");
    EXPECT_TRUE(fs::exists(p));
}

// A folder a sweep may take names its owner from the start, in its name and
// in its mark; one made inside it goes with it and needs no mark.
TEST(Scratch, AFolderCarriesItsOwnerFromTheStart) {
    testing::TempDir dir;
    auto folder = Folder::create_owned(dir.path(), kReadPrefix);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_EQ(mode_of(folder->path()), 0700u);
    const owner::Owner me = owner::self();
    const std::string name = folder->path().filename().string();
    const std::string tag = "_" + std::to_string(me.pid) + "_" + std::to_string(me.start) + "_";
    ASSERT_EQ(name.size(), kReadPrefix.size() + 6 + tag.size() + 16) << name;
    EXPECT_TRUE(random_named(name.substr(0, kReadPrefix.size() + 6), std::string(kReadPrefix), 6)) << name;
    EXPECT_EQ(name.substr(kReadPrefix.size() + 6, tag.size()), tag);
    for (char c : name.substr(name.size() - 16)) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << name;
    const fs::path mark = folder->path() / std::string(kOwnerMark);
    const std::string text = read_text(mark);
    EXPECT_LE(text.size(), kMaxOwnerMark);
    EXPECT_EQ(owner::parse_mark(text), owner::self_mark()) << text;
    EXPECT_EQ(mode_of(mark), 0600u);
    auto inner = Folder::create(folder->path(), kZipPrefix);
    ASSERT_TRUE(inner.ok()) << inner.error().text();
    EXPECT_TRUE(fs::is_empty(inner->path()));
}

// The sweep removes a folder only when everything says it is a leftover of
// an ended process of this user; anything else stays as it is.
TEST(Scratch, TheSweepTakesOnlyFoldersOfEndedOwners) {
    testing::TempDir dir;
    const owner::Owner ended = testing::ended_owner();
    const std::string dead = testing::mark_of(ended);
    const std::string live = testing::mark_of(owner::self());
    const auto elsewhere = [&](const std::function<void(owner::Place&)>& change) {
        owner::Mark mark{ended, owner::here().value()};
        change(mark.place);
        return owner::mark_to_text(mark);
    };
    const fs::path outside = dir.write("outside/keep.txt", "kept");
    struct Case {
        std::string name;
        std::string mark;  // empty: no mark
        bool removed;
    };
    const std::vector<Case> cases = {
        {"quillmere-read-dead01", dead, true},
        {"quillmere-worker-dead02", dead, true},
        {"quillmere-scan-live01", live, false},
        {"quillmere-zip-nomark", "", false},
        {"quillmere-read-garble", "4711", false},
        {"quillmere-read-spaced", " " + dead, false},
        {"quillmere-read-twofields", owner::to_text(ended), false},  // as earlier versions wrote it
        {"quillmere-read-namespace", elsewhere([](owner::Place& p) { ++p.pid_namespace; }), false},
        {"quillmere-read-boot", elsewhere([](owner::Place& p) { p.boot = "00000000-0000-4000-8000-000000000000"; }), false},
        {"quillmere-read-host", elsewhere([](owner::Place& p) { p.host += "-other"; }), false},
        {"other-prefix-dead", dead, false},
        {"quillmere-read-", dead, false},  // the prefix alone is no folder of ours
    };
    for (const Case& c : cases) {
        fs::create_directory(dir.path() / c.name);
        if (!c.mark.empty()) dir.write(c.name + "/" + std::string(kOwnerMark), c.mark);
        dir.write(c.name + "/scan.quillmere", "copy");
    }
    // Inside a leftover a link is removed, never what it points to.
    fs::create_symlink(outside, dir.path() / "quillmere-read-dead01/link");
    // A link that has the prefix and points to a leftover is no folder.
    fs::create_symlink(dir.path() / "quillmere-worker-dead02", dir.path() / "quillmere-read-link");
    // A mark that is a link, and a folder of another user.
    fs::create_directory(dir.path() / "quillmere-read-linked");
    dir.write("marks/dead", dead);
    fs::create_symlink(dir.path() / "marks/dead", dir.path() / "quillmere-read-linked" / std::string(kOwnerMark));
    fs::create_directory(dir.path() / "quillmere-read-theirs");
    dir.write("quillmere-read-theirs/" + std::string(kOwnerMark), dead);
    ASSERT_EQ(::chown((dir.path() / "quillmere-read-theirs").c_str(), 65534, 65534), 0);

    EXPECT_EQ(sweep(dir.path(), {kReadPrefix, kWorkerPrefix, kScanPrefix, kZipPrefix}), 2u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
    for (const char* kept : {"quillmere-read-link", "quillmere-read-linked", "quillmere-read-theirs"}) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / kept))) << kept;
    }
    EXPECT_TRUE(fs::exists(outside));

    // A folder the caller's own test refuses stays too.
    fs::create_directory(dir.path() / "quillmere-zip-refused");
    dir.write("quillmere-zip-refused/" + std::string(kOwnerMark), dead);
    EXPECT_EQ(sweep(dir.path(), {kZipPrefix}, [](int) { return false; }), 0u);
    EXPECT_TRUE(fs::exists(dir.path() / "quillmere-zip-refused"));
    EXPECT_EQ(sweep(dir.path(), {kZipPrefix}, [](int) { return true; }), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "quillmere-zip-refused"));
}

// Folders of processes that ended: in this PID namespace they go; made in a
// container's own PID namespace or under another host name they stay, since
// this machine's /proc cannot say whether their makers still run.
TEST(Scratch, TheSweepJudgesOnlyOwnersOfItsOwnPlace) {
    testing::TempDir dir;
    const fs::path here = left_by_ended_child(dir.path(), kReadPrefix);
    ASSERT_FALSE(here.empty());
    const fs::path contained = left_by_ended_child(dir.path(), kReadPrefix, Where::OwnPidNamespace);
    const fs::path named = left_by_ended_child(dir.path(), kReadPrefix, Where::OwnHost);
    if (contained.empty() || named.empty()) GTEST_SKIP() << "the kernel refuses namespaces to this test";

    EXPECT_EQ(sweep(dir.path(), {kReadPrefix}), 1u);
    EXPECT_FALSE(fs::exists(here));
    ASSERT_TRUE(fs::exists(contained / std::string(kOwnerMark)));
    ASSERT_TRUE(fs::exists(named / std::string(kOwnerMark)));
    const auto mark = owner::parse_mark(read_text(contained / std::string(kOwnerMark)));
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->owner.pid, 1) << "the first process of its namespace";
    EXPECT_NE(mark->place.pid_namespace, owner::here()->pid_namespace);
    const auto host = owner::parse_mark(read_text(named / std::string(kOwnerMark)));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->place.host, "elsewhere");
}

// A command in a PID namespace without a /proc of its own (`unshare --pid
// --fork` without --mount-proc) marks its folders as this /proc names it:
// what it leaves is swept here, and its own sweep takes what an ended
// process of this place left.
TEST(Scratch, AFolderMadeUnderAnOuterProcIsJudgedByIt) {
    testing::TempDir dir;
    const fs::path leftover = dir.path() / "quillmere-zip-dead01";
    fs::create_directory(leftover);
    dir.write("quillmere-zip-dead01/" + std::string(kOwnerMark), testing::mark_of(testing::ended_owner()));
    const fs::path inner = left_by_ended_child(dir.path(), kReadPrefix, Where::OuterProc, [&](const fs::path& folder) {
        std::ofstream(folder / "swept") << sweep(dir.path(), {kZipPrefix});
    });
    if (inner.empty()) GTEST_SKIP() << "the kernel refuses namespaces to this test";
    EXPECT_EQ(read_text(inner / "swept"), "1") << "its sweep judged a mark of this place";
    EXPECT_FALSE(fs::exists(leftover));
    const auto mark = owner::parse_mark(read_text(inner / std::string(kOwnerMark)));
    ASSERT_TRUE(mark) << "marked";
    EXPECT_NE(mark->owner.pid, 1) << "named by its id in this /proc";
    EXPECT_EQ(mark->place, owner::here());
    EXPECT_EQ(sweep(dir.path(), {kReadPrefix}), 1u);
    EXPECT_FALSE(fs::exists(inner));
}

// A maker killed after making its folder and before (or while) writing its
// mark leaves a folder that holds nothing: its name says whose it is. A
// folder without a mark that holds something stays, and so do those whose
// name names a live process or another place.
TEST(Scratch, AFolderLeftBeforeItsMarkIsTakenByItsName) {
    testing::TempDir dir;
    const auto unmark = [](const fs::path& folder) { fs::remove(folder / std::string(kOwnerMark)); };
    const fs::path bare = left_by_ended_child(dir.path(), kScanPrefix, Where::Here, unmark);
    const fs::path blank = left_by_ended_child(dir.path(), kScanPrefix, Where::Here,
                                               [](const fs::path& folder) { fs::resize_file(folder / std::string(kOwnerMark), 0); });
    const fs::path holding = left_by_ended_child(dir.path(), kScanPrefix, Where::Here, [&](const fs::path& folder) {
        unmark(folder);
        std::ofstream(folder / "kept.pdf") << "a copy someone still needs";
    });
    const fs::path moved = left_by_ended_child(dir.path(), kScanPrefix, Where::Here, unmark);
    std::string other = moved.filename().string();
    other.back() = other.back() == '0' ? '1' : '0';  // another place's digest
    fs::rename(moved, dir.path() / other);
    auto live = Folder::create_owned(dir.path(), kScanPrefix);
    ASSERT_TRUE(live.ok());
    unmark(live->path());
    ASSERT_TRUE(fs::is_empty(bare) && fs::exists(blank / std::string(kOwnerMark)));

    EXPECT_EQ(sweep(dir.path(), {kScanPrefix}), 2u);
    EXPECT_FALSE(fs::exists(bare));
    EXPECT_FALSE(fs::exists(blank));
    EXPECT_TRUE(fs::exists(holding / "kept.pdf"));
    EXPECT_TRUE(fs::exists(dir.path() / other));
    EXPECT_TRUE(fs::exists(live->path()));
}

// A removal that fails midway keeps the folder's mark, whoever removes it:
// the owner itself or a sweep. Once what stopped it is gone, the next sweep
// takes the folder.
TEST(Scratch, AFolderWhoseRemovalFailedIsTakenLater) {
    testing::TempDir dir;
    const auto too_deep = [](const fs::path& folder) {
        fs::path leaf = folder / "deep";
        for (int i = 0; i < kMaxRemoveDepth + 4; ++i) leaf /= "d";
        fs::create_directories(leaf);
        std::ofstream(folder / "a.txt") << "a";
    };
    const fs::path left = left_by_ended_child(dir.path(), kZipPrefix, Where::Here, [&](const fs::path& folder) {
        too_deep(folder);
        auto removed = remove_tree(folder);  // as the owner's own removal
        if (removed.ok() || !fs::exists(folder / std::string(kOwnerMark))) ::_exit(1);
    });
    ASSERT_FALSE(left.empty());
    EXPECT_FALSE(fs::exists(left / "a.txt"));
    std::ofstream(left / "b.txt") << "b";

    EXPECT_EQ(sweep(dir.path(), {kZipPrefix}), 0u);
    EXPECT_FALSE(fs::exists(left / "b.txt")) << "what could go went";
    EXPECT_TRUE(fs::exists(left / std::string(kOwnerMark)));
    fs::remove_all(left / "deep");
    EXPECT_EQ(sweep(dir.path(), {kZipPrefix}), 1u);
    EXPECT_FALSE(fs::exists(left));
}

}  // namespace
}  // namespace quillmere::scratch
