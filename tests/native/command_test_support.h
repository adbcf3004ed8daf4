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

inline Result call_command(const CommandTable& table, std::string_view name, const json& raw) {
    const Command* command = table.find(name);
    if (command == nullptr) return std::unexpected("no command " + std::string(name));
    auto args = decode_arguments(*command, raw);
    if (!args) return std::unexpected(args.error());
    NoEvents events;
    CallContext context{events};
    return run_guarded(*command, *args, context);
}

}  // namespace qv::testing
