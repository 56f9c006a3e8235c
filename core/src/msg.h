// Outlook MSG messages (compound files after the Outlook Item File Format)
// laid out as source text: the From, To, Cc and Subject display properties,
// the submit time and the plain-text body of ordinary mail (IPM.Note).
//
// All reading goes through the compound-file reader (cfb.h) over a governed
// source labelled "MSG" (compound::Input: a stop test around every call, at
// most 64 KiB a read, 64 MiB and 2,000,000 calls per file). Only the root
// storage's own property stream and string streams are read; recipient and
// attachment storages are counted, never opened.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfb.h"
#include "compound.h"
#include "control.h"
#include "base/files.h"
#include "pages.h"
#include "reader_outcome.h"
#include "status.h"
#include "text.h"
#include "xlsx/xlsx.h"

namespace quillmere::msg {

inline constexpr std::string_view kMethod = "email-text-layout";
inline constexpr std::string_view kMethodVersion = "quillmere-msg-text/1";
// Names the compound-file reader in page-count records.
inline constexpr std::string_view kParserLabel = "quillmere-cfb/1";
// The label of the governed source in its limit texts.
inline constexpr std::string_view kInputLabel = "MSG";

inline constexpr std::uint64_t kFileLimit = 16777216;
inline constexpr std::uint64_t kRootStreamLimit = 65568;
inline constexpr std::uint64_t kStringStreamLimit = 2097152;
inline constexpr std::uint64_t kDecodedLimit = 2097152;
inline constexpr std::uint64_t kCombinedLimit = 2097152;
inline constexpr std::uint64_t kRootObjectLimit = 4096;

inline constexpr std::string_view kFileSize = "MSG file size limit: 16 MiB";
inline constexpr std::string_view kPropertySize = "MSG property size limit";
inline constexpr std::string_view kDecodedText = "MSG decoded text limit: 2 MiB";
inline constexpr std::string_view kCombinedText = "MSG combined text limit: 2 MiB";
inline constexpr std::string_view kRootObjects = "MSG root object limit: 4096";
inline constexpr std::string_view kNotStream = "MSG property is not a stream";
inline constexpr std::string_view kStreamMissing = "MSG property stream is missing";
inline constexpr std::string_view kStreamLength = "MSG property stream length mismatch";
inline constexpr std::string_view kStringLength = "MSG string property length mismatch";
inline constexpr std::string_view kTruncatedUtf16 = "Truncated MSG UTF-16 property";
inline constexpr std::string_view kNeedsCodepage = "MSG non-ASCII text needs a supported declared message code page";
inline constexpr std::string_view kBadEncoding = "Invalid MSG property encoding";
inline constexpr std::string_view kControls = "Unsupported MSG property control characters";
inline constexpr std::string_view kBadRootTable = "Invalid MSG root property table";
inline constexpr std::string_view kNoStrings = "MSG has no root message strings";
inline constexpr std::string_view kDuplicateProperty = "Duplicate MSG root property";
inline constexpr std::string_view kMixedStrings = "Mixed Unicode and non-Unicode MSG root strings";
inline constexpr std::string_view kUnicodeFlag = "MSG Unicode flag disagrees with string properties";
inline constexpr std::string_view kClassMissing = "MSG message class missing";
inline constexpr std::string_view kUnsupportedClass =
    "MSG supports ordinary IPM.Note mail; signed, encrypted and other Outlook items are unavailable";
inline constexpr std::string_view kAttachmentNotStorage = "MSG attachment is not a storage";
inline constexpr std::string_view kRecipientNotStorage = "MSG recipient is not a storage";
inline constexpr std::string_view kCountMismatch = "MSG recipient or attachment count mismatch";
inline constexpr std::string_view kNoPlainBody =
    "MSG plain-text body unavailable; HTML and compressed RTF are not rendered";
inline constexpr std::string_view kTextStopped = "MSG text processing stopped";
inline constexpr std::string_view kWarnAttachments = "MSG attachments, nested messages and inline objects are omitted";

// The governed source of one MSG file, with full budgets.
using Input = compound::Input;
std::unique_ptr<Input> make_input(files::Fd file, const control::WorkControl& work);

// Root property tag -> its 8-byte value field.
using PropertyMap = std::map<std::uint32_t, std::array<std::uint8_t, 8>>;

// The reader contract (reached through email::count_controlled).
scan::ReaderOutcome count_controlled(const std::filesystem::path& path, const control::WorkControl& work,
                                     const pages::TextProfile& profile);

using Reading = text::Measured;

// Reads and lays out one file (the profile already validated).
xlsx::Result<Reading> read(const std::filesystem::path& path, const control::WorkControl& work,
                           const pages::TextProfile& profile);

// One whole stream of at most `max` bytes ("__properties_version1.0").
xlsx::Result<std::string> stream(cfb::File& file, std::string_view path, std::uint64_t max,
                                 const control::WorkControl& work);

// A root string property of the message's kind; none when the map has no
// entry for its tag. The size field is the stream's length plus the
// terminator (1 byte, or 2 for Unicode); one NUL code unit that ends the
// stream is that terminator and not part of the text. A stream of no bytes,
// or of the terminator alone, whose size field is the terminator is the
// empty string.
xlsx::Result<std::optional<std::string>> string(cfb::File& file, const PropertyMap& map, std::uint16_t id,
                                                bool unicode, std::optional<std::uint32_t> codepage,
                                                const control::WorkControl& work);

// Appends under the 2 MiB display-text limit (the text unchanged on failure).
xlsx::Result<void> append(std::string& text, std::string_view piece);

// The refusal of a message class other than IPM.Note.
xlsx::Error unsupported();

// A FILETIME (100 ns since 1601-01-01 UTC) in RFC 3339 form with "+00:00".
std::string submit_time(std::uint64_t filetime);

}  // namespace quillmere::msg
