#include "platform/thread_name.h"

#include <pthread.h>

namespace quillmere::platform {

std::string thread_name_for(std::string_view name) {
    if (name.size() <= kThreadNameMax) return std::string(name);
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
