/*
 * Checks the settings store against real files, links and locks under temporary directories. set()
 * changes a store's memory; persist() takes the lock file, merges the store's own changes into
 * what settings.json holds at that moment and replaces it, and update() runs an edit on the stored
 * map under the same lock. To show that a value reached the disk, the tests open a second store on
 * the folder or parse the file, since the first store's memory could answer without it. Lock tests
 * open the lock file again, so one process can play both writers.
 */
#include "platform/user_defaults.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

#include "support/temp_dir.h"

namespace quillmere::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Keeps only the permission bits: st_mode also carries the file type, which would spoil a
// comparison with 0600. stat() follows links, so a link gives its target's mode. If stat() fails,
// the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileDefaults, ValuesSurviveANewStoreAsBase64InAPrivateFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "config" / "quillmere";
    {
        // The scope ends this store before the next one opens, so that the values checked below
        // come from the file.
        auto store = FileDefaults::open(folder);
        EXPECT_EQ(store->data("scan.defaults"), std::nullopt);
        store->set("scan.defaults", bytes("{\"a\":1}"));
        store->set("scan.recents", bytes("[]"));
        store->set("scan.recents", std::nullopt);
        ASSERT_TRUE(store->persist().ok());
    }
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600u);
    // Seven bytes of value make two full groups of three and one byte over, hence twelve Base64
    // characters ending in two padding signs. The removed key has no entry, not even a null.
    EXPECT_EQ(read(folder / "settings.json"), R"({"scan.defaults":"eyJhIjoxfQ=="})");
    auto again = FileDefaults::open(folder);
    EXPECT_EQ(again->data("scan.defaults"), bytes("{\"a\":1}"));
    EXPECT_EQ(again->data("scan.recents"), std::nullopt);
}

TEST(FileDefaults, WhatIsNotAStoreReadsAsEmpty) {
    EXPECT_TRUE(parse_defaults("not json").empty());
    EXPECT_TRUE(parse_defaults("[\"eyJ9\"]").empty());
    EXPECT_TRUE(parse_defaults(std::string(kMaxDefaultsFileBytes + 1, ' ')).empty());
    // The value eA== decodes to the single byte x; %%% is not Base64 and 4 is not a string, so
    // those two keys are dropped while their neighbour stays.
    const auto some = parse_defaults(R"({"good":"eA==","bad":"%%%","number":4})");
    ASSERT_EQ(some.size(), 1u) << "only the bad values go";
    EXPECT_EQ(some.at("good"), bytes("x"));

    TempDir dir;
    // Six characters before the run and two after it put the file 8 bytes over the limit. The text
    // is well-formed JSON, so it is the size that makes it read as empty.
    std::string big = R"({"k":")" + std::string(kMaxDefaultsFileBytes, 'A') + "\"}";
    dir.write("quillmere/settings.json", big);
    EXPECT_EQ(FileDefaults::open(dir.path() / "quillmere")->data("k"), std::nullopt) << "over 4 MiB";
}

TEST(FileDefaults, AFailedWriteKeepsTheLastGoodFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "quillmere";
    auto store = FileDefaults::open(folder);
    store->set("k", bytes("first"));
    ASSERT_TRUE(store->persist().ok());
    const std::string good = read(folder / "settings.json");
    // The file's place taken by a folder: the rename cannot replace it.
    fs::rename(folder / "settings.json", dir.path() / "kept.json");
    fs::create_directories(folder / "settings.json" / "inside");
    store->set("k", bytes("second"));
    EXPECT_FALSE(store->persist().ok());
    EXPECT_EQ(store->data("k"), bytes("second")) << "memory keeps the value for the next write";
    fs::remove_all(folder / "settings.json");
    fs::rename(dir.path() / "kept.json", folder / "settings.json");
    EXPECT_EQ(read(folder / "settings.json"), good);
    // No set() comes before this write: the change left over from the failed one must still be
    // pending, or the new store below would read the first value.
    ASSERT_TRUE(store->persist().ok());
    EXPECT_EQ(FileDefaults::open(folder)->data("k"), bytes("second"));
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename() == kDefaultsLock) continue;
        EXPECT_EQ(entry.path().filename(), "settings.json") << "no temporary file is left";
    }
}

