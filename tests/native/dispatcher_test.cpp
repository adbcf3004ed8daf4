#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/dispatcher.h"
#include "bridge/page_script.h"

namespace qv {
namespace {

// A main loop that the test thread pumps by hand.
class ManualLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_all();
    }
    // Runs posted work until `done` holds or two seconds pass.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest()
        : emitter_(loop_, [this](const std::string& name, const json& payload) {
              delivered_.push_back(name + ":" + payload.dump());
          }) {
        table_.add({"sync_order", Mode::Sync, {},
                    [this](const json&, CallContext&) -> Result {
                        body_thread_ = std::this_thread::get_id();
                        ++runs_;
                        return json{{"zeta", 1}, {"alpha", 2}, {"mid", 3}};
                    }});
        table_.add({"needs_path", Mode::Sync, {{"path", ArgType::Text}},
                    [this](const json&, CallContext&) -> Result {
                        ++runs_;
                        return json(nullptr);
                    }});
        table_.add({"async_burst", Mode::Async, {{"count", ArgType::Number}},
                    [this](const json& args, CallContext& context) -> Result {
                        body_thread_ = std::this_thread::get_id();
                        for (int i = 0; i < args["count"].get<int>(); ++i) context.events.emit("tick", i);
                        return std::unexpected(std::string("done after events"));
                    }});
    }

    std::vector<std::string> delivered_;
    std::atomic<int> runs_{0};
    std::thread::id body_thread_;
    ManualLoop loop_;
    PostingEmitter emitter_;
    CommandTable table_;
    Dispatcher dispatcher_{table_, loop_, emitter_};
};

TEST_F(DispatcherTest, UnknownNamesAndBadArgumentsAreRejectedWithoutRunningABody) {
    std::vector<std::string> errors;
    auto collect = [&](Result r) { errors.push_back(r ? "value" : r.error()); };
    dispatcher_.dispatch("Sync_order", json::object(), collect);
    dispatcher_.dispatch("needs_path", json::object(), collect);
    dispatcher_.dispatch("needs_path", json{{"path", 7}}, collect);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("Sync_order"), std::string::npos);
    for (int i : {1, 2}) {
        EXPECT_NE(errors[i].find("needs_path"), std::string::npos) << errors[i];
        EXPECT_NE(errors[i].find("path"), std::string::npos) << errors[i];
    }
    EXPECT_EQ(runs_, 0);
}

TEST_F(DispatcherTest, SyncCommandsAnswerAtOnceOnTheCallingThreadKeepingKeyOrder) {
    std::optional<Result> answer;
    dispatcher_.dispatch("sync_order", json::object(), [&](Result r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->has_value());
    EXPECT_EQ((*answer)->dump(), R"({"zeta":1,"alpha":2,"mid":3})");
    EXPECT_EQ(body_thread_, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandsRunOnAWorkerAndAnswerAfterTheirEventsInOrder) {
    std::optional<Result> answer;
    std::thread::id reply_thread;
    dispatcher_.dispatch("async_burst", json{{"count", 500}}, [&](Result r) {
        reply_thread = std::this_thread::get_id();
        delivered_.push_back("reply");
        answer = std::move(r);
    });
    EXPECT_FALSE(answer.has_value());  // nothing answers before the loop runs
    ASSERT_TRUE(loop_.pump_until([&] { return answer.has_value(); }));
    EXPECT_NE(body_thread_, std::this_thread::get_id());
    EXPECT_EQ(reply_thread, std::this_thread::get_id());
    ASSERT_EQ(delivered_.size(), 501u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(delivered_[i], "tick:" + std::to_string(i));
    EXPECT_EQ(delivered_.back(), "reply");
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error(), "done after events");
}

TEST_F(DispatcherTest, ConcurrentAsyncCallsAllComplete) {
    int answers = 0;
    for (int i = 0; i < 20; ++i) {
        dispatcher_.dispatch("async_burst", json{{"count", 3}}, [&](Result) { ++answers; });
    }
    ASSERT_TRUE(loop_.pump_until([&] { return answers == 20; }));
}

TEST(PageTrust, OnlyTheProgramsOwnPagesMayTalkToIt) {
    struct Case {
        const char* uri;
        bool dev;
        bool trusted;
    } cases[] = {
        {"quenvik://app/index.html", false, true},
        {"quenvik://app/panel.html?id=x", false, true},
        {"quenvik://app", false, false},
        {"quenvik://app.evil.com/index.html", false, false},
        {"quenvik://appx/index.html", false, false},
        {"https://example.com/", false, false},
        {"http://localhost:4000/app", false, false},
        {"http://localhost:4000/app", true, true},
        {"http://localhost:40000/app", true, false},
        {"about:blank", false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_trusted_page(c.uri, c.dev), c.trusted) << c.uri;
}

}  // namespace
}  // namespace qv
