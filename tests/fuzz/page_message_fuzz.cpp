// Feeds arbitrary text to the reader of page messages, as a foreign or broken page could
// post it: every input must give a message or an error, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/page_message.h"
#include "bridge/panel_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = qv::parse_bridge_message(text);
    if (parsed) {
        // Whatever was read must be usable the way the shell uses it.
        if (auto* invoke = std::get_if<qv::InvokeMessage>(&parsed->message)) {
            (void)invoke->args.dump(-1, ' ', false, qv::json::error_handler_t::replace);
        } else if (auto* emit = std::get_if<qv::EmitMessage>(&parsed->message)) {
            (void)emit->payload.dump(-1, ' ', false, qv::json::error_handler_t::replace);
        } else if (auto* window = std::get_if<qv::WindowMessage>(&parsed->message)) {
            // A panel request goes through the same check the shell makes before it opens one.
            if (window->op == qv::WindowOp::OpenPanel) {
                (void)qv::check_panel_window(window->panel, true, [](std::string_view) { return true; });
            }
            (void)qv::is_panel_label(window->label);
        }
    }
    (void)qv::parse_page_message(text);
    return 0;
}
