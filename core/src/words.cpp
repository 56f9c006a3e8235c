#include "words.h"

#include <unicode/uchar.h>

#include <array>
#include <atomic>

#include "base/checked.h"
#include "control.h"
#include "base/json.h"
#include "base/paths.h"

namespace quillmere::words {
namespace {

// Word_Break classes as the rules use them. The legacy emoji classes of older
// Unicode versions (E_Base, E_Modifier, Glue_After_Zwj) are no longer
// assigned and fold into Other.
enum Wb : std::uint8_t {
    kOther,
    kCR,
    kLF,
    kNewline,
    kExtend,
    kZWJ,
    kRegional,
    kFormat,
    kKatakana,
    kHebrew,
    kALetter,
    kSingleQuote,
    kDoubleQuote,
    kMidNumLet,
    kMidLetter,
    kMidNum,
    kNumeric,
    kExtendNumLet,
    kWSegSpace,
    kNone,  // no character: before the start or past the end
};

// One byte of properties per code point: the class in the low five bits.
constexpr std::uint8_t kClassMask = 0x1f;
constexpr std::uint8_t kAlnum = 0x20;    // Alphabetic, or Nd, Nl, No
constexpr std::uint8_t kPictoBit = 0x40;  // Extended_Pictographic

Wb icu_class(UChar32 c) {
    switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
        case U_WB_CR: return kCR;
        case U_WB_LF: return kLF;
        case U_WB_NEWLINE: return kNewline;
        case U_WB_EXTEND: return kExtend;
        case U_WB_ZWJ: return kZWJ;
        case U_WB_REGIONAL_INDICATOR: return kRegional;
        case U_WB_FORMAT: return kFormat;
        case U_WB_KATAKANA: return kKatakana;
        case U_WB_HEBREW_LETTER: return kHebrew;
        case U_WB_ALETTER: return kALetter;
        case U_WB_SINGLE_QUOTE: return kSingleQuote;
        case U_WB_DOUBLE_QUOTE: return kDoubleQuote;
        case U_WB_MIDNUMLET: return kMidNumLet;
        case U_WB_MIDLETTER: return kMidLetter;
        case U_WB_MIDNUM: return kMidNum;
        case U_WB_NUMERIC: return kNumeric;
        case U_WB_EXTENDNUMLET: return kExtendNumLet;
        case U_WB_WSEGSPACE: return kWSegSpace;
        default: return kOther;
    }
}

std::uint8_t icu_props(UChar32 c) {
    std::uint8_t p = icu_class(c);
    const std::int8_t type = u_charType(c);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER ||
        type == U_OTHER_NUMBER) {
        p |= kAlnum;
    }
    if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC)) p |= kPictoBit;
    return p;
}

// Properties of the other code points, taken from ICU one block of 256 code
// points at a time on first use. A block never changes once published; two
// threads that build the same block at once keep the first one.
constexpr std::size_t kBlocks = 0x110000 / 256;
std::atomic<const std::uint8_t*> g_blocks[kBlocks];

const std::uint8_t* build_block(std::size_t index) {
    auto* block = new std::uint8_t[256];
    for (std::size_t i = 0; i < 256; ++i) block[i] = icu_props(static_cast<UChar32>(index * 256 + i));
    const std::uint8_t* expected = nullptr;
    if (g_blocks[index].compare_exchange_strong(expected, block, std::memory_order_acq_rel)) return block;
    delete[] block;
    return expected;
}

inline std::uint8_t props(char32_t c) {
    const std::size_t index = c >> 8;
    const std::uint8_t* block = g_blocks[index].load(std::memory_order_acquire);
    if (block == nullptr) block = build_block(index);
    return block[c & 0xff];
}

inline bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Decodes one code point at p (p < end). Invalid or truncated sequences give
// U+FFFD and consume one byte.
inline char32_t decode(const unsigned char* p, const unsigned char* end, std::size_t& len) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    const std::size_t avail = static_cast<std::size_t>(end - p);
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        if (avail >= 2 && is_continuation(p[1])) {
            len = 2;
            return (char32_t(b0 & 0x1f) << 6) | (p[1] & 0x3f);
        }
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        if (avail >= 3 && is_continuation(p[1]) && is_continuation(p[2])) {
            const bool ok = (b0 == 0xe0) ? p[1] >= 0xa0 : (b0 == 0xed) ? p[1] <= 0x9f : true;
            if (ok) {
                len = 3;
                return (char32_t(b0 & 0x0f) << 12) | (char32_t(p[1] & 0x3f) << 6) | (p[2] & 0x3f);
            }
        }
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        if (avail >= 4 && is_continuation(p[1]) && is_continuation(p[2]) && is_continuation(p[3])) {
            const bool ok = (b0 == 0xf0) ? p[1] >= 0x90 : (b0 == 0xf4) ? p[1] <= 0x8f : true;
            if (ok) {
                len = 4;
                return (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3f) << 12) | (char32_t(p[2] & 0x3f) << 6) |
                       (p[3] & 0x3f);
            }
        }
    }
    len = 1;
    return 0xfffd;
}