// Two processes' stores on one file, each made before the other wrote:
// each write keeps what the other wrote and changes only its own keys.
TEST(FileDefaults, AWriteKeepsTheKeysAnotherStoreWrote) {
    TempDir dir;
    const fs::path folder = dir.path() / "quillmere";
    auto first = FileDefaults::open(folder);
    // Both stores open while there is no file, so neither starts with the other's keys. A write
    // that simply dumped its own memory would erase them.
    auto second = FileDefaults::open(folder);
    first->set("first", bytes("1"));
    first->set("shared", bytes("first's"));
    ASSERT_TRUE(first->persist().ok());
    second->set("second", bytes("2"));
    ASSERT_TRUE(second->persist().ok());
    // This store never set the key: its persist() read the file and took the merged map into
    // memory.
    EXPECT_EQ(second->data("first"), bytes("1")) << "the memory holds what was written";
    first->set("shared", std::nullopt);
    ASSERT_TRUE(first->persist().ok());
    // After its own write, second still remembers the shared key, which first has since removed.
    // The edit has to start from a fresh read of the file, otherwise the removed key would come
    // back.
    ASSERT_TRUE(second->update([](DefaultsMap& stored) {
        EXPECT_EQ(stored.count("shared"), 0u) << "the edit sees the file as it is now";
        stored["edited"] = bytes("e");
    }).ok());
    auto again = FileDefaults::open(folder);
    EXPECT_EQ(again->data("first"), bytes("1"));
    EXPECT_EQ(again->data("second"), bytes("2"));
    EXPECT_EQ(again->data("edited"), bytes("e"));
    EXPECT_EQ(again->data("shared"), std::nullopt) << "a removal stays removed";
}

// The read-modify-write holds the lock file beside the settings file, which
// each write replaces.
TEST(FileDefaults, TheWriteHoldsTheLockBesideTheFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "quillmere";
    auto store = FileDefaults::open(folder);
    ASSERT_TRUE(store->persist().ok());
    const fs::path lock = folder / kDefaultsLock;
    EXPECT_EQ(mode_of(lock), 0600u);
    // flock() belongs to the open file description, not to the process. This second open()
    // therefore competes with the store's lock although both live in one process.
    const int other = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    int inside = 0;
    // The edit runs while the store holds the lock. LOCK_NB makes the probe return at once; a
    // blocking flock() here would wait for a lock that its own caller holds. The result is 0 if
    // the lock was free, else the errno.
    ASSERT_TRUE(store->update([&](DefaultsMap&) { inside = ::flock(other, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; })
                    .ok());
    EXPECT_EQ(inside, EWOULDBLOCK) << "another writer waits";
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "and may go once the write is done";
    ::close(other);
    ::unlink(lock.c_str());
    ::symlink((dir.path() / "elsewhere").c_str(), lock.c_str());
    auto refused = store->persist();
    ASSERT_FALSE(refused.ok()) << "a link in the lock's place is refused";
    EXPECT_EQ(refused.error().file, lock.string()) << "the lock is the file at fault";
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    ::unlink(lock.c_str());
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    refused = store->persist();
    ASSERT_FALSE(refused.ok()) << "so is a FIFO, without waiting for a reader";
    EXPECT_EQ(refused.error(), (DefaultsFailure{lock.string(), io::Error::other(std::string(files::kNotRegular))}));
}

// Another writer holds the lock (a window stopped inside its write): the
// write gives up after the store's lock wait, naming the lock; while the
// lock stays held the next writes wait only briefly, and the first one that
// takes it writes every change.
TEST(FileDefaults, AHeldLockEndsTheWriteAfterItsWait) {
    TempDir dir;
    const fs::path folder = dir.path() / "quillmere";
    auto store = FileDefaults::open(folder, std::chrono::milliseconds(200));
    ASSERT_TRUE(store->persist().ok());
    const fs::path lock = folder / kDefaultsLock;
    const int other = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    store->set("k", bytes("v"));
    auto held = store->persist();
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), (DefaultsFailure{lock.string(), io::Error::other("Lock wait limit: 200 ms")}));
    EXPECT_EQ(store->lock_timeouts(), 1u);
    store->set("later", bytes("w"));
    // The counter stays at 1 through these three tries: the first wait, which ran the full 200 ms,
    // was counted, and the 100 ms ones are not.
    for (int i = 0; i < 3; ++i) {
        held = store->persist();
        ASSERT_FALSE(held.ok());
        EXPECT_EQ(held.error(), (DefaultsFailure{lock.string(), io::Error::other("Lock wait limit: 100 ms")}))
            << "known held: a short wait";
    }
    EXPECT_EQ(store->lock_timeouts(), 1u);
    ::close(other);
    // Closing the only descriptor released the lock. This write must carry both k, set before the
    // first failure, and later, set after it.
    ASSERT_TRUE(store->persist().ok());
    auto again = FileDefaults::open(folder);
    EXPECT_EQ(again->data("k"), bytes("v"));
    EXPECT_EQ(again->data("later"), bytes("w"));

    // Taken again, the lock is waited for as long as before.
    const int next = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(next, LOCK_EX), 0);
    // The successful write ended the short waits, so a new holder costs the full 200 ms again and
    // raises the counter to 2.
    held = store->persist();
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().error.text(), "Lock wait limit: 200 ms");
    EXPECT_EQ(store->lock_timeouts(), 2u);
    ::close(next);
}

