// DOC stories, fields and hyperlinks: the story text from the piece table,
// every field proved against its index and judged by its instruction, the
// instruction tokeniser and the hyperlink data records of the Data stream.
#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/encoding.h"
#include "doc_native.h"
#include "doc_native_internal.h"
#include "xlsx/native_input.h"

namespace quillmere::office::doc::native {
namespace {

using scan::Status;

using detail::fail;
using detail::refuse;

constexpr bool high(char16_t u) { return detail::high_surrogate(u); }
constexpr bool low(char16_t u) { return detail::low_surrogate(u); }

// Controls a story may hold.
bool allowed_control(char16_t u) {
    // story_units asks only about units below 0x20, so the default refuses the remaining controls
    // and not ordinary text.
    switch (u) {
        case 0x01: case 0x02: case 0x05: case 0x07: case 0x09: case 0x0B: case 0x0C: case 0x0D:
        case 0x13: case 0x14: case 0x15: return true;
        default: return false;
    }
}

// Covers the controls below 0x20, DEL and the range 0x80 to 0x9F.
bool control_character(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// UTF-16 units as UTF-8; a lone surrogate is the decoder's damage.
xlsx::Result<std::string> decode(std::span<const char16_t> units) {
    std::string out;
    // Exact for ASCII text only. Other characters take more bytes and the string grows as needed.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (high(units[i])) {
            if (i + 1 >= units.size() || !low(units[i + 1])) return fail(Status::Damaged, kLoneSurrogate);
            // Each surrogate carries ten bits. For D83D DE00 this is 0x10000 + 0xF400 + 0x200 =
            // 0x1F600.
            c = 0x10000 + ((char32_t{units[i]} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
            ++i;
        } else if (low(units[i])) {
            return fail(Status::Damaged, kLoneSurrogate);
        }
        encoding::append_utf8(out, c);
    }
    return out;
}

// The code points of well-formed UTF-8.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        UChar32 c = 0;
        // U8_NEXT advances i and yields a negative value for malformed bytes. These become U+FFFD,
        // so the function has no error path.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), i, n, c);
        out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
    }
    return out;
}

// Separates tokens on these five characters only. Other Unicode spaces inside an instruction stay
// part of a token, although tokens() trims them at both ends.
bool ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// ---------------------------------------------------------------- judging fields

struct Field {
    // Text between the begin mark and the separator, or up to the end mark if there is no
    // separator.
    std::vector<char16_t> instruction;
    // Positions of 0x01 units for which this was the innermost open field. They count as linked
    // only if judge() finds a link field.
    std::vector<std::uint32_t> pictures;
    bool separated = false;
    // Taken from the field index, not from the text. judge() compares it with the instruction
    // word.
    std::uint8_t type = 0;
};

// Accepts no arguments, or exactly the pair \* MERGEFORMAT in that spelling.
bool merge_format(const std::vector<std::string>& args) {
    return args.empty() || (args.size() == 2 && args[0] == "\\*" && args[1] == "MERGEFORMAT");
}

// Accepts letters, number characters, space, hyphen and underscore. The limit of 255 applies to
// UTF-8 bytes, so fewer non-ASCII characters fit.
bool toc_style_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return false;
    for (char32_t c : code_points(name)) {
        if (c == ' ' || c == '-' || c == '_') continue;
        const auto category = u_charType(static_cast<UChar32>(c));
        const bool number = category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
                            category == U_OTHER_NUMBER;
        if (!u_isalpha(static_cast<UChar32>(c)) && !number) return false;
    }
    return true;
}

bool toc_level(std::string_view level) { return level.size() == 1 && level[0] >= '1' && level[0] <= '9'; }

