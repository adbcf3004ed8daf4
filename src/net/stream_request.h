// An HTTP request whose answer is read as it arrives, for streamed replies that may last
// minutes. Unlike a whole-request time limit, its limits only cut a peer that has gone
// quiet: one for connecting, one for the response head, one for silence inside the body.
// A caller on another thread can stop it at once through a Cancellation.
#pragma once

#include <chrono>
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

struct StreamLimits {
    std::chrono::milliseconds connect{10000};
    // From the start of the request to the end of the response head.
    std::chrono::milliseconds head{30000};
    // Longest silence between two received bytes of the body.
    std::chrono::milliseconds idle{30000};
};

struct StreamRequest {
    std::string method = "POST";
    std::string url{};
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
    StreamLimits limits{};
};

// Lets one thread stop a transfer that another runs. Cancelling before the transfer
// starts stops it as soon as it begins.
class Cancellation {
public:
    void cancel();
    bool cancelled() const;

private:
    friend class StreamTransfer;
    void attach(std::function<void()> wake);
    void detach();

    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> wake_{};
};

enum class StreamStage {
    // The request never left: a bad URL, no connection, a failed TLS handshake. The peer
    // cannot have seen it, so sending it again is safe.
    NotSent,
    // The request went out (or may have), then no response head came back: the peer may
    // have taken it and be working on it.
    BeforeHead,
    // The head arrived, then reading the body failed or went quiet too long.
    Body,
    // The caller cancelled.
    Cancelled,
    // A handler asked to stop; its own reason is what the caller reports.
    Stopped,
};

struct StreamError {
    StreamStage stage;
    // The transport's description, for NotSent, BeforeHead and Body.
    std::string text;
};

struct StreamHandlers {
    // Called once with the final status code, before any body byte.
    std::function<void(long status)> on_head{};
    // Called for every piece of the body in order; returning false stops the transfer
    // with StreamStage::Stopped.
    std::function<bool(std::string_view piece)> on_body{};
    // Called on every turn of the transfer loop once the head has arrived, also when no
    // byte came; answers when it next wants to be called (the loop wakes up for it), or
    // nothing. Lets a handler post what it held back without waiting for more data.
    std::function<std::optional<std::chrono::steady_clock::time_point>()> on_tick{};
};

// Runs the request to the end of the body. Answers the status code, or what went wrong.
// Loopback addresses never go through a proxy.
std::expected<long, StreamError> stream_request(const StreamRequest& request,
                                                const StreamHandlers& handlers,
                                                const std::shared_ptr<Cancellation>& cancel = nullptr);

// True when `value` can be sent as an HTTP header value: no control characters other than
// the horizontal tab, so no line break or NUL can end the header early.
bool is_header_value(std::string_view value);

}  // namespace qv::net
