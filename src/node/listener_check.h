// Whether what listens on the node's port is the node this program would run itself. The
// node's password gives full access to its wallet, so it goes to no other listener.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <vector>

#include "os/listener.h"

namespace qv::node {

// One listening socket a connection to the node's address reaches, with the processes of
// this user that hold it (none are looked for when the socket is another user's).
struct ObservedListener {
    uid_t socket_uid = 0;
    std::vector<os::SocketHolder> holders{};
};

enum class ListenerVerdict {
    Nothing,  // nothing listens
    Ours,     // a node this program would start, run by this user
    Foreign,  // something else; `why` says what
};

struct ListenerJudgement {
    ListenerVerdict verdict = ListenerVerdict::Nothing;
    // For a foreign listener, a short description for the user, e.g. "a program of another
    // user".
    std::string why;
};

// Judges the listeners a connection would reach. Every one must be a socket of user
// `self`, held only by processes of `self`, at least one of which runs one of the
// `accepted` programs. With `accept_script_argument` (a build with test hooks, whose node
// double is a script run by an interpreter) a process also counts when its command line's
// first argument, the script, is one of them.
ListenerJudgement judge_listener(std::span<const ObservedListener> listeners, uid_t self,
                                 std::span<const os::FileId> accepted,
                                 bool accept_script_argument);

// "Something else is listening on <address>:<port> (<why>); ..." for the user.
std::string foreign_listener_text(const std::string& address, int port, const std::string& why);

}  // namespace qv::node
