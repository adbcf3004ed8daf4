#include "assets/policy.h"

#include <initializer_list>

#include "config.h"

namespace qv::assets {

namespace {

std::string directive(const char* name, std::initializer_list<const char*> sources) {
    std::string out = name;
    for (const char* source : sources) {
        out += ' ';
        out += source;
    }
    return out + "; ";
}

}  // namespace

std::string content_security_policy() {
    using namespace config;
    // Third-party scripts and fonts are served from the program's own assets, so no CDN
    // or font host is listed: nothing downloaded at run time can run as code.
    std::string policy;
    policy += directive("default-src", {"'self'"});
    policy += directive("script-src", {"'self'", "'unsafe-inline'", "'wasm-unsafe-eval'"});
    policy += directive("style-src", {"'self'", "'unsafe-inline'"});
    policy += directive("font-src", {"'self'"});
    policy += directive("connect-src",
                        {"'self'", kGridApiHost, kCerebrasApiHost, kOpenRouterHost, kArkadeOperatorHost,
                         kArkSignetServer, kArkSignetEsplora, kArkMainServer, kArkMainEsplora,
                         kBackendBase, kWebsite, kClerkDevAccounts, kClerkDomain, kLocalDevServer,
                         kLocalArkadeNode, kLocalNode});
    policy += directive("img-src", {"'self'", "data:", kClerkImageHost});
    policy.pop_back();
    policy.pop_back();
    return policy;
}

}  // namespace qv::assets
