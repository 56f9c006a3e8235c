#include "platform/thread_name.h"

#include <pthread.h>

#include <utility>

namespace quillmere::platform {

namespace {

// Names whose first 15 bytes are alike, with the short forms kept instead.
constexpr std::pair<std::string_view, std::string_view> kShortForms[] = {
    {"quillmere-apple-owner", "qm-apple-owner"},
    {"quillmere-apple-save", "qm-apple-save"},
};

}  // namespace

std::string thread_name_for(std::string_view name) {
    if (name.size() <= kThreadNameMax) return std::string(name);
    for (const auto& [full, short_form] : kShortForms) {
        if (name == full) return std::string(short_form);
    }
    std::size_t cut = kThreadNameMax;
    // Step back over UTF-8 continuation bytes so no sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

bool set_current_thread_name(std::string_view name) {
    std::string cut = thread_name_for(name);
    return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

}  // namespace quillmere::platform
