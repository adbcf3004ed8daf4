// Written by the build's asset packer.
#pragma once

#include <vector>

#include "assets/asset_table.h"

namespace qv::assets {
const std::vector<Asset>& generated_assets();
}
