// RTF body text: one RTF 1 file reduced to an `office::Body` for the
// word-processing reader.
//
//   QM_TRY(office::Body body, office::rtf::read(path, work));   // at most 4 MiB
//   QM_TRY(office::Body body, office::rtf::extract(bytes, work));
//
// A narrow RTF: one root group that starts "{\rtf1", ANSI Windows-1252 text
// (the WHATWG mapping) and Unicode controls, and only control words whose
// effect on body text is known. Non-body destinations (font, colour, style
// and list tables, headers, footers, notes, pictures, objects, field
// instructions, bookmarks, annotations) are skipped and noted; hidden and
// deleted text is dropped; tables become rows. What the estimate cannot
// model (section and column changes, style visibility or breaks, other code
// pages, binary body content, unknown visible controls) is Unsupported. A
// font declared with another character set is refused only when the body
// selects it (`f`, or `deff` for the default font); unused, it does no harm.
//
// Bounds: 4 MiB of file, 2 MiB of decoded body, 128 open groups, 262,144
// tokens, 32-byte control words; the work control is tested before every
// token. The tokenizer is our own and yields tokens from the front of the
// remaining bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "control.h"
#include "office.h"
#include "xlsx/xlsx.h"

namespace quillmere::office::rtf {

inline constexpr std::uint64_t kFileLimit = 4194304;
inline constexpr std::uint64_t kBodyLimit = 2097152;
inline constexpr std::size_t kGroupLimit = 128;
inline constexpr std::uint64_t kTokenLimit = 262144;
inline constexpr std::size_t kWordLimit = 32;

inline constexpr std::string_view kEncoding = "RTF Windows-1252 and Unicode controls";

inline constexpr std::string_view kFileSize = "RTF file size limit: 4 MiB";
inline constexpr std::string_view kSignature = "RTF 1 root signature required";
inline constexpr std::string_view kTokens = "RTF token limit: 262144";
inline constexpr std::string_view kMalformed = "Malformed or truncated RTF token";
inline constexpr std::string_view kNoProgress = "RTF tokenizer made no progress";
inline constexpr std::string_view kAfterRoot = "RTF content after root group";
inline constexpr std::string_view kDepth = "RTF group depth limit: 128";
inline constexpr std::string_view kUnbalanced = "Unbalanced RTF groups";
inline constexpr std::string_view kControlOutside = "RTF control outside root group";
inline constexpr std::string_view kBinaryOutside = "RTF binary outside root group";
inline constexpr std::string_view kBinaryBody = "RTF binary body content is unavailable";
inline constexpr std::string_view kTextOutside = "RTF text outside root group";
inline constexpr std::string_view kTextBeforeHeader = "RTF version header must precede text";
inline constexpr std::string_view kControlBeforeHeader = "RTF version header must precede controls";
inline constexpr std::string_view kHeader = "Use one RTF 1 root header";
inline constexpr std::string_view kWordLength = "RTF control word length limit: 32";
inline constexpr std::string_view kBinaryPayload = "Malformed or truncated RTF binary payload";
inline constexpr std::string_view kFlag = "Invalid RTF visibility flag";
inline constexpr std::string_view kFallback = "Invalid RTF Unicode fallback count";
inline constexpr std::string_view kCodeUnit = "Invalid signed RTF Unicode code unit";
inline constexpr std::string_view kEscapedByte = "Invalid RTF escaped byte";
inline constexpr std::string_view kUnpaired = "Unpaired RTF Unicode surrogate";
inline constexpr std::string_view kLoneLow = "unpaired surrogate found: {:x}";
inline constexpr std::string_view kWindows1252 = "Invalid RTF Windows-1252 text";
inline constexpr std::string_view kBodySize = "RTF decoded body limit: 2 MiB";
inline constexpr std::string_view kControls = "Unsupported RTF body control characters";
inline constexpr std::string_view kSymbol = "Unsupported visible RTF control symbol";
inline constexpr std::string_view kWord = "Unsupported visible RTF control word";
inline constexpr std::string_view kAnsi = "RTF needs ANSI Windows-1252 or Unicode controls";
inline constexpr std::string_view kCodePage = "RTF font code-page selection requires native decoding";
inline constexpr std::string_view kColumns = "RTF multiple columns require native layout";
inline constexpr std::string_view kLayout = "RTF section, column, conditional text or style breaks require native layout";
inline constexpr std::string_view kStyles = "RTF styles contain visibility or page breaks; native layout required";
inline constexpr std::string_view kTruncated = "Truncated or invalid RTF document";

inline constexpr std::string_view kOmitOptional = "RTF optional destinations omitted from body estimate";
inline constexpr std::string_view kOmitObjects = "RTF objects, headers, notes, instructions or list labels omitted";
inline constexpr std::string_view kOmitFields = "RTF cached field results retained without evaluating fields";
inline constexpr std::string_view kOmitTables = "RTF tables flattened to body rows; cell layout omitted";
inline constexpr std::string_view kOmitHidden = "Hidden RTF text omitted from body estimate";
inline constexpr std::string_view kOmitDeleted = "Deleted RTF text omitted from body estimate";

// One token from the front of the bytes.
struct Token {
    enum class Kind : std::uint8_t { GroupStart, GroupEnd, Word, Symbol, Binary, LineBreak, Text };
    Kind kind = Kind::Text;
    std::string_view bytes;               // Word: the name ("'" for an escaped byte); Binary, Text: the data
    std::optional<std::int32_t> parameter;  // Word only
    char symbol = 0;                      // Symbol only
};

// A token and the bytes after it, or none when the bytes fit no token shape
// (a backslash at the end, binary data shorter than its count, a parameter
// beyond 32 bits).
struct Next {
    Token token;
    std::string_view rest;
};
std::optional<Next> next_token(std::string_view bytes);

xlsx::Result<Body> read(const std::filesystem::path& path, const control::WorkControl& work);
xlsx::Result<Body> extract(std::string_view bytes, const control::WorkControl& work);

// Appends decoded text: refused while a high surrogate waits, past 2 MiB, or
// with control characters other than tab, line feed and form feed.
xlsx::Result<void> append(Body& body, std::string_view utf8, bool surrogate_pending);
// Windows-1252 bytes through `append`.
xlsx::Result<void> ansi(Body& body, std::string_view bytes, bool surrogate_pending);
// One UTF-16 code unit: surrogates paired through `pending_high`.
xlsx::Result<void> unicode(Body& body, std::uint16_t unit, std::optional<std::uint16_t>& pending_high);
// A toggle control's value: no parameter or 1 on, 0 off, else kFlag.
xlsx::Result<bool> flag(bool has_parameter, std::int32_t parameter);
// True for the formatting control words accepted without effect.
bool formatting(std::string_view name);

}  // namespace quillmere::office::rtf
