#include "commands/automation.h"

namespace qv {

void register_automation_commands(CommandTable& table, CallTimings& timings) {
    table.add({
        .name = "automation_call_timings",
        .mode = Mode::Sync,
        .args = {},
        .body = [&timings](const json&, CallContext&) -> Result { return json(timings.take()); },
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
}

}  // namespace qv
