// Strict transfer decodings of message bodies: base64 (RFC 4648, standard
// alphabet) and quoted-printable (RFC 2045).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::codec {

// Base64 after removing the ASCII white space bytes TAB, LF, FF, CR and
// space. The rest must be whole quanta of four characters, "=" only as the
// canonical padding of the last one, and no set bits beyond the data.
// Fails with a short description of the fault.
Result<std::string, std::string_view> base64_decode(std::string_view text);

// Quoted-printable: "=XX" (hex digits of either case) is one byte, "=" at
// the end of a line joins it to the next (soft line break), trailing spaces
// and tabs of a line are dropped, line ends (CR LF or LF) are kept as they
// stand; any other "=" fails.
Result<std::string, std::string_view> quoted_printable_decode(std::string_view text);

// Base64 with the standard alphabet and "=" padding, without line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace quillmere::codec
