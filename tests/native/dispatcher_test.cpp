#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "bridge/dispatcher.h"
#include "bridge/page_script.h"
#include "command_test_support.h"
#include "manual_loop.h"

namespace qv {
namespace {

using qv::testing::ManualLoop;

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

TEST_F(DispatcherTest, AReadyTaskNeverWaitsForAnotherToFinish) {
    // The first call blocks until the second has answered: if the second were handed to
    // the worker that runs the first, neither would ever answer. A finished call first
    // leaves one idle worker behind, which is where two quick submissions used to meet.
    std::mutex mutex;
    std::condition_variable changed;
    bool second_answered = false;
    table_.add({"wait_for_second", Mode::Async, {}, [&](const json&, CallContext&) -> Result {
                    std::unique_lock lock(mutex);
                    if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return second_answered; })) {
                        return std::unexpected(std::string("the second call never answered"));
                    }
                    return json("first");
                }});
    table_.add({"quick", Mode::Async, {}, [](const json&, CallContext&) -> Result { return json("quick"); }});

    for (int round = 0; round < 20; ++round) {
        std::optional<Result> warm, first, second;
        dispatcher_.dispatch("quick", json::object(), [&](Result r) { warm = std::move(r); });
        ASSERT_TRUE(loop_.pump_until([&] { return warm.has_value(); }));
        // Lets the warm-up's worker go back to waiting, so it is idle when the next two
        // calls arrive back to back (this sets the scene; nothing here is timed).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard lock(mutex);
            second_answered = false;
        }
        dispatcher_.dispatch("wait_for_second", json::object(), [&](Result r) { first = std::move(r); });
        dispatcher_.dispatch("quick", json::object(), [&](Result r) {
            second = std::move(r);
            std::lock_guard lock(mutex);
            second_answered = true;
            changed.notify_all();
        });
        ASSERT_TRUE(loop_.pump_until([&] { return first.has_value() && second.has_value(); },
                                     std::chrono::seconds(10)));
        ASSERT_EQ(*first, Result(json("first"))) << "round " << round;
        ASSERT_EQ(*second, Result(json("quick")));
    }
}

// A main loop whose post returns only once the main thread has run the work and let go of
// it: the moment at which a worker that still held a copy of the reply would drop the last
// reference to it.
class HandOverLoop final : public MainLoop {
public:
    void post(std::function<void()> work) override {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = ++posted_;
        queue_.push_back(std::move(work));
        changed_.notify_all();
        changed_.wait(lock, [&] { return finished_ >= ticket; });
    }
    // Runs posted work on the calling thread until `done` holds or the limit passes.
    bool pump_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
            auto work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
            ++finished_;
            changed_.notify_all();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::uint64_t posted_ = 0;
    std::uint64_t finished_ = 0;
};

// Stands for the page's reply object, which may be touched on the main thread alone.
struct ReleaseRecorder {
    std::atomic<bool>& released;
    std::thread::id& thread;
    ~ReleaseRecorder() {
        thread = std::this_thread::get_id();
        released = true;
    }
};

TEST(DispatcherReplies, AreReleasedOnTheMainThread) {
    HandOverLoop loop;
    testing::NoEvents events;
    CommandTable table;
    table.add({"async_work", Mode::Async, {}, [](const json&, CallContext&) -> Result { return json(1); }});
    table.add({"ordered_work", Mode::Ordered, {}, [](const json&, CallContext&) -> Result { return json(2); },
               std::chrono::seconds(5), "late"});
    Dispatcher dispatcher(table, loop, events);
    for (const char* name : {"async_work", "ordered_work"}) {
        SCOPED_TRACE(name);
        std::atomic<bool> released{false};
        std::thread::id release_thread;
        std::optional<Result> answer;
        {
            auto recorder = std::make_shared<ReleaseRecorder>(released, release_thread);
            dispatcher.dispatch(name, json::object(),
                                [&answer, recorder](Result r) { answer = std::move(r); });
        }
        ASSERT_TRUE(loop.pump_until([&] { return answer.has_value(); }));
        ASSERT_TRUE(answer->has_value());
        // The worker may still be finishing its task; whatever it held is gone by then.
        for (int i = 0; i < 500 && !released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(released);
        EXPECT_EQ(release_thread, std::this_thread::get_id());
    }
}

TEST(TaskRunnerLimits, AThreadTheSystemRefusesBecomesAnErrorTextNotAnAbort) {
    ManualLoop loop;
    testing::NoEvents events;
    CommandTable table;
    std::atomic<int> runs{0};
    table.add({"work", Mode::Async, {}, [&](const json&, CallContext&) -> Result {
                   ++runs;
                   return json(nullptr);
               }});
    table.add({"ordered_work", Mode::Ordered, {}, [&](const json&, CallContext&) -> Result {
                   ++runs;
                   return json(nullptr);
               }, std::chrono::seconds(1), "late"});
    Dispatcher dispatcher(table, loop, events,
                          {.start_thread = [](std::function<void()>) { return false; }});
    for (const char* name : {"work", "ordered_work"}) {
        std::optional<Result> answer;
        dispatcher.dispatch(name, json::object(), [&](Result r) { answer = std::move(r); });
        ASSERT_TRUE(answer.has_value()) << name;  // answered at once, nothing left pending
        ASSERT_FALSE(answer->has_value()) << name;
        EXPECT_EQ(answer->error(),
                  "The program could not start a worker thread for this call: the system refused a "
                  "new thread");
    }
    EXPECT_EQ(runs, 0);
}

TEST(TaskRunnerLimits, AtTheCapTasksWaitTheirTurnAndAllRun) {
    TaskRunner runner({.max_workers = 2});
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0, running = 0, most = 0;
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(runner.submit([&] {
            {
                std::lock_guard lock(mutex);
                most = std::max(most, ++running);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard lock(mutex);
            --running;
            ++done;
            changed.notify_all();
        }));
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done == 12; }));
    EXPECT_LE(most, 2);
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
