// A small HTTP client over libcurl. Every call has its own settings and shares no cookie
// or setting with another; calls may run on any thread at once. A caller that talks to
// one peer often may hand in a ConnectionPool so its calls reuse open connections.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::net {

// The limit on the whole of one request (connect, send, answer) of every HTTP-calling
// command, unless a command states its own.
inline constexpr long kRequestLimitMs = 30000;

class ConnectionPool;

struct HttpRequest {
    // Sent as given.
    std::string method{};
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    // Sent with any method, "GET" and "HEAD" included, when present; nothing means the
    // request carries no body and no Content-Length.
    std::optional<std::string> body{};
    // Limit on the whole exchange, from connecting to the last byte of the body.
    long timeout_ms = kRequestLimitMs;
    // User name and password for HTTP Basic authorisation.
    std::optional<std::pair<std::string, std::string>> basic_auth{};
    // Open connections to reuse, and to leave open for the next call; nothing means this
    // call opens and closes its own. Borrowed: it must outlive the call.
    ConnectionPool* pool = nullptr;
};

struct HttpResponse {
    long status = 0;
    // Empty when the body was handed to a streaming callback instead.
    std::string body{};
    std::string content_type{};
};

// Why a request got no answer. `nothing_sent` is true when no connection could be made,
// so not a byte of the request reached the peer and sending it again is safe.
struct HttpFailure {
    std::string text;
    bool nothing_sent = false;
    // The time limit ran out before the whole answer had come.
    bool timed_out = false;
};

// Sends the request and waits for the whole answer. Any status is a response; only a
// transport failure (refused connection, time-out, broken reply, bad URL) is an error, and
// its text is the transport's own description.
std::expected<HttpResponse, std::string> perform(const HttpRequest& request);

// Like perform, but also tells whether a failed request was sent at all.
std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request);

// Like perform, but hands the body to `on_data` piece by piece as it arrives instead of
// collecting it. When `on_data` returns false the transfer stops and the response so far
// is returned as a success: stopping early is the caller's choice, not a failure.
std::expected<HttpResponse, std::string> perform_streaming(
    const HttpRequest& request, const std::function<bool(std::string_view)>& on_data);

// True for an RFC 9110 token, the only shape a method or header name may take; anything
// else could rewrite the request line or add headers.
bool is_http_token(std::string_view text);

// True for a host name or address that never leaves this computer: "localhost" and its
// subdomains, 127.0.0.0/8, ::1 (with or without brackets) and IPv4-mapped loopback.
bool is_loopback(std::string_view host);

// True when the URL's host is a loopback one (see is_loopback); false for anything that
// does not parse as a URL.
bool is_loopback_url(const std::string& url);

// Whether a request to `url` may carry a secret such as an API key: https to any host, or
// plain http to a loopback host (see is_loopback). Anything else, including an address
// that does not parse, would put the secret on the network readable by anyone on the way.
bool may_carry_secret(const std::string& url);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte is percent-encoded; pairs are joined by "&", name and value by "=".
std::string url_encode_form(const std::vector<std::pair<std::string, std::string>>& fields);

// A few idle libcurl handles with the connections they keep open. A call takes one (or
// makes a new one), resets its settings, and gives it back afterwards, so concurrent
// calls never share a handle while consecutive calls reuse the open connection.
class ConnectionPool {
public:
    explicit ConnectionPool(std::size_t keep = 4);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Implementation details of the client; a handle is a libcurl easy handle.
    void* take();
    void give_back(void* handle);

private:
    std::mutex mutex_;
    std::vector<void*> idle_;
    std::size_t keep_;
};

}  // namespace qv::net
