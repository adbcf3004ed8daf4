#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "assets/asset_table.h"
#include "assets/policy.h"

namespace qv::assets {
namespace {

std::string source_file(const std::string& relative) {
    const char* root = std::getenv("QUENVIK_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/ui" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(AssetTable, ServesEmbeddedFilesWithTheirBytes) {
    const Asset* index = find("/index.html");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->mime_type, "text/html");
    auto bytes = decompress(*index);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, source_file("/index.html"));
    EXPECT_LT(index->size, index->original_size);  // it really is compressed
}

TEST(AssetTable, RequestPathsMapOnlyToExactEntries) {
    const Asset* index = find("/index.html");
    struct Case {
        const char* path;
        bool found;
    } cases[] = {
        {"/", true},
        {"/index.html", true},
        {"/index.html?qvwallet=1", true},
        {"/index.html#profile", true},
        {"/missing.html", false},
        {"index.html", false},
        {"//index.html", false},
        {"/../index.html", false},
        {"/vendor/../index.html", false},
        {"/%2e%2e/index.html", false},
        {"/%69ndex.html", false},
        {"/vendor%2fqrcode.js", false},
        {"/\\index.html", false},
        {"/.DS_Store", false},
        {"/vendor/.DS_Store", false},
    };
    for (const auto& c : cases) {
        const Asset* asset = find(c.path);
        EXPECT_EQ(asset != nullptr, c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(asset, index) << c.path;
        }
    }
}

TEST(AssetTable, EveryEntryDecompressesAndNoFinderMetadataIsShipped) {
    ASSERT_FALSE(all().empty());
    for (const auto& asset : all()) {
        EXPECT_TRUE(decompress(asset).has_value()) << asset.path;
        EXPECT_EQ(asset.path.find(".DS_Store"), std::string_view::npos) << asset.path;
        EXPECT_EQ(find(asset.path), &asset) << asset.path;
    }
}

TEST(AssetTable, MimeTypesByName) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},        {"/styles.css", "text/css"},
        {"/app.js", "text/javascript"},      {"/bark.mjs", "text/javascript"},
        {"/vendor/bark/x.wasm", "application/wasm"}, {"/qv-logo.png", "image/png"},
        {"/vendor/noble-secp256k1-LICENSE", "text/plain"}, {"/data.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.type) << c.path;
}

TEST(ContentSecurityPolicy, KeepsLoopbackOriginsAndLoadsNoRemoteCode) {
    const std::string policy = content_security_policy();
    for (const char* expected : {"default-src 'self'", "http://127.0.0.1:9740", "img-src 'self' data:"}) {
        EXPECT_NE(policy.find(expected), std::string::npos) << expected;
    }
    // Scripts and fonts come only from the program itself, and no script is inline.
    auto directive = [&](const std::string& name) {
        const auto start = policy.find(name + " ");
        return policy.substr(start, policy.find(';', start) - start);
    };
    EXPECT_EQ(directive("script-src"), "script-src 'self'");
    EXPECT_EQ(directive("style-src"), "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(directive("font-src"), "font-src 'self'");
}

// The development origins are in a test build's policy alone; the rest is the same in both.
TEST(ContentSecurityPolicy, ABuildForUsersListsNoDevelopmentOrigin) {
    const std::vector<std::string> development = {"http://localhost:4000", "http://localhost:7070",
                                                  "https://*.clerk.accounts.dev"};
    std::string for_users = content_security_policy(std::vector<std::string>{}, {}, false);
    std::string for_tests = content_security_policy(std::vector<std::string>{}, {}, true);
    for (const auto& origin : development) {
        EXPECT_EQ(for_users.find(origin), std::string::npos) << origin;
        EXPECT_NE(for_tests.find(" " + origin), std::string::npos) << origin;
        for_tests.erase(for_tests.find(" " + origin), origin.size() + 1);
    }
    EXPECT_EQ(for_tests, for_users);
    for (const char* kept : {"http://127.0.0.1:9740", "https://clerk.quenvik.app", "https://api.quenvik.app"}) {
        EXPECT_NE(for_users.find(kept), std::string::npos) << kept;
    }
#if defined(QUENVIK_TEST_HOOKS) && QUENVIK_TEST_HOOKS
    EXPECT_NE(content_security_policy().find("http://localhost:4000"), std::string::npos);
#else
    EXPECT_EQ(content_security_policy().find("http://localhost:4000"), std::string::npos);
#endif
}

// The page reaches exactly the peers it calls; a host nothing calls any more must not stay
// listed, so the whole list is pinned rather than its members looked up one by one.
TEST(ContentSecurityPolicy, ThePageConnectsOnlyToThePeersItCalls) {
    const std::string policy = content_security_policy(std::vector<std::string>{}, {}, false);
    const auto start = policy.find("connect-src ") + std::string("connect-src ").size();
    std::set<std::string> listed;
    std::istringstream sources(policy.substr(start, policy.find(';', start) - start));
    for (std::string source; sources >> source;) listed.insert(source);
    const std::set<std::string> expected = {
        "'self'",
        "https://api.cerebras.ai",  // cloud chat
        "https://openrouter.ai",
        "https://arkade.computer",  // Ark wallet
        "https://mutinynet.arkade.sh",
        "https://mempool.mutinynet.arkade.sh",
        "https://api.boltz.mutinynet.arkade.sh",
        "wss://api.boltz.mutinynet.arkade.sh",
        "https://mempool.arkade.sh",
        "https://api.boltz.exchange",
        "wss://api.boltz.exchange",
        "https://api.quenvik.app",  // backend
        "https://quenvik.app",
        "https://clerk.quenvik.app",  // sign-in
        "http://127.0.0.1:9740",      // the node
    };
    EXPECT_EQ(listed, expected);
}

// The Ark wallet's servers are exactly the configured ones, or exactly the loopback doubles a
// test names; a list with anything but loopback origins is ignored as a whole.
TEST(ContentSecurityPolicy, ArkServersAreConfiguredOrLoopbackDoubles) {
    auto connect = [](const std::string& policy) {
        const auto start = policy.find("connect-src ");
        return policy.substr(start, policy.find(';', start) - start);
    };
    const std::string standard = connect(content_security_policy(std::vector<std::string>{}));
    for (const char* host : {"https://mutinynet.arkade.sh", "https://mempool.mutinynet.arkade.sh",
                             "https://api.boltz.mutinynet.arkade.sh", "https://mempool.arkade.sh",
                             "https://api.boltz.exchange", "wss://api.boltz.exchange"}) {
        EXPECT_NE(standard.find(std::string(" ") + host), std::string::npos) << host;
    }

    const std::string doubles =
        connect(content_security_policy(loopback_origins("http://127.0.0.1:41001  http://localhost:41002")));
    EXPECT_NE(doubles.find(" http://127.0.0.1:41001 http://localhost:41002 "), std::string::npos) << doubles;
    EXPECT_EQ(doubles.find("mutinynet"), std::string::npos) << doubles;
    EXPECT_EQ(doubles.find("boltz"), std::string::npos) << doubles;

    struct Case {
        const char* list;
        std::size_t origins;
    } cases[] = {
        {"", 0},
        {"http://127.0.0.1:8080", 1},
        {"http://localhost:1 http://127.0.0.1:65535", 2},
        {"http://127.0.0.1:8080 https://evil.example", 0},
        {"http://127.0.0.1", 0},
        {"http://127.0.0.1:80/path", 0},
        {"http://127.0.0.1:80;script-src *", 0},
        {"http://127.0.0.2:80", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(loopback_origins(c.list).size(), c.origins) << c.list;
}

// Doubles of the peers the page calls itself are added to connect-src only: the configured
// hosts and the Ark servers stay, and no other directive widens.
TEST(ContentSecurityPolicy, ExtraLoopbackOriginsWidenConnectOnly) {
    const std::string standard = content_security_policy(std::vector<std::string>{});
    const std::string widened =
        content_security_policy(std::vector<std::string>{}, loopback_origins("http://127.0.0.1:41003"));
    auto directive = [](const std::string& policy, const std::string& name) {
        const auto start = policy.find(name + " ");
        return policy.substr(start, policy.find(';', start) - start);
    };
    EXPECT_EQ(directive(widened, "connect-src"), directive(standard, "connect-src") + " http://127.0.0.1:41003");
    for (const char* name : {"default-src", "script-src", "style-src", "font-src", "img-src"}) {
        EXPECT_EQ(directive(widened, name), directive(standard, name)) << name;
    }
}

}  // namespace
}  // namespace qv::assets
