// Namespaces and forbidden element names; field instructions, field
// attributes, bookmark names, Word stories and picture elements; the value
// forms the checks share.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstring>
#include <utility>

#include "xlsx/native_input.h"
#include "xlsx/native_input_internal.h"

namespace quillmere::xlsx::native_input {

using namespace std::string_view_literals;

namespace detail {

namespace {

// The URI of a class in the table.
std::string_view uri_of(Ns ns) {
    // The scan stops at the first row whose class matches, so row order decides which URI stands
    // for a class that has several. A class with no row gives an empty view.
    for (const Named& n : kNamespaces)
        if (n.ns == ns) return n.uri;
    return {};
}

bool is_unicode_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace





// Folds ASCII letters only and leaves other bytes as they are, so the length never changes and
// offsets in the lowered text also fit the original. Overwrites `out`, which lets a loop reuse one
// buffer.
void lower_into(std::string& out, std::string_view text) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
}


// Empty text counts as blank. ASCII bytes are tested directly and longer sequences are decoded
// first. The index is 32-bit because U8_NEXT works with one, so the text must stay below 2 GiB.
bool blank(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            if (!is_unicode_space(p[i])) return false;
            ++i;
            continue;
        }
        UChar32 c;
        // Moves `i` past the whole sequence and gives a negative `c` for ill-formed UTF-8, which
        // therefore counts as not blank.
        U8_NEXT(p, i, n, c);
        if (c < 0 || !is_unicode_space(c)) return false;
    }
    return true;
}

// Matching is exact: "True" or " 1" is refused, since neither case nor surrounding space is
// folded.
bool boolean_word(std::string_view v) { return v == "0"sv || v == "1"sv || v == "true"sv || v == "false"sv; }

bool on_off_word(std::string_view v) { return boolean_word(v) || v == "on"sv || v == "off"sv; }

// Refuses control characters, tab and line breaks included. Empty text passes.
bool plain_text(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F) return false;
        // U+0080..U+009F are C2 80..C2 9F in UTF-8.
        if (c == 0xC2 && i + 1 < value.size()) {
            auto d = static_cast<unsigned char>(value[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return false;
        }
    }
    return true;
}

// Accepts just one spelling per number: "0" passes, while "007", "+7" and the empty string do not.
// Twenty digits is the length of the largest 64-bit value.
std::optional<std::uint64_t> canonical_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests the bound before multiplying, so `value` cannot wrap. With max 65535 and value
        // 6553, digit 5 gives (65535 - 5) / 10 = 6553 and passes, while digit 6 gives 6552 and is
        // refused.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace detail

using detail::Ns;

// ---------------------------------------------------------------- namespaces

std::string_view normal_namespace(std::string_view text) {
    // A namespace that normalises to itself comes back as the caller's own view, so the result may
    // live only as long as `text`. Unknown URIs that map to themselves thus stay distinct from one
    // another in `same_namespace`.
    Ns raw = detail::classify(text);
    Ns mapped = detail::normal(raw);
    return mapped == raw ? text : detail::uri_of(mapped);
}

bool same_namespace(std::string_view a, std::string_view b) { return normal_namespace(a) == normal_namespace(b); }

bool allowed_namespace(std::string_view text) { return detail::allowed(detail::normal(detail::classify(text))); }

bool word_layout_namespace(std::string_view text) {
    return detail::word_layout(detail::normal(detail::classify(text)));
}

bool forbidden_xml(std::string_view name) { return detail::forbidden_name(name); }

// ---------------------------------------------------------------- fields

namespace {

bool field_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The first word and whether further words follow; the second and third
// words when asked.
struct Words {
    // These are views into the instruction and must not outlive it. `count` goes on past three, so
    // a test for exactly three words also rules out a fourth.
    std::string_view first;
    std::string_view second;
    std::string_view third;
    std::size_t count = 0;
};

Words words(std::string_view text) {
    Words w;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && field_space(text[i])) ++i;
        // Trailing spaces end the loop here, before an empty word could be counted.
        if (i == text.size()) break;
        std::size_t start = i;
        while (i < text.size() && !field_space(text[i])) ++i;
        std::string_view word = text.substr(start, i - start);
        if (w.count == 0) w.first = word;
        else if (w.count == 1) w.second = word;
        else if (w.count == 2) w.third = word;
        ++w.count;
    }
    return w;
}

}  // namespace

