// The one text form of a gRPC status in error texts and log lines:
//   code: '<description>'[, message: "<escaped message>"][, source: <underlying error>]
#pragma once

#include <string>
#include <string_view>

#include "platform/base/status.hpp"

namespace halven {

// "The operation completed successfully" for OK, ... ; "Unknown error" for a number outside 0..16.
std::string_view code_description(StatusCode code);

// The message in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_message(std::string_view message);

std::string status_text(const Status& status);

}  // namespace halven
