/*
 * Switches the calling thread's dataless-file policy and puts the old value back when the guard
 * dies.
 */
#include "dataless.h"

#include "platform/dataless.h"

namespace quillmere::dataless {

namespace layer = platform::dataless;

io::Result<Policy> Policy::create(bool include_cloud_only) {
    // Read before the change: if either step fails, no guard exists and nothing is restored.
    auto previous = layer::get_thread_policy();
    if (!previous) return io::fail(std::move(previous).error());
    auto set = layer::set_thread_policy(include_cloud_only ? layer::kPolicyOn : layer::kPolicyOff);
    if (!set) return io::fail(std::move(set).error());
    return Policy(previous.value());
}

Policy::~Policy() {
    // A moved-from guard holds no value and restores nothing.
    if (previous_) (void)layer::set_thread_policy(*previous_);
}

bool blocked(const io::Error& error) { return error.is_os() && error.os_code() == layer::kBlockedError; }

}  // namespace quillmere::dataless
