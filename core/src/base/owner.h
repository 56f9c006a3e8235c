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
//
// A pid means something only where it was read: in one boot of one kernel,
// in one PID namespace, on one host. What is left on disk for others to
// judge (an owner mark) carries that place too, and only a mark of this
// process's own place can be judged at all:
//
//     const auto mark = owner::self_mark();              // none: never mark
//     std::string text = owner::mark_to_text(*mark);      // "pid=4711 start=..."
//     auto back = owner::parse_mark(text);
//     if (back && owner::ended(*back)) { /* its maker is gone */ }
//
// A process of another PID namespace (a container), of another boot or on
// another machine sharing the folder is never judged ended, whatever this
// machine's /proc says about its pid.
//
// Pids are those /proc shows. A process of a PID namespace that has no /proc
// of its own (`unshare --pid --fork` without mounting one) sees the /proc of
// an outer namespace: it names itself by its id there (the link /proc/self,
// not getpid()), with its start time from there, and its place is that
// outer namespace, so that every process reading the same /proc judges its
// marks, and it judges theirs, alike.
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// This process as /proc names it (read once per process id, then kept; a
// forked child reads its own). Its start is 0 when /proc cannot name it.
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

// Where a pid names a process.
struct Place {
    std::string boot;                 // /proc/sys/kernel/random/boot_id (36 characters)
    std::uint64_t pid_namespace = 0;  // inode of /proc/self/ns/pid
    std::string host;                 // gethostname

    bool operator==(const Place&) const = default;
};

// An owner with the place its pid and start time were read in.
struct Mark {
    Owner owner;
    Place place;

    bool operator==(const Mark&) const = default;
};

// This process's place, read afresh: the PID namespace is that of the
// processes /proc shows (this process's own, or the outer one whose /proc
// it sees; that one is read from the nearest ancestor of this process that
// belongs to it). none when a part cannot be read, /proc does not show this
// process, or that ancestor's namespace may not be read (another user's).
std::optional<Place> here();
// This process's mark; none when here() is none or /proc cannot name it.
std::optional<Mark> self_mark();
// True only when `mark` is of this process's place and its owner no longer
// runs. A mark of another boot, PID namespace or host is never ended here.
bool ended(const Mark& mark);
// The same with this process's place already read (a sweep reads it once).
bool ended(const Mark& mark, const Place& here);

// What this system reads of a process's status file (/proc/<pid>/status).
struct Status {
    pid_t parent = 0;                   // "PPid:", the parent's id in /proc's terms
    std::optional<std::size_t> levels;  // "NSpid:": its ids from /proc's PID namespace down to
                                        // its own; none when the kernel writes no such line
    std::optional<mode_t> umask;        // "Umask:"; none when the kernel writes no such line
};
// The status of process `pid`; none when it cannot be read or names no
// parent. status_of_self reads this process's own (/proc/self/status).
std::optional<Status> status(pid_t pid);
std::optional<Status> status_of_self();

// "pid=<pid> start=<start> boot=<boot id> pidns=<inode> host=<host name>"
// (at most 180 bytes), and back. parse_mark refuses anything else, the
// two-field owner text among them; the host name is the rest of the text.
std::string mark_to_text(const Mark& mark);
std::optional<Mark> parse_mark(std::string_view text);

}  // namespace quillmere::owner
