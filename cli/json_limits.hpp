#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/expected.hpp"

namespace halven::api_process {

// No record, export or routes file nests deeper than about eight levels; anything much deeper is
// damage or an attack on the parsers, which recurse once per level and would run out of stack.
inline constexpr size_t kMaxJsonDepth = 32;

// Scans `text` for arrays and objects nested deeper than `kMaxJsonDepth`, counting only the
// brackets outside strings, without recursing and without parsing. Fine when the depth is within
// the limit (the text may still be invalid JSON); otherwise the reason, to be shown.
halven::Expected<void, std::string> check_json_depth(std::string_view text);

}  // namespace halven::api_process
