#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "bridge/command_table.h"
#include "net/http_client.h"
#include "node/node_commands.h"
#include "node/page_requests.h"
#include "node/proxy.h"
#include "os/process.h"
#include "command_test_support.h"
#include "node_test_support.h"
#include "net_test_server.h"

namespace qv::node {
namespace {

constexpr auto call = qv::testing::call_command;
using qv::testing::http_reply;
using qv::testing::NodeTest;
using qv::testing::RawReply;
using qv::testing::RecordedRequest;
using qv::testing::TestHttpServer;
using qv::testing::write_text;

TEST(NormalisePath, AddsTheLeadingSlash) {
    EXPECT_EQ(normalise_path("getbalance"), "/getbalance");
    EXPECT_EQ(normalise_path("/getbalance"), "/getbalance");
    EXPECT_EQ(normalise_path(""), "/");
    EXPECT_EQ(normalise_path("payments/incoming?limit=2"), "/payments/incoming?limit=2");
}

TEST(FormFields, EncodeLikeThePageExpects) {
    struct Case {
        const char* form;
        const char* encoded;
    };
    const std::vector<Case> cases = {
        {R"({"amountSat":1000,"description":"qv-wallet"})", "amountSat=1000&description=qv-wallet"},
        {R"({"a":null,"b":"","c":"x"})", "c=x"},
        {R"({"z":"1","a":"2"})", "z=1&a=2"},
        {R"({"paid":true,"fee":1.5,"neg":-3})", "paid=true&fee=1.5&neg=-3"},
        {R"({"list":[1,"x"],"obj":{"k":"v"}})", "list=%5B1%2C%22x%22%5D&obj=%7B%22k%22%3A%22v%22%7D"},
        {R"({"quoted":"\"kept\""})", "quoted=%22kept%22"},
        {R"({"description":"coffee & cake"})", "description=coffee+%26+cake"},
        {"null", ""},
        {R"(["a","b"])", ""},
        {R"("text")", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(net::url_encode_form(form_fields(json::parse(c.form))), c.encoded) << c.form;
    }
}

TEST(StatusLineText, UsesTheReasonPhrase) {
    EXPECT_EQ(status_line_text(401), "401 Unauthorized");
    EXPECT_EQ(status_line_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_line_text(599), "599 <unknown status code>");
}

// The proxy against a recording server that stands where the node listens, to see the
// exact request it sends and how it maps each kind of answer. The server runs inside this
// test program, which the supervisor is told to take for the node.
class ProxyTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        std::filesystem::create_directories(data_dir_);
        write_text(data_dir_ / "phoenix.conf", "http-password=secret");
    }

    Result send(TestHttpServer& server, const std::string& method, const std::string& path,
                const json& form, const ProxyLimits& limits = {}) {
        auto settings = config();
        settings.port = server.port();
        // No executable: a proxy that consulted the supervisor would fail loudly.
        settings.search_path = (root_ / "nowhere").string();
        settings.accepted_programs = std::vector{*os::current_executable()};
        PhoenixState state;
        return phoenixd_request(Supervisor(settings), state, method, path, form, limits);
    }
};

TEST_F(ProxyTest, SendsAuthorisedRequestsWithFormBodiesExceptForGet) {
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "{}")}}; });
    struct Case {
        std::string method;
        std::string path;
        json form;
        std::string target;
        std::optional<std::string> body;  // nothing: no body and no content type
    };
    const std::vector<Case> cases = {
        {"GET", "getbalance", json{{"ignored", "1"}}, "/getbalance", std::nullopt},
        {"POST", "/createinvoice",
         json::parse(R"({"amountSat":1000,"description":"qv-wallet","x":null,"y":""})"),
         "/createinvoice", "amountSat=1000&description=qv-wallet"},
        {"POST", "payinvoice", nullptr, "/payinvoice", ""},
        {"POST", "/payinvoice", json{{"invoice", "lnbc1 x"}}, "/payinvoice", "invoice=lnbc1+x"},
        {"GET", "/getlnaddress", nullptr, "/getlnaddress", std::nullopt},
    };
    for (const auto& c : cases) {
        auto answer = send(server, c.method, c.path, c.form);
        ASSERT_TRUE(answer) << c.method << " " << c.path << ": " << answer.error();
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.method + " " + c.path);
        EXPECT_EQ(seen[i].method, c.method);
        EXPECT_EQ(seen[i].target, c.target);
        EXPECT_EQ(seen[i].headers.at("authorization"), "Basic OnNlY3JldA==");  // ":secret"
        if (c.body) {
            EXPECT_EQ(seen[i].headers.at("content-type"), "application/x-www-form-urlencoded");
            EXPECT_EQ(seen[i].body, *c.body);
        } else {
            EXPECT_FALSE(seen[i].has_header("content-type"));
            EXPECT_FALSE(seen[i].has_header("content-length"));
            EXPECT_EQ(seen[i].body, "");
        }
    }
}

