// The built-in BIFF8 cell decoder. Its record parsing is its own: it shares
// nothing with the XLS record walk beyond the compound-file reader and the
// UTF-16 decoder.
#include "xlsx/biff_cells.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/encoding.h"
#include "cfb.h"

namespace quillmere::xlsx::cells {
namespace {

// Record types the decoder acts on. CONTINUE is recognised just to note that shared strings ran on
// into it; its payload is not joined to the record before.
constexpr std::uint16_t kBof = 0x0809;
constexpr std::uint16_t kEof = 0x000A;
constexpr std::uint16_t kBoundSheet = 0x0085;
constexpr std::uint16_t kSst = 0x00FC;
constexpr std::uint16_t kNumber = 0x0203;
constexpr std::uint16_t kRk = 0x027E;
constexpr std::uint16_t kMulRk = 0x00BD;
constexpr std::uint16_t kLabel = 0x0204;
constexpr std::uint16_t kRString = 0x00D6;
constexpr std::uint16_t kLabelSst = 0x00FD;
constexpr std::uint16_t kBoolErr = 0x0205;
constexpr std::uint16_t kFormula = 0x0006;
constexpr std::uint16_t kString = 0x0207;
constexpr std::uint16_t kContinue = 0x003C;
constexpr std::uint32_t kCheckEvery = 1024;

// A bounded little-endian view of one record's payload.
struct Bytes {
    // Not owned: the pointer leads into the stream string held by decode, so a view must not
    // outlive it.
    const std::uint8_t* p = nullptr;
    std::size_t n = 0;

