// Keychain calls on their own thread with a time limit: an answer in time is
// returned, a call that does not answer is given up (and those queued behind
// it too), and a runtime may go while a call is stuck without the late answer
// touching it. The first calls of a context may come from several threads
// at once.
#include "store/keychain_calls.hpp"
#include "core/runtime.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace std::chrono_literals;

namespace {
// A call that blocks until released, as one waiting for an unlock prompt.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    std::atomic<bool> answered{false};
};

boost::asio::awaitable<std::optional<int>> call(std::function<int()> f, std::chrono::milliseconds limit) {
    co_return co_await keychain_call<int>(std::move(f), limit);
}
}  // namespace

TEST(KeychainCall, AnswersInTimeAndGivesUpOnACallThatHangs) {
    Runtime rt(2);
    EXPECT_EQ(run(rt.executor(), call([] { return 7; }, 10s)), std::optional<int>(7));

    auto gate = std::make_shared<Gate>();
    std::promise<void> entered;
    auto stuck = start(rt.executor(), call([gate, &entered] {
        entered.set_value();
        gate->opened.wait();
        return 1;
    }, 200ms));
    // Two spawned calls may reach the keychain thread in either order: the
    // second is queued only once the first holds the thread.
    entered.get_future().wait();
    auto behind = start(rt.executor(), call([] { return 2; }, 200ms));
    EXPECT_EQ(*stuck.get(), std::nullopt);
    EXPECT_EQ(*behind.get(), std::nullopt) << "one call at a time: it waits behind the stuck one";
    gate->open.set_value();
    // Once the stuck call returns, the thread serves calls again.
    std::optional<int> later;
    for (int i = 0; i < 100 && !later; ++i) later = run(rt.executor(), call([] { return 3; }, 200ms));
    EXPECT_EQ(later, std::optional<int>(3));
}

TEST(KeychainCall, ARuntimeGoesWhileACallIsStuck) {
    auto gate = std::make_shared<Gate>();
    {
        Runtime rt(2);
        auto stuck = start(rt.executor(), call([gate] {
            gate->opened.wait();
            gate->answered = true;
            return 1;
        }, 100ms));
        EXPECT_EQ(*stuck.get(), std::nullopt);
        // A caller still waiting when the runtime goes.
        auto waiting = start(rt.executor(), call([] { return 2; }, 1h));
        std::this_thread::sleep_for(50ms);
        rt.stop();
    }  // the runtime and its context are freed here; the call is still stuck
    gate->open.set_value();
    for (int i = 0; i < 200 && !gate->answered; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gate->answered);
    // The late answer must find the context gone and touch nothing of it
    // (the sanitizer build checks); give the thread time to get there.
    std::this_thread::sleep_for(100ms);
}

TEST(KeychainCall, FirstCallsFromSeveralThreadsAtOnce) {
    // Each runtime's first calls race to make its keychain thread; the
    // context keeps one and destroys the others, which must end cleanly.
    for (int round = 0; round < 50; ++round) {
        Runtime rt(4);
        std::vector<std::future<std::optional<std::optional<int>>>> calls;
        for (int i = 0; i < 8; ++i) calls.push_back(start(rt.executor(), call([i] { return i; }, 10s)));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(*calls[i].get(), std::optional<int>(i));
    }
}
