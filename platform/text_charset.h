// Text in the charsets mail declares (RFC 2046 charset names: iso-8859-2,
// windows-1250, utf-16 and the rest the system's converter knows) as UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vel::platform {

// `bytes` read in `charset` and written as UTF-8. UTF-16 and UTF-32 without
// a byte order mark are read big-endian (RFC 2781). None when the charset is
// not known here or the bytes are not text in it: nothing is guessed,
// dropped or replaced.
std::optional<std::vector<uint8_t>> TextToUtf8(std::span<const uint8_t> bytes, std::string_view charset);

}  // namespace vel::platform
