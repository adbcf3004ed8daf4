// Streams a conversation from the cloud chat-completions service to the pages, the events
// of a few milliseconds gathered into one page message, and lets the page stop a stream it
// no longer wants.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_table.h"
#include "net/stream_request.h"

namespace qv {

struct CloudChatSettings {
    // Used when the page sends no endpoint.
    std::string default_base;
    net::StreamLimits limits{};
    // How long pieces that follow a posted one are gathered before they are posted together.
    std::chrono::milliseconds gather{12};
};

// The compiled-in settings; a test build may shorten the limits and move the default base
// through the environment.
CloudChatSettings cloud_chat_settings();

// The request body: exactly model, messages (role and content only), stream and max_tokens.
json chat_request_body(const json& messages, const std::string& model);

// The request address: the base and the path joined as given, a trailing "/" kept.
std::string chat_completions_url(const json& endpoint, const std::string& default_base);

// The payload of one "cerebras-chunk" event: the JSON text of {"streamId", "data"}, where
// data holds the data of each event-stream event in arrival order.
std::string chunk_event(const json& stream_id, std::vector<std::string> data);

// The message of an error that the service reports inside a stream, as an event whose data
// is an object with an `error` member (an object with a `message`, or a text).
std::optional<std::string> stream_error_message(std::string_view data);

// Registers cerebras_stream and cerebras_cancel.
void register_cloud_chat_commands(CommandTable& table, CloudChatSettings settings);

}  // namespace qv
