// The owner thread may complete a request after the caller's runtime has
// stopped and shut down (a connection released during teardown). Asio then
// has dropped the waiting coroutine but left its channel marked as having a
// waiter; completing must not touch it.
#include "owner_call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace asio = boost::asio;
using quorl::app::make_owner_completion;
using quorl::app::OwnerCompletion;
using quorl::app::OwnerSlot;

namespace {

// Lets the test run the shutdown that the destructor would run.
struct Context : asio::io_context {
    using asio::execution_context::shutdown;
};

}  // namespace

TEST(OwnerCompletion, CompletingAfterTheRuntimeShutDownDoesNothing) {
    auto ctx = std::make_unique<Context>();
    std::unique_ptr<OwnerCompletion<int>> done;
    bool resumed = false;
    asio::co_spawn(
        *ctx,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto signal = std::make_shared<OwnerCompletion<int>::Signal>(ex, 1);
            done = std::make_unique<OwnerCompletion<int>>(
                make_owner_completion<int>(ex, signal, std::make_shared<OwnerSlot<int>>()));
            co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
            resumed = true;
        },
        asio::detached);
    ctx->poll();
    ASSERT_TRUE(done);
    ctx->stop();
    ctx->shutdown();
    (*done)(1);  // used to dereference the dropped waiter
    EXPECT_FALSE(resumed);
    done.reset();
    ctx.reset();
}

TEST(OwnerCompletion, CompletingOnALiveRuntimeResumesTheWaiter) {
    asio::io_context ctx;
    int got = 0;
    std::unique_ptr<OwnerCompletion<int>> done;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            auto signal = std::make_shared<OwnerCompletion<int>::Signal>(ex, 1);
            auto slot = std::make_shared<OwnerSlot<int>>();
            done = std::make_unique<OwnerCompletion<int>>(make_owner_completion<int>(ex, signal, slot));
            co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
            got = *slot->value;
        },
        asio::detached);
    ctx.poll();
    ASSERT_TRUE(done);
    (*done)(42);
    done.reset();  // lets go of its work, so run() can end
    ctx.run();
    EXPECT_EQ(got, 42);
}
