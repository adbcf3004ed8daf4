// Starts the node-script doubles of the cloud chat service and the local model server for
// native tests, each on a loopback port reserved for it, and stops them when the test ends.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "os/process.h"
#include "test_support.h"

namespace qv::testing {

// The node program, found on the search path as a shell would find it.
inline std::string node_program() {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, colon)) + "/node";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return "/usr/bin/node";
}

// One double process; `script` is relative to tests/doubles.
class NodeDouble {
public:
    NodeDouble(const std::string& script, std::vector<std::string> args) : port_(reserved_.port()) {
        args.insert(args.begin(), (source_dir() / "tests/doubles" / script).string());
        args.push_back("--port");
        args.push_back(std::to_string(port_));
        auto child = os::spawn(node_program(), args,
                               {.input = os::Stdio::Discard, .output = os::Stdio::Discard});
        if (!child) return;
        child_.emplace(std::move(*child));
        for (int i = 0; i < 200 && !accepts_connections(port_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }
    ~NodeDouble() {
        if (child_) {
            child_->signal(SIGTERM);
            (void)child_->collect(std::chrono::seconds(5));
        }
    }
    NodeDouble(const NodeDouble&) = delete;
    NodeDouble& operator=(const NodeDouble&) = delete;

    bool running() const { return child_.has_value() && accepts_connections(port_); }
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

    // Tells the cloud double how to answer the next requests.
    bool set_scenario(const std::string& scenario_json) const {
        auto answer = net::perform({.method = "POST",
                                    .url = "http://127.0.0.1:" + std::to_string(port_) + "/_double/scenario",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = scenario_json});
        return answer && answer->status == 204;
    }

private:
    // Held while the double runs, so no other test program is handed the same port.
    ReservedPort reserved_;
    int port_;
    std::optional<os::Child> child_;
};

}  // namespace qv::testing
