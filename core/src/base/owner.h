// Owners: a process named by its id and its start time, so that a folder or a
// record left by a process that has ended can be told from one a live process
// still uses, even after the id has been given to another process.
//
//     const owner::Owner me = owner::self();
//     std::string text = owner::to_text(me);           // "4711 123456"
//     auto back = owner::parse(text);                  // the same owner
//     if (back && !owner::alive(*back)) { /* its user is gone */ }
//
// The start time is field 22 of /proc/<pid>/stat (clock ticks after boot).
// A process that has exited but is not yet reaped (a zombie) counts as gone:
// it runs no more code and uses nothing it left.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::owner {

struct Owner {
    pid_t pid = 0;
    std::uint64_t start = 0;

    bool operator==(const Owner&) const = default;
};

// This process (read once per process id, then kept; a forked child
// reads its own).
Owner self();
// The process with id `pid` as it runs now; none when there is no such
// process, it has ended (a zombie), or its record cannot be read.
std::optional<Owner> of(pid_t pid);
// True when the process `owner` names still runs: the same id with the same
// start time.
bool alive(const Owner& owner);

// "<pid> <start>", and back; parse refuses anything else (signs, spaces
// other than the one separator, a pid that is not positive).
std::string to_text(const Owner& owner);
std::optional<Owner> parse(std::string_view text);

}  // namespace quillmere::owner
