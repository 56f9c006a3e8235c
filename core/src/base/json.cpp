/*
 * Parses JSON text into a flat array of nodes, reads nodes or Value trees into variables, and
 * writes JSON as text or as a tree. Document::parse() runs Parser, which fills DocData; nodes hold
 * offsets into the text or into a pool of unescaped strings, so the text must outlive the Document
 * and its Readers. A Reader points at a node or a Value, and ReaderAccess hides the difference.
 * Record matches object members or array elements against declared fields. Writer sends the same
 * calls to a string or a Value.
 */
#include "base/json.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace quillmere::json {

// ================================================================ text helpers

namespace {

constexpr bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The position of an error met at byte `index`: lines count from 1, and the
// column is the number of bytes from the start of the line up to `index`.
Position position_of_index(std::string_view text, std::size_t index) {
    // An index past the end is pulled back to the end, so callers need not check. The scan from
    // the start costs time only when an error is built. Example: in a text of "a", a newline and
    // "bc", index 3 follows one newline at offset 1, so the line is 2 and the column 3 - 2 = 1.
    index = std::min(index, text.size());
    std::size_t start_of_line = 0;
    std::uint64_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return Position{line, index - start_of_line};
}

std::size_t skip_ws(std::string_view text, std::size_t i) {
    while (i < text.size() && is_ws(text[i])) ++i;
    return i;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
    // First bytes 0x80 to 0xC1 and from 0xF5 up fall through to the final 0: they are continuation
    // bytes, starts of overlong two-byte forms, or beyond the Unicode range. The remaining bad
    // cases show only in the second byte, hence the tests on c1.
    unsigned char c = s[i];
    if (c < 0x80) return 1;
    // The length is tested before the byte is read, so a sequence cut off by the end of the text
    // gives 0 without a read past it.
    auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        unsigned char c1 = s[i + 1];
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = s[i + 1];
        if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
        if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool valid_utf8(std::string_view s) {
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0, n = s.size();
    while (i < n) {
        // ASCII bytes are stepped over here without the call, which keeps plain text cheap.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = utf8_sequence(p, n, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Surrogates and values above U+10FFFF are not rejected here; escape() rules them out before
// calling. Example: 0xE9 is below 0x800, so it gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void append_u128(std::string& out, u128 v) {
    // The largest 128-bit value has 39 decimal digits, so 40 characters are enough. Digits are
    // filled in from the end because the remainder yields the last one first, and the do-while
    // makes 0 come out as one digit.
    char buf[40];
    char* end = buf + sizeof buf;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    out.append(p, end);
}

void append_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// A finite number comes out with a point or an exponent, so it is parsed again as a float and not
// as an integer. The names for NaN and infinity are not JSON and serve messages only;
// append_value() and Writer::f64() write null instead of calling this.
void append_float(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
    }
    // signbit also catches negative zero, which compares equal to 0; it comes out as -0.0.
    if (std::signbit(d)) out.push_back('-');
    d = std::fabs(d);
    if (d == 0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits and decimal exponent.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    char digits[32];
    int length = 0;
    const char* p = buf;
    for (; p < r.ptr && *p != 'e'; ++p) {
        if (is_digit(*p)) digits[length++] = *p;
    }
    int exp10 = 0;
    // to_chars writes a plus sign for exponents from 0 up, but from_chars does not accept one, so
    // it is stepped over. A minus sign is left for from_chars to read.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp10);
    int kk = exp10 + 1;          // 10^(kk-1) <= d < 10^kk
    int k = kk - length;         // exponent of the last digit
    // The four layouts by example: 1500 has digits 15, kk 4 and k 2, giving 1500.0. 12.5 has
    // digits 125 and kk 2, giving 12.5. 0.0012 has digits 12 and kk -2, so two zeros follow the
    // point. 1e16 has kk 17, too large for the plain forms, and stays 1e16.
    if (k >= 0 && kk <= 16) {
        out.append(digits, length);
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, kk);
        out.push_back('.');
        out.append(digits + kk, length - kk);
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits, length);
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits + 1, length - 1);
        }
        out.push_back('e');
        append_i64(out, kk - 1);
    }
}

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; 1: needs an escape; 2: non-ASCII (checked as UTF-8).
constexpr std::array<std::uint8_t, 256> make_escape_table() {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
// Shared by append_quoted() and the parser's string scan, so the bytes the writer must escape are
// the same ones at which the parser stops: the quote, the backslash and everything below 0x20.
// 0x7F is in class 0 and passes unescaped.
constexpr auto kEscape = make_escape_table();

// A found string as the error texts show it: in double quotes; a quote, a
// backslash, newline, carriage return, tab and NUL escaped with a backslash;
// other control characters (below 0x20, 0x7F and U+0080 to U+009F) as
// \u{..} in lower-case hexadecimal without leading zeros; the rest as it is.
void append_debug_string(std::string& out, std::string_view s) {
    out.push_back('"');
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = p[i];
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 0x10) out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
            out.push_back('}');
        } else if (c == 0xC2 && i + 1 < s.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) {
            out += "\\u{";
            out.push_back(kHex[p[i + 1] >> 4]);
            out.push_back(kHex[p[i + 1] & 15]);
            out.push_back('}');
            ++i;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace

// ================================================================ errors

std::string Error::to_string() const {
    // Errors about a Value tree and the size limit have no place in a text, so they are the bare
    // message.
    if (!position) return message;
    std::string out = message;
    out += " at line ";
    append_u64(out, position->line);
    out += " column ";
    append_u64(out, position->column);
    return out;
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`. An empty list
// gives an empty string, so the callers in this file test for that case first and word it
// differently.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() == 2) {
        out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
        return out;
    }
    if (names.size() > 2) out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

std::string format_float(double d) {
    std::string out;
    append_float(out, d);
    return out;
}

void append_quoted(std::string& out, std::string_view s, WriteOptions options) {
    out.push_back('"');
    auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // start is the first byte not yet copied. Bytes that need no change, valid UTF-8 sequences
    // included, just move i forward, and the whole run is appended when a byte must be replaced or
    // the string ends.
    std::size_t n = s.size(), start = 0, i = 0;
    while (i < n) {
        unsigned char c = p[i];
        std::uint8_t cls = kEscape[c];
        // The slash is legal unescaped in JSON, so it is not in the table and is singled out only
        // when the option asks for it.
        if (cls == 0 && !(options.escape_slash && c == '/')) {
            ++i;
            continue;
        }
        if (cls == 2) {
            std::size_t len = utf8_sequence(p, n, i);
            if (len != 0) {
                i += len;
                continue;
            }
        }
        out.append(s.data() + start, i - start);
        if (cls == 2) {
            // One byte is replaced at a time and the scan goes on with the next, so a three-byte
            // sequence cut after two bytes yields two replacement characters. The output is thus
            // valid UTF-8 whatever s holds.
            out += "\xEF\xBF\xBD";  // an invalid byte becomes U+FFFD
        } else {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '/': out += "\\/"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
            }
        }
        ++i;
        start = i;
    }
    out.append(s.data() + start, n - start);
    out.push_back('"');
}

// ================================================================ Value

struct ValueAccess {
    // The free functions of this file and ReaderAccess::view() reach the variant inside a Value
    // through this, in order to switch on its index.
    static const auto& v(const Value& x) { return x.v_; }
};

Value::Value(u128 i) {
    // A number that fits 64 bits is stored as such even when it arrives as a u128. Otherwise the
    // same number could sit in two alternatives, operator== would call them different, and
    // as_u64() would miss one.
    if (i <= std::numeric_limits<std::uint64_t>::max()) v_ = static_cast<std::uint64_t>(i);
    else v_ = i;
}

Value::Kind Value::kind() const {
    // The index order is null, bool, u64, i64, u128, double, string, array, object. as_f64(),
    // append_value() and ReaderAccess::view() depend on it too, so a change to the variant means
    // changing each of these switches.
    switch (v_.index()) {
        case 0: return Kind::Null;
        case 1: return Kind::Bool;
        case 2:
        case 3:
        case 4: return Kind::Integer;
        case 5: return Kind::Float;
        case 6: return Kind::String;
        case 7: return Kind::Array;
        default: return Kind::Object;
    }
}

std::optional<bool> Value::as_bool() const {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&v_)) {
        // The parser stores non-negative integers unsigned, so a u64 must be accepted here as
        // well, up to 9223372036854775807. Larger ones give no value instead of wrapping to a
        // negative.
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

std::optional<u128> Value::as_u128() const {
    // Just the two unsigned alternatives are looked at; a number held as i64 gives no value.
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    if (auto* w = std::get_if<u128>(&v_)) return *w;
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    // Integers are converted too, and beyond 53 bits they may be rounded: 9007199254740993 becomes
    // 9007199254740992 in the default rounding mode.
    switch (v_.index()) {
        case 2: return static_cast<double>(std::get<2>(v_));
        case 3: return static_cast<double>(std::get<3>(v_));
        case 4: return static_cast<double>(std::get<4>(v_));
        case 5: return std::get<5>(v_);
        default: return std::nullopt;
    }
}

const Value* Value::get(std::string_view key) const {
    auto* o = as_object();
    // nullptr stands both for a value that is not an object and for a missing key. A caller that
    // must tell them apart has to check the kind itself.
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

Value* Value::get(std::string_view key) {
    auto* o = as_object();
    if (!o) return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

const Value* Value::at(std::size_t index) const {
    auto* a = as_array();
    if (!a || index >= a->size()) return nullptr;
    return &(*a)[index];
}

std::size_t Value::size() const {
    if (auto* a = as_array()) return a->size();
    if (auto* o = as_object()) return o->size();
    return 0;
}

Value& Value::operator[](std::string_view key) {
    // A value of another kind is replaced by an empty object, which drops what it held, and a
    // missing key is added with a null value. Use get() for a lookup that changes nothing.
    if (!is_object()) v_ = Object{};
    auto& o = std::get<Object>(v_);
    auto it = o.find(key);
    if (it == o.end()) it = o.emplace(std::string(key), Value()).first;
    return it->second;
}

void Value::push_back(Value v) {
    // Like operator[], this discards a value of another kind: pushing onto a string leaves an
    // array with just the new element.
    if (!is_array()) v_ = Array{};
    std::get<Array>(v_).push_back(std::move(v));
}

bool Value::operator==(const Value& other) const { return v_ == other.v_; }

// ================================================================ writing

namespace {

// Recurses once for each level of nesting, so the depth of the tree decides how much stack is
// used. No white space is written between tokens.
void append_value(std::string& out, const Value& v, WriteOptions options) {
    const auto& x = ValueAccess::v(v);
    switch (x.index()) {
        case 0: out += "null"; break;
        case 1: out += std::get<1>(x) ? "true" : "false"; break;
        case 2: append_u64(out, std::get<2>(x)); break;
        case 3: append_i64(out, std::get<3>(x)); break;
        case 4: append_u128(out, std::get<4>(x)); break;
        case 5: {
            double d = std::get<5>(x);
            // JSON cannot spell NaN or infinity, so null is written, and a later read gets null
            // and not a number.
            if (std::isfinite(d)) append_float(out, d);
            else out += "null";
            break;
        }
        case 6: append_quoted(out, std::get<6>(x), options); break;
        case 7: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : std::get<7>(x)) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, e, options);
            }
            out.push_back(']');
            break;
        }
        default: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : std::get<8>(x)) {
                if (!first) out.push_back(',');
                first = false;
                append_quoted(out, k, options);
                out.push_back(':');
                append_value(out, e, options);
            }
            out.push_back('}');
        }
    }
}

}  // namespace

void append(std::string& out, const Value& value, WriteOptions options) { append_value(out, value, options); }

std::string to_string(const Value& value, WriteOptions options) {
    std::string out;
    append_value(out, value, options);
    return out;
}

// The constructor fixes the mode for the life of the writer: this one produces text, the next one
// fills a Value. begin(), end(), key() and put() branch on tree_, and the other calls go through
// them.
Writer::Writer(std::string& out, WriteOptions options) : out_(&out), options_(options) {}

Writer::Writer(Value& tree) : tree_(&tree) { stack_.reserve(8); }

Value& Writer::slot() {
    // Finds the place for the next value: the root when no container is open, a new last element
    // when the innermost one is an array, otherwise the member that key() prepared. That member is
    // used once and cleared, so a second value without a new key trips the assert.
    if (stack_.empty()) return *tree_;
    Value* top = stack_.back();
    if (auto* a = top->as_array()) return a->emplace_back();
    assert(pending_ && "a member value needs a key");
    Value* s = pending_;
    pending_ = nullptr;
    return *s;
}

Writer& Writer::begin(bool array) {
    if (tree_) {
        Value& s = slot();
        s = array ? Value::array() : Value::object();
        // The pointer stays good while this container is open. A parent can grow only when it is
        // on top of the stack again, and by then end() has popped this child.
        stack_.push_back(&s);
    } else {
        comma();
        out_->push_back(array ? '[' : '{');
        // The first element after an opening bracket takes no comma. end() turns the flag on
        // again, because the closed container is itself a value in its parent and the next sibling
        // needs a comma.
        need_comma_ = false;
    }
    return *this;
}

Writer& Writer::end(bool array) {
    // Each end must match its begin. In text mode no stack is kept, so the bracket written is the
    // one asked for; in tree mode the array argument plays no part.
    if (tree_) {
        assert(!stack_.empty());
        stack_.pop_back();
    } else {
        out_->push_back(array ? ']' : '}');
        need_comma_ = true;
    }
    return *this;
}

Writer& Writer::begin_object() { return begin(false); }
Writer& Writer::end_object() { return end(false); }
Writer& Writer::begin_array() { return begin(true); }
Writer& Writer::end_array() { return end(true); }

Writer& Writer::key(std::string_view k) {
    if (tree_) {
        assert(!stack_.empty() && stack_.back()->is_object());
        Value& member = (*stack_.back())[k];
        // A key used before is reset to null, so in a tree the later value replaces the earlier
        // one. The member then waits in pending_ until slot() hands it out.
        member = Value();
        pending_ = &member;
    } else {
        comma();
        append_quoted(*out_, k, options_);
        out_->push_back(':');
        // The value after the colon must not be preceded by a comma; writing that value sets the
        // flag again for the next key.
        need_comma_ = false;
    }
    return *this;
}

// One value: into the tree, or as text after a comma where one is due.
template <class Tree, class Text>
Writer& Writer::put(Tree&& tree_value, Text&& text) {
    // Only the callable for the current mode runs, so no Value is built while writing text and
    // nothing is formatted while filling a tree.
    if (tree_) {
        slot() = tree_value();
    } else {
        comma();
        text(*out_);
        need_comma_ = true;
    }
    return *this;
}

Writer& Writer::string(std::string_view s) {
    return put([&] { return Value(s); }, [&](std::string& o) { append_quoted(o, s, options_); });
}
Writer& Writer::u64(std::uint64_t v) {
    return put([&] { return Value(v); }, [&](std::string& o) { append_u64(o, v); });
}
Writer& Writer::i64(std::int64_t v) {
    return put([&] { return Value(v); }, [&](std::string& o) { append_i64(o, v); });
}
Writer& Writer::u128(::quillmere::json::u128 v) {
    return put([&] { return Value(v); }, [&](std::string& o) { append_u128(o, v); });
}
Writer& Writer::f64(double v) {
    // Tested before the modes part, so the tree gets the same null that the text would show.
    if (!std::isfinite(v)) return null();
    return put([&] { return Value(v); }, [&](std::string& o) { append_float(o, v); });
}
Writer& Writer::boolean(bool v) {
    return put([&] { return Value(v); }, [&](std::string& o) { o += v ? "true" : "false"; });
}
Writer& Writer::null() {
    return put([] { return Value(); }, [](std::string& o) { o += "null"; });
}
Writer& Writer::value(const Value& v) {
    // Tree mode stores a copy of v, so the caller's value and the written tree are independent
    // afterwards.
    return put([&] { return v; }, [&](std::string& o) { append_value(o, v, options_); });
}

// ================================================================ document

namespace detail {

enum class NodeKind : std::uint8_t { Null, False, True, U64, I64, U128, F64, String, Array, Object };

// One parsed value. Children are linked through next by index and not by pointer, because the
// vector that holds the nodes moves them as it grows. Index 0 is the root, which is nobody's
// sibling or child, so 0 is free to mean the end of a list. A member of an object is the node of
// its value with the key fields filled in.
struct Node {
    std::uint32_t begin = 0;    // offset of the first character
    std::uint32_t end = 0;      // offset after the last character
    std::uint32_t next = 0;     // next sibling (0: none)
    std::uint32_t key_end = 0;  // member: offset after the key's closing quote
    std::uint32_t key_off = 0, key_len = 0;
    // kind decides which part may be read: s for String, c for Array and Object, i for I64, f for
    // F64, and u for U64 and the low half of U128.
    union {
        struct {
            std::uint32_t off, len;
        } s;  // string
        struct {
            std::uint32_t first, count;
        } c;  // array, object
        std::uint64_t u;
        std::int64_t i;
        double f;
    } a{};
    std::uint64_t hi = 0;  // U128: high half (a.u the low half)
    NodeKind kind = NodeKind::Null;
    std::uint8_t pooled = 0;  // bit0 key, bit1 string in the pool
};

// text is a view of the caller's bytes and not a copy, so they must stay alive and unchanged as
// long as this is used. pool holds the decoded form of strings and keys that contained an escape,
// one after another.
struct DocData {
    std::string_view text;
    std::vector<Node> nodes;
    std::string pool;

    std::string_view key(const Node& n) const {
        // The same kind of offset can point into either buffer, and the bit in pooled tells which.
        // Views into the pool are made on demand, since the pool may move while parsing still adds
        // to it.
        return (n.pooled & 1) ? std::string_view(pool).substr(n.key_off, n.key_len) : text.substr(n.key_off, n.key_len);
    }
    std::string_view str(const Node& n) const {
        return (n.pooled & 2) ? std::string_view(pool).substr(n.a.s.off, n.a.s.len) : text.substr(n.a.s.off, n.a.s.len);
    }
    u128 big(const Node& n) const { return (static_cast<u128>(n.hi) << 64) | n.a.u; }
};

}  // namespace detail

namespace {

using detail::DocData;
using detail::Node;
using detail::NodeKind;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Recursive descent over the text into a node arena. An error is placed
// either at the last character consumed (error()) or at the character looked
// at next (peek_error()); each fault uses the one that gives its position.
class Parser {
public:
    Parser(DocData& d, std::uint32_t recursion_limit) : d_(d), s_(d.text.data()), n_(d.text.size()), depth_left_(recursion_limit) {}

    bool run() {
        // A guess of one node for every four bytes, capped so that a large text does not reserve
        // much memory up front. The vector grows beyond it when needed.
        d_.nodes.reserve(std::min<std::size_t>(n_ / 4 + 1, 4096));
        std::uint32_t root = 0;
        // value() makes the node of a container before those of its children, so the first node is
        // the root at index 0, which Document::root() relies on.
        if (!value(root)) return false;
        i_ = skip_ws(d_.text, i_);
        if (i_ < n_) return peek_error(kTrailingCharacters);
        return true;
    }

    Error take_error() { return std::move(error_); }

private:
    bool fail(const char* message, std::size_t index) {
        // Every parse error passes through here and gets its position; the false result then
        // travels up through the recursion, which stops the parse at the first error.
        error_ = Error{message, position_of_index(d_.text, index)};
        return false;
    }
    bool error(const char* message) { return fail(message, i_); }
    bool peek_error(const char* message) { return fail(message, std::min(n_, i_ + 1)); }

    std::uint32_t new_node(NodeKind kind, std::size_t begin) {
        Node node;
        node.kind = kind;
        node.begin = static_cast<std::uint32_t>(begin);
        // The vector may reallocate here, so callers keep the index and take a Node reference only
        // when no further node will be added while they use it.
        d_.nodes.push_back(node);
        return static_cast<std::uint32_t>(d_.nodes.size() - 1);
    }

    bool value(std::uint32_t& out) {
        i_ = skip_ws(d_.text, i_);
        if (i_ >= n_) return peek_error(kEofValue);
        std::size_t begin = i_;
        switch (s_[i_]) {
            case 'n': out = new_node(NodeKind::Null, begin); return ident("null", out);
            case 't': out = new_node(NodeKind::True, begin); return ident("true", out);
            case 'f': out = new_node(NodeKind::False, begin); return ident("false", out);
            case '"': {
                out = new_node(NodeKind::String, begin);
                std::uint32_t off = 0, len = 0;
                bool pooled = false;
                if (!string(off, len, pooled)) return false;
                Node& node = d_.nodes[out];
                node.a.s.off = off;
                node.a.s.len = len;
                if (pooled) node.pooled |= 2;
                node.end = static_cast<std::uint32_t>(i_);
                return true;
            }
            case '[': return array(out);
            case '{': return object(out);
            default:
                if (s_[i_] == '-' || is_digit(s_[i_])) return number(out);
                return peek_error(kExpectedValue);
        }
    }

    bool ident(const char* word, std::uint32_t node) {
        // value() has already matched the first letter, so the comparison starts at the second.
        // "nul" at the end of the text reports the end of input, "nulx" an unexpected identifier.
        // "nullx" passes, and the x is left for the caller to reject.
        ++i_;
        for (const char* w = word + 1; *w; ++w) {
            if (i_ >= n_) return error(kEofValue);
            if (s_[i_++] != *w) return error(kExpectedIdent);
        }
        d_.nodes[node].end = static_cast<std::uint32_t>(i_);
        return true;
    }

    bool number(std::uint32_t& out) {
        // Checks the grammar first and converts afterwards, because from_chars alone would accept
        // forms that JSON forbids. An optional minus, the integer digits, a fraction and an
        // exponent are consumed in this order.
        std::size_t begin = i_;
        bool negative = s_[i_] == '-';
        if (negative) ++i_;
        if (i_ >= n_) return error(kEofValue);
        char c = s_[i_++];
        std::size_t digits_begin = i_ - 1;
        if (c == '0') {
            // A leading zero must stand alone: 01 is refused here, while 0, 0.5 and 0e1 go on.
            if (i_ < n_ && is_digit(s_[i_])) return peek_error(kInvalidNumber);
        } else if (c >= '1' && c <= '9') {
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
        } else {
            return error(kInvalidNumber);
        }
        std::size_t int_end = i_;
        bool is_float = false;
        if (i_ < n_ && s_[i_] == '.') {
            ++i_;
            std::size_t frac = i_;
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
            // A point needs at least one digit after it. "1." at the end of the text reports the
            // end of input, "1.x" an invalid number.
            if (i_ == frac) return peek_error(i_ < n_ ? kInvalidNumber : kEofValue);
            is_float = true;
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= n_) return error(kEofValue);
            if (!is_digit(s_[i_++])) return error(kInvalidNumber);
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
            is_float = true;
        }
        // The node is made once the grammar has passed. U64 is a provisional kind, replaced below
        // when the number turns out to be something else.
        out = new_node(NodeKind::U64, begin);
        if (!is_float) {
            // Exact integers: u64, negative i64, u128; beyond those a float.
            u128 mag = 0;
            bool overflow = false;
            constexpr u128 kMax = ~static_cast<u128>(0);
            for (std::size_t k = digits_begin; k < int_end; ++k) {
                unsigned digit = static_cast<unsigned>(s_[k] - '0');
                // mag * 10 + digit exceeds the maximum exactly when mag is above (kMax - digit) /
                // 10, so testing before the multiplication keeps mag from wrapping.
                if (mag > (kMax - digit) / 10) {
                    overflow = true;
                    break;
                }
                mag = mag * 10 + digit;
            }
            Node& node = d_.nodes[out];
            node.end = static_cast<std::uint32_t>(i_);
            if (!overflow) {
                if (!negative) {
                    if (mag <= std::numeric_limits<std::uint64_t>::max()) {
                        node.a.u = static_cast<std::uint64_t>(mag);
                    } else {
                        node.kind = NodeKind::U128;
                        node.a.u = static_cast<std::uint64_t>(mag);
                        node.hi = static_cast<std::uint64_t>(mag >> 64);
                    }
                    return true;
                }
                // Negative zero is left to the float path, because an integer could not keep its
                // sign. Magnitudes above 2^63 go there as well, since they do not fit a signed
                // 64-bit integer.
                if (mag != 0 && mag <= (static_cast<u128>(1) << 63)) {
                    node.kind = NodeKind::I64;
                    // Subtracting 1 first avoids an overflow at the lower end. For
                    // -9223372036854775808 mag is 2^63, which int64 cannot hold, but mag - 1 fits;
                    // it is negated and the final - 1 gives the exact minimum.
                    node.a.i = static_cast<std::int64_t>(-static_cast<std::int64_t>(static_cast<std::uint64_t>(mag - 1)) - 1);
                    return true;
                }
            }
        }
        // Reached by numbers with a fraction or exponent and by integers that found no exact type
        // above. The conversion starts at begin, so the minus sign is included.
        double d = 0;
        auto r = std::from_chars(s_ + begin, s_ + i_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // from_chars reports too large and too small with the same code and leaves d unset, so
            // the decimal exponent decides. 1e400 gives 1 + 400 and is an error; 1e-400 gives 1 -
            // 400 and is read as zero with the sign kept.
            if (magnitude_exponent(digits_begin, int_end) > 0) return error(kNumberOutOfRange);
            d = negative ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || r.ptr != s_ + i_) {
            return error(kInvalidNumber);
        }
        Node& node = d_.nodes[out];
        node.kind = NodeKind::F64;
        node.a.f = d;
        node.end = static_cast<std::uint32_t>(i_);
        return true;
    }

    // Decimal exponent of the leading significant digit of the number just
    // read (positive: large, otherwise small); used to tell overflow from
    // underflow.
    long long magnitude_exponent(std::size_t digits_begin, std::size_t int_end) const {
        // Example: 0.001e-400 has no significant digit before the point, and the two zeros after
        // it give -2; the written exponent makes it -402. For 123e5 the three integer digits give
        // 3, and the result is 8.
        long long e = 0;
        std::size_t k = digits_begin;
        while (k < int_end && s_[k] == '0') ++k;
        if (k < int_end) {
            e = static_cast<long long>(int_end - k);
        } else if (int_end < i_ && s_[int_end] == '.') {
            std::size_t f = int_end + 1;
            long long zeros = 0;
            while (f < i_ && s_[f] == '0') {
                ++zeros;
                ++f;
            }
            e = -zeros;
        }
        std::size_t x = int_end;
        while (x < i_ && s_[x] != 'e' && s_[x] != 'E') ++x;
        if (x < i_) {
            ++x;
            bool neg = false;
            if (s_[x] == '+' || s_[x] == '-') neg = s_[x++] == '-';
            long long exp = 0;
            // Capped at 2^40, so a very long row of exponent digits cannot overflow the arithmetic
            // while the sign of the result stays clear.
            for (; x < i_; ++x) exp = std::min<long long>(exp * 10 + (s_[x] - '0'), 1LL << 40);
            e += neg ? -exp : exp;
        }
        return e;
    }

    bool hex4(std::uint32_t& out) {
        // Fewer than four bytes left counts as an unfinished string, placed at the end of the
        // text. The subtraction cannot wrap because i_ is at most n_ here.
        if (n_ - i_ < 4) {
            i_ = n_;
            return error(kEofString);
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_ + k];
            std::uint32_t h;
            if (c >= '0' && c <= '9') h = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') h = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') h = static_cast<std::uint32_t>(c - 'A' + 10);
            else {
                ok = false;
                h = 0;
            }
            v = v * 16 + h;
        }
        // All four characters are consumed before the verdict, so an invalid digit is reported
        // after the group and not at the digit itself.
        i_ += 4;
        if (!ok) return error(kInvalidEscape);
        out = v;
        return true;
    }

    bool escape(std::string& pool) {
        // i_ stands just after the backslash. The decoded bytes go to the end of pool; on an error
        // what was added stays there, which does not matter because the parse has failed.
        if (i_ >= n_) return error(kEofString);
        char c = s_[i_++];
        switch (c) {
            case '"': pool.push_back('"'); return true;
            case '\\': pool.push_back('\\'); return true;
            case '/': pool.push_back('/'); return true;
            case 'b': pool.push_back('\b'); return true;
            case 'f': pool.push_back('\f'); return true;
            case 'n': pool.push_back('\n'); return true;
            case 'r': pool.push_back('\r'); return true;
            case 't': pool.push_back('\t'); return true;
            case 'u': break;
            default: return error(kInvalidEscape);
        }
        std::uint32_t n1 = 0;
        if (!hex4(n1)) return false;
        if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error(kLoneSurrogate);
        if (n1 < 0xD800 || n1 > 0xDBFF) {
            push_utf8(pool, n1);
            return true;
        }
        for (char expected : {'\\', 'u'}) {
            if (i_ >= n_) return error(kEofString);
            if (s_[i_++] != expected) return error(kEndOfHexEscape);
        }
        std::uint32_t n2 = 0;
        if (!hex4(n2)) return false;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return error(kLoneSurrogate);
        // Each half carries ten bits. For D83D and DE00 the halves are 0x3D and 0x200, so the
        // result is 0xF400 | 0x200, plus 0x10000, which is 0x1F600.
        push_utf8(pool, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return true;
    }

    // At the opening quote. Unescaped strings stay in the text.
    bool string(std::uint32_t& off, std::uint32_t& len, bool& pooled) {
        ++i_;
        // start is the first byte not yet copied to the pool, and pool_start is where this string
        // begins in the pool, which all strings of the document share. For a string of a, an
        // escaped newline and b, the a is copied at the backslash, escape() adds the newline, and
        // b is copied at the closing quote, giving len 3.
        std::size_t start = i_;
        std::size_t pool_start = d_.pool.size();
        bool non_ascii = false;
        pooled = false;
        auto* u = reinterpret_cast<const unsigned char*>(s_);
        for (;;) {
            while (i_ < n_) {
                std::uint8_t cls = kEscape[u[i_]];
                if (cls == 1) break;
                // Bytes outside ASCII are just noted during the scan. Validation runs once over
                // the finished string, and strings of pure ASCII skip it.
                non_ascii |= cls == 2;
                ++i_;
            }
            if (i_ >= n_) {
                i_ = n_;
                return error(kEofString);
            }
            char c = s_[i_];
            if (c == '"') {
                std::string_view result;
                if (pooled) {
                    d_.pool.append(s_ + start, i_ - start);
                    off = static_cast<std::uint32_t>(pool_start);
                    len = static_cast<std::uint32_t>(d_.pool.size() - pool_start);
                    result = std::string_view(d_.pool).substr(pool_start);
                } else {
                    off = static_cast<std::uint32_t>(start);
                    len = static_cast<std::uint32_t>(i_ - start);
                    result = d_.text.substr(start, i_ - start);
                }
                // Moved past the closing quote before the UTF-8 check, so a bad sequence is
                // reported at the end of the string and not where it occurs.
                ++i_;
                if (non_ascii && !valid_utf8(result)) return error(kInvalidCodePoint);
                return true;
            }
            if (c == '\\') {
                pooled = true;
                d_.pool.append(s_ + start, i_ - start);
                ++i_;
                if (!escape(d_.pool)) return false;
                start = i_;
                continue;
            }
            // What remains is an unescaped control character. It is counted as consumed so that
            // the position includes it.
            ++i_;
            return error(kControlCharacter);
        }
    }

    bool enter() {
        // Because the count drops before the test, a limit of 2 allows one open container: [1]
        // passes and [[1]] fails at its second bracket. The limit guards the call stack, since
        // array() and object() recurse through value().
        if (--depth_left_ == 0) return peek_error(kRecursionLimit);
        ++i_;
        return true;
    }

    void link(std::uint32_t parent, std::uint32_t& last, std::uint32_t child) {
        // last is 0 until the parent has its first child, which works because index 0 belongs to
        // the root. Adding at the tail keeps the children in source order without walking the
        // list.
        if (last == 0) d_.nodes[parent].a.c.first = child;
        else d_.nodes[last].next = child;
        last = child;
        ++d_.nodes[parent].a.c.count;
    }

    bool array(std::uint32_t& out) {
        out = new_node(NodeKind::Array, i_);
        if (!enter()) return false;
        std::uint32_t last = 0;
        bool first = true;
        for (;;) {
            i_ = skip_ws(d_.text, i_);
            if (i_ >= n_) return peek_error(kEofList);
            char c = s_[i_];
            if (c == ']') break;
            // From the second element on a comma must come first, and a bracket straight after it
            // is refused: [] and [1] pass, [1,] is a trailing comma.
            if (!first) {
                if (c != ',') return peek_error(kExpectedListCommaOrEnd);
                ++i_;
                i_ = skip_ws(d_.text, i_);
                if (i_ >= n_) return peek_error(kEofValue);
                if (s_[i_] == ']') return peek_error(kTrailingComma);
            }
            first = false;
            std::uint32_t child = 0;
            if (!value(child)) return false;
            link(out, last, child);
        }
        ++i_;
        // Gives back the level that enter() took, so the limit counts nesting and not the number
        // of containers. Error returns skip this because the parse is over then.
        ++depth_left_;
        d_.nodes[out].end = static_cast<std::uint32_t>(i_);
        return true;
    }

    bool object(std::uint32_t& out) {
        out = new_node(NodeKind::Object, i_);
        if (!enter()) return false;
        std::uint32_t last = 0;
        bool first = true;
        for (;;) {
            i_ = skip_ws(d_.text, i_);
            if (i_ >= n_) return peek_error(kEofObject);
            char c = s_[i_];
            if (c == '}') break;
            if (!first) {
                if (c != ',') return peek_error(kExpectedObjectCommaOrEnd);
                ++i_;
                i_ = skip_ws(d_.text, i_);
                if (i_ >= n_) return peek_error(kEofValue);
                c = s_[i_];
                if (c == '}') return peek_error(kTrailingComma);
            }
            first = false;
            // Covers both the first key and one after a comma; c was read again after the comma
            // for this test.
            if (c != '"') return peek_error(kKeyMustBeString);
            std::uint32_t key_off = 0, key_len = 0;
            bool key_pooled = false;
            if (!string(key_off, key_len, key_pooled)) return false;
            // Kept before white space and the colon are skipped, since errors about a key are
            // placed relative to its closing quote.
            std::size_t key_end = i_;
            i_ = skip_ws(d_.text, i_);
            if (i_ >= n_) return peek_error(kEofObject);
            if (s_[i_] != ':') return peek_error(kExpectedColon);
            ++i_;
            std::uint32_t child = 0;
            if (!value(child)) return false;
            // The reference is taken only after value() has returned, because parsing the child
            // may have moved the nodes. The key is stored in the child, and |= keeps the bit that
            // marks a pooled string value.
            Node& node = d_.nodes[child];
            node.key_off = key_off;
            node.key_len = key_len;
            node.key_end = static_cast<std::uint32_t>(key_end);
            if (key_pooled) node.pooled |= 1;
            // Repeated keys are linked like others. They are detected on reading, by
            // ReaderAccess::to_value() and Record::read().
            link(out, last, child);
        }
        ++i_;
        ++depth_left_;
        d_.nodes[out].end = static_cast<std::uint32_t>(i_);
        return true;
    }

    DocData& d_;
    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    std::uint32_t depth_left_;
    Error error_;
};

}  // namespace

// DocData lives on the heap, so the pointer held by a Reader stays good when the Document is
// moved. It does not survive the Document's destruction.
Document::Document() : data_(std::make_unique<detail::DocData>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

ReadResult<Document> Document::parse(std::string_view text, const Limits& limits) {
    // Node stores offsets in 32 bits, so the text is kept below that range even if the caller
    // allows more. Offsets into the pool fit too, because a decoded escape is shorter than its
    // source.
    std::size_t bound = std::min<std::size_t>(limits.max_bytes, std::numeric_limits<std::uint32_t>::max() - 1);
    if (text.size() > bound) {
        std::string message = "JSON size limit: ";
        append_u64(message, bound);
        message += " bytes";
        return err(Error{std::move(message), std::nullopt});
    }
    Document doc;
    doc.data_->text = text;
    // The lower bound of 1 keeps enter() from decrementing an unsigned 0, which would wrap to a
    // huge limit. The upper bound holds whatever the caller asks for, because each level uses call
    // stack.
    Parser parser(*doc.data_, std::clamp<std::uint32_t>(limits.recursion_limit, 1, 1024));
    if (!parser.run()) return err(parser.take_error());
    return doc;
}

Reader Document::root() const {
    Reader r;
    // The reader borrows the data of this Document and must not outlive it.
    r.doc_ = data_.get();
    r.node_ = 0;
    return r;
}

ReadResult<Value> Document::to_value() const {
    Value out;
    QM_TRY_VOID(root().read_value(out));
    return out;
}

ReadResult<Value> parse(std::string_view text, const Limits& limits) {
    // Can fail after a successful parse as well, since to_value() refuses an object with a
    // repeated key.
    QM_TRY(Document doc, Document::parse(text, limits));
    return doc.to_value();
}

// ================================================================ reading

namespace detail {

// What a reader looks at, the same for document nodes and tree values.
struct View {
    NodeKind kind = NodeKind::Null;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    u128 big = 0;
    double f = 0;
    std::string_view s;
};

struct ReaderAccess {
    static const Node& node(const Reader& r) { return r.doc_->nodes[r.node_]; }

    static View view(const Reader& r) {
        View v;
        // A reader with doc_ set looks at a node, otherwise value_ points into a tree. Both are
        // mapped to the same View, so the read methods need no branch of their own.
        if (r.doc_) {
            const Node& n = node(r);
            v.kind = n.kind;
            switch (n.kind) {
                case NodeKind::U64: v.u = n.a.u; break;
                case NodeKind::I64: v.i = n.a.i; break;
                case NodeKind::U128: v.big = r.doc_->big(n); break;
                case NodeKind::F64: v.f = n.a.f; break;
                case NodeKind::String: v.s = r.doc_->str(n); break;
                default: break;
            }
            return v;
        }
        const auto& x = ValueAccess::v(*r.value_);
        switch (x.index()) {
            case 0: v.kind = NodeKind::Null; break;
            case 1: v.kind = std::get<1>(x) ? NodeKind::True : NodeKind::False; break;
            case 2: v.kind = NodeKind::U64; v.u = std::get<2>(x); break;
            case 3: v.kind = NodeKind::I64; v.i = std::get<3>(x); break;
            case 4: v.kind = NodeKind::U128; v.big = std::get<4>(x); break;
            case 5: v.kind = NodeKind::F64; v.f = std::get<5>(x); break;
            case 6: v.kind = NodeKind::String; v.s = std::get<6>(x); break;
            case 7: v.kind = NodeKind::Array; break;
            default: v.kind = NodeKind::Object;
        }
        return v;
    }

    static Reader child(const Reader& parent, std::uint32_t node) {
        // Copying the parent hands down content_ and content_end_ as well, so errors deep inside
        // buffered content are still placed at its end.
        Reader r = parent;
        r.node_ = node;
        return r;
    }
    static Reader child(const Reader& parent, const Value& value) {
        Reader r = parent;
        r.value_ = &value;
        return r;
    }

    // The position of an error met at byte `index` (see position_of_index);
    // within buffered content, the end of that content.
    static std::optional<Position> at(const Reader& r, std::size_t index) {
        if (!r.doc_) return std::nullopt;
        if (r.content_) index = r.content_end_;
        return position_of_index(r.doc_->text, index);
    }

    // Where an error about a value is placed: after a scalar, at the start of
    // a container.
    static std::optional<Position> after_value(const Reader& r) {
        if (!r.doc_) return std::nullopt;
        const Node& n = node(r);
        bool container = n.kind == NodeKind::Array || n.kind == NodeKind::Object;
        return at(r, container ? n.begin : n.end);
    }
    // After the closing bracket.
    static std::optional<Position> after_end(const Reader& r) {
        if (!r.doc_) return std::nullopt;
        return at(r, node(r).end);
    }

    static Error make(std::string message, std::optional<Position> pos) { return Error{std::move(message), pos}; }

    static std::size_t element_count(const Reader& r) {
        // Call this for arrays and objects only: the count shares its storage with the number and
        // string fields of the node.
        if (r.doc_) return node(r).a.c.count;
        return r.value_->size();
    }

    // Members in source order (documents) or key order (trees).
    static Outcome members(const Reader& r, FnRef<Outcome(const Member&)> each) {
        if (r.doc_) {
            // Follows next until 0. An error returned by the callback ends the walk and becomes
            // the result, so later members are not visited.
            for (std::uint32_t k = node(r).a.c.first; k != 0; k = r.doc_->nodes[k].next) {
                const Node& n = r.doc_->nodes[k];
                QM_TRY_VOID(each(Member(r.doc_->key(n), child(r, k), n.key_end)));
            }
            return {};
        }
        for (const auto& [key, value] : *r.value_->as_object()) {
            // A tree has no source text, so the key offset is 0; it is not used, because positions
            // are given only when doc_ is set.
            QM_TRY_VOID(each(Member(key, child(r, value), 0)));
        }
        return {};
    }

    static Outcome elements(const Reader& r, FnRef<Outcome(Reader)> each) {
        if (r.doc_) {
            for (std::uint32_t k = node(r).a.c.first; k != 0; k = r.doc_->nodes[k].next) QM_TRY_VOID(each(child(r, k)));
            return {};
        }
        for (const auto& e : *r.value_->as_array()) QM_TRY_VOID(each(child(r, e)));
        return {};
    }

    static std::optional<Position> key_position(const Member& m) {
        const Reader& r = m.value_;
        if (!r.doc_) return std::nullopt;
        // White space after the key is skipped, so the error is placed at the colon. In {"a" : 1}
        // the key ends at offset 4 and the colon is at 5, which gives column 5.
        return at(r, skip_ws(r.doc_->text, m.key_end_));
    }
    static std::optional<Position> key_end_position(const Member& m) { return at(m.value_, m.key_end_); }

    static Outcome to_value(const Reader& r, Value& out);
    static Outcome identifier(const Reader& r, std::span<const std::string_view> names, std::string_view expected,
                              std::size_t& index);
    static Error unknown_variant(std::string_view found, std::span<const std::string_view> names,
                                 std::optional<Position> pos) {
        std::string m = "unknown variant `";
        m += found;
        m += names.empty() ? "`, there are no variants" : "`, expected " + one_of(names);
        return make(std::move(m), pos);
    }
};

