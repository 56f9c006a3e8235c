#include "office.h"

#include <algorithm>

namespace quillmere::office {

xlsx::Error unsupported(std::string_view message) {
    return xlsx::Error{scan::Status::Unsupported, std::string(message)};
}

bool is(const xlsx::xml::Element& element, std::string_view namespace_uri, std::string_view local) {
    return element.namespace_ == namespace_uri && element.local == local;
}

std::optional<std::string_view> attr(const xlsx::xml::Element& element,
                                     std::initializer_list<std::string_view> namespaces,
                                     std::string_view local) {
    for (const auto& attribute : element.attributes) {
        if (attribute.local != local) continue;
        if (std::find(namespaces.begin(), namespaces.end(), attribute.namespace_) != namespaces.end()) {
            return std::string_view(attribute.value);
        }
    }
    return std::nullopt;
}

}  // namespace quillmere::office