// Checks the switches of a TOC field. The two that take a value consume it by advancing i, so seen
// holds switches only and a value can never be mistaken for a repeated switch.
xlsx::Result<void> toc(const std::vector<std::string>& args) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& s = args[i];
        if (!seen.insert(s).second) return refuse(kRepeatedSwitch);
        if (s == "\\h" || s == "\\z") continue;
        if (s == "\\o") {
            if (i + 1 >= args.size()) return fail(Status::Damaged, kMissingOutline);
            const std::string& r = args[++i];
            // Exactly two digits from 1 to 9 joined by a hyphen, in rising or equal order: 1-3 and
            // 2-2 pass, 3-1 and 1-10 do not.
            if (r.size() != 3 || r[1] != '-' || r[0] < '1' || r[0] > '9' || r[2] < '1' || r[2] > '9' || r[0] > r[2]) {
                return refuse(kOutlineRange);
            }
            continue;
        }
        if (s == "\\t") {
            if (i + 1 >= args.size()) return fail(Status::Damaged, kMissingStyles);
            const std::string& map = args[++i];
            std::vector<std::string_view> parts;
            std::size_t from = 0;
            for (;;) {
                const std::size_t comma = map.find(',', from);
                // When no comma is left, npos is passed as the length, which takes the rest of the
                // string.
                parts.push_back(std::string_view(map).substr(from, comma == std::string::npos ? comma : comma - from));
                if (comma == std::string::npos) break;
                from = comma + 1;
            }
            // Parts alternate between style name and level, so "Title,1,Part,2" gives four. An
            // empty value gives one empty part and fails as odd.
            if (parts.empty() || parts.size() % 2 != 0) return refuse(kStyleMap);
            for (std::size_t k = 0; k < parts.size(); k += 2) {
                if (!toc_style_name(parts[k]) || !toc_level(parts[k + 1])) return refuse(kStyleMap);
            }
            continue;
        }
        return refuse(kTocSwitch);
    }
    return {};
}

// A closed field: its instruction against the accepted codes. True for a
// link field.
xlsx::Result<bool> judge(const Field& field) {
    // A lone surrogate or broken quoting ends the judgement here with the status set by decode()
    // or tokens().
    QM_TRY(const std::string text, decode(field.instruction));
    QM_TRY(const std::vector<std::string> words, tokens(text));
    if (words.empty()) return refuse(kFieldType);
    std::string code = words[0];
    // The field code is matched without regard to ASCII case. The arguments keep their spelling
    // and are compared exactly.
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::vector<std::string> args(words.begin() + 1, words.end());
    struct Known {
        std::string_view code;
        std::uint8_t type;
    };
    constexpr Known kCodes[] = {{"TOC", 0x0D},      {"DATE", 0x1F},    {"TIME", 0x20},     {"PAGE", 0x21},
                                {"NUMPAGES", 0x1A}, {"PAGEREF", 0x25}, {"HYPERLINK", 0x58}};
    const Known* known = nullptr;
    for (const Known& k : kCodes) {
        if (k.code == code) known = &k;
    }
    // Text and index must name the same kind of field. PAGE with the index type of NUMPAGES, 0x1A,
    // is refused.
    if (!known || known->type != field.type) return refuse(kFieldType);
    // Reports the code as written in the document, before it was put into capitals.
    auto other = [&]() { return err(unavailable(fmt::format(fmt::runtime(kFieldCoded), words[0]))); };
    bool link = false;
    if (code == "TOC") {
        QM_TRY_VOID(toc(args));
    } else if (code == "DATE") {
        if (!(args.size() == 2 && args[0] == "\\@" && args[1] == "M/d/yyyy")) return other();
    } else if (code == "TIME") {
        if (!(args.size() == 2 && args[0] == "\\@" && args[1] == "h:mm AM/PM")) return other();
    } else if (code == "PAGE" || code == "NUMPAGES") {
        if (!merge_format(args)) return other();
    } else if (code == "PAGEREF") {
        // One bookmark name, optionally followed by \h. The order is fixed.
        const bool ok = (args.size() == 1 && xlsx::native_input::bookmark_name(args[0])) ||
                        (args.size() == 2 && xlsx::native_input::bookmark_name(args[0]) && args[1] == "\\h");
        if (!ok) return other();
        link = true;
    } else {
        // Reached only for HYPERLINK, as every other entry of kCodes has a branch above. A new
        // entry needs its own branch or it would be judged as a link. Accepted are a single http
        // or mail target, or \l with a bookmark, but not both together.
        const bool ok = (args.size() == 1 && (xlsx::native_input::passive_http_target(args[0]) ||
                                              xlsx::native_input::passive_mailto_target(args[0]))) ||
                        (args.size() == 2 && args[0] == "\\l" && xlsx::native_input::bookmark_name(args[1]));
        if (!ok) return other();
        link = true;
    }
    // A 0x01 unit directly inside a field that is not a link is refused, so the caller may take
    // over the pictures whenever the result is true.
    if (!link && !field.pictures.empty()) return refuse(kNonLinkData);
    return link;
}

