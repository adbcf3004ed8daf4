#include "node/proxy.h"

#include <cstdlib>

#include "net/http_client.h"
#include "net/utf8.h"
#include "node/page_requests.h"
#include "os/test_hooks.h"

namespace qv::node {
namespace {

constexpr const char* kNoPasswordText =
    "phoenixd http-password not found in ~/.phoenix/phoenix.conf";

// Whole seconds, rounded up, so a limit is never said to be shorter than it was.
std::string seconds_text(long limit_ms) {
    const long seconds = (limit_ms + 999) / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

ProxyLimits proxy_limits_from_build() {
    ProxyLimits limits;
    if (const auto limit = os::test_hook_ms("QUENVIK_TEST_NODE_PAYMENT_LIMIT_MS")) limits.payment_ms = limit->count();
    return limits;
}

std::string payment_timeout_text(long limit_ms) {
    return "The node has not finished this payment after " + seconds_text(limit_ms) +
           ". It may still go through: look at the payment list before you pay again.";
}

std::string answer_timeout_text(long limit_ms) {
    return "The node did not answer within " + seconds_text(limit_ms) + ".";
}

std::string normalise_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    return "/" + path;
}

std::vector<std::pair<std::string, std::string>> form_fields(const json& form) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (!form.is_object()) return fields;
    for (const auto& [name, value] : form.items()) {
        if (value.is_null()) continue;
        std::string text;
        if (value.is_string()) {
            text = value.get<std::string>();
        } else {
            text = value.dump(-1, ' ', false, json::error_handler_t::replace);
            const auto first = text.find_first_not_of('"');
            const auto last = text.find_last_not_of('"');
            text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        }
        if (text.empty()) continue;
        fields.emplace_back(name, std::move(text));
    }
    return fields;
}

std::string status_line_text(long status) {
    const char* reason = "<unknown status code>";
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: break;
    }
    return std::to_string(status) + " " + reason;
}

Result phoenixd_request(const Supervisor& supervisor, PhoenixState& state,
                        const std::string& method, const std::string& path, const json& form,
                        const ProxyLimits& limits) {
    if (!net::is_http_token(method)) return std::unexpected("invalid HTTP method");
    // Refused before the node is even looked for: nothing is started and nothing is sent.
    auto known = check_page_request(method, path);
    if (!known) return std::unexpected(known.error());
    const bool payment = (*known)->wait == Wait::Payment;
    const long limit_ms = payment ? limits.payment_ms : limits.answer_ms;

    // The password reaches only a listener found to be this user's node, checked anew
    // before every request (cheaply, while the socket behind the port stays the same).
    // When nothing listens, the supervisor starts the node or waits for the one starting,
    // and only then does the request go out.
    bool supervisor_asked = false;
    auto ensure_running = [&]() -> std::expected<void, std::string> {
        supervisor_asked = true;
        auto started = supervisor.ensure_running(state);
        if (!started) return std::unexpected(started.error());
        return {};
    };
    auto password_for_listener = [&]() -> std::expected<std::string, std::string> {
        auto listener = supervisor.check_listener(state);
        if (listener.verdict == ListenerVerdict::Nothing && !supervisor_asked) {
            if (auto started = ensure_running(); !started) return std::unexpected(started.error());
            listener = supervisor.check_listener(state);
        }
        switch (listener.verdict) {
            case ListenerVerdict::Foreign:
                return std::unexpected(supervisor.foreign_listener_text(listener));
            case ListenerVerdict::Nothing:
                return std::unexpected(kNodeGoneText);
            case ListenerVerdict::Ours:
                break;
        }
        // A node that listens without a password to be found is not started again.
        if (auto password = supervisor.read_http_password()) return *password;
        return std::unexpected(kNoPasswordText);
    };

    auto password = password_for_listener();
    if (!password) return std::unexpected(password.error());

    net::HttpRequest request{
        .method = method,
        .url = supervisor.base_url() + normalise_path(path),
        .timeout_ms = limit_ms,
        .pool = &state.connections(),
    };
    // Only the exact text "GET" goes without a body; "get" in lower case is another method
    // to the node and gets a form like any other, and so does HEAD.
    if (method != "GET") {
        request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        request.body = net::url_encode_form(form_fields(form));
    }

    auto send = [&] {
        // The node checks the password alone, so the user name stays empty.
        request.basic_auth = std::pair<std::string, std::string>{"", *password};
        return net::send(request);
    };
    auto response = send();
    if (!response && response.error().nothing_sent && !supervisor_asked) {
        // The node went away between the check and the connection (its kept connection
        // died with it): start it again, and check the new listener before sending.
        if (auto started = ensure_running(); !started) return std::unexpected(started.error());
        password = password_for_listener();
        if (!password) return std::unexpected(password.error());
        response = send();
    }
    // A request that reached the node is never sent again: a payment the node did not
    // answer in time may still be under way, and a second one would pay twice.
    if (!response && response.error().timed_out) {
        return std::unexpected(payment ? payment_timeout_text(limit_ms) : answer_timeout_text(limit_ms));
    }
    if (!response) return std::unexpected(net::lossy_utf8(response.error().text));

    const std::string body = net::lossy_utf8(response->body);
    if (response->status < 200 || response->status > 299) {
        if (!body.empty()) return std::unexpected(body);
        return std::unexpected("phoenixd " + status_line_text(response->status));
    }
    if (body.empty()) return json{{"ok", true}};
    json parsed = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) return parsed;
    return json{{"raw", body}};
}

}  // namespace qv::node
