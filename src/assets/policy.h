#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::assets {

// The content security policy sent with every page the program serves: in a build for users
// without any development origin. In a build with the test hooks, QUENVIK_TEST_ARK_SERVER (a loopback origin: the Ark double, which also serves
// the esplora API under /api) replaces the Ark wallet's servers, so tests can point the
// wallet at a local double; the automation command "automation_ark_server" hands the same
// origin to the page. QUENVIK_TEST_CONNECT_ORIGINS (loopback origins, space-separated) adds
// the doubles of other peers (the backend, the cloud model service) that the page itself
// calls, beside the configured hosts.
std::string content_security_policy();

// The same policy with the given origins in place of the Ark wallet's servers (an empty
// list keeps the configured servers) and `extra_connect` added to the hosts the page may
// call. `development_origins` (a build with the test hooks) adds the development server,
// the local Arkade node and the sign-in service's development domains; a build for users
// leaves them out.
std::string content_security_policy(const std::vector<std::string>& ark_origins,
                                    const std::vector<std::string>& extra_connect = {},
                                    bool development_origins = false);

// The loopback origins ("http://127.0.0.1:<port>" or "http://localhost:<port>") named in a
// space-separated list. Anything else makes the whole list void, so a mistyped setting can
// never widen the policy to another host.
std::vector<std::string> loopback_origins(std::string_view list);

}  // namespace qv::assets
