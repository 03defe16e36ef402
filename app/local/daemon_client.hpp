// The one client of the local daemon socket. One connection per process,
// authenticated once; every request carries a frame id and its reply, matched
// by id, goes back to the task that sent it, so any number of requests may be
// in flight and finish in any order. Events go into the bounded EventQueue.
//
// Invariants:
// - the token is sent only to a socket file we own whose peer runs as our uid;
// - the pending map's lock is held only to insert or take one slot; the
//   writer lock only for the write of one frame; never both;
// - once the reader has ended, every waiting and every later request fails at
//   once with "Daemon connection lost";
// - connect() and the auth reply have a time limit; requests have none.
#pragma once

#include "local/event_queue.hpp"

#include <quorl/base/error.hpp>
#include <quorl/protocol/message.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorl::app {

class DaemonClient {
public:
    struct ConnectOptions {
        // Limit on connecting and on the daemon's answer to the token; zero: none.
        std::chrono::milliseconds timeout{0};
    };

    // Connects, checks the peer, authenticates with the token file beside the
    // socket and starts the reader on the calling coroutine's executor. The
    // reader keeps `events` as its producer side.
    static boost::asio::awaitable<quorl::Result<std::shared_ptr<DaemonClient>>> connect(
        std::filesystem::path socket_path, std::shared_ptr<EventQueue> events, ConnectOptions options);
    static boost::asio::awaitable<quorl::Result<std::shared_ptr<DaemonClient>>> connect(
        std::filesystem::path socket_path, std::shared_ptr<EventQueue> events) {
        return connect(std::move(socket_path), std::move(events), ConnectOptions{});
    }

    // Sends one request and waits for its reply. A Response::Error reply is a
    // success here; callers turn it into their own failure. Callable from any
    // executor, concurrently.
    boost::asio::awaitable<quorl::Result<quorl::protocol::Response>> request(quorl::protocol::Request request);

    // The newest output of a session, up to max_bytes, read on a connection
    // of its own that ends with the attach reply. On the shared connection a
    // replay would reach every view of the session and its buffer again.
    boost::asio::awaitable<quorl::Result<std::vector<std::uint8_t>>> history(quorl::protocol::Uuid id,
                                                                            std::uint64_t max_bytes);

    // False once the reader has ended (the connection is never re-established).
    bool connected() const;
    // The id the next request will carry.
    std::uint32_t next_id() const { return next_id_.load(); }

    // Aborts the reader and shuts the connection.
    ~DaemonClient();

    struct Impl;
    explicit DaemonClient(std::shared_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
    std::atomic<std::uint32_t> next_id_{1};
};

}  // namespace quorl::app
