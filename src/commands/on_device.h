// Runs a conversation through the on-device model helper, and reports whether this
// computer can run it.
#pragma once

#include <filesystem>
#include <functional>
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

// The helper beside the running executable, when it is there; nothing otherwise, and
// nothing when the executable's absolute path is unknown. The helper receives the whole
// conversation, so no other place is tried: a path relative to the working directory
// would run whatever file happens to sit there.
std::optional<std::filesystem::path> locate_helper(const std::optional<std::filesystem::path>& executable);

// Where the running program's executable is; asked again on every call.
using ExecutableLocator = std::function<std::optional<std::filesystem::path>()>;

// `pcc_generate`, `pcc_cancel`, `local_models` and `check_pcc_availability`.
//
// `pcc_generate` with a `streamId` runs the helper in its framed mode and passes each piece
// of new text to the page as it comes, in "pcc-chunk" events whose payload is the JSON text
// {"streamId", "text"}; it still answers the whole reply at the end. `pcc_cancel` with the
// same id kills that helper, and the call then fails with "Cancelled". Without a
// `streamId` the answer comes in one piece at the end. `model` names the local model.
// `local_models` asks the helper which models its local model server offers:
// {"base", "models"}, or the reason no server answered.
//
// The helper is looked for beside the path
// `executable` answers, which is this program's own executable unless a test says
// otherwise. The prompt goes to the helper on its standard input, never on its command
// line, where any user of the computer could read it.
void register_on_device_commands(CommandTable& table, ExecutableLocator executable);
void register_on_device_commands(CommandTable& table);

}  // namespace qv
