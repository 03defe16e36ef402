// General async helpers of the remote layer, built on Boost.Asio: a FIFO
// async mutex made of a one-token channel, and a time limit around an
// awaitable (awaitable_operators). Candidates for a shared async/ library.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>
#include <variant>

namespace quorl::app {

// Waiters are served in arrival order; may be held across co_await. Safe to
// lock from any executor and thread.
class ChannelMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(ChannelMutex* m) : m_(m) {}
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
        ChannelMutex* m_ = nullptr;
    };

    ChannelMutex() : token_(boost::asio::system_executor(), 1) { token_.try_send(boost::system::error_code{}); }
    ChannelMutex(const ChannelMutex&) = delete;
    ChannelMutex& operator=(const ChannelMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        co_await token_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return Guard(this);
    }

private:
    void unlock() { token_.try_send(boost::system::error_code{}); }
    boost::asio::experimental::concurrent_channel<boost::asio::system_executor, void(boost::system::error_code)>
        token_;
};

// The awaitable's result, or none when the limit expired first (the
// awaitable is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto first = co_await (std::move(op) || std::move(expiry));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::nullopt;
}

}  // namespace quorl::app
