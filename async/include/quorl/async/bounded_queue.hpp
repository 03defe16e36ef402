// A queue bounded in bytes between any number of producers and one consumer.
//
// Invariants:
// - items leave in the order they were queued; nothing is dropped while the
//   queue is open;
// - a producer waits while the queue holds capacity bytes or more, so the
//   queue holds at most the capacity plus one item;
// - after close() producers fail at once and the consumer sees the end once
//   it has taken what is left (or at once, with close(true)).
// Threads: any. One mutex, held only to queue or take, never across a wait.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::async {

namespace asio = boost::asio;

template <class T, class Weigh>
class BoundedQueue {
    using Notify = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

public:
    BoundedQueue(asio::any_io_executor consumer, std::size_t capacity_bytes, Weigh weigh = {})
        : capacity_(capacity_bytes), weigh_(std::move(weigh)), consumer_notify_(consumer, 1) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Waits for room; false once the queue is closed.
    asio::awaitable<bool> push(T item) {
        const std::size_t weight = weigh_(item);
        std::shared_ptr<Notify> wait;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (closed_) co_return false;
                if (bytes_ < capacity_) {
                    items_.push_back(std::move(item));
                    bytes_ += weight;
                    break;
                }
                if (!wait) wait = std::make_shared<Notify>(co_await asio::this_coro::executor, 1);
                waiting_.push_back(wait);
            }
            co_await wait->async_receive(asio::as_tuple(asio::use_awaitable));
        }
        consumer_notify_.try_send(boost::system::error_code{});
        co_return true;
    }

    // Moves every queued item into `out`, waiting while there is none. False
    // at the end (closed and, unless closed at once, drained).
    asio::awaitable<bool> pop_all(std::vector<T>& out) {
        for (;;) {
            std::vector<std::shared_ptr<Notify>> wake;
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty() && !discard_) {
                    for (auto& i : items_) out.push_back(std::move(i));
                    items_.clear();
                    bytes_ = 0;
                    wake.swap(waiting_);
                } else if (closed_) {
                    co_return false;
                }
            }
            if (!out.empty()) {
                for (auto& w : wake) w->try_send(boost::system::error_code{});
                co_return true;
            }
            co_await consumer_notify_.async_receive(asio::as_tuple(asio::use_awaitable));
        }
    }

    // With `discard`, what is still queued is dropped instead of delivered.
    void close(bool discard = false) {
        std::vector<std::shared_ptr<Notify>> wake;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            discard_ = discard_ || discard;
            wake.swap(waiting_);
        }
        for (auto& w : wake) w->try_send(boost::system::error_code{});
        consumer_notify_.try_send(boost::system::error_code{});
    }

    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    const std::size_t capacity_;
    Weigh weigh_;
    mutable std::mutex mutex_;
    std::deque<T> items_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    bool discard_ = false;
    std::vector<std::shared_ptr<Notify>> waiting_;
    Notify consumer_notify_;
};

}  // namespace quorl::async
