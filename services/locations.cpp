/*
 * Cuts, joins and compares locations as plain text, and resolves them against the file system in
 * one place only. Resolution asks the system for the whole path first, then for ever shorter
 * prefixes, and puts the unresolved rest back as text. Only the comparison treats different
 * Unicode forms as equal; the cutting and joining work on bytes.
 */
#include "services/locations.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/unicode.h"

namespace quillmere::production {

std::string file_location(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::string parent_location(std::string_view location) {
    const std::string trimmed = file_location(location);
    const auto slash = trimmed.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

std::string child_location(std::string_view parent, std::string_view name) {
    std::string out(parent);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

std::string_view last_component(std::string_view location) {
    while (location.size() > 1 && location.back() == '/') location.remove_suffix(1);
    if (location == "/") return {};
    const auto slash = location.rfind('/');
    return slash == std::string_view::npos ? location : location.substr(slash + 1);
}

bool same_location(std::string_view a, std::string_view b) { return a == b || unicode::canonically_equal(a, b); }

namespace {

// Empty stands for any failure, which is unambiguous because a successful realpath is never empty.
// The buffer it allocates must go back through free.
std::string real(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> found(::realpath(path.c_str(), nullptr), &std::free);
    return found ? std::string(found.get()) : std::string();
}

// "." and ".." resolved by the text of an absolute path.
std::string standardized(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto next = path.find('/', at);
        const std::string_view part = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
        if (part == "..") {
            // At the root there is nothing to drop, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (next == std::string_view::npos) break;
        at = next + 1;
    }
    std::string out;
    for (const auto part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out.empty() ? "/" : out;
}

}  // namespace

std::string resolved_location(std::string_view location) {
    if (location.empty() || location.front() != '/') return std::string(location);
    const std::string whole = standardized(location);
    // The original text is tried, not the standardised one, so the system follows a link before
    // applying a ".." behind it.
    if (std::string found = real(std::string(location)); !found.empty()) return found;
    // The longest existing prefix is made canonical; the rest is kept as text.
    std::string head = whole;
    std::string tail;
    while (head != "/") {
        const auto slash = head.rfind('/');
        // With "/a" a link to "/b" and no "new" inside, "/a/new/x" moves "/x" and then "/new/x"
        // into tail; "/a" resolves and the result is "/b/new/x".
        tail = head.substr(slash) + tail;
        head = slash == 0 ? "/" : head.substr(0, slash);
        if (std::string found = real(head); !found.empty()) {
            // tail already begins with "/", so a root prefix is left out to avoid "//x".
            return found == "/" ? tail : found + tail;
        }
    }
    return whole;
}

}  // namespace quillmere::production
