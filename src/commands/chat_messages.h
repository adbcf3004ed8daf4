// The chat message record shared by the AI commands: {role, content}, both strings.
#pragma once

#include <expected>
#include <string>

#include "bridge/command_table.h"

namespace qv {

// The conversation re-encoded with `role` and `content` only, in order, or the argument
// error the bridge gives when an element lacks either string member.
std::expected<json, std::string> chat_messages(const json& messages, const std::string& command);

}  // namespace qv
