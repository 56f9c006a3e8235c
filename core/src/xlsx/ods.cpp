#include "xlsx/ods.h"

#include "office.h"

namespace quillmere::xlsx::ods {

std::optional<std::string_view> attr(const xml::Element& element, std::string_view namespace_uri,
                                     std::string_view local) {
    return office::attr(element, {namespace_uri}, local);
}

}  // namespace quillmere::xlsx::ods
