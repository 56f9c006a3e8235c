// The word-processing reader family: DOCX, DOCM, ODT, RTF and DOC bodies laid
// out as fixed-pitch text.
//
// This header also holds the element helpers that every Office-family XML
// reader shares (the presentation reader and the native Office input gate
// use them too):
//
//   if (office::is(element, kOdfTextNamespace, "p")) ...
//   auto name = office::attr(element, {kDrawNs, kStyleNs}, "name");
//   return office::unsupported("Tracked paragraph properties are not modelled");
//
// Rules: names compare exactly (namespace URI and local name, no prefixes);
// attributes are searched in document order.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "xlsx/xlsx.h"
#include "xlsx/xml.h"

namespace quillmere::office {

// An error with status Unsupported and a copy of the message.
xlsx::Error unsupported(std::string_view message);

// Exact namespace and local-name equality.
bool is(const xlsx::xml::Element& element, std::string_view namespace_uri, std::string_view local);

// The value of the first attribute (in document order) whose namespace is
// one of `namespaces` and whose local name is `local`.
std::optional<std::string_view> attr(const xlsx::xml::Element& element,
                                     std::initializer_list<std::string_view> namespaces,
                                     std::string_view local);

}  // namespace quillmere::office