Error duplicate_field(const Member& m) {
    return ReaderAccess::make("duplicate field `" + std::string(m.key()) + "`", ReaderAccess::key_position(m));
}

}  // namespace detail

namespace {

using detail::ReaderAccess;
using detail::View;

std::string describe(const View& v) {
    std::string out;
    switch (v.kind) {
        case NodeKind::Null: return "null";
        case NodeKind::True: return "boolean `true`";
        case NodeKind::False: return "boolean `false`";
        case NodeKind::U64:
            out = "integer `";
            append_u64(out, v.u);
            out += '`';
            return out;
        case NodeKind::I64:
            out = "integer `";
            append_i64(out, v.i);
            out += '`';
            return out;
        case NodeKind::U128:  // beyond 64 bits a number is described as a float
            out = "floating point `";
            append_float(out, static_cast<double>(v.big));
            out += '`';
            return out;
        case NodeKind::F64:
            out = "floating point `";
            append_float(out, v.f);
            out += '`';
            return out;
        case NodeKind::String:
            out = "string ";
            append_debug_string(out, v.s);
            return out;
        case NodeKind::Array: return "sequence";
        case NodeKind::Object: return "map";
    }
    return out;
}

// With "invalid type: ", the number 5 and "a string" the result reads: invalid type: integer `5`,
// expected a string.
std::string unexpected(const char* what, const View& v, std::string_view expected) {
    std::string m = what;
    m += describe(v);
    m += ", expected ";
    m += expected;
    return m;
}

}  // namespace

