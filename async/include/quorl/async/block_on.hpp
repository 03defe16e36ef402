// Waiting for a coroutine from a thread outside every executor (main, GTK
// start-up, tests). Never call it on a thread of `ex` itself: it would wait
// for work that can only run on the thread it blocks.
#pragma once

#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace quorl::async {

namespace detail {
// use_future needs a default-constructible result; Result<T> is not.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// Runs the awaitable on ex and returns its result; its exception is rethrown.
template <class T>
T block_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(std::move(ex), std::move(op), boost::asio::use_future).get();
    } else {
        return std::move(
            *boost::asio::co_spawn(std::move(ex), detail::as_optional(std::move(op)), boost::asio::use_future).get());
    }
}

}  // namespace quorl::async
