// The compiled-in web assets, generated at build time by tools/assets from the front-end output
// folder (or, until the web interface is built, from the placeholder page beside the generator).
#pragma once

#include "platform/shell/asset_table.hpp"

namespace halven::generated {

shell::AssetTable build_asset_table();

}  // namespace halven::generated
