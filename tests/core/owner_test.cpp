#include "base/owner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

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

TEST(Owner, ExitedChildIsGoneBeforeAndAfterReaping) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto running = of(child);
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(alive(*running));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Wait for its end without reaping it: it is a zombie now, gone all the same.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(alive(*running));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(alive(*running));
}

TEST(Owner, AForkedChildIsItself) {
    const Owner parent = self();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Owner me = self();
        const bool right = me.pid == ::getpid() && me != parent && alive(me);
        const char byte = right ? 'y' : 'n';
        (void)!::write(fds[1], &byte, 1);
        ::_exit(0);
    }
    ::close(fds[1]);
    char byte = 0;
    EXPECT_EQ(::read(fds[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(self(), parent);
}

TEST(Owner, ParseRefusesMalformedText) {
    for (const char* text : {"", "12", "12 ", " 12 3", "12  3", "-1 3", "0 3", "12 -3", "12 3 4", "12 3\n", "x 3"}) {
        EXPECT_FALSE(parse(text).has_value()) << '"' << text << '"';
    }
    EXPECT_EQ(parse("12 3"), (Owner{12, 3}));
}

}  // namespace
}  // namespace quillmere::owner
