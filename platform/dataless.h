// The per-thread I/O policy for dataless (cloud-only) files.
//
// Linux has no dataless files: the policy is kept per thread so that the
// guard's set-and-restore behaves as on a system that has one, every call
// succeeds, no entry ever carries the dataless flag, and no access is ever
// refused as "blocked". kBlockedError is the error code such a refusal would
// carry; the cloud-only tests produce it through a fake file system.
#pragma once

#include <cerrno>
#include <cstdint>

#include "base/io_error.h"

namespace quillmere::platform::dataless {

inline constexpr std::int32_t kPolicyOff = 1;  // refuse to download dataless items
inline constexpr std::int32_t kPolicyOn = 2;   // download them on access
inline constexpr std::int32_t kPolicyDefault = 0;

// The error code of an access refused because the item is dataless.
inline constexpr int kBlockedError = EDEADLK;

io::Result<std::int32_t> get_thread_policy();
io::Result<void> set_thread_policy(std::int32_t value);

}  // namespace quillmere::platform::dataless
