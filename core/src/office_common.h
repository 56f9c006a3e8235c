// What every Office-family XML reader shares: the namespace names of
// WordprocessingML, Office Math, markup compatibility and OpenDocument, the
// cap on one XML part, and the element helpers. The word-processing reader
// (office.h), its paragraph-style reader (office_styles.h), the presentation
// reader, the spreadsheet readers and the native Office input gate build on
// it; it includes none of them.
//
//   if (office::is(element, kOdfText, "p")) ...
//   auto name = office::attr(element, {kOdfDrawing, kOdfStyle}, "name");
//   QM_TRY(bool on, office::enabled(element));             // w:val on/off
//   return office::unsupported("Tracked paragraph properties are not modelled");
//
// Rules: names compare exactly (namespace URI and local name, no prefixes);
// attributes are searched in document order; the WordprocessingML main
// namespace is accepted in its Transitional and its Strict form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::office {

// ---------------------------------------------------------------- names

inline constexpr std::string_view kWordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr std::string_view kWordMainStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
inline constexpr std::string_view kMath = "http://schemas.openxmlformats.org/officeDocument/2006/math";
inline constexpr std::string_view kMathStrict = "http://purl.oclc.org/ooxml/officeDocument/math";
inline constexpr std::string_view kMarkupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";

inline constexpr std::string_view kOdfOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
inline constexpr std::string_view kOdfText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr std::string_view kOdfTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
inline constexpr std::string_view kOdfStyle = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";
inline constexpr std::string_view kOdfDrawing = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
inline constexpr std::string_view kOdfFo = "urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0";
inline constexpr std::string_view kMathMl = "http://www.w3.org/1998/Math/MathML";

// ---------------------------------------------------------------- limits and messages

inline constexpr std::uint64_t kPartLimit = 16777216;  // every XML part

inline constexpr std::string_view kInvalidOnOff = "Invalid Word on/off value";

// ---------------------------------------------------------------- element helpers

// An error with status Unsupported and a copy of the message.
xlsx::Error unsupported(std::string_view message);

// Exact namespace and local-name equality.
bool is(const xlsx::xml::Element& element, std::string_view namespace_uri, std::string_view local);

// The value of the first attribute (in document order) whose namespace is
// one of `namespaces` and whose local name is `local`.
std::optional<std::string_view> attr(const xlsx::xml::Element& element,
                                     std::initializer_list<std::string_view> namespaces,
                                     std::string_view local);

// The element is `local` in the WordprocessingML main namespace
// (Transitional or Strict).
bool word(const xlsx::xml::Element& element, std::string_view local);

// The first attribute `local` in either WordprocessingML namespace.
std::optional<std::string_view> word_attr(const xlsx::xml::Element& element, std::string_view local);

// A WordprocessingML on/off property from its `val`: absent, "on", "true",
// "1" give true; "off", "false", "0" false; anything else kInvalidOnOff.
xlsx::Result<bool> enabled(const xlsx::xml::Element& element);

// A plain decimal unsigned number (at most one leading "+") no larger than
// `max` (number::parse_unsigned); otherwise Damaged with its message.
xlsx::Result<std::uint64_t> decimal(std::string_view text, std::uint64_t max);

}  // namespace quillmere::office
