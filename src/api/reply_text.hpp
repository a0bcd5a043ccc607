// The `list` reply written straight as the compact JSON text that the bridge sends.
//
// A list of full records is the largest reply the page asks for; building it as a JSON value
// first (one value per certificate byte) and then dumping it costs several times the call itself.
// This writes the same text, byte for byte, as dumping records_to_json: members of every object in
// ascending byte order of their keys, absent values as null, bytes as arrays of numbers.
#pragma once

#include <optional>
#include <string>

#include "platform/base/expected.hpp"
#include "proto/types.hpp"

namespace halven::api {

// The text, or the JSON writer's error (a timestamp without a text); nullopt when a text field is
// not UTF-8, which the dumping path reports in its own words.
std::optional<Expected<std::string, std::string>> records_reply_text(const cli::Records& records);

}  // namespace halven::api
