// A one-thread HTTP/1.1 server on 127.0.0.1 for tests: it records each request exactly as
// it arrived and answers with raw bytes chosen by the test, so a test can see what a
// client really sent and feed it answers a well-behaved library would never produce.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

struct RecordedRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    bool has_header(const std::string& name) const { return headers.contains(name); }
};

// The answer to one request: raw pieces written in order with `pause` between them, then
// the connection is closed.
struct RawReply {
    std::vector<std::string> pieces;
    std::chrono::milliseconds pause{0};
    // Runs before each piece after the first, with its index: a test can hold the rest of
    // an answer back until the client has shown what it did with the start.
    std::function<void(std::size_t)> before_piece{};
    // Closes the connection after the pieces even on a kept-alive server: a peer that read
    // the request and went away without answering.
    bool hang_up = false;
};

inline std::string http_reply(int status, const std::string& reason, const std::string& body,
                              const std::string& content_type = "text/plain") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
    head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return head + body;
}

class TestHttpServer {
public:
    using Handler = std::function<RawReply(const RecordedRequest&)>;

    // With `keep_alive`, a connection serves requests until the client closes it, so a
    // test can see whether a client reuses its connections.
    explicit TestHttpServer(Handler handler, bool keep_alive = false)
        : handler_(std::move(handler)), keep_alive_(keep_alive) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~TestHttpServer() {
        stopping_ = true;
        // A kept-alive connection may be waiting for its next request.
        if (const int client = current_client_; client >= 0) ::shutdown(client, SHUT_RDWR);
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // How many connections clients opened so far.
    int connections() const { return connections_; }

private:
    void serve() {
        while (!stopping_) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            ++connections_;
            current_client_ = client;
            do {
                RecordedRequest request;
                if (!read_request(client, request)) break;
                {
                    std::lock_guard lock(mutex_);
                    requests_.push_back(request);
                }
                const RawReply reply = handler_(request);
                for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
                    if (i > 0) std::this_thread::sleep_for(reply.pause);
                    if (i > 0 && reply.before_piece) reply.before_piece(i);
                    const auto& piece = reply.pieces[i];
                    if (::send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
                }
                if (reply.hang_up) break;
            } while (keep_alive_ && !stopping_);
            current_client_ = -1;
            ::close(client);
        }
    }

    static bool read_request(int client, RecordedRequest& request) {
        std::string data;
        char buffer[4096];
        std::size_t head_end = std::string::npos;
        while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        const std::string request_line = head.substr(0, line_end);
        const auto first_space = request_line.find(' ');
        const auto second_space = request_line.find(' ', first_space + 1);
        request.method = request_line.substr(0, first_space);
        request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
        while (line_end != std::string::npos && line_end < head.size()) {
            const std::size_t next = head.find("\r\n", line_end + 2);
            const std::string line = head.substr(line_end + 2, next == std::string::npos
                                                                   ? std::string::npos
                                                                   : next - line_end - 2);
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (auto& c : name) c = static_cast<char>(std::tolower(c));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                request.headers[name] = value;
            }
            line_end = next;
        }
        std::size_t length = 0;
        if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
            length = std::stoul(it->second);
        }
        request.body = data.substr(head_end + 4);
        while (request.body.size() < length) {
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            request.body.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    }

    Handler handler_;
    bool keep_alive_ = false;
    std::atomic<int> connections_{0};
    std::atomic<int> current_client_{-1};
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace qv::testing
