// RemoteSession: one remote session open in the application, fed by one
// output relay that reads the long-lived `session attach` channel on the
// host's SSH connection.
//
// Invariants:
// - output is never dropped on its way to an attached view: the broadcast is
//   bounded in bytes per receiver and the relay waits for room, which stops
//   reading the channel, which (app/ssh) stops the SSH window of that one
//   channel. Other hosts and local tabs never wait for it;
// - a session keeps what arrives before its first attach in `pending`, at
//   most kPendingLimit bytes (the oldest go first), so the first view also
//   sees the prompt and the history replayed before it attached;
// - the relay's handling of a chunk (check attached, keep, publish) and the
//   first attach's hand-over (set attached, take pending, subscribe) run
//   under one mutex, so every chunk reaches the first view once, in order;
// - the record remembers that its relay ended and how: the command's exit
//   status, or a connection lost (the channel ended without a status, while
//   the session may still run on the host), so a view that attaches later is
//   told at once.
#pragma once

#include "ssh/connection.hpp"
#include "remote/daemon_deploy.hpp"
#include "local/event_fanout.hpp"

#include <quorl/protocol/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quorl::app {

class OrchestratorState;

class RemoteSession {
public:
    static constexpr std::size_t kPendingLimit = 1u << 20;

    RemoteSession(Uuid id, Uuid remote_id, std::string name, std::string host_id, DaemonRef daemon,
                  std::shared_ptr<SshConnection> connection, std::shared_ptr<InteractiveChannel> channel);

    const Uuid id;         // the application's id of the session
    const Uuid remote_id;  // the remote daemon's id
    const std::string name;
    const std::string host_id;
    const DaemonRef daemon;
    const std::shared_ptr<SshConnection> connection;  // the one it was made on
    const std::shared_ptr<InteractiveChannel> channel;

    // What an attaching view starts from.
    struct Attach {
        std::vector<std::uint8_t> pending;          // output kept before the first attach
        std::shared_ptr<EventReceiver> receiver;    // null when the relay had already ended
        std::optional<std::int32_t> ended;          // the exit code when it had
        bool lost = false;                          // it ended with the connection, not an exit
    };
    Attach attach(boost::asio::any_io_executor ex);

    // Relay side: one chunk kept (before the first attach) and published;
    // true when a view is now full: wait_for_room() before the next.
    bool publish_output(std::vector<std::uint8_t> bytes);
    // Holding no lock.
    boost::asio::awaitable<void> wait_for_room() { return events_.wait_for_room(); }
    void publish_exit(std::int32_t code);
    // The channel ended without an exit status: the connection was lost. Views
    // get the same last event as for an exit; lost() tells them apart.
    void publish_lost();

    std::optional<std::int32_t> ended() const;
    bool lost() const;
    std::size_t pending_bytes() const;

private:
    mutable std::mutex mu_;
    bool attached_ = false;
    std::vector<std::uint8_t> pending_;
    std::optional<std::int32_t> ended_;
    bool lost_ = false;
    EventBroadcast events_;
};

// Appends to a pending buffer, keeping only the newest `limit` bytes.
void append_bounded(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes, std::size_t limit);

// Reads the channel until the command's end (end of file and exit status,
// in either order, or the end of the stream): each chunk (stdout and stderr
// alike) to the orchestrator's buffer, then to the session's views. The exit
// code is the channel's exit status; 0 when the stream ends without one.
boost::asio::awaitable<void> run_relay(std::shared_ptr<RemoteSession> session,
                                       std::shared_ptr<OrchestratorState> orchestrator);

}  // namespace quorl::app
