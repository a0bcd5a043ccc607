// Percent-decoding shared by the gRPC status message and the page's asset paths.
#pragma once

#include <string>
#include <string_view>

namespace halven {

// "%41" -> "A"; a '%' not followed by two hex digits stays as it is, so decoding never fails.
std::string percent_decode(std::string_view text);

}  // namespace halven
