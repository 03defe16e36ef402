// Session event fan-out: the event dispatcher drains the daemon's event
// queue, copies output into the orchestrator buffers and publishes each event
// on its session's broadcast channel; each attached view has a receiver and a
// forwarding task that turns events into SessionOutput messages on its page
// channel.
//
// Invariants:
// - publishing never waits: a receiver more than 256 events behind loses the
//   oldest ones and is told how many;
// - events of one session reach every receiver in the daemon's order;
// - the dispatcher takes the orchestrator lock, then separately the
//   subscriber lock, never both.
#pragma once

#include "event_queue.hpp"
#include "shell_interface.hpp"

#include <quorl/protocol/event.hpp>
#include <quorl/protocol/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <deque>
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
    explicit EventReceiver(boost::asio::any_io_executor ex);

    struct Item {
        std::shared_ptr<const Event> event;  // null when lagged or closed
        std::uint64_t lagged = 0;            // events lost before the next one held
        bool closed = false;                 // the channel's sender is gone
    };
    // Waits for the next item.
    boost::asio::awaitable<Item> next();

private:
    friend class EventBroadcast;
    void push(std::shared_ptr<const Event> event, std::size_t capacity);
    void close();

    std::mutex mu_;
    std::deque<std::shared_ptr<const Event>> queue_;
    std::uint64_t lagged_ = 0;
    bool closed_ = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> doorbell_;
};

// The broadcast channel of one session.
class EventBroadcast {
public:
    static constexpr std::size_t kCapacity = 256;
    ~EventBroadcast();
    // Delivers to every receiver subscribed now. Never waits.
    void publish(const std::shared_ptr<const Event>& event);
    std::shared_ptr<EventReceiver> subscribe(boost::asio::any_io_executor ex);
    std::size_t receiver_count();

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<EventReceiver>> receivers_;
};

// Session id -> broadcast channel. Entries are made by the first attach and
// kept for the life of the process.
class SessionSubscribers {
public:
    // Gets or creates the session's channel and subscribes, under one lock.
    std::shared_ptr<EventReceiver> subscribe(const Uuid& id, boost::asio::any_io_executor ex);
    // Publishes on the session's channel if it has one; otherwise drops the event.
    void publish(const Uuid& id, const std::shared_ptr<const Event>& event);
    bool contains(const Uuid& id);

private:
    std::mutex mu_;
    std::unordered_map<Uuid, std::shared_ptr<EventBroadcast>> channels_;
};

// The session an event belongs to.
const Uuid& event_session_id(const Event& event);

// Starts the dispatcher as a detached task on ex. It ends when the queue ends
// (the daemon client's reader has ended).
void spawn_event_dispatcher(boost::asio::any_io_executor ex, std::shared_ptr<EventQueue> events,
                            std::shared_ptr<SessionSubscribers> subscribers,
                            std::shared_ptr<OrchestratorState> orchestrator);

// SessionOutput messages, compact JSON with keys in this order:
// {"type":"Data","data":[27,91]} and {"type":"Exited","exit_code":0}.
std::string session_output_data_json(std::span<const std::uint8_t> data);
std::string session_output_exited_json(std::int32_t exit_code);

// The forwarding task of one attach: runs until Exited is sent, the sink
// reports the page gone, or the channel closes.
boost::asio::awaitable<void> forward_session_output(std::shared_ptr<EventReceiver> receiver,
                                                    std::shared_ptr<ChannelSink> sink, Uuid session_id);

}  // namespace quorl::app
