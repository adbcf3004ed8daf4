#include "node/page_requests.h"

namespace qv::node {

std::expected<void, std::string> check_page_request(std::string_view method, std::string_view path) {
    const std::string normalised = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    for (const PageRequest& known : kPageRequests) {
        if (method == known.method && normalised == known.path) return {};
    }
    return std::unexpected("Quenvik does not send " + std::string(method) + " " + std::string(path) +
                           " to the node: the wallet makes no such request");
}

}  // namespace qv::node
