/*
 * Runs the process-identity functions against the live kernel: an Owner pairs a pid with a start
 * time, and a Mark adds the place where that pid has meaning. The tests take real identities from
 * this process, from forked children and from /proc, then compare them with getpid, getppid, stat
 * and gethostname. Children are held alive by a signal wait or a pipe while their identity is
 * read, and are checked again after they end. The parsers are fed near-miss texts, so each
 * accepted form is pinned from both sides.
 */
#include "base/owner.h"

#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

#include "support/owners.h"

namespace quillmere::owner {
namespace {

TEST(Owner, SelfIsAliveAndRoundTrips) {
    const Owner me = self();
    EXPECT_EQ(me.pid, ::getpid());
    EXPECT_GT(me.start, 0u);
    EXPECT_TRUE(alive(me));
    EXPECT_EQ(parse(to_text(me)), me);
    // The same id with another start time is another process.
    EXPECT_FALSE(alive(Owner{me.pid, me.start + 1}));
}

// The status file as this process and its parent see it: the parent's id,
// the umask (read without changing it), and one PID namespace level here.
TEST(Owner, TheStatusFileGivesParentUmaskAndLevels) {
    // A known mask is set for the two reads and put back before the first ASSERT, since an ASSERT
    // that fails returns at once and would leave 027 in force for later tests.
    const mode_t mask = ::umask(027);
    const auto mine = status_of_self();
    const auto by_id = status(::getpid());
    ::umask(mask);
    ASSERT_TRUE(mine.has_value());
    ASSERT_TRUE(by_id.has_value());
    EXPECT_EQ(mine->parent, ::getppid());
    EXPECT_EQ(mine->umask, std::optional<mode_t>(027));
    EXPECT_EQ(by_id->parent, mine->parent);
    EXPECT_EQ(by_id->levels, mine->levels);
    EXPECT_FALSE(status(0).has_value());
    // The largest pid_t lies above the kernel's own limit for ids, so no running process can hold
    // it.
    EXPECT_FALSE(status(std::numeric_limits<pid_t>::max()).has_value());
}

TEST(Owner, ExitedChildIsGoneBeforeAndAfterReaping) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The identity is taken while the child waits in pause(); the later checks reuse this value
    // and ask whether that same process still lives.
    const auto running = of(child);
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(alive(*running));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Wait for its end without reaping it: it is a zombie now, gone all the same.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so the waitpid below can still collect it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(alive(*running));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(alive(*running));
}

TEST(Owner, AForkedChildIsItself) {
    // Taken before the fork, so the child starts with whatever this call left in memory and must
    // still name itself by its own pid.
    const Owner parent = self();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Owner me = self();
        // A failed expectation in the child would not reach the parent's test result, so the
        // verdict travels as one byte through the pipe.
        const bool right = me.pid == ::getpid() && me != parent && alive(me);
        const char byte = right ? 'y' : 'n';
        (void)!::write(fds[1], &byte, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so a child that dies early gives a read of 0 instead of
    // a hang.
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(self(), parent);
}

TEST(Owner, ParseRefusesMalformedText) {
    // The accepted form is two decimal numbers with one space between and nothing around them; a
    // pid of 0 or a sign is refused.
    for (const char* text : {"", "12", "12 ", " 12 3", "12  3", "-1 3", "0 3", "12 -3", "12 3 4", "12 3\n", "x 3"}) {
        EXPECT_FALSE(parse(text).has_value()) << '"' << text << '"';
    }
    EXPECT_EQ(parse("12 3"), (Owner{12, 3}));
}

// A mark names the process with where its pid means something: this boot,
// this PID namespace and this host; only a mark of that place is judged.
TEST(Owner, AMarkNamesItsPlace) {
    const auto mark = self_mark();
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->owner, self());
    std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
    std::string boot((std::istreambuf_iterator<char>(boot_file)), {});
    // The kernel ends the id with a newline, which the place does not keep.
    if (!boot.empty() && boot.back() == '\n') boot.pop_back();
    EXPECT_EQ(mark->place.boot, boot);
    struct stat ns {};
    ASSERT_EQ(::stat("/proc/self/ns/pid", &ns), 0);
    EXPECT_EQ(mark->place.pid_namespace, ns.st_ino);
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host), 0);
    EXPECT_EQ(mark->place.host, host);
    EXPECT_EQ(parse_mark(mark_to_text(*mark)), mark);
    EXPECT_FALSE(parse(mark_to_text(*mark))) << "the two-field reading refuses a mark";

    EXPECT_FALSE(ended(*mark));
    // The owner has ended and the place is this one, so the mark can be judged; with one part of
    // the place changed below, the same owner is no longer reported as ended.
    const Mark gone{testing::ended_owner(), mark->place};
    EXPECT_TRUE(ended(gone));
    const std::function<void(Place&)> moves[] = {
        [](Place& p) { p.boot = "00000000-0000-4000-8000-000000000000"; },
        [](Place& p) { ++p.pid_namespace; },
        [](Place& p) { p.host += "x"; },
    };
    for (const auto& move : moves) {
        Mark elsewhere = gone;
        move(elsewhere.place);
        EXPECT_FALSE(ended(elsewhere)) << mark_to_text(elsewhere);
    }

    // The longest mark there can be.
    const Mark longest{Owner{std::numeric_limits<pid_t>::max(), std::numeric_limits<std::uint64_t>::max()},
                       Place{mark->place.boot, std::numeric_limits<std::uint64_t>::max(), std::string(HOST_NAME_MAX, 'h')}};
    // With a 64-byte host name the bound is met exactly: pid= and 10 digits make 14, start 27,
    // boot 42, pidns 27 and host 70, separators included, which is 180.
    EXPECT_LE(mark_to_text(longest).size(), 180u);
    EXPECT_EQ(parse_mark(mark_to_text(longest)), longest);
}