// ---------------------------------------------------------------- hyperlink records

constexpr std::uint8_t kHfdClass[16] = {0xD0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                        0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
// Compared byte for byte with the start of the moniker. It differs from kHfdClass in the first
// byte only.
constexpr std::uint8_t kUrlMoniker[16] = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                          0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};

// Reads little-endian pairs. An odd last byte would be dropped, so the callers pass even lengths.
std::vector<char16_t> units_of(Bytes bytes) {
    std::vector<char16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return out;
}

bool web_or_mail(std::string_view url) {
    return xlsx::native_input::passive_http_target(url) || xlsx::native_input::passive_mailto_target(url);
}

}  // namespace

// ---------------------------------------------------------------- story text

xlsx::Result<std::vector<char16_t>> story_units(Bytes main, std::span<const Piece> pieces,
                                                const control::WorkControl& work) {
    std::vector<char16_t> units;
    std::uint64_t expected = 0;
    // The sum comes from the piece table and may be far larger than the stream, so the reservation
    // below is capped at kStoryLimit.
    for (const Piece& piece : pieces) expected += piece.cp_end - piece.cp_start;
    units.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, kStoryLimit)));
    char16_t mapping[256];
    // Works out all 256 byte values once, so that compressed text needs just a lookup per
    // character.
    for (unsigned b = 0; b < 256; ++b) mapping[b] = compressed_unit(static_cast<std::uint8_t>(b));
    for (const Piece& piece : pieces) {
        QM_TRY_VOID(doc::check(work));
        const std::uint64_t characters = piece.cp_end - piece.cp_start;
        const std::uint64_t length = piece.compressed ? characters : 2 * characters;
        // The bounds check precedes the resize, so units grows only by text the stream really
        // holds.
        QM_TRY(Bytes text, bytes(main, piece.fc, length));
        const std::size_t at = units.size();
        units.resize(at + static_cast<std::size_t>(characters));
        char16_t* out = units.data() + at;
        if (piece.compressed) {
            for (std::size_t i = 0; i < text.size(); ++i) out[i] = mapping[text[i]];
        } else {
            for (std::size_t i = 0; i < characters; ++i) {
                out[i] = static_cast<char16_t>(text[2 * i] | (text[2 * i + 1] << 8));
            }
        }
    }
    // Checked on the joined text, not piece by piece, so a surrogate pair split between two
    // adjacent pieces is still whole.
    const std::size_t broken = detail::unpaired(std::u16string_view(units.data(), units.size()));
    if (broken != units.size()) {
        return err(xlsx::damaged(fmt::format(fmt::runtime(kSurrogateFound), unsigned{units[broken]})));
    }
    for (char16_t u : units) {
        if (u < 0x20 && !allowed_control(u)) return refuse(kStoryControl);
    }
    return units;
}

// ---------------------------------------------------------------- fields

