// Streams a conversation from the cloud chat-completions service to the pages, one event
// per data line, and lets the page stop a stream it no longer wants.
#pragma once

#include <chrono>
#include <string>

#include "bridge/command_table.h"
#include "net/stream_request.h"

namespace qv {

struct CloudChatSettings {
    // Used when the page sends no endpoint.
    std::string default_base;
    net::StreamLimits limits{};
};

// The compiled-in settings; a test build may shorten the limits and move the default base
// through the environment.
CloudChatSettings cloud_chat_settings();

// The request body: exactly model, messages (role and content only), stream and max_tokens.
json chat_request_body(const json& messages, const std::string& model);

// The request address: the base and the path joined as given, a trailing "/" kept.
std::string chat_completions_url(const json& endpoint, const std::string& default_base);

// Registers cerebras_stream and cerebras_cancel.
void register_cloud_chat_commands(CommandTable& table, CloudChatSettings settings);

}  // namespace qv
