// A FIFO async mutex that may be held across co_await (a std::mutex may
// not). Waiters are served in arrival order; unlocking hands ownership
// straight to the next waiter, whose completion is posted to its executor.
#pragma once

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::async {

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

    // Owns the mutex until destroyed or released; may live across co_await.
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                release();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_ = nullptr;
    };

    boost::asio::awaitable<Guard> scoped_lock() {
        co_await lock();
        co_return Guard(this);
    }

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

    // Waiters queued now (for tests and diagnostics).
    std::size_t waiting() {
        std::lock_guard lock(m_);
        return waiters_.size();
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

}  // namespace quorl::async
