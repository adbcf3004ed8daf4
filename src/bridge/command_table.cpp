#include "bridge/command_table.h"

#include <stdexcept>

namespace qv {

void CommandTable::add(Command command) {
    if (find(command.name) != nullptr) {
        throw std::logic_error("command registered twice: " + command.name);
    }
    commands_.push_back(std::make_unique<Command>(std::move(command)));
}

const Command* CommandTable::find(std::string_view name) const {
    for (const auto& command : commands_) {
        if (command->name == name) return command.get();
    }
    return nullptr;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& command : commands_) out.push_back(command->name);
    return out;
}

namespace {

const char* type_name(ArgType type) {
    switch (type) {
        case ArgType::Text: return "a string";
        case ArgType::Boolean: return "a boolean";
        case ArgType::Number: return "a number";
        case ArgType::Array: return "an array";
        case ArgType::Object: return "an object";
        case ArgType::Json: return "a JSON value";
    }
    return "a value";
}

bool has_type(const json& value, ArgType type) {
    switch (type) {
        case ArgType::Text: return value.is_string();
        case ArgType::Boolean: return value.is_boolean();
        case ArgType::Number: return value.is_number();
        case ArgType::Array: return value.is_array();
        case ArgType::Object: return value.is_object();
        case ArgType::Json: return true;
    }
    return false;
}

}  // namespace

std::expected<json, std::string> decode_arguments(const Command& command, const json& raw) {
    if (!raw.is_null() && !raw.is_object()) {
        return std::unexpected("invalid args for command " + command.name +
                               ": arguments must be a JSON object");
    }
    json decoded = json::object();
    for (const auto& spec : command.args) {
        const bool present = raw.is_object() && raw.contains(spec.key);
        if (!present || raw.at(spec.key).is_null()) {
            // A plain JSON argument accepts null itself, but a missing key is still missing.
            if (spec.nullable || (present && spec.type == ArgType::Json)) {
                decoded[spec.key] = nullptr;
                continue;
            }
            if (!present) {
                return std::unexpected("invalid args `" + spec.key + "` for command `" +
                                       command.name + "`: command " + command.name +
                                       " missing required key " + spec.key);
            }
        }
        const json& value = raw.at(spec.key);
        if (!has_type(value, spec.type)) {
            return std::unexpected("invalid args `" + spec.key + "` for command `" +
                                   command.name + "`: expected " + type_name(spec.type) +
                                   ", got " + std::string(value.type_name()));
        }
        decoded[spec.key] = value;
    }
    return decoded;
}

std::string unknown_command_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

Result run_guarded(const Command& command, const json& args, CallContext& context) {
    try {
        return command.body(args, context);
    } catch (const std::exception& error) {
        return std::unexpected(command.name + " failed: " + error.what());
    } catch (...) {
        return std::unexpected(command.name + " failed");
    }
}

}  // namespace qv
