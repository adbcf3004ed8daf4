// Runs a conversation through the on-device model helper, and reports whether this
// computer can run it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_table.h"

namespace qv {

// One line per message, "role: content", joined by single line feeds.
std::string build_prompt(const json& messages);

// The answer in the helper's output: the text after the last "\nRESULT:" record, trimmed,
// or the whole trimmed output when there is no such record.
std::string extract_answer(std::string_view output);

// Where the helper is: beside the running executable when it is there, otherwise the
// development build folder relative to the working directory (not checked).
std::filesystem::path locate_helper(const std::optional<std::filesystem::path>& executable);

// The relative path used when the helper is not beside the executable.
inline constexpr const char* kDevelopmentHelperPath = "../build/quenvik-ai";

void register_on_device_commands(CommandTable& table);

}  // namespace qv
