// Session event fan-out: the event dispatcher drains the daemon's event
// queue, copies output into the orchestrator buffers and publishes each event
// on its session's broadcast channel (async::BoundedBroadcast); each attached
// view has a receiver and a forwarding task that turns events into
// SessionOutput messages on its page channel.
//
// Invariants:
// - nothing is dropped: an event is published to every receiver at once, and
//   once a receiver holds kReceiverBytes of output or more the dispatcher
//   waits for room (so one holds at most one event more), the daemon client
//   stops reading the socket and the daemon slows the programs writing to it.
//   Published before the wait, an event never reaches a view that subscribed
//   during it, whose history fetch holds it already. The page's channel
//   pushes back the same way (ChannelSink::wait_for_room); a page that takes
//   nothing for long has its channels closed by the shell, which ends its
//   forwarders;
// - a receiver is not bounded until its forwarder starts: the attach reply
//   that starts it comes behind the history on the same socket;
// - events of one session reach every receiver in the daemon's order;
// - the dispatcher takes the orchestrator lock, then separately the
//   subscriber lock, never both, and waits for room holding neither.
#pragma once

#include "local/event_queue.hpp"
#include "core/shell_interface.hpp"

#include <quorl/async/bounded_broadcast.hpp>
#include <quorl/async/mutex.hpp>
#include <quorl/protocol/event.hpp>
#include <quorl/protocol/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorl::app {

using quorl::protocol::Event;
using quorl::protocol::Uuid;

class OrchestratorState;

// Weighs a channel's event.
struct EventPtrWeight {
    std::size_t operator()(const std::shared_ptr<const Event>& event) const { return event_weight(*event); }
};
using EventChannel = quorl::async::BoundedBroadcast<std::shared_ptr<const Event>, EventPtrWeight>;

// One subscriber's view of a session channel.
class EventReceiver {
public:
    static constexpr std::size_t kReceiverBytes = 2 * 1024 * 1024;

    explicit EventReceiver(std::unique_ptr<EventChannel::Receiver> receiver) : receiver_(std::move(receiver)) {}

    struct Item {
        std::shared_ptr<const Event> event;  // null when closed
        bool closed = false;                 // the channel's sender is gone
    };
    // Waits for the next item. Adjacent output events are joined into one of
    // at most `join_bytes` of output (0: never joined), so a fast session
    // reaches the page in few large messages.
    boost::asio::awaitable<Item> next(std::size_t join_bytes = 0);

    // Puts an event ahead of everything held: a view's own history, given
    // before start() and after the live output that came while it was fetched.
    void put_first(std::shared_ptr<const Event> event) { receiver_->put_first(std::move(event)); }

    // The forwarder has started: from now on the bound applies.
    void start() { receiver_->set_room(kReceiverBytes); }
    // The forwarder has ended: what is held is dropped and the receiver
    // takes nothing more, so it never holds up the dispatcher.
    void abandon() { receiver_->leave(); }

    // Bytes held, by event weight (for tests).
    std::size_t bytes() const { return receiver_->bytes(); }

private:
    std::unique_ptr<EventChannel::Receiver> receiver_;
};

// The broadcast channel of one session; closed when it goes, so its
// receivers end once they have taken what is held.
class EventBroadcast {
public:
    EventBroadcast();
    ~EventBroadcast();
    EventBroadcast(const EventBroadcast&) = delete;
    EventBroadcast& operator=(const EventBroadcast&) = delete;
    // Delivers to every receiver subscribed now, never dropping nor waiting
    // (callable under a lock of the caller's). True when a receiver is now
    // full: the caller then waits in wait_for_room() before it publishes again.
    bool publish(std::shared_ptr<const Event> event) { return channel_->publish(std::move(event)); }
    // Call it holding no lock.
    boost::asio::awaitable<void> wait_for_room() { return channel_->wait_for_room(); }
    // A receiver not bounded until its start().
    std::shared_ptr<EventReceiver> subscribe(boost::asio::any_io_executor ex);

private:
    std::shared_ptr<EventChannel> channel_;
};

// Session id -> broadcast channel. Entries are made by the first attach and
// kept for the life of the process.
class SessionSubscribers {
public:
    // A session's attachment on the daemon connection. Views attach one at a
    // time; only the first asks the daemon to forward the session, so its
    // history reaches the fan-out once, and later views fetch their own.
    struct DaemonAttachment {
        quorl::async::AsyncMutex lock;
        bool attached = false;  // guarded by lock
    };
    std::shared_ptr<DaemonAttachment> attachment(const Uuid& id);

    // Gets or creates the session's channel and subscribes, under one lock.
    std::shared_ptr<EventReceiver> subscribe(const Uuid& id, boost::asio::any_io_executor ex);
    // Publishes on the session's channel if it has one (otherwise nobody
    // listens and the event goes nowhere), then waits for room in every
    // receiver it filled. Holds no lock while it waits.
    boost::asio::awaitable<void> publish(const Uuid& id, std::shared_ptr<const Event> event);
    bool contains(const Uuid& id);

private:
    std::mutex mu_;
    std::unordered_map<Uuid, std::shared_ptr<EventBroadcast>> channels_;
    std::unordered_map<Uuid, std::shared_ptr<DaemonAttachment>> attachments_;
};

// The session an event belongs to.
const Uuid& event_session_id(const Event& event);

// Starts the dispatcher as a detached task on ex. It ends when the queue ends
// (the daemon client's reader has ended).
void spawn_event_dispatcher(boost::asio::any_io_executor ex, std::shared_ptr<EventQueue> events,
                            std::shared_ptr<SessionSubscribers> subscribers,
                            std::shared_ptr<OrchestratorState> orchestrator);

// Output joined into one message on its way to a page: large enough that a
// flood costs the page few messages, small enough to keep a drain short.
inline constexpr std::size_t kJoinBytes = 256 * 1024;

// SessionOutput messages: {"type":"Data","data":<output>} (ChannelSink::send_bytes),
// {"type":"Exited","exit_code":0} and, for a remote session whose connection
// was lost while it may still run on the host, {"type":"Disconnected"}.
nlohmann::ordered_json session_output_exited(std::int32_t exit_code);
nlohmann::ordered_json session_output_disconnected();

// The forwarding task of one attach: runs until Exited is sent, the sink
// reports the page gone, or the channel closes. Takes the next event only when
// the sink has room for it. `last` makes the message of the session's last
// event (Exited by default).
boost::asio::awaitable<void> forward_session_output(
    std::shared_ptr<EventReceiver> receiver, std::shared_ptr<ChannelSink> sink, Uuid session_id,
    std::function<nlohmann::ordered_json(std::int32_t)> last = session_output_exited);

}  // namespace quorl::app
