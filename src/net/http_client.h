// A small HTTP client over libcurl. Every call builds and frees its own easy handle, so
// calls share no connection, cookie or setting and may run on any thread at once.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::net {

struct HttpRequest {
    // Sent as given; "GET" sends no body even when `body` is set.
    std::string method{};
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    // Limit on the whole exchange, from connecting to the last byte of the body.
    long timeout_ms = 30000;
    // User name and password for HTTP Basic authorisation.
    std::optional<std::pair<std::string, std::string>> basic_auth{};
};

struct HttpResponse {
    long status = 0;
    // Empty when the body was handed to a streaming callback instead.
    std::string body{};
    std::string content_type{};
};

// Sends the request and waits for the whole answer. Any status is a response; only a
// transport failure (refused connection, time-out, broken reply, bad URL) is an error, and
// its text is the transport's own description.
std::expected<HttpResponse, std::string> perform(const HttpRequest& request);

// Like perform, but hands the body to `on_data` piece by piece as it arrives instead of
// collecting it. When `on_data` returns false the transfer stops and the response so far
// is returned as a success: stopping early is the caller's choice, not a failure.
std::expected<HttpResponse, std::string> perform_streaming(
    const HttpRequest& request, const std::function<bool(std::string_view)>& on_data);

// True for an RFC 9110 token, the only shape a method or header name may take; anything
// else could rewrite the request line or add headers.
bool is_http_token(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte is percent-encoded; pairs are joined by "&", name and value by "=".
std::string url_encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace qv::net