TEST_F(ProxyTest, MapsStatusAndBodyToAnswerOrError) {
    struct Case {
        int status;
        const char* reason;
        std::string body;
        std::optional<std::string> answer;  // JSON text of the answer, or
        std::optional<std::string> error;   // the error text
    };
    const std::vector<Case> cases = {
        {200, "OK", "{\n    \"balanceSat\": 5,\n    \"feeCreditSat\": 1\n}",
         R"({"balanceSat":5,"feeCreditSat":1})", std::nullopt},
        {200, "OK", R"({"z":1,"a":2})", R"({"z":1,"a":2})", std::nullopt},
        {200, "OK", R"("₿satoshi@example.com")", R"("₿satoshi@example.com")", std::nullopt},
        {200, "OK", "ok", R"({"raw":"ok"})", std::nullopt},
        {200, "OK", "must have one channel", R"({"raw":"must have one channel"})", std::nullopt},
        {200, "OK", "   ", R"({"raw":"   "})", std::nullopt},
        {204, "No Content", "", R"({"ok":true})", std::nullopt},
        {200, "OK", "", R"({"ok":true})", std::nullopt},
        {200, "OK", "bad \xff byte", "{\"raw\":\"bad \xEF\xBF\xBD byte\"}", std::nullopt},
        {401, "Unauthorized", "", std::nullopt, "phoenixd 401 Unauthorized"},
        {500, "Internal Server Error", "", std::nullopt, "phoenixd 500 Internal Server Error"},
        {400, "Bad Request", "Must provide either a description or descriptionHash", std::nullopt,
         "Must provide either a description or descriptionHash"},
        {404, "Not Found", R"({"error":"x"})", std::nullopt, R"({"error":"x"})"},
        {302, "Found", "", std::nullopt, "phoenixd 302 Found"},
    };
    for (const auto& c : cases) {
        TestHttpServer server([&](const RecordedRequest&) {
            return RawReply{{http_reply(c.status, c.reason, c.body)}};
        });
        auto answer = send(server, "GET", "/getbalance", nullptr);
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        if (c.answer) {
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ(answer->dump(), json::parse(*c.answer).dump());
        } else {
            ASSERT_FALSE(answer) << answer->dump();
            EXPECT_EQ(answer.error(), *c.error);
        }
    }
}

TEST_F(ProxyTest, RefusesBeforeSendingWhenItCannot) {
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "{}")}}; });
    for (const std::string method : {"", "GET /x", "PO\nST"}) {
        auto answer = send(server, method, "/getbalance", nullptr);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "invalid HTTP method");
    }
    write_text(data_dir_ / "phoenix.conf", "http-password=   \nchain=mainnet\n");
    auto no_password = send(server, "GET", "/getbalance", nullptr);
    ASSERT_FALSE(no_password);
    EXPECT_EQ(no_password.error(), "phoenixd http-password not found in ~/.phoenix/phoenix.conf");
    EXPECT_TRUE(server.requests().empty());
}