    // Compares by subtraction after at <= n, so a huge `count` read from the data cannot wrap the
    // sum and pass.
    bool has(std::size_t at, std::size_t count) const { return at <= n && count <= n - at; }
    // The accessors from here on do no bounds check; callers establish the range with has() first.
    std::uint8_t b(std::size_t at) const { return p[at]; }
    std::uint16_t w(std::size_t at) const { return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)); }
    std::uint32_t d(std::size_t at) const { return w(at) | (static_cast<std::uint32_t>(w(at + 2)) << 16); }
    // Builds the 64 bits from two little-endian halves and copies them into the double, which
    // avoids reading the payload through a misaligned or wrongly typed pointer.
    double f(std::size_t at) const {
        std::uint64_t bits = d(at) | (static_cast<std::uint64_t>(d(at + 4)) << 32);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
};

// A string of `count` characters with a flags byte at `at`; rich runs and
// phonetic data after it are skipped. Sets `end` past all of it.
std::optional<std::string> read_chars(const Bytes& r, std::size_t count, std::size_t at, std::size_t& end) {
    // On failure nothing is returned and `end` is left untouched, so callers must test the result
    // before using it.
    if (!r.has(at, 1)) return std::nullopt;
    std::uint8_t flags = r.b(at);
    ++at;
    std::size_t runs = 0;
    std::size_t phonetic = 0;
    // The run count and then the phonetic size stand ahead of the characters, while the data they
    // measure follows the characters in the same order. With at = 0, flags 0x08, 2 runs and 3
    // one-byte characters, `end` becomes 1 + 2 + 3 + 8 = 14.
    if (flags & 0x08) {
        if (!r.has(at, 2)) return std::nullopt;
        runs = r.w(at);
        at += 2;
    }
    if (flags & 0x04) {
        if (!r.has(at, 4)) return std::nullopt;
        phonetic = r.d(at);
        at += 4;
    }
    std::string out;
    // Bit 0 selects two bytes per character. `count` is in UTF-16 units, so a surrogate pair uses
    // up two of it.
    if (flags & 0x01) {
        if (!r.has(at, count * 2)) return std::nullopt;
        auto text = encoding::utf16_to_utf8(std::string_view(reinterpret_cast<const char*>(r.p + at), count * 2),
                                            encoding::Endian::Little);
        if (!text.ok()) return std::nullopt;
        out = std::move(text).value();
        at += count * 2;
    } else {
        if (!r.has(at, count)) return std::nullopt;
        // In the one-byte form each byte is itself the code point, so 0xE9 becomes a two-byte
        // UTF-8 sequence.
        for (std::size_t i = 0; i < count; ++i) encoding::append_utf8(out, r.b(at + i));
        at += count;
    }
    // The skipped data must be present too: a string whose runs or phonetic block are cut off is
    // refused, even though its text was readable.
    if (!r.has(at, runs * 4)) return std::nullopt;
    at += runs * 4;
    if (!r.has(at, phonetic)) return std::nullopt;
    end = at + phonetic;
    return out;
}

// The length is one byte, as in sheet names and formula string tokens.
std::optional<std::string> short_string(const Bytes& r, std::size_t at, std::size_t& end) {
    if (!r.has(at, 1)) return std::nullopt;
    return read_chars(r, r.b(at), at + 1, end);
}

// The length is two bytes, as in the shared string table and text cells.
std::optional<std::string> long_string(const Bytes& r, std::size_t at, std::size_t& end) {
    if (!r.has(at, 2)) return std::nullopt;
    return read_chars(r, r.w(at), at + 2, end);
}

// Unpacks a 32-bit number whose two low bits are flags: bit 1 marks a signed 30-bit integer, bit 0
// a division by 100. 0xC0E7 is 12345 with both flags, giving 123.45.
double rk_value(std::uint32_t rk) {
    double v;
    if (rk & 0x2) {
        // Shifting the signed value keeps the sign: 0xFFFFFFFE gives -1.
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        // The other form holds the top 30 bits of a double; the flags are masked off and the low
        // half is zero. 0x3FF00000 gives 1.0, and 0x3FF00001 gives 0.01.
        std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
    }
    return (rk & 0x1) ? v / 100 : v;
}

// An unknown code yields an empty view, which formula_text takes as a reason not to translate.
// Error cells do not pass through here; they keep the raw code.
std::string_view error_text(std::uint8_t code) {
    switch (code) {
        case 0x00: return "#NULL!";
        case 0x07: return "#DIV/0!";
        case 0x0F: return "#VALUE!";
        case 0x17: return "#REF!";
        case 0x1D: return "#NAME?";
        case 0x24: return "#NUM!";
        case 0x2A: return "#N/A";
        case 0x2B: return "#GETTING_DATA";
        default: return {};
    }
}

// ---------------------------------------------------------------- formulas

struct Function {
    std::string_view name;
    int arguments;  // fixed count for ptgFunc; -1 when variable only
};

// The built-in function table, by index.
constexpr Function kFunctions[] = {
    {"COUNT", -1}, {"IF", -1}, {"ISNA", 1}, {"ISERROR", 1}, {"SUM", -1}, {"AVERAGE", -1}, {"MIN", -1},
    {"MAX", -1}, {"ROW", -1}, {"COLUMN", -1}, {"NA", 0}, {"NPV", -1}, {"STDEV", -1}, {"DOLLAR", -1},
    {"FIXED", -1}, {"SIN", 1}, {"COS", 1}, {"TAN", 1}, {"ATAN", 1}, {"PI", 0}, {"SQRT", 1}, {"EXP", 1},
    {"LN", 1}, {"LOG10", 1}, {"ABS", 1}, {"INT", 1}, {"SIGN", 1}, {"ROUND", 2}, {"LOOKUP", -1},
    {"INDEX", -1}, {"REPT", 2}, {"MID", 3}, {"LEN", 1}, {"VALUE", 1}, {"TRUE", 0}, {"FALSE", 0},
    {"AND", -1}, {"OR", -1}, {"NOT", 1}, {"MOD", 2},
};

// Turns a zero-based column into letters. There is no zero digit, hence the increment and the
// column - 1 in both steps: 27 becomes 28, gives B, leaves 1, gives A, and the result is AB.
std::string column_name(std::uint32_t column) {
    std::string out;
    ++column;
    while (column > 0) {
        std::uint32_t rem = (column - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return out;
}

// A cell reference: row u16 and a column field whose bits 14 and 15 mark
// the column and the row as relative.
std::string reference(std::uint16_t row, std::uint16_t field) {
    std::string out;
    if (!(field & 0x4000)) out += '$';
    // The low byte is the column, so names run from A to IV. Row 4 with field 0xC002 gives C5, and
    // with field 0x0002 gives $C$5.
    out += column_name(field & 0xFF);
    if (!(field & 0x8000)) out += '$';
    out += std::to_string(std::uint32_t{row} + 1);
    return out;
}

// Replaces the whole formula, never a part of it: a caller gets either complete text or this
// marker with a token byte.
std::string untranslated(std::uint8_t token) { return fmt::format("{}(0x{:02x})", kUntranslated, token); }

// The formula's text; `work` counts the bytes rendered so far in the
// workbook. Formulas longer than BIFF8 allows, or operands past
// kMaxFormulaPart, are not translated.
std::string formula_text(const Bytes& r, std::uint64_t& work) {
    // Tokens come in postfix order, so operands wait here as text until an operator joins them: 1,
    // 2, + leaves "1+2". No precedence is worked out, since parentheses have a token of their own,
    // 0x15.
    std::vector<std::string> stack;
    std::size_t at = 0;
    if (r.n > kMaxFormulaTokens) return untranslated(r.n > 0 ? r.b(0) : 0);
    // Requires a non-empty stack; each use is preceded by a size test.
    auto pop = [&]() {
        std::string v = std::move(stack.back());
        stack.pop_back();
        return v;
    };
    while (at < r.n) {
        std::uint8_t t = r.b(at);
        // Charges the text left on top by the tokens so far. Operators copy their operands, so a
        // long chain costs far more than its token count suggests; the shared total lets decode
        // stop a workbook of many such formulas.
        if (!stack.empty()) {
            work += stack.back().size();
            if (stack.back().size() > kMaxFormulaPart) return untranslated(t);
        }
        // Tokens from 0x20 up come in three classes that differ in bits 5 and 6; folding them lets
        // 0x24, 0x44 and 0x64 share one branch.
        std::uint8_t base = t < 0x20 ? t : static_cast<std::uint8_t>((t & 0x1F) | 0x20);
        // Folding would also turn 0xA4 into 0x24, so bytes with the top bit set are refused before
        // a branch can match.
        if (t >= 0x80) return untranslated(t);
        // Ordered by token from 0x03 to 0x11; the last three, space, comma and colon, are the
        // reference operators for intersection, union and range.
        static constexpr std::string_view kBinary[] = {"+", "-", "*", "/", "^", "&", "<", "<=", "=", ">=", ">", "<>", " ", ",", ":"};
        if (base >= 0x03 && base <= 0x11) {
            if (stack.size() < 2) return untranslated(t);
            // The right operand was pushed last, so it comes off first; swapping these two lines
            // would turn 5-3 into 3-5.
            std::string right = pop();
            std::string left = pop();
            stack.push_back(left + std::string(kBinary[base - 0x03]) + right);
            at += 1;
        } else if (base >= 0x12 && base <= 0x15) {
            if (stack.empty()) return untranslated(t);
            std::string v = pop();
            stack.push_back(base == 0x12 ? "+" + v : base == 0x13 ? "-" + v : base == 0x14 ? v + "%" : "(" + v + ")");
            at += 1;
        } else if (base == 0x16) {
            // A missing argument is pushed as empty text, so it still counts as an operand and IF
            // can show as IF(A1,,2).
            stack.emplace_back();
            at += 1;
        } else if (base == 0x17) {
            std::size_t end = 0;
            auto s = short_string(r, at + 1, end);
            if (!s) return untranslated(t);
            std::string quoted = "\"";
            // Doubles quotes inside the literal. Going byte by byte is sound because a quote byte
            // never occurs within a multi-byte UTF-8 sequence.
            for (char c : *s) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
            stack.push_back(quoted + "\"");
            at = end;
        } else if (base == 0x19) {
            if (!r.has(at, 4)) return untranslated(t);
            std::uint8_t kind = r.b(at + 1);
            // Of these attribute tokens just 0x10, the one-argument SUM, changes the stack; the
            // others steer evaluation or layout and are stepped over.
            if (kind == 0x10) {
                if (stack.empty()) return untranslated(t);
                stack.push_back("SUM(" + pop() + ")");
                at += 4;
            } else if (kind == 0x04) {
                // A jump table follows with one offset more than the stored number: 3 means 4
                // offsets, 8 bytes, and a token of 12 bytes in all.
                std::size_t entries = std::size_t{r.w(at + 2)} + 1;
                if (!r.has(at + 4, entries * 2)) return untranslated(t);
                at += 4 + entries * 2;
            } else if (kind == 0x01 || kind == 0x02 || kind == 0x08 || kind == 0x40 || kind == 0x41) {
                at += 4;
            } else {
                return untranslated(t);
            }
        } else if (base == 0x1C) {
            if (!r.has(at, 2) || error_text(r.b(at + 1)).empty()) return untranslated(t);
            stack.emplace_back(error_text(r.b(at + 1)));
            at += 2;
        } else if (base == 0x1D) {
            if (!r.has(at, 2)) return untranslated(t);
            stack.emplace_back(r.b(at + 1) ? "TRUE" : "FALSE");
            at += 2;
        } else if (base == 0x1E) {
            if (!r.has(at, 3)) return untranslated(t);
            stack.push_back(std::to_string(r.w(at + 1)));
            at += 3;
        } else if (base == 0x1F) {
            if (!r.has(at, 9)) return untranslated(t);
            double v = r.f(at + 1);
            // Infinity and NaN have no literal form in a formula, so they end the translation.
            if (!std::isfinite(v)) return untranslated(t);
            stack.push_back(fmt::format("{}", v));
            at += 9;
        } else if (base == 0x21 || base == 0x22) {
            const bool variable = base == 0x22;
            if (!r.has(at, variable ? 4 : 3)) return untranslated(t);
            std::size_t arguments = 0;
            std::uint16_t index;
            if (variable) {
                // The top bit of the count byte and of the index are flags and are masked off. The
                // variable form carries its own argument count; the fixed form takes it from
                // kFunctions, whose order must therefore match the indexes.
                arguments = r.b(at + 1) & 0x7F;
                index = r.w(at + 2) & 0x7FFF;
            } else {
                index = r.w(at + 1);
            }
            if (index >= std::size(kFunctions)) return untranslated(t);
            const Function& fn = kFunctions[index];
            if (!variable) {
                // A fixed-form token for a function listed with -1 gives no way to know how many
                // operands to take.
                if (fn.arguments < 0) return untranslated(t);
                arguments = static_cast<std::size_t>(fn.arguments);
            }
            // Must come before stack.size() - arguments below, which would wrap on a short stack.
            if (stack.size() < arguments) return untranslated(t);
            std::string args;
            for (std::size_t k = stack.size() - arguments; k < stack.size(); ++k) {
                // The position is tested as well as the text, so an empty first argument still
                // gets its comma: empty and 2 give ",2".
                if (!args.empty() || k > stack.size() - arguments) args += ",";
                args += stack[k];
            }
            stack.resize(stack.size() - arguments);
            stack.push_back(std::string(fn.name) + "(" + args + ")");
            at += variable ? 4 : 3;
        } else if (base == 0x24) {
            if (!r.has(at, 5)) return untranslated(t);
            stack.push_back(reference(r.w(at + 1), r.w(at + 3)));
            at += 5;
        } else if (base == 0x25) {
            if (!r.has(at, 9)) return untranslated(t);
            // Both rows come before both columns in the token, so the first corner is read at 1
            // and 5 and the second at 3 and 7.
            stack.push_back(reference(r.w(at + 1), r.w(at + 5)) + ":" + reference(r.w(at + 3), r.w(at + 7)));
            at += 9;
        } else if (base == 0x2A || base == 0x2B) {
            // Deleted references keep the size of the cell or area token they replace, and that
            // many bytes must be passed to reach the next token.
            std::size_t size = base == 0x2A ? 5 : 9;
            if (!r.has(at, size)) return untranslated(t);
            stack.emplace_back("#REF!");
            at += size;
        } else {
            return untranslated(t);
        }
    }
    // A complete formula leaves exactly one text. Leftover operands or an empty token list end up
    // here, marked with the first token or 0.
    if (stack.size() != 1) return untranslated(r.n > 0 ? r.b(0) : 0);
    return stack.front();
}

// ---------------------------------------------------------------- the decoder

class Builtin final : public Decoder {
public:
    std::string_view name() const override { return "quillmere-cells"; }
    std::string_view version() const override { return "1"; }
    quillmere::Result<Workbook, std::string> decode(std::string_view image, const control::WorkControl& work) const override;
};

struct Record {
    std::uint16_t type = 0;
    Bytes payload;
    // Offset of the following record in the stream. It lies at least 4 past this record's start,
    // so a walk along it always moves on.
    std::size_t next = 0;
};

// The record at `at`, or none when it cannot be framed.
std::optional<Record> record_at(std::string_view stream, std::size_t at) {
    // The room for the 4-byte header is tested before its length field is read, and the payload's
    // room after. A record at 100 with length 14 has its payload at 104 and its next at 118.
    if (at > stream.size() || stream.size() - at < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data()) + at;
    std::size_t n = static_cast<std::size_t>(p[2] | (p[3] << 8));
    if (stream.size() - at - 4 < n) return std::nullopt;
    return Record{static_cast<std::uint16_t>(p[0] | (p[1] << 8)), Bytes{p + 4, n}, at + 4 + n};
}

// The cell records' cells from `at` to the substream's EOF (for reserving).
std::size_t count_cells(std::string_view stream, std::size_t at) {
    std::size_t cells = 0;
    // The result is an estimate: it includes records that decode later skips, such as empty text
    // or malformed cells. One number run can overshoot the limit, hence the min at the end.
    while (cells < kMaxCells) {
        auto rec = record_at(stream, at);
        if (!rec || rec->type == kEof) break;
        at = rec->next;
        switch (rec->type) {
            case kNumber: case kRk: case kLabel: case kRString: case kLabelSst: case kBoolErr: case kFormula: ++cells; break;
            // A run has 6 bytes of frame and 6 per cell, so 18 bytes hold 2 cells; the test keeps
            // a shorter payload from wrapping.
            case kMulRk: cells += rec->payload.n >= 6 ? (rec->payload.n - 6) / 6 : 0; break;
            default: break;
        }
    }
    return std::min(cells, kMaxCells);
}

// Keeps a sheet together with the stream offset of its BOF between the globals pass and the sheet
// pass.
struct Listed {
    std::uint32_t offset = 0;
    Sheet sheet;
};

quillmere::Result<Workbook, std::string> Builtin::decode(std::string_view image, const control::WorkControl& work) const {
    auto file = cfb::File::open(std::make_unique<cfb::MemorySource>(image, &work), cfb::Mode::Permissive);
    // Asked before file.ok(), so a stop during the open is reported as a stop and not as an
    // unreadable file. The same order is kept after the stream is read.
    if (auto stop = work.check()) return err(control::stopped_message(*stop));
    if (!file.ok()) return err(std::string("Cell decoder: ") + file.error().text());
    auto entry = file->find("Workbook");
    if (!entry || file->entries()[*entry].type != cfb::EntryType::Stream) return err(std::string(kNoWorkbook));
    // The size in the directory entry is tested first, so an oversized stream is turned away
    // before it is read.
    if (file->entries()[*entry].size > kMaxStream) return err(std::string(kTooLarge));
    auto read = file->read_stream(*entry, kMaxStream);
    if (auto stop = work.check()) return err(control::stopped_message(*stop));
    if (!read.ok()) return err(std::string("Cell decoder: ") + read.error().text());
    // Record payloads are views into this string, so it has to stay unchanged until decode
    // returns.
    const std::string stream = std::move(read).value();

    Workbook book;
    auto first = record_at(stream, 0);
    // 0x0600 is the BIFF8 version and 0x0005 the workbook globals type. The length test comes
    // first because w() does not check its range.
    if (!first || first->type != kBof || first->payload.n < 4 || first->payload.w(0) != 0x0600 ||
        first->payload.w(2) != 0x0005)
        return err(std::string(kNotBiff8));

    // Globals: the sheet list and the shared strings.
    std::vector<Listed> listed;
    // A string's position is its identity: text cells refer to it by index, so nothing may be left
    // out in the middle.
    std::vector<std::string> strings;
    std::size_t at = first->next;
    // Runs on through the sheet loop without a reset, so many short sheets still reach a stop
    // check after every kCheckEvery records in total.
    std::uint32_t count = 0;
    bool globals_ended = false;
    while (at < stream.size()) {
        if (++count % kCheckEvery == 0) {
            if (auto stop = work.io_check(); !stop.ok()) return err(stop.error().text());
        }
        auto rec = record_at(stream, at);
        // A record that cannot be framed ends the walk without globals_ended, which marks the book
        // partial; sheets listed so far are still read.
        if (!rec) break;
        at = rec->next;
        const Bytes& r = rec->payload;
        if (rec->type == kEof) {
            globals_ended = true;
            break;
        }
        if (rec->type == kBoundSheet) {
            if (listed.size() == kMaxSheets) return err(std::string(kTooLarge));
            std::size_t end = 0;
            // The fixed part is a u32 offset, a state byte and a type byte; the name starts at 6.
            std::optional<std::string> sheet_name = r.has(0, 6) ? short_string(r, 6, end) : std::nullopt;
            if (!sheet_name) {
                book.provenance.emplace_back("unreadable sheet entry skipped");
                continue;
            }
            Listed l;
            l.offset = r.d(0);
            l.sheet.name = std::move(*sheet_name);
            std::uint8_t state = r.b(4) & 0x03;
            if (state == 3) book.provenance.emplace_back("unknown sheet visibility read as visible");
            l.sheet.visibility = state == 1 ? Visibility::Hidden : state == 2 ? Visibility::VeryHidden : Visibility::Visible;
            std::uint8_t dt = r.b(5);
            l.sheet.kind = dt == 0 ? SheetKind::Worksheet : dt == 1 ? SheetKind::Macro : dt == 2 ? SheetKind::Chart
                                                                                       : SheetKind::Other;
            listed.push_back(std::move(l));
        } else if (rec->type == kSst) {
            if (!r.has(0, 8)) {
                book.provenance.emplace_back("unreadable shared string table skipped");
                continue;
            }
            // The u32 at 0 is passed over; this one at 4 says how many strings follow from offset
            // 8.
            std::uint32_t unique = r.d(4);
            if (unique > kMaxStrings) return err(std::string(kTooLarge));
            std::size_t pos = 8;
            for (std::uint32_t i = 0; i < unique; ++i) {
                std::size_t end = 0;
                auto s = long_string(r, pos, end);
                // The start of the next string is known only from the end of this one, so reading
                // stops here. The strings kept have their right indexes, and cells that refer past
                // them are noted and skipped later.
                if (!s) {
                    book.provenance.emplace_back("shared strings cut short");
                    break;
                }
                strings.push_back(std::move(*s));
                pos = end;
            }
            // `at` already points past the table, so this peeks at the following record without
            // consuming it.
            auto next = record_at(stream, at);
            if (next && next->type == kContinue) book.provenance.emplace_back("continued shared strings not read");
        }
    }
    if (!globals_ended) book.partial = true;

    // Each sheet's substream, found by its offset.
    std::size_t total_cells = 0;
    // Summed over the formulas of all sheets, so kMaxFormulaWork bounds the workbook as a whole.
    std::uint64_t formula_work = 0;
    for (Listed& l : listed) {
        Sheet& sheet = l.sheet;
        auto bof = record_at(stream, l.offset);
        // The offset comes from the file and may lead anywhere. A sheet without a BOF there is
        // kept, empty, so the sheet list retains its order and length.
        if (!bof || bof->type != kBof) {
            book.partial = true;
            book.sheets.push_back(std::move(sheet));
            continue;
        }
        std::size_t pos = bof->next;
        bool ended = false;
        // A first walk over the same records sizes the vector, so that growth need not move cells
        // already built.
        sheet.cells.reserve(std::min(count_cells(stream, pos), kMaxCells - total_cells));
        std::optional<std::size_t> awaiting;  // index of a formula cell whose STRING follows
        while (pos < stream.size()) {
            if (++count % kCheckEvery == 0) {
                if (auto stop = work.io_check(); !stop.ok()) return err(stop.error().text());
            }
            auto rec = record_at(stream, pos);
            if (!rec) break;
            pos = rec->next;
            const Bytes& r = rec->payload;
            if (rec->type == kEof) {
                ended = true;
                break;
            }
            if (rec->type == kBof) {
                book.provenance.emplace_back("embedded substream skipped");
                continue;
            }
            // Comes after the EOF test, so a sheet whose next record is EOF still ends normally
            // when a limit has been reached.
            if (total_cells >= kMaxCells || formula_work > kMaxFormulaWork) return err(std::string(kTooLarge));
            // Built in place: a cell is moved nowhere.
            auto add = [&](std::uint32_t row, std::uint16_t column, ValueKind kind) -> Value& {
                ++total_cells;
                Cell& c = sheet.cells.emplace_back();
                c.row = row;
                c.column = column;
                c.value.kind = kind;
                return c.value;
            };
            // Leaves a note and lets decoding go on; a skipped record does not mark the book
            // partial.
            auto bad = [&](std::string_view what) { book.provenance.push_back(fmt::format("{} skipped", what)); };
            switch (rec->type) {
                case kNumber:
                    // Row, column and format index take 6 bytes and the double 8.
                    if (!r.has(0, 14)) { bad("short number cell"); break; }
                    add(r.w(0), r.w(2), ValueKind::Number).number = r.f(6);
                    break;
                case kRk:
                    if (!r.has(0, 10)) { bad("short number cell"); break; }
                    add(r.w(0), r.w(2), ValueKind::Number).number = rk_value(r.d(6));
                    break;
                case kMulRk: {
                    if (r.n < 6 || (r.n - 6) % 6 != 0) { bad("malformed number run"); break; }
                    std::size_t cells = (r.n - 6) / 6;
                    std::uint16_t column = r.w(2);
                    // The final u16 repeats the last column and must agree with the size. An
                    // 18-byte run from column 3 has to end with 4, and its numbers are read at 6
                    // and 12.
                    if (r.w(r.n - 2) != column + cells - 1) { bad("malformed number run"); break; }
                    for (std::size_t i = 0; i < cells; ++i)
                        add(r.w(0), static_cast<std::uint16_t>(column + i), ValueKind::Number).number =
                            rk_value(r.d(4 + i * 6 + 2));
                    break;
                }
                case kLabel:
                case kRString: {
                    std::size_t end = 0;
                    auto s = r.has(0, 6) ? long_string(r, 6, end) : std::nullopt;
                    if (!s) { bad("unreadable text cell"); break; }
                    // Empty text produces no cell, here and for shared strings.
                    if (!s->empty()) add(r.w(0), r.w(2), ValueKind::Text).text = std::move(*s);
                    break;
                }
                case kLabelSst: {
                    if (!r.has(0, 10)) { bad("short text cell"); break; }
                    std::uint32_t index = r.d(6);
                    if (index >= strings.size()) { bad("shared text cell out of range"); break; }
                    if (!strings[index].empty())
                        add(r.w(0), r.w(2), ValueKind::Text).text = strings[index];
                    break;
                }
                case kBoolErr:
                    if (!r.has(0, 8)) { bad("short Boolean cell"); break; }
                    // Byte 7 tells which kind of value byte 6 is: an error code kept as it stands,
                    // or a Boolean.
                    if (r.b(7)) add(r.w(0), r.w(2), ValueKind::Error).error = r.b(6);
                    else add(r.w(0), r.w(2), ValueKind::Boolean).boolean = r.b(6) != 0;
                    break;
                case kFormula: {
                    // The token length at 20 may be read only once the first 22 bytes are known to
                    // exist, which the short-circuit ensures.
                    if (!r.has(0, 22) || !r.has(22, r.w(20))) { bad("short formula cell"); break; }
                    Bytes tokens{r.p + 22, r.w(20)};
                    add(r.w(0), r.w(2), ValueKind::Formula).text = formula_text(tokens, formula_work);
                    // 0xFFFF at 12 means the cached result is not a number, and 0 at 6 that it is
                    // text held in a STRING record. The index is stored, not a pointer, so it
                    // survives growth of the vector.
                    if (r.w(12) == 0xFFFF && r.b(6) == 0) awaiting = sheet.cells.size() - 1;
                    break;
                }
                case kString:
                    // The text of the STRING is not stored. The record just settles `awaiting`,
                    // and one that no formula announced is noted.
                    if (!awaiting) bad("string result without formula");
                    awaiting.reset();
                    break;
                default: break;
            }
            if (rec->type != kFormula && rec->type != kString) awaiting.reset();
        }
        // Cells read before a missing EOF or an unframed record are kept; the flag tells the
        // caller that more may have followed.
        if (!ended) book.partial = true;
        book.sheets.push_back(std::move(sheet));
    }
    return book;
}

}  // namespace

const Decoder& builtin() {
    // Created on first use, and initialised once even with concurrent callers. Builtin has no
    // fields and decode keeps its state in locals, so one instance serves them all.
    static const Builtin decoder;
    return decoder;
}

}  // namespace quillmere::xlsx::cells
