#include "commands/cloud_chat.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "commands/chat_messages.h"
#include "config.h"
#include "net/http_client.h"
#include "net/piece_gatherer.h"
#include "net/sse_lines.h"
#include "net/utf8.h"

namespace qv {
namespace {

// An error answer is read whole for its text; more than this is not worth holding.
constexpr std::size_t kMaxErrorBody = 1024 * 1024;

// The streams that the page named, so that cerebras_cancel can find them.
class StreamRegistry {
public:
    bool add(const std::string& id, std::shared_ptr<net::Cancellation> cancel) {
        std::lock_guard lock(mutex_);
        return streams_.emplace(id, std::move(cancel)).second;
    }
    void remove(const std::string& id, const std::shared_ptr<net::Cancellation>& cancel) {
        std::lock_guard lock(mutex_);
        if (auto found = streams_.find(id); found != streams_.end() && found->second == cancel) {
            streams_.erase(found);
        }
    }
    void cancel(const std::string& id) {
        std::lock_guard lock(mutex_);
        if (auto found = streams_.find(id); found != streams_.end()) found->second->cancel();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<net::Cancellation>> streams_;
};

constexpr const char* kMainWindow = "main";
constexpr const char* kNoWindowText = "no window";
// The page sends a request again over its own route only after this text: the service
// cannot have seen the first one.
constexpr const char* kNotSentPrefix = "Cerebras request not sent: ";

Result stream_chat(const json& args, CallContext& context, const CloudChatSettings& settings,
                   StreamRegistry& registry) {
    auto messages = chat_messages(args.at("messages"), "cerebras_stream");
    if (!messages) return std::unexpected(messages.error());
    const auto& model = args.at("model").get_ref<const std::string&>();
    const auto& api_key = args.at("apiKey").get_ref<const std::string&>();

    // The key travels encrypted, or stays on this computer; an address that would put it on
    // the network in the clear is refused before anything is sent. The text is not the
    // "not sent" one, so the page does not try the same address over its own route.
    const std::string url = chat_completions_url(args.at("endpoint"), settings.default_base);
    if (!net::may_carry_secret(url)) {
        return std::unexpected("Cerebras request refused: the API key is sent only over https, or over "
                               "plain http to this computer, and " + url + " is neither. Nothing was sent.");
    }

    // Sending such a key would cut the header short and could smuggle in others.
    if (!net::is_header_value(api_key)) {
        return std::unexpected(
            std::string(kNotSentPrefix) + "the API key contains a line break or another control "
            "character and cannot be sent");
    }

    net::StreamRequest request{
        .method = "POST",
        .url = url,
        .headers = {{"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}},
        .body = chat_request_body(*messages, model).dump(),
        .limits = settings.limits,
    };

    auto cancel = std::make_shared<net::Cancellation>();
    std::string stream_id;
    if (args.contains("streamId") && args.at("streamId").is_string()) {
        stream_id = args.at("streamId").get<std::string>();
        if (!registry.add(stream_id, cancel)) {
            return std::unexpected("A stream with the id " + stream_id + " is already running");
        }
    }
    struct Unregister {
        StreamRegistry& registry;
        const std::string& id;
        const std::shared_ptr<net::Cancellation>& cancel;
        ~Unregister() {
            if (!id.empty()) registry.remove(id, cancel);
        }
    } unregister{registry, stream_id, cancel};

    long status = 0;
    bool success_status = false;
    std::string error_body;
    std::string reader_error;
    bool window_checked = false;
    net::EventDataReader reader;
    net::PieceGatherer gatherer(settings.gather);
    const json id = stream_id.empty() ? json(nullptr) : json(stream_id);
    auto post = [&](std::optional<net::PieceGatherer::Batch> batch) {
        if (batch) context.events.emit("cerebras-chunk", chunk_event(id, std::move(*batch)));
    };
    // Answers false when the event ends the stream (the service reported an error in it).
    auto take = [&](std::string data) {
        if (auto message = stream_error_message(data)) {
            post(gatherer.flush());
            reader_error = "Cerebras stream error: " + *message;
            return false;
        }
        gatherer.add(std::move(data));
        return true;
    };
    const net::StreamHandlers handlers{
        .on_head = [&](long code) {
            status = code;
            success_status = code >= 200 && code <= 299;
        },
        .on_body = [&](std::string_view piece) {
            if (!success_status) {
                error_body.append(piece.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, error_body.size())));
                return true;
            }
            // The chunks go to the pages of the main window; without it nobody would see them.
            if (!window_checked) {
                window_checked = true;
                if (!context.events.window_open(kMainWindow)) {
                    reader_error = kNoWindowText;
                    return false;
                }
            }
            auto events = reader.feed(piece);
            if (!events) {
                post(gatherer.flush());
                reader_error = "Cerebras stream failed: " + events.error();
                return false;
            }
            for (auto& data : *events) {
                if (!take(std::move(data))) return false;
            }
            // What one read brought goes together: at once after a quiet spell, else at the
            // end of the current window.
            post(gatherer.due(net::PieceGatherer::Clock::now()));
            return true;
        },
        .on_tick = [&]() -> std::optional<net::PieceGatherer::Clock::time_point> {
            post(gatherer.due(net::PieceGatherer::Clock::now()));
            return gatherer.deadline();
        },
    };

    auto outcome = net::stream_request(request, handlers, cancel);
    if (!outcome) {
        // What was already read reaches the page before the failure does.
        post(gatherer.flush());
        switch (outcome.error().stage) {
            case net::StreamStage::NotSent:
                return std::unexpected(std::string(kNotSentPrefix) + outcome.error().text);
            case net::StreamStage::BeforeHead:
                return std::unexpected("Cerebras request failed: " + outcome.error().text);
            case net::StreamStage::Cancelled:
                return std::unexpected("Cancelled");
            case net::StreamStage::Stopped:
                return std::unexpected(reader_error);
            case net::StreamStage::Body:
                // An error answer whose body breaks off counts as one with an empty body.
                if (!success_status) return std::unexpected("Cerebras " + std::to_string(status) + ": ");
                return std::unexpected("Cerebras stream broke off: " + outcome.error().text);
        }
    }
    if (!success_status) {
        return std::unexpected("Cerebras " + std::to_string(status) + ": " + net::lossy_utf8(error_body));
    }
    if (!window_checked && !context.events.window_open(kMainWindow)) return std::unexpected(kNoWindowText);
    if (auto last = reader.finish()) {
        if (!take(std::move(*last))) return std::unexpected(reader_error);
    }
    post(gatherer.flush());
    context.events.emit("cerebras-done", "");
    return nullptr;
}

std::chrono::milliseconds setting_ms([[maybe_unused]] const char* name, std::chrono::milliseconds fallback) {
#ifdef QUENVIK_TEST_HOOKS
    if (const char* text = std::getenv(name)) {
        char* end = nullptr;
        const long long value = std::strtoll(text, &end, 10);
        if (end != text && *end == '\0' && value > 0) return std::chrono::milliseconds(value);
    }
#endif
    return fallback;
}

}  // namespace

CloudChatSettings cloud_chat_settings() {
    CloudChatSettings settings{.default_base = config::kCerebrasApiBase};
#ifdef QUENVIK_TEST_HOOKS
    if (const char* base = std::getenv("QUENVIK_CEREBRAS_BASE_URL"); base && *base) {
        settings.default_base = base;
    }
#endif
    settings.limits.connect = setting_ms("QUENVIK_STREAM_CONNECT_MS", settings.limits.connect);
    settings.limits.head = setting_ms("QUENVIK_STREAM_HEAD_MS", settings.limits.head);
    settings.limits.idle = setting_ms("QUENVIK_STREAM_IDLE_MS", settings.limits.idle);
    return settings;
}

json chat_request_body(const json& messages, const std::string& model) {
    json out = json::array();
    for (const auto& message : messages) {
        out.push_back(json{{"role", message.at("role")}, {"content", message.at("content")}});
    }
    return json{{"model", model}, {"messages", std::move(out)}, {"stream", true}, {"max_tokens", 2048}};
}

std::string chat_completions_url(const json& endpoint, const std::string& default_base) {
    return (endpoint.is_string() ? endpoint.get<std::string>() : default_base) + "/chat/completions";
}

std::string chunk_event(const json& stream_id, std::vector<std::string> data) {
    json event{{"streamId", stream_id}, {"data", json::array()}};
    auto& items = event["data"];
    for (auto& item : data) items.push_back(std::move(item));
    return event.dump();
}

std::optional<std::string> stream_error_message(std::string_view data) {
    // Most events are completion chunks; only one that names an error is worth parsing.
    if (data.find("\"error\"") == std::string_view::npos) return std::nullopt;
    const json parsed = json::parse(data, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("error")) return std::nullopt;
    const json& error = parsed["error"];
    if (error.is_string()) return error.get<std::string>();
    if (error.is_object() && error.contains("message") && error["message"].is_string() &&
        !error["message"].get_ref<const std::string&>().empty()) {
        return error["message"].get<std::string>();
    }
    if (error.is_null() || error == false) return std::nullopt;
    return error.dump();
}

void register_cloud_chat_commands(CommandTable& table, CloudChatSettings settings) {
    auto registry = std::make_shared<StreamRegistry>();
    table.add({
        .name = "cerebras_stream",
        .mode = Mode::Async,
        .args = {{"messages", ArgType::Array},
                 {"model", ArgType::Text},
                 {"apiKey", ArgType::Text},
                 {"endpoint", ArgType::Text, /*nullable=*/true},
                 {"streamId", ArgType::Text, /*nullable=*/true}},
        .body = [settings = std::move(settings), registry](const json& args, CallContext& context) -> Result {
            return stream_chat(args, context, settings, *registry);
        },
    });
    table.add({
        .name = "cerebras_cancel",
        .mode = Mode::Async,
        .args = {{"streamId", ArgType::Text}},
        .body = [registry](const json& args, CallContext&) -> Result {
            registry->cancel(args.at("streamId").get<std::string>());
            return nullptr;
        },
    });
}

}  // namespace qv
