// The native request bridge: one page command through the library.
//
//   auto reply = bridge::request(lib, "intake_state", json::Value::object());   // blocks
//   if (!reply) reject(reply.error());          // a fix-up, the library or the reply failed
//   else resolve(*reply);                        // the reply's value, made exact for the page
//
// request() fixes the arguments' digit strings (wire.h), writes the
// envelope {"args":...,"command":...} as compact JSON with sorted keys, hands
// it to the library's `request` entry with a boxed one-shot sender as its
// context and completed() as its completion, and waits for the one message.
// The library answers on the main thread, so request() must never run
// there: it would wait for ever.
//
// Rules it keeps: the envelope is never logged, and it and the argument
// strings are wiped before their memory is released (a request may carry a
// document password); the completion never blocks, copies the reply during
// its call and lets no failure escape into the library.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "entry_points.h"

namespace quillmere::shell::bridge {

template <class T>
using Result = quillmere::Result<T, std::string>;

inline constexpr std::string_view kResponseUnavailable = "Native response unavailable";
inline constexpr std::string_view kMissingValue = "Native response missing value";
inline constexpr std::string_view kClosedChannel = "receiving on a closed channel";

// Sends one request and blocks until its reply; never on the main thread.
Result<json::Value> request(const EntryPoints& lib, std::string_view command, json::Value args);

// The envelope text of a request whose arguments are already fixed.
std::string envelope(std::string_view command, json::Value args);

// The completion handed to the library with every request: takes over the
// boxed sender in `context` and sends it the parsed reply (or the reader's
// error, or "Native response unavailable" for a null reply).
void completed(void* context, const char* reply) noexcept;

// What a received reply object ends the request with.
Result<json::Value> outcome(json::Value reply);

// Zeroes the bytes of every string in the tree (member names excepted).
void wipe(json::Value& value) noexcept;
// Zeroes every byte of the text's capacity and empties it.
void wipe_text(std::string& text) noexcept;

}  // namespace quillmere::shell::bridge
