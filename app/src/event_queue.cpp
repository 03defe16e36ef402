/*
 * Wraps a concurrent channel of optional events in which an empty optional marks the end. send()
 * and finish() suspend while it is full; receive() passes events on until it meets the end mark or
 * a channel error, then sets ended_ so later calls return at once.
 */
#include "event_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::app {

namespace asio = boost::asio;
using quorl::protocol::Event;

EventQueue::EventQueue(asio::any_io_executor ex, std::size_t capacity) : channel_(std::move(ex), capacity) {}

asio::awaitable<bool> EventQueue::send(Event event) {
    // Counted before the wait, so receive() cannot decrement first and wrap below zero.
    ++queued_;
    auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::optional<Event>(std::move(event)),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) {
        --queued_;
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> EventQueue::finish() {
    co_await channel_.async_send(boost::system::error_code{}, std::optional<Event>(),
                                 asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::optional<Event>> EventQueue::receive() {
    if (ended_.load()) co_return std::nullopt;
    auto [ec, event] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !event) {
        ended_.store(true);
        co_return std::nullopt;
    }
    --queued_;
    co_return std::move(event);
}

void EventQueue::close() { channel_.close(); }

}  // namespace quorl::app
