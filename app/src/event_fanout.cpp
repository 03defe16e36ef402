/*
 * Carries events from one queue to many receivers. The dispatcher task takes an event, gives
 * output to the orchestrator, then publishes through SessionSubscribers to the session's
 * EventBroadcast, which pushes one shared copy to its live EventReceivers. On the other side
 * forward_session_output awaits next() and writes JSON to its sink. Locks nest in one direction,
 * subscribers, then broadcast, then receiver, so code holding a receiver's lock must not call back
 * up.
 */
#include "event_fanout.hpp"

#include "log.hpp"
#include "orchestrator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <variant>

namespace quorl::app {

namespace asio = boost::asio;
using boost::system::error_code;

// One slot is enough: a ring only means "look again", and next() rereads the whole state after it.
EventReceiver::EventReceiver(asio::any_io_executor ex) : doorbell_(std::move(ex), 1) {}

void EventReceiver::push(std::shared_ptr<const Event> event, std::size_t capacity) {
    {
        std::lock_guard lock(mu_);
        // With a capacity of 256, 300 pushes and no read leave events 45 to 300 queued and lagged_
        // at 44.
        if (queue_.size() >= capacity) {
            queue_.pop_front();
            ++lagged_;
        }
        queue_.push_back(std::move(event));
    }
    // Rung after the lock is released, so a woken reader does not run straight into it.
    doorbell_.try_send(error_code{});  // already rung is fine
}

// Leaves the queue alone, so next() still hands out what was pushed before it reports the close.
void EventReceiver::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    doorbell_.try_send(error_code{});
}

// The order of the checks matters: the loss comes first because the lost events were older than
// those still queued, and closed comes last so nothing queued is skipped. The lock's scope ends
// before the co_await, so the mutex is not held while suspended. A leftover ring costs just one
// more pass.
asio::awaitable<EventReceiver::Item> EventReceiver::next() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (lagged_ > 0) {
                Item item;
                item.lagged = lagged_;
                lagged_ = 0;
                co_return item;
            }
            if (!queue_.empty()) {
                Item item;
                item.event = std::move(queue_.front());
                queue_.pop_front();
                co_return item;
            }
            if (closed_) {
                Item item;
                item.closed = true;
                co_return item;
            }
        }
        // A push between the check and this wait has rung the bell already.
        co_await doorbell_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

// Receivers can outlive the broadcast, since their subscribers own them; without this a waiting
// next() would never resume.
EventBroadcast::~EventBroadcast() {
    for (auto& weak : receivers_) {
        if (auto r = weak.lock()) r->close();
    }
}

// Holding mu_ across all the pushes keeps concurrent publishers from reaching different receivers
// in different orders.
void EventBroadcast::publish(const std::shared_ptr<const Event>& event) {
    std::lock_guard lock(mu_);
    // Next free slot for a live entry. From [A, gone, C], A stays at 0, C moves from 2 to 1, and
    // the resize to 2 cuts the rest.
    std::size_t live = 0;
    for (std::size_t i = 0; i < receivers_.size(); ++i) {
        auto r = receivers_[i].lock();
        if (!r) continue;  // that view has gone; compact it away
        r->push(event, kCapacity);
        if (live != i) receivers_[live] = std::move(receivers_[i]);  // never a self-move: it empties
        ++live;
    }
    receivers_.resize(live);
}

// Only a weak pointer is kept here: the caller's pointer keeps the subscription alive, and
// dropping it unsubscribes. Earlier events are not replayed.
std::shared_ptr<EventReceiver> EventBroadcast::subscribe(asio::any_io_executor ex) {
    auto r = std::make_shared<EventReceiver>(std::move(ex));
    std::lock_guard lock(mu_);
    receivers_.push_back(r);
    return r;
}

std::size_t EventBroadcast::receiver_count() {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (auto& weak : receivers_) n += weak.expired() ? 0 : 1;
    return n;
}

std::shared_ptr<EventReceiver> SessionSubscribers::subscribe(const Uuid& id, asio::any_io_executor ex) {
    std::lock_guard lock(mu_);
    auto& channel = channels_[id];
    if (!channel) channel = std::make_shared<EventBroadcast>();
    return channel->subscribe(std::move(ex));
}

void SessionSubscribers::publish(const Uuid& id, const std::shared_ptr<const Event>& event) {
    std::lock_guard lock(mu_);
    // Uses find, not operator[], so events of sessions nobody attached to add no entries.
    auto it = channels_.find(id);
    if (it != channels_.end()) it->second->publish(event);
}

