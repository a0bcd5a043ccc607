// The one UTF-8 checker of the tree (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF): received texts are validated, status messages decoded and outside texts made valid
// with it, in the application and in halven-cli alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halven {

// What starts at one byte of a text: a well-formed character (1 to 4 bytes, with its code point),
// or the maximal ill-formed subpart there (1 to 3 bytes: the longest start of a sequence that
// could still have become a character, or the one byte that never starts one).
struct Utf8Step {
    std::size_t length;
    std::uint32_t code_point;  // 0 when not well-formed
    bool well_formed;
};

// The step at text[i]; i must be below text.size().
Utf8Step utf8_step(std::string_view text, std::size_t i);

bool is_valid_utf8(const std::uint8_t* data, std::size_t size);
bool is_valid_utf8(std::string_view text);

// `text` as valid UTF-8: each maximal ill-formed subpart is replaced by one U+FFFD, everything
// else (control characters and NUL included) is kept as it is.
std::string to_valid_utf8(std::string_view text);
std::string to_valid_utf8(const std::uint8_t* data, std::size_t size);

}  // namespace halven