Value::Kind Reader::kind() const {
    switch (ReaderAccess::view(*this).kind) {
        case NodeKind::Null: return Value::Kind::Null;
        case NodeKind::True:
        case NodeKind::False: return Value::Kind::Bool;
        case NodeKind::U64:
        case NodeKind::I64:
        case NodeKind::U128: return Value::Kind::Integer;
        case NodeKind::F64: return Value::Kind::Float;
        case NodeKind::String: return Value::Kind::String;
        case NodeKind::Array: return Value::Kind::Array;
        case NodeKind::Object: return Value::Kind::Object;
    }
    return Value::Kind::Null;
}

Error Reader::invalid_type(std::string_view expected) const {
    return Error{unexpected("invalid type: ", ReaderAccess::view(*this), expected), ReaderAccess::after_value(*this)};
}

// For a value of a suitable kind that is out of range, such as a negative number where an unsigned
// one is wanted. A wrong kind goes to invalid_type().
Error Reader::invalid_value(std::string_view expected) const {
    return Error{unexpected("invalid value: ", ReaderAccess::view(*this), expected), ReaderAccess::after_value(*this)};
}

Error Reader::error(std::string message) const {
    std::optional<Position> pos;
    // Placed after the value even when it is a container, unlike invalid_type() and
    // invalid_value(), which point to the start of one.
    if (doc_) pos = ReaderAccess::at(*this, ReaderAccess::node(*this).end);
    return Error{std::move(message), pos};
}

