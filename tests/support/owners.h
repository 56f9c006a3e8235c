// Owners for tests of what is left behind: a process that has ended, named
// while it was still running, so that its pid and start time are real.
//
//     const owner::Owner gone = testing::ended_owner();
//     write(folder / ".quillmere-owner", testing::mark_of(gone));
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/owner.h"

namespace quillmere::testing {

// A child that was alive when it was named, then ended and reaped.
inline owner::Owner ended_owner() {
    int hold[2];
    EXPECT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(hold[1]);
        char byte;
        (void)!::read(hold[0], &byte, 1);
        ::_exit(0);
    }
    const auto named = owner::of(child);
    EXPECT_TRUE(named.has_value());
    ::close(hold[1]);
    ::close(hold[0]);
    EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    return named.value_or(owner::Owner{child, 1});
}

// The owner mark text of `owner` as a process of this place would write it.
inline std::string mark_of(const owner::Owner& owner) {
    const auto place = owner::here();
    EXPECT_TRUE(place.has_value());
    return owner::mark_to_text(owner::Mark{owner, place.value_or(owner::Place{})});
}

}  // namespace quillmere::testing
