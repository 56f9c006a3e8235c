/*
 * Keeps one policy value per thread, so setting it on one thread leaves the others as they were.
 */
#include "platform/dataless.h"

namespace quillmere::platform::dataless {

namespace {
thread_local std::int32_t thread_policy = kPolicyDefault;
}

io::Result<std::int32_t> get_thread_policy() { return thread_policy; }

io::Result<void> set_thread_policy(std::int32_t value) {
    thread_policy = value;
    return {};
}

}  // namespace quillmere::platform::dataless