Outcome Reader::read_bool(bool& out) const {
    // As in the scalar reads that follow, out is written only on success, so a default stored
    // there beforehand survives an error.
    View v = ReaderAccess::view(*this);
    if (v.kind == NodeKind::True || v.kind == NodeKind::False) {
        out = v.kind == NodeKind::True;
        return {};
    }
    return err(invalid_type("a boolean"));
}

Outcome Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) const {
    View v = ReaderAccess::view(*this);
    if (v.kind == NodeKind::U64) {
        // With max 255, the integer 300 is an invalid value, as is any negative integer. 300.0 is
        // an invalid type, because a float is not accepted here even when it is whole.
        if (v.u > max) return err(invalid_value(expected));
        out = v.u;
        return {};
    }
    if (v.kind == NodeKind::I64) return err(invalid_value(expected));
    return err(invalid_type(expected));
}

Outcome Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) const {
    View v = ReaderAccess::view(*this);
    if (v.kind == NodeKind::U64) {
        // A U64 is compared with max alone and an I64 with min alone, since the parser uses I64
        // for negative numbers. max must not be negative: the cast would turn it into a very large
        // bound.
        if (v.u > static_cast<std::uint64_t>(max)) return err(invalid_value(expected));
        out = static_cast<std::int64_t>(v.u);
        return {};
    }
    if (v.kind == NodeKind::I64) {
        if (v.i < min) return err(invalid_value(expected));
        out = v.i;
        return {};
    }
    return err(invalid_type(expected));
}

