#include "commands/chat_messages.h"

namespace qv {

std::expected<json, std::string> chat_messages(const json& messages, const std::string& command) {
    json out = json::array();
    if (!messages.is_array()) {
        return std::unexpected("invalid args `messages` for command `" + command +
                               "`: expected an array");
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& message = messages[i];
        for (const char* key : {"role", "content"}) {
            if (!message.is_object() || !message.contains(key) || !message[key].is_string()) {
                return std::unexpected("invalid args `messages` for command `" + command +
                                       "`: message " + std::to_string(i) +
                                       " needs a string member " + key);
            }
        }
        out.push_back(json{{"role", message["role"]}, {"content", message["content"]}});
    }
    return out;
}

}  // namespace qv