TEST(Owner, ParseMarkRefusesOtherForms) {
    const std::string boot = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const std::string good = "pid=12 start=3 boot=" + boot + " pidns=4026531836 host=box";
    ASSERT_TRUE(parse_mark(good));
    EXPECT_EQ(parse_mark(good)->place.host, "box");
    // The host is the last field and takes the rest of the text, spaces included.
    EXPECT_EQ(parse_mark("pid=12 start=3 boot=" + boot + " pidns=7 host=a b")->place.host, "a b");
    // These cover missing fields, another order, zero or negative numbers, a boot id of wrong
    // length or letters, extra spaces and a host one byte too long.
    const std::vector<std::string> refused = {
        "", "12 3", "pid=12 start=3", "pid=12 start=3 boot=" + boot + " pidns=7",
          "start=3 pid=12 boot=" + boot + " pidns=7 host=box", "pid=0 start=3 boot=" + boot + " pidns=7 host=box",
          "pid=-1 start=3 boot=" + boot + " pidns=7 host=box", "pid=12 start=0 boot=" + boot + " pidns=7 host=box",
          "pid=12 start=3 boot=" + boot + " pidns=0 host=box", "pid=12 start=3 boot=short pidns=7 host=box",
          "pid=12 start=3 boot=" + std::string(36, 'G') + " pidns=7 host=box",
          "pid=12  start=3 boot=" + boot + " pidns=7 host=box", " pid=12 start=3 boot=" + boot + " pidns=7 host=box",
          "pid=12 start=3 boot=" + boot + " pidns=7 host=" + std::string(HOST_NAME_MAX + 1, 'h')};
    for (const std::string& text : refused) {
        EXPECT_FALSE(parse_mark(text)) << '"' << text << '"';
    }
}

// A process of a PID namespace without a /proc of its own (one started with
// `unshare --pid --fork` and no --mount-proc) sees this /proc: it names
// itself as this /proc does and takes this place, so that its mark is judged
// here, ended once it has gone.
TEST(Owner, AProcOfAnOuterNamespaceNamesTheProcessAsItDoes) {
    // marks carries the inner process's mark, pids its id as seen outside, and go keeps it running
    // until the parent closes the write end.
    int marks[2];
    int pids[2];
    int go[2];
    ASSERT_EQ(::pipe(marks), 0);
    ASSERT_EQ(::pipe(pids), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(marks[0]);
        ::close(pids[0]);
        ::close(go[1]);
        // unshare moves later children, not the caller, into the new namespace, hence the second
        // fork; exit code 2 tells the parent to skip.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
        const pid_t first = ::fork();
        if (first == 0) {
            const auto mark = self_mark();
            // Pid 1 proves that the process is the first of a new namespace; "none" does not parse
            // as a mark.
            const std::string text = ::getpid() == 1 && mark ? mark_to_text(*mark) : "none";
            (void)!::write(marks[1], text.data(), text.size());
            ::close(marks[1]);
            char byte = 0;
            (void)!::read(go[0], &byte, 1);
            ::_exit(0);
        }
        ::close(marks[1]);
        (void)!::write(pids[1], &first, sizeof first);
        int status = 0;
        ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    ::close(marks[1]);
    ::close(pids[1]);
    ::close(go[0]);
    std::string text;
    char buffer[256];
    // The loop ends when the last write end of marks is closed, which the inner process does after
    // writing while it stays alive.
    for (ssize_t n; (n = ::read(marks[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    pid_t first = 0;
    const bool named = ::read(pids[0], &first, sizeof first) == sizeof first;
    const auto mark = parse_mark(text);
    // Only non-fatal checks run here, because the children still have to be released and reaped.
    if (mark) {
        EXPECT_TRUE(named);
        EXPECT_EQ(mark->owner.pid, first) << "its id in this /proc, not 1";
        EXPECT_EQ(of(first), mark->owner);
        EXPECT_EQ(mark->place, here());
        EXPECT_FALSE(ended(*mark)) << "it still runs";
    }
    ::close(go[1]);
    ::close(marks[0]);
    ::close(pids[0]);
    int status = 0;
    // The middle process exits after reaping the inner one, so the mark's owner is gone once this
    // returns.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "the kernel refuses namespaces to this test";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(mark) << text;
    EXPECT_TRUE(ended(*mark)) << "judged here once it has gone";
}

}  // namespace
}  // namespace quillmere::owner