Outcome Reader::read_u128(u128& out) const {
    View v = ReaderAccess::view(*this);
    if (v.kind == NodeKind::U64) {
        out = v.u;
        return {};
    }
    if (v.kind == NodeKind::U128) {
        out = v.big;
        return {};
    }
    if (v.kind == NodeKind::I64) return err(invalid_value("u128"));
    return err(invalid_type("u128"));
}

Outcome Reader::read_f64(double& out) const {
    View v = ReaderAccess::view(*this);
    switch (v.kind) {
        // Integers are accepted where a float is wanted, so 1 and 1.0 read the same. Large ones
        // are rounded to the nearest double.
        case NodeKind::U64: out = static_cast<double>(v.u); return {};
        case NodeKind::I64: out = static_cast<double>(v.i); return {};
        case NodeKind::U128: out = static_cast<double>(v.big); return {};
        case NodeKind::F64: out = v.f; return {};
        default: return err(invalid_type("f64"));
    }
}

Outcome Reader::read_string(std::string& out) const {
    View v = ReaderAccess::view(*this);
    if (v.kind != NodeKind::String) return err(invalid_type("a string"));
    // The text is copied, so out stays valid after the document or tree is gone.
    out.assign(v.s);
    return {};
}

Outcome detail::ReaderAccess::to_value(const Reader& r, Value& out) {
    if (!r.doc_) {
        out = *r.value_;
        return {};
    }
    const Node& n = node(r);
    switch (n.kind) {
        case NodeKind::Null: out = Value(); return {};
        case NodeKind::True: out = Value(true); return {};
        case NodeKind::False: out = Value(false); return {};
        case NodeKind::U64: out = Value(n.a.u); return {};
        case NodeKind::I64: out = Value(n.a.i); return {};
        case NodeKind::U128: out = Value(r.doc_->big(n)); return {};
        case NodeKind::F64: out = Value(n.a.f); return {};
        case NodeKind::String: out = Value(r.doc_->str(n)); return {};
        case NodeKind::Array: {
            Value::Array a;
            a.reserve(n.a.c.count);
            // The element is created first and filled in place by the recursion, which saves a
            // move. An error leaves a behind half filled, but out has not been touched yet.
            QM_TRY_VOID(elements(r, [&](Reader e) -> Outcome { return to_value(e, a.emplace_back()); }));
            out = Value(std::move(a));
            return {};
        }
        case NodeKind::Object: {
            Value::Object o;
            QM_TRY_VOID(members(r, [&](const Member& m) -> Outcome {
                // try_emplace reports a repeated key and makes the slot in one lookup. A repeat
                // fails the whole conversion, so neither of the two values silently wins.
                auto [it, inserted] = o.try_emplace(std::string(m.key()));
                if (!inserted) return err(duplicate_field(m));
                return to_value(m.value(), it->second);
            }));
            out = Value(std::move(o));
            return {};
        }
    }
    return {};
}

