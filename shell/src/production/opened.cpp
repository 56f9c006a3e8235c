/*
 * Turns launch arguments and dropped URI lists into plain paths, and checks the spelling of a
 * server address. Both list functions pass their URIs through path_from_uri and leave out those it
 * gives no path for, so one unusable item does not cost the others. The choice between URI and
 * path rests on spelling alone; nothing here looks at the disk.
 */
#include "production/opened.h"

#include <filesystem>

#include "base/paths.h"
#include "bridge/assets.h"

namespace quillmere::shell::production::opened {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool loopback_server(std::string_view server) {
    std::string_view host = server;
    if (host.starts_with('[')) {
        const std::size_t end = host.find(']');
        // For "[::1]:8000" the bracket ends at index 4 and the three characters between are "::1",
        // the only IPv6 spelling accepted.
        return end != std::string_view::npos && host.substr(1, end - 1) == "::1";
    }
    host = host.substr(0, host.rfind(':'));
    if (host == "localhost") return true;
    // 127.0.0.0/8 in dotted decimal.
    if (!host.starts_with("127.")) return false;
    int dots = 0;
    std::size_t digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0 || digits > 3) return false;
            ++dots;
            digits = 0;
        } else if (digit(c)) {
            ++digits;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0 && digits <= 3;
}

bool has_scheme(std::string_view text) {
    if (text.empty() || !alpha(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') return true;
        // A '/' ends the search, so "Docs/a:b" counts as a path although it holds a colon.
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

std::optional<std::string> path_from_uri(std::string_view uri) {
    if (!has_scheme(uri)) return std::nullopt;
    std::string_view rest = uri.substr(uri.find(':') + 1);
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view host = authority;
        if (!host.starts_with('[')) host = host.substr(0, host.find(':'));
        if (!host.empty() && !paths::equals_ignore_ascii_case(host, "localhost")) return std::nullopt;
        if (rest.empty()) rest = "/";
    }
    // "mailto:x" and the like have no hierarchical path.
    if (!rest.starts_with('/')) return std::nullopt;
    return assets::percent_decode(rest);
}

std::vector<std::string> launch_paths(const std::vector<std::string>& arguments, std::string_view cwd) {
    std::vector<std::string> out;
    for (const std::string& argument : arguments) {
        if (argument == kAutomationSwitch || argument.empty()) continue;
        if (argument.front() != '/' && has_scheme(argument)) {
            if (auto path = path_from_uri(argument)) out.push_back(std::move(*path));
            continue;
        }
        std::filesystem::path path(argument);
        if (path.is_relative()) path = std::filesystem::path(cwd) / path;
        // Purely textual: "../Music/" under "/home/me" becomes "/home/Music/", then loses its last
        // slash. The root "/" keeps its own.
        std::string text = path.lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> uri_list_paths(std::string_view uri_list) {
    std::vector<std::string> out;
    while (!uri_list.empty()) {
        const std::size_t end = uri_list.find('\n');
        std::string_view line = uri_list.substr(0, end);
        // A last line without a newline still counts: the rest becomes empty and the loop ends
        // after it.
        uri_list = end == std::string_view::npos ? std::string_view() : uri_list.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        if (auto path = path_from_uri(line)) out.push_back(std::move(*path));
    }
    return out;
}

}  // namespace quillmere::shell::production::opened
