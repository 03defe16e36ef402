// Bridges a request on the owner thread to a coroutine on any executor: the
// owner's completion stores the result and signals a one-slot channel that
// the coroutine awaits. Cancelling the wait (a time-out around it) marks the
// request abandoned; the owner then drops it and closes its channel.
#pragma once

#include "session_owner.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quorl::app {

template <class R>
struct OwnerSlot {
    std::mutex mu;
    std::optional<R> value;
};

// The completion handed to the owner thread. It keeps the caller's executor
// busy (tracked work) until the owner has let go of it, so the channel, bound
// to that executor, is never destroyed after its io_context.
template <class R>
struct OwnerCompletion {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    struct State {
        boost::asio::any_io_executor work;  // first member: released last
        std::shared_ptr<Signal> signal;
        std::shared_ptr<OwnerSlot<R>> slot;
    };
    std::shared_ptr<State> state;

    void operator()(R r) const {
        {
            std::lock_guard lock(state->slot->mu);
            state->slot->value.emplace(std::move(r));
        }
        // A stopped runtime never resumes the waiter, and once it shuts down
        // Asio drops the channel's waiter without resetting the channel, so a
        // signal then would complete a waiter that is gone.
        if (runtime_stopped(state->work)) return;
        state->signal->try_send(boost::system::error_code{});
    }

    // io_context and thread_pool both run on Asio's scheduler service.
    static bool runtime_stopped(const boost::asio::any_io_executor& ex) {
        auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
        using Scheduler = boost::asio::detail::scheduler;
        return boost::asio::has_service<Scheduler>(ctx) && boost::asio::use_service<Scheduler>(ctx).stopped();
    }
};

template <class R>
OwnerCompletion<R> make_owner_completion(boost::asio::any_io_executor ex,
                                         std::shared_ptr<typename OwnerCompletion<R>::Signal> signal,
                                         std::shared_ptr<OwnerSlot<R>> slot) {
    namespace asio = boost::asio;
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    return OwnerCompletion<R>{std::make_shared<typename OwnerCompletion<R>::State>(
        typename OwnerCompletion<R>::State{std::move(work), std::move(signal), std::move(slot)})};
}

// Calls f once and lets go of it on this thread at once.
template <class R>
void complete_once(std::function<void(R)>& f, R r) {
    auto once = std::move(f);
    f = nullptr;
    once(std::move(r));
}

// start(owner, abandoned, done) runs on the owner thread (or inline once the
// session has ended) and must call done exactly once.
template <class R, class Start>
boost::asio::awaitable<R> owner_call(std::shared_ptr<SessionOwner> owner, Start start) {
    namespace asio = boost::asio;
    using Signal = typename OwnerCompletion<R>::Signal;
    auto ex = co_await asio::this_coro::executor;
    auto signal = std::make_shared<Signal>(ex, 1);
    auto slot = std::make_shared<OwnerSlot<R>>();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::function<void(R)> done = make_owner_completion<R>(ex, signal, slot);
    owner->submit([start = std::move(start), abandoned, done = std::move(done)](SessionOwner& o) mutable {
        start(o, abandoned, std::move(done));
    });
    co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(slot->mu);
    if (slot->value) co_return std::move(*slot->value);
    abandoned->store(true);
    owner->wake();
    co_return R(Error("Operation cancelled"));
}

}  // namespace quorl::app