// The page's node requests are few; anything else, the wallet-emptying ones first, is
// refused before the node (or whatever stands in its place) hears of it.
TEST_F(ProxyTest, RefusesEveryRequestThePageDoesNotMake) {
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "{}")}}; });
    struct Case {
        const char* method;
        const char* path;
    };
    const std::vector<Case> cases = {
        {"POST", "/sendtoaddress"},   {"POST", "/closechannel"},     {"POST", "sendtoaddress"},
        {"POST", "/lnurlauth"},       {"POST", "/bumpfee"},          {"POST", "/export"},
        {"POST", "/createoffer"},     {"GET", "/payments/incoming/"}, {"POST", "/payments/incoming"},
        {"GET", "/createinvoice"},    {"POST", "/getbalance"},       {"get", "/getbalance"},
        {"HEAD", "/getbalance"},      {"DELETE", "/payinvoice"},     {"GET", ""},
        {"GET", "/getbalance?x=1"},   {"GET", "/getbalance/"},       {"GET", "//getbalance"},
        {"GET", "/getbalance/../sendtoaddress"}, {"POST", "/payinvoice/../sendtoaddress"},
        {"POST", "/PAYINVOICE"},      {"POST", "/%70ayinvoice"},     {"POST", "/payinvoice#x"},
        // Queries: only the parameters each list takes, each once, with plain values.
        {"POST", "/payinvoice?amountSat=1"},               {"GET", "/payments/incoming?"},
        {"GET", "/payments/incoming?limit=1&limit=2"},     {"GET", "/payments/incoming?password=x"},
        {"GET", "/payments/outgoing?externalId=x"},        {"GET", "/payments/incoming?all"},
        {"GET", "/payments/incoming?limit=1&"},            {"GET", "/payments/incoming?limit=1#x"},
        {"GET", "/payments/incoming?limit=1/../../x"},     {"GET", "/payments/incoming?limit=%2"},
        {"GET", "/payments/incoming?limit=1 2"},           {"GET", "/estimateliquidityfees?amountSat=1?x=2"},
        {"GET", "/payments/incoming/../../sendtoaddress"},
        {"GET", "/payments/incoming/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde"},
        {"GET", "/payments/incoming/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/x"},
        {"GET", "/payments/incoming/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg"},
        {"GET", "/payments/outgoing/961d413c-91ca-4f3d-9d91-760a0840590"},
        {"GET", "/payments/outgoing/961d413c_91ca-4f3d-9d91-760a08405901"},
        {"GET", "/payments/outgoing/961d413c-91ca-4f3d-9d91-760a08405901?all=true"},
    };
    for (const auto& c : cases) {
        auto answer = send(server, c.method, c.path, json{{"address", "bc1q"}, {"amountSat", 1000}});
        ASSERT_FALSE(answer) << c.method << " " << c.path << ": " << answer->dump();
        EXPECT_EQ(answer.error(), std::string("Quenvik does not send ") + c.method + " " + c.path +
                                      " to the node: the wallet makes no such request")
            << c.method << " " << c.path;
    }
    EXPECT_TRUE(server.requests().empty());
}

// What the page's screens send goes through exactly as written: the lists with their paging
// and filters, one payment by its key, and the decode and pay requests.
TEST_F(ProxyTest, ForwardsThePagesRequestsWithTheirQueriesAndKeys) {
    TestHttpServer server(
        [](const RecordedRequest&) { return RawReply{{http_reply(200, "OK", "[]")}}; });
    const std::string hash = "9586b2819f3c6d3c3e087984b97dcf4b74babfcaa5da4bc4207f47c6c1cc71e0";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"GET", "/payments/incoming"},
        {"GET", "/payments/incoming?all=true&limit=20&offset=40&from=0&to=1740588077020"},
        {"GET", "/payments/incoming?externalId=order%2042"},
        {"GET", "/payments/outgoing?offset=20&all=true"},
        {"GET", "/payments/incoming/" + hash},
        {"GET", "/payments/outgoingbyhash/" + hash},
        {"GET", "/payments/outgoing/961D413C-91ca-4f3d-9d91-760a08405901"},
        {"GET", "/estimateliquidityfees?amountSat=2000000"},
        {"GET", "/getinfo"}, {"GET", "/listchannels"}, {"GET", "/getoffer"},
        {"POST", "/decodeinvoice"}, {"POST", "/decodeoffer"}, {"POST", "/payoffer"},
        {"POST", "/paylnaddress"}, {"POST", "/lnurlpay"}, {"POST", "/lnurlwithdraw"},
    };
    for (const auto& [method, path] : cases) {
        auto answer = send(server, method, path, nullptr);
        ASSERT_TRUE(answer) << method << " " << path << ": " << answer.error();
    }
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(seen[i].method + " " + seen[i].target, cases[i].first + " " + cases[i].second);
    }
}