xlsx::Result<Positions> story_fields(std::span<const char16_t> units, Bytes field_index,
                                                   const control::WorkControl& work) {
    // First pass: the field characters against the index.
    std::vector<std::pair<std::uint64_t, char16_t>> marks;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (i % kStopInterval == 0) QM_TRY_VOID(doc::check(work));
        const char16_t u = units[i];
        if (u != 0x13 && u != 0x14 && u != 0x15) continue;
        // Tested before the mark is added, so marks never holds more than the limit.
        if (marks.size() == kFieldCharacterLimit) return fail(Status::ResourceLimit, kFieldCharacters);
        marks.emplace_back(i, u);
    }
    std::map<std::uint64_t, std::uint8_t> types;
    if (field_index.empty()) {
        // A story without field characters needs no index, but one that has them must have an
        // index.
        if (!marks.empty()) return fail(Status::Damaged, kUnindexed);
    } else {
        const std::uint64_t length = field_index.size();
        // n marks take 4 * (n + 1) bytes of positions and 2 * n bytes of descriptors, which is 6 *
        // n + 4. Three marks need 22 bytes, with the descriptors starting at 16.
        if (length < 4 || (length - 4) % 6 != 0) return fail(Status::Damaged, kPlcfldFraming);
        const std::uint64_t n = (length - 4) / 6;
        if (n != marks.size()) return fail(Status::Damaged, kPlcfldCover);
        for (std::uint64_t i = 0; i < n; ++i) {
            QM_TRY(std::uint32_t cp, u32_at(field_index, 4 * i));
            QM_TRY(Bytes descriptor, bytes(field_index, 4 * n + 4 + 2 * i, 2));
            // Text and index must agree mark by mark, in position and in kind. The kind is the low
            // five bits of the first descriptor byte, which equal the character itself.
            if (cp != marks[i].first || (descriptor[0] & 0x1F) != marks[i].second) {
                return fail(Status::Damaged, kPlcfldMismatch);
            }
            // The second descriptor byte depends on the mark: flags at an end mark, the field type
            // at a begin mark.
            if (marks[i].second == 0x15 && (descriptor[1] & 0x02)) return refuse(kZombie);
            if (marks[i].second == 0x13) types[cp] = descriptor[1];
        }
        if (n > 0) {
            QM_TRY(std::uint32_t final_cp, u32_at(field_index, 4 * n));
            // The extra position at the end must lie beyond the last mark. With n at zero there is
            // no last mark to compare, hence the condition above.
            if (final_cp <= marks.back().first) return fail(Status::Damaged, kPlcfldFinal);
        }
    }

    // Second pass: the nesting and every closed field.
    Positions linked;
    // Open fields, innermost last. Each 0x13 pushes one and each 0x15 pops and judges one.
    std::vector<Field> stack;
    std::size_t next_mark = 0;             // index into `marks`
    std::size_t stop_block = SIZE_MAX;     // the last 1,024-unit block tested
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (stack.empty()) {
            // Outside every field only the field characters matter.
            while (next_mark < marks.size() && marks[next_mark].first < i) ++next_mark;
            const std::size_t to = next_mark < marks.size() ? marks[next_mark].first : units.size();
            const std::size_t last = std::min(to, units.size() - 1);  // the next unit looked at
            // Consults the work control once for each block boundary in the stretch being jumped
            // over, as a step by step walk would. With blocks of 1,024, a jump from 1500 to 5000
            // tests blocks 2, 3 and 4.
            for (std::size_t block = i / kStopInterval + (i % kStopInterval != 0); block * kStopInterval <= last;
                 ++block) {
                if (block != stop_block) {
                    stop_block = block;
                    QM_TRY_VOID(doc::check(work));
                }
            }
            i = to;
            // No mark is left, so the walk is over. Going on would read units[i] past the end.
            if (i == units.size()) break;
        } else if (i % kStopInterval == 0 && i / kStopInterval != stop_block) {
            stop_block = i / kStopInterval;
            QM_TRY_VOID(doc::check(work));
        }
        const char16_t u = units[i];
        if (u == 0x01) {
            if (!stack.empty()) stack.back().pictures.push_back(static_cast<std::uint32_t>(i));
            continue;
        } else if (u == 0x13) {
            if (stack.size() == kNestingLimit) return fail(Status::ResourceLimit, kNesting);
            // A field may open inside the result of another, after its separator, but not inside
            // its instruction, which is collected as plain text.
            if (!stack.empty() && !stack.back().separated) return refuse(kNestedInstruction);
            Field field;
            auto type = types.find(i);
            field.type = type == types.end() ? 0 : type->second;
            stack.push_back(std::move(field));
            continue;
        } else if (u == 0x14) {
            if (stack.empty()) return fail(Status::Damaged, kUnmatchedSeparator);
            if (stack.back().separated) return fail(Status::Damaged, kRepeatedSeparator);
            stack.back().separated = true;
            continue;
        } else if (u == 0x15) {
            if (stack.empty()) return fail(Status::Damaged, kUnmatchedEnd);
            Field field = std::move(stack.back());
            stack.pop_back();
            // A field is judged when it closes, so inner fields come before the outer ones. Its
            // pictures go to the caller only if it is a link.
            QM_TRY(bool link, judge(field));
            if (link) linked.insert(linked.end(), field.pictures.begin(), field.pictures.end());
            continue;
        }
        // Only instruction text is kept. Result text is passed over, so its length does not count
        // towards the limit.
        if (!stack.empty() && !stack.back().separated) {
            if (stack.back().instruction.size() == kInstructionLimit) return fail(Status::ResourceLimit, kInstruction);
            stack.back().instruction.push_back(u);
        }
    }
    if (!stack.empty()) return fail(Status::Damaged, kUnterminated);
    // Inner fields close first, so positions can arrive out of order: an outer link with a picture
    // at 20 and an inner one with a picture at 30 add 30 before 20. Later lookups use binary
    // search.
    std::sort(linked.begin(), linked.end());
    return linked;
}

