#include "node/node_commands.h"

#include <thread>

#include "node/proxy.h"

namespace qv::node {

void register_node_commands(CommandTable& table, std::shared_ptr<PhoenixState> state,
                            Supervisor supervisor) {
    // Asynchronous although it answers from the supervisor alone: starting the node can
    // take up to the whole start wait, and the window must keep repainting meanwhile.
    table.add({
        .name = "phoenixd_status",
        .mode = Mode::Async,
        .args = {},
        .body = [state, supervisor](const json&, CallContext&) -> Result {
            auto status = supervisor.ensure_running(*state);
            if (status) return status->to_json();
            // The page shows a node that is not up yet through the message, so a failure
            // is still an answer.
            return PhoenixStatus{false, "starting", status.error(), supervisor.base_url()}
                .to_json();
        },
    });
    table.add({
        .name = "phoenixd_request",
        .mode = Mode::Async,
        .args = {{"method", ArgType::Text},
                 {"path", ArgType::Text},
                 {"form", ArgType::Json, /*nullable=*/true}},
        .body = [state, supervisor, limits = proxy_limits_from_build()](const json& args, CallContext&) -> Result {
            return phoenixd_request(supervisor, *state, args.at("method").get<std::string>(),
                                    args.at("path").get<std::string>(), args.at("form"), limits);
        },
    });
}

void start_node_in_background(std::shared_ptr<PhoenixState> state, Supervisor supervisor) {
    std::thread([state = std::move(state), supervisor = std::move(supervisor)] {
        try {
            (void)supervisor.ensure_running(*state);
        } catch (...) {
            // Nothing is waiting for this start; a page that asks later gets its own answer.
        }
    }).detach();
}

}  // namespace qv::node
