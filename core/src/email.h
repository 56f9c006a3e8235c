// E-mail messages: EML files laid out as source text (five display headers
// and the chosen text bodies), MSG files handed to the Outlook reader.
//
// Before layout an EML message is bounded (16 MiB, line caps), parsed into
// its MIME tree (mime.h), validated (512 parts, 512 fields a part, no
// repeated content header, unambiguous and closed multipart boundaries), and
// its bodies chosen: plain text before HTML in alternatives, attachments and
// nested messages left out and counted, multipart/related reduced to its
// root (from its start and type parameters, with strict checks of RFC 2231
// forms and quoting). Each chosen body is decoded (transfer encoding,
// declared charset by the WHATWG labels, control characters) under 4 MiB
// encoded and 2 MiB decoded.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "mime.h"
#include "pages.h"
#include "reader_outcome.h"
#include "base/result.h"
#include "status.h"
#include "text.h"

namespace quillmere::email {

inline constexpr std::string_view kMethod = "email-text-layout";
inline constexpr std::string_view kMethodVersion = "quillmere-email-text/1";

inline constexpr std::uint64_t kMessageLimit = 16777216;
inline constexpr std::uint64_t kLineLimit = 65536;
inline constexpr std::uint64_t kLineCountLimit = 65536;
inline constexpr std::uint64_t kDashLineLimit = 1024;
inline constexpr std::uint64_t kColonLineLimit = 8192;
inline constexpr std::uint64_t kPartLimit = 512;
inline constexpr std::uint64_t kFieldLimit = 512;
inline constexpr std::size_t kBoundaryLimit = 200;
inline constexpr std::uint64_t kEncodedPartLimit = 4194304;
inline constexpr std::uint64_t kDecodedLimit = 2097152;
inline constexpr std::uint64_t kCombinedLimit = 2097152;

// Messages, by the step that gives them.
inline constexpr std::string_view kStopped = "Email processing stopped";
inline constexpr std::string_view kSizeLimit = "Email size limit: 16 MiB";
inline constexpr std::string_view kLineCaps = "Email line or MIME structure limit";
inline constexpr std::string_view kSeparator = "Email headers and body separator are required";
inline constexpr std::string_view kNoBody = "Email has no supported message body";
inline constexpr std::string_view kHeaderUtf8 = "Email headers need UTF-8 source text";
inline constexpr std::string_view kHeaderControls = "Unsupported email header control characters";
inline constexpr std::string_view kCombined = "Email combined text limit: 2 MiB";
inline constexpr std::string_view kPartOrHeaderLimit = "Email MIME part or header limit";
inline constexpr std::string_view kDuplicateHeader = "Duplicate email MIME header";
inline constexpr std::string_view kBadBoundary = "Email MIME boundary missing or invalid";
inline constexpr std::string_view kAmbiguousBoundary = "Ambiguous email MIME boundary";
inline constexpr std::string_view kTruncatedMultipart = "Truncated or empty email multipart body";
inline constexpr std::string_view kBadSegment = "Invalid email related parameter segment";
inline constexpr std::string_view kDuplicateParameter = "Duplicate email related root parameter";
inline constexpr std::string_view kAmbiguousForms = "Ambiguous email related root parameter forms";
inline constexpr std::string_view kBadQuoting = "Invalid email related parameter quoting";
inline constexpr std::string_view kIncompleteContinuation = "Incomplete email related parameter continuation";
inline constexpr std::string_view kUnresolved = "Unresolved email related root parameter";
inline constexpr std::string_view kEmptyRootId = "Email related root ID is empty";
inline constexpr std::string_view kDuplicateContentId = "Duplicate email related Content-ID header";
inline constexpr std::string_view kAmbiguousRootId = "Ambiguous email related root ID";
inline constexpr std::string_view kRootIdNotFound = "Email related root ID was not found";
inline constexpr std::string_view kRootMissing = "Email related root is missing";
inline constexpr std::string_view kRootType = "Email related root type does not match";
inline constexpr std::string_view kMultipartFormat = "This email multipart format is not supported";
inline constexpr std::string_view kNoAlternative = "Email has no supported body alternative";
inline constexpr std::string_view kTransferEncoding = "Unsupported email transfer encoding";
inline constexpr std::string_view kEncodedLimit = "Email text part size limit: 4 MiB encoded";
inline constexpr std::string_view kBadBase64 = "Invalid email base64 body";
inline constexpr std::string_view kBadQuotedPrintable = "Invalid email quoted-printable body";
inline constexpr std::string_view kDecodedLimitMessage = "Email decoded text limit: 2 MiB";
inline constexpr std::string_view kBadUtf8 = "Invalid UTF-8 email body";
inline constexpr std::string_view kNeedsCharset = "Non-ASCII email body needs an explicit charset";
inline constexpr std::string_view kUnsupportedCharset = "Unsupported email body charset";
inline constexpr std::string_view kBadCharsetData = "Invalid email body charset data";
inline constexpr std::string_view kBodyControls = "Unsupported email body control characters";

inline constexpr std::string_view kWarnEncodedHeaders = "Email MIME encoded headers are estimated as source text";
inline constexpr std::string_view kWarnOmitted = "Email attachments, nested messages and inline objects are omitted";
inline constexpr std::string_view kWarnHtml = "Email HTML is estimated as source text; visual layout is not rendered";

// The reader's failure: a status and a short message.
struct Error {
    scan::Status status = scan::Status::Damaged;
    std::string message;
    bool operator==(const Error&) const = default;
};

Error error(scan::Status status, std::string_view message);

// The work control's stop test as an Error with kStopped.
Result<void, Error> check(const control::WorkControl& work);

// ---------------------------------------------------------------- MIME structure

using Part = mime::Part;

struct Selection {
    std::vector<const Part*> bodies;        // chosen text parts, in order
    std::uint64_t attachments_omitted = 0;
    std::uint64_t inline_objects_omitted = 0;
    std::uint64_t alternatives_excluded = 0;
};

// Checks a part and its subparts; `parts` counts the parts visited.
Result<void, Error> validate(const Part& part, std::uint64_t& parts, const control::WorkControl& work);

// A disposition other than inline, a filename or name parameter, or a
// message/* media type.
bool attached(const Part& part);

// The root of a multipart/related part.
Result<const Part*, Error> related_root(const Part& part);

// Whether the part (through related roots, mixed and alternative parts that
// are not attachments) holds a part of the wanted media type.
Result<bool, Error> has_text_body(const Part& part, std::string_view wanted);

Result<void, Error> select_body(const Part& part, Selection& selection);
Result<void, Error> select(const Part& part, Selection& selection);

// The text of a chosen body part.
Result<std::string, Error> decoded(const Part& part);

// ---------------------------------------------------------------- reader

// Extension eml or msg (three letters, ASCII case ignored).
bool supports(std::string_view path);

// The reader contract; ".msg" files go to msg::count_controlled.
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile);

using Estimate = text::Measured;

// The page count of one message's bytes.
Result<Estimate, Error> estimate(std::string_view bytes, const control::WorkControl& work,
                                 const pages::TextProfile& profile);

// Appends under the 2 MiB combined text limit (the text unchanged on failure).
Result<void, Error> append(std::string& combined, std::string_view text);

}  // namespace quillmere::email
