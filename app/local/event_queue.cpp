/*
 * Keeps events in a deque under a mutex, with two one-slot channels as bells for the coroutines
 * that wait. send() and receive() check the state under the lock, release it to wait on their
 * bell, then check again, so a stale ring costs one more pass. Each side rings the other's bell
 * after a change.
 */
#include "local/event_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorl::app {

namespace asio = boost::asio;
using quorl::protocol::Event;
using boost::system::error_code;

std::size_t event_weight(const Event& event) {
    constexpr std::size_t kEventOverhead = 64;
    if (auto* out = event.get_if<Event::Output>()) return out->data.size() + kEventOverhead;
    return kEventOverhead;
}

EventQueue::EventQueue(asio::any_io_executor ex, std::size_t capacity_bytes)
    : capacity_(capacity_bytes), room_(ex, 1), data_(ex, 1) {}

asio::awaitable<bool> EventQueue::send(Event event) {
    const std::size_t weight = event_weight(event);
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (closed_) co_return false;
            // With a capacity of 10640, ten events of 1000 output bytes fit at 1064 each, and the
            // eleventh waits.
            if (events_.empty() || bytes_ + weight <= capacity_) {
                bytes_ += weight;
                events_.push_back(std::move(event));
                data_.try_send(error_code{});  // already rung is fine
                co_return true;
            }
        }
        // Room made between the check and this wait has rung the bell already.
        auto [ec] = co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
}

asio::awaitable<void> EventQueue::finish() {
    {
        std::lock_guard lock(mu_);
        finished_ = true;
    }
    data_.try_send(error_code{});
    co_return;
}

asio::awaitable<std::optional<Event>> EventQueue::receive() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (!events_.empty()) {
                Event event = std::move(events_.front());
                events_.pop_front();
                // Must subtract what send() added, so the weight is taken before the event is
                // moved out.
                bytes_ -= event_weight(event);
                room_.try_send(error_code{});
                co_return std::optional<Event>(std::move(event));
            }
            // Tested after the deque, so events queued before finish() are still handed out.
            if (finished_ || closed_) co_return std::nullopt;
        }
        auto [ec] = co_await data_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
    }
}

void EventQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        events_.clear();
        bytes_ = 0;
    }
    // Both sides may be waiting, and each has to wake to see closed_.
    room_.try_send(error_code{});
    data_.try_send(error_code{});
}

std::size_t EventQueue::size() const {
    std::lock_guard lock(mu_);
    return events_.size();
}

std::size_t EventQueue::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace quorl::app
