// The input/output policy for cloud-only (dataless) files of the calling
// thread, held by a guard that restores the previous policy when dropped.
#pragma once

#include <cstdint>
#include <optional>

#include "base/io_error.h"

namespace quillmere::dataless {

class Policy {
public:
    // Sets the calling thread's policy: download dataless items on access
    // when `include_cloud_only`, else refuse them.
    static io::Result<Policy> create(bool include_cloud_only);

    ~Policy();
    Policy(Policy&& other) noexcept : previous_(other.previous_) { other.previous_.reset(); }
    Policy& operator=(Policy&&) = delete;
    Policy(const Policy&) = delete;
    Policy& operator=(const Policy&) = delete;

private:
    explicit Policy(std::int32_t previous) : previous_(previous) {}
    std::optional<std::int32_t> previous_;
};

// True when the error is the refusal to download a dataless item.
bool blocked(const io::Error& error);

}  // namespace quillmere::dataless
