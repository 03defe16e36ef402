// A value handed back from a thread outside the runtime: it resumes the
// waiter while the runtime runs, and is dropped, touching nothing of the
// runtime, once the runtime has stopped, shut down or been destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quorl/async/handback.hpp"
#include "quorl/async/runtime.hpp"
#include "quorl/async/with_timeout.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorl::async::Handback;
using quorl::async::Runtime;

namespace {

using Sender = Handback<int>::Sender;

// Spawns `count` coroutines that each wait for a hand-back; their senders
// once all of them wait.
std::vector<Sender> waiters(asio::any_io_executor ex, int count, std::shared_ptr<std::atomic<int>> resumed) {
    auto senders = std::make_shared<std::vector<Sender>>();
    auto mu = std::make_shared<std::mutex>();
    auto all_waiting = std::make_shared<std::promise<void>>();
    auto waiting = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < count; ++i) {
        asio::co_spawn(
            ex,
            [=]() -> asio::awaitable<void> {
                Handback<int> back(co_await asio::this_coro::executor);
                {
                    std::lock_guard lock(*mu);
                    senders->push_back(back.sender());
                }
                if (++*waiting == count) all_waiting->set_value();
                auto w = back.wait();
                auto v = co_await std::move(w);
                if (v) ++*resumed;
            },
            asio::detached);
    }
    EXPECT_EQ(all_waiting->get_future().wait_for(30s), std::future_status::ready);
    std::lock_guard lock(*mu);
    return *senders;
}

}  // namespace

TEST(Handback, ResumesTheWaiterOnItsRuntime) {
    Runtime rt(2);
    auto resumed = std::make_shared<std::atomic<int>>(0);
    auto senders = waiters(rt.executor(), 20, resumed);
    std::thread owner([&] {
        for (auto& s : senders) EXPECT_TRUE(s(7));
        for (auto& s : senders) EXPECT_FALSE(s(8));  // the first value wins
    });
    owner.join();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (*resumed < 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(*resumed, 20);
}

TEST(Handback, AValueSentBeforeTheWaitIsKeptAndACancelledWaitEndsEmpty) {
    Runtime rt(2);
    std::promise<std::pair<std::optional<int>, std::optional<int>>> got;
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            Handback<int> early(ex);
            early.sender()(5);
            auto w1 = early.wait();
            auto first = co_await std::move(w1);
            Handback<int> never(ex);
            auto w2 = quorl::async::with_timeout(never.wait(), 20ms);
            auto second = co_await std::move(w2);
            got.set_value({first, second ? *second : std::optional<int>(-1)});
        },
        asio::detached);
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto [first, second] = f.get();
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, -1);  // timed out: no value
}

// The owner threads complete while the runtime stops and after it is gone
// (a connection released during shutdown). Under the sanitizers this fails on
// any touch of the stopped context, its channels or the dropped waiters.
TEST(Handback, ValuesSentDuringAndAfterStopAreDropped) {
    for (int round = 0; round < 20; ++round) {
        auto rt = std::make_unique<Runtime>(4);
        auto resumed = std::make_shared<std::atomic<int>>(0);
        auto senders = waiters(rt->executor(), 64, resumed);
        std::atomic<bool> go{false};
        std::vector<std::thread> owners;
        for (int t = 0; t < 4; ++t) {
            owners.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (std::size_t i = static_cast<std::size_t>(t); i < senders.size(); i += 4) senders[i](1);
            });
        }
        go = true;
        rt->stop();
        rt.reset();
        for (auto& o : owners) o.join();
        // After the runtime is gone every value is dropped.
        for (auto& s : senders) EXPECT_FALSE(s(2)) << round;
    }
}

// A context shut down without Runtime::stop (a bare io_context): the
// waiters are dropped by Asio, and a later value must not reach them.
TEST(Handback, AValueAfterAContextShutDownTouchesNothing) {
    struct Context : asio::io_context {
        using asio::execution_context::shutdown;
    };
    auto ctx = std::make_unique<Context>();
    std::unique_ptr<Sender> sender;
    bool resumed = false;
    asio::co_spawn(
        *ctx,
        [&]() -> asio::awaitable<void> {
            Handback<int> back(co_await asio::this_coro::executor);
            sender = std::make_unique<Sender>(back.sender());
            auto w = back.wait();
            co_await std::move(w);
            resumed = true;
        },
        asio::detached);
    ctx->poll();
    ASSERT_TRUE(sender);
    ctx->stop();
    ctx->shutdown();
    EXPECT_FALSE((*sender)(1));
    ctx.reset();
    EXPECT_FALSE((*sender)(1));
    EXPECT_FALSE(resumed);
}
