#include "commands/grid.h"

#include "net/http_client.h"
#include "os/crypto.h"

namespace qv {

namespace {

Result grid_request(const json& args, const std::string& default_base) {
    const auto& method = args.at("method").get_ref<const std::string&>();
    const auto& path = args.at("path").get_ref<const std::string&>();
    const json& body = args.at("body");
    const json& base = args.at("baseUrl");

    // The path is appended as given: the caller chooses whether a "/" separates the two.
    const std::string url =
        (base.is_null() ? default_base : base.get_ref<const std::string&>()) + path;
    const std::string credentials =
        args.at("clientId").get_ref<const std::string&>() + ":" +
        args.at("clientSecret").get_ref<const std::string&>();

    if (!net::is_http_token(method)) return std::unexpected("Invalid method");
    // Each request carries a fresh identifier, which the API uses to recognise retries.
    auto request_id = os::uuid_v4();
    if (!request_id) return std::unexpected(request_id.error());

    // A body the caller gives goes out with every method, GET included. The
    // Authorization header is written here rather than left to the client so the three
    // headers go out in this order.
    const net::HttpRequest request{
        .method = method,
        .url = url,
        .headers = {{"Authorization", "Basic " + os::base64(os::bytes_of(credentials))},
                    {"Content-Type", "application/json"},
                    {"Request-Id", *request_id}},
        .body = body.is_null() ? std::nullopt : std::optional<std::string>(body.dump()),
        .timeout_ms = net::kRequestLimitMs,
    };
    auto response = net::perform(request);
    if (!response) return std::unexpected(response.error());

    // An empty or unreadable answer counts as an empty object, also on success.
    json value = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) value = json::object();
    if (response->status < 400) return value;
    if (value.is_object()) {
        for (const char* key : {"message", "reason"}) {
            if (auto found = value.find(key); found != value.end() && found->is_string()) {
                return std::unexpected(found->get<std::string>());
            }
        }
    }
    return std::unexpected("Grid API error");
}

}  // namespace

void register_grid_commands(CommandTable& table, std::string default_base) {
    table.add({
        .name = "grid_request",
        .mode = Mode::Async,
        .args = {{"method", ArgType::Text},
                 {"path", ArgType::Text},
                 {"body", ArgType::Json, /*nullable=*/true},
                 {"clientId", ArgType::Text},
                 {"clientSecret", ArgType::Text},
                 {"baseUrl", ArgType::Text, /*nullable=*/true}},
        .body = [base = std::move(default_base)](const json& args, CallContext&) -> Result {
            return grid_request(args, base);
        },
    });
}

}  // namespace qv
