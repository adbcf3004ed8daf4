/*
 * Turns the text a page posts into a typed message, or into an error text for the first thing
 * found wrong. A bridge text is split at its first newline into sender and JSON; the JSON is
 * measured for nesting, parsed without exceptions, and then read according to its kind by small
 * helpers that check a key before its value is moved into the result. Nothing is kept between
 * calls, so the order that matters lies within one call: measure, parse, then read.
 */
#include "bridge/page_message.h"

#include <array>
#include <utility>

namespace qv {

namespace {

// Counts bracket nesting outside strings, so a hostile text of a million '[' never reaches
// the recursive parts of the JSON library (destruction, dumping).
bool nesting_within(std::string_view text, int limit) {
    // With a limit of 2, [[1]] passes and [[[ fails at its third bracket without reading further.
    // An unmatched closer can take the depth below zero, but such text is not valid JSON and the
    // parse that follows refuses it.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash covers exactly one character. In "a\"[" the inner quote does not end the
            // string, so the bracket is not counted; in "\\" the second backslash is used up and
            // the next quote does end it.
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

std::expected<std::int64_t, std::string> read_id(const json& message) {
    auto it = message.find("id");
    if (it == message.end()) return std::unexpected(std::string("the message has no id"));
    // Page ids are whole numbers counted up from 1; anything else cannot be answered.
    if (it->is_number_unsigned()) {
        // The parser stores a whole number without a minus sign as unsigned, so ids normally
        // arrive here: 7 gives 7, while 1.0 is a floating value and ends at the error below.
        const auto value = it->get<std::uint64_t>();
        // Up to 2^53 (9007199254740992) a JavaScript number holds every whole number exactly. A
        // larger id falls through to the error at the end, because the page could not match it
        // reliably.
        if (value <= (std::uint64_t{1} << 53)) return static_cast<std::int64_t>(value);
    } else if (it->is_number_integer()) {
        const auto value = it->get<std::int64_t>();
        if (value >= 0) return value;
    }
    return std::unexpected(std::string("the message id is not a whole number"));
}

// An absent key, a null and a number all give the same error, which names the key. The content is
// not judged, so an empty text passes.
std::expected<std::string, std::string> read_text(const json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) {
        return std::unexpected("the message's " + std::string(key) + " is not a text");
    }
    return it->get<std::string>();
}

// A whole number of pixels, or the default when the page left the key out.
std::expected<int, std::string> read_pixels(const json& message, const char* key, int fallback) {
    auto it = message.find(key);
    // JSON.stringify leaves out keys whose value is undefined, so an option the page's caller
    // never set arrives as an absent key. A null is present and is refused.
    if (it == message.end()) return fallback;
    if (it->is_number_integer() || it->is_number_unsigned()) {
        // An unsigned value too large for the signed type turns negative here:
        // 18446744073709551615 becomes -1 and fails the range test. The upper bound also ensures
        // that the cast to int keeps the value.
        const auto value = it->get<std::int64_t>();
        if (value >= 0 && value <= 100000) return static_cast<int>(value);
    }
    return std::unexpected("the message's " + std::string(key) + " is not a whole number of pixels");
}

std::expected<PanelWindowSpec, std::string> read_panel(const json& message) {
    PanelWindowSpec spec;
    auto label = read_text(message, "label");
    if (!label) return std::unexpected(label.error());
    auto url = read_text(message, "url");
    if (!url) return std::unexpected(url.error());
    auto title = read_text(message, "title");
    if (!title) return std::unexpected(title.error());
    spec.label = std::move(*label);
    spec.url = std::move(*url);
    spec.title = std::move(*title);
    // The pointers lead into spec, so each field's default is still in place to serve as the
    // fallback when its key is read. If the page sends only a width of 500, the other three fields
    // keep their defaults.
    const std::pair<const char*, int*> sides[] = {{"width", &spec.width},
                                                  {"height", &spec.height},
                                                  {"minWidth", &spec.min_width},
                                                  {"minHeight", &spec.min_height}};
    for (const auto& [key, target] : sides) {
        auto value = read_pixels(message, key, *target);
        if (!value) return std::unexpected(value.error());
        *target = *value;
    }
    return spec;
}

// The names must equal the ones the bridge script passes to windowCall; a name missing here is
// answered as an unknown operation. Keep the array size equal to the number of rows, since a
// larger size would add rows with an empty name.
constexpr std::array<std::pair<std::string_view, WindowOp>, 14> kWindowOps{{
    {"setTitle", WindowOp::SetTitle},
    {"startDragging", WindowOp::StartDragging},
    {"innerSize", WindowOp::InnerSize},
    {"outerSize", WindowOp::OuterSize},
    {"innerPosition", WindowOp::InnerPosition},
    {"outerPosition", WindowOp::OuterPosition},
    {"isMaximized", WindowOp::IsMaximized},
    {"toggleMaximize", WindowOp::ToggleMaximize},
    {"scaleFactor", WindowOp::ScaleFactor},
    {"openPanel", WindowOp::OpenPanel},
    {"closePanel", WindowOp::ClosePanel},
    {"interceptClose", WindowOp::InterceptClose},
    {"destroy", WindowOp::Destroy},
    {"requestClose", WindowOp::RequestClose},
}};

}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
    if (!nesting_within(text, kMaxMessageDepth)) {
        return std::unexpected(std::string("the message is nested too deeply"));
    }
    json message = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // A failed parse yields a discarded value, which is not an object, so this one test covers
    // broken JSON as well as arrays, numbers and null.
    if (!message.is_object()) return std::unexpected(std::string("the message is not a JSON object"));
    auto kind = read_text(message, "kind");
    if (!kind) return std::unexpected(kind.error());

