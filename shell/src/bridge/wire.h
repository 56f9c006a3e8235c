// The two fix-ups between the page's numbers and the library's 64-bit
// integers.
//
//   json::Value args = ...;                                  // from the page
//   if (auto fixed = wire::arguments(args); !fixed) reject(fixed.error());
//   auto value = wire::value(reply_value);                   // for the page
//
// The page's numbers hold integers exactly only up to 2^53, so it sends a
// few 64-bit counts as decimal digit strings (the assigned pages of
// extension rules, the duplicate size of a query) and the shell turns them
// back into integers before the library sees them. In the other direction
// every non-negative integer of 2^53 or more in a reply becomes the string of
// its digits. Every other value passes unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quillmere::shell::bridge::wire {

template <class T>
using Result = quillmere::Result<T, std::string>;

// 2^53: the first integer the page's number type cannot hold exactly.
inline constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;

// A digit string becomes the unsigned 64-bit integer it denotes; any other
// string fails with "<label> must be a whole number"; a value that is not a
// string is left alone.
Result<void> unsigned_integer(json::Value& value, std::string_view label);

// The digit-string places of a request's arguments, in order; the first
// failure ends it. A place that does not exist is no error.
Result<void> arguments(json::Value& args);

// Non-negative integers of 2^53 or more become decimal strings, in place,
// through arrays and objects.
void exact(json::Value& value);

// The reply's value as the page receives it.
Result<json::Value> value(json::Value reply_value);

}  // namespace quillmere::shell::bridge::wire
