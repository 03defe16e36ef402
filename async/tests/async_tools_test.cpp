// The async helpers on a real multi-threaded runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quorl/async/block_on.hpp"
#include "quorl/async/blocking.hpp"
#include "quorl/async/mutex.hpp"
#include "quorl/async/one_shot.hpp"
#include "quorl/async/runtime.hpp"
#include "quorl/async/with_timeout.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace quorl::async;

// The main thread holds the mutex while eight coroutines queue on it one at a time, so arrival
// order is known although four workers run them.
TEST(AsyncMutex, ServesWaitersInArrivalOrderAcrossSuspension) {
    Runtime rt(4);
    AsyncMutex mu;
    mu.lock_blocking();  // held while the waiters queue up in a known order
    std::vector<int> order;
    std::atomic<int> done{0};
    for (int i = 0; i < 8; ++i) {
        // The callable itself goes to co_spawn, which keeps its own copy, so the captured i
        // outlives this loop iteration and the suspensions.
        auto body = [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mu.scoped_lock();
            asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
            co_await t.async_wait(asio::use_awaitable);  // held across a suspension
            // The vector has no lock of its own; only the guard, still held after the timer, keeps
            // two workers from appending together.
            order.push_back(i);
            ++done;
        };
        // Each waiter is queued before the next one starts: the lock
        // attempt happens inside the coroutine, so wait for it to park.
        asio::co_spawn(rt.executor(), body, asio::detached);
        while (mu.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    // Ownership passes to waiter 0, then each guard's release hands it to the next, and the mutex
    // reads as locked until the last one lets go.
    mu.unlock();
    while (done < 8) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(RunBlocking, RunsOnThePoolAndResumesWithTheResult) {
    Runtime rt(2);
    auto caller = block_on(rt.executor(), [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto pool = blocking_executor(co_await asio::this_coro::executor);
        auto where = [] { return std::this_thread::get_id(); };
        auto ran_on = co_await run_blocking(pool, where);
        // The second id is read after the co_await, so it names the thread the coroutine resumed
        // on, which must not be the one that ran the call.
        co_return std::pair(ran_on, std::this_thread::get_id());
    }());
    EXPECT_NE(caller.first, caller.second);

    // A throwing call becomes an Error for a Result type, never a crash.
    auto r = block_on(rt.executor(), [&]() -> asio::awaitable<quorl::Result<int>> {
        auto pool = blocking_executor(co_await asio::this_coro::executor);
        auto boom = []() -> quorl::Result<int> { throw std::runtime_error("disk gone"); };
        co_return co_await run_blocking(pool, boom);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "disk gone");
}

TEST(WithTimeout, ResultInTimeElseNoneAndTheOperationCancelled) {
    Runtime rt(2);
    auto sleep_then = [](std::chrono::milliseconds d, int v) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);
        co_return v;
    };
    EXPECT_EQ(block_on(rt.executor(), with_timeout(sleep_then(1ms, 7), 10s)), std::optional<int>(7));
    // The expiry wins after 10ms and cancels the sleep, whose timer wait then throws; the || waits
    // for both sides to end, so a sleep that ignored cancellation would last the full 10s.
    EXPECT_EQ(block_on(rt.executor(), with_timeout(sleep_then(10s, 7), 10ms)), std::nullopt);
}

TEST(OneShot, FirstValueWinsAndCloseWakesTheWaiterEmpty) {
    Runtime rt(2);
    OneShot<int> slot;
    std::thread producer([&] { EXPECT_TRUE(slot.set(5)); });
    producer.join();
    // The channel buffers one value, and the unread 5 still fills it, so 6 is refused.
    EXPECT_FALSE(slot.set(6));
    EXPECT_EQ(block_on(rt.executor(), slot.wait()), std::optional<int>(5));

    OneShot<int> abandoned;
    std::thread([&] { abandoned.close(); }).join();
    // The close came before this wait, so the receive fails at once on the empty channel and
    // wait() turns the error into none.
    EXPECT_EQ(block_on(rt.executor(), abandoned.wait()), std::nullopt);
}