// Stays true after the last receiver has gone, as entries are not erased.
bool SessionSubscribers::contains(const Uuid& id) {
    std::lock_guard lock(mu_);
    return channels_.count(id) != 0;
}

// The reference points into the event, so copy the id before moving or dropping the event.
const Uuid& event_session_id(const Event& event) {
    return std::visit([](const auto& e) -> const Uuid& { return e.session_id; }, event.value);
}

namespace {
asio::awaitable<void> event_dispatcher(std::shared_ptr<EventQueue> events,
                                       std::shared_ptr<SessionSubscribers> subscribers,
                                       std::shared_ptr<OrchestratorState> orchestrator) {
    for (;;) {
        auto event = co_await events->receive();
        if (!event) break;
        // `out` points into the event, so this must come before the move below. The orchestrator
        // may be null.
        if (auto* out = event->get_if<Event::Output>(); out && orchestrator) {
            orchestrator->push_output(out->session_id, out->data);
        }
        // A copy, because the next line moves the event away.
        Uuid id = event_session_id(*event);
        subscribers->publish(id, std::make_shared<const Event>(std::move(*event)));
    }
}
}  // namespace

void spawn_event_dispatcher(asio::any_io_executor ex, std::shared_ptr<EventQueue> events,
                            std::shared_ptr<SessionSubscribers> subscribers,
                            std::shared_ptr<OrchestratorState> orchestrator) {
    asio::co_spawn(ex, event_dispatcher(std::move(events), std::move(subscribers), std::move(orchestrator)),
                   asio::detached);
}

std::string session_output_data_json(std::span<const std::uint8_t> data) {
    // Each byte as its decimal text and a comma, precomputed: this runs once
    // per byte of every session's output.
    struct Entry {
        // Exactly fits the longest entry, "255,", with no terminator; `len` gives the part in use.
        char text[4];
        std::uint8_t len;
    };
    static const auto table = [] {
        std::array<Entry, 256> t{};
        for (int i = 0; i < 256; ++i) {
            auto s = std::to_string(i) + ",";
            std::memcpy(t[i].text, s.data(), s.size());
            t[i].len = static_cast<std::uint8_t>(s.size());
        }
        return t;
    }();
    static constexpr std::string_view head = R"({"type":"Data","data":[)";
    std::string out;
    // Room for the worst case, four characters per byte, plus the closing "]}"; the last resize
    // trims it.
    out.resize(head.size() + data.size() * 4 + 2);
    char* p = out.data();
    std::memcpy(p, head.data(), head.size());
    p += head.size();
    for (std::uint8_t b : data) {
        // A short entry such as "7," also writes unused bytes after it, which the next write
        // covers or the final resize cuts. Four reserved per byte keep this within the buffer.
        std::memcpy(p, table[b].text, 4);  // fixed-size copy; the length decides what counts
        p += table[b].len;
    }
    // With no data there is no comma, and stepping back would overwrite the '['.
    if (!data.empty()) --p;  // the last comma
    *p++ = ']';
    *p++ = '}';
    out.resize(static_cast<std::size_t>(p - out.data()));
    return out;
}

std::string session_output_exited_json(std::int32_t exit_code) {
    return fmt::format(R"({{"type":"Exited","exit_code":{}}})", exit_code);
}

asio::awaitable<void> forward_session_output(std::shared_ptr<EventReceiver> receiver, std::shared_ptr<ChannelSink> sink,
                                             Uuid session_id) {
    for (;;) {
        auto item = co_await receiver->next();
        if (item.closed) co_return;
        // A lag item carries no event, so it must be dealt with before the dereference below.
        if (item.lagged > 0) {
            log_event(LogLevel::Warn,
                      fmt::format("Session {} event receiver lagged by {} messages", session_id, item.lagged));
            continue;
        }
        const Event& event = *item.event;
        if (auto* out = event.get_if<Event::Output>()) {
            // Returning releases the receiver, and the broadcast drops its entry at the next
            // publish.
            if (!sink->send(session_output_data_json(out->data))) co_return;
        } else if (auto* exited = event.get_if<Event::SessionExited>()) {
            sink->send(session_output_exited_json(exited->exit_code));
            co_return;
        }
    }
}

}  // namespace quorl::app
