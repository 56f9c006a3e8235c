#include "base/owner.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <string>

#include "base/files.h"

namespace quillmere::owner {

namespace {

constexpr std::uint64_t kMaxStat = 8192;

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

}  // namespace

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
    while (!rest.empty()) {
        const std::size_t begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const std::size_t end = rest.find(' ');
        const std::string_view token = rest.substr(0, end);
        ++field;
        if (field == 3) state = token;
        if (field == 22) {
            start = token;
            break;
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    if (state == "Z" || state == "X" || state == "x") return std::nullopt;
    const auto ticks = whole_number<std::uint64_t>(start);
    if (!ticks) return std::nullopt;
    return Owner{pid, *ticks};
}

Owner self() {
    // Kept per process id: a child made by fork() reads its own.
    static std::atomic<pid_t> kept_pid{0};
    static std::atomic<std::uint64_t> kept_start{0};
    const pid_t pid = ::getpid();
    if (kept_pid.load(std::memory_order_acquire) == pid) return Owner{pid, kept_start.load(std::memory_order_relaxed)};
    const Owner me = of(pid).value_or(Owner{pid, 0});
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

}  // namespace quillmere::owner