// A node that does not answer in time: the page hears why, with the limit of its kind of
// request, and the request is not sent a second time. A payment may still go through, and
// the page is told so.
TEST_F(ProxyTest, ANodeThatDoesNotAnswerInTimeIsAskedOnceAndTheLimitIsNamed) {
    TestHttpServer server([](const RecordedRequest& request) {
        // The marker the test sends after each call is answered at once.
        if (request.target != "/marker") std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return RawReply{{http_reply(200, "OK", "{}")}};
    });
    const ProxyLimits limits{.answer_ms = 200, .payment_ms = 1200};
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> error;  // nothing: answered within the limit
    };
    const std::vector<Case> cases = {
        {"GET", "/getbalance", "The node did not answer within 1 second."},
        {"POST", "/decodeinvoice", "The node did not answer within 1 second."},
        {"POST", "/payinvoice", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto before = server.requests().size();
        auto answer = send(server, c.method, c.path, json{{"invoice", "lnbc1"}}, limits);
        if (c.error) {
            ASSERT_FALSE(answer) << c.path;
            EXPECT_EQ(answer.error(), *c.error);
        } else {
            EXPECT_TRUE(answer) << c.path << ": " << answer.error();
        }
        // The server takes one connection at a time, in the order they came: a marker sent
        // once the call has returned is recorded after any second try the call made.
        auto marker = net::perform({.method = "GET", .url = server.url("/marker")});
        ASSERT_TRUE(marker) << marker.error();
        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), before + 2) << c.path << " was sent more than once";
        EXPECT_EQ(seen.back().target, "/marker");
    }
    auto slow = send(server, "POST", "/payoffer", json{{"offer", "lno1"}},
                     ProxyLimits{.answer_ms = 5000, .payment_ms = 300});
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(),
              "The node has not finished this payment after 1 second. It may still go through: "
              "look at the payment list before you pay again.");
}

// Every node request written out in the page's scripts is one the proxy lets through: a
// page call that the list refuses would fail for the user every time. (Paths the page
// builds, such as a list with its query, are checked by the screens' own tests.)
TEST(PageRequests, EveryRequestThePageMakesIsAllowed) {
    const std::regex call(R"(qvwDesktopRequest\(\s*'([^']*)'\s*,\s*'([^']*)')");
    std::set<std::pair<std::string, std::string>> in_page;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(qv::testing::source_dir() / "ui")) {
        if (entry.path().extension() != ".js" || entry.path().string().find("/vendor/") != std::string::npos) continue;
        const std::string text = qv::testing::read_text(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            in_page.emplace((*it)[1].str(), (*it)[2].str());
        }
    }
    ASSERT_FALSE(in_page.empty()) << "no node request found in ui/: the pattern no longer matches the page";
    for (const auto& [method, path] : in_page) {
        auto allowed = check_page_request(method, path);
        EXPECT_TRUE(allowed) << method << " " << path << ": " << allowed.error();
    }
}

TEST_F(ProxyTest, TransportFailuresCarryTheClientsText) {
    TestHttpServer hangs_up([](const RecordedRequest&) { return RawReply{}; });
    auto answer = send(hangs_up, "GET", "/getbalance", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("Empty reply from server"), std::string::npos) << answer.error();
}

// A payment that went out and got no answer may have been made: sending it again could pay
// twice. The node reads the request and hangs up, on a new connection and on one kept from
// an earlier request (where a client library would take the silence for a stale
// connection and try again); it hears each payment once, and the page gets an error.
TEST_F(ProxyTest, APaymentSentButNotAnsweredIsNeverSentAgain) {
    for (const bool reused : {false, true}) {
        SCOPED_TRACE(reused ? "kept connection" : "new connection");
        TestHttpServer server(
            [](const RecordedRequest& request) {
                if (request.target == "/getbalance") return RawReply{{http_reply(200, "OK", R"({"balanceSat":5})")}};
                return RawReply{.hang_up = true};
            },
            /*keep_alive=*/true);
        auto settings = config();
        settings.port = server.port();
        settings.search_path = (root_ / "nowhere").string();
        settings.accepted_programs = std::vector{*os::current_executable()};
        const Supervisor supervisor(settings);
        PhoenixState state;
        if (reused) {
            ASSERT_TRUE(phoenixd_request(supervisor, state, "GET", "/getbalance", nullptr));
            ASSERT_EQ(server.connections(), 1);
        }
        auto paid = phoenixd_request(supervisor, state, "POST", "/payinvoice", json{{"invoice", "lnbc1x"}});
        EXPECT_FALSE(paid) << paid->dump();
        std::size_t payments = 0;
        for (const auto& seen : server.requests()) payments += seen.target == "/payinvoice" ? 1 : 0;
        EXPECT_EQ(payments, 1u);
    }
}

