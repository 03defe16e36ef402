// The queue between the daemon client's reader (the one producer) and the
// event dispatcher (the one consumer), bounded in bytes of session output.
// When it is full the reader stops reading the socket: a slow consumer delays
// the daemon (which then slows the programs writing to it) and the replies
// behind the events, and nothing is dropped.
//
// Unlike close(), finish() keeps what is queued: the consumer drains every
// event and only then sees the end.
#pragma once

#include <quorl/protocol/event.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quorl::app {

// What an event weighs against a byte bound: its output, plus a little for
// the event itself so that a flood of empty events is bounded too.
std::size_t event_weight(const quorl::protocol::Event& event);

class EventQueue {
public:
    static constexpr std::size_t kCapacityBytes = 4 * 1024 * 1024;

    // One event is always let in, however large, so any frame fits.
    explicit EventQueue(boost::asio::any_io_executor ex, std::size_t capacity_bytes = kCapacityBytes);

    // Waits for room. Returns false when the queue was closed; the event is dropped.
    boost::asio::awaitable<bool> send(quorl::protocol::Event event);
    // The producer is done; the consumer sees the end after the last event.
    boost::asio::awaitable<void> finish();
    // The next event; nullopt once the producer has finished and all is drained.
    boost::asio::awaitable<std::optional<quorl::protocol::Event>> receive();
    // Ends the queue at once, dropping what waits (the consumer is gone, or
    // the producer was aborted). Later sends drop their events.
    void close();

    // Events and bytes waiting (for tests and benchmarks).
    std::size_t size() const;
    std::size_t bytes() const;

private:
    using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<quorl::protocol::Event> events_;
    std::size_t bytes_ = 0;
    bool finished_ = false;
    bool closed_ = false;
    Bell room_;  // rung when the consumer has made room
    Bell data_;  // rung when an event or the end arrives
};

}  // namespace quorl::app
