/*
 * Turns a byte source into start, end, text and instruction events for a handler, and refuses
 * malformed XML, DTDs and input beyond its size, depth and attribute limits. run() alternates
 * between read_text(), for character data after markup, and next_token(), for markup, references
 * and leading text. A start tag lying whole in the buffer is parsed in one pass, others by a
 * general route; both end in start_element(), which settles names, namespaces and duplicates
 * before the event. Token views last only until the next fill, and the working storage passes from
 * one read to the next on a thread.
 */
#include "xlsx/xml.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <unordered_set>

namespace quillmere::xlsx::xml {

namespace {

constexpr std::string_view kBudgetText = "XML token or expanded part limit";
constexpr std::uint64_t kCheckInterval = 8192;
constexpr std::size_t kAttributeCheckEvery = 64;
// Up to this many attributes are compared pair by pair, at most 120 comparisons for 16; from the
// next one on, start_element() uses hash sets.
constexpr std::size_t kLinearDuplicateLimit = 16;

// Parser wording for an I/O failure and for encoding faults of what it reads.
constexpr std::string_view kParserIo = "I/O error: ";
constexpr std::string_view kParserEncoding = "XML encoding error: ";

// ---------------------------------------------------------------------------
// UTF-8 and character classes

inline bool is_xml_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Byte classes of start-tag syntax.
enum : std::uint8_t {
    // The bits combine, so one lookup answers several questions: '&' carries kNameBad and kAmp,
    // and a tab carries kSpace and kNotPlain. A value with a tab in it therefore loses its `plain`
    // mark and gets the slower character test.
    kSpace = 1,      // XML white space
    kNameStop = 2,   // '=', '>', '/': ends an attribute name
    kNameBad = 4,    // '"', '\'', '<', '&': never in a name
    kAmp = 8,        // '&'
    kLt = 16,        // '<'
    kNotPlain = 32,  // below 0x20 or from 0x80
    kDquote = 64,
    kSquote = 128,
};
constexpr std::array<std::uint8_t, 256> make_classes() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t v = 0;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') v |= kSpace;
        if (c == '=' || c == '>' || c == '/') v |= kNameStop;
        if (c == '"' || c == '\'' || c == '<' || c == '&') v |= kNameBad;
        if (c == '&') v |= kAmp;
        if (c == '<') v |= kLt;
        if (c < 0x20 || c >= 0x80) v |= kNotPlain;
        if (c == '"') v |= kDquote;
        if (c == '\'') v |= kSquote;
        t[static_cast<std::size_t>(c)] = v;
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> kClass = make_classes();
inline std::uint8_t byte_class(char c) { return kClass[static_cast<unsigned char>(c)]; }

// Multiplying this by a byte value repeats that byte in all eight lanes of a word, which lets the
// functions below test eight bytes at once.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    // memcpy allows any alignment. The order of the lanes depends on the machine, so callers only
    // ask whether some byte matched, not which one.
    std::memcpy(&w, p, 8);
    return w;
}
// Bytes below n (n <= 128) have their high bit set in the result.
inline std::uint64_t bytes_below(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
// Only zero or non-zero is dependable. The subtraction borrows into the next lane, so a byte after
// a match can be flagged as well: looking for 0x3C, a following 0x3D leaves 1 in its lane and is
// marked too. bytes_below() has the same limit.
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
    std::uint64_t x = w ^ (kOnes * c);
    return (x - kOnes) & ~x & kHighs;
}

// Decodes one UTF-8 sequence at p[0..n). Returns its length (1..4) and the
// scalar; 0 when the sequence is invalid (bad_len set to the bad length) and
// -1 when it is valid so far but cut off at n.
struct Decoded {
    int length;  // >0 ok, 0 invalid, -1 incomplete
    int bad_len;
    char32_t scalar;
};

// Needs n of at least 1, since the first byte is read at once. For E2 82 AC the lead gives 2, the
// next byte makes it 130 and the last 8364, which is U+20AC, with length 3.
Decoded decode_one(const unsigned char* p, std::size_t n) {
    unsigned char c = p[0];
    if (c < 0x80) return {1, 0, c};
    int need;
    char32_t cp;
    // The range of the second byte is narrower after four lead bytes. E0 and F0 raise the lower
    // end to shut out overlong forms, ED lowers the upper end to shut out surrogates, and F4
    // lowers it to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        // Covers stray continuation bytes, C0 and C1, and everything from F5: no sequence starts
        // with them, so the bad length is 1.
        return {0, 1, 0};
    }
    for (int i = 1; i <= need; ++i) {
        // Reached only when the bytes so far were valid, so the answer is "cut off" and not
        // "invalid". read_text() depends on the difference: it carries a cut character over to the
        // next fill.
        if (static_cast<std::size_t>(i) >= n) return {-1, 0, 0};
        unsigned char b = p[i];
        unsigned char l = i == 1 ? lo : 0x80;
        unsigned char h = i == 1 ? hi : 0xBF;
        // `i` is the number of bytes that were still good: E2 82 41 fails at i = 2 and reports 2
        // bad bytes.
        if (b < l || b > h) return {0, i, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {need + 1, 0, cp};
}

std::string invalid_utf8_text(std::size_t index, int bad_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", bad_len, index);
}
std::string incomplete_utf8_text(std::size_t index) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", index);
}

// Besides most control characters this excludes the surrogates and U+FFFE and U+FFFF.
inline bool is_xml_scalar(char32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c <= 0xD7FF) return true;
    if (c < 0xE000) return false;
    if (c <= 0xFFFD) return true;
    return c >= 0x10000 && c <= 0x10FFFF;
}