// Splits an instruction at ASCII white space, with double quotes holding a token together. TOC \o
// "1-3" gives the three tokens TOC, \o and 1-3. Backslashes are ordinary characters, so a quote
// cannot be escaped.
xlsx::Result<std::vector<std::string>> tokens(std::string_view instruction) {
    // Unicode white space trimmed at both ends.
    const std::vector<char32_t> points = code_points(instruction);
    std::size_t first = 0, last = points.size();
    while (first < last && u_isUWhiteSpace(static_cast<UChar32>(points[first]))) ++first;
    while (last > first && u_isUWhiteSpace(static_cast<UChar32>(points[last - 1]))) --last;
    std::string text;
    for (std::size_t i = first; i < last; ++i) encoding::append_utf8(text, points[i]);

    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        if (ascii_space(text[at])) {
            ++at;
            continue;
        }
        if (out.size() == kTokenLimit) return fail(Status::ResourceLimit, kTokens);
        std::string token;
        if (text[at] == '"') {
            const std::size_t close = text.find('"', at + 1);
            if (close == std::string::npos) return fail(Status::Damaged, kQuoting);
            // A closing quote must end the token: "a"b is damage and not two tokens.
            if (close + 1 < text.size() && !ascii_space(text[close + 1])) return fail(Status::Damaged, kQuoting);
            token = text.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            // A quote inside an unquoted token has no special meaning and stays in the text.
            std::size_t end = at;
            while (end < text.size() && !ascii_space(text[end])) ++end;
            token = text.substr(at, end - at);
            at = end;
        }
        // Only a pair of quotes with nothing between them can give an empty token.
        if (token.empty()) return refuse(kBadArgument);
        for (char32_t c : code_points(token)) {
            if (control_character(c)) return refuse(kBadArgument);
        }
        out.push_back(std::move(token));
    }
    return out;
}

// ---------------------------------------------------------------- hyperlink records

xlsx::Result<std::string> utf16_string(Bytes record, std::uint64_t& offset) {
    QM_TRY(std::uint32_t count, u32_at(record, offset));
    offset += 4;
    // The count includes the final zero, so at most 2048 characters of text are accepted.
    // Excluding zero also guarantees that units.back() below exists.
    if (count == 0 || count > 2049) return refuse(kStringLimit);
    QM_TRY(Bytes raw, bytes(record, offset, 2 * std::uint64_t{count}));
    offset += 2 * std::uint64_t{count};
    const std::vector<char16_t> units = units_of(raw);
    // The last unit must be zero and the search before it must find none. An earlier zero could
    // make other readers see a shorter string.
    if (units.back() != 0 || std::find(units.begin(), units.end() - 1, 0) != units.end() - 1) {
        return fail(Status::Damaged, kStringFraming);
    }
    QM_TRY(std::string text, decode(std::span<const char16_t>(units).first(units.size() - 1)));
    for (char32_t c : code_points(text)) {
        if (control_character(c)) return refuse(kHyperlinkControl);
    }
    return text;
}

