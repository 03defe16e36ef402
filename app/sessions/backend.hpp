// The session backend: what the session commands need of wherever a session
// runs. The local daemon implements it over its socket, remote hosts over SSH
// (app/remote); the attach, write, resize and kill commands are one set of
// rows over either (commands/session.cpp).
#pragma once

#include "core/dispatcher.hpp"
#include "core/service_slot.hpp"

#include <quorl/base/error.hpp>
#include <quorl/protocol/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace quorl::app {

using quorl::protocol::Uuid;

class DaemonClient;
class SessionSubscribers;
class OrchestratorState;
class RemoteSessionManager;

// The local daemon's one connection and the subscribers of its session output.
struct DaemonServices {
    std::shared_ptr<DaemonClient> client;
    std::shared_ptr<SessionSubscribers> subscribers;
};

class SessionBackend {
public:
    virtual ~SessionBackend() = default;

    // Starts forwarding the session's output (SessionOutput messages, in
    // order, ending with Exited) to the sink; resolves once it runs. The
    // forwarder runs on `ex`.
    virtual boost::asio::awaitable<quorl::Result<void>> attach(Uuid id, std::optional<std::uint64_t> history_bytes,
                                                               std::shared_ptr<ChannelSink> sink,
                                                               boost::asio::any_io_executor ex) = 0;
    // Calls on one session keep the order in which they were made.
    virtual boost::asio::awaitable<quorl::Result<void>> write(Uuid id, Bytes data) = 0;
    virtual boost::asio::awaitable<quorl::Result<void>> resize(Uuid id, std::uint16_t cols, std::uint16_t rows) = 0;
    // Ends the session and takes it off the orchestrator's list.
    virtual boost::asio::awaitable<quorl::Result<void>> kill(Uuid id) = 0;
};

// Which backend a row works on, made per call from the services in the
// slots; an empty slot throws the "not ready" rejection.
using BackendOf = std::function<std::shared_ptr<SessionBackend>()>;

BackendOf local_backend(ServiceSlotRef<DaemonServices> daemon, ServiceSlotRef<OrchestratorState> orchestrator);
BackendOf remote_backend(ServiceSlotRef<RemoteSessionManager> remote_sessions);

// "Invalid session ID: {}" with the parser's text.
quorl::Result<Uuid> parse_session_id(const std::string& text);

}  // namespace quorl::app