// A dotfile manager links the settings file: it is read through the link,
// and a write replaces the file it leads to, keeping the link and every key.
TEST(FileDefaults, ALinkedSettingsFileKeepsItsLinkAndItsKeys) {
    TempDir dir;
    const fs::path folder = dir.path() / "config" / "quillmere";
    const fs::path target = dir.path() / "dotfiles" / "quillmere-settings.json";
    {
        auto elsewhere = FileDefaults::open(dir.path() / "dotfiles-store");
        elsewhere->set("theirs", bytes("kept"));
        elsewhere->set("shared", bytes("old"));
        ASSERT_TRUE(elsewhere->persist().ok());
        fs::create_directories(target.parent_path());
        fs::copy_file(dir.path() / "dotfiles-store" / kDefaultsFile, target);
    }
    fs::create_directories(folder);
    fs::create_symlink(target, folder / kDefaultsFile);
    auto store = FileDefaults::open(folder);
    EXPECT_EQ(store->data("theirs"), bytes("kept")) << "read through the link";
    store->set("shared", bytes("new"));
    store->set("mine", bytes("1"));
    ASSERT_TRUE(store->persist().ok());
    EXPECT_TRUE(fs::is_symlink(folder / kDefaultsFile)) << "the link stays";
    EXPECT_EQ(fs::read_symlink(folder / kDefaultsFile), target);
    const DefaultsMap written = parse_defaults(read(target));
    EXPECT_EQ(written, (DefaultsMap{{"mine", bytes("1")}, {"shared", bytes("new")}, {"theirs", bytes("kept")}}));
    EXPECT_EQ(mode_of(target), 0600u);
    for (const auto& entry : fs::directory_iterator(target.parent_path())) {
        if (entry.path().filename() == kDefaultsLock) continue;  // the lock is the one beside the file written
        EXPECT_EQ(entry.path().filename(), target.filename()) << "no temporary file is left";
    }
}

