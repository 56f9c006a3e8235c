/*
 * Finds the last component of a path and its extension, folds ASCII case, and checks or repairs
 * UTF-8. The extension functions build on file_name, so its handling of slashes and dots decides
 * what they see. validate_utf8 and to_utf8_lossy share one decoder, utf8_step: the first stops at
 * a fault, the second replaces it and goes on. Returned views point into the caller's bytes, which
 * must outlive them.
 */
#include "base/paths.h"

#include <fmt/format.h>

namespace quillmere::paths {

// Walks backwards from the end. For "a/b/./" the slash is dropped, "." moves `end` back to 4, and
// the next round yields "b".
std::optional<std::string_view> file_name(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0) {
        while (end > 0 && path[end - 1] == '/') --end;
        if (end == 0) break;
        std::size_t start = path.rfind('/', end - 1);
        start = (start == std::string_view::npos) ? 0 : start + 1;
        std::string_view comp = path.substr(start, end - start);
        if (comp == ".") {
            end = start;
            continue;
        }
        if (comp == "..") return std::nullopt;
        return comp;
    }
    return std::nullopt;
}

std::optional<std::string_view> extension(std::string_view path) {
    auto name = file_name(path);
    if (!name) return std::nullopt;
    std::size_t dot = name->rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // For "name." dot + 1 equals the size, which substr accepts, so the result is an empty view
    // and not none.
    return name->substr(dot + 1);
}

namespace {
char lower_byte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_byte(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_byte(a[i]) != lower_byte(b[i])) return false;
    }
    return true;
}

std::optional<std::string> lower_extension(std::string_view path) {
    auto ext = extension(path);
    if (!ext) return std::nullopt;
    return ascii_lower(*ext);
}

bool has_extension(std::string_view path, std::string_view ext) {
    auto own = extension(path);
    // An empty `ext` therefore matches "name." but not "name".
    return own && equals_ignore_ascii_case(*own, ext);
}

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart (at least 1), or 0 with `bad` 0 when
// the input ends inside a sequence that could still be valid.
std::size_t utf8_step(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 0;
    if (c < 0x80) return 1;
    std::size_t need;
    // Only the first continuation byte has a narrower range: after E0 and F0 it bars overlong
    // forms, after ED surrogates, after F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        // Must come before the read below, which would otherwise pass the end of the input.
        if (i + k >= s.size()) {
            bad = 0;  // incomplete at the end
            return 0;
        }
        unsigned char d = b(i + k);
        unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
        if (d < l || d > h) {
            // Counts the lead and the good continuation bytes, not the offending one: E2 82 41
            // gives 2, so decoding resumes at 41, which may start a character.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

std::optional<Utf8Fault> validate_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_step(bytes, i, bad);
        if (n == 0) {
            Utf8Fault f;
            f.valid_up_to = i;
            if (bad != 0) f.error_len = bad;
            return f;
        }
        i += n;
    }
    return std::nullopt;
}

std::string Utf8Fault::text() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::string to_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    // Exact for valid input; repairs can outgrow it, since one bad byte becomes three.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_step(bytes, i, bad);
        if (n != 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            // An incomplete tail is one maximal subpart: the rest of the input.
            i = (bad != 0) ? i + bad : bytes.size();
        }
    }
    return out;
}

// Without this overload a std::string argument would be ambiguous, as it converts to both
// string_view and path.
std::string to_utf8_lossy(const std::string& bytes) { return to_utf8_lossy(std::string_view(bytes)); }

std::string to_utf8_lossy(const char* bytes) { return to_utf8_lossy(std::string_view(bytes)); }

std::string to_utf8_lossy(const std::filesystem::path& path) { return to_utf8_lossy(std::string_view(path.native())); }

}  // namespace quillmere::paths
