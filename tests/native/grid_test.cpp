#include <gtest/gtest.h>

#include "command_test_support.h"

#include <regex>

#include "../doubles/grid/grid_double.h"
#include "commands/grid.h"
#include "os/crypto.h"

namespace qv {
namespace {

// The error text of a failed call, or the answer for a call that should have failed.
std::string error_of(const Result& result) {
    return result ? "(answered " + result->dump() + ")" : result.error();
}

class Grid : public ::testing::Test {
protected:
    Grid() : api_(os::base64(os::bytes_of("client-1:s3cret"))) {
        register_grid_commands(table_, api_.origin() + doubles::GridDouble::kVersionPath);
    }

    Result call(json raw) {
        raw.emplace("clientId", "client-1");
        raw.emplace("clientSecret", "s3cret");
        return qv::testing::call_command(table_, "grid_request", raw);
    }

    // The double's own paths, for answers the real API gives only in trouble.
    Result call_test_path(std::string_view path) {
        return call({{"method", "GET"}, {"path", path}, {"baseUrl", api_.origin()}});
    }

    doubles::GridDouble api_;
    CommandTable table_;
};

TEST_F(Grid, SendsCredentialsHeadersAndBodyAndAnswersTheJson) {
    const json customer = {{"platformCustomerId", "c-7"}, {"customerType", "INDIVIDUAL"}};
    const auto created = call({{"method", "POST"}, {"path", "/customers"}, {"body", customer}});
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->dump(),
              R"({"platformCustomerId":"c-7","customerType":"INDIVIDUAL","id":"Customer:1"})");

    const auto listed = call({{"method", "GET"}, {"path", "/customers"}, {"body", nullptr}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ(listed->at("data").size(), 1u);

    // A body given with GET goes out too.
    const json filter = {{"limit", 5}};
    ASSERT_TRUE(call({{"method", "GET"}, {"path", "/customers"}, {"body", filter}}));

    const auto requests = api_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].body, filter.dump());
    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/grid/2025-10-13/customers");
    EXPECT_EQ(post.body, customer.dump());
    EXPECT_EQ(post.header("Authorization"), "Basic Y2xpZW50LTE6czNjcmV0");
    EXPECT_EQ(post.header("Content-Type"), "application/json");

    // The three headers go out in this order, and every request has its own identifier.
    std::vector<std::string> ours;
    for (const auto& [name, value] : post.headers) {
        if (name == "Authorization" || name == "Content-Type" || name == "Request-Id") ours.push_back(name);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Authorization", "Content-Type", "Request-Id"}));
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(post.header("Request-Id"), uuid)) << post.header("Request-Id");
    EXPECT_NE(post.header("Request-Id"), requests[1].header("Request-Id"));
    // Without a body the content type is still sent, but no body and no length.
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].header("Content-Length"), "");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
}

TEST_F(Grid, AppendsThePathWithoutASeparator) {
    const auto answer = call({{"method", "GET"}, {"path", "customers"}});
    ASSERT_EQ(api_.requests().size(), 1u);
    EXPECT_EQ(api_.requests()[0].target, "/grid/2025-10-13customers");
    EXPECT_EQ(error_of(answer), "Resource not found: /grid/2025-10-13customers");
}

TEST_F(Grid, MapsAnswersAndErrors) {
    const auto empty = call_test_path("/test/empty-200");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(*empty, json::object());

    const std::pair<std::string_view, std::string_view> failures[] = {
        {"/test/html-500", "Grid API error"},
        {"/test/reason-400", "Amount too small"},
        {"/test/non-text-message", "Customer exists"},
        {"/test/bare-error", "Grid API error"},
    };
    for (const auto& [path, error] : failures) EXPECT_EQ(error_of(call_test_path(path)), error) << path;
    // The API's own refusal of bad credentials.
    EXPECT_EQ(error_of(call({{"method", "GET"}, {"path", "/customers"}, {"clientSecret", "wrong"}})),
              "Invalid API credentials");
}

TEST_F(Grid, RefusesAMethodThatIsNoToken) {
    for (const char* method : {"", "GE T", "GET\r\nX-Evil: 1"}) {
        EXPECT_EQ(error_of(call({{"method", method}, {"path", "/customers"}})), "Invalid method");
    }
    EXPECT_TRUE(api_.requests().empty());
}

TEST_F(Grid, TransportFailuresGiveTheClientsText) {
    // A port that was free a moment ago: nothing listens there now.
    std::string closed;
    {
        doubles::GridDouble gone("x");
        closed = gone.origin();
    }
    const auto answer = call({{"method", "GET"}, {"path", "/customers"}, {"baseUrl", closed}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
    EXPECT_NE(answer.error(), "Grid API error");
}

}  // namespace
}  // namespace qv
