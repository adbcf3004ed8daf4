#include "bridge/window_operation.h"

#include "bridge/panel_window.h"

namespace qv {

std::expected<void, std::string> check_window_operation(WindowOp op, std::string_view window_label,
                                                        std::string_view target_label, bool automation) {
    switch (op) {
        case WindowOp::ClosePanel:
            if (!is_panel_label(target_label)) {
                return std::unexpected("Only panel windows can be closed this way, not " + std::string(target_label));
            }
            return {};
        case WindowOp::InterceptClose:
            if (!is_panel_label(window_label)) {
                return std::unexpected(std::string("Only panel windows hand their close requests to the page"));
            }
            return {};
        case WindowOp::Destroy:
            if (!is_panel_label(window_label)) {
                return std::unexpected(std::string("Only panel windows can destroy themselves"));
            }
            return {};
        case WindowOp::RequestClose:
            if (!automation) {
                return std::unexpected(std::string("Close requests can be simulated only under automation"));
            }
            return {};
        default:
            return {};
    }
}

}  // namespace qv
