#include "base/owner.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>

#include "base/files.h"

namespace quillmere::owner {

namespace {

constexpr std::uint64_t kMaxStat = 8192;
constexpr std::uint64_t kMaxBootId = 64;
constexpr std::size_t kBootIdLength = 36;
// A status file lists the process's groups, which may be many.
constexpr std::uint64_t kMaxStatus = 1u << 20;
// How many parents the search for /proc's namespace climbs.
constexpr int kMaxAncestors = 128;

// The whole of /proc/<pid>/stat; it is one short line.
std::optional<std::string> read_stat(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto got = files::read_bounded(fd.get(), kMaxStat);
    if (!got || got->over_limit || got->bytes.empty()) return std::nullopt;
    return std::move(got->bytes);
}

template <typename T>
std::optional<T> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A boot id as the kernel writes it: 36 lower-case hex digits and dashes.
bool boot_id(std::string_view text) {
    return text.size() == kBootIdLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
           });
}

std::optional<std::string> read_boot_id() {
    const files::Fd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto got = files::read_bounded(fd.get(), kMaxBootId);
    if (!got || got->over_limit) return std::nullopt;
    std::string text = std::move(got->bytes);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!boot_id(text)) return std::nullopt;
    return text;
}

// The next word of `rest`, words being parted by runs of `blanks`, and
// steps past it; none when only blanks are left.
std::optional<std::string_view> next_word(std::string_view& rest, std::string_view blanks) {
    const std::size_t begin = rest.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        rest = {};
        return std::nullopt;
    }
    rest.remove_prefix(begin);
    const std::size_t end = rest.find_first_of(blanks);
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(word.size());
    return word;
}

// The id /proc names this process by (the link /proc/self); none without a
// /proc that shows this process. In a PID namespace that has no /proc of its
// own (one entered by `unshare --pid --fork` without mounting one), /proc
// is that of an outer namespace and names this process by its id there,
// not by getpid().
std::optional<pid_t> proc_self() {
    char link[32];
    const ssize_t n = ::readlink("/proc/self", link, sizeof link);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::nullopt;
    const auto pid = whole_number<pid_t>(std::string_view(link, static_cast<std::size_t>(n)));
    if (!pid || *pid <= 0) return std::nullopt;
    return pid;
}

// Reads a status file: one "Key:\tvalue" line after another.
std::optional<Status> read_status(const std::string& path) {
    const files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto got = files::read_bounded(fd.get(), kMaxStatus);
    if (!got || got->over_limit) return std::nullopt;
    Status status;
    bool parent = false;
    std::string_view rest = got->bytes;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        std::size_t count = 0;
        std::string_view last;
        while (const auto word = next_word(value, " \t")) {
            last = *word;
            ++count;
        }
        if (key == "PPid") {
            const auto id = whole_number<pid_t>(last);
            if (count != 1 || !id || *id < 0) return std::nullopt;
            status.parent = *id;
            parent = true;
        } else if (key == "NSpid") {
            if (count == 0) return std::nullopt;
            status.levels = count;
        } else if (key == "Umask") {
            // Four octal digits; anything else tells no mask.
            const bool octal = count == 1 && !last.empty() && last.size() <= 4 &&
                               std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '7'; });
            if (octal) {
                mode_t mask = 0;
                for (const char c : last) mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(c - '0'));
                status.umask = mask;
            }
        }
    }
    if (!parent) return std::nullopt;
    return status;
}

// The inode of the PID namespace of process `pid` (its link
// /proc/<pid>/ns/pid), read only while the same process holds the id.
std::optional<std::uint64_t> namespace_of(pid_t pid, const Owner& owner) {
    const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
    struct stat ns {};
    if (::stat(path.c_str(), &ns) != 0 || ns.st_ino == 0) return std::nullopt;
    const auto after = of(pid);
    if (!after || after->start != owner.start) return std::nullopt;
    return static_cast<std::uint64_t>(ns.st_ino);
}

// The PID namespace whose ids /proc shows, for this process named `named`
// there: this process's own when it is a member of that namespace alone,
// else that of its nearest ancestor that is (a process of a nested
// namespace descends from one that made it). none when no such ancestor can
// be read.
std::optional<std::uint64_t> proc_namespace(pid_t named) {
    pid_t pid = named;
    for (int step = 0; step < kMaxAncestors && pid > 0; ++step) {
        const auto before = of(pid);
        if (!before) return std::nullopt;
        const auto status = owner::status(pid);
        if (!status) return std::nullopt;
        // Without NSpid (an old kernel) only a /proc that names this
        // process by its own id is known to be its own.
        const bool member = status->levels ? *status->levels == 1 : pid == named && named == ::getpid();
        if (member) return namespace_of(pid, *before);
        if (!status->levels) return std::nullopt;
        pid = status->parent;
    }
    return std::nullopt;
}