    if (*kind == "invoke") {
        auto id = read_id(message);
        if (!id) return std::unexpected(id.error());
        auto command = read_text(message, "cmd");
        if (!command) return std::unexpected(command.error());
        // A call without arguments is a call with an empty object, as the page sends it.
        auto args = message.find("args");
        // The value is moved out of the parsed message, which is not read again. Only an absent
        // key becomes an empty object; a null or an array is kept as it came.
        return InvokeMessage{*id, std::move(*command),
                             args == message.end() ? json::object() : std::move(*args)};
    }
    if (*kind == "emit") {
        auto event = read_text(message, "event");
        if (!event) return std::unexpected(event.error());
        auto payload = message.find("payload");
        // An emit has no id, so there is nothing to answer. An absent payload becomes a JSON null.
        return EmitMessage{std::move(*event), payload == message.end() ? json() : std::move(*payload)};
    }
    if (*kind == "window") {
        auto id = read_id(message);
        if (!id) return std::unexpected(id.error());
        auto op_name = read_text(message, "op");
        if (!op_name) return std::unexpected(op_name.error());
        for (const auto& [name, op] : kWindowOps) {
            if (name != *op_name) continue;
            // Fields the operation does not use keep their defaults, and surplus keys are ignored:
            // a title sent with destroy is never read.
            WindowMessage window{*id, op, {}, {}, {}};
            if (op == WindowOp::SetTitle) {
                auto title = read_text(message, "title");
                if (!title) return std::unexpected(title.error());
                window.title = std::move(*title);
            } else if (op == WindowOp::ClosePanel || op == WindowOp::RequestClose) {
                auto label = read_text(message, "label");
                if (!label) return std::unexpected(label.error());
                window.label = std::move(*label);
            } else if (op == WindowOp::OpenPanel) {
                auto panel = read_panel(message);
                if (!panel) return std::unexpected(panel.error());
                window.panel = std::move(*panel);
            }
            return window;
        }
        return std::unexpected("unknown window operation " + *op_name);
    }
    if (*kind == "ready") return ReadyMessage{};
    return std::unexpected("unknown message kind " + *kind);
}

std::expected<BridgeMessage, std::string> parse_bridge_message(std::string_view text) {
    // Only the first newline splits, so the JSON may contain line breaks of its own. If the sender
    // is S, the newline is at 1 and the JSON starts at 2. When nothing follows the newline, the
    // empty rest fails to parse.
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
        return std::unexpected(std::string("the message names no sending page"));
    }
    auto message = parse_page_message(text.substr(newline + 1));
    if (!message) return std::unexpected(message.error());
    return BridgeMessage{std::string(text.substr(0, newline)), std::move(*message)};
}

}  // namespace qv
