/*
 * Estimates the page count of an EML message by laying out selected headers and body text as plain
 * text. The path runs from a bounded read through line caps, MIME parsing, validation of the whole
 * part tree, body selection and decoding to pagination. Selection gathers pointers into the parsed
 * tree along with counts of what was left out, so the tree must outlive it. Errors carry a scan
 * status and a message and end the work at once, except inside multipart/alternative, where a
 * sound branch can make up for a broken one. Files with the msg extension are handed to another
 * reader.
 */
#include "email.h"

#include <array>
#include <optional>
#include <set>
#include <tuple>

#include "base/codec.h"
#include "base/encoding.h"
#include "msg.h"
#include "base/paths.h"
#include "text.h"

namespace quillmere::email {
namespace {

using scan::Status;

Err<Error> fail(Status status, std::string_view message) { return err(error(status, message)); }

bool is_multipart(const Part& part) { return part.media_type.starts_with("multipart/"); }

// ---------------------------------------------------------------- related parameters

// A start or type parameter as written: (parameter, form, section).
using ParameterKey = std::tuple<int, int, std::uint64_t>;
// These values index ParameterForms::seen, as [parameter][form], so they must stay within its 2 by
// 3 bounds.
constexpr int kStart = 0, kType = 1;
constexpr int kPlain = 0, kExtended = 1, kSectioned = 2;

// A section number: digits after at most one "+", fitting 64 bits.
std::optional<std::uint64_t> section_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is refused like an empty text.
    if (s.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Checks that n * 10 + d fits before computing it. With n at 1844674407370955161 a digit
        // of 5 gives exactly the 64-bit maximum and passes, while a 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

// Records how start and type were spelled in the raw header, which the parser's merged parameters
// no longer show. Call segment() for each piece first and resolved() afterwards, because gaps
// between sections show only once every piece is in.
struct ParameterForms {
    std::set<ParameterKey> keys;
    std::array<std::array<bool, 3>, 2> seen{};  // [parameter][form]

    Result<void, Error> segment(std::string_view seg) {
        const std::size_t eq = seg.find('=');
        // A piece without "=" is no parameter; the media type at the head of the value passes
        // through here.
        if (eq == std::string_view::npos) return {};
        const std::string name = paths::ascii_lower(encoding::trim_white_space(seg.substr(0, eq)));
        const std::size_t star = name.find('*');
        // Without a star the position is npos and substr takes the whole name.
        const std::string_view base = std::string_view(name).substr(0, star);
        int parameter;
        if (base == "start") parameter = kStart;
        else if (base == "type") parameter = kType;
        else return {};
        int form = kPlain;
        std::uint64_t section = 0;
        if (star != std::string::npos) {
            std::string_view rest = std::string_view(name).substr(star + 1);
            // A bare trailing star, as in "start*", is the extended form and has no section
            // number.
            if (rest.empty()) {
                form = kExtended;
            } else {
                // The final star of a section marks its encoding, not its number: "start*1*" and
                // "start*1" both become section 1, and having both is a duplicate.
                if (rest.back() == '*') rest.remove_suffix(1);
                auto n = section_number(rest);
                if (!n) return fail(Status::Damaged, kBadSegment);
                form = kSectioned;
                section = *n;
            }
        }
        // Sections are compared by value, so "type*1" and "type*01" collide as well.
        if (!keys.emplace(parameter, form, section).second) return fail(Status::Damaged, kDuplicateParameter);
        auto& s = seen[static_cast<std::size_t>(parameter)];
        s[static_cast<std::size_t>(form)] = true;
        // One parameter may use just one of the three forms, since mixed forms leave open which
        // value counts.
        if ((s[kPlain] && (s[kExtended] || s[kSectioned])) || (s[kExtended] && s[kSectioned]))
            return fail(Status::Damaged, kAmbiguousForms);
        return {};
    }

    // Sections 0, 1, 2 ... and the parser's merged value for one parameter.
    Result<void, Error> resolved(int parameter, std::string_view name, const mime::Params& params) const {
        std::uint64_t expected = 0;
        // The set is sorted by parameter, form and section, so the sections arrive in ascending
        // order whatever their order in the header. Sections 0 and 2 without 1 fail at the second
        // step, where 1 is expected.
        for (const auto& [p, form, section] : keys) {
            if (p != parameter || form != kSectioned) continue;
            if (section != expected) return fail(Status::Damaged, kIncompleteContinuation);
            ++expected;
        }
        const auto& s = seen[static_cast<std::size_t>(parameter)];
        if (!s[kPlain] && !s[kExtended] && !s[kSectioned]) return {};
        // The header spelled the parameter out, so the parser must have produced a value under the
        // plain name.
        if (!params.contains(name)) return fail(Status::Damaged, kUnresolved);
        for (const auto& [key, value] : params) {
            const std::size_t star = key.find('*');
            // A key still carrying a star, such as "start*0", means that a piece was left
            // unmerged.
            if (star != std::string::npos && std::string_view(key).substr(0, star) == name)
                return fail(Status::Damaged, kUnresolved);
        }
        return {};
    }
};

// Scans the Content-Type value for the forms of start and type.
Result<void, Error> check_related_parameters(const Part& part) {
    auto value = part.value("Content-Type");
    if (!value) return {};
    const std::string_view v = *value;
    ParameterForms forms;
    // Semicolons inside quotes don't split: in multipart/related; start="<a;b>"; type=text/html
    // there are three pieces, not four.
    bool quoted = false, escape = false;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= v.size(); ++i) {
        // One step past the end stands in for a closing semicolon, so the last piece is processed
        // without a separate copy of the code.
        const char c = i < v.size() ? v[i] : ';';
        if (i < v.size() && escape) {
            escape = false;
            continue;
        }
        if (quoted) {
            // Leaves quoted set, which the test after the loop turns into an error.
            if (i == v.size()) break;
            if (c == '"') quoted = false;
            else if (c == '\\') escape = true;
            continue;
        }
        if (c == '"') {
            quoted = true;
        } else if (c == ';') {
            QM_TRY_VOID(forms.segment(v.substr(begin, i - begin)));
            begin = i + 1;
        }
    }
    if (quoted || escape) return fail(Status::Damaged, kBadQuoting);
    QM_TRY_VOID(forms.resolved(kStart, "start", part.params));
    QM_TRY_VOID(forms.resolved(kType, "type", part.params));
    return {};
}

}  // namespace

Error error(Status status, std::string_view message) { return Error{status, std::string(message)}; }

Result<void, Error> check(const control::WorkControl& work) {
    // The stop's own status is passed on, so callers can tell the kinds of stop apart although the
    // message is the same.
    if (auto stop = work.check()) return fail(*stop, kStopped);
    return {};
}

// ---------------------------------------------------------------- validation

Result<void, Error> validate(const Part& part, std::uint64_t& parts, const control::WorkControl& work) {
    QM_TRY_VOID(check(work));
    // The counter is shared by the whole recursion, so the limit applies to the message and not to
    // one level.
    ++parts;
    if (parts > kPartLimit || part.fields.size() > kFieldLimit) return fail(Status::ResourceLimit, kPartOrHeaderLimit);
    // With at most one of each of these headers, later code has a single value to rely on for
    // type, encoding and disposition.
    for (std::string_view name : {"Content-Type", "Content-Transfer-Encoding", "Content-Disposition"})
        if (part.count(name) >= 2) return fail(Status::Damaged, kDuplicateHeader);
    if (is_multipart(part)) {
        auto boundary = part.params.find("boundary");
        // A boundary must be present, non-empty, within the limit and pure ASCII. An empty one
        // would make the delimiter "--", which matches many ordinary lines.
        if (boundary == part.params.end() || boundary->second.empty() || boundary->second.size() > kBoundaryLimit ||
            !std::all_of(boundary->second.begin(), boundary->second.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            return fail(Status::Damaged, kBadBoundary);
        const std::string delimiter = "--" + boundary->second;
        const std::string close = delimiter + "--";
        bool closed = false;
        const std::string_view raw = part.raw;
        std::size_t pos = 0;
        // Walks the raw text line by line to confirm what the parser made of it, checking for a
        // stop on each line.
        for (;;) {
            QM_TRY_VOID(check(work));
            std::size_t lf = raw.find('\n', pos);
            const std::size_t end = lf == std::string_view::npos ? raw.size() : lf;
            std::string_view line = raw.substr(pos, end - pos);
            // Trailing blanks and the CR of a CRLF are dropped, so that the comparisons below can
            // be exact.
            while (!line.empty() && (line.back() == '\t' || line.back() == '\n' || line.back() == '\f' ||
                                     line.back() == '\r' || line.back() == ' '))
                line.remove_suffix(1);
            // For the boundary "b", the line "--b" separates, "--b--" closes, and "--bc" is
            // refused because it could be taken for a delimiter with extra text.
            if (line.starts_with(delimiter)) {
                if (line == close) closed = true;
                else if (line != delimiter) return fail(Status::Damaged, kAmbiguousBoundary);
            }
            // Tested after the line was examined, so a closing delimiter without a final newline
            // still counts.
            if (lf == std::string_view::npos) break;
            pos = lf + 1;
        }
        // Without the closing delimiter the message may have been cut off, and its text would be
        // counted short.
        if (!closed || part.parts.empty()) return fail(Status::Damaged, kTruncatedMultipart);
    }
    // Nested parts pass the same checks, including those that selection later skips as
    // attachments.
    for (const Part& sub : part.parts) QM_TRY_VOID(validate(sub, parts, work));
    return {};
}

// ---------------------------------------------------------------- selection

bool attached(const Part& part) {
    // Any disposition other than "inline" makes the part an attachment, whatever its media type.
    if (part.disposition != "inline") return true;
    // An inline part is still treated as an attachment when it bears a file name or is a nested
    // message.
    return part.disposition_params.contains("filename") || part.params.contains("name") ||
           part.media_type.starts_with("message/");
}

// Finds the part that holds the body of a multipart/related: the one whose Content-ID equals the
// start parameter, or the first part if there is none. Success guarantees at least one part, on
// which the caller's count of the others depends.
Result<const Part*, Error> related_root(const Part& part) {
    QM_TRY_VOID(check_related_parameters(part));
    const Part* root = nullptr;
    if (auto start = part.params.find("start"); start != part.params.end()) {
        const std::string_view id = encoding::trim_white_space(start->second);
        if (id.empty()) return fail(Status::Damaged, kEmptyRootId);
        for (const Part& sub : part.parts) {
            const auto ids = sub.all("Content-ID");
            // Applies to each part reached by the loop, even one that isn't the root.
            if (ids.size() >= 2) return fail(Status::Damaged, kDuplicateContentId);
            if (ids.size() != 1) continue;
            // The header value may be folded over several lines, so it is unfolded and trimmed
            // before the exact comparison.
            if (encoding::trim_white_space(mime::unfold(ids.front()->value)) != id) continue;
            // The search goes on after a match in order to notice a second part with the same id.
            if (root != nullptr) return fail(Status::Damaged, kAmbiguousRootId);
            root = &sub;
        }
        if (root == nullptr) return fail(Status::Damaged, kRootIdNotFound);
    } else {
        if (part.parts.empty()) return fail(Status::Damaged, kRootMissing);
        root = &part.parts.front();
    }
    // A declared type must agree with the root found, ignoring ASCII case; without the parameter
    // there is nothing to compare.
    if (auto type = part.params.find("type"); type != part.params.end())
        if (!paths::equals_ignore_ascii_case(type->second, root->media_type)) return fail(Status::Damaged, kRootType);
    return root;
}

// Looks ahead for a body of the wanted type without touching a Selection, so that an alternative
// can be judged before it is chosen. It follows the same container rules as select() and
// select_body(); a change to one side needs the matching change on the other.
Result<bool, Error> has_text_body(const Part& part, std::string_view wanted) {
    const Part* p = &part;
    while (p->media_type != wanted && p->media_type == "multipart/related") {
        // Each pass moves p to a child, so a chain of nested related parts ends at its innermost
        // root.
        QM_TRY(p, related_root(*p));
    }
    if (p->media_type == wanted) return true;
    if (p->media_type == "multipart/mixed") {
        for (const Part& sub : p->parts) {
            if (attached(sub)) continue;
            // In a mixed part an error ends the search at once, because selecting that part would
            // need its other children too.
            QM_TRY(bool found, has_text_body(sub, wanted));
            if (found) return true;
        }
        return false;
    }
    if (p->media_type == "multipart/alternative") {
        std::optional<Error> remembered;
        for (const Part& sub : p->parts) {
            if (attached(sub)) continue;
            auto found = has_text_body(sub, wanted);
            if (!found) {
                // The first error is kept while later branches are tried. It is reported only if
                // none of them has the wanted type.
                if (!remembered) remembered = std::move(found).error();
                continue;
            }
            if (*found) return true;
        }
        if (remembered) return err(std::move(*remembered));
        return false;
    }
    return false;
}

// Entry for parts that may be attachments. These are counted and not entered, so whatever they
// contain adds nothing further to the counts.
Result<void, Error> select(const Part& part, Selection& selection) {
    if (attached(part)) {
        ++selection.attachments_omitted;
        return {};
    }
    return select_body(part, selection);
}

// Skips the attachment test, which lets the root of a related part serve as the body even if it
// bears a file name.
Result<void, Error> select_body(const Part& part, Selection& selection) {
    const std::string& type = part.media_type;
    if (type == "text/plain" || type == "text/html") {
        // Stores a pointer into the parsed tree; the order of the bodies is the order in which the
        // parts are visited.
        selection.bodies.push_back(&part);
        return {};
    }
    if (type == "multipart/mixed") {
        for (const Part& sub : part.parts) QM_TRY_VOID(select(sub, selection));
        return {};
    }
    if (type == "multipart/related") {
        QM_TRY(const Part* root, related_root(part));
        // Everything but the root is counted as omitted, so 4 parts add 3. The subtraction can't
        // wrap, as related_root() fails when there are no parts.
        selection.inline_objects_omitted += part.parts.size() - 1;
        return select_body(*root, selection);
    }
    if (type == "multipart/alternative") {
        if (part.parts.empty()) return fail(Status::Unsupported, kNoAlternative);
        std::optional<Error> remembered;
        const Part* chosen = nullptr;
        // The type is the outer loop, so plain text in any branch wins over HTML in an earlier
        // one. For the branches HTML, plain, the first round already picks the second branch, and
        // the HTML round isn't run.
        for (std::string_view wanted : {"text/plain", "text/html"}) {
            for (const Part& sub : part.parts) {
                if (attached(sub)) continue;
                auto found = has_text_body(sub, wanted);
                if (!found) {
                    // Errors from both rounds share this variable, and the earliest one is
                    // reported if no branch can be chosen.
                    if (!remembered) remembered = std::move(found).error();
                    continue;
                }
                if (*found) {
                    chosen = &sub;
                    break;
                }
            }
            if (chosen != nullptr) break;
        }
        if (chosen == nullptr) {
            if (remembered) return err(std::move(*remembered));
            return fail(Status::Unsupported, kNoAlternative);
        }
        // All siblings are counted here, including those passed over as attachments, which don't
        // raise attachments_omitted.
        selection.alternatives_excluded += part.parts.size() - 1;
        return select(*chosen, selection);
    }
    // Reached by container types without a rule above, such as multipart/signed; they are refused
    // instead of being counted as omitted.
    if (is_multipart(part)) return fail(Status::Unsupported, kMultipartFormat);
    // What remains is an inline part that is neither text nor container, such as an image.
    ++selection.inline_objects_omitted;
    return {};
}

// ---------------------------------------------------------------- decoding

Result<std::string, Error> decoded(const Part& part) {
    // A missing header means "7bit". The name is checked as written, because the switch below sees
    // only the parser's three categories and couldn't report an unknown encoding by name.
    const std::string cte =
        paths::ascii_lower(encoding::trim_white_space(part.value("Content-Transfer-Encoding").value_or("7bit")));
    if (cte != "7bit" && cte != "8bit" && cte != "binary" && cte != "base64" && cte != "quoted-printable")
        return fail(Status::Unsupported, kTransferEncoding);
    // The size is limited before decoding and again afterwards, so oversized input is refused
    // before work is spent on it.
    if (part.body.size() > kEncodedPartLimit) return fail(Status::ResourceLimit, kEncodedLimit);
    std::string bytes;
    switch (part.transfer) {
        case mime::Transfer::Base64: {
            auto d = codec::base64_decode(part.body);
            if (!d) return fail(Status::Damaged, kBadBase64);
            bytes = std::move(d).value();
            break;
        }
        case mime::Transfer::QuotedPrintable: {
            auto d = codec::quoted_printable_decode(part.body);
            if (!d) return fail(Status::Damaged, kBadQuotedPrintable);
            bytes = std::move(d).value();
            break;
        }
        case mime::Transfer::Raw:
            bytes = std::string(part.body);
            break;
    }
    if (bytes.size() > kDecodedLimit) return fail(Status::ResourceLimit, kDecodedLimitMessage);
    const std::string charset = paths::ascii_lower(part.charset);
    std::string text;
    // UTF-8 bytes are checked and moved over without conversion, since the combined text is UTF-8
    // already.
    if (charset == "utf-8" || charset == "utf8") {
        if (!encoding::valid_utf8(bytes)) return fail(Status::Unsupported, kBadUtf8);
        text = std::move(bytes);
    } else if (charset == "us-ascii" || charset == "ascii") {
        // A byte of 0x80 or above contradicts the ASCII label, and guessing another charset could
        // change the text.
        for (char c : bytes)
            if (static_cast<unsigned char>(c) >= 0x80) return fail(Status::Unsupported, kNeedsCharset);
        text = std::move(bytes);
    } else {
        const encoding::Encoding* e = encoding::for_label(charset);
        if (e == nullptr) return fail(Status::Unsupported, kUnsupportedCharset);
        std::string_view data = bytes;
        // A byte order mark overrides the declared charset and is removed, so that it doesn't
        // become part of the text.
        if (auto bom = encoding::bom_override(data)) {
            e = bom->encoding;
            data.remove_prefix(bom->length);
        }
        auto converted = encoding::decode(*e, data);
        if (!converted) return fail(Status::Unsupported, kBadCharsetData);
        text = std::move(converted).value();
    }
    // Checked after conversion, when control characters have one form whatever the charset was.
    // The allowance differs from that for header fields, which are checked with TabLineEnds.
    if (encoding::has_forbidden_control(text, encoding::Controls::TabLineEndsFormFeed))
        return fail(Status::Unsupported, kBodyControls);
    return text;
}

// ---------------------------------------------------------------- reader

namespace {

// Fixes the order of the header lines in the estimated text, independent of their order in the
// message.
constexpr std::array<std::string_view, 5> kDisplayHeaders = {"From", "To", "Cc", "Date", "Subject"};

constexpr std::string_view kLimitationLayout =
    "EML selected headers and decoded text body use fixed Courier cells. MIME encoded header words remain source "
    "text. Plain text is preferred over HTML alternatives; HTML source is not rendered. Related bodies use the "
    "start root or first part only. Attachments, nested messages and inline objects are omitted. Remote content is "
    "never fetched. An empty message has one estimated page.";
constexpr std::string_view kLimitationBounds =
    "Message limit 16 MiB; combined text 2 MiB; at most 512 MIME parts. Conservative line/header/delimiter caps "
    "bound parser allocation. MSG and encrypted/signed multipart bodies are unavailable.";

// The line caps on the raw message, before the parser sees it.
Result<void, Error> check_lines(std::string_view bytes, const control::WorkControl& work) {
    std::uint64_t lines = 0, dashes = 0, colons = 0;
    std::size_t pos = 0;
    for (;;) {
        QM_TRY_VOID(check(work));
        const std::size_t lf = bytes.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
        const std::string_view line = bytes.substr(pos, end - pos);
        if (line.starts_with("--")) ++dashes;
        const bool colon = line.find(':') != std::string_view::npos;
        // The line count is tested before it is raised, the dash count after. Both limits can
        // therefore be reached but not passed: with a limit of 3 lines, the fourth fails.
        if (line.size() > kLineLimit || lines >= kLineCountLimit || dashes > kDashLineLimit)
            return fail(Status::ResourceLimit, kLineCaps);
        ++lines;
        if (colon && ++colons > kColonLineLimit) return fail(Status::ResourceLimit, kLineCaps);
        // Text ending in a newline has one more, empty line, which counts: "a\n" makes two.
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return {};
}

Result<Estimate, Error> read_and_estimate(const std::filesystem::path& path, const control::WorkControl& work,
                                          const pages::TextProfile& profile) {
    auto bytes = text::read_governed(path, kMessageLimit, work);
    if (!bytes) {
        text::ReadFailure& f = bytes.error();
        // Each kind returns, so the code below the block runs only with bytes in hand.
        switch (f.kind) {
            case text::ReadFailure::Kind::Io: return fail(Status::Inaccessible, f.text);
            case text::ReadFailure::Kind::TooLarge: return fail(Status::ResourceLimit, kSizeLimit);
            case text::ReadFailure::Kind::Stopped: return fail(f.status, kStopped);
        }
    }
    // Must come before estimate(), which hands the bytes to the parser.
    QM_TRY_VOID(check_lines(*bytes, work));
    return estimate(*bytes, work, profile);
}

}  // namespace

bool supports(std::string_view path) {
    auto ext = paths::extension(path);
    // The extension has to be exactly three characters long, in either case.
    return ext && ext->size() == 3 &&
           (paths::equals_ignore_ascii_case(*ext, "eml") || paths::equals_ignore_ascii_case(*ext, "msg"));
}

Result<void, Error> append(std::string& combined, std::string_view text) {
    // The first test keeps the subtraction from wrapping, and comparing against the remaining room
    // avoids a sum that could. With a limit of 100 and 60 bytes present, 40 more fit and 41 don't.
    // On failure combined is unchanged.
    if (text.size() > kCombinedLimit || combined.size() > kCombinedLimit - text.size())
        return fail(Status::ResourceLimit, kCombined);
    combined.append(text);
    return {};
}

Result<Estimate, Error> estimate(std::string_view bytes, const control::WorkControl& work,
                                 const pages::TextProfile& profile) {
    if (auto invalid = profile.validate()) return fail(Status::Damaged, *invalid);
    QM_TRY_VOID(check(work));
    auto tree = mime::parse(bytes);
    // Hitting one of the parser's limits is kept apart from malformed input.
    if (!tree) return fail(tree.error().limit ? Status::ResourceLimit : Status::Damaged, tree.error().message);
    QM_TRY_VOID(check(work));
    const Part& top = *tree;
    // The header must end in a blank line, with either CRLF or LF line ends. The search covers the
    // whole message, not just its start.
    if (top.fields.empty() ||
        (bytes.find("\r\n\r\n") == std::string_view::npos && bytes.find("\n\n") == std::string_view::npos))
        return fail(Status::Damaged, kSeparator);
    std::uint64_t parts = 0;
    // Validation covers the whole tree before selection, so no body is chosen from a message with
    // a faulty part elsewhere.
    QM_TRY_VOID(validate(top, parts, work));
    Selection selection;
    QM_TRY_VOID(select(top, selection));
    if (selection.bodies.empty()) return fail(Status::Unsupported, kNoBody);

    std::string combined;
    std::uint64_t encoded_headers = 0;
    for (std::string_view name : kDisplayHeaders) {
        // A repeated header yields one line per occurrence.
        for (const mime::Field* field : top.all(name)) {
            QM_TRY_VOID(check(work));
            if (!encoding::valid_utf8(field->value)) return fail(Status::Unsupported, kHeaderUtf8);
            if (encoding::has_forbidden_control(field->value, encoding::Controls::TabLineEnds))
                return fail(Status::Unsupported, kHeaderControls);
            // "=?" opens a MIME encoded word. Such fields are counted for the warning, but their
            // text is laid out as it stands.
            if (field->value.find("=?") != std::string_view::npos) ++encoded_headers;
            std::string line(name);
            line += ": ";
            line += text::join_trimmed_lines(field->value);
            line += '\n';
            QM_TRY_VOID(append(combined, line));
        }
    }
    // A blank line separates headers from body; without any displayed header the text begins with
    // the body.
    if (!combined.empty()) QM_TRY_VOID(append(combined, "\n"));
    std::uint64_t html = 0;
    for (const Part* body : selection.bodies) {
        QM_TRY_VOID(check(work));
        const bool is_html = body->media_type == "text/html";
        QM_TRY(std::string body_text, decoded(*body));
        QM_TRY_VOID(append(combined, body_text));
        // Every body ends in a newline, so the next one starts on its own row. "Hi" becomes
        // "Hi\n", and an empty body adds one empty line.
        if (body_text.empty() || body_text.back() != '\n') QM_TRY_VOID(append(combined, "\n"));
        if (is_html) ++html;
    }

    auto layout = text::paginate(combined, profile, work);
    if (!layout) return fail(layout.error(), kStopped);
    Estimate out;
    pages::PageCount& count = out.count;
    // An empty layout still counts as one page.
    count = text::estimated_count(std::max<std::uint64_t>(1, layout->pages), kMethod, kMethodVersion, profile,
                                  "emailText", layout->rows);
    json::Value headers = json::Value::array();
    for (std::string_view name : kDisplayHeaders) headers.push_back(name);
    count.profile["headers"] = std::move(headers);
    count.profile["bodyPolicy"] = "preferPlainText; HTML source otherwise";
    count.profile["relatedBodyPolicy"] = "start root or first part; auxiliary objects omitted";
    count.profile["attachments"] = "omit; no nested-message expansion";
    count.limitations = {std::string(kLimitationLayout), std::string(kLimitationBounds)};
    json::Value& s = count.supporting;
    s["parser"] = mime::kLabel;
    s["encoding"] = "MIME declared charsets";
    s["mimeParts"] = parts;
    s["selectedBodyParts"] = std::uint64_t{selection.bodies.size()};
    s["htmlSourceParts"] = html;
    s["encodedHeaderSourceFields"] = encoded_headers;
    s["attachmentsOmitted"] = selection.attachments_omitted;
    s["inlineObjectsOmitted"] = selection.inline_objects_omitted;
    s["alternativesExcluded"] = selection.alternatives_excluded;
    if (encoded_headers > 0) out.warnings.emplace_back(kWarnEncodedHeaders);
    // Excluded alternatives don't trigger this warning, as they are other versions of the chosen
    // body.
    if (selection.attachments_omitted + selection.inline_objects_omitted > 0) out.warnings.emplace_back(kWarnOmitted);
    if (html > 0) out.warnings.emplace_back(kWarnHtml);
    return out;
}

scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile) {
    // Only the msg extension is diverted; a path with any other extension, or none, is read as
    // EML.
    if (auto ext = paths::extension(path.native()); ext && ext->size() == 3 && paths::equals_ignore_ascii_case(*ext, "msg"))
        return msg::count_controlled(path, work, profile);
    return text::finish(work, [](Status) { return kStopped; }, read_and_estimate(path, work, profile));
}

}  // namespace quillmere::email