// Checks hyperlink data after its 68-byte header: one byte, a 16-byte class, the version at 17,
// the flags at 21 and, from 25, the parts the flags announce. Nothing is returned but the verdict,
// so strings are read to check them and to find the next part.
xlsx::Result<void> hyperlink(Bytes record) {
    if (record.empty() || (record[0] & ~0x08) != 0) return refuse(kHfdHeader);
    // The comparison below reads bytes 1 to 16 without a bounds check of its own, so the record
    // must be longer than 16 bytes.
    if (record.size() <= 16) return fail(Status::Damaged, kExtent);
    if (!std::equal(std::begin(kHfdClass), std::end(kHfdClass), record.begin() + 1)) return refuse(kHfdHeader);
    if (record.size() <= 20) return fail(Status::Damaged, kExtent);
    QM_TRY(std::uint32_t version, u32_at(record, 17));
    if (version != 2) return refuse(kHfdHeader);
    QM_TRY(std::uint32_t flags, u32_at(record, 21));
    // Bits outside 0x19F are refused because they could announce parts this function does not
    // read. Bit 0x100 only selects the form of the destination and is meaningless without 0x01.
    if ((flags & ~0x19Fu) != 0 || ((flags & 0x100) && !(flags & 0x01))) return refuse(kHfdFlags);
    std::uint64_t at = 25;
    // The parts follow in a fixed order: 0x10, 0x80, 0x01, 0x08. Each read moves at, so changing
    // the order would misread the rest.
    if (flags & 0x10) QM_TRY_VOID(utf16_string(record, at));
    if (flags & 0x80) {
        QM_TRY(const std::string frame, utf16_string(record, at));
        if (frame != "_top" && frame != "_self" && frame != "_blank" && frame != "_parent") return refuse(kTargetFrame);
    }
    if (flags & 0x01) {
        std::string url;
        // The destination is either a counted string or a moniker made of 16 class bytes, a 4-byte
        // length and the text.
        if (flags & 0x100) {
            QM_TRY(url, utf16_string(record, at));
        } else {
            QM_TRY(Bytes moniker, bytes(record, at, 16));
            if (!std::equal(std::begin(kUrlMoniker), std::end(kUrlMoniker), moniker.begin())) return refuse(kMoniker);
            QM_TRY(std::uint32_t length, u32_at(record, at + 16));
            // This length counts bytes where utf16_string counts units. 4098 bytes are 2049 units
            // with the final zero, so both forms have the same limit.
            if (length % 2 != 0 || length < 2 || length > 4098) return refuse(kMonikerExtent);
            QM_TRY(Bytes raw, bytes(record, at + 20, length));
            const std::vector<char16_t> units = units_of(raw);
            if (units.back() != 0 || std::find(units.begin(), units.end() - 1, 0) != units.end() - 1) {
                return refuse(kMonikerText);
            }
            QM_TRY(url, decode(std::span<const char16_t>(units).first(units.size() - 1)));
            at += 20 + std::uint64_t{length};
        }
        // The target must pass the same two tests as the target in a HYPERLINK instruction.
        if (!web_or_mail(url)) return refuse(kDestination);
    }
    if (flags & 0x08) {
        QM_TRY(const std::string location, utf16_string(record, at));
        if (!xlsx::native_input::bookmark_name(location)) return refuse(kBookmark);
    }
    // There must be a destination or a bookmark, and the parts read must end exactly at the end of
    // the record.
    if (!(flags & 0x09) || at != record.size()) return refuse(kHfdPayload);
    return {};
}

}  // namespace quillmere::office::doc::native
