// Puts the bytes of an export at the path that the user chose for it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/expected.hpp"

namespace halven::api {

// The file that `chosen` names (through any links) is replaced by a new owner-only file, or
// rewritten in place where it cannot be replaced. Anything there but a regular file is left
// alone, and so is another user's file. A link that another user made in a folder that others may
// write is not followed. The error is the text the page shows.
Expected<void, std::string> write_export_file(const std::string& chosen, const std::vector<std::uint8_t>& data);

}  // namespace halven::api
