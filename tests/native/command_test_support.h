// Running a command in a test the way the bridge does: arguments decoded against the
// command's schema first, then the guarded body, with events going nowhere.
#pragma once

#include <string>
#include <string_view>

#include "bridge/command_table.h"

namespace qv::testing {

struct NoEvents : EventEmitter {
    void emit(std::string_view, json) override {}
};

// The same, with the events the command emits going to `events`.
inline Result call_command_with_events(const CommandTable& table, std::string_view name, const json& raw,
                                       EventEmitter& events) {
    const Command* command = table.find(name);
    if (command == nullptr) return std::unexpected("no command " + std::string(name));
    auto args = decode_arguments(*command, raw);
    if (!args) return std::unexpected(args.error());
    CallContext context{events};
    return run_guarded(*command, *args, context);
}

inline Result call_command(const CommandTable& table, std::string_view name, const json& raw) {
    NoEvents events;
    return call_command_with_events(table, name, raw, events);
}

}  // namespace qv::testing
