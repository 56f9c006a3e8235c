// How this process was started: its arguments and the names in its
// environment.
//
//   auto launch = platform::current_launch();
//   if (launch && launch->has_environment_prefix("QUILLMERE_APPLE_QA_")) refuse();
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace quillmere::platform {

// The longest command line read (the kernel's usual argument limit).
inline constexpr std::size_t kMaxLaunchArguments = 2u << 20;

struct Launch {
    std::vector<std::string> arguments;    // after the executable, as the bytes given
    std::vector<std::string> environment;  // the names of the variables

    // Whether any variable's name begins with `prefix` (case-sensitive).
    bool has_environment_prefix(std::string_view prefix) const;
    // Whether any argument begins with `prefix`.
    bool has_argument_prefix(std::string_view prefix) const;
};

// From /proc/self/cmdline and environ.
io::Result<Launch> current_launch();

}  // namespace quillmere::platform
