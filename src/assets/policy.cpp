#include "assets/policy.h"

#include <cstdlib>
#include <regex>

#include "config.h"

namespace qv::assets {

namespace {

void directive(std::string& policy, const char* name, const std::vector<std::string>& sources) {
    policy += name;
    for (const auto& source : sources) {
        policy += ' ';
        policy += source;
    }
    policy += "; ";
}

}  // namespace

std::vector<std::string> loopback_origins(std::string_view list) {
    static const std::regex origin(R"(http://(127\.0\.0\.1|localhost):[0-9]{1,5})");
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < list.size()) {
        const auto start = list.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        auto end = list.find(' ', start);
        if (end == std::string_view::npos) end = list.size();
        std::string word(list.substr(start, end - start));
        if (!std::regex_match(word, origin)) return {};
        out.push_back(std::move(word));
        pos = end;
    }
    return out;
}

std::string content_security_policy(const std::vector<std::string>& ark_origins,
                                    const std::vector<std::string>& extra_connect, bool development_origins) {
    using namespace config;
    std::vector<std::string> ark = ark_origins;
    if (ark.empty()) {
        ark = {kArkSignetServer, kArkSignetEsplora, kArkSignetSwap, kArkSignetSwapSocket,
               kArkMainServer,   kArkMainEsplora,   kArkMainSwap,   kArkMainSwapSocket};
    }
    // Third-party scripts and fonts are served from the program's own assets, so no CDN
    // or font host is listed: nothing downloaded at run time can run as code. The Ark
    // wallet engine is plain script, so no WebAssembly compilation is allowed either.
    std::vector<std::string> connect = {"'self'", kCerebrasApiHost, kOpenRouterHost,
                                        kArkadeOperatorHost};
    connect.insert(connect.end(), ark.begin(), ark.end());
    // The development server, a local Arkade node and the sign-in service's development
    // domains serve development and tests alone; a build for users lists none of them.
    connect.emplace_back(kBackendBase);
    connect.emplace_back(kWebsite);
    if (development_origins) connect.emplace_back(kClerkDevAccounts);
    connect.emplace_back(kClerkDomain);
    if (development_origins) {
        connect.emplace_back(kLocalDevServer);
        connect.emplace_back(kLocalArkadeNode);
    }
    connect.emplace_back(kLocalNode);
    connect.insert(connect.end(), extra_connect.begin(), extra_connect.end());
    std::string policy;
    directive(policy, "default-src", {"'self'"});
    // Script runs only from the program's own files: no inline handler, inline <script> or
    // javascript: address runs, so markup that slips into the page stays inert. Styles may be
    // inline, because the page sets them from script.
    directive(policy, "script-src", {"'self'"});
    directive(policy, "style-src", {"'self'", "'unsafe-inline'"});
    directive(policy, "font-src", {"'self'"});
    directive(policy, "connect-src", connect);
    directive(policy, "img-src", {"'self'", "data:", kClerkImageHost});
    policy.pop_back();
    policy.pop_back();
    return policy;
}

std::string content_security_policy() {
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    // Each list is checked on its own, so a mistyped one voids only itself.
    const char* ark = std::getenv("QUENVIK_TEST_ARK_SERVER");
    const char* extra = std::getenv("QUENVIK_TEST_CONNECT_ORIGINS");
    return content_security_policy(ark != nullptr ? loopback_origins(ark) : std::vector<std::string>{},
                                   extra != nullptr ? loopback_origins(extra) : std::vector<std::string>{},
                                   /*development_origins=*/true);
#else
    return content_security_policy(std::vector<std::string>{});
#endif
}

}  // namespace qv::assets
