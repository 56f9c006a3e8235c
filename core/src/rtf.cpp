/*
 * Turns RTF bytes into body text in one forward pass. The input is cut into tokens one at a time,
 * and a reader applies each token to a stack of group states, so what a group sets ends at its
 * closing brace. One table gives the effect of each control word: ignore it, drop the rest of its
 * group, add text, or refuse the file. Added text passes through append(), which holds the size
 * limit and refuses unwanted control characters. The first half of a surrogate pair can wait
 * between tokens, and adding other text or closing a group before its second half arrives is an
 * error.
 */
#include "rtf.h"

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "text.h"

namespace quillmere::office::rtf {

namespace {

// Plain ASCII ranges, so the result depends on no locale and bytes from 0x80 up, which may be
// negative as char, are neither letters nor digits.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; next_token() tests for that before it uses the
// value.
int hex(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// words() enters these names first, with no effect on the text. The array size has to follow the
// list: too many names do not compile, too few leave empty names at the end.
constexpr std::array<std::string_view, 116> kFormatting = {
    "deff", "deflang", "deflangfe", "pard", "plain", "f", "fs", "b", "i", "ul", "ulnone", "uld", "uldash", "uldb",
    "ulwave", "strike", "striked", "scaps", "caps", "lang", "langfe", "loch", "hich", "dbch", "ltrch", "rtlch",
    "ltrpar", "rtlpar", "ql", "qc", "qr", "qj", "fi", "li", "ri", "sb", "sa", "sl", "slmult", "tx", "cf", "cb",
    "highlight", "expnd", "expndtw", "kerning", "super", "sub", "nosupersub", "s", "cs", "fcs", "insrsid",
    "charrsid", "pararsid", "sectd", "paperw", "paperh", "margl", "margr", "margt", "margb", "widowctrl",
    "widctlpar", "nowidctlpar", "keep", "keepn", "hyphpar", "hyphauto", "nospaceforul", "cocoartf",
    "cocoatextscaling", "cocoaplatform", "viewkind", "viewscale", "fet", "adeflang", "af", "afs", "ab", "ai", "acaps",
    "acf", "alang", "aspalpha", "aspnum", "contextualspace", "adjustright", "trowd", "trleft", "trrh", "trgaph",
    "trql", "trqc", "trqr", "trkeep", "trhdr", "cellx", "clvertalt", "clvertalc", "clvertalb", "clmgf", "clmrg",
    "clvmgf", "clvmrg", "itap", "nesttableprops", "clbrdrt", "clbrdrb", "clbrdrl", "clbrdrr", "brdrs", "brdrw",
    "brdrcf", "clcbpat", "clcfpat",
};

// What a control word does in a visible group.
enum class Action : std::uint8_t {
    // Known and without effect on the extracted text.
    Accept,
    AnsiCodePage,
    NotAnsi,
    CodePage,
    Charset,
    Font,
    DefaultFont,
    Columns,
    // Refuses the file as unsupported.
    Layout,
    Omit,
    // Like Omit, but the body also records that something was left out.
    OmitNoted,
    Field,
    Table,
    Hidden,
    Deleted,
    Plain,
    // Sets how many fallback characters follow each Unicode word in the group.
    Fallback,
    Unicode,
    Escaped,
    Paragraph,
    Line,
    Tab,
    Page,
    Text,
};

// The text views a string literal, so an entry can be copied freely.
struct Entry {
    Action action;
    std::string_view text;  // Text: what is appended
};

// Built once, on first use, and only read afterwards. A word that is not in the table makes
// control() refuse the file, unless its group is omitted or the word is skipped as a fallback
// character.
const std::unordered_map<std::string_view, Entry>& words() {
    static const std::unordered_map<std::string_view, Entry> table = [] {
        std::unordered_map<std::string_view, Entry> t;
        // This has to come first: the assignments below replace the plain entries of "f", "deff"
        // and "plain" with actions of their own.
        for (std::string_view name : kFormatting) t[name] = {Action::Accept, {}};
        t["ansi"] = {Action::Accept, {}};
        t["ansicpg"] = {Action::AnsiCodePage, {}};
        for (std::string_view name : {"mac", "pc", "pca"}) t[name] = {Action::NotAnsi, {}};
        t["cpg"] = {Action::CodePage, {}};
        t["fcharset"] = {Action::Charset, {}};
        t["f"] = {Action::Font, {}};
        t["deff"] = {Action::DefaultFont, {}};
        t["cols"] = {Action::Columns, {}};
        for (std::string_view name : {"upr", "sect", "chpgn", "column", "pagebb", "sbkodd", "sbkcol", "chdate",
                                      "chtime", "sbkpage", "sbkeven"}) {
            t[name] = {Action::Layout, {}};
        }
        for (std::string_view name : {"info", "revtbl", "rsidtbl", "colortbl", "xmlnstbl", "listtable",
                                      "listoverridetable"}) {
            t[name] = {Action::Omit, {}};
        }
        // These destinations hold objects, notes, headers or field instructions. Their text must
        // not reach the body, and the body says so.
        for (std::string_view name :
             {"pn", "xe", "tc", "shp", "pict", "header", "footer", "object", "pntext", "headerl", "headerr", "headerf",
              "footerl", "footerr", "footerf", "objdata", "shpinst", "shppict", "fldinst", "bkmkend", "footnote",
              "listtext", "formfield", "bkmkstart", "annotation", "nonshppict"}) {
            t[name] = {Action::OmitNoted, {}};
        }
        // The field group itself stays visible. Its instruction (fldinst) is omitted above, so
        // only the field's result adds text.
        t["field"] = t["fldrslt"] = {Action::Field, {}};
        t["intbl"] = {Action::Table, {}};
        t["v"] = {Action::Hidden, {}};
        t["deleted"] = {Action::Deleted, {}};
        t["plain"] = {Action::Plain, {}};
        t["uc"] = {Action::Fallback, {}};
        t["u"] = {Action::Unicode, {}};
        t["'"] = {Action::Escaped, {}};
        t["par"] = {Action::Paragraph, {}};
        // Rows end in a line feed and cells in a tab, so a row of two cells "a" and "b" gives a,
        // tab, b, tab, line feed. None of these counts as a paragraph.
        t["line"] = t["row"] = t["nestrow"] = {Action::Line, {}};
        t["tab"] = t["cell"] = t["nestcell"] = {Action::Tab, {}};
        t["page"] = {Action::Page, {}};
        t["bullet"] = {Action::Text, "\u2022"};
        t["emdash"] = {Action::Text, "\u2014"};
        t["endash"] = {Action::Text, "\u2013"};
        t["lquote"] = {Action::Text, "\u2018"};
        t["rquote"] = {Action::Text, "\u2019"};
        t["ldblquote"] = {Action::Text, "\u201C"};
        t["rdblquote"] = {Action::Text, "\u201D"};
        t["enspace"] = {Action::Text, "\u2002"};
        t["emspace"] = {Action::Text, "\u2003"};
        t["qmspace"] = {Action::Text, "\u2005"};
        return t;
    }();
    return table;
}

// The state of one open brace. A new group starts as a copy of its parent, and closing it brings
// the parent's values back.
struct Group {
    // Fallback characters to skip after a Unicode word, as last set by uc; 1 when the file sets
    // nothing.
    std::uint64_t fallback = 1;
    // Fallback characters still to be skipped in this group.
    std::uint64_t pending = 0;
    // Once set it stays set until the group closes, and nested groups inherit it.
    bool omitted = false;
    bool hidden = false;
    bool deleted = false;
    bool font_table = false;
    bool style_table = false;
    std::optional<std::int32_t> font;  // in the font table: the entry being declared
};

xlsx::Error stopped(scan::Status status) { return xlsx::damaged(control::stopped_message(status)); }

// Serves one file: run() moves the body out at its end. The work control is held by reference and
// must outlive the reader.
class Reader {
public:
    explicit Reader(const control::WorkControl& work) : work_(work) { body_.encoding = std::string(kEncoding); }

    xlsx::Result<Body> run(std::string_view bytes) {
        // Tests a prefix only, so "{\rtf10" passes here and is refused in control(), where the
        // parameter must be exactly 1.
        if (bytes.substr(0, 6) != "{\\rtf1") return err(xlsx::damaged(kSignature));
        std::uint64_t tokens = 0;
        while (!bytes.empty()) {
            // Asked before each token, so a stop takes effect in the middle of a large file.
            if (auto stop = work_.check()) return err(stopped(*stop));
            if (++tokens > kTokenLimit) return err(xlsx::limit(kTokens));
            auto next = next_token(bytes);
            if (!next) return err(xlsx::damaged(kMalformed));
            // Each token must shorten the input, or this loop would not end.
            if (next->rest.size() >= bytes.size()) return err(xlsx::damaged(kNoProgress));
            bytes = next->rest;
            QM_TRY_VOID(handle(next->token));
        }
        // The input ran out. Without these tests a file cut off inside a group would pass as
        // complete with a shorter text.
        if (!header_ || !closed_ || !stack_.empty() || pending_high_) return err(xlsx::damaged(kTruncated));
        return std::move(body_);
    }

private:
    using Kind = Token::Kind;

    bool invisible() const { return stack_.back().hidden || stack_.back().deleted; }

    xlsx::Result<void> handle(const Token& t) {
        switch (t.kind) {
            case Kind::GroupStart: return open();
            case Kind::GroupEnd: return close();
            // Line breaks in the source only wrap it. They add no text and do not count as
            // fallback characters.
            case Kind::LineBreak: return {};
            case Kind::Binary:
                if (stack_.empty()) return err(xlsx::damaged(kBinaryOutside));
                // next_token() has already taken the payload off as one piece, so braces inside it
                // cannot disturb the group stack.
                if (stack_.back().omitted) return {};
                return err(unsupported(kBinaryBody));
            case Kind::Text: return text(t.bytes);
            case Kind::Symbol: return symbol(t.symbol);
            case Kind::Word: return control(t.bytes, t.parameter);
        }
        return {};
    }

    // Only one root group is accepted, and the depth limit bounds the stack.
    xlsx::Result<void> open() {
        if (closed_) return err(xlsx::damaged(kAfterRoot));
        if (stack_.size() >= kGroupLimit) return err(xlsx::limit(kDepth));
        Group g;
        if (!stack_.empty()) {
            g = stack_.back();
            // A run of fallback characters does not reach into a nested group; close() ends it for
            // the parent in the same way.
            g.pending = 0;
        }
        stack_.push_back(g);
        return {};
    }

    xlsx::Result<void> close() {
        if (stack_.empty()) return err(xlsx::damaged(kUnbalanced));
        // Worked out before the pop, while both groups are there. Entries nested in the font table
        // inherit font_table, so only the group whose parent lacks the flag ends the table.
        const bool table_ends = stack_.back().font_table && (stack_.size() < 2 || !stack_[stack_.size() - 2].font_table);
        stack_.pop_back();
        if (pending_high_) return err(xlsx::damaged(kUnpaired));
        if (stack_.empty()) {
            closed_ = true;
        } else {
            stack_.back().pending = 0;
        }
        if (table_ends) {
            fonts_read_ = true;
            // deff usually stands before the font table, when the character set of its font is not
            // yet known, so the check waits until here.
            if (default_font_) return select(*default_font_);
        }
        return {};
    }

    // A font the body uses: refused when its declared character set is.
    xlsx::Result<void> select(std::int32_t font) const {
        // A font number that was never declared passes; only declarations with a refused character
        // set are in the set.
        if (refused_fonts_.count(font) != 0) return err(unsupported(kCodePage));
        return {};
    }

    xlsx::Result<void> text(std::string_view bytes) {
        if (stack_.empty()) {
            // The file starts with a brace, so the stack is empty here only after the root group.
            // Blanks there are accepted, other text is not.
            if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
            return err(xlsx::damaged(kTextOutside));
        }
        if (!header_) return err(xlsx::damaged(kTextBeforeHeader));
        Group& g = stack_.back();
        const std::uint64_t skip = std::min<std::uint64_t>(bytes.size(), g.pending);
        g.pending -= skip;
        bytes.remove_prefix(static_cast<std::size_t>(skip));
        // A text used up by skipping must return here: the "?" between the two halves of a
        // surrogate pair would otherwise reach append() and be refused as breaking the pair.
        if (bytes.empty() || g.omitted || g.hidden || g.deleted) return {};
        return ansi(body_, bytes, pending_high_.has_value());
    }

    xlsx::Result<void> visible(std::string_view utf8) { return append(body_, utf8, pending_high_.has_value()); }

    xlsx::Result<void> symbol(char c) {
        if (stack_.empty()) return err(xlsx::damaged(kControlOutside));
        Group& g = stack_.back();
        // A control symbol counts as one fallback character, whatever it stands for.
        if (g.pending > 0) {
            --g.pending;
            return {};
        }
        // Marks a destination that a reader may ignore. Since control() returns early in omitted
        // groups, an unknown word after it does not refuse the file.
        if (c == '*') {
            g.omitted = true;
            body_.omit(kOmitOptional);
            return {};
        }
        if (g.omitted || g.hidden || g.deleted) return {};
        switch (c) {
            case '\\': return visible("\\");
            case '{': return visible("{");
            case '}': return visible("}");
            case '~': return visible("\u00A0");
            case '_': return visible("\u2011");
            case '\r':
            case '\n': return visible("\n");
            // An optional hyphen is not part of the text.
            case '-': return {};
            default: return err(unsupported(kSymbol));
        }
    }

    xlsx::Result<void> control(std::string_view name, std::optional<std::int32_t> parameter) {
        if (stack_.empty()) return err(xlsx::damaged(kControlOutside));
        if (name.size() > kWordLimit) return err(xlsx::limit(kWordLength));
        // A bin word with a usable length arrives as a Binary token, so one that gets here has a
        // missing or negative length.
        if (name == "bin") return err(xlsx::damaged(kBinaryPayload));
        if (name == "rtf") {
            // The header word is accepted once, in the root group, and with version 1 only.
            if (parameter != 1 || stack_.size() != 1 || header_) return err(xlsx::damaged(kHeader));
            header_ = true;
            return {};
        }
        if (!header_) return err(xlsx::damaged(kControlBeforeHeader));
        Group& g = stack_.back();
        // Runs before the omitted test below, because the font table's group is itself omitted.
        // For "{\f1\fcharset2 ...}" font 1 goes into the refused set, and the file is refused only
        // if \f1 is used later.
        if (g.font_table) {
            // A font of another character set is refused only when the body selects it.
            if (name == "f") g.font = parameter.value_or(0);
            if (name == "fcharset" && !(parameter && *parameter < 2)) {
                // Without a font number the character set cannot be tied to an entry and checked
                // later, so the file is refused at once.
                if (!g.font) return err(unsupported(kCodePage));
                refused_fonts_.insert(*g.font);
            }
            if (name == "cpg" && parameter != 1252) return err(unsupported(kCodePage));
        }
        // The body accepts style references without looking them up. A style that hides text or
        // changes the layout would go unnoticed there, so its definition is refused here; an
        // explicit 0 passes.
        if (g.style_table) {
            if (name == "v" || name == "deleted" || name == "pagebb") {
                if (!parameter || *parameter == 1) return err(unsupported(kStyles));
                if (*parameter != 0) return err(xlsx::damaged(kFlag));
            } else if ((name == "cols" && parameter != 1) || name == "sect" || name == "sbkpage" ||
                       name == "sbkeven" || name == "column" || name == "sbkodd" || name == "sbkcol") {
                return err(unsupported(kStyles));
            }
        }
        // The flags take effect from the next word on, since the two table checks above have
        // already run for this one.
        if (name == "fonttbl") {
            g.omitted = true;
            g.font_table = true;
        } else if (name == "stylesheet" || name == "defchp" || name == "defpap") {
            g.omitted = true;
            g.style_table = true;
        }
        // Before the lookup, so words unknown to the table do no harm in an omitted group.
        if (g.omitted) return {};
        const auto& table = words();
        auto found = table.find(name);
        const Action action = found == table.end() ? Action::Accept : found->second.action;
        if (g.pending > 0 && action != Action::Fallback && action != Action::Unicode) {
            --g.pending;
            return {};
        }
        if (found == table.end()) return err(unsupported(kWord));
        return act(g, found->second, parameter);
    }

    xlsx::Result<void> act(Group& g, const Entry& entry, std::optional<std::int32_t> parameter) {
        // Hidden and deleted groups are still read in full, as their words change state that later
        // text depends on; only the output is held back.
        const bool shown = !g.hidden && !g.deleted;
        switch (entry.action) {
            case Action::Accept: return {};
            case Action::AnsiCodePage:
                if (parameter == 1252) return {};
                return err(unsupported(kAnsi));
            case Action::NotAnsi: return err(unsupported(kAnsi));
            case Action::CodePage: return err(unsupported(kCodePage));
            case Action::Charset:
                if (parameter && *parameter < 2) return {};
                return err(unsupported(kCodePage));
            case Action::Font: return select(parameter.value_or(0));
            case Action::DefaultFont:
                // Its declaration follows in the font table; tested when that table ends.
                default_font_ = parameter.value_or(0);
                // A deff after the font table can be checked right away.
                if (fonts_read_) return select(*default_font_);
                return {};
            case Action::Columns:
                if (parameter == 1) return {};
                return err(unsupported(kColumns));
            case Action::Layout: return err(unsupported(kLayout));
            case Action::Omit: g.omitted = true; return {};
            case Action::OmitNoted:
                g.omitted = true;
                body_.omit(kOmitObjects);
                return {};
            case Action::Field: body_.omit(kOmitFields); return {};
            case Action::Table: body_.omit(kOmitTables); return {};
            case Action::Hidden: {
                QM_TRY(bool on, flag(parameter.has_value(), parameter.value_or(0)));
                g.hidden = on;
                if (on) body_.omit(kOmitHidden);
                return {};
            }
            case Action::Deleted: {
                QM_TRY(bool on, flag(parameter.has_value(), parameter.value_or(0)));
                g.deleted = on;
                if (on) body_.omit(kOmitDeleted);
                return {};
            }
            case Action::Plain:
                g.hidden = false;
                g.deleted = false;
                return {};
            case Action::Fallback:
                // Zero is valid and means that no fallback characters follow.
                if (!parameter || *parameter < 0 || *parameter > 16) return err(xlsx::damaged(kFallback));
                g.fallback = static_cast<std::uint64_t>(*parameter);
                return {};
            case Action::Unicode: {
                if (!parameter || *parameter < -32768 || *parameter > 32767) return err(xlsx::damaged(kCodeUnit));
                // The parameter is a signed 16-bit number, so units from 0x8000 up are written as
                // negatives: -10179 + 65536 = 55357, which is 0xD83D.
                const auto unit = static_cast<std::uint16_t>(*parameter < 0 ? *parameter + 65536 : *parameter);
                if (shown) QM_TRY_VOID(unicode(body_, unit, pending_high_));
                // Set for hidden text as well, or the fallback characters would be miscounted. A
                // new Unicode word replaces what was left of the previous count.
                g.pending = g.fallback;
                return {};
            }
            case Action::Escaped: {
                // Also catches an escape without two hex digits, which next_token() passes on
                // without a parameter.
                if (!parameter || *parameter < 0 || *parameter > 255) return err(xlsx::damaged(kEscapedByte));
                if (!shown) return {};
                const char byte = static_cast<char>(*parameter);
                return ansi(body_, std::string_view(&byte, 1), pending_high_.has_value());
            }
            case Action::Paragraph:
                if (!shown) return {};
                QM_TRY_VOID(visible("\n"));
                // Counted after the append has succeeded, and only for par: text after the last
                // par adds nothing to this count.
                ++body_.paragraphs;
                return {};
            case Action::Line: return shown ? visible("\n") : xlsx::Result<void>{};
            case Action::Tab: return shown ? visible("\t") : xlsx::Result<void>{};
            case Action::Page:
                if (!shown) return {};
                QM_TRY_VOID(visible("\f"));
                ++body_.explicit_page_breaks;
                return {};
            case Action::Text: return shown ? visible(entry.text) : xlsx::Result<void>{};
        }
        return {};
    }

    const control::WorkControl& work_;
    Body body_;
    // The last element is the current group. It is empty before the root opens and after it
    // closes, so each handler tests that before calling back().
    std::vector<Group> stack_;
    bool header_ = false;
    bool closed_ = false;
    // A high surrogate waiting for its low half, carried across tokens.
    std::optional<std::uint16_t> pending_high_;
    std::set<std::int32_t> refused_fonts_;      // declared with a character set the reader does not decode
    std::optional<std::int32_t> default_font_;  // from deff
    bool fonts_read_ = false;                   // a font table has ended
};

}  // namespace

// Knows nothing of groups or state. The token and the rest are views into the given bytes, which
// must stay alive while they are used. An empty result means malformed input.
std::optional<Next> next_token(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    Token t;
    const char c = bytes[0];
    if (c == '{' || c == '}') {
        t.kind = c == '{' ? Token::Kind::GroupStart : Token::Kind::GroupEnd;
        return Next{t, bytes.substr(1)};
    }
    if (c == '\r' || c == '\n') {
        t.kind = Token::Kind::LineBreak;
        // A CR LF pair is one break.
        const std::size_t n = c == '\r' && bytes.size() > 1 && bytes[1] == '\n' ? 2 : 1;
        return Next{t, bytes.substr(n)};
    }
    if (c != '\\') {
        // When no delimiter follows, find_first_of() gives the largest size_t, and min() turns
        // that into the whole remaining input.
        const std::size_t end = std::min(bytes.find_first_of("\\{}\r\n"), bytes.size());
        t.kind = Token::Kind::Text;
        t.bytes = bytes.substr(0, end);
        return Next{t, bytes.substr(end)};
    }
    if (bytes.size() < 2) return std::nullopt;
    const char d = bytes[1];
    // An escaped byte is passed on as a word named by the apostrophe, so it goes through the same
    // table and skipping as other words: \'e9 has the parameter 14 * 16 + 9 = 233.
    if (d == '\'') {
        t.kind = Token::Kind::Word;
        t.bytes = bytes.substr(1, 1);
        if (bytes.size() >= 4 && hex(bytes[2]) >= 0 && hex(bytes[3]) >= 0) {
            t.parameter = hex(bytes[2]) * 16 + hex(bytes[3]);
            return Next{t, bytes.substr(4)};
        }
        return Next{t, bytes.substr(2)};
    }
    if (!letter(d)) {
        t.kind = Token::Kind::Symbol;
        t.symbol = d;
        return Next{t, bytes.substr(2)};
    }
    std::size_t i = 1;
    while (i < bytes.size() && letter(bytes[i])) ++i;
    t.kind = Token::Kind::Word;
    t.bytes = bytes.substr(1, i - 1);
    // A minus belongs to the word only when a digit follows; otherwise it starts the text after
    // it.
    const bool negative = i + 1 < bytes.size() && bytes[i] == '-' && digit(bytes[i + 1]);
    if (negative || (i < bytes.size() && digit(bytes[i]))) {
        if (negative) ++i;
        std::int64_t value = 0;
        while (i < bytes.size() && digit(bytes[i])) {
            value = value * 10 + (bytes[i] - '0');
            // Tested at each digit, so the 64-bit value cannot overflow. The one extra lets
            // -2147483648 through; the test after the sign refuses the positive 2147483648.
            if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
            ++i;
        }
        if (negative) value = -value;
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
        t.parameter = static_cast<std::int32_t>(value);
    }
    // One space after a word is its delimiter and is dropped; a second one is text.
    if (i < bytes.size() && bytes[i] == ' ') ++i;
    if (t.bytes == "bin" && t.parameter && *t.parameter >= 0) {
        const auto n = static_cast<std::size_t>(*t.parameter);
        // A length beyond the end of the input is malformed, not cut short.
        if (bytes.size() - i < n) return std::nullopt;
        t.kind = Token::Kind::Binary;
        t.bytes = bytes.substr(i, n);
        t.parameter.reset();
        return Next{t, bytes.substr(i + n)};
    }
    return Next{t, bytes.substr(i)};
}

// The last step for all body text. On failure the body is left as it was.
xlsx::Result<void> append(Body& body, std::string_view utf8, bool surrogate_pending) {
    if (surrogate_pending) return err(xlsx::damaged(kUnpaired));
    // Compared by subtraction so that no sum can wrap; the first test keeps the subtraction from
    // going below zero. The limit counts UTF-8 bytes.
    if (utf8.size() > kBodyLimit || body.text.size() > kBodyLimit - utf8.size()) return err(xlsx::limit(kBodySize));
    // CR is refused as well, so the line feed is the only line end in the body.
    if (encoding::has_forbidden_control(utf8, encoding::Controls::TabLineEndsFormFeed) ||
        utf8.find('\r') != std::string_view::npos) {
        return err(unsupported(kControls));
    }
    body.text.append(utf8);
    return {};
}

// Decodes the whole run before appending, so a byte without a mapping leaves the body unchanged.
xlsx::Result<void> ansi(Body& body, std::string_view bytes, bool surrogate_pending) {
    static const encoding::Encoding& windows1252 = encoding::by_name("windows-1252");
    std::string decoded;
    decoded.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            decoded.push_back(static_cast<char>(b));
            continue;
        }
        // The table covers the upper half only: byte 0x80 is entry 0, the euro sign. A zero entry
        // marks a byte with no character.
        const char16_t mapped = windows1252.single_byte[b - 0x80];
        if (mapped == 0) return err(xlsx::damaged(kWindows1252));
        encoding::append_utf8(decoded, mapped);
    }
    return append(body, decoded, surrogate_pending);
}

