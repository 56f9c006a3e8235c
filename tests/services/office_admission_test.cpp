/*
 * Exercises the admission that lets one process of a user at a time go on with Office work. An
 * admission takes Office.lock, then decides from the shared marker and the journals it finds
 * whether a render or a recovery may proceed. After that, claim publishes the marker for a
 * journal, and resolve turns the journal into a receipt and removes the marker. Tests step in
 * through hooks and through a control that is polled during the wait for the lock. The lock lives
 * as long as the object, so one admission has to end before the next can succeed on the same tree.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "services/office_admission.h"
#include "support/office_tree.h"

namespace quillmere::production {
namespace {

using testing::OfficeTree;
using Admission = NativeOfficeAdmission;
using Purpose = Admission::Purpose;

constexpr std::string_view kLaunchBits = "41d954fc40000000";
// The identifier of the own installation. Expected paths, labels and the marker's rootID are built
// from it, while kInstallationIdentifiers[1] and [2] play the other installations.
const std::string kOwn(kShippingIdentifier);

// Describes a link itself, not its target, and gives a zeroed struct for a missing path.
struct stat statOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// A Word journal of `requestId` in `scratch`, published as the render does.
std::string writeJournal(const std::string& scratch, std::string_view requestId = testing::kRequestId) {
    // A failed write throws, because ASSERT_TRUE can be used only in functions that return void.
    // The exception fails the running test with the writer's reason.
    const std::string journal = scratch + "/" + std::string(kJournalName);
    auto written = NativeOfficeLayoutService::writePrivateJournal(*testing::wordJournal(scratch, requestId).bytes(), journal);
    if (!written) throw std::runtime_error(written.error().reason);
    return journal;
}

// Builds the marker by hand in sorted member order and without spaces, so it can be compared byte
// for byte with encoded output. Device and inode are decimal numbers written as strings, taken
// from the tree's root. An empty `device` means the real one; another value makes a marker that
// does not fit the root. `extra` goes in before the closing brace and has to bring its own comma.
std::string markerText(const OfficeTree& tree, std::string_view device = {}, std::string_view extra = {}) {
    const struct stat root = statOf(tree.root());
    const std::string dev = device.empty() ? std::to_string(root.st_dev) : std::string(device);
    return R"({"application":"com.microsoft.Word","device":")" + dev + R"(","inode":")" + std::to_string(root.st_ino) +
           R"(","ownerPID":4242,"requestId":")" + std::string(testing::kRequestId) + R"(","rootID":")" + kOwn +
           R"(","scratch":")" + std::string(testing::kScratchName) + R"(","version":1)" + std::string(extra) + "}";
}

std::string markerPath(const OfficeTree& tree) { return tree.base() + "/Quillmere Office/Pending.json"; }

// The result owns the admission and with it the lock. A test that keeps it in a variable has to
// reset it, or leave its scope, before it admits again on the same tree.
OfficeResult<std::unique_ptr<Admission>> admit(const OfficeTree& tree, Purpose purpose,
                                               NativeOfficeControl control = testing::runningControl()) {
    return Admission::create(tree.base(), tree.root(), purpose, std::move(control));
}

// In reasonOf(admit(...)) the admission is a temporary that ends with the expression, so the next
// statement finds the lock free. The word "admitted" lets one comparison cover success and
// refusal.
std::string reasonOf(const OfficeResult<std::unique_ptr<Admission>>& r) { return r.ok() ? "admitted" : r.error().reason; }

// ---------------------------------------------------------------- private storage

TEST(OfficeStorage, IdentitiesOfPrivateItems) {
    OfficeTree tree;
    const std::string d = tree.folder(tree.root() + "/d");
    // The third argument of identity asks for strict privacy. With it, 0700 is the one mode of
    // this table that passes; even the sticky bit in 01700 is refused. Without it others may read,
    // as in 0755, but a write bit for the group (0775) or for others (0702) still refuses the
    // folder.
    struct Case {
        mode_t mode;
        bool privateOk;
        bool sharedOk;
    } folders[] = {{0700, true, true}, {0755, false, true}, {0775, false, false}, {01700, false, true}, {0702, false, false}};
    for (const auto& c : folders) {
        ::chmod(d.c_str(), c.mode);
        EXPECT_EQ(Admission::identity(d, true, true).ok(), c.privateOk) << std::oct << c.mode;
        EXPECT_EQ(Admission::identity(d, true, false).ok(), c.sharedOk) << std::oct << c.mode;
    }
    // A file must be closed to group and others and have a single name. Mode 0640 is refused, and
    // so is a second hard link although the mode is back at 0600 by then.
    const std::string f = tree.file(tree.root() + "/f", "x");
    EXPECT_TRUE(Admission::identity(f, false, false).ok());
    ::chmod(f.c_str(), 0640);
    EXPECT_EQ(Admission::identity(f, false, false).error().reason, "Office coordination requires private owned storage");
    ::chmod(f.c_str(), 0600);
    ::link(f.c_str(), (tree.root() + "/g").c_str());
    EXPECT_FALSE(Admission::identity(f, false, false).ok());
    ::unlink((tree.root() + "/g").c_str());
    ::symlink(tree.root().c_str(), (tree.installation() + "/Linked").c_str());
    // The file is private again and has one name, so the refusal comes from the symbolic link in
    // its path.
    EXPECT_FALSE(Admission::identity(tree.installation() + "/Linked/f", false, false).ok());
    EXPECT_FALSE(Admission::physicalPathMatches(tree.installation() + "/Linked"));
    EXPECT_TRUE(Admission::physicalPathMatches(tree.root()));
    EXPECT_TRUE(Admission::physicalPathMatches("/var/tmp"));  // a /var path that is its own real path

    // The mode loop left d at 0702, which is why it is set back to 0700 before the folder below it
    // is opened.
    const std::string sub = tree.folder(d + "/s");
    ::chmod(d.c_str(), 0700);
    auto opened = Admission::openDirectory(sub, true);
    ASSERT_TRUE(opened.ok());
    // What was opened has to be the very folder the path names, not just one with the same mode.
    EXPECT_TRUE(sameIdentity(opened->st, statOf(sub)));
}

TEST(OfficeStorage, BoundedReadsAreStable) {
    OfficeTree tree;
    const std::string path = tree.file(tree.root() + "/intent", std::string(4096, 'm'));
    // The limit is inclusive: 4096 bytes pass with a limit of 4096 and are refused with 4095. The
    // hook sets its flag at whatever step it is told of, so a false flag means that the refusal
    // came before the first step.
    EXPECT_EQ(Admission::read(path, 4096)->size(), 4096u);
    bool opened = false;
    auto over = Admission::read(path, 4095, [&](std::string_view) { opened = true; });
    EXPECT_EQ(over.error().reason, "Office intent read limit exceeded");
    EXPECT_FALSE(opened) << "refused before it is opened";

    // The step decides the reason. At "looked" the file has been examined but not opened, so a
    // swap shows up while opening; changes at "read" are found after the bytes have been taken.
    struct Case {
        const char* what;
        const char* step;
        std::function<void()> change;
        const char* reason;
    } cases[] = {
        {"replaced before the open", "looked",
         [&] {
             tree.file(tree.root() + "/swap", "other");
             ::rename((tree.root() + "/swap").c_str(), path.c_str());
         },
         "Office intent changed while opening"},
        {"appended during the read", "read",
         [&] {
             // One more byte makes the same inode longer. The "!" is there because GCC warns about
             // an ignored result of write even under a plain cast to void.
             int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
             (void)!::write(fd, "+", 1);
             ::close(fd);
         },
         "Office intent changed while reading"},
        {"touched during the read", "read",
         [&] {
             // UTIME_OMIT leaves the access time alone, and the modification time becomes 12345
             // seconds and 6 nanoseconds. Bytes, size and inode stay the same, so comparing these
             // would not notice the change.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 6}};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         },
         "Office intent changed while reading"},
        {"replaced during the read", "read",
         [&] {
             // The new file has the same length of 4096 bytes, so the size does not give it away.
             // An open descriptor still refers to the old file; the difference lies in what the
             // path now names.
             tree.file(tree.root() + "/swap", std::string(4096, 'n'));
             ::rename((tree.root() + "/swap").c_str(), path.c_str());
         },
         "Office intent changed while reading"},
    };
    for (const auto& c : cases) {
        // Puts the 4096 bytes back for each case. The limit of 65536 is far above the file even
        // with its extra byte, so no refusal here is about size.
        tree.file(path, std::string(4096, 'm'));
        auto read = Admission::read(path, 65536, [&](std::string_view step) {
            if (step == c.step) c.change();
        });
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.error().reason, c.reason) << c.what;
    }
}

TEST(OfficeStorage, NamesRootsAndCatalogue) {
    // The bare prefix counts as a scratch name, with nothing after it. Letters of both cases,
    // digits, "_" and "-" may follow.
    for (const char* good : {"quillmere-office-layout-", "quillmere-office-layout-Ab_12-x"}) {
        EXPECT_TRUE(Admission::scratchName(good)) << good;
    }
    // The prefix has 24 characters, so 128 - 24 = 104 letters give the longest accepted name. One
    // more "a" makes 129 and is refused.
    const std::string longest = "quillmere-office-layout-" + std::string(128 - 24, 'a');
    EXPECT_TRUE(Admission::scratchName(longest));
    // Apart from the overlong name, these hold a dot, a space, a prefix cut short and a prefix
    // that is not at the start.
    for (const std::string& bad : {longest + "a", std::string("quillmere-office-layout-a.b"),
                                   std::string("quillmere-office-layout-a b"), std::string("quillmere-office-layou"),
                                   std::string("x-quillmere-office-layout-")}) {
        EXPECT_FALSE(Admission::scratchName(bad)) << bad;
    }

    const std::string base = "/home/u/.local/share";
    EXPECT_TRUE(Admission::validateRoot(base, base + "/" + kOwn + "/NativeOfficeLayout").ok());
    // A slash at the end of either path and a "." component make no difference to the comparison.
    EXPECT_TRUE(Admission::validateRoot(base + "/", base + "/" + std::string(kInstallationIdentifiers[2]) + "/./NativeOfficeLayout/").ok());
    // Each pair breaks the accepted form in one way: an unknown identifier, another last folder, a
    // base that does not end in .local/share, or a root that does not lie under its base.
    for (auto [b, r] : std::initializer_list<std::pair<std::string, std::string>>{
             {base, base + "/com.example.other/NativeOfficeLayout"},
             {base, base + "/" + kOwn + "/Layout"},
             {"/home/u/.config", "/home/u/.config/" + kOwn + "/NativeOfficeLayout"},
             {"/home/u/local/share", "/home/u/local/share/" + kOwn + "/NativeOfficeLayout"},
             {base, "/elsewhere/.local/share/" + kOwn + "/NativeOfficeLayout"},
             // No "/private" alias: the two paths are compared strictly.
             {"/var/u/.local/share", "/private/var/u/.local/share/" + kOwn + "/NativeOfficeLayout"},
             {"/private/var/u/.local/share", "/var/u/.local/share/" + kOwn + "/NativeOfficeLayout"}}) {
        EXPECT_EQ(Admission::validateRoot(b, r).error().reason, "Unknown Office recovery root") << r;
    }
    // The own installation comes first. The fourth entry is a second root for the identifier at
    // index 2: from /home/u/.local/share the path goes up to .local and down into Containers, and
    // the label says that it is the sandbox container.
    const auto catalog = Admission::catalog(base);
    ASSERT_EQ(catalog.size(), 4u);
    EXPECT_EQ(catalog[0].label, kOwn);
    EXPECT_EQ(catalog[0].root, base + "/" + kOwn + "/NativeOfficeLayout");
    const std::string sandbox(kInstallationIdentifiers[2]);
    EXPECT_EQ(catalog[3].label, sandbox + " (sandbox container)");
    EXPECT_EQ(catalog[3].root,
              "/home/u/.local/Containers/" + sandbox + "/Data/Library/Application Support/" + sandbox + "/NativeOfficeLayout");
}

// Every process of the user meets at one base, whatever its environment.
TEST(OfficeStorage, TheSharedBaseComesFromTheUserDatabase) {
    const auto before = sharedOfficeBase();
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(lastComponent(*before), "share");
    EXPECT_EQ(lastComponent(parentPath(*before)), ".local");
    // The environment belongs to the whole test process, so both variables are put back for the
    // tests that follow. An empty optional records that a variable was not set; it is then unset
    // again and not set to an empty text. The value is copied into a string because setenv may
    // overwrite what getenv pointed to.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    } saved[] = {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
    for (auto& v : saved) {
        if (const char* now = std::getenv(v.name)) v.value = now;
        ::setenv(v.name, "/nonexistent/elsewhere", 1);
    }
    EXPECT_EQ(sharedOfficeBase(), before);
    for (const auto& v : saved) {
        if (v.value) ::setenv(v.name, v.value->c_str(), 1);
        else ::unsetenv(v.name);
    }
}

TEST(OfficeStorage, ActiveJournalsOfTheKnownRoots) {
    OfficeTree tree;
    // Inspects the tree anew at each call, so the checks below see the folders as they are at that
    // moment.
    auto list = [&](NativeOfficeControl control = testing::runningControl()) {
        return Admission::activeJournals(tree.base(), control);
    };
    EXPECT_TRUE(list()->empty());
    tree.scratch("quillmere-office-layout-Empty1");       // a scratch folder without a journal
    tree.scratch("quillmere-office-layout-");             // the bare prefix is a scratch name
    tree.folder(tree.root() + "/Unrelated");
    const std::string journal = writeJournal(tree.scratch());
    // The three folders made before the journal add nothing to the list: two have scratch names
    // but hold no journal, and the third lacks the prefix.
    auto found = list();
    ASSERT_TRUE(found.ok()) << found.error().reason;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().label, kOwn);
    EXPECT_EQ(found->front().journal, journal);
    // A journal under another installation's root is listed as well, after the own one and with
    // that installation's label.
    const std::string other = tree.otherRoot(1);
    writeJournal(tree.folder(other + "/quillmere-office-layout-Zz9"));
    ASSERT_EQ(list()->size(), 2u);
    EXPECT_EQ((*list())[1].label, kInstallationIdentifiers[1]);

    auto cancelled = list([] { return NativeOfficeControlState::cancelled(); });
    EXPECT_EQ(cancelled.error().status, "cancelled");
    EXPECT_EQ(cancelled.error().reason, "Shared Office admission cancelled");

    // `make` spoils the storage and `undo` repairs it, so each case meets a single defect; the
    // count of 2 after the loop confirms the repairs. One bad entry fails the whole listing and is
    // not skipped, so a journal that cannot be inspected does not pass for no journal. A null
    // reason means the text is put together in the loop, since it names the installation.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::function<void()> undo;
        const char* reason;
    } cases[] = {
        {"scratch is a link", [&] { ::symlink("Unrelated", (tree.root() + "/quillmere-office-layout-L").c_str()); },
         [&] { ::unlink((tree.root() + "/quillmere-office-layout-L").c_str()); }, "Known Office scratch is ambiguous"},
        {"empty journal", [&] { tree.file(tree.scratch("quillmere-office-layout-E") + "/NativeOffice-recovery.json", ""); },
         [&] { std::filesystem::remove_all(tree.root() + "/quillmere-office-layout-E"); }, "Known Office journal is invalid"},
        {"journal of 65,537 bytes",
         [&] {
             // One byte over 64 KiB, refused with the same reason as the empty journal.
             tree.file(tree.scratch("quillmere-office-layout-E") + "/NativeOffice-recovery.json", std::string(65537, ' '));
         },
         [&] { std::filesystem::remove_all(tree.root() + "/quillmere-office-layout-E"); }, "Known Office journal is invalid"},
        {"journal of mode 0644",
         [&] { tree.file(tree.scratch("quillmere-office-layout-E") + "/NativeOffice-recovery.json", "{}", 0644); },
         [&] { std::filesystem::remove_all(tree.root() + "/quillmere-office-layout-E"); },
         "Office coordination requires private owned storage"},
        {"root not private", [&] { ::chmod(other.c_str(), 0755); }, [&] { ::chmod(other.c_str(), 0700); },
         nullptr},
    };
    for (const auto& c : cases) {
        c.make();
        auto r = list();
        ASSERT_FALSE(r.ok()) << c.what;
        const std::string expected =
            c.reason ? c.reason : "Office recovery storage cannot be inspected in " + std::string(kInstallationIdentifiers[1]);
        EXPECT_EQ(r.error().reason, expected) << c.what;
        c.undo();
    }
    EXPECT_EQ(list()->size(), 2u);
}

TEST(OfficeStorage, ActiveJournalLimits) {
    OfficeTree tree;
    // The numbers 0 to 4095 make 4096 scratch folders, which still pass; the one named 4096 is the
    // 4097th and is refused. None of them holds a journal, so the limit counts scratch folders and
    // not journals found.
    for (int i = 0; i < 4096; ++i) tree.folder(tree.root() + "/quillmere-office-layout-" + std::to_string(i));
    EXPECT_TRUE(Admission::activeJournals(tree.base(), testing::runningControl()).ok());
    tree.folder(tree.root() + "/quillmere-office-layout-4096");
    EXPECT_EQ(Admission::activeJournals(tree.base(), testing::runningControl()).error().reason,
              "Known Office recovery inspection limit reached; operator review required");

    // A second tree, because the first is already over its limit. These names lack the scratch
    // prefix, so they test the other limit, on directory entries looked at: 65,536 pass and one
    // more file is refused.
    OfficeTree crowded;
    const int entries = 65536;
    for (int i = 0; i < entries; ++i) {
        // Each descriptor is closed at once; keeping them open would soon exhaust the process's
        // limit.
        const std::string name = crowded.root() + "/f" + std::to_string(i);
        ::close(::open(name.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    EXPECT_TRUE(Admission::activeJournals(crowded.base(), testing::runningControl()).ok());
    ::close(::open((crowded.root() + "/one-more").c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(Admission::activeJournals(crowded.base(), testing::runningControl()).error().reason,
              "Known Office directory inspection limit reached; operator review required");
}

// ---------------------------------------------------------------- admission

TEST(OfficeAdmission, FirstUseAndTheLockFile) {
    OfficeTree tree;
    {
        // The variable lives in this inner block, and its end releases the lock. The file itself
        // carries no data, hence the size of 0.
        auto a = admit(tree, Purpose::render);
        ASSERT_TRUE(a.ok()) << a.error().reason;
        EXPECT_EQ(statOf(tree.base() + "/Quillmere Office").st_mode & 07777, 0700u);
        const struct stat lock = statOf(tree.base() + "/Quillmere Office/Office.lock");
        EXPECT_EQ(lock.st_mode & 07777, 0600u);
        EXPECT_EQ(lock.st_size, 0);
    }
    EXPECT_TRUE(admit(tree, Purpose::render).ok()) << "the lock ends with the object";

    const std::string lock = tree.base() + "/Quillmere Office/Office.lock";
    // Each change first mends what the one before broke, so a reason belongs to one defect. A link
    // in place of the lock gives "unavailable", while a lock file with mode 0644 or with two names
    // gives "identity differs". The last two cases leave the lock alone and loosen the folders
    // above it.
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* reason;
    } cases[] = {
        {"a link", [&] {
             ::unlink(lock.c_str());
             ::symlink("elsewhere", lock.c_str());
         },
         "Shared Office lock unavailable"},
        {"mode 0644", [&] {
             ::unlink(lock.c_str());
             tree.file(lock, "", 0644);
         },
         "Shared Office lock identity differs"},
        {"a second link", [&] {
             tree.file(lock, "", 0600);
             ::link(lock.c_str(), (tree.base() + "/Quillmere Office/again").c_str());
         },
         "Shared Office lock identity differs"},
        {"shared folder 0755", [&] {
             ::unlink((tree.base() + "/Quillmere Office/again").c_str());
             ::chmod((tree.base() + "/Quillmere Office").c_str(), 0755);
         },
         "Office coordination requires private owned storage"},
        {"base writable by others", [&] {
             ::chmod((tree.base() + "/Quillmere Office").c_str(), 0700);
             ::chmod(tree.base().c_str(), 0757);
         },
         "Office coordination requires private owned storage"},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(reasonOf(admit(tree, Purpose::render)), c.reason) << c.what;
    }
    ::chmod(tree.base().c_str(), 0755);
    // The base may be readable by others, just not writable: 0757 was refused, 0755 is accepted.
    // The lock file left by the cases is good again too.
    EXPECT_TRUE(admit(tree, Purpose::render).ok());
    // The base is the same and in order, but com.example.x is not a known installation.
    EXPECT_EQ(reasonOf(Admission::create(tree.base(), tree.base() + "/com.example.x/NativeOfficeLayout", Purpose::render,
                                         testing::runningControl())),
              "Unknown Office recovery root");
}

TEST(OfficeAdmission, Decisions) {
    OfficeTree tree;
    // The steps of this test share one tree and depend on their order: each check relies on the
    // marker, journals and receipt left by the lines before it.
    const std::string own = "Office operator review is required for " + kOwn + "; this installation will not restore another root";
    const std::string scratch = tree.scratch();
    ASSERT_TRUE(admit(tree, Purpose::render).ok());  // makes the shared folder

    // The marker is well formed and fits the root, yet a render is still refused; below, the same
    // text lets a recovery in once its journal exists.
    tree.file(markerPath(tree), markerText(tree));
    EXPECT_EQ(reasonOf(admit(tree, Purpose::render)), own) << "any marker refuses a render";
    // Well formed, but the device is not that of the root, so even a recovery may not act on it.
    tree.file(markerPath(tree), markerText(tree, "1"));
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), own) << "a marker of another device";
    ::unlink(markerPath(tree).c_str());

    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "No single owned Office journal is available for recovery");
    const std::string journal = writeJournal(scratch);
    // One journal without a marker: a render has to wait for the recovery, and the recovery is
    // admitted. A second journal in the same root leaves no single candidate, and the recovery is
    // refused instead of picking one.
    EXPECT_EQ(reasonOf(admit(tree, Purpose::render)), "Office settings need explicit recovery before another count");
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "admitted");
    writeJournal(tree.scratch("quillmere-office-layout-Two"));
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "Multiple Office journals require operator review");
    std::filesystem::remove_all(tree.root() + "/quillmere-office-layout-Two");

    // With the own marker: the journal it names, or only its receipt.
    tree.file(markerPath(tree), markerText(tree));
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "admitted");
    const std::string receipt = scratch + "/" + receiptName(testing::kRequestId);
    // Journal and receipt of one request now exist side by side. A finished resolution leaves just
    // the receipt, so the pair does not tell which of the two counts.
    tree.file(receipt, "{}");
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "Office recovery evidence is ambiguous");
    ::unlink(journal.c_str());
    // With the journal gone, the receipt is enough for a recovery, and the admission reports it as
    // resolved from the start. What remains to be done is removing the marker.
    auto receiptOnly = admit(tree, Purpose::recovery);
    ASSERT_TRUE(receiptOnly.ok()) << receiptOnly.error().reason;
    EXPECT_EQ(receiptOnly.value()->resolvedJournal(), receipt);
    // This admission sits in a variable and would hold the lock through the checks below.
    receiptOnly.value().reset();
    ::chmod(receipt.c_str(), 0644);
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "Office coordination requires private owned storage");
    ::unlink(receipt.c_str());
    // The marker now names a request with neither journal nor receipt. A missing file gives the
    // same reason as one that is not private.
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "Office coordination requires private owned storage");
    ::unlink(markerPath(tree).c_str());

    // The own journal and marker are gone by now, so the journal of the other installation alone
    // decides. Its reason names that installation and is the same for a render and a recovery.
    const std::string other = tree.otherRoot(2);
    writeJournal(tree.folder(other + "/quillmere-office-layout-Q"));
    const std::string foreign = "Office operator review is required for " + std::string(kInstallationIdentifiers[2]) +
                                "; its recovery interface may be unavailable";
    EXPECT_EQ(reasonOf(admit(tree, Purpose::render)), foreign);
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), foreign);
}

TEST(OfficeAdmission, MarkerReading) {
    OfficeTree tree;
    const struct stat root = statOf(tree.root());
    auto marker = Admission::decode(markerText(tree));
    ASSERT_TRUE(marker.ok());
    EXPECT_EQ(marker->rootID, kOwn);
    EXPECT_EQ(marker->inode, std::to_string(root.st_ino));
    EXPECT_EQ(marker->ownerPID, 4242);
    // Decoding and encoding again returns the same bytes, which confirms that the text made by
    // hand has the encoder's form.
    EXPECT_EQ(*NativeOfficeLayoutService::encode(marker->value()), markerText(tree));
    // This is 2^64 - 1, the largest unsigned 64-bit number. The list below refuses the next one,
    // 18446744073709551616.
    EXPECT_TRUE(Admission::decode(markerText(tree, "18446744073709551615")).ok()) << "a device above 2^32";

    const std::string good = markerText(tree);
    // Changes the first occurrence of `from`, which has to be in the text: otherwise find returns
    // npos and replace throws.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Apart from the last entry, each text differs from an accepted marker in one member. The
    // device must be plain decimal, without a leading zero or sign. An owner PID of 1, a fraction
    // and a boolean are refused, and `true` does not pass for version 1. The request id in
    // capitals is refused here, although claim accepts that spelling.
    const std::string refused[] = {
        markerText(tree, {}, R"(,"extra":1)"),
        replaced(testing::kRequestId, "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6"),
        markerText(tree, "0" + std::to_string(root.st_dev)),
        markerText(tree, "-1"),
        markerText(tree, "18446744073709551616"),
        replaced("4242", "1"),
        replaced("4242", "2.5"),
        replaced("4242", "true"),
        replaced(R"("version":1)", R"("version":true)"),
        replaced(kOwn, "com.example.other"),
        replaced(testing::kScratchName, "scratch"),
        replaced("com.microsoft.Word", "com.microsoft.Powerpoint"),
        "not json",
    };
    for (const auto& text : refused) {
        auto r = Admission::decode(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().reason, "Unknown shared Office intent") << text;
    }
    // The value counts and not the notation: 4242.0 is a whole number, whereas 2.5 above is not.
    EXPECT_TRUE(Admission::decode(replaced("4242", "4242.0")).ok());

    ASSERT_TRUE(admit(tree, Purpose::render).ok());
    // Blanks after the object leave it valid JSON, so the total of 4097 bytes is what gets it
    // refused. The marker written next is short enough to be read and fails in decoding.
    tree.file(markerPath(tree), good + std::string(4097 - good.size(), ' '));
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "Office intent read limit exceeded");
    tree.file(markerPath(tree), markerText(tree, {}, R"(,"extra":1)"));
    EXPECT_EQ(reasonOf(admit(tree, Purpose::recovery)), "Unknown shared Office intent");
}

TEST(OfficeAdmission, ClaimAndResolve) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string journal = writeJournal(scratch);
    const std::string otherScratch = tree.scratch("quillmere-office-layout-Other");
    // A single journal without a marker is what lets this recovery in. The reference `a` points
    // into `admitted`, which keeps the lock until the test ends.
    auto admitted = Admission::create(tree.base(), tree.root(), Purpose::recovery, testing::runningControl());
    ASSERT_TRUE(admitted.ok()) << admitted.error().reason;
    Admission& a = **admitted;

    // Journals outside the owned root, or that describe another request.
    tree.folder(tree.root() + "/not-a-scratch");
    const std::string foreignRoot = tree.otherRoot(1);
    const std::string foreignScratch = tree.folder(foreignRoot + "/" + std::string(testing::kScratchName));
    // The first three journals are in the wrong place: a folder without a scratch name, another
    // installation's root, a different file name. The next two have the right path, but the
    // request or application given does not agree with the journal. The last folder has a proper
    // name and no journal in it. A refused claim must not leave a marker, because a marker refuses
    // any later render.
    struct Case {
        std::string journal;
        std::string_view requestId;
        NativeOfficeApplication application;
        const char* reason;
    } cases[] = {
        {tree.root() + "/not-a-scratch/NativeOffice-recovery.json", testing::kRequestId, NativeOfficeApplication::word,
         "Office intent is outside its owned recovery root"},
        {foreignScratch + "/NativeOffice-recovery.json", testing::kRequestId, NativeOfficeApplication::word,
         "Office intent is outside its owned recovery root"},
        {scratch + "/journal.json", testing::kRequestId, NativeOfficeApplication::word,
         "Office intent is outside its owned recovery root"},
        {journal, "11111111-2222-4333-8444-555555555555", NativeOfficeApplication::word, "Local Office intent differs"},
        {journal, testing::kRequestId, NativeOfficeApplication::excel, "Local Office intent differs"},
        {otherScratch + "/NativeOffice-recovery.json", testing::kRequestId, NativeOfficeApplication::word,
         "Office coordination requires private owned storage"},
    };
    for (const auto& c : cases) {
        auto claimed = a.claim(c.journal, c.requestId, c.application);
        ASSERT_FALSE(claimed.ok()) << c.journal;
        EXPECT_EQ(claimed.error().reason, c.reason) << c.journal;
        EXPECT_FALSE(std::filesystem::exists(markerPath(tree)));
    }

    // The claim publishes the marker; a repeated claim writes nothing.
    ASSERT_TRUE(a.claim(journal, "0F8E2A34-5B6C-4D7E-8F90-A1B2C3D4E5F6", NativeOfficeApplication::word).ok());
    // The claim above gave the id in capitals, but the marker carries kRequestId: the two are
    // matched without regard to case and one spelling is published. The expected ownerPID is the
    // fixed 4242 and not the number of the test process.
    EXPECT_EQ(testing::contentOf(markerPath(tree)),
              R"({"application":"com.microsoft.Word","device":")" + std::to_string(statOf(tree.root()).st_dev) +
                  R"(","inode":")" + std::to_string(statOf(tree.root()).st_ino) + R"(","ownerPID":4242,"requestId":")" +
                  std::string(testing::kRequestId) + R"(","rootID":")" + kOwn + R"(","scratch":")" +
                  std::string(testing::kScratchName) + R"(","version":1})");
    EXPECT_EQ(statOf(markerPath(tree)).st_mode & 07777, 0600u);
    // Publishing again would move a new file into place and change the inode, so an equal number
    // shows that the second claim left the marker alone.
    const ino_t markerInode = statOf(markerPath(tree)).st_ino;
    ASSERT_TRUE(a.claim(journal, testing::kRequestId, NativeOfficeApplication::word).ok());
    EXPECT_EQ(statOf(markerPath(tree)).st_ino, markerInode);
    EXPECT_EQ(testing::namesIn(tree.base() + "/Quillmere Office"), (std::vector<std::string>{"Office.lock", "Pending.json"}));

    // A marker edited meanwhile.
    const std::string published = testing::contentOf(markerPath(tree));
    // The extra blank does not change the JSON value, yet the claim is refused, so the text itself
    // is compared. Writing the published text back is enough for the resolution below to go
    // through.
    tree.file(markerPath(tree), published + " ");
    EXPECT_EQ(a.claim(journal, testing::kRequestId, NativeOfficeApplication::word).error().reason,
              "Shared Office intent changed");
    tree.file(markerPath(tree), published);

    bool afterReceipt = false;
    // The callback reports success, and the test checks that it was called at all.
    auto resolved = a.resolve(journal, testing::kRequestId, NativeOfficeApplication::word, [&]() -> OfficeResult<void> {
        afterReceipt = true;
        return {};
    });
    ASSERT_TRUE(resolved.ok()) << resolved.error().reason;
    EXPECT_TRUE(afterReceipt);
    const std::string receipt = scratch + "/" + receiptName(testing::kRequestId);
    // The journal lives on under the receipt's name, and resolvedJournal points there. The marker
    // has to be gone both from the disk and from the object.
    EXPECT_EQ(a.resolvedJournal(), receipt);
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_TRUE(std::filesystem::exists(receipt));
    EXPECT_FALSE(std::filesystem::exists(markerPath(tree)));
    EXPECT_FALSE(a.marker().has_value());
}

TEST(OfficeAdmission, ResolveFailuresKeepTheReceipt) {
    OfficeTree tree;
    const std::string scratch = tree.scratch();
    const std::string receipt = scratch + "/" + receiptName(testing::kRequestId);
    const std::string journal = writeJournal(scratch);
    {
        // Someone removes the marker before the resolution removes it.
        auto a = Admission::create(tree.base(), tree.root(), Purpose::render, testing::runningControl(), [&] {
            ::unlink(markerPath(tree).c_str());
            return OfficeResult<void>{};
        });
        // The refusal comes at the admission itself, so there is no object to call resolve on.
        ASSERT_FALSE(a.ok()) << "a journal refuses a render";
    }
    // The same hook with a recovery, which the journal permits. The hook takes the marker away
    // just ahead of the resolution.
    auto a = Admission::create(tree.base(), tree.root(), Purpose::recovery, testing::runningControl(), [&] {
        ::unlink(markerPath(tree).c_str());
        return OfficeResult<void>{};
    });
    ASSERT_TRUE(a.ok());
    auto resolved = (*a)->resolve(journal, testing::kRequestId, NativeOfficeApplication::word, {});
    ASSERT_FALSE(resolved.ok());
    // By this point the journal has already become a receipt. A failure at the marker therefore
    // still leaves evidence on disk, and resolvedJournal names it for the caller.
    EXPECT_EQ(resolved.error().reason, "Shared Office marker resolution is unconfirmed");
    EXPECT_EQ((*a)->resolvedJournal(), receipt);
    EXPECT_TRUE(std::filesystem::exists(receipt));
    // Gives up the lock for the next admission on this tree.
    a.value().reset();

    // An existing receipt is never replaced.
    const std::string again = writeJournal(scratch);
    // The receipt from the first part is still there, but without a marker it does not stop the
    // recovery; the new journal is the one candidate.
    auto b = admit(tree, Purpose::recovery);
    ASSERT_TRUE(b.ok()) << b.error().reason;
    // Moving the journal over the receipt would destroy the earlier evidence. The refusal keeps
    // the new journal where it is and reports nothing as resolved.
    EXPECT_EQ((*b)->resolve(again, testing::kRequestId, NativeOfficeApplication::word, {}).error().reason,
              "Resolved Office receipt already exists");
    EXPECT_TRUE(std::filesystem::exists(again));
    EXPECT_FALSE((*b)->resolvedJournal().has_value());
    b.value().reset();
    ::unlink(markerPath(tree).c_str());
    ::unlink(receipt.c_str());

    // The marker of a receipt-only recovery is resolved without a rename.
    tree.file(receipt, testing::contentOf(again));
    ::unlink(again.c_str());
    // Rebuilds the state in which a marker and its receipt are left and the journal is gone.
    tree.file(markerPath(tree), markerText(tree));
    auto c = admit(tree, Purpose::recovery);
    ASSERT_TRUE(c.ok()) << c.error().reason;
    // The path passed to resolve is the receipt itself. Its unchanged inode shows that no new file
    // took its place, while the marker is removed.
    const ino_t receiptInode = statOf(receipt).st_ino;
    ASSERT_TRUE((*c)->resolve(*(*c)->resolvedJournal(), testing::kRequestId, NativeOfficeApplication::word, {}).ok());
    EXPECT_EQ(statOf(receipt).st_ino, receiptInode);
    EXPECT_FALSE(std::filesystem::exists(markerPath(tree)));
}

TEST(OfficeAdmission, MarkerPublicationRaces) {
    OfficeTree tree;
    const std::string journal = writeJournal(tree.scratch());
    auto a = admit(tree, Purpose::recovery);
    ASSERT_TRUE(a.ok());
    (*a)->setPublicationHook([&](std::string_view step) {
        // At "checked" the target has already been looked at, so a marker that appears now is met
        // by the final rename. Foreign text must survive, no temporary file may stay, and marker()
        // remains empty so the object does not take the other marker for its own.
        if (step == "checked") tree.file(markerPath(tree), "theirs");
    });
    auto claimed = (*a)->claim(journal, testing::kRequestId, NativeOfficeApplication::word);
    ASSERT_FALSE(claimed.ok());
    EXPECT_EQ(claimed.error().reason, "Shared Office intent publication failed");
    EXPECT_EQ(testing::contentOf(markerPath(tree)), "theirs");
    EXPECT_EQ(testing::namesIn(tree.base() + "/Quillmere Office"), (std::vector<std::string>{"Office.lock", "Pending.json"}));
    EXPECT_FALSE((*a)->marker().has_value());
}

// A child holds the per-user lock: the admission waits, polling its control,
// and stops with the control's stop; once the child lets go it is admitted.
TEST(OfficeAdmission, WaitsForTheLockHolder) {
    OfficeTree tree;
    // Makes the shared folder and the lock file that the holder needs. This temporary admission is
    // over before the holder starts.
    ASSERT_TRUE(admit(tree, Purpose::render).ok());
    testing::LockHolder holder(tree.base() + "/Quillmere Office/Office.lock");
    // Each stop has its own status and reason. The third state still says running but has 0 time
    // left, and it counts as an expired deadline just like the explicit one.
    struct Case {
        NativeOfficeControlState stop;
        const char* status;
        const char* reason;
    } stops[] = {
        {NativeOfficeControlState::cancelled(), "cancelled", "Shared Office admission cancelled"},
        {NativeOfficeControlState::deadlineExpired(), "timeout", "Shared Office admission deadline expired"},
        {NativeOfficeControlState::running(0), "timeout", "Shared Office admission deadline expired"},
        {NativeOfficeControlState::stopped(), "resourceLimit", "Shared Office admission resource limit reached"},
    };
    for (const auto& s : stops) {
        testing::CountingControl counting;
        auto r = admit(tree, Purpose::render, counting.control(3, s.stop));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().status, s.status);
        EXPECT_EQ(r.error().reason, s.reason);
        // The control is set up with 3 and asked four times in all, so the wait ends at the stop
        // and does not poll again.
        EXPECT_EQ(counting.calls->load(), 4);
    }
    holder.release();
    EXPECT_TRUE(admit(tree, Purpose::render).ok());
}

// Two processes admitting at once: the second is admitted only after the
// first releases its admission.
TEST(OfficeAdmission, TwoAdmittingProcesses) {
    OfficeTree tree;
    // Creates the folder and the lock file beforehand, so the two processes compete for the lock
    // and not for the first setup.
    ASSERT_TRUE(admit(tree, Purpose::render).ok());
    // `go` tells the child that the parent holds the lock, and `waiting` tells the parent that the
    // child's control has been polled. The pipes fix the order without any sleep.
    int go[2], waiting[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(waiting), 0);
    // Forked before the first admission exists: a descriptor inherited from
    // it would hold the lock in the child too.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Blocks until the parent has its admission; without this the child could get the lock
        // first.
        char c;
        (void)!::read(go[0], &c, 1);
        bool told = false;
        // The control doubles as a signal: its first poll writes one byte, and `told` keeps later
        // polls from writing more. The child then leaves through _exit, which skips the
        // destructors, so the OfficeTree it shares with the parent is not torn down twice.
        auto second = admit(tree, Purpose::render, [&] {
            if (!told) {
                (void)!::write(waiting[1], "w", 1);
                told = true;
            }
            return NativeOfficeControlState::running(60'000);
        });
        ::_exit(second.ok() && told ? 0 : 1);
    }
    auto first = admit(tree, Purpose::render);
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    char c;
    ASSERT_EQ(::read(waiting[0], &c, 1), 1);  // the child is polling
    // Releasing the lock is what lets the child finish. Until now the parent has held it, and the
    // child has been answering its own polls with 60,000 left.
    first.value().reset();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 0 means that the child was admitted and had polled its control before that; being
    // admitted without a poll would give 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {go[0], go[1], waiting[0], waiting[1]}) ::close(fd);
}

}  // namespace
}  // namespace quillmere::production
