/*
 * Checks how a private Office file is published: a successful write lands as a new file moved over
 * the target, and a refused one is expected to leave no temporary file behind. The tests work on
 * real files in an OfficeTree and read mode, link count and inode back from the file system. The
 * optional third argument of writePrivateJournal is told the name of each step, so a test can list
 * the steps or change the target between two of them. Table cases run in order on one tree, and
 * some undo what the case before them did.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "services/native_office.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using Service = NativeOfficeLayoutService;
using testing::OfficeTree;

// Uses lstat, so a link is described itself and not what it points to. A missing path gives a
// zeroed struct, since the result of the call is not looked at.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// Names in the folder that are not the expected ones (no temporary file
// may outlive a write).
std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& name : testing::namesIn(folder)) {
        // rfind with position 0 is a starts-with test. Names without this prefix, such as the
        // journal itself, are not reported.
        if (name.rfind(".NativeOffice-intent-", 0) == 0) out.push_back(name);
    }
    return out;
}

TEST(OfficePublication, WritesAndReplacesAPrivateFile) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string journal = scratch + "/NativeOffice-recovery.json";
    ASSERT_TRUE(Service::writePrivateJournal("first", journal).ok());
    const struct stat first = statOf(journal);
    // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode has to be exactly
    // 0600.
    EXPECT_EQ(first.st_mode & 07777, 0600u);
    EXPECT_EQ(first.st_nlink, 1u);
    EXPECT_EQ(testing::contentOf(journal), "first");

    std::vector<std::string> steps;
    ASSERT_TRUE(Service::writePrivateJournal("second", journal, [&](std::string_view s) { steps.emplace_back(s); }).ok());
    EXPECT_EQ(testing::contentOf(journal), "second");
    // The old file still exists while the new one is made, so the two inode numbers cannot be the
    // same by chance.
    EXPECT_NE(statOf(journal).st_ino, first.st_ino) << "each write is a new file moved over the old one";
    // The race test below hooks in by these names: a change made at "synced" comes before the last
    // check, one made at "checked" comes after it.
    EXPECT_EQ(steps, (std::vector<std::string>{"looked", "created", "synced", "checked", "renamed"}));
    EXPECT_EQ(testing::namesIn(scratch), std::vector<std::string>{"NativeOffice-recovery.json"});

    // The folder is fine here and just the file name differs. The name rule belongs to the journal
    // call; writePrivateOfficeFile takes another name in the same folder.
    auto named = Service::writePrivateJournal("x", scratch + "/journal.json");
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error().reason, "Office intent path unavailable");
    EXPECT_TRUE(Service::writePrivateOfficeFile("y", scratch + "/other.json").ok());
}

TEST(OfficePublication, RefusesFoldersThatAreNotPrivate) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    ::symlink(scratch.c_str(), (tree.root() + "/quillmere-office-layout-link").c_str());
    // Each `before` starts from what the last case left: the mode goes back to 0700 before the
    // owner changes, and the owner is restored before the link is tried, so one cause remains per
    // case. Giving the folder to 65534 needs the privilege to change owners.
    struct Case {
        const char* what;
        std::string target;
        std::function<void()> before;
        const char* status;
        const char* reason;
    } cases[] = {
        {"missing folder", tree.root() + "/absent/NativeOffice-recovery.json", [] {}, "unsupported",
         "Office intent path unavailable"},
        {"mode 0750", scratch + "/NativeOffice-recovery.json", [&] { ::chmod(scratch.c_str(), 0750); }, "unsupported",
         "Office intent requires owned private scratch"},
        {"other owner", scratch + "/NativeOffice-recovery.json",
         [&] {
             ::chmod(scratch.c_str(), 0700);
             ::chown(scratch.c_str(), 65534, 65534);
         },
         "unsupported", "Office intent requires owned private scratch"},
        {"reached through a link", tree.root() + "/quillmere-office-layout-link/NativeOffice-recovery.json",
         [&] { ::chown(scratch.c_str(), ::getuid(), ::getgid()); }, "unsupported",
         "Office intent requires owned private scratch"},
    };
    for (const auto& c : cases) {
        c.before();
        auto written = Service::writePrivateJournal("x", c.target);
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_EQ(written.error().status, c.status) << c.what;
        EXPECT_EQ(written.error().reason, c.reason) << c.what;
        EXPECT_TRUE(testing::namesIn(scratch).empty()) << c.what << ": nothing created";
    }
}

TEST(OfficePublication, OccupiedTargetsAreLeftUntouched) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string journal = scratch + "/NativeOffice-recovery.json";
    struct Case {
        const char* what;
        std::function<void()> occupy;
    } cases[] = {
        {"symbolic link", [&] { ::symlink("elsewhere", journal.c_str()); }},
        {"hard link", [&] {
             tree.file(journal, "linked");
             ::link(journal.c_str(), (scratch + "/second-name").c_str());
         }},
        {"mode 0644", [&] { tree.file(journal, "open", 0644); }},
        {"folder", [&] { ::mkdir(journal.c_str(), 0700); }},
    };
    // The inode is compared to show that the occupant was not replaced. Afterwards unlink removes
    // a file or link and rmdir a folder; the call that does not fit fails without effect.
    for (const auto& c : cases) {
        c.occupy();
        const struct stat before = statOf(journal);
        auto written = Service::writePrivateJournal("new", journal);
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_EQ(written.error().reason, "Office intent target differs") << c.what;
        const struct stat after = statOf(journal);
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_TRUE(leftovers(scratch).empty()) << c.what;
        ::unlink((scratch + "/second-name").c_str());
        ::unlink(journal.c_str());
        ::rmdir(journal.c_str());
    }
}

// Another process changes the target between the steps: the change is
// seen, the other file survives, and no temporary file is left.
TEST(OfficePublication, RacesBetweenStepsFailClosed) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string journal = scratch + "/NativeOffice-recovery.json";
    // `existing` puts a journal in place before the write starts. A null `survivor` means there is
    // no content to compare: the journal is gone or is a dangling link.
    struct Case {
        const char* what;
        bool existing;
        const char* step;
        std::function<void()> change;
        const char* reason;
        const char* survivor;
    } cases[] = {
        {"journal swapped for another file", true, "created",
         [&] {
             tree.file(scratch + "/swap", "theirs");
             ::rename((scratch + "/swap").c_str(), journal.c_str());
         },
         "Office intent changed before publication", "theirs"},
        {"journal removed", true, "synced", [&] { ::unlink(journal.c_str()); }, "Office intent changed before publication",
         nullptr},
        {"journal appears after the first look", false, "synced", [&] { tree.file(journal, "theirs"); },
         "Office intent changed before publication", "theirs"},
        {"journal appears before the exclusive rename", false, "checked", [&] { tree.file(journal, "theirs"); },
         "Private Office intent publication is unconfirmed", "theirs"},
        {"journal made a link before the rename", false, "checked", [&] { ::symlink("theirs", journal.c_str()); },
         "Private Office intent publication is unconfirmed", nullptr},
    };
    for (const auto& c : cases) {
        ::unlink(journal.c_str());
        if (c.existing) tree.file(journal, "ours");
        // The hook runs inside the write, so the change falls exactly between two steps.
        auto written = Service::writePrivateJournal("new", journal, [&](std::string_view step) {
            if (step == c.step) c.change();
        });
        ASSERT_FALSE(written.ok()) << c.what;
        EXPECT_EQ(written.error().reason, c.reason) << c.what;
        if (c.survivor) {
            EXPECT_EQ(testing::contentOf(journal), c.survivor) << c.what;
        }
        EXPECT_TRUE(leftovers(scratch).empty()) << c.what;
    }
}

}  // namespace
}  // namespace quillmere::production
