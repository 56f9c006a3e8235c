/*
 * Parses a message into a tree of parts. Parser::part cuts the header block into fields, derives
 * media type, charset, disposition and transfer encoding from them, and hands a multipart body to
 * Parser::split, which finds the delimiter lines and calls part again for each subpart. Header
 * parameters take two steps: raw_params cuts the text into name and value pairs, then merge_params
 * joins those that belong to one name. Bodies are sliced but not decoded here; only the transfer
 * encoding is noted. Exceeding the part or nesting limit fails the parse, while malformed headers
 * fall back to defaults.
 */
#include "mime.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "base/paths.h"

namespace quillmere::mime {
namespace {

bool wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_wsp(std::string_view s) {
    while (!s.empty() && wsp(s.front())) s.remove_prefix(1);
    while (!s.empty() && wsp(s.back())) s.remove_suffix(1);
    return s;
}

bool field_name(std::string_view name) {
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 33 && b <= 126 && c != ':';
    });
}

// One line of a byte string: its text without the line end, and where the
// next line starts.
struct Line {
    std::size_t begin = 0;
    std::size_t end = 0;   // before CR LF or LF
    std::size_t next = 0;  // after the LF (the size at the end)
};

// For "ab\r\ncd" at 0 this gives end 2 and next 4; at 4 there is no LF, so end and next are both
// 6. A CR without an LF after it does not end a line.
Line line_at(std::string_view s, std::size_t pos) {
    Line line{pos, s.size(), s.size()};
    const std::size_t lf = s.find('\n', pos);
    if (lf != std::string_view::npos) {
        line.end = lf;
        line.next = lf + 1;
    }
    if (line.end > pos && s[line.end - 1] == '\r') --line.end;
    return line;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must be there and be hex, else the '%' is copied as it stands: "%41" becomes
        // "A", while "%4" and "%zz" stay unchanged.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Extended-value bytes in the named charset as UTF-8, where that works.
std::string convert(std::string bytes, std::string_view charset) {
    // Without a charset, with a label that is not known, or when decoding fails, the bytes come
    // back as they were, so a bad charset does not lose the value.
    if (charset.empty()) return bytes;
    const encoding::Encoding* e = encoding::for_label(charset);
    if (e == nullptr) return bytes;
    auto text = encoding::decode(*e, bytes);
    return text ? std::move(text).value() : std::move(bytes);
}

// "charset'language'value": the charset and the value part.
std::pair<std::string_view, std::string_view> split_extended(std::string_view v) {
    // "utf-8'en'a%20b" gives "utf-8" and "a%20b"; the language is dropped. With fewer than two
    // quotes the whole text is the value and the charset is empty.
    const std::size_t a = v.find('\'');
    if (a == std::string_view::npos) return {{}, v};
    const std::size_t b = v.find('\'', a + 1);
    if (b == std::string_view::npos) return {{}, v};
    return {v.substr(0, a), v.substr(b + 1)};
}

using RawParams = std::vector<std::pair<std::string, std::string>>;

// Parameters after the first ';' of a header value.
RawParams raw_params(std::string_view s) {
    RawParams out;
    std::size_t pos = 0;
    auto skip = [&] {
        while (pos < s.size() && wsp(s[pos])) ++pos;
    };
    while (pos < s.size()) {
        // Each round starts by looking for the next ';', which also skips stray text after a
        // closing quote. For `a/b; x=1; y="p;q"` the pairs are x with 1 and y with p;q, as the
        // quoted ';' is consumed with its value.
        const std::size_t semi = s.find(';', pos);
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
        skip();
        std::size_t eq = pos;
        while (eq < s.size() && s[eq] != '=' && s[eq] != ';') ++eq;
        if (eq >= s.size() || s[eq] != '=') {
            // A piece without '=' is dropped. pos rests on its ';', which the next round needs to
            // find.
            pos = eq;
            continue;
        }
        std::string name = paths::ascii_lower(trim_wsp(s.substr(pos, eq - pos)));
        pos = eq + 1;
        skip();
        std::string value;
        if (pos < s.size() && s[pos] == '"') {
            ++pos;
            while (pos < s.size() && s[pos] != '"') {
                if (s[pos] == '\\' && pos + 1 < s.size()) ++pos;
                value.push_back(s[pos++]);
            }
            if (pos < s.size()) ++pos;  // the closing quote
        } else {
            std::size_t end = pos;
            while (end < s.size() && s[end] != ';') ++end;
            value = std::string(trim_wsp(s.substr(pos, end - pos)));
            pos = end;
        }
        if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

// RFC 2231: merges continuations and extended values under the plain name.
Params merge_params(RawParams raw) {
    struct Section {
        std::uint32_t number;
        std::string key;
        std::string value;
        bool extended;
    };
    Params out;
    std::map<std::string, std::string, std::less<>> extended;
    std::map<std::string, std::vector<Section>, std::less<>> sections;
    for (auto& [name, value] : raw) {
        const std::size_t star = name.find('*');
        if (star == std::string::npos) {
            // emplace keeps the first of several equal names.
            out.emplace(name, std::move(value));
            continue;
        }
        std::string base = name.substr(0, star);
        std::string_view rest = std::string_view(name).substr(star + 1);
        if (rest.empty()) {
            auto [charset, data] = split_extended(value);
            extended.emplace(base, convert(percent_decode(data), charset));
            continue;
        }
        const bool ext = rest.back() == '*';
        if (ext) rest.remove_suffix(1);
        // At most nine digits are taken, so the number fits 32 bits and stoul cannot throw. Other
        // names, such as "x*a", keep their star and are stored as they are.
        const bool digits = !rest.empty() && rest.size() <= 9 &&
                            std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) {
            out.emplace(name, std::move(value));
            continue;
        }
        sections[base].push_back(Section{static_cast<std::uint32_t>(std::stoul(std::string(rest))), name,
                                         std::move(value), ext});
    }
    // Order sets the priority: an extended value replaces a plain one of the same name, and a
    // complete set of sections, stored further down, replaces both.
    for (auto& [base, value] : extended) out[base] = std::move(value);
    for (auto& [base, list] : sections) {
        std::stable_sort(list.begin(), list.end(), [](const Section& a, const Section& b) { return a.number < b.number; });
        bool whole = true;
        // After sorting, the numbers must be exactly 0, 1, 2 and so on. A gap such as 0, 2 or a
        // repeat such as 0, 1, 1 leaves the sections unmerged under their own keys.
        for (std::size_t i = 0; i < list.size(); ++i) whole = whole && list[i].number == i;
        if (!whole) {
            for (auto& s : list) out.emplace(s.key, std::move(s.value));
            continue;
        }
        std::string_view charset;
        std::string merged;
        for (std::size_t i = 0; i < list.size(); ++i) {
            std::string_view v = list[i].value;
            if (list[i].extended) {
                // Only section 0 can carry the charset prefix; a quote in a later section is plain
                // data.
                if (i == 0) std::tie(charset, v) = split_extended(v);
                merged += percent_decode(v);
            } else {
                merged += v;
            }
        }
        // Conversion waits until all sections are joined, because a multibyte character may be
        // split between two, as with "%C3" ending one and "%A9" starting the next. charset is a
        // view into list[0].value, which must stay untouched until here.
        out[base] = convert(std::move(merged), charset);
    }
    return out;
}

struct Parser {
    // Counts the message itself and the parts at every depth, so the limit holds for the whole
    // tree and not for each multipart.
    std::size_t parts = 0;

    Result<Part, Error> part(std::string_view raw, std::size_t depth);
    Result<void, Error> split(Part& part, std::size_t depth);
};

Result<Part, Error> Parser::part(std::string_view raw, std::size_t depth) {
    if (++parts > kPartLimit) return err(Error{std::string(kPartMessage), true});
    Part p;
    p.raw = raw;
    std::size_t pos = 0;
    std::size_t body = raw.size();
    std::size_t value_begin = 0;
    while (pos < raw.size()) {
        const Line line = line_at(raw, pos);
        if (line.end == line.begin) {
            body = line.next;  // the empty line between header block and body
            break;
        }
        // A line that starts with a blank continues the last field, even if it holds nothing but
        // blanks. The value is cut again from value_begin, so it keeps its inner line breaks until
        // unfold removes them.
        if (wsp(raw[pos]) && !p.fields.empty()) {
            p.fields.back().value = raw.substr(value_begin, line.end - value_begin);
            pos = line.next;
            continue;
        }
        const std::string_view text = raw.substr(line.begin, line.end - line.begin);
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos || !field_name(trim_wsp(text.substr(0, colon)))) {
            body = pos;  // not a field: the body starts here
            break;
        }
        value_begin = line.begin + colon + 1;
        p.fields.push_back(Field{trim_wsp(text.substr(0, colon)), raw.substr(value_begin, line.end - value_begin)});
        pos = line.next;
    }
    p.body = raw.substr(std::min(body, raw.size()));

    p.media_type = "text/plain";
    if (auto ct = p.value("Content-Type")) {
        const std::string_view v = *ct;
        const std::string type = paths::ascii_lower(trim_wsp(v.substr(0, v.find(';'))));
        const std::size_t slash = type.find('/');
        const bool valid = slash != std::string::npos && slash > 0 && slash + 1 < type.size() &&
                           type.find_first_of(" \t/", slash + 1) == std::string::npos &&
                           type.find_first_of(" \t") == std::string::npos;
        // "text", "/plain", "text/" and "a/b/c" are all refused; the part then stays text/plain
        // and the parameters of the field, charset included, are ignored.
        if (valid) {
            p.media_type = type;
            p.params = merge_params(raw_params(v));
        }
    }
    auto charset = p.params.find("charset");
    p.charset = charset != p.params.end() ? charset->second : "us-ascii";
    p.disposition = "inline";
    if (auto cd = p.value("Content-Disposition")) {
        const std::string_view v = *cd;
        p.disposition = paths::ascii_lower(trim_wsp(v.substr(0, v.find(';'))));
        p.disposition_params = merge_params(raw_params(v));
    }
    if (auto cte = p.value("Content-Transfer-Encoding")) {
        const std::string e = paths::ascii_lower(encoding::trim_white_space(*cte));
        if (e == "base64") p.transfer = Transfer::Base64;
        else if (e == "quoted-printable") p.transfer = Transfer::QuotedPrintable;
    }
    // Comes last because split reads the body and the boundary parameter set above.
    if (p.media_type.starts_with("multipart/")) QM_TRY_VOID(split(p, depth));
    return p;
}

Result<void, Error> Parser::split(Part& part, std::size_t depth) {
    auto boundary = part.params.find("boundary");
    // A multipart without a usable boundary is no error: it keeps its body and has no subparts.
    if (boundary == part.params.end() || boundary->second.empty()) return {};
    const std::string delimiter = "--" + boundary->second;
    const std::string_view body = part.body;
    std::optional<std::size_t> open;  // where the current subpart began
    auto close_at = [&](std::size_t line_begin) -> Result<void, Error> {
        if (!open) return {};
        // The line break before a delimiter line belongs to the delimiter.
        std::size_t end = line_begin;
        // In "--b\r\nX\r\n--b--" the subpart opens at 5 and the last delimiter starts at 8, so end
        // moves to 6 and the subpart is "X". The tests against *open keep an empty subpart from
        // reaching back into the line before it.
        if (end > *open && body[end - 1] == '\n') --end;
        if (end > *open && body[end - 1] == '\r') --end;
        if (depth + 1 > kNestingLimit) return err(Error{std::string(kNestingMessage), true});
        QM_TRY(Part sub, this->part(body.substr(*open, end - *open), depth + 1));
        part.parts.push_back(std::move(sub));
        return {};
    };
    std::size_t pos = 0;
    while (pos < body.size()) {
        const Line line = line_at(body, pos);
        std::string_view text = body.substr(line.begin, line.end - line.begin);
        while (!text.empty() && (wsp(text.back()) || text.back() == '\r' || text.back() == '\f')) text.remove_suffix(1);
        if (text.starts_with(delimiter)) {
            const std::string_view tail = text.substr(delimiter.size());
            // The rest of the line must be empty or "--": with boundary "b", the line "--bc" is
            // ordinary content.
            if (tail.empty() || tail == "--") {
                QM_TRY_VOID(close_at(line.begin));
                // Text after the closing delimiter is ignored, as is text before the first one,
                // where open is still empty.
                if (tail == "--") return {};
                open = line.next;
            }
        }
        pos = line.next;
    }
    // Without a closing delimiter, the last subpart runs to the end of the body.
    if (open) QM_TRY_VOID(close_at(body.size()));
    return {};
}

}  // namespace

std::size_t Part::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(fields.begin(), fields.end(), [&](const Field& f) {
        return paths::equals_ignore_ascii_case(f.name, name);
    }));
}

// The pointers refer to entries of fields, in header order, and must not be used after that list
// changes or goes away.
std::vector<const Field*> Part::all(std::string_view name) const {
    std::vector<const Field*> out;
    for (const Field& f : fields)
        if (paths::equals_ignore_ascii_case(f.name, name)) out.push_back(&f);
    return out;
}

std::optional<std::string> Part::value(std::string_view name) const {
    for (const Field& f : fields)
        if (paths::equals_ignore_ascii_case(f.name, name)) return unfold(f.value);
    return std::nullopt;
}

std::string unfold(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    // Only the line breaks go, and the blank that starts a continuation stays: "a\r\n b" becomes
    // "a b". A CR without an LF is kept.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        if (raw[i] == '\n') continue;
        out.push_back(raw[i]);
    }
    return std::string(trim_wsp(out));
}

Result<Part, Error> parse(std::string_view message) {
    // A new Parser for each message starts the part count at zero; the message itself is depth 1.
    Parser parser;
    return parser.part(message, 1);
}

}  // namespace quillmere::mime
