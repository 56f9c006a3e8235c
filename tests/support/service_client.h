// The command service's client side as the desktop shell is: requests sent
// through quillmere_apple_request from a thread that waits for the one
// reply, and calls that must run on the main thread (the GLib default
// context, which the process's first thread iterates).
#pragma once

#include <functional>
#include <string>

namespace quillmere::testing {

// Sends one request text and waits for its reply text.
std::string service_request(const std::string& text);

// Runs `fn` on the main thread from another thread and waits for its result.
int on_main_thread(std::function<int()> fn);

}  // namespace quillmere::testing