Outcome Reader::read_value(Value& out) const { return ReaderAccess::to_value(*this, out); }

Outcome Reader::read_elements(detail::FnRef<Outcome(Reader)> each, std::string_view expected) const {
    // The kind must be known before the list is walked, because the head of the child list shares
    // its storage with the scalar fields. read_members() checks first for the same reason.
    if (kind() != Value::Kind::Array) return err(invalid_type(expected));
    return ReaderAccess::elements(*this, each);
}

Outcome Reader::read_members(detail::FnRef<Outcome(const Member&)> each, std::string_view expected) const {
    if (kind() != Value::Kind::Object) return err(invalid_type(expected));
    return ReaderAccess::members(*this, each);
}

Error Member::error(std::string message) const { return Error{std::move(message), ReaderAccess::key_position(*this)}; }

// A variant name read from a string ("variant identifier" and the like).
Outcome detail::ReaderAccess::identifier(const Reader& r, std::span<const std::string_view> names,
                                         std::string_view expected, std::size_t& index) {
    View v = view(r);
    if (v.kind != NodeKind::String) return err(r.invalid_type(expected));
    for (std::size_t k = 0; k < names.size(); ++k) {
        // Names must match exactly, including case. index is written only on a match, and it is
        // the position in names.
        if (names[k] == v.s) {
            index = k;
            return {};
        }
    }
    return err(unknown_variant(v.s, names, after_value(r)));
}

