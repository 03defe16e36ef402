// Bridges a request on the owner thread to a coroutine on any executor: the
// owner's completion is the sending end of a hand-back (async/handback.hpp),
// safe from the owner thread whatever became of the caller and its runtime.
// Cancelling the wait (a time-out around it) marks the request abandoned;
// the owner then drops it and closes its channel.
#pragma once

#include "ssh/session_owner.hpp"

#include <quorl/async/handback.hpp>
#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <functional>
#include <memory>

namespace quorl::app {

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
    auto ex = co_await asio::this_coro::executor;
    quorl::async::Handback<R> back(ex);
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    std::function<void(R)> done = back.sender();
    owner->submit([start = std::move(start), abandoned, done = std::move(done)](SessionOwner& o) mutable {
        start(o, abandoned, std::move(done));
    });
    auto waiting = back.wait();
    auto got = co_await std::move(waiting);
    if (got) co_return std::move(*got);
    abandoned->store(true);
    owner->wake();
    co_return R(Error("Operation cancelled"));
}

}  // namespace quorl::app
