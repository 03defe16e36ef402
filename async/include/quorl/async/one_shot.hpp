// A one-shot slot: one producer sets a value once (from any thread), one
// consumer awaits it on its own executor. The hand-back of a blocking owner
// thread (libssh, libsecret, dialogs) to async code.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::async {

template <class T>
class OneShot {
public:
    OneShot() : ch_(boost::asio::system_executor(), 1) {}
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    // The first value wins; later ones are refused (false).
    bool set(T value) { return ch_.try_send(boost::system::error_code{}, std::move(value)); }

    // The value, or none when the slot was closed without one.
    boost::asio::awaitable<std::optional<T>> wait() {
        auto [ec, value] = co_await ch_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return std::optional<T>(std::move(value));
    }

    // Wakes the waiter without a value (the producer gave up).
    void close() { ch_.close(); }

private:
    boost::asio::experimental::concurrent_channel<boost::asio::system_executor, void(boost::system::error_code, T)>
        ch_;
};

}  // namespace quorl::async
