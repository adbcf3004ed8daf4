// A stand-in for the Grid payments API on 127.0.0.1, for tests. It speaks plain HTTP/1.1,
// checks HTTP Basic credentials as the API does, keeps customers in memory under the
// API's versioned path and answers its errors as JSON objects with `message`. Paths under
// /test/ make it misbehave on purpose. Every request is recorded for the test to inspect.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::doubles {

class GridDouble {
public:
    struct Request {
        std::string method;
        std::string target;
        // In the order they arrived, names as sent.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        std::string header(std::string_view name) const {
            for (const auto& [key, value] : headers) {
                if (std::ranges::equal(key, name, [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                    })) {
                    return value;
                }
            }
            return {};
        }
    };

    static constexpr const char* kVersionPath = "/grid/2025-10-13";

    // `basic` is the expected Authorization value after "Basic ".
    explicit GridDouble(std::string basic) : basic_(std::move(basic)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("grid double: cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~GridDouble() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    struct Answer {
        int status;
        std::string content_type;
        std::string body;
    };

    static Answer json_answer(int status, const nlohmann::ordered_json& value) {
        return {status, "application/json", value.dump()};
    }

    static Answer api_error(int status, std::string code, std::string message) {
        return json_answer(status, {{"status", status}, {"code", code}, {"message", message}});
    }

    Answer route(const Request& request) {
        const std::string& target = request.target;
        if (target == "/test/html-500") {
            return {500, "text/html", "<html><body><h1>Internal Server Error</h1></body></html>"};
        }
        if (target == "/test/empty-200") return {200, "application/json", ""};
        if (target == "/test/reason-400") return json_answer(400, {{"reason", "Amount too small"}});
        if (target == "/test/non-text-message") {
            return json_answer(409, {{"message", 42}, {"reason", "Customer exists"}});
        }
        if (target == "/test/bare-error") return json_answer(503, {{"message", nullptr}});
        if (target == "/test/echo") {
            return json_answer(200, {{"method", request.method}, {"body", request.body}});
        }

        if (request.header("Authorization") != "Basic " + basic_) {
            return api_error(401, "UNAUTHORIZED", "Invalid API credentials");
        }
        const std::string customers = std::string(kVersionPath) + "/customers";
        if (target == customers && request.method == "GET") {
            std::lock_guard lock(mutex_);
            return json_answer(200, {{"data", customers_}, {"hasMore", false}});
        }
        if (target == customers && request.method == "POST") {
            auto customer = nlohmann::ordered_json::parse(request.body, nullptr, false);
            if (!customer.is_object()) return api_error(400, "INVALID_INPUT", "Invalid JSON body");
            std::lock_guard lock(mutex_);
            customer["id"] = "Customer:" + std::to_string(customers_.size() + 1);
            customers_.push_back(customer);
            return json_answer(201, customer);
        }
        return api_error(404, "NOT_FOUND", "Resource not found: " + target);
    }

    void serve() {
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) {
                if (stopping_) return;
                continue;
            }
            handle(client);
            ::close(client);
        }
    }

    // Reads one request; the client sends one per connection, since every answer closes it.
    void handle(int client) {
        std::string data;
        char buffer[4096];
        std::size_t header_end = std::string::npos;
        std::size_t content_length = 0;
        while (true) {
            if (header_end == std::string::npos) {
                header_end = data.find("\r\n\r\n");
                if (header_end != std::string::npos) content_length = parse_length(data, header_end);
            }
            if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) break;
            pollfd wait{client, POLLIN, 0};
            if (::poll(&wait, 1, 5000) <= 0) return;
            const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            data.append(buffer, static_cast<std::size_t>(got));
        }

        Request request;
        const auto line_end = data.find("\r\n");
        const std::string line = data.substr(0, line_end);
        const auto first_space = line.find(' ');
        const auto second_space = line.find(' ', first_space + 1);
        request.method = line.substr(0, first_space);
        request.target = line.substr(first_space + 1, second_space - first_space - 1);
        for (std::size_t at = line_end + 2; at < header_end;) {
            const auto end = data.find("\r\n", at);
            const std::string header = data.substr(at, end - at);
            const auto colon = header.find(':');
            std::string value = header.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(header.substr(0, colon), value);
            at = end + 2;
        }
        request.body = data.substr(header_end + 4, content_length);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }

        const Answer answer = route(request);
        std::string response = "HTTP/1.1 " + std::to_string(answer.status) + " Status\r\n" +
                               "Content-Type: " + answer.content_type + "\r\n" +
                               "Content-Length: " + std::to_string(answer.body.size()) + "\r\n" +
                               "Connection: close\r\n\r\n" + answer.body;
        for (std::size_t sent = 0; sent < response.size();) {
            const ssize_t wrote = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) return;
            sent += static_cast<std::size_t>(wrote);
        }
    }

    static std::size_t parse_length(const std::string& data, std::size_t header_end) {
        std::string head = data.substr(0, header_end);
        std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
        const auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return 0;
        return std::stoul(head.substr(at + 17));
    }

    std::string basic_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    nlohmann::ordered_json customers_ = nlohmann::ordered_json::array();
};

}  // namespace qv::doubles
