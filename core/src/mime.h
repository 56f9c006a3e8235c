// A MIME message parser: the message bytes become a tree of parts whose
// header fields, bodies and raw bytes are views into the message (which
// must outlive the tree).
//
//   auto tree = mime::parse(bytes);
//   if (!tree) ...tree.error().message, tree.error().limit...
//   tree->media_type;  tree->parts;  tree->value("Content-ID");
//
// Header blocks end at the first empty line; a line that is neither a field
// ("name: value", name of printable ASCII) nor a continuation (starting with
// a space or a tab) ends the block too and begins the body. Content-Type and
// Content-Disposition parameters are parsed with RFC 2231: sections 0..n
// (without gaps or repeats) and extended values are merged under the plain
// name; what cannot be merged stays under its own key ("start*0", "start*2"),
// an asterisk marking a parameter left unresolved. Multipart bodies are split
// at their boundary delimiter lines ("--boundary" or "--boundary--" followed
// only by white space); message/* parts are not opened. Nesting beyond 100
// levels, or more than 4096 parts, is refused as a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::mime {

// Names the parser and its version in page-count records.
inline constexpr std::string_view kLabel = "quillmere-mime/1";
inline constexpr std::size_t kNestingLimit = 100;
inline constexpr std::size_t kPartLimit = 4096;

inline constexpr std::string_view kNestingMessage = "Email MIME nesting limit: 100";
inline constexpr std::string_view kPartMessage = "Email MIME parser part limit: 4096";

struct Field {
    std::string_view name;   // as written
    std::string_view value;  // raw: after the colon to the end of its last line, folding line breaks included
};

enum class Transfer : std::uint8_t { Raw, Base64, QuotedPrintable };

using Params = std::map<std::string, std::string, std::less<>>;

struct Part {
    std::vector<Field> fields;     // message order
    std::string media_type;        // lower case, no parameters; "text/plain" without a Content-Type
    std::string charset;           // the charset parameter; "us-ascii" when none is declared
    Params params;                 // Content-Type parameters (names in lower case)
    std::string disposition;       // lower case; "inline" without a Content-Disposition
    Params disposition_params;
    std::string_view raw;          // the whole part, header block included
    std::string_view body;         // the encoded body
    Transfer transfer = Transfer::Raw;
    std::vector<Part> parts;       // subparts of a multipart, in message order

    // Fields whose name equals `name` ignoring ASCII case.
    std::size_t count(std::string_view name) const;
    std::vector<const Field*> all(std::string_view name) const;
    // The first such field's value unfolded and trimmed of spaces and tabs.
    std::optional<std::string> value(std::string_view name) const;
};

struct Error {
    std::string message;
    bool limit = false;  // the nesting or part limit stopped the parser
};

Result<Part, Error> parse(std::string_view message);

// A raw header value without its folding line breaks (CR LF or LF followed
// by white space), trimmed of spaces and tabs.
std::string unfold(std::string_view raw);

}  // namespace quillmere::mime
