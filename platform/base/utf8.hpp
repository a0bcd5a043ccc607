// The one UTF-8 checker of the application (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF): received texts are validated and status messages decoded with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halven {

// The length of the well-formed sequence that starts at text[i] (1 to 4), its code point in `cp`;
// 0 when the bytes there are not well-formed UTF-8.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& cp);

bool is_valid_utf8(const std::uint8_t* data, std::size_t size);
bool is_valid_utf8(std::string_view text);

}  // namespace halven