TEST_F(ProxyTest, NothingListeningAndNoNodeToStartGivesTheSupervisorsText) {
    auto settings = config();
    settings.search_path = (root_ / "nowhere").string();
    PhoenixState state;
    auto answer = phoenixd_request(Supervisor(settings), state, "GET", "/getbalance", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), kNotFoundText);
}

// The whole road through the bridge command to the node double, starting it on demand.
class ProxyToDoubleTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        register_node_commands(table_, state_, Supervisor(config()));
    }

    Result request(const std::string& method, const std::string& path, json form = nullptr) {
        return call(table_, "phoenixd_request",
                    json{{"method", method}, {"path", path}, {"form", std::move(form)}});
    }

    std::shared_ptr<PhoenixState> state_ = std::make_shared<PhoenixState>();
    CommandTable table_;
};

TEST_F(ProxyToDoubleTest, ANodeThatStoppedIsStartedAgainByTheNextRequest) {
    ASSERT_TRUE(request("GET", "/getbalance"));
    const auto first = state_->child_pid();
    ASSERT_TRUE(first);
    // The connection of the first request stays open for reuse and dies with the node.
    ::kill(*first, SIGKILL);
    Supervisor supervisor(config());
    ASSERT_TRUE(qv::testing::eventually([&] { return !supervisor.probe_port(); }));

    // Its password is still in phoenix.conf, so only the refused connection tells that
    // the node is gone.
    auto balance = request("GET", "/getbalance");
    ASSERT_TRUE(balance) << balance.error();
    EXPECT_EQ((*balance)["balanceSat"], 0);
    EXPECT_EQ(started_pids().size(), 2u);
    EXPECT_NE(state_->child_pid(), first);
}

TEST_F(ProxyToDoubleTest, StartsTheNodeThenAnswersItsJsonAndText) {
    set_env("PHOENIXD_DOUBLE_BALANCE", "2500");
    set_env("PHOENIXD_DOUBLE_LISTEN_DELAY_MS", "300");

    auto balance = request("GET", "getbalance");
    ASSERT_TRUE(balance) << balance.error();
    EXPECT_EQ(balance->dump(), R"({"balanceSat":2500,"feeCreditSat":0})");
    EXPECT_EQ(started_pids().size(), 1u);

    auto address = call(table_, "phoenixd_request", json{{"method", "GET"}, {"path", "/getlnaddress"}});
    ASSERT_TRUE(address) << address.error();
    EXPECT_EQ(address->dump(), R"({"raw":"must have one channel"})");

    auto invoice = request("POST", "/createinvoice",
                           json{{"amountSat", 1000}, {"description", "qv-wallet"}});
    ASSERT_TRUE(invoice) << invoice.error();
    EXPECT_EQ((*invoice)["amountSat"], 1000);
    const std::string serialized = (*invoice)["serialized"].get<std::string>();
    EXPECT_TRUE(serialized.starts_with("lnbc10u1")) << serialized;

    auto paid = request("POST", "/payinvoice", json{{"invoice", serialized}});
    ASSERT_TRUE(paid) << paid.error();
    EXPECT_EQ((*paid)["recipientAmountSat"], 1000);
    EXPECT_EQ((*paid)["paymentHash"], (*invoice)["paymentHash"]);
    EXPECT_TRUE(paid->contains("paymentPreimage"));

    // The node reports a failed payment as a 200 answer with a reason; it passes through
    // unchanged so the page can tell it from a success.
    auto large = request("POST", "/createinvoice",
                         json{{"amountSat", 100000}, {"description", "too much"}});
    ASSERT_TRUE(large) << large.error();
    auto failed = request("POST", "/payinvoice", json{{"invoice", (*large)["serialized"]}});
    ASSERT_TRUE(failed) << failed.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : failed->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"paymentHash", "reason"}));
    EXPECT_TRUE((*failed)["reason"].get<std::string>().starts_with(
        "not enough funds in wallet to afford payment (available = "))
        << failed->dump();

    auto after = request("GET", "/getbalance");
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ((*after)["balanceSat"], 2500 - 1000 - 8);
    EXPECT_EQ(started_pids().size(), 1u);
}

