#include "commands/automation.h"

#include <cstdlib>
#include <regex>

namespace qv {

void register_automation_commands(CommandTable& table, CallTimings& timings) {
    table.add({
        .name = "automation_call_timings",
        .mode = Mode::Sync,
        .args = {},
        // Two lists in microseconds, one entry per call: when it arrived, and how long the
        // program took to answer it.
        .body = [&timings](const json&, CallContext&) -> Result {
            json arrived = json::array(), spent = json::array();
            for (const auto& stamp : timings.take()) {
                arrived.push_back(stamp.arrived_micros);
                spent.push_back(stamp.spent_micros);
            }
            return json{{"arrived", std::move(arrived)}, {"spent", std::move(spent)}};
        },
    });
    table.add({
        .name = "automation_echo",
        .mode = Mode::Sync,
        .args = {{"value", ArgType::Json, true}, {"fail", ArgType::Text, true}},
        .body = [](const json& args, CallContext&) -> Result {
            if (args["fail"].is_string()) return std::unexpected(args["fail"].get<std::string>());
            return args["value"];
        },
    });
    table.add({
        .name = "automation_emit",
        .mode = Mode::Async,
        .args = {{"event", ArgType::Text}, {"count", ArgType::Number}},
        .body = [](const json& args, CallContext& context) -> Result {
            const auto count = args["count"].get<long long>();
            if (count < 0 || count > 1'000'000) return std::unexpected("count out of range");
            for (long long i = 0; i < count; ++i) context.events.emit(args["event"].get<std::string>(), i);
            return json(count);
        },
    });
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    // The Ark double a test names in QUENVIK_TEST_ARK_SERVER, for the wallet bridge to use
    // instead of the operator's servers. Only a loopback origin is handed out; the page's
    // policy allows the same origin (see assets/policy.h).
    table.add({
        .name = "automation_ark_server",
        .mode = Mode::Sync,
        .args = {},
        .body = [](const json&, CallContext&) -> Result {
            static const std::regex origin(R"(http://(127\.0\.0\.1|localhost):[0-9]{1,5})");
            const char* value = std::getenv("QUENVIK_TEST_ARK_SERVER");
            if (value == nullptr || !std::regex_match(value, origin)) return json(nullptr);
            return json(value);
        },
    });
#endif
}

}  // namespace qv
