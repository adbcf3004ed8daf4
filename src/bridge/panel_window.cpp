#include "bridge/panel_window.h"

#include <cctype>

#include "bridge/page_script.h"
#include "config.h"

namespace qv {

namespace {

constexpr std::string_view kPanelPrefix = "panel-";
constexpr std::size_t kMaxCardIdLength = 64;
constexpr std::size_t kMaxTitleLength = 200;
// Bounds that keep a page from asking for a window no screen can show.
constexpr int kSmallestSide = 200;
constexpr int kLargestSide = 10000;

bool side_in_range(int value) { return value >= kSmallestSide && value <= kLargestSide; }

}  // namespace

bool is_panel_label(std::string_view label) {
    if (!label.starts_with(kPanelPrefix)) return false;
    const std::string_view id = label.substr(kPanelPrefix.size());
    if (id.empty() || id.size() > kMaxCardIdLength) return false;
    for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

std::expected<PanelWindowSpec, std::string> check_panel_window(
    PanelWindowSpec spec, bool allow_dev_server, const std::function<bool(std::string_view)>& page_exists) {
    if (!is_panel_label(spec.label)) {
        return std::unexpected(std::string(
            "A panel window needs a label of the form panel-<card id> (letters, digits, - and _)"));
    }
    if (!is_trusted_page(spec.url, allow_dev_server)) {
        return std::unexpected("Refused to open " + spec.url +
                               " in a program window: only the program's own pages open there");
    }
    const std::string own_pages = std::string(config::kAppOrigin) + "/";
    if (spec.url.starts_with(own_pages) && !(page_exists && page_exists(spec.url))) {
        return std::unexpected("The program has no page " + spec.url);
    }
    if (spec.title.size() > kMaxTitleLength) {
        return std::unexpected(std::string("The panel window's title is too long"));
    }
    for (int side : {spec.width, spec.height, spec.min_width, spec.min_height}) {
        if (!side_in_range(side)) {
            return std::unexpected("Panel window sizes must lie between " + std::to_string(kSmallestSide) +
                                   " and " + std::to_string(kLargestSide) + " pixels");
        }
    }
    if (spec.width < spec.min_width) spec.width = spec.min_width;
    if (spec.height < spec.min_height) spec.height = spec.min_height;
    return spec;
}

CloseAction decide_close_request(const CloseRequestState& state, std::chrono::steady_clock::time_point now) {
    if (!state.page_intercepts || !state.page_ready) return CloseAction::Close;
    if (state.asked_at && now - *state.asked_at >= kCloseAnswerLimit) return CloseAction::Close;
    return CloseAction::AskPage;
}

}  // namespace qv