// Admits a closed list of field codes. Characters are screened first, then the first word picks
// the rule for the words after it.
bool pagination_code(std::string_view instruction) {
    if (instruction.size() > kMaxInstruction) return false;
    for (char ch : instruction) {
        auto c = static_cast<unsigned char>(ch);
        // Word writes braces around nested fields, so one inside the instruction is refused along
        // with non-ASCII bytes.
        if (c >= 0x80 || ch == '{' || ch == '}') return false;
        if ((c < 0x20 || c > 0x7E) && !field_space(ch)) return false;
    }
    Words w = words(instruction);
    if (w.count == 0) return false;
    if (detail::iequals(w.first, "toc")) return true;
    // Both codes need a target word: "REF" alone fails, "REF intro" passes.
    if (detail::iequals(w.first, "ref") || detail::iequals(w.first, "pageref")) return w.count >= 2;
    // The shorter limit comes after the table of contents and reference codes, which may run up to
    // `kMaxInstruction`.
    if (instruction.size() > 128) return false;
    if (detail::iequals(w.first, "page") || detail::iequals(w.first, "numpages") ||
        detail::iequals(w.first, "section") || detail::iequals(w.first, "sectionpages")) {
        // "PAGE" has one word and "PAGE \* MERGEFORMAT" has three. "PAGE \*MERGEFORMAT" splits
        // into two and is refused.
        return w.count == 1 || (w.count == 3 && w.second == "\\*"sv && detail::iequals(w.third, "mergeformat"));
    }
    return false;
}

// Looks at the first word alone and screens nothing else; `pagination_code` does the screening.
bool toc_field(std::string_view instruction) {
    Words w = words(instruction);
    return w.count > 0 && detail::iequals(w.first, "toc");
}

namespace {

bool in_w(std::string_view namespace_uri) { return detail::normal(detail::classify(namespace_uri)) == Ns::W; }

}  // namespace

bool field_attributes(const xml::Element& element, std::string_view name) {
    // Requires the named attribute exactly once, counted across every URI that normalises to the W
    // class.
    std::size_t named = 0;
    for (const xml::Attribute& a : element.attributes)
        if (a.local == name && in_w(a.namespace_)) ++named;
    if (named != 1) return false;
    const auto& attrs = element.attributes;
    // XML lets two attributes share a local name under different namespace URIs. Both could
    // normalise to W, which would leave the value ambiguous, so local names must be unique.
    for (std::size_t i = 0; i < attrs.size(); ++i)
        for (std::size_t j = i + 1; j < attrs.size(); ++j)
            if (attrs[i].local == attrs[j].local) return false;
    for (const xml::Attribute& a : attrs) {
        if (!in_w(a.namespace_)) return false;
        if (a.local == name) continue;
        if ((a.local == "fldLock"sv || a.local == "dirty"sv) && detail::on_off_word(a.value)) continue;
        return false;
    }
    return true;
}

// Returns the first match as a view into the element. An absent attribute gives nullopt, a present
// but empty one gives an empty view.
std::optional<std::string_view> field_attribute(const xml::Element& element, std::string_view name) {
    for (const xml::Attribute& a : element.attributes)
        if (a.local == name && in_w(a.namespace_)) return std::string_view(a.value);
    return std::nullopt;
}

// ---------------------------------------------------------------- bookmarks and stories

bool bookmark_name(std::string_view name) {
    // The limit counts UTF-8 bytes, not characters.
    if (name.empty() || name.size() > 255) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto n = static_cast<std::int32_t>(name.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
        if (c == '-' || c == '.' || c == '_') continue;
        // Past the accepted ASCII set, U+00AA is the first code point that can qualify, so lower
        // ones are refused without a property lookup.
        if (c < 0xAA) return false;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        auto category = u_charType(c);
        if (category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

bool word_story(std::string_view content_type) {
    // Goes through the content type table. Styles and settings also have roots in this namespace,
    // so the local name must still pick out the parts that hold text.
    auto root = root_type(content_type);
    if (!root || root->namespace_ != uri::kW) return false;
    std::string_view l = root->local;
    return l == "document"sv || l == "hdr"sv || l == "ftr"sv || l == "footnotes"sv || l == "endnotes"sv || l == "comments"sv;
}

// ---------------------------------------------------------------- pictures

bool picture_element(const xml::Element& element, xml::Stack ancestors, std::size_t position) {
    if (detail::normal(detail::classify(element.namespace_)) != Ns::Picture) return false;
    // `position` is the depth of the element, so its parent sits at `position - 1`. Depth 0 has no
    // parent, and a depth beyond the stack is refused before indexing.
    if (position == 0 || position > ancestors.size()) return false;
    const xml::Element& parent = ancestors[position - 1];
    Ns parent_ns = detail::normal(detail::classify(parent.namespace_));
    std::string_view l = element.local;
    // Checks one link of the chain graphicData, pic, nvPicPr, cNvPr per call. The whole chain
    // holds only when each element on it is passed through here.
    if (l == "pic"sv) return parent_ns == Ns::A && parent.local == "graphicData"sv;
    if (l == "spPr"sv || l == "nvPicPr"sv || l == "blipFill"sv) return parent_ns == Ns::Picture && parent.local == "pic"sv;
    if (l == "cNvPr"sv || l == "cNvPicPr"sv) return parent_ns == Ns::Picture && parent.local == "nvPicPr"sv;
    return false;
}

}  // namespace quillmere::xlsx::native_input