Outcome Reader::read_variant(std::span<const std::string_view> names, std::size_t& index) const {
    View v = ReaderAccess::view(*this);
    if (v.kind == NodeKind::String) return ReaderAccess::identifier(*this, names, "variant identifier", index);
    // True when reading straight from parsed text. Trees and buffered content report the same
    // faults with other wording, and a tree has no position to give.
    const bool text = doc_ && !content_;
    if (v.kind != NodeKind::Object) {
        if (text) return err(ReaderAccess::make("expected value", ReaderAccess::at(*this, ReaderAccess::node(*this).begin + 1)));
        return err(invalid_type("string or map"));
    }
    // The one-key form {"name": null}.
    std::size_t count = ReaderAccess::element_count(*this);
    if (count == 0 && text) {
        return err(ReaderAccess::make("expected value", ReaderAccess::at(*this, ReaderAccess::node(*this).end)));
    }
    // In text a second member is let through at this point, so that the walk below judges the
    // first member before it complains about the second.
    if (count != 1 && !text) {
        return err(Error{"invalid value: map, expected map with a single key", ReaderAccess::after_end(*this)});
    }
    std::optional<Reader> first;
    return ReaderAccess::members(*this, [&](const Member& m) -> Outcome {
        if (first) {
            // Only reached in text: the one-key form has no second member; the
            // error is placed after the first, where its closing brace belongs.
            std::size_t comma = skip_ws(doc_->text, ReaderAccess::node(*first).end);
            return err(ReaderAccess::make("expected value", ReaderAccess::at(*this, comma)));
        }
        first = m.value();
        auto found = std::find(names.begin(), names.end(), m.key());
        if (found == names.end()) {
            return err(ReaderAccess::unknown_variant(m.key(), names, ReaderAccess::key_end_position(m)));
        }
        index = static_cast<std::size_t>(found - names.begin());
        // The key names the variant and its value must be null: {"a":1} with a known name a fails
        // with invalid type: integer `1`, expected unit.
        if (!m.value().is_null()) return err(m.value().invalid_type("unit"));
        return {};
    });
}