// Takes one UTF-16 unit. A high half is stored through pending_high and adds nothing until its low
// half comes.
xlsx::Result<void> unicode(Body& body, std::uint16_t unit, std::optional<std::uint16_t>& pending_high) {
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (pending_high) {
        if (!low) return err(xlsx::damaged(kUnpaired));
        // For 0xD83D and 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        const char32_t c = 0x10000 + ((char32_t{*pending_high} - 0xD800) << 10) + (char32_t{unit} - 0xDC00);
        pending_high.reset();
        std::string utf8;
        encoding::append_utf8(utf8, c);
        return append(body, utf8, false);
    }
    if (high) {
        pending_high = unit;
        return {};
    }
    if (low) return err(xlsx::damaged(fmt::format(fmt::runtime(kLoneLow), unit)));
    std::string utf8;
    encoding::append_utf8(utf8, unit);
    return append(body, utf8, false);
}

// Reads an on/off word: \v and \v1 switch on, \v0 switches off, and other values count as damage.
xlsx::Result<bool> flag(bool has_parameter, std::int32_t parameter) {
    if (!has_parameter || parameter == 1) return true;
    if (parameter == 0) return false;
    return err(xlsx::damaged(kFlag));
}

// Tests the list alone, so it is also true for "f", "deff" and "plain", which have their own
// actions in words().
bool formatting(std::string_view name) {
    return std::find(kFormatting.begin(), kFormatting.end(), name) != kFormatting.end();
}

xlsx::Result<Body> extract(std::string_view bytes, const control::WorkControl& work) { return Reader(work).run(bytes); }

xlsx::Result<Body> read(const std::filesystem::path& path, const control::WorkControl& work) {
    // Asked before the file is touched, so stopped work does not start a read.
    if (auto stop = work.check()) return err(stopped(*stop));
    auto bytes = text::read_governed(path, kFileLimit, work);
    if (!bytes) {
        const text::ReadFailure& f = bytes.error();
        switch (f.kind) {
            // Keeps the reading error's own text and reports the file as inaccessible, apart from
            // damaged or oversized files.
            case text::ReadFailure::Kind::Io: return err(xlsx::Error{scan::Status::Inaccessible, f.text});
            case text::ReadFailure::Kind::TooLarge: return err(xlsx::limit(kFileSize));
            case text::ReadFailure::Kind::Stopped: return err(stopped(f.status));
        }
    }
    return extract(*bytes, work);
}

}  // namespace quillmere::office::rtf
