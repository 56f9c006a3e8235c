// The OpenDocument attribute and value helpers of the spreadsheet readers;
// the presentation reader's drawing-style code uses the attribute lookup too.
//
//   auto family = xlsx::ods::attr(element, kStyleNamespace, "family");
//
// Rules: names compare byte for byte (namespace URI and local name, no
// prefixes, no folding); attributes are searched in document order. An
// attribute without a namespace never matches a non-empty URI.
#pragma once

#include <optional>
#include <string_view>

#include "xlsx/xml.h"

namespace quillmere::xlsx::ods {

// The value of the element's first attribute with that namespace URI and
// local name, or none. Never fails.
std::optional<std::string_view> attr(const xml::Element& element, std::string_view namespace_uri,
                                     std::string_view local);

}  // namespace quillmere::xlsx::ods
