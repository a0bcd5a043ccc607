#pragma once

#include <string>
#include <string_view>

namespace halven::api_process {

// `text` as valid UTF-8: each ill-formed sequence (its longest start that could still have become
// a character) is replaced by one U+FFFD. A protobuf string must be UTF-8, and one message with a
// stray byte makes the whole reply unreadable, so every text from outside (a gateway's answer, a
// system error, a peer's address, a file's content) passes here on its way into a message.
std::string valid_utf8(std::string_view text);

}  // namespace halven::api_process
