// One WebSocket connection that is kept open: it connects, hands on every text message,
// and when the connection fails or closes it connects again after a back-off. It runs on a
// thread of its own with its own GLib main context (libsoup 3), so it never waits on the
// window's main loop and the window never waits on it. Any peer that pushes messages can
// use it: the node's event stream, a relay.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::net {

// What one connection attempt opens, asked for anew before each attempt.
struct WebSocketRequest {
    std::string url;  // ws:// or wss://
    std::vector<std::pair<std::string, std::string>> headers{};
    std::optional<std::pair<std::string, std::string>> basic_auth{};
    std::vector<std::string> protocols{};
};

// How long to wait before the next attempt: `first` after the first failure, doubling
// with each further one, never more than `most`.
struct Backoff {
    std::chrono::milliseconds first{500};
    std::chrono::milliseconds most{30000};

    std::chrono::milliseconds delay(int failures) const;
};

class KeptWebSocket {
public:
    struct Hooks {
        // The request for the next attempt, or why there is none now (then it asks again
        // after the back-off). Runs on the socket's thread; it may block briefly.
        std::function<std::expected<WebSocketRequest, std::string>()> prepare;
        // Each text message, on the socket's thread, in the order they came. It should
        // return quickly: while it runs, nothing else is read.
        std::function<void(std::string)> on_text;
        // Told when the connection opens (true) and when it is lost (false, with why).
        std::function<void(bool, const std::string&)> on_state{};
    };

    KeptWebSocket(Hooks hooks, Backoff backoff = {});
    // Closes the connection and ends the thread.
    ~KeptWebSocket();
    KeptWebSocket(const KeptWebSocket&) = delete;
    KeptWebSocket& operator=(const KeptWebSocket&) = delete;

    // Starts the thread and the first attempt.
    void start();

    // Sends a text message if the connection is open; false when it is not. Any thread.
    bool send_text(std::string text);

    bool connected() const { return connected_.load(); }

    struct Loop;

private:
    std::shared_ptr<Loop> loop_;
    std::thread thread_;
    std::atomic<bool> connected_{false};
};

}  // namespace qv::net
