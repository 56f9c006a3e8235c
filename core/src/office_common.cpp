/*
 * Builds errors and answers exact-name questions about parsed XML elements for the Office readers.
 * The Word helpers fix the namespace to either WordprocessingML form, and enabled reads its value
 * through word_attr. Both enabled and decimal turn text they cannot accept into a damaged error.
 */
#include "office_common.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/number.h"

namespace quillmere::office {

using xlsx::xml::Element;

xlsx::Error unsupported(std::string_view message) {
    return xlsx::Error{scan::Status::Unsupported, std::string(message)};
}

bool is(const Element& element, std::string_view namespace_uri, std::string_view local) {
    return element.namespace_ == namespace_uri && element.local == local;
}

std::optional<std::string_view> attr(const Element& element, std::initializer_list<std::string_view> namespaces,
                                     std::string_view local) {
    for (const auto& attribute : element.attributes) {
        if (attribute.local != local) continue;
        if (std::find(namespaces.begin(), namespaces.end(), attribute.namespace_) != namespaces.end()) {
            // The result is a view, not a copy, so the text behind the attribute must outlive it.
            return std::string_view(attribute.value);
        }
    }
    return std::nullopt;
}

bool word(const Element& element, std::string_view local) {
    return element.local == local && (element.namespace_ == kWordMain || element.namespace_ == kWordMainStrict);
}

std::optional<std::string_view> word_attr(const Element& element, std::string_view local) {
    return attr(element, {kWordMain, kWordMainStrict}, local);
}

xlsx::Result<bool> enabled(const Element& element) {
    auto val = word_attr(element, "val");
    // Matching is exact: "True", " 1" and an empty val fall through to the damaged error at the
    // end.
    if (!val || *val == "on" || *val == "true" || *val == "1") return true;
    if (*val == "off" || *val == "false" || *val == "0") return false;
    return err(xlsx::damaged(kInvalidOnOff));
}

xlsx::Result<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    auto value = number::parse_unsigned(text, max);
    if (!value) return err(xlsx::damaged(std::move(value.error())));
    return *value;
}

}  // namespace quillmere::office
