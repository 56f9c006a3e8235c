#include "base/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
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

// A folder a sweep may take names its owner from the start; one made inside
// it goes with it and needs no mark.
TEST(Scratch, AFolderCarriesItsOwnerFromTheStart) {
    testing::TempDir dir;
    auto folder = Folder::create_owned(dir.path(), kReadPrefix);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    const fs::path mark = folder->path() / std::string(kOwnerMark);
    std::ifstream in(mark);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(owner::parse(text), owner::self()) << text;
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
    const std::string dead = owner::to_text(ended);
    const std::string live = owner::to_text(owner::self());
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
        {"quillmere-read-spaced", dead + " ", false},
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

}  // namespace
}  // namespace quillmere::scratch
