// The node's bridge commands and its start at program launch.
#pragma once

#include <memory>

#include "bridge/command_table.h"
#include "node/supervisor.h"

namespace qv::node {

// Registers phoenixd_status and phoenixd_request, both bound to `state`. `supervisor`
// exists so tests can point the commands at another address and folder.
void register_node_commands(CommandTable& table, std::shared_ptr<PhoenixState> state,
                            Supervisor supervisor = Supervisor());

// Runs ensure_running once on a background thread of its own, so the node is usually up
// by the time the page asks. The outcome is dropped: the page asks again anyway.
void start_node_in_background(std::shared_ptr<PhoenixState> state,
                              Supervisor supervisor = Supervisor());

}  // namespace qv::node