TEST_F(ProxyToDoubleTest, InvoicesCarryTheAmountInItsShortestUnit) {
    struct Case {
        long long sats;
        const char* prefix;
    };
    for (const Case& c : {Case{1, "lnbc10n1"}, Case{12, "lnbc120n1"}, Case{1000, "lnbc10u1"},
                          Case{150000, "lnbc1500u1"}, Case{100000, "lnbc1m1"},
                          Case{100000000, "lnbc11"}}) {
        auto invoice = request("POST", "/createinvoice",
                               json{{"amountSat", c.sats}, {"description", "qv-wallet"}});
        ASSERT_TRUE(invoice) << invoice.error();
        const auto text = (*invoice)["serialized"].get<std::string>();
        EXPECT_TRUE(text.starts_with(c.prefix)) << c.sats << ": " << text;
    }
    // Without an amount the invoice is for any amount, and paying it needs one.
    auto open = request("POST", "/createinvoice", json{{"description", "tip"}});
    ASSERT_TRUE(open) << open.error();
    EXPECT_TRUE((*open)["serialized"].get<std::string>().starts_with("lnbc1p"));
    auto unpriced = request("POST", "/payinvoice", json{{"invoice", (*open)["serialized"]}});
    ASSERT_FALSE(unpriced);
    EXPECT_EQ(unpriced.error(), "Request parameter amountSat is missing");
}

TEST_F(ProxyToDoubleTest, PassesTheNodesErrorTextsOn) {
    ASSERT_TRUE(request("GET", "/getbalance"));
    struct Case {
        std::string method;
        std::string path;
        json form;
        std::string error;
    };
    auto issued = request("POST", "/createinvoice", json{{"amountSat", 5}, {"description", "x"}});
    ASSERT_TRUE(issued) << issued.error();
    std::string corrupted = (*issued)["serialized"].get<std::string>();
    corrupted.back() = corrupted.back() == 'q' ? 'p' : 'q';  // the checksum no longer holds
    const std::string unreadable_invoice =
        "Request parameter invoice couldn't be parsed/converted to bolt11invoice";
    const std::vector<Case> cases = {
        {"POST", "/payinvoice", nullptr, "Request parameter invoice is missing"},
        {"POST", "/payinvoice", json{{"invoice", "lnbc10000n1pexample"}}, unreadable_invoice},
        {"POST", "/payinvoice", json{{"invoice", corrupted}}, unreadable_invoice},
        {"POST", "/payinvoice", json{{"invoice", "not-an-invoice"}}, unreadable_invoice},
        {"POST", "/payinvoice", json{{"invoice", corrupted}, {"amountSat", "five"}},
         "Request parameter amountSat couldn't be parsed/converted to integer"},
        {"POST", "/createinvoice", json{{"amountSat", 5}, {"description", ""}},
         "Must provide either a description or descriptionHash"},
    };
    for (const auto& c : cases) {
        auto answer = request(c.method, c.path, c.form);
        ASSERT_FALSE(answer) << c.path;
        EXPECT_EQ(answer.error(), c.error);
    }

    // The node keeps the password it loaded at start; a changed file no longer matches.
    write_text(data_dir_ / "phoenix.conf", "http-password=not-the-one");
    auto refused = request("GET", "/getbalance");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Invalid authentication (use basic auth with the http password set in phoenix.conf)");
}

TEST_F(ProxyToDoubleTest, RejectsAMissingPathBeforeAnyNetworkActivity) {
    auto answer = call(table_, "phoenixd_request", json{{"method", "GET"}});
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().find("path"), std::string::npos) << answer.error();
    EXPECT_TRUE(started_pids().empty());
}

}  // namespace
}  // namespace qv::node
