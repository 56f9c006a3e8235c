// Random (version 4) UUIDs in their 36-character lower-case hyphenated form.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::uuid {

// A new random version-4 UUID from getrandom, e.g.
// "3f2b8c1e-9a4d-4e7f-b1c2-0d9e8f7a6b5c". Cannot fail: a system without a
// working random source ends the process.
std::string v4();
// The same in upper case.
std::string v4_upper();

// True for any UUID in 8-4-4-4-12 hyphenated hex form, either case.
bool is_valid(std::string_view text);
// True for a version-4, RFC 4122 variant UUID in lower-case hyphenated form.
bool is_v4_lower(std::string_view text);

}  // namespace quillmere::uuid
