#include "node/listener_check.h"

#include <algorithm>

namespace qv::node {
namespace {

constexpr const char* kOtherUser = "a program of another user";
constexpr const char* kUnknown = "a program Quenvik cannot identify";

bool is_accepted(const std::optional<os::FileId>& id, std::span<const os::FileId> accepted) {
    return id && std::find(accepted.begin(), accepted.end(), *id) != accepted.end();
}

}  // namespace

ListenerJudgement judge_listener(std::span<const ObservedListener> listeners, uid_t self,
                                 std::span<const os::FileId> accepted,
                                 bool accept_script_argument) {
    if (listeners.empty()) return {ListenerVerdict::Nothing, ""};
    for (const auto& listener : listeners) {
        if (listener.socket_uid != self) return {ListenerVerdict::Foreign, kOtherUser};
    }
    for (const auto& listener : listeners) {
        // A socket of this user that no process of this user holds was handed to someone
        // else, or its holder could not be seen.
        if (listener.holders.empty()) return {ListenerVerdict::Foreign, kUnknown};
        bool node_found = false;
        for (const auto& holder : listener.holders) {
            if (holder.uid != self) return {ListenerVerdict::Foreign, kOtherUser};
            if (is_accepted(holder.executable_id, accepted) ||
                (accept_script_argument && is_accepted(holder.script_id, accepted))) {
                node_found = true;
            }
        }
        if (!node_found) {
            const auto& program = listener.holders.front().executable;
            if (program.empty()) return {ListenerVerdict::Foreign, kUnknown};
            return {ListenerVerdict::Foreign, program + ", not a phoenixd that Quenvik would start"};
        }
    }
    return {ListenerVerdict::Ours, ""};
}

std::string foreign_listener_text(const std::string& address, int port, const std::string& why) {
    return "Something else is listening on " + address + ":" + std::to_string(port) + " (" + why +
           "); Quenvik will not send it the node's password.";
}

}  // namespace qv::node
