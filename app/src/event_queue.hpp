// The bounded queue between the daemon client's reader (the one producer)
// and the event dispatcher (the one consumer). When it is full the reader
// stops reading the socket, so a slow consumer delays replies instead of
// letting memory grow.
//
// Unlike closing a channel, finish() keeps what is queued: the consumer
// drains every event and only then sees the end.
#pragma once

#include <quorl/protocol/event.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <cstddef>
#include <optional>

namespace quorl::app {

class EventQueue {
public:
    static constexpr std::size_t kCapacity = 512;

    explicit EventQueue(boost::asio::any_io_executor ex, std::size_t capacity = kCapacity);

    // Waits for room. Returns false when the consumer is gone; the event is dropped.
    boost::asio::awaitable<bool> send(quorl::protocol::Event event);
    // The producer is done. Waits for room for the end mark.
    boost::asio::awaitable<void> finish();
    // The next event; nullopt once the producer has finished and all is drained.
    boost::asio::awaitable<std::optional<quorl::protocol::Event>> receive();
    // Ends the queue at once, dropping what waits (the consumer is gone, or
    // the producer was aborted). Later sends drop their events.
    void close();

    // Events waiting (approximate while others run; for tests).
    std::size_t size() const { return queued_.load(); }

private:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                       std::optional<quorl::protocol::Event>)>;
    Channel channel_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> ended_{false};
};

}  // namespace quorl::app