// Two settings folders whose files link to one file: their stores take the
// one lock beside it, so that neither write loses what the other wrote.
TEST(FileDefaults, StoresLinkedToOneFileExcludeEachOther) {
    TempDir dir;
    const fs::path target = dir.path() / "dotfiles" / "quillmere-settings.json";
    fs::create_directories(target.parent_path());
    dir.write("dotfiles/quillmere-settings.json", write_defaults({}));
    std::vector<std::shared_ptr<FileDefaults>> stores;
    for (const char* name : {"first", "second"}) {
        const fs::path folder = dir.path() / name / "quillmere";
        fs::create_directories(folder);
        fs::create_symlink(target, folder / kDefaultsFile);
        stores.push_back(FileDefaults::open(folder));
    }
    constexpr int kWrites = 60;
    std::vector<std::thread> writers;
    // One slot for each thread, sized before the threads start, so the writers never touch the
    // same element and the vector does not move.
    std::vector<std::string> failures(stores.size());
    for (std::size_t s = 0; s < stores.size(); ++s) {
        // The index is copied because the loop goes on changing it; the other captures are
        // references, which hold because the threads are joined before the locals go.
        writers.emplace_back([&, s] {
            for (int i = 0; i < kWrites; ++i) {
                stores[s]->set("key-" + std::to_string(s) + "-" + std::to_string(i), bytes("v"));
                if (auto written = stores[s]->persist(); !written) failures[s] = written.error().error.text();
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    for (const std::string& failure : failures) EXPECT_EQ(failure, "");
    const DefaultsMap written = parse_defaults(read(target));
    // Key names carry the store and the write number, so none coincide and 2 x 60 writes must
    // leave 120 keys. An update lost between a read and its replace would leave fewer.
    EXPECT_EQ(written.size(), stores.size() * kWrites) << "every key of both stores is kept";
    EXPECT_TRUE(fs::is_regular_file(target.parent_path() / kDefaultsLock));
}

// What is not a regular file of this user in the settings file's place
// reads as empty and is never written over: each write fails, naming it.
TEST(FileDefaults, WhatIsNotThisUsersFileIsNeverWrittenOver) {
    TempDir dir;
    dir.write("foreign.json", write_defaults({{"theirs", bytes("x")}}));
    const fs::path foreign = dir.path() / "foreign.json";
    // Picks an owner that differs from the user running the test: 65534 for root, otherwise 0. The
    // group argument of -1 leaves the group unchanged.
    const uid_t other = ::geteuid() == 0 ? 65534 : 0;
    ASSERT_EQ(::chown(foreign.c_str(), other, static_cast<gid_t>(-1)), 0) << "the tests run as root";
    // The name also serves as the folder's name, place puts the obstacle where the settings file
    // belongs, and error is the exact text that persist() must give.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> place;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a link to another user's file", [&](const fs::path& at) { fs::create_symlink(foreign, at); },
         std::string(kDefaultsForeignLink)},
        {"a link to nothing", [&](const fs::path& at) { fs::create_symlink(dir.path() / "nothing", at); },
         "No such file or directory (os error 2)"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         std::string(files::kNotRegular)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / c.name;
        const fs::path file = folder / kDefaultsFile;
        fs::create_directories(folder);
        c.place(file);
        auto store = FileDefaults::open(folder);
        EXPECT_EQ(store->data("theirs"), std::nullopt);
        store->set("mine", bytes("1"));
        auto refused = store->persist();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().file, file.string());
        EXPECT_EQ(refused.error().error.text(), c.error);
        // symlink_status() does not follow links, so a link or FIFO that had been replaced by a
        // regular file would show here.
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(file))) << "still what it was";
        EXPECT_FALSE(fs::exists(dir.path() / "nothing"));
        EXPECT_EQ(parse_defaults(read(foreign)), (DefaultsMap{{"theirs", bytes("x")}}));
    }
}

TEST(FileDefaults, TheFolderFollowsTheEnvironment) {
    EXPECT_EQ(defaults_folder("/xdg", "/home/me"), fs::path("/xdg/quillmere"));
    // A relative first argument is ignored just like a null one, and the folder falls back to
    // .config under the home.
    EXPECT_EQ(defaults_folder("relative", "/home/me"), fs::path("/home/me/.config/quillmere"));
    EXPECT_EQ(defaults_folder(nullptr, "/home/me"), fs::path("/home/me/.config/quillmere"));
}

}  // namespace
}  // namespace quillmere::platform