inline bool hard(std::uint8_t c) { return c == kCR || c == kLF || c == kNewline; }
inline bool ignorable(std::uint8_t c) { return c == kExtend || c == kFormat || c == kZWJ; }
inline bool ahletter(std::uint8_t c) { return c == kALetter || c == kHebrew; }
inline bool mid_letter_q(std::uint8_t c) { return c == kMidLetter || c == kMidNumLet || c == kSingleQuote; }
inline bool mid_num_q(std::uint8_t c) { return c == kMidNum || c == kMidNumLet || c == kSingleQuote; }

// Properties of the first block by byte, for the ASCII paths; join[b] is
// true for ASCII letters and digits: a run of them after a letter or digit
// has no boundary inside (WB5, WB8, WB9, WB10).
struct AsciiTables {
    std::array<std::uint8_t, 128> table{};
    std::array<bool, 256> join{};
    AsciiTables() {
        for (std::size_t c = 0; c < 128; ++c) {
            table[c] = props(static_cast<char32_t>(c));
            const std::uint8_t cls = table[c] & kClassMask;
            join[c] = (cls == kALetter || cls == kNumeric) && (table[c] & kAlnum) != 0;
        }
    }
};

const AsciiTables& ascii_tables() {
    static const AsciiTables tables;
    return tables;
}

// Class of the first character at or after p that is not Extend, Format or
// ZWJ (those attach to the character before them), or kNone at the end.
inline std::uint8_t next_effective(const unsigned char* p, const unsigned char* end) {
    while (p < end) {
        std::size_t len;
        const std::uint8_t c = props(decode(p, end, len)) & kClassMask;
        if (!ignorable(c)) return c;
        p += len;
    }
    return kNone;
}

// Walks the default word boundaries of a text. For every boundary after the
// start (the end included) calls sink(offset, alnum), where alnum tells
// whether the segment that ends there holds an alphanumeric character; a sink
// that answers false ends the walk, and walk() then answers false.
template <class Sink>
bool walk(std::string_view text, Sink&& sink) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const unsigned char* p = begin;
    if (p == end) return true;
    const AsciiTables& ascii = ascii_tables();
    const std::uint8_t* const ascii_props = ascii.table.data();
    const bool* const ascii_join = ascii.join.data();

    std::uint8_t raw = kNone;   // class of the previous character (rules 3 to 3d)
    std::uint8_t eff = kNone;   // class of the previous character after rule 4
    std::uint8_t eff2 = kNone;  // the one before that, after rule 4
    std::uint64_t ri = 0;       // regional indicators in a row ending at eff
    bool after_hard = true;     // previous character is CR, LF, Newline, or the start
    bool alnum = false;         // the current segment holds an alphanumeric character

    // Takes the run of ASCII letters and digits at p (one at least), which
    // has no boundary inside (WB5, WB8, WB9, WB10).
    const auto take_run = [&]() __attribute__((always_inline)) {
        const unsigned char* q = p + 1;
        while (q < end && ascii_join[*q]) ++q;
        eff2 = (q - p >= 2) ? (ascii_props[q[-2]] & kClassMask) : eff;
        eff = ascii_props[q[-1]] & kClassMask;
        raw = eff;
        ri = 0;
        after_hard = false;
        alnum = true;
        p = q;
    };

    while (p < end) {
        // ASCII spaces and other characters (not letters, digits, quotes or
        // punctuation that the rules name): only WB3d can join them.
        if (*p < 0x80 && raw != kNone && !hard(raw)) {
            const std::uint8_t b = ascii_props[*p];
            if (b == kOther || b == kWSegSpace) {
                if (!(b == kWSegSpace && raw == kWSegSpace)) {
                    if (!sink(static_cast<std::size_t>(p - begin), alnum)) return false;
                    alnum = false;
                }
                eff2 = eff;
                eff = b;
                raw = b;
                ri = 0;
                after_hard = false;
                ++p;
                continue;
            }
            // ASCII letters and digits after such a character: a boundary
            // before them (WB999), none inside the run.
            if (ascii_join[*p] && raw == eff && (eff == kOther || eff == kWSegSpace)) {
                if (!sink(static_cast<std::size_t>(p - begin), alnum)) return false;
                take_run();
                continue;
            }
        }
        std::size_t len;
        const char32_t cp = decode(p, end, len);
        const std::uint8_t pr = props(cp);
        const std::uint8_t b = pr & kClassMask;
        const unsigned char* const next = p + len;

        bool joined;
        if (raw == kNone) {
            joined = true;  // the start: no boundary to report
        } else if (raw == kCR && b == kLF) {
            joined = true;  // WB3
        } else if (hard(raw) || hard(b)) {
            joined = false;  // WB3a, WB3b
        } else if (raw == kZWJ && (pr & kPictoBit)) {
            joined = true;  // WB3c
        } else if (raw == kWSegSpace && b == kWSegSpace) {
            joined = true;  // WB3d
        } else if (ignorable(b)) {
            joined = true;  // WB4
        } else {
            const std::uint8_t a = eff;
            if (ahletter(a) && ahletter(b)) {
                joined = true;  // WB5
            } else if (ahletter(a) && mid_letter_q(b) && ahletter(next_effective(next, end))) {
                joined = true;  // WB6
            } else if (ahletter(eff2) && mid_letter_q(a) && ahletter(b)) {
                joined = true;  // WB7
            } else if (a == kHebrew && b == kSingleQuote) {
                joined = true;  // WB7a
            } else if (a == kHebrew && b == kDoubleQuote && next_effective(next, end) == kHebrew) {
                joined = true;  // WB7b
            } else if (eff2 == kHebrew && a == kDoubleQuote && b == kHebrew) {
                joined = true;  // WB7c
            } else if ((a == kNumeric || ahletter(a)) && b == kNumeric) {
                joined = true;  // WB8, WB9
            } else if (a == kNumeric && ahletter(b)) {
                joined = true;  // WB10
            } else if (eff2 == kNumeric && mid_num_q(a) && b == kNumeric) {
                joined = true;  // WB11
            } else if (a == kNumeric && mid_num_q(b) && next_effective(next, end) == kNumeric) {
                joined = true;  // WB12
            } else if (a == kKatakana && b == kKatakana) {
                joined = true;  // WB13
            } else if ((ahletter(a) || a == kNumeric || a == kKatakana || a == kExtendNumLet) && b == kExtendNumLet) {
                joined = true;  // WB13a
            } else if (a == kExtendNumLet && (ahletter(b) || b == kNumeric || b == kKatakana)) {
                joined = true;  // WB13b
            } else if (a == kRegional && b == kRegional && (ri & 1)) {
                joined = true;  // WB15, WB16
            } else {
                joined = false;  // WB999
            }
        }

        if (!joined) {
            if (!sink(static_cast<std::size_t>(p - begin), alnum)) return false;
            alnum = false;
        }
        if (pr & kAlnum) alnum = true;

        if (ignorable(b) && !after_hard) {
            // Attached to the character before it: the effective classes stay.
        } else {
            eff2 = eff;
            eff = b;
            ri = (b == kRegional) ? ri + 1 : 0;
        }
        raw = b;
        after_hard = hard(b);
        p = next;

        // ASCII letters and digits after a letter or digit join it.
        if ((eff == kALetter || eff == kHebrew || eff == kNumeric) && p < end && ascii_join[*p]) take_run();
    }
    return sink(text.size(), alnum);
}

}  // namespace

