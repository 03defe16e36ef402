// Session event fan-out: the event dispatcher drains the daemon's event
// queue, copies output into the orchestrator buffers and publishes each event
// on its session's broadcast channel; each attached view has a receiver and a
// forwarding task that turns events into SessionOutput messages on its page
// channel.
//
// Invariants:
// - nothing is dropped: each receiver holds up to kReceiverBytes of output
//   (one event more at most), and while one is full the dispatcher waits, so
//   the daemon client stops reading the socket and the daemon slows the
//   programs writing to it. The page's channel pushes back the same way
//   (ChannelSink::wait_for_room); a page that takes nothing for long has its
//   channels closed by the shell, which ends its forwarders;
// - a receiver is not bounded until its forwarder starts: the attach reply
//   that starts it comes behind the history on the same socket;
// - events of one session reach every receiver in the daemon's order;
// - the dispatcher takes the orchestrator lock, then separately the
//   subscriber lock, never both, and waits for room holding neither.
#pragma once

#include "local/event_queue.hpp"
#include "core/shell_interface.hpp"

#include <quorl/async/mutex.hpp>
#include <quorl/protocol/event.hpp>
#include <quorl/protocol/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <deque>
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

// One subscriber's view of a session channel.
class EventReceiver {
public:
    static constexpr std::size_t kReceiverBytes = 2 * 1024 * 1024;

    explicit EventReceiver(boost::asio::any_io_executor ex, std::size_t capacity_bytes = kReceiverBytes);

    struct Item {
        std::shared_ptr<const Event> event;  // null when closed
        bool closed = false;                 // the channel's sender is gone
    };
    // Waits for the next item. Adjacent output events are joined into one of
    // at most about `join_bytes` (0: never joined), so a fast session reaches
    // the page in few large messages.
    boost::asio::awaitable<Item> next(std::size_t join_bytes = 0);

    // Puts an event ahead of everything held: a view's own history, given
    // before start() and after the live output that came while it was fetched.
    void put_first(std::shared_ptr<const Event> event);

    // The forwarder has started: from now on the bound applies.
    void start();
    // The forwarder has ended: what is held is dropped and the receiver
    // takes nothing more, so it never holds up the dispatcher.
    void abandon();

    // Output bytes held (for tests).
    std::size_t bytes() const;

private:
    friend class EventBroadcast;
    friend class SessionSubscribers;
    // Appends; true when the receiver is now full and the publisher must wait.
    bool push(std::shared_ptr<const Event> event);
    // Waits until the receiver is below its bound or abandoned.
    boost::asio::awaitable<void> wait_room();
    void close();
    bool full_locked() const;

    using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<const Event>> queue_;
    std::size_t bytes_ = 0;
    bool started_ = false;
    bool abandoned_ = false;
    bool closed_ = false;
    Bell doorbell_;  // an event or the end arrived
    Bell room_;      // the forwarder took something, or left
};

// The broadcast channel of one session.
class EventBroadcast {
public:
    ~EventBroadcast();
    // Delivers to every receiver subscribed now, never dropping. Returns the
    // receivers that are now full: the caller waits for room in each before
    // it publishes again.
    std::vector<std::shared_ptr<EventReceiver>> publish(const std::shared_ptr<const Event>& event);
    std::shared_ptr<EventReceiver> subscribe(boost::asio::any_io_executor ex);
    std::size_t receiver_count();
    // Waits for room in each receiver that publish() reported full. Call it
    // holding no lock (a publisher that must publish under a lock of its own).
    static boost::asio::awaitable<void> wait_for_room(std::vector<std::shared_ptr<EventReceiver>> full);

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<EventReceiver>> receivers_;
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

// SessionOutput messages: {"type":"Data","data":<bytes>} (ChannelSink::send_bytes),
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
