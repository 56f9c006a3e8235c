#include "doc_native.h"

#include "xlsx/native_input.h"

namespace quillmere::office::doc::native {

xlsx::Error unavailable(std::string_view reason) {
    std::string message;
    message.reserve(xlsx::native_input::kDocRefusalPrefix.size() + reason.size());
    message.append(xlsx::native_input::kDocRefusalPrefix).append(reason);
    return xlsx::Error{scan::Status::Unsupported, std::move(message)};
}

xlsx::Result<void> check(const std::filesystem::path& path, const control::WorkControl& control) {
    (void)path;
    (void)control;
    return err(unavailable(kRouteUnavailable));
}

}  // namespace quillmere::office::doc::native
