/*
 * Tests the Linux side of the Office host: what it answers where no Office is found, how it
 * recognises a running process, and how it records a folder. The process test starts a real child,
 * compares its record with ps, and follows it from running through zombie to reaped. The folder
 * test reads a packed record at fixed byte offsets and compares it with lstat, once for each way
 * of opening the folder.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "platform/office_host.h"
#include "platform/process.h"
#include "services/office_events.h"
#include "support/office_tree.h"

namespace quillmere::platform {
namespace {

using quillmere::testing::runCommand;
using quillmere::testing::shellQuote;
using quillmere::testing::TempDir;

// Copies the bytes instead of casting the pointer, as a field in a string's buffer need not be
// aligned for its type. The caller must keep at + 4 within the record.
std::uint32_t u32(const std::string& record, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, record.data() + at, sizeof v);
    return v;
}

std::uint64_t u64(const std::string& record, std::size_t at) {
    std::uint64_t v;
    std::memcpy(&v, record.data() + at, sizeof v);
    return v;
}

TEST(LinuxOfficeLayer, FindsNoOfficeAndRefusesEverything) {
    OfficeHost& host = linuxOfficeHost();
    for (std::string_view bundle : {"com.microsoft.Word", "com.microsoft.Excel"}) {
        EXPECT_FALSE(host.installed(bundle).has_value());
        EXPECT_TRUE(host.running(bundle).empty());
    }
    // The record is made by hand, so launch has to refuse by itself and not rely on installed
    // having found nothing.
    EXPECT_FALSE(host.launch(InstalledOffice{"/Applications/Microsoft Word.app", "/bin/true", "1"}).ok());
    EXPECT_EQ(host.compileRequirement("anchor apple generic"), kSigningUnavailable);
    EXPECT_EQ(host.staticCode("/Applications/Microsoft Word.app"), kSigningUnavailable);
    EXPECT_EQ(host.checkStaticCode("/Applications/Microsoft Word.app", "x"), kSigningUnavailable);
    EXPECT_EQ(host.runningCode(::getpid()), kSigningUnavailable);
    EXPECT_EQ(host.checkRunningCode(::getpid(), "x"), kSigningUnavailable);
    auto sent = host.send(::getpid(), OfficeEvent{1, 2, ""}, 30.0);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), -600);
    EXPECT_FALSE(host.mountedVolumes().has_value());

    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    // rfind from position 0 can match only at the start, so this is a prefix test: system name,
    // release and an opening bracket, with the rest left open.
    EXPECT_EQ(host.operatingSystemVersion().rfind(std::string(name.sysname) + " " + name.release + " (", 0), 0u);

    // One layer up, the host's empty answer must come out as a connection error that names the
    // application asked for.
    production::WordAppleEvents events(host, production::NativeOfficeApplication::excel);
    auto connected = events.connect(quillmere::testing::runningControl());
    ASSERT_FALSE(connected.ok());
    EXPECT_EQ(connected.error().reason, "Installed Microsoft Excel is unavailable");
    EXPECT_EQ(connected.error().status, "unsupported");
}

// Our own child, started from a copy of sleep inside a bundle layout,
// against ps; then a zombie and a reaped child are terminated.
TEST(LinuxOfficeLayer, ProcessRecordsOfOwnChildren) {
    TempDir dir;
    const std::string bundle = dir.path().string() + "/Sleeper.app";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    const std::string executable = bundle + "/Contents/MacOS/Sleeper";
    // The copy gives the child an executable path no other process has. A sleep started elsewhere
    // on the machine cannot match, so processesOf below must find exactly one.
    std::filesystem::copy_file("/bin/sleep", executable);
    ::chmod(executable.c_str(), 0755);

    auto spawned = spawn(SpawnRequest{executable, {"30"}});
    ASSERT_TRUE(spawned.ok()) << spawned.error().text();
    const pid_t pid = spawned->process->id();

    auto record = processRecord(pid);
    ASSERT_TRUE(record.ok()) << record.error().text();
    EXPECT_FALSE(record->zombie);
    EXPECT_EQ(record->executable, executable);
    const auto ps = runCommand("date -d \"$(ps -o lstart= -p " + std::to_string(pid) + ")\" +%s");
    ASSERT_EQ(ps.status, 0) << "ps (procps) and date must be installed";
    // The record keeps fractions of a second and ps does not, so the two may fall on either side
    // of a second: 1000.9 floors to 1000 where ps may say 1001.
    EXPECT_NEAR(std::floor(record->launchDate), std::stod(ps.out), 1.0);

    const auto found = processesOf(executable);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, pid);
    EXPECT_EQ(found[0].bundle, bundle);
    EXPECT_FALSE(found[0].terminated);
    EXPECT_EQ(found[0].launchDate, record->launchDate);

    const OfficeHost& host = linuxOfficeHost();
    EXPECT_FALSE(host.refreshed(found[0]).terminated);
    RunningOffice stepped = found[0];  // as read before the wall clock was stepped
    *stepped.launchDate += 1.0;
    // The pid still runs, but a launch date one second off makes it another process. Pid and date
    // identify a process together, which guards against a pid that was used again.
    EXPECT_TRUE(host.refreshed(stepped).terminated);
    EXPECT_NE(production::launchBitsOf(stepped), production::launchBitsOf(found[0]));

    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info {};
    // WNOWAIT waits for the exit but leaves the child unreaped. Without it the zombie would be
    // gone before its record could be read.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    auto zombie = processRecord(pid);
    ASSERT_TRUE(zombie.ok());
    EXPECT_TRUE(zombie->zombie);
    EXPECT_TRUE(host.refreshed(found[0]).terminated);
    // This reaps the child. From here the pid has no record at all, and refreshed must report that
    // as terminated too, not only the zombie state.
    ASSERT_TRUE(spawned->process->try_wait().ok());
    EXPECT_FALSE(processRecord(pid).ok());
    EXPECT_TRUE(host.refreshed(found[0]).terminated);
    EXPECT_TRUE(processesOf(executable).empty());
}

TEST(LinuxOfficeLayer, FolderRecordsWithAndWithoutOpenat2) {
    TempDir dir;
    const std::string folder = dir.path().string() + "/Startup";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ::symlink(folder.c_str(), (dir.path().string() + "/Linked").c_str());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    for (bool openat2 : {true, false}) {
        SCOPED_TRACE(openat2 ? "openat2" : "walk");
        auto record = directoryRecord(folder, openat2);
        ASSERT_TRUE(record.ok()) << record.error().text();
        ASSERT_EQ(record->size(), kRecordBytes);
        // The record opens with its own length, then holds the two constants at 4 and 12, the
        // device at 24, the inode at 32 and the number of entries at 40.
        EXPECT_EQ(u32(*record, 0), kRecordBytes);
        EXPECT_EQ(u32(*record, 4), kRecordCommon);
        EXPECT_EQ(u32(*record, 12), kRecordDirectory);
        EXPECT_EQ(u64(*record, 24), static_cast<std::uint64_t>(st.st_dev));
        EXPECT_EQ(u64(*record, 32), static_cast<std::uint64_t>(st.st_ino));
        EXPECT_EQ(u32(*record, 40), 0u);

        EXPECT_FALSE(directoryRecord(dir.path().string() + "/Linked", openat2).ok());
        // With "/." added the link is no longer the last component, so O_NOFOLLOW on the final
        // open would not stop it. Links must be refused at every step of the path.
        EXPECT_FALSE(directoryRecord(dir.path().string() + "/Linked/.", openat2).ok());
        EXPECT_FALSE(directoryRecord("relative/path", openat2).ok());
    }
    ASSERT_TRUE(quillmere::testing::runCommand("touch " + shellQuote(folder + "/.hidden")).status == 0);
    for (bool openat2 : {true, false}) {
        auto record = directoryRecord(folder, openat2);
        ASSERT_TRUE(record.ok());
        // A dot file counts as an entry, while "." and ".." do not: the same folder gave 0 when
        // empty.
        EXPECT_EQ(u32(*record, 40), 1u);
    }
}

}  // namespace
}  // namespace quillmere::platform
