// Two small asynchronous tools the app store needs: a FIFO async mutex that
// may be held across co_await (a std::mutex may not), and a way to run a
// blocking call on a pool for blocking work and resume where we were.
#pragma once

#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::app {

class AsyncMutex {
public:
    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Completes once the caller owns the mutex; waiters are served in order.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                auto waiter = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
                std::unique_lock lock(m_);
                if (!locked_) {
                    locked_ = true;
                    lock.unlock();
                    waiter->complete();
                    return;
                }
                waiters_.push_back(std::move(waiter));
            },
            token);
    }

    boost::asio::awaitable<void> lock() { return async_lock(boost::asio::use_awaitable); }

    // For threads outside any executor (start-up).
    void lock_blocking() {
        std::promise<void> p;
        auto f = p.get_future();
        {
            std::unique_lock lock(m_);
            if (!locked_) {
                locked_ = true;
                return;
            }
            waiters_.push_back(std::make_unique<PromiseWaiter>(std::move(p)));
        }
        f.get();
    }

    bool try_lock() {
        std::lock_guard lock(m_);
        if (locked_) return false;
        locked_ = true;
        return true;
    }

    // Hands ownership straight to the next waiter, if any.
    void unlock() {
        std::unique_ptr<Waiter> next;
        {
            std::lock_guard lock(m_);
            if (waiters_.empty()) {
                locked_ = false;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next->complete();
    }

private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void complete() = 0;
    };
    template <class Handler>
    struct HandlerWaiter : Waiter {
        explicit HandlerWaiter(Handler h)
            : handler(std::move(h)),
              work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                       boost::asio::execution::outstanding_work.tracked)) {}
        void complete() override {
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, std::move(handler));
        }
        Handler handler;
        std::decay_t<decltype(boost::asio::prefer(
            std::declval<boost::asio::associated_executor_t<Handler>>(),
            boost::asio::execution::outstanding_work.tracked))>
            work;
    };
    struct PromiseWaiter : Waiter {
        explicit PromiseWaiter(std::promise<void> p) : promise(std::move(p)) {}
        void complete() override { promise.set_value(); }
        std::promise<void> promise;
    };

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Runs f() on `ex` (a pool for blocking work) and resumes the caller on its
// own executor with f's result; an exception from f is rethrown here.
template <class F>
auto run_blocking(boost::asio::any_io_executor ex, F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    // Not a coroutine itself: g++ 12 mishandles by-value parameters of
    // coroutines that are awaited straight away.
    return boost::asio::co_spawn(
        std::move(ex), [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
        boost::asio::use_awaitable);
}

}  // namespace quorl::app