// Reads `key` + "=" at the front of `text` and the field up to the next
// space (or the end when `last`), and steps past it.
std::optional<std::string_view> field(std::string_view& text, std::string_view key, bool last = false) {
    if (!text.starts_with(key) || text.size() == key.size() || text[key.size()] != '=') return std::nullopt;
    text.remove_prefix(key.size() + 1);
    if (last) {
        const std::string_view value = text;
        text = {};
        return value;
    }
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(0, space);
    text.remove_prefix(space + 1);
    return value;
}

}  // namespace

std::optional<Status> status(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return read_status("/proc/" + std::to_string(pid) + "/status");
}

std::optional<Status> status_of_self() { return read_status("/proc/self/status"); }

std::optional<Owner> of(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    // The command name in field 2 may hold spaces and parentheses: the
    // fields after it start behind the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    // rest: " S ppid ..." with the state as field 3; start time is field 22.
    int field = 2;
    std::string_view state;
    std::string_view start;
    while (const auto token = next_word(rest, " ")) {
        ++field;
        if (field == 3) state = *token;
        if (field == 22) {
            start = *token;
            break;
        }
    }
    if (state == "Z" || state == "X" || state == "x") return std::nullopt;
    const auto ticks = whole_number<std::uint64_t>(start);
    if (!ticks) return std::nullopt;
    return Owner{pid, *ticks};
}

Owner self() {
    // Kept per process id: a child made by fork() reads its own.
    static std::atomic<pid_t> kept_pid{0};
    static std::atomic<pid_t> kept_named{0};
    static std::atomic<std::uint64_t> kept_start{0};
    const pid_t pid = ::getpid();
    if (kept_pid.load(std::memory_order_acquire) == pid)
        return Owner{kept_named.load(std::memory_order_relaxed), kept_start.load(std::memory_order_relaxed)};
    // Named as /proc names it, so that every process reading that /proc
    // finds it under this id; without one that shows it, nothing is read
    // (another process may hold this id there).
    const auto named = proc_self();
    const Owner me = named ? of(*named).value_or(Owner{*named, 0}) : Owner{pid, 0};
    kept_named.store(me.pid, std::memory_order_relaxed);
    kept_start.store(me.start, std::memory_order_relaxed);
    kept_pid.store(pid, std::memory_order_release);
    return me;
}

bool alive(const Owner& owner) {
    const auto now = of(owner.pid);
    return now && now->start == owner.start;
}

std::string to_text(const Owner& owner) {
    return std::to_string(owner.pid) + " " + std::to_string(owner.start);
}

std::optional<Owner> parse(std::string_view text) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto pid = whole_number<pid_t>(text.substr(0, space));
    const auto start = whole_number<std::uint64_t>(text.substr(space + 1));
    if (!pid || *pid <= 0 || !start) return std::nullopt;
    return Owner{*pid, *start};
}

std::optional<Place> here() {
    const auto named = proc_self();
    if (!named) return std::nullopt;
    Place place;
    auto boot = read_boot_id();
    if (!boot) return std::nullopt;
    place.boot = std::move(*boot);
    const auto ns = proc_namespace(*named);
    if (!ns) return std::nullopt;
    place.pid_namespace = *ns;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host) != 0) return std::nullopt;
    host[HOST_NAME_MAX] = '\0';
    place.host = host;
    return place;
}

std::optional<Mark> self_mark() {
    auto place = here();
    if (!place) return std::nullopt;
    const Owner me = self();
    if (me.start == 0) return std::nullopt;
    return Mark{me, std::move(*place)};
}

bool ended(const Mark& mark) {
    const auto place = here();
    return place && ended(mark, *place);
}

bool ended(const Mark& mark, const Place& here) { return here == mark.place && !alive(mark.owner); }

std::string mark_to_text(const Mark& mark) {
    return "pid=" + std::to_string(mark.owner.pid) + " start=" + std::to_string(mark.owner.start) +
           " boot=" + mark.place.boot + " pidns=" + std::to_string(mark.place.pid_namespace) +
           " host=" + mark.place.host;
}

std::optional<Mark> parse_mark(std::string_view text) {
    const auto pid = field(text, "pid");
    const auto start = field(text, "start");
    const auto boot = field(text, "boot");
    const auto ns = field(text, "pidns");
    const auto host = field(text, "host", true);
    if (!pid || !start || !boot || !ns || !host) return std::nullopt;
    const auto pid_value = whole_number<pid_t>(*pid);
    const auto start_value = whole_number<std::uint64_t>(*start);
    const auto ns_value = whole_number<std::uint64_t>(*ns);
    if (!pid_value || *pid_value <= 0 || !start_value || *start_value == 0 || !boot_id(*boot) || !ns_value ||
        *ns_value == 0 || host->size() > HOST_NAME_MAX)
        return std::nullopt;
    return Mark{Owner{*pid_value, *start_value}, Place{std::string(*boot), *ns_value, std::string(*host)}};
}

}  // namespace quillmere::owner
