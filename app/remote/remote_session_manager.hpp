// RemoteSessionManager: the remote sessions and their relays. It connects
// through the connection cache and starts the host's daemon through the
// deployer it is given (or makes its own).
#pragma once

#include "core/service_slot.hpp"
#include "remote/connection_cache.hpp"
#include "remote/daemon_deploy.hpp"
#include "remote/remote_session.hpp"
#include "ssh/connection.hpp"

#include <quorl/async/mutex.hpp>

#include <quorl/protocol/session.hpp>

#include <quorl/base/error.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::app {

class OrchestratorState;

// Output of create, list and kill past this fails the command.
inline constexpr std::size_t kRemoteCliOutputLimit = 16u << 20;

// One session as the remote daemon lists it.
struct RemoteDaemonSession {
    std::string id, name, status;
    std::optional<std::string> cwd;
};
// The daemon's `session list --json` output: a JSON array of records, of
// which id, name, status (required strings) and cwd are read; a repeated key
// or a missing one makes the whole listing unreadable.
quorl::Result<std::vector<RemoteDaemonSession>> parse_remote_session_list(std::string_view text);

struct RemoteCreate {
    std::string host_id;
    SshConfig config;
    std::string name;
    std::uint16_t cols = 80, rows = 24;
};

struct RemoteReconnect {
    std::string host_id;
    SshConfig config;
    quorl::protocol::Uuid remote_id;
    std::string name;
    std::uint16_t cols = 80, rows = 24;
    std::optional<std::string> daemon_socket;  // when given, the only socket tried
};

struct RemoteReconnected {
    quorl::protocol::SessionInfo info;
    bool joined = false;  // another call for the same session made it while this one waited
};

// The create stages, in order: "Connecting", "InstallingDaemon", "StartingDaemon", "CreatingSession".
using RemoteProgress = std::function<void(std::string_view stage)>;

// The connection options are those of the cache the manager makes when it
// is given none.
struct RemoteOptions : ConnectionOptions {
    // Limit of the kill and resize command lines on a session's connection:
    // a frozen host is otherwise only noticed when keepalive gives up.
    std::chrono::milliseconds command_timeout{10000};
    DeployOptions deploy;
};

// What the composition root lends the manager; an empty member: the manager
// makes its own from its options (an empty orchestrator slot: no registry).
struct RemoteWiring {
    std::shared_ptr<ConnectionCache> connections;
    std::shared_ptr<DaemonDeployer> deployer;
    ServiceSlotRef<OrchestratorState> orchestrator;
};

class RemoteSessionManager {
public:
    explicit RemoteSessionManager(RemoteOptions options = {}, RemoteWiring wiring = {});

    // The connection cache the sessions connect through.
    ConnectionCache& connections() noexcept { return *connections_; }
    const std::shared_ptr<ConnectionCache>& connections_ptr() const noexcept { return connections_; }
    DaemonDeployer& deployer() noexcept { return *deployer_; }

    // ---- remote sessions. The session map is locked only for one look-up,
    // insert or removal, never across SSH work. Relays run on `relay_ex`.

    boost::asio::awaitable<quorl::Result<quorl::protocol::SessionInfo>> create_session(
        RemoteCreate request, RemoteProgress progress, boost::asio::any_io_executor relay_ex);
    // Re-attaches a session running in the host's daemon under a new local
    // id; calls for the same host and remote id made meanwhile share one result.
    boost::asio::awaitable<quorl::Result<RemoteReconnected>> reconnect_session(RemoteReconnect request,
                                                                             boost::asio::any_io_executor relay_ex);
    boost::asio::awaitable<quorl::Result<std::vector<RemoteDaemonSession>>> list_sessions(std::string host_id,
                                                                                         SshConfig config);
    // "Session not found", or done (whatever the remote daemon answered).
    boost::asio::awaitable<quorl::Result<void>> kill_session(quorl::protocol::Uuid id);
    boost::asio::awaitable<quorl::Result<void>> resize(quorl::protocol::Uuid id, std::uint16_t cols,
                                                      std::uint16_t rows);
    // The bytes join the session's input queue before this first suspends,
    // so calls keep the order in which they were made.
    boost::asio::awaitable<quorl::Result<void>> write(quorl::protocol::Uuid id, std::string bytes);
    std::shared_ptr<RemoteSession> find(const quorl::protocol::Uuid& id);
    std::vector<std::shared_ptr<RemoteSession>> sessions();

    // Before the relays' runtime stops: closes every attach channel and waits
    // (blocking; never on an Asio thread) up to `limit` for the relays to end,
    // so none is left waiting on a runtime that is gone. The remote sessions
    // keep running in their daemons.
    void close_relays_blocking(std::chrono::milliseconds limit);
    std::size_t relays_running() const { return relays_running_->load(); }

    const RemoteOptions& options() const noexcept { return options_; }

private:
    RemoteOptions options_;
    std::shared_ptr<ConnectionCache> connections_;
    std::shared_ptr<DaemonDeployer> deployer_;
    ServiceSlotRef<OrchestratorState> orchestrator_;
    std::mutex lock_maps_mu_;  // held only for the reconnect map
    std::mutex sessions_mu_;  // one map operation at a time; never held across I/O
    std::map<quorl::protocol::Uuid, std::shared_ptr<RemoteSession>> sessions_;
    std::vector<std::weak_ptr<RemoteSession>> relayed_;  // every session whose relay may run; under sessions_mu_
    std::shared_ptr<std::atomic<std::size_t>> relays_running_ = std::make_shared<std::atomic<std::size_t>>(0);
    void start_relay(std::shared_ptr<RemoteSession> session, boost::asio::any_io_executor ex,
                     std::shared_ptr<OrchestratorState> orchestrator);
    struct ReconnectSlot {
        quorl::async::AsyncMutex running;
        std::uint64_t generation = 0;  // under lock_maps_mu_
        std::optional<quorl::protocol::SessionInfo> last;
    };
    std::map<std::string, std::shared_ptr<ReconnectSlot>> reconnects_;  // under lock_maps_mu_
};

}  // namespace quorl::app