// Wider than XML's own four white-space characters. It decides which text may stand outside the
// root, so a no-break space is accepted there, whereas inside tags is_xml_space() applies.
inline bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Scans valid UTF-8 for a non-XML character.
bool all_xml_chars(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            std::uint64_t w = load8(p + i);
            // A word passes whole when all eight bytes lie in 0x20 to 0x7F. A tab or line break
            // fails this test although it is allowed, and the byte tests below then let it
            // through.
            if (((w & kHighs) | bytes_below(w, 0x20)) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            if (p[i] < 0x20 && p[i] != 0x09 && p[i] != 0x0A && p[i] != 0x0D) return false;
            ++i;
            continue;
        }
        Decoded d = decode_one(p + i, n - i);
        // Invalid UTF-8 also gives false, so a caller that wants the encoding fault reported as
        // such must run utf8_fault() first.
        if (d.length <= 0 || !is_xml_scalar(d.scalar)) return false;
        i += static_cast<std::size_t>(d.length);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Names: a qualified name is one name, or two joined by one colon (prefix
// and local part), and each is an XML 1.0 Name without a colon. ASCII bytes
// are judged by a table, characters from U+0080 by the production's ranges.

enum : std::uint8_t {
    kNameByte = 1,       // NameChar, the colon left out
    kNameStartByte = 2,  // NameStartChar, the colon left out
};
constexpr std::array<std::uint8_t, 256> make_name_classes() {
    std::array<std::uint8_t, 256> t{};
    // Bytes from 0x80 keep class 0, so the ASCII scan stops at them and the character ranges
    // decide instead.
    for (int c = 0; c < 0x80; ++c) {
        const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool follow = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        t[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>((follow ? kNameByte : 0) | (start ? kNameStartByte : 0));
    }
    return t;
}
constexpr std::array<std::uint8_t, 256> kNameClass = make_name_classes();

inline bool name_start_scalar(char32_t c) {
    // The gaps are deliberate parts of the production: U+00D7 and U+00F7, the multiplication and
    // division signs, fall between the first three ranges.
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
           (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) ||
           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
           (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
inline bool name_scalar(char32_t c) {
    // These may follow but not begin a name: U+0301, a combining accent, is accepted after a
    // letter and refused at the front.
    return name_start_scalar(c) || c == 0xB7 || (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

enum class NameTest : std::uint8_t { Name, NotName, BadUtf8 };

// One side of a qualified name, not empty. A character outside the
// production outranks a fault of the encoding.
NameTest test_name(std::string_view part) {
    const auto* p = reinterpret_cast<const unsigned char*>(part.data());
    const std::size_t n = part.size();
    bool bad_utf8 = false;
    for (std::size_t i = 0; i < n;) {
        const bool first = i == 0;
        if (p[i] < 0x80) {
            if (!(kNameClass[p[i]] & (first ? kNameStartByte : kNameByte))) return NameTest::NotName;
            ++i;
            continue;
        }
        const Decoded d = decode_one(p + i, n - i);
        if (d.length <= 0) {
            // Does not return at once, because a forbidden character further on outranks the
            // encoding fault. The scan moves on by a single byte, and whatever follows is judged
            // as a later character of the name, not as its first.
            bad_utf8 = true;
            ++i;
            continue;
        }
        if (!(first ? name_start_scalar(d.scalar) : name_scalar(d.scalar))) return NameTest::NotName;
        i += static_cast<std::size_t>(d.length);
    }
    return bad_utf8 ? NameTest::BadUtf8 : NameTest::Name;
}

// Both sides of a qualified name; an empty side is left to the caller.
// Fails with the text `not_name()` gives, or with the description of
// invalid UTF-8.
template <class Text>
Result<void> check_qname(std::string_view prefix, std::string_view local, Text not_name) {
    // Both sides are tested before either is reported, so a forbidden character in the local part
    // wins over bad UTF-8 in the prefix. `not_name` is a callable so that its text is built only
    // on failure.
    const NameTest p = prefix.empty() ? NameTest::Name : test_name(prefix);
    const NameTest l = local.empty() ? NameTest::Name : test_name(local);
    if (p == NameTest::NotName || l == NameTest::NotName) return err(damaged(not_name()));
    if (p == NameTest::BadUtf8) return err(damaged(*utf8_fault(prefix)));
    if (l == NameTest::BadUtf8) return err(damaged(*utf8_fault(local)));
    return {};
}

// The prefix and local part of a qualified name, split at its first colon
// (a second colon stays in the local part, which then fails the name test).
inline std::pair<std::string_view, std::string_view> split_qname(std::string_view qname, std::size_t colon) {
    if (colon == std::string_view::npos) return {std::string_view(), qname};
    // "a:b:c" gives "a" and "b:c"; the colon has no name class, so test_name() refuses the second
    // part. Both results are views into the given name.
    return {std::string_view(qname.data(), colon), std::string_view(qname.data() + colon + 1, qname.size() - colon - 1)};
}

// Where an ASCII qualified name that starts at v[i] ends: name bytes and at
// most one colon, with a name-start byte first and after the colon. `i`
// itself when the bytes there break that (the general path then judges them).
inline std::size_t ascii_qname_end(std::string_view v, std::size_t i) {
    // From the start of "x:id=" the answer is 4. A byte that is neither name byte nor colon just
    // ends the name. An empty side as in "a:" or ":a" is not noticed here; start_element() refuses
    // it.
    const std::size_t start = i;
    bool part_start = true, colon = false;
    for (; i < v.size(); ++i) {
        const std::uint8_t k = kNameClass[static_cast<unsigned char>(v[i])];
        if (!(k & kNameByte)) {
            if (v[i] != ':') break;
            // A second colon gives back the start, which both callers in fast_start_tag() read as
            // "no name here" and leave to the general route.
            if (colon) return start;
            colon = part_start = true;
            continue;
        }
        if (part_start && !(k & kNameStartByte)) return start;
        part_start = false;
    }
    return i;
}

// s.substr(pos, n) where pos + n <= s.size() is known: no bounds test.
inline std::string_view cut(std::string_view s, std::size_t pos, std::size_t n) {
    return std::string_view(s.data() + pos, n);
}

// The first `c` in `s`, without a library call for short texts.
inline std::size_t find_byte(std::string_view s, char c, std::size_t from = 0) {
    // Looks at up to 32 bytes by hand and leaves the rest to find(). A `from` beyond the end gives
    // npos, because both steps are then passed over.
    const std::size_t near = std::min(s.size(), from + 32);
    for (std::size_t i = from; i < near; ++i)
        if (s[i] == c) return i;
    if (near < s.size()) return s.find(c, near);
    return std::string_view::npos;
}

// Byte equality without a library call for the short names of markup.
[[gnu::always_inline]] inline bool same(std::string_view a, std::string_view b) {
    std::size_t n = a.size();
    if (n != b.size()) return false;
    // Longer names go to memcmp; the loop covers up to 16 bytes.
    if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Never aliased: clear and append copy straight into the kept storage.
[[gnu::noinline]] void copy_text(std::string& s, std::string_view v) {
    s.clear();
    s.append(v.data(), v.size());
}

// Assigns only when the text differs (slots keep their element's names).
[[gnu::always_inline]] inline void set_text(std::string& s, std::string_view v) {
    if (!same(s, v)) copy_text(s, v);
}

// Empty text counts as white space, so an empty text event may stand outside the root.
bool all_unicode_space(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size(), i = 0;
    while (i < n) {
        Decoded d = decode_one(p + i, n - i);
        if (d.length <= 0 || !is_unicode_space(d.scalar)) return false;
        i += static_cast<std::size_t>(d.length);
    }
    return true;
}

// Appends the UTF-8 form of a scalar.
std::size_t encode_utf8(char32_t c, char* out) {
    // `out` needs room for four bytes, and no terminator is written. The caller has already ruled
    // out surrogates and values above U+10FFFF.
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// ---------------------------------------------------------------------------
// References: "&name;" with the five predefined entities and character
// references. `name` is what stands between "&" and ";".

Result<std::string_view> replace_reference(std::string_view name, char* scratch) {
    // Comes first because the name is quoted in the messages below, which must not carry invalid
    // UTF-8.
    if (auto fault = utf8_fault(name)) return err(damaged(std::string(kParserEncoding) + *fault));
    if (name == "lt") return std::string_view("<");
    if (name == "gt") return std::string_view(">");
    if (name == "amp") return std::string_view("&");
    if (name == "apos") return std::string_view("'");
    if (name == "quot") return std::string_view("\"");
    if (!name.empty() && name[0] == '#') {
        std::string_view digits = name.substr(1);
        unsigned base = 10;
        // Only a lower-case x marks hexadecimal; "#X41" stays in base 10 and fails at the X.
        if (!digits.empty() && digits[0] == 'x') {
            base = 16;
            digits.remove_prefix(1);
        }
        bool ok = !digits.empty();
        std::uint32_t value = 0;
        for (char ch : digits) {
            unsigned d;
            if (ch >= '0' && ch <= '9') {
                d = static_cast<unsigned>(ch - '0');
            } else if (base == 16 && ch >= 'a' && ch <= 'f') {
                d = static_cast<unsigned>(ch - 'a' + 10);
            } else if (base == 16 && ch >= 'A' && ch <= 'F') {
                d = static_cast<unsigned>(ch - 'A' + 10);
            } else {
                ok = false;
                break;
            }
            value = value * base + d;
            // Tested after every digit, so the sum cannot overflow: the largest value carried on
            // is 0x10FFFF, and times 16 plus 15 it still fits in 32 bits.
            if (value > 0x10FFFF) {
                ok = false;
                break;
            }
        }
        // "#x20AC" passes and becomes the bytes E2 82 AC. Zero and surrogates stop here, but a
        // control character such as "#1" passes and is caught by the all_xml_chars() test that
        // callers run on the result.
        if (ok && value != 0 && !(value >= 0xD800 && value <= 0xDFFF)) {
            std::size_t len = encode_utf8(value, scratch);
            // This result points into the caller's scratch space, which must live and stay
            // unchanged until the text has been used; the five named entities point to constants.
            return std::string_view(scratch, len);
        }
        return err(damaged(fmt::format("Invalid XML character reference: &{};", name)));
    }
    return err(damaged(fmt::format("Unrecognized XML entity: &{};", name)));
}

// Replaces the references of a raw attribute value into `out`.
Result<void> unescape_value(std::string_view raw, std::string& out) {
    // `out` is emptied but keeps its storage, since the caller passes an attribute slot used again
    // and again.
    out.clear();
    std::size_t i = 0;
    char scratch[4];
    while (i < raw.size()) {
        std::size_t amp = raw.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        out.append(raw.substr(i, amp - i));
        std::size_t semi = raw.find(';', amp + 1);
        if (semi == std::string_view::npos) return err(damaged("Unterminated XML reference in attribute value"));
        // Only the name between & and ; is replaced, and the replacement is not scanned again:
        // "&amp;lt;" becomes "&lt;". Everything between references is copied as written, line
        // breaks and tabs included.
        QM_TRY(std::string_view rep, replace_reference(raw.substr(amp + 1, semi - amp - 1), scratch));
        out.append(rep);
        i = semi + 1;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Attribute syntax inside a start tag or XML declaration.

struct RawAttribute {
    std::string_view name;
    std::string_view value;
    bool amp = false;    // the value holds a reference
    bool plain = true;   // the value is printable ASCII
    bool declaration = false;  // "xmlns" or "xmlns:..."
};

// The general route through an attribute list. It serves start tags that fast_start_tag() gave up
// and the XML declaration, and unlike the fast route it words each fault.
class AttributeCursor {
public:
    explicit AttributeCursor(std::string_view region) : s_(region) {}

    // Next attribute: true with `out` set, false at the end, or the parser's
    // description of a malformed attribute.
    Result<bool> next(RawAttribute& out) {
        std::size_t start = i_;
        while (i_ < s_.size() && is_xml_space(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ >= s_.size()) return false;
        // `i_` stands just after the closing quote of the last attribute, so no movement over
        // white space means a="1"b="2". The first attribute has nothing to be separated from.
        if (!first_ && i_ == start) return err(damaged(fault("attributes must be separated by white space")));
        first_ = false;
        std::size_t name_start = i_;
        while (i_ < s_.size()) {
            std::uint8_t k = byte_class(s_[i_]);
            if (k & (kSpace | kNameStop | kNameBad)) {
                // Only '=' or white space may end the name; '>', '/', quotes, '<' and '&' are
                // faults here. A slash that closes the tag is not seen, because start_element()
                // cuts it off.
                if (s_[i_] == '=' || (k & kSpace)) break;
                return err(damaged(fault("invalid character in attribute name")));
            }
            ++i_;
        }
        if (i_ == name_start) return err(damaged(fault("attribute without a name")));
        out.name = s_.substr(name_start, i_ - name_start);
        const auto [prefix, local] = split_qname(out.name, find_byte(out.name, ':'));
        // The text is passed as a lambda, so it is formatted only when the name fails.
        QM_TRY_VOID(check_qname(prefix, local, [&] { return fault("invalid character in attribute name"); }));
        while (i_ < s_.size() && is_xml_space(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ >= s_.size() || s_[i_] != '=') return err(damaged(fault("attribute without a value")));
        ++i_;
        while (i_ < s_.size() && is_xml_space(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\''))
            return err(damaged(fault("attribute value must be enclosed in quotes")));
        char quote = s_[i_++];
        std::size_t value_start = i_;
        bool amp = false, plain = true;
        // The other kind of quote is not in the set, so it passes as an ordinary character. '&'
        // and non-plain bytes stop the test only to set their flags, and the scan goes on.
        const std::uint8_t stop = (quote == '"' ? kDquote : kSquote) | kAmp | kLt | kNotPlain;
        while (i_ < s_.size()) {
            std::uint8_t k = byte_class(s_[i_]);
            if (k & stop) {
                if (s_[i_] == quote) break;
                if (k & kLt) return err(damaged(fault("'<' in attribute value")));
                if (k & kAmp) amp = true;
                if (k & kNotPlain) plain = false;
            }
            ++i_;
        }
        if (i_ >= s_.size()) return err(damaged(fault("unterminated attribute value")));
        out.value = s_.substr(value_start, i_ - value_start);
        out.amp = amp;
        out.plain = plain;
        // "xmlns" and "xmlns:a" are declarations, while "xmlnsa" is an ordinary attribute.
        out.declaration = out.name.size() >= 5 && out.name[0] == 'x' && out.name.substr(0, 5) == "xmlns" &&
                          (out.name.size() == 5 || out.name[5] == ':');
        ++i_;
        return true;
    }

private:
    std::string fault(std::string_view what) const {
        // The position counts from the start of the attribute region, not from the start of the
        // part.
        return fmt::format("Malformed XML attribute at position {}: {}", i_, what);
    }
    std::string_view s_;
    std::size_t i_ = 0;
    bool first_ = true;
};

// ---------------------------------------------------------------------------
// Markup scanning: finds where a token ends, byte by byte, across fills.

enum class Markup : std::uint8_t { Unknown, Bang, StartTag, EndTag, Instruction, Comment, CData, DocType, BadBang };

// Keeps its state between calls, so a token may break at any byte between two fills. One scanner
// serves one token: nothing sets it back.
class MarkupScanner {
public:
    // Scans p[0..n) as the continuation of the token; returns the number of
    // bytes up to and including its end, or npos when it goes on.
    std::size_t scan(const unsigned char* p, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            switch (kind_) {
                case Markup::Unknown: {
                    unsigned char b = p[i++];
                    ++len_;
                    // The first byte is taken as '<' without a look, because next_token() comes
                    // here only for a view that starts with it.
                    if (len_ == 1) break;  // the '<'
                    if (b == '/') {
                        kind_ = Markup::EndTag;
                    } else if (b == '?') {
                        kind_ = Markup::Instruction;
                    } else if (b == '!') {
                        kind_ = Markup::Bang;
                    } else {
                        kind_ = Markup::StartTag;
                        // The byte after '<' must be tested itself, or "<>" would run on to the
                        // next '>' and a quote here would not be noticed.
                        if (b == '>') return i;
                        if (b == '"' || b == '\'') quote_ = b;
                    }
                    break;
                }
                case Markup::Bang: {
                    static constexpr std::string_view kComment = "<!--";
                    static constexpr std::string_view kCData = "<![CDATA[";
                    static constexpr std::string_view kDocType = "<!DOCTYPE";
                    unsigned char b = p[i++];
                    // `at` is the byte's index in all three spellings at once; the two bytes "<!"
                    // are already counted, so it starts at 2. There '-' leaves only the comment,
                    // '[' only CDATA and 'D' only the document type.
                    std::size_t at = len_++;
                    bool comment = (could_be_ & 1) && at < kComment.size() && b == kComment[at];
                    bool cdata = (could_be_ & 2) && at < kCData.size() && b == kCData[at];
                    bool doctype = (could_be_ & 4) && at < kDocType.size() && b == kDocType[at];
                    could_be_ = (comment ? 1u : 0u) | (cdata ? 2u : 0u) | (doctype ? 4u : 0u);
                    if (could_be_ == 0) {
                        kind_ = Markup::BadBang;
                        // Ends at once, with the fault known, instead of searching for a '>' that
                        // may be far away. markup_token() turns this kind into an error.
                        return i;
                    }
                    if ((could_be_ & 1) && len_ == kComment.size()) {
                        kind_ = Markup::Comment;
                        run_ = 0;
                    } else if ((could_be_ & 2) && len_ == kCData.size()) {
                        kind_ = Markup::CData;
                        run_ = 0;
                    } else if ((could_be_ & 4) && len_ == kDocType.size()) {
                        kind_ = Markup::DocType;
                        // The spelling alone is enough, since run() refuses every document type;
                        // its contents are not read.
                        return i;
                    }
                    break;
                }
                case Markup::StartTag: {
                    // Fast walk to the next quote or '>'.
                    while (i < n) {
                        if (!quote_) {
                            while (i + 8 <= n) {
                                std::uint64_t w = load8(p + i);
                                // Outside quotes eight bytes are skipped at a time until a word
                                // holds '>' or a quote. The byte test below then finds the exact
                                // place.
                                if (bytes_equal(w, '>') | bytes_equal(w, '"') | bytes_equal(w, '\'')) break;
                                i += 8;
                            }
                        } else {
                            // Inside quotes only the same quote matters, so a '>' in a value does
                            // not end the tag. When the quote is not in this fill, quote_ keeps
                            // the state for the next.
                            const void* q = std::memchr(p + i, quote_, n - i);
                            if (!q) {
                                i = n;
                                break;
                            }
                            i = static_cast<std::size_t>(static_cast<const unsigned char*>(q) - p);
                        }
                        if (i >= n) break;
                        unsigned char b = p[i++];
                        if (quote_) {
                            if (b == quote_) quote_ = 0;
                        } else if (b == '>') {
                            len_ += i;
                            return i;
                        } else if (b == '"' || b == '\'') {
                            quote_ = b;
                        }
                    }
                    break;
                }
                case Markup::EndTag: {
                    std::size_t gt = find_byte(std::string_view(reinterpret_cast<const char*>(p), n), '>', i);
                    if (gt != std::string_view::npos) return gt + 1;
                    i = n;
                    break;
                }
                case Markup::Instruction: {
                    unsigned char b = p[i++];
                    ++len_;
                    if (b == '>' && prev_ == '?' && len_ >= 4) return i;
                    prev_ = b;
                    break;
                }
                case Markup::Comment: {
                    unsigned char b = p[i++];
                    if (b == '-') {
                        ++run_;
                    } else {
                        // Counting starts after the opening, so "<!-->" does not close itself.
                        if (b == '>' && run_ >= 2) return i;
                        run_ = 0;
                    }
                    break;
                }
                case Markup::CData: {
                    unsigned char b = p[i++];
                    if (b == ']') {
                        ++run_;
                    } else {
                        // A run longer than two also counts, so "]]]>" ends the section with one
                        // bracket left in its content.
                        if (b == '>' && run_ >= 2) return i;
                        run_ = 0;
                    }
                    break;
                }
                case Markup::DocType:
                case Markup::BadBang:
                    return i;
            }
        }
        return std::string_view::npos;
    }

    Markup kind() const { return kind_; }

private:
    Markup kind_ = Markup::Unknown;
    std::size_t len_ = 0;
    unsigned char quote_ = 0;
    unsigned char prev_ = 0;
    unsigned could_be_ = 7;
    std::size_t run_ = 0;
};

// ---------------------------------------------------------------------------

enum class Token : std::uint8_t { CharData, Start, Empty, EndTag, CData, Reference, Declaration, DocType, Comment, Instruction, End };

struct Binding {
    std::string prefix;
    std::string uri;
    // Kept rather than reported: resolve() and start_element() raise it only when an element or
    // attribute uses the binding.
    std::optional<std::string> fault;  // the URI is not valid UTF-8
};

struct Level {
    std::size_t bindings = 0;     // binding count before this element
    std::ptrdiff_t default_ns = -1;  // default binding in force before it
};

// The storage a read reuses from event to event. A thread keeps the last
// one it used, small enough, for its next read: reads of many small parts
// (one per slide, per relationship list) then allocate nothing to start.
struct Scratch {
    // One block for all fills. Token views point into it, which is why they end with the next read
    // from the source.
    std::unique_ptr<std::uint8_t[]> buffer = std::make_unique<std::uint8_t[]>(kBufferSize);
    std::string token;
    // Made at full depth from the start, so elements stay at their addresses while the depth
    // changes. Events hand out pointers to them.
    std::vector<Element> stack = std::vector<Element>(kMaxDepth);
    std::vector<std::string> open_names = std::vector<std::string>(kMaxDepth);
    std::vector<Binding> bindings;
    std::string chardata;
    std::vector<RawAttribute> raw;
    std::vector<std::string_view> seen_names;
    std::vector<std::pair<std::string_view, std::string_view>> seen_pairs;
    // Its entries are views into a token. give_back() empties it, so none is left when that
    // token's bytes are gone.
    std::unordered_set<std::string_view> names_set;
    std::unordered_set<std::string> pairs_set;

    // Where each namespace slot's text was last copied from (element slot d
    // at d * kSlotsPerLevel, its attribute slots after it) and in which
    // binding scope. A slot whose source view and scope are unchanged holds
    // that text already. Scopes count up for the life of the storage, so a
    // memo from an earlier read never matches.
    struct Copied {
        const char* data = nullptr;
        std::size_t size = 0;
        std::uint64_t scope = 0;
    };
    static constexpr std::size_t kMemoAttributes = 3;
    // Each level has one slot for the element and three for attributes: the second attribute at
    // depth 2 has index 2 * 4 + 1 + 1 = 10.
    static constexpr std::size_t kSlotsPerLevel = 1 + kMemoAttributes;
    std::vector<Copied> copied = std::vector<Copied>(kMaxDepth * kSlotsPerLevel);
    std::uint64_t scope = 0;

    Scratch() {
        // A text piece is at most one fill plus the up to three bytes of a character cut by the
        // fill before, so joining them needs no new allocation.
        chardata.reserve(kBufferSize + 4);
        bindings.reserve(16);
    }

    // One past the deepest element slot any read with this storage used.
    std::size_t used_depth = 0;

    // The heap held by the parts that grow with the input.
    std::size_t grown() const {
        std::size_t n = token.capacity() + chardata.capacity() + raw.capacity() * sizeof(RawAttribute) +
                        seen_names.capacity() * sizeof(std::string_view) +
                        seen_pairs.capacity() * sizeof(seen_pairs[0]) + bindings.capacity() * sizeof(Binding) +
                        (names_set.bucket_count() + pairs_set.bucket_count()) * sizeof(void*);
        // Slots beyond used_depth were not touched by a read and hold nothing that grew, so the
        // sum leaves them out.
        for (std::size_t i = 0; i < used_depth && i < stack.size(); ++i) {
            const Element& el = stack[i];
            n += el.namespace_.capacity() + el.local.capacity() + el.attributes.storage() + open_names[i].capacity();
        }
        for (const Binding& b : bindings) n += b.prefix.capacity() + b.uri.capacity();
        return n;
    }

    static constexpr std::size_t kKeepLimit = 262144;  // 256 KiB
};

thread_local std::unique_ptr<Scratch> t_spare_scratch;

std::unique_ptr<Scratch> take_scratch() {
    // Moving out leaves the spare empty. When a handler starts another read on the same thread,
    // that inner read makes storage of its own instead of sharing this one.
    if (t_spare_scratch) return std::move(t_spare_scratch);
    return std::make_unique<Scratch>();
}

// Keeps the storage for the thread's next read unless it grew large.
void give_back(std::unique_ptr<Scratch> scratch, std::size_t depth) {
    // An inner read may have returned its storage already; one spare per thread is kept and this
    // one is freed.
    if (t_spare_scratch) return;
    scratch->used_depth = std::max(scratch->used_depth, depth);
    scratch->names_set.clear();
    scratch->pairs_set.clear();
    // Measured after the sets are emptied, although their buckets remain and are counted. Storage
    // above the limit is freed here, so one huge part does not hold memory for the life of the
    // thread.
    if (scratch->grown() <= Scratch::kKeepLimit) t_spare_scratch = std::move(scratch);
}

class Reader {
public:
    Reader(ByteSource& source, std::uint64_t expanded, HandlerRef handler, const control::WorkControl& control)
        : source_(source), handler_(handler), control_(control), expanded_budget_(expanded) {
        // Reused storage still has copy records of the read before; a new scope number makes all
        // of them fail to match.
        new_scope();
    }
    // After this the reference members point to storage that belongs to the thread or is gone, so
    // nothing may use them later in destruction.
    ~Reader() { give_back(std::move(scratch_), deepest_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Result<void> run();

private:
    // --- budget ------------------------------------------------------------
    io::Result<std::string_view> fill() {
        // Comes before the read, so a stop requested meanwhile is noticed without waiting for more
        // input.
        if (since_check_ >= kCheckInterval) {
            auto stop = control_.io_check();
            if (!stop.ok()) return err(std::move(stop).error());
            since_check_ = 0;
        }
        // Reads only when every byte was consumed; a token or budget limit that ended the last
        // view leaves bytes in the buffer, and they are offered again.
        if (pos_ == filled_) {
            auto got = source_.read(std::span<std::uint8_t>(buffer_.get(), kBufferSize));
            if (!got.ok()) return err(std::move(got).error());
            pos_ = 0;
            filled_ = std::min<std::size_t>(*got, kBufferSize);
        }
        refresh();
        // End of input is tested before the budgets. A part of exactly the expected size thus ends
        // normally with its budget at 0, and only a further byte raises the limit error.
        if (pos_ == filled_) return std::string_view();
        if (token_budget_ == 0 || expanded_budget_ == 0) return err(io::Error::out_of_memory(std::string(kBudgetText)));
        std::uint64_t n = std::min<std::uint64_t>({filled_ - pos_, token_budget_, expanded_budget_});
        return std::string_view(reinterpret_cast<const char*>(buffer_.get() + pos_), static_cast<std::size_t>(n));
    }
    // `n` must not exceed the view last handed out. The budgets are unsigned and would wrap around
    // below zero.
    void consume(std::size_t n) {
        since_check_ += n;
        token_budget_ -= n;
        expanded_budget_ -= n;
        pos_ = std::min(pos_ + n, filled_);
    }
    // Consuming moves the position and the three counters by the same amount,
    // so where the view ends and where the next test falls due stay fixed
    // until a read, a test or a budget reset; `end_` and `gate_` hold them.
    void refresh() {
        std::uint64_t left = filled_ - pos_;
        end_ = pos_ + static_cast<std::size_t>(std::min<std::uint64_t>({left, token_budget_, expanded_budget_}));
        std::uint64_t until_check = since_check_ >= kCheckInterval ? 0 : kCheckInterval - since_check_;
        // With 8000 bytes since the last test, 192 remain, so the gate lies at most 192 bytes
        // ahead. A view may still reach past it; the test then falls due at the next request.
        gate_ = pos_ + static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, until_check));
    }
    void reset_token_budget() {
        token_budget_ = kTokenBudget;
        // end_ was worked out from the old token budget and would keep views too short without
        // this.
        refresh();
    }
    // The fill's result when no test, read or budget error can be due.
    std::string_view ready() const {
        // An empty answer does not mean end of input, only that fill() must be asked.
        if (pos_ >= gate_) return {};
        return std::string_view(reinterpret_cast<const char*>(buffer_.get() + pos_), end_ - pos_);
    }
    // A fill made for the parser: I/O failures in its wording.
    Result<std::string_view> parser_fill() {
        if (std::string_view v = ready(); !v.empty()) return v;
        auto r = fill();
        if (!r.ok()) return err(parser_io(r.error()));
        return *r;
    }
    static Error parser_io(const io::Error& e) {
        // Exhausted budgets stay a resource limit with their own text; other failures become
        // damage with the parser's prefix.
        if (e.kind() == io::Kind::OutOfMemory) return limit(e);
        return damaged(std::string(kParserIo) + detail::io_text(e));
    }

    // --- parser ------------------------------------------------------------
    Result<Token> next_token();
    Result<Token> markup_token();
    std::optional<Token> fast_start_tag(std::string_view view);
    template <class Keep>
    Result<void> gather(Keep keep, bool end_ok);

    // --- reader steps ------------------------------------------------------
    Result<void> read_text();
    Result<void> start_element(bool empty);
    Result<void> end_element();
    Result<void> declaration();
    Result<void> deliver(std::string_view text) { return text_event(text, stack(), handler_); }
    Result<void> call(Event::Kind kind, const Element* element, std::string_view text, Stack stack) {
        return handler_(Event{kind, element, text}, stack);
    }
    Stack stack() const { return Stack(stack_.data(), depth_); }

    Result<std::string_view> resolve(std::string_view prefix, bool element) const;
    // The bindings in force changed: resolved prefixes and copied
    // namespace texts are no longer known.
    void new_scope() { ++scratch_->scope; }
    // Copies a resolved namespace into slot `index` of `copied`, unless the
    // slot already holds it from the same view in the same scope.
    [[gnu::always_inline]] void set_namespace(std::string& s, std::size_t index, std::string_view ns) {
        Scratch::Copied& c = scratch_->copied[index];
        if (ns.empty()) {
            s.clear();
            // An empty namespace is not recorded. The null pointer makes the next non-empty one
            // copy its text again.
            c.data = nullptr;
            return;
        }
        if (c.data == ns.data() && c.size == ns.size() && c.scope == scratch_->scope) return;
        set_text(s, ns);
        c = {ns.data(), ns.size(), scratch_->scope};
    }
    void push_declarations();
    static std::string pair_key(std::string_view ns, std::string_view local) {
        std::string key(ns);
        // Keeps the pairs "a", "bc" and "ab", "c" apart. A checked local name holds no zero byte,
        // so the last one in the key is always this separator.
        key.push_back('\0');
        key.append(local);
        return key;
    }
    void pop_level();

    ByteSource& source_;
    HandlerRef handler_;
    const control::WorkControl& control_;

    // Must be declared before the references below: members are set up in this order, and the
    // references bind to the storage it takes.
    std::unique_ptr<Scratch> scratch_ = take_scratch();
    std::unique_ptr<std::uint8_t[]>& buffer_ = scratch_->buffer;
    std::size_t pos_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t token_budget_ = kTokenBudget;
    std::uint64_t expanded_budget_;
    std::uint64_t since_check_ = 0;
    std::size_t end_ = 0;   // the view of the buffer ends here
    std::size_t gate_ = 0;  // below it no fill is needed

    std::string& token_ = scratch_->token;  // a token that spans fills
    std::string_view tok_;     // the current token (in the buffer or token_)
    bool document_start_ = true;

    std::vector<Element>& stack_ = scratch_->stack;
    std::vector<std::string>& open_names_ = scratch_->open_names;
    // Entry d holds what was in force before the element at depth d opened; pop_level() reads it
    // back.
    std::array<Level, kMaxDepth + 1> levels_{};
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;  // one past the deepest slot of stack_ used
    std::vector<Binding>& bindings_ = scratch_->bindings;
    std::size_t binding_count_ = 0;
    std::ptrdiff_t default_ns_ = -1;
    bool root_seen_ = false;

    std::string& chardata_ = scratch_->chardata;
    std::vector<RawAttribute>& raw_ = scratch_->raw;
    bool raw_ready_ = false;       // raw_ holds the current tag's attributes
    std::string_view fast_qname_;
    std::optional<Error> raw_fault_;
    std::vector<std::string_view>& seen_names_ = scratch_->seen_names;
    std::vector<std::pair<std::string_view, std::string_view>>& seen_pairs_ = scratch_->seen_pairs;
    bool hashed_ = false;  // elements with many attributes use the sets
    std::unordered_set<std::string_view>& names_set_ = scratch_->names_set;
    std::unordered_set<std::string>& pairs_set_ = scratch_->pairs_set;

    // The last prefixes resolved to a bound namespace, with the scope they
    // were resolved in.
    struct Resolved {
        std::array<char, 15> name{};
        std::uint8_t size = 0;
        std::uint64_t scope = 0;
        std::string_view uri;
    };
    // A small cache for resolve(), mutable because that function is const. Entries are replaced in
    // turn and count only while their scope is the current one.
    mutable std::array<Resolved, 4> resolved_{};
    mutable std::size_t resolved_next_ = 0;
};

// Reads bytes into the token while `keep` holds for them, or to the end of
// input when `end_ok`.
template <class Keep>
Result<void> Reader::gather(Keep keep, bool end_ok) {
    token_.clear();
    while (true) {
        QM_TRY(std::string_view view, parser_fill());
        if (view.empty()) {
            // End of input is accepted only for character data, where run() decides later whether
            // the document was complete.
            if (end_ok) break;
            return err(damaged("Unexpected end of XML input inside markup"));
        }
        std::size_t k = 0;
        while (k < view.size() && keep(static_cast<unsigned char>(view[k]))) ++k;
        token_.append(view.substr(0, k));
        consume(k);
        // The byte that failed `keep` is not consumed, so the caller can look at it next.
        if (k < view.size()) break;
    }
    // Set after the loop, because appending may move the string's storage.
    tok_ = token_;
    return {};
}

Result<Token> Reader::next_token() {
    std::string_view view = ready();
    if (view.empty()) {
        QM_TRY(std::string_view v, parser_fill());
        view = v;
    }
    if (view.empty()) return Token::End;
    if (view[0] == '<') {
        // Once markup was seen, a byte order mark is no longer looked for.
        document_start_ = false;
        if (view.size() > 1 && view[1] != '/' && view[1] != '?' && view[1] != '!') {
            // A failed attempt consumes nothing, so the general route below reads the same bytes
            // from the '<' again.
            if (auto fast = fast_start_tag(view)) return *fast;
        } else if (view.size() > 2 && view[1] == '/') {
            // An end tag within the view.
            std::size_t gt = find_byte(cut(view, 0, std::min<std::size_t>(view.size(), 256)), '>', 2);
            // Only the first 256 bytes are searched. A longer end tag, or one broken by the end of
            // the view, goes to markup_token().
            if (gt != std::string_view::npos) {
                tok_ = cut(view, 0, gt + 1);
                consume(gt + 1);
                return Token::EndTag;
            }
        }
        return markup_token();
    }
    if (view[0] == '&') {
        document_start_ = false;
        consume(1);
        QM_TRY_VOID(gather([](unsigned char c) { return c != ';' && c != '<' && c != '&' && !is_xml_space(c); }, false));
        // This may refill the buffer, which does no harm to the name, because gather() copied it
        // into token_.
        QM_TRY(std::string_view after, parser_fill());
        // The name also stops at '<', '&' or white space, so a bare '&' in text fails here instead
        // of swallowing what follows.
        if (after.empty() || after[0] != ';') return err(damaged("Unterminated XML reference in text"));
        consume(1);
        return Token::Reference;
    }
    // Character data read by the parser: only before the first markup.
    QM_TRY_VOID(gather([](unsigned char c) { return c != '<' && c != '&'; }, true));
    // The mark EF BB BF is dropped once, and only in front of everything else. If nothing else
    // came before the markup, the token is empty and run() passes over it.
    if (document_start_) {
        document_start_ = false;
        if (tok_.size() >= 3 && static_cast<unsigned char>(tok_[0]) == 0xEF &&
            static_cast<unsigned char>(tok_[1]) == 0xBB && static_cast<unsigned char>(tok_[2]) == 0xBF)
            tok_.remove_prefix(3);
    }
    return Token::CharData;
}

// A start tag that lies whole in the view and is well formed, parsed in one
// pass with its attributes; anything else goes the general way.
std::optional<Token> Reader::fast_start_tag(std::string_view v) {
    const std::size_t n = v.size();
    std::size_t i = ascii_qname_end(v, 1);
    // No ASCII name after '<', or a name running to the end of the view: both leave the tag to the
    // general route.
    if (i == 1 || i >= n) return std::nullopt;
    std::string_view qname = cut(v, 1, i - 1);
    raw_.clear();
    while (true) {
        std::size_t before = i;
        while (i < n && (byte_class(v[i]) & kSpace)) ++i;
        if (i >= n) return std::nullopt;
        char c = v[i];
        if (c == '>' || c == '/') {
            bool empty = c == '/';
            if (empty && (i + 1 >= n || v[i + 1] != '>')) return std::nullopt;
            std::size_t end = i + (empty ? 2 : 1);
            tok_ = cut(v, 0, end);
            fast_qname_ = qname;
            // Set only on success. Every other way out leaves it false, so half-filled entries in
            // raw_ are not used.
            raw_ready_ = true;
            consume(end);
            return empty ? Token::Empty : Token::Start;
        }
        // No movement over white space means two attributes touch or a non-ASCII byte follows a
        // name. The list may reach kMaxAttributes + 1 entries, one more than allowed, so that
        // start_element() can report the limit.
        if (i == before || raw_.size() > kMaxAttributes) return std::nullopt;
        RawAttribute a;
        std::size_t name_start = i;
        i = ascii_qname_end(v, i);
        if (i == name_start || i >= n) return std::nullopt;
        a.name = cut(v, name_start, i - name_start);
        while (i < n && (byte_class(v[i]) & kSpace)) ++i;
        if (i >= n || v[i] != '=') return std::nullopt;
        ++i;
        while (i < n && (byte_class(v[i]) & kSpace)) ++i;
        if (i >= n || (v[i] != '"' && v[i] != '\'')) return std::nullopt;
        char quote = v[i++];
        const std::uint8_t stop = (quote == '"' ? kDquote : kSquote) | kAmp | kLt | kNotPlain;
        std::size_t value_start = i;
        // Eight plain bytes at a time up to the first that may stop the value.
        const auto* vp = reinterpret_cast<const unsigned char*>(v.data());
        while (i + 8 <= n) {
            std::uint64_t w = load8(vp + i);
            // A word holding the quote, '&', '<', a control byte or a non-ASCII byte ends the
            // skipping; the loop below goes through it byte by byte and sets the flags.
            if (bytes_equal(w, static_cast<unsigned char>(quote)) | bytes_equal(w, '&') | bytes_equal(w, '<') |
                bytes_below(w, 0x20) | (w & kHighs))
                break;
            i += 8;
        }
        while (i < n) {
            std::uint8_t k = byte_class(v[i]);
            if (k & stop) {
                if (v[i] == quote) break;
                // Gives up without an error, so that AttributeCursor finds the same fault and
                // describes it.
                if (k & kLt) return std::nullopt;
                if (k & kAmp) a.amp = true;
                if (k & kNotPlain) a.plain = false;
            }
            ++i;
        }
        if (i >= n) return std::nullopt;
        a.value = cut(v, value_start, i - value_start);
        a.declaration = a.name.size() >= 5 && a.name[0] == 'x' && cut(a.name, 0, 5) == "xmlns" &&
                        (a.name.size() == 5 || a.name[5] == ':');
        raw_.push_back(a);
        ++i;
    }
}

Result<Token> Reader::markup_token() {
    MarkupScanner scanner;
    token_.clear();
    while (true) {
        std::string_view view = ready();
        if (view.empty()) {
            QM_TRY(std::string_view v, parser_fill());
            view = v;
        }
        if (view.empty()) return err(damaged("Unexpected end of XML input inside markup"));
        std::size_t n = scanner.scan(reinterpret_cast<const unsigned char*>(view.data()), view.size());
        if (n != std::string_view::npos) {
            // A token within one fill stays a view of the buffer and is not copied. Only a token
            // broken across fills is put together in token_, and consume() leaves the buffer's
            // bytes in place.
            if (token_.empty()) {
                tok_ = view.substr(0, n);
            } else {
                token_.append(view.substr(0, n));
                tok_ = token_;
            }
            consume(n);
            break;
        }
        token_.append(view);
        consume(view.size());
    }
    switch (scanner.kind()) {
        case Markup::StartTag:
            // Looks at the byte before '>': "<a/>" is empty. A slash inside a quoted last value
            // cannot be mistaken, because the quote stands between it and the '>'.
            return tok_.size() >= 3 && tok_[tok_.size() - 2] == '/' ? Token::Empty : Token::Start;
        case Markup::EndTag: return Token::EndTag;
        case Markup::Comment: return Token::Comment;
        case Markup::CData: return Token::CData;
        case Markup::DocType: return Token::DocType;
        case Markup::Instruction: {
            std::string_view body = tok_.substr(2);
            // `body` still ends in "?>", so a size of 5 is exactly "xml?>". The next byte must be
            // white space or '?', so "xml-stylesheet" stays an ordinary instruction.
            if (body.size() >= 3 && body.substr(0, 3) == "xml" &&
                (body.size() == 5 || is_xml_space(static_cast<unsigned char>(body[3])) || body[3] == '?'))
                return Token::Declaration;
            return Token::Instruction;
        }
        case Markup::Unknown:
        case Markup::Bang:
        case Markup::BadBang: break;
    }
    return err(damaged("Invalid XML markup"));
}

Result<void> Reader::run() {
    {
        // A stop requested beforehand ends the run before any byte is read.
        auto stop = control_.io_check();
        if (!stop.ok()) return err(Error::from(stop.error()));
    }
    bool text_mode = false;
    while (true) {
        if (text_mode) {
            // Most markup is followed directly by more markup.
            std::string_view next = ready();
            // An empty view is also sent to read_text(), because it may only mean that a fill is
            // due.
            if (next.empty() || next[0] != '<') QM_TRY_VOID(read_text());
        }
        reset_token_budget();
        QM_TRY(Token token, next_token());
        // After leading character data the next byte is markup, a reference or the end, so
        // next_token() goes on directly. After everything else text may follow and read_text()
        // looks first.
        text_mode = token != Token::CharData;
        switch (token) {
            case Token::Start: QM_TRY_VOID(start_element(false)); break;
            case Token::Empty: QM_TRY_VOID(start_element(true)); break;
            case Token::EndTag: QM_TRY_VOID(end_element()); break;
            case Token::CharData:
                if (tok_.empty()) break;
                if (auto fault = utf8_fault(tok_)) return err(damaged(std::string(kParserEncoding) + *fault));
                QM_TRY_VOID(deliver(tok_));
                break;
            case Token::CData: {
                // The opening "<![CDATA[" has 9 bytes and the closing "]]>" 3, hence 12 in all.
                std::string_view content = tok_.substr(9, tok_.size() - 12);
                if (auto fault = utf8_fault(content)) return err(damaged(std::string(kParserEncoding) + *fault));
                QM_TRY_VOID(deliver(content));
                break;
            }
            case Token::Reference: {
                char scratch[4];
                QM_TRY(std::string_view rep, replace_reference(tok_, scratch));
                // A reference becomes a text event of its own: "a&amp;b" reaches the handler as
                // three events, which it must join itself.
                QM_TRY_VOID(deliver(rep));
                break;
            }
            case Token::Declaration: QM_TRY_VOID(declaration()); break;
            case Token::DocType: return err(damaged("DTDs and entity declarations are disabled"));
            case Token::Comment: break;
            case Token::Instruction: QM_TRY_VOID(call(Event::Instruction, nullptr, {}, stack())); break;
            case Token::End:
                // The root must be closed and the expected size used up to the last byte. Input
                // shorter than announced is therefore refused even when its markup is complete.
                if (root_seen_ && depth_ == 0 && expanded_budget_ == 0) return {};
                return err(damaged("Missing or truncated XML root"));
        }
    }
}

// Character data after markup, read here in pieces of at most one fill.
Result<void> Reader::read_text() {
    // Lives across pieces, so a "]]>" broken by the end of a fill is still found.
    unsigned brackets = 0;
    std::size_t pending = 0;
    while (true) {
        // Renewed for each piece, so the length of a text is bounded by the expanded budget and
        // not by the token budget.
        reset_token_budget();
        std::string_view view = ready();
        if (view.empty()) {
            auto filled = fill();
            if (!filled.ok()) return err(Error::from(filled.error()));
            view = *filled;
        }
        const auto* vp = reinterpret_cast<const unsigned char*>(view.data());
        std::size_t k = 0, n = view.size();
        while (k + 8 <= n) {
            std::uint64_t w = load8(vp + k);
            if (bytes_equal(w, '<') | bytes_equal(w, '&')) break;
            k += 8;
        }
        while (k < n && vp[k] != '<' && vp[k] != '&') ++k;
        // Nothing before the next markup, reference or end of input. Bytes still pending then
        // belong to a character that can no longer be completed.
        if (k == 0) {
            if (pending > 0) return err(damaged("Truncated UTF-8 text"));
            return {};
        }
        std::string_view piece_bytes;
        if (pending == 0) {
            piece_bytes = cut(view, 0, k);
        } else {
            chardata_.resize(pending);
            chardata_.append(view.substr(0, k));
            piece_bytes = chardata_;
        }
        consume(k);

        // One pass: UTF-8 validity first, then the CDATA terminator, then
        // XML characters, in that order of precedence.
        const auto* p = reinterpret_cast<const unsigned char*>(piece_bytes.data());
        std::size_t m = piece_bytes.size(), i = 0;
        bool terminator = false, bad_char = false;
        std::size_t complete = m;
        while (i < m) {
            if (i + 8 <= m) {
                std::uint64_t w = load8(p + i);
                if (((w & kHighs) | bytes_below(w, 0x20) | bytes_equal(w, ']')) == 0) {
                    // The word holds no ']' but may begin with the '>' that completes a "]]" from
                    // before it, so its first byte needs this look.
                    if (brackets == 2 && p[i] == '>') terminator = true;
                    brackets = 0;
                    i += 8;
                    continue;
                }
            }
            unsigned char c = p[i];
            if (c < 0x80) {
                if (c == ']') {
                    // Stays at 2, so "]]]>" is found as well.
                    brackets = brackets < 2 ? brackets + 1 : 2;
                } else {
                    if (c == '>' && brackets == 2) terminator = true;
                    brackets = 0;
                    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) bad_char = true;
                }
                ++i;
                continue;
            }
            Decoded d = decode_one(p + i, m - i);
            if (d.length == 0) return err(damaged(invalid_utf8_text(i, d.bad_len)));
            if (d.length < 0) {
                // The character is cut by the end of the fill. The piece stops before it, and its
                // bytes are carried over below.
                complete = i;
                break;
            }
            if (!is_xml_scalar(d.scalar)) bad_char = true;
            brackets = 0;
            i += static_cast<std::size_t>(d.length);
        }
        // Reported only after the whole piece was read, so an encoding fault further on in it
        // comes first.
        if (terminator) return err(damaged("CDATA terminator in plain text"));
        if (bad_char) return err(damaged("Invalid XML character"));
        std::string_view piece = cut(piece_bytes, 0, complete);
        if (depth_ > 0 || all_unicode_space(piece)) {
            // Long text arrives as several events. A piece can even be empty, when a fill brought
            // only part of a character.
            QM_TRY_VOID(call(Event::Text, nullptr, piece, stack()));
        } else {
            return err(damaged("Text outside XML root"));
        }
        std::size_t left = m - complete;
        if (left > 0) {
            // Keep the cut character (it may live in the buffer or in chardata_).
            char carry[4];
            // Goes through a local array because the bytes may lie in chardata_ itself, which the
            // assignment overwrites. At most three bytes are left.
            std::memcpy(carry, piece_bytes.data() + complete, left);
            chardata_.assign(carry, left);
        }
        pending = left;
    }
}

Result<std::string_view> Reader::resolve(std::string_view prefix, bool element) const {
    if (prefix.empty()) {
        // An attribute without a prefix has no namespace; the default one applies to elements
        // only.
        if (!element || default_ns_ < 0) return std::string_view();
        const Binding& b = bindings_[static_cast<std::size_t>(default_ns_)];
        if (b.fault) return err(damaged(*b.fault));
        return std::string_view(b.uri);
    }
    if (prefix == "xml") return kXmlNamespace;
    if (prefix == "xmlns") return err(damaged("Reserved XML namespace prefix"));
    const bool short_prefix = prefix.size() <= Resolved{}.name.size();
    if (short_prefix) {
        for (const Resolved& r : resolved_)
            if (r.scope == scratch_->scope && same(std::string_view(r.name.data(), r.size), prefix)) return r.uri;
    }
    // Runs from the newest binding back, so an inner declaration hides an outer one with the same
    // prefix.
    for (std::size_t i = binding_count_; i-- > 0;) {
        const Binding& b = bindings_[i];
        if (same(b.prefix, prefix)) {
            if (b.fault) return err(damaged(*b.fault));
            if (short_prefix) {
                Resolved& r = resolved_[resolved_next_++ % resolved_.size()];
                std::memcpy(r.name.data(), prefix.data(), prefix.size());
                r.size = static_cast<std::uint8_t>(prefix.size());
                r.scope = scratch_->scope;
                // A view into the binding's string. It stays good because any change to the
                // bindings starts a new scope, after which this entry no longer matches.
                r.uri = b.uri;
            }
            return std::string_view(b.uri);
        }
    }
    return err(damaged("Unbound XML namespace prefix"));
}

// Applies the namespace declarations of a start tag to its own scope;
// reserved names and a prefix bound to the empty name are refused later, in
// attribute order, before any event of the element.
void Reader::push_declarations() {
    // Comes before the changes: growing bindings_ can move its strings, and cached views of them
    // must already have lost their scope.
    new_scope();
    for (const RawAttribute& raw : raw_) {
        if (!raw.declaration) continue;
        std::string_view prefix;
        if (raw.name.size() > 5) {
            prefix = raw.name.substr(6);
            // Passed over here without an error; check_declaration() judges the same attribute
            // later, in its place in the list.
            if (prefix.empty() || prefix == "xml" || prefix == "xmlns") continue;
        }
        if (raw.value == kXmlNamespace || raw.value == kXmlnsNamespace) continue;
        // Entries above binding_count_ are leftovers of closed elements, and their strings are
        // used again. The vector grows only when none is left.
        if (binding_count_ == bindings_.size()) bindings_.emplace_back();
        Binding& b = bindings_[binding_count_];
        b.prefix.assign(prefix);
        b.uri.assign(raw.value);
        b.fault = utf8_fault(raw.value);
        // xmlns="" is bound like any other and gives an empty URI, which takes elements out of an
        // outer default namespace.
        if (prefix.empty()) default_ns_ = static_cast<std::ptrdiff_t>(binding_count_);
        ++binding_count_;
    }
}

void Reader::pop_level() {
    // The caller must lower depth_ first, so that this is the entry saved when the closing element
    // opened.
    const Level& level = levels_[depth_];
    // Most elements declare nothing; keeping the scope then keeps the cached prefixes and copied
    // namespaces usable.
    if (binding_count_ != level.bindings || default_ns_ != level.default_ns) new_scope();
    binding_count_ = level.bindings;
    default_ns_ = level.default_ns;
}

// Checks one namespace declaration against the reserved names.
Result<void> check_declaration(std::string_view name, std::string_view value) {
    // Five letters are the bare "xmlns"; anything longer has a colon at index 5, so the prefix
    // starts at 6.
    if (name.size() == 5) {
        if (value == kXmlNamespace || value == kXmlnsNamespace) return err(damaged("Reserved XML namespace prefix"));
        return {};
    }
    std::string_view prefix = name.substr(6);
    if (prefix.empty()) return err(damaged("Invalid XML namespace declaration"));
    if (prefix == "xml") {
        // Declaring xml is allowed as long as it names its own fixed namespace.
        if (value != kXmlNamespace) return err(damaged("Reserved XML namespace prefix"));
        return {};
    }
    if (prefix == "xmlns" || value == kXmlNamespace || value == kXmlnsNamespace)
        return err(damaged("Reserved XML namespace prefix"));
    // Only the default namespace may be undeclared ("xmlns=\"\"").
    if (value.empty()) return err(damaged("Invalid XML namespace declaration"));
    return {};
}

Result<void> Reader::start_element(bool empty) {
    if (depth_ == 0) {
        // depth_ is 0 again after the root closed, and root_seen_ tells a second root from the
        // first.
        if (root_seen_) return err(damaged("Multiple XML roots"));
        root_seen_ = true;
    }
    if (depth_ >= kMaxDepth) return err(limit("XML depth limit"));

    // "<" name attributes ["/"] ">"
    bool parsed = raw_ready_;
    // Cleared at once, so the next tag that takes the general route does not pick up these
    // attributes.
    raw_ready_ = false;
    std::string_view qname, attributes;
    if (parsed) {
        qname = fast_qname_;
    } else {
        // Cuts '<' and either '>' or "/>". For <a b="1"/>, 10 bytes, this leaves the 7 bytes a
        // b="1".
        std::string_view body = tok_.substr(1, tok_.size() - (empty ? 3 : 2));
        std::size_t name_end = 0;
        while (name_end < body.size() && !is_xml_space(static_cast<unsigned char>(body[name_end]))) ++name_end;
        qname = body.substr(0, name_end);
        attributes = body.substr(name_end);
    }
    const std::size_t colon = find_byte(qname, ':');
    const auto [prefix, local] = split_qname(qname, colon);
    if (local.empty() || (colon != std::string_view::npos && prefix.empty()))
        return err(damaged("Invalid XML start tag"));
    // The fast path reads only ASCII names that keep the production.
    if (!parsed) QM_TRY_VOID(check_qname(prefix, local, [] { return std::string("Invalid XML start tag"); }));

    // One pass over the attributes as written, up to the first malformed one.
    raw_fault_.reset();
    bool declarations = false;
    if (parsed) {
        for (const RawAttribute& a : raw_) declarations |= a.declaration;
    } else {
        raw_.clear();
        AttributeCursor cursor(attributes);
        RawAttribute one;
        // Reads one attribute more than allowed, which is enough for the loop below to report the
        // limit.
        while (raw_.size() <= kMaxAttributes) {
            auto more = cursor.next(one);
            if (!more.ok()) {
                // Held back until its turn, so a fault in an earlier attribute, such as a
                // duplicate, is reported first.
                raw_fault_ = std::move(more).error();
                break;
            }
            if (!*more) break;
            declarations |= one.declaration;
            raw_.push_back(one);
        }
    }

    Level& level = levels_[depth_];
    // Saved before the element's own declarations are applied, so that pop_level() can undo them.
    level.bindings = binding_count_;
    level.default_ns = default_ns_;
    // Must come before any prefix is resolved, because a tag may use a prefix that it declares
    // itself, even further on.
    if (declarations) push_declarations();

    Element& el = stack_[depth_];
    deepest_ = std::max(deepest_, depth_ + 1);
    // The default namespace, the usual case, without the general lookup.
    std::string_view ns;
    if (!prefix.empty()) {
        QM_TRY(std::string_view resolved, resolve(prefix, true));
        ns = resolved;
    } else if (default_ns_ >= 0) {
        const Binding& b = bindings_[static_cast<std::size_t>(default_ns_)];
        if (b.fault) return err(damaged(*b.fault));
        ns = b.uri;
    }
    set_namespace(el.namespace_, depth_ * Scratch::kSlotsPerLevel, ns);
    set_text(el.local, local);
    // The slot served earlier elements at this depth. Its strings keep their storage, so repeated
    // elements with the same names copy little.
    el.attributes.reset();

    seen_names_.clear();
    seen_pairs_.clear();
    if (hashed_) {
        names_set_.clear();
        pairs_set_.clear();
        hashed_ = false;
    }
    for (std::size_t index = 0;; ++index) {
        bool have = index < raw_.size();
        if (!have && !raw_fault_) break;
        // Long attribute lists are tested as they go; the reads themselves
        // are tested every 8 KiB.
        if (index > 0 && index % kAttributeCheckEvery == 0) {
            if (auto stop = control_.check()) return err(damaged(control::stopped_message(*stop)));
        }
        if (index == kMaxAttributes) return err(limit("XML attribute count limit"));
        // Every attribute before the malformed one has passed its checks by now.
        if (!have) return err(std::move(*raw_fault_));
        const RawAttribute& raw = raw_[index];

        // The same qualified name as written.
        if (index == kLinearDuplicateLimit) {
            // Happens at the seventeenth attribute. The sets start with everything collected so
            // far; nothing is missing, since only the last attribute of a tag is left out of the
            // lists.
            hashed_ = true;
            names_set_.insert(seen_names_.begin(), seen_names_.end());
            for (const auto& [n, l] : seen_pairs_) pairs_set_.insert(pair_key(n, l));
        }
        // The last attribute is compared with the others but need not be kept.
        const bool last = index + 1 == raw_.size() && !raw_fault_;
        bool duplicate = false;
        if (!hashed_) {
            for (std::string_view seen : seen_names_) duplicate |= same(seen, raw.name);
            if (!last) seen_names_.push_back(raw.name);
        } else {
            duplicate = !names_set_.insert(raw.name).second;
        }
        if (duplicate) return err(damaged("Duplicate XML attribute"));

        if (raw.declaration) {
            QM_TRY_VOID(check_declaration(raw.name, raw.value));
            // Declarations take part in the test for equal names but are not handed to the handler
            // as attributes.
            continue;
        }
        const std::size_t c = find_byte(raw.name, ':');
        const auto [aprefix, alocal] = split_qname(raw.name, c);
        if (alocal.empty() || (c != std::string_view::npos && aprefix.empty()))
            return err(damaged("Malformed XML attribute: invalid name"));
        std::string_view ans;
        if (!aprefix.empty()) {
            QM_TRY(std::string_view resolved, resolve(aprefix, false));
            ans = resolved;
        }

        bool dup_pair = false;
        if (!hashed_) {
            // Catches two prefixes bound to one namespace: p:x and q:x are the same attribute
            // although they are written differently.
            for (const auto& [n, l] : seen_pairs_) dup_pair |= same(l, alocal) && same(n, ans);
            if (!last) seen_pairs_.emplace_back(ans, alocal);
        } else {
            dup_pair = !pairs_set_.insert(pair_key(ans, alocal)).second;
        }
        if (dup_pair) return err(damaged("Duplicate expanded attribute"));

        if (!raw.plain) {
            if (auto fault = utf8_fault(raw.value)) return err(damaged(std::string(kParserEncoding) + *fault));
        }
        Attribute& a = el.attributes.append();
        if (!raw.amp) {
            a.value.clear();
            a.value.append(raw.value.data(), raw.value.size());
            // Printable ASCII needs no further test, and only other values are scanned.
            if (!raw.plain && !all_xml_chars(a.value)) return err(damaged("Invalid XML character"));
        } else {
            QM_TRY_VOID(unescape_value(raw.value, a.value));
            // Needed even for plain values, because a reference such as &#1; can bring in a
            // character that XML forbids.
            if (!all_xml_chars(a.value)) return err(damaged("Invalid XML character"));
        }
        // Counts the delivered attributes, not those written, so declarations take no copy slot.
        const std::size_t slot = el.attributes.size() - 1;
        if (slot < Scratch::kMemoAttributes) {
            set_namespace(a.namespace_, depth_ * Scratch::kSlotsPerLevel + 1 + slot, ans);
        } else {
            set_text(a.namespace_, ans);
        }
        set_text(a.local, alocal);
    }

    // At the start event the stack holds only the ancestors; at the end event it includes the
    // element itself. The two branches for empty and ordinary elements agree in this.
    QM_TRY_VOID(call(Event::Start, &el, {}, stack()));
    // The name is kept as written, prefix included, for the comparison with the end tag.
    set_text(open_names_[depth_], qname);
    ++depth_;
    if (empty) {
        QM_TRY_VOID(call(Event::End, &el, {}, stack()));
        // The order is fixed: depth first, then pop_level(), which reads the entry at the lowered
        // depth.
        --depth_;
        pop_level();
    }
    return {};
}

Result<void> Reader::end_element() {
    // Leaves out "</" and ">". White space after the name is then trimmed, but in front of it it
    // stays and causes a mismatch.
    std::string_view name = cut(tok_, 2, tok_.size() - 3);
    while (!name.empty() && is_xml_space(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    if (depth_ == 0) return err(damaged("Unmatched XML end"));
    const std::string& open = open_names_[depth_ - 1];
    if (!same(name, open)) {
        std::string found(name);
        // Keeps invalid UTF-8 out of the message.
        if (utf8_fault(found)) found = "?";
        std::string expected = open;
        return err(damaged(fmt::format("Mismatched XML end tag: expected </{}>, found </{}>", expected, found)));
    }
    // Called while the element still counts as open, and its slot still holds the name and
    // attributes from the start event.
    QM_TRY_VOID(call(Event::End, &stack_[depth_ - 1], {}, stack()));
    --depth_;
    pop_level();
    return {};
}

Result<void> Reader::declaration() {
    if (root_seen_) return err(damaged("XML declaration after root"));
    // The region lies between "<?xml" and "?>", 5 and 2 bytes.
    AttributeCursor cursor(tok_.substr(5, tok_.size() - 7));
    RawAttribute raw;
    while (true) {
        QM_TRY(bool more, cursor.next(raw));
        if (!more) break;
        // Other attributes are checked for their syntax only.
        if (raw.name != "encoding") continue;
        std::string lower(raw.value);
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        // The name is compared without regard to case. US-ASCII can be accepted because every
        // ASCII text is also UTF-8.
        if (lower != "utf-8" && lower != "us-ascii") return err(damaged("Unsupported XML encoding"));
    }
    return {};
}

}  // namespace

io::Result<std::size_t> SliceSource::read(std::span<std::uint8_t> buf) {
    // Gives 0 at the end, which fill() takes as end of input, and the position never passes the
    // end.
    std::size_t n = std::min(buf.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
}

std::optional<std::string> utf8_fault(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        if (i + 8 <= n && (load8(p + i) & kHighs) == 0) {
            i += 8;
            continue;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_one(p + i, n - i);
        // The index counts from the start of `bytes`, and only the first fault is described. Empty
        // input has none.
        if (d.length == 0) return invalid_utf8_text(i, d.bad_len);
        if (d.length < 0) return incomplete_utf8_text(i);
        i += static_cast<std::size_t>(d.length);
    }
    return std::nullopt;
}

Result<void> text_event(std::string_view text, Stack stack, HandlerRef handler) {
    if (!all_xml_chars(text)) return err(damaged("Invalid XML character"));
    // Serves leading text, CDATA content and references. read_text() makes the same tests itself
    // in its single pass and calls the handler directly.
    if (stack.empty() && !all_unicode_space(text)) return err(damaged("Text outside XML root"));
    return handler(Event{Event::Text, nullptr, text}, stack);
}

Result<void> parse_controlled_ref(ByteSource& source, std::uint64_t expanded, HandlerRef handler,
                                         const control::WorkControl& control) {
    // `expanded` must be the exact size of the input, as run() accepts neither more nor fewer
    // bytes. The storage goes back to the thread when the reader is destroyed, after an error too.
    Reader reader(source, expanded, handler, control);
    return reader.run();
}

std::optional<std::string_view> Element::attr(std::string_view local_name) const {
    for (const Attribute& a : attributes) {
        // Attributes that carry a namespace are passed over even if their local name matches. The
        // result points into the element's slot, which a later element at the same depth
        // overwrites.
        if (a.namespace_.empty() && a.local == local_name) return std::string_view(a.value);
    }
    return std::nullopt;
}

Result<std::string_view> Element::required(std::string_view local_name) const {
    // A present but empty attribute counts as found; only a missing one is an error.
    if (auto v = attr(local_name)) return *v;
    return err(damaged(fmt::format("Missing attribute {}", local_name)));
}

bool Element::main(std::string_view local_name) const {
    return local == local_name && in_main();
}

}  // namespace quillmere::xlsx::xml
