#pragma once

#include <string>

#include "bridge/command_table.h"
#include "config.h"

namespace qv {

// grid_request: one request to the Grid payments API with the caller's Basic credentials.
// `default_base` stands in when the page sends no baseUrl; tests point it at a double.
void register_grid_commands(CommandTable& table,
                            std::string default_base = config::kGridApiBase);

}  // namespace qv