Result<std::uint64_t, scan::Status> count_with(std::string_view text, const StopTest& stop) {
    std::uint64_t words = 0;
    std::optional<scan::Status> stopped;
    walk(text, [&](std::size_t, bool alnum) {
        if (!alnum) return true;
        if (words % 4096 == 0) {
            stopped = stop();
            if (stopped) return false;
        }
        ++words;
        return true;
    });
    if (!stopped) stopped = stop();
    if (stopped) return err(*stopped);
    return words;
}

Result<std::uint64_t, scan::Status> count(std::string_view text, const control::WorkControl& work) {
    return count_with(text, [&work] { return work.check(); });
}

std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> out;
    if (text.empty()) return out;
    out.push_back(0);
    walk(text, [&](std::size_t offset, bool) {
        out.push_back(offset);
        return true;
    });
    return out;
}

bool eligible(std::string_view path) {
    return paths::has_extension(path, "txt") || paths::has_extension(path, "text") ||
           paths::has_extension(path, "docx");
}

std::string leaf(const json::Value& record) {
    if (const json::Value* archive = record.get("archive")) {
        if (const json::Value* entries = archive->get("entries")) {
            if (const json::Value::Array* list = entries->as_array(); list != nullptr && !list->empty()) {
                if (const std::string* last = list->back().as_string()) return *last;
            }
        }
    }
    if (const json::Value* path = record.get("relativePath")) {
        if (const std::string* text = path->as_string()) return *text;
    }
    return {};
}

std::optional<std::string> WordTotals::observe(std::string_view leaf, std::optional<std::uint64_t> word_count) {
    if (!eligible(leaf)) return std::nullopt;
    if (auto r = checked::add_to(eligible_files, 1, kWordTotalOverflow); !r) return std::move(r).error();
    if (!word_count) return std::nullopt;
    if (auto r = checked::add_to(counted_files, 1, kWordTotalOverflow); !r) return std::move(r).error();
    if (auto r = checked::add_to(words, *word_count, kWordTotalOverflow); !r) return std::move(r).error();
    return std::nullopt;
}

Result<void, std::string> WordTotals::record(const json::Value& record) {
    std::optional<std::uint64_t> word_count;
    if (const json::Value* v = record.get("wordCount")) word_count = v->as_u64();
    if (auto message = observe(leaf(record), word_count)) return err(std::move(*message));
    return {};
}

void WordTotals::write_json(json::Writer& w) const {
    w.begin_object()
        .member("words", words)
        .member("countedFiles", counted_files)
        .member("eligibleFiles", eligible_files)
        .end_object();
}

json::Value WordTotals::to_json() const { return json::to_value(*this); }

std::string WordTotals::to_json_text() const { return json::to_text(*this); }

}  // namespace quillmere::words