Record Reader::record(std::string_view name) const {
    Record r(*this);
    // The name appears only in the messages that expecting() helps to build and has no part in
    // matching.
    r.name_ = name;
    return r;
}

Outcome Reader::read_tag(std::string_view tag, std::string_view expected, std::span<const std::string_view> variants,
                         std::size_t& variant, Record& rest) const {
    View v = ReaderAccess::view(*this);
    if (v.kind == NodeKind::Object) {
        bool found = false;
        // The whole object is walked, so the tag may stand at any place among the members and a
        // second one is reported as a duplicate.
        QM_TRY_VOID(ReaderAccess::members(*this, [&](const Member& m) -> Outcome {
            if (m.key() != tag) return {};
            if (found) return err(detail::duplicate_field(m));
            found = true;
            return ReaderAccess::identifier(m.value(), variants, "variant identifier", variant);
        }));
        if (!found) return err(Error{"missing field `" + std::string(tag) + "`", ReaderAccess::after_end(*this)});
    } else if (v.kind == NodeKind::Array) {
        bool any = false;
        // In the array form the tag is the first element. The others are passed over here and are
        // read later by Record::read(), which in turn skips the first.
        QM_TRY_VOID(ReaderAccess::elements(*this, [&](Reader e) -> Outcome {
            if (any) return {};
            any = true;
            return ReaderAccess::identifier(e, variants, "variant identifier", variant);
        }));
        if (!any) return err(Error{"missing field `" + std::string(tag) + "`", ReaderAccess::after_end(*this)});
    } else {
        return err(invalid_type(expected));
    }
    // The variant reads the buffered remainder; its errors are placed where
    // the whole tagged value ends.
    Reader content = *this;
    // When tagged values are nested, the inner one keeps the end recorded for the outermost, so
    // errors at any depth are placed at the same spot.
    if (!content.content_) {
        content.content_ = true;
        if (doc_) content.content_end_ = static_cast<std::uint32_t>(skip_ws(doc_->text, ReaderAccess::node(*this).end));
    }
    // Only the source and the tag are set in rest; the fields already added to it stay.
    rest.in_ = content;
    rest.variant_ = true;
    rest.tag_ = tag;
    return {};
}

// ---------------------------------------------------------------- records

Record::Slot& Record::add(std::string_view name) {
    std::size_t i = count_++;
    // The first kInline slots are stored in the Record itself and the later ones in more_, which
    // must grow before slot(i) can refer to the new entry.
    if (i >= kInline) more_.emplace_back();
    Slot& s = slot(i);
    // Flags start at 0, which makes the field required. As read() uses them, 1 lets it be missing
    // from an object, 2 lets it be missing from the end of an array, and 4 leaves the target
    // untouched on null.
    s = Slot{name, nullptr, nullptr, 0, false};
    return s;
}

std::string Record::expecting() const {
    std::string out = variant_ ? "struct variant " : "struct ";
    out += name_;
    return out;
}

Outcome Record::read() {
    // An object is matched by name and an array by position, where the order of add() decides
    // which element goes to which field. Targets are written as the walk goes on, so an error may
    // leave some of them already changed.
    View v = ReaderAccess::view(in_);
    const bool text = in_.doc_ && !in_.content_;
    if (v.kind == NodeKind::Object) {
        QM_TRY_VOID(ReaderAccess::members(in_, [&](const Member& m) -> Outcome {
            // The tag was consumed by read_tag(), so it must not be reported as an unknown field.
            if (variant_ && m.key() == tag_) return {};
            std::size_t i = 0;
            while (i < count_ && slot(i).name != m.key()) ++i;
            if (i == count_) {
                if (ignore_unknown_) return {};
                std::string msg = "unknown field `";
                msg += m.key();
                if (count_ == 0) {
                    msg += "`, there are no fields";
                } else {
                    std::vector<std::string_view> names;
                    names.reserve(count_);
                    for (std::size_t k = 0; k < count_; ++k) names.push_back(slot(k).name);
                    msg += "`, expected " + one_of(names);
                }
                return err(m.error(std::move(msg)));
            }
            Slot& s = slot(i);
            if (s.seen) return err(detail::duplicate_field(m));
            // Marked before the null test, so a null that is passed over still counts as present
            // for the check below. The mark is not cleared afterwards, so a Record is good for one
            // read().
            s.seen = true;
            if ((s.flags & 4) && m.value().is_null()) return {};
            return s.read(m.value(), s.target);
        }));
        // Checked after the walk because members may come in any order. When several are missing,
        // the one added first is reported.
        for (std::size_t i = 0; i < count_; ++i) {
            const Slot& s = slot(i);
            if (!s.seen && !(s.flags & 1)) {
                return err(Error{"missing field `" + std::string(s.name) + "`", ReaderAccess::after_end(in_)});
            }
        }
        return {};
    }
    if (v.kind == NodeKind::Array) {
        std::size_t total = ReaderAccess::element_count(in_);
        std::size_t skip = variant_ ? 1 : 0;
        std::size_t index = 0;  // element index
        std::optional<Reader> extra;
        QM_TRY_VOID(ReaderAccess::elements(in_, [&](Reader e) -> Outcome {
            std::size_t k = index++;
            if (k < skip) return {};
            k -= skip;
            if (k >= count_) {
                // Surplus elements do not stop the walk; the first is remembered because its
                // position is needed for the error in text.
                if (!extra) extra = e;
                return {};
            }
            Slot& s = slot(k);
            if ((s.flags & 4) && e.is_null()) return {};
            return s.read(e, s.target);
        }));
        // Cannot wrap: skip is 1 only for a tagged value, and read_tag() has then already found
        // the tag as its first element.
        std::size_t present = total - skip;
        // Example: three fields are declared, the array holds two, and the third lacks flag 2. k
        // is 2, and for a record named X the message is: invalid length 2, expected struct X with
        // 3 elements.
        for (std::size_t k = present; k < count_; ++k) {
            if (slot(k).flags & 2) continue;
            std::string msg = "invalid length ";
            append_u64(msg, k);
            msg += ", expected " + expecting() + " with ";
            append_u64(msg, count_);
            msg += " elements";
            return err(Error{std::move(msg), ReaderAccess::after_end(in_)});
        }
        if (present > count_) {
            // Surplus elements have three wordings: straight from text they are trailing
            // characters at the first extra one, in buffered content the count leaves out the tag,
            // and in a plain tree the full length is given.
            if (text) {
                return err(Error{kTrailingCharacters, ReaderAccess::at(in_, ReaderAccess::node(*extra).begin + 1)});
            }
            std::string msg = "invalid length ";
            if (in_.content_) {
                append_u64(msg, present);
                msg += ", expected ";
                append_u64(msg, count_);
                msg += count_ == 1 ? " element in sequence" : " elements in sequence";
            } else {
                append_u64(msg, total);
                msg += ", expected fewer elements in array";
            }
            return err(Error{std::move(msg), ReaderAccess::after_end(in_)});
        }
        return {};
    }
    return err(in_.invalid_type(expecting()));
}

}  // namespace quillmere::json
