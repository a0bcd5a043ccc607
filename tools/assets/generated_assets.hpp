// The compiled-in web assets, generated at build time from the front-end output folder (or,
// until the web interface is built, from the placeholder page beside this file).
#pragma once

#include "platform/shell/asset_table.hpp"

namespace halven::generated {

shell::AssetTable build_asset_table();

}  // namespace halven::generated
