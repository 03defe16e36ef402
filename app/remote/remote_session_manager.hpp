// RemoteSessionManager: the application's registry of remote work. It caches
// one SSH connection per host id (probed with "echo ok" before reuse), keeps
// the SFTP sessions and remote sessions that later layers put in, and finds,
// installs and starts the remote daemon.
#pragma once

#include <quorl/async/mutex.hpp>
#include "connection.hpp"
#include "daemon_deploy.hpp"

#include <quorl/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::app {

class OrchestratorState;
class RemoteSession;  // a remote session record (remote session commands)
class SftpSession;    // an open SFTP session (file commands)

struct RemoteOptions {
    SshTimings timings;
    // Limit of the liveness probe of a cached connection.
    std::chrono::milliseconds probe_timeout{5000};
    DeployOptions deploy;
};

template <class Map>
struct LockedMap {
    quorl::async::AsyncMutex::Guard guard;
    Map& map;
};

class RemoteSessionManager {
public:
    using SftpMap = std::map<std::string, std::shared_ptr<SftpSession>>;
    using SessionMap = std::map<std::string, std::shared_ptr<RemoteSession>>;

    explicit RemoteSessionManager(RemoteOptions options = {});

    // The host's cached connection if it still answers the probe and was made
    // with the same host, port, user, method and key path; otherwise drops
    // what was cached for the host (its SFTP session too) and connects anew.
    // Calls for one host id wait for each other; other hosts never wait.
    boost::asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>> get_or_connect(std::string host_id,
                                                                                       SshConfig config);

    boost::asio::awaitable<void> set_orchestrator(std::shared_ptr<OrchestratorState> orchestrator);
    boost::asio::awaitable<std::shared_ptr<OrchestratorState>> orchestrator();

    // Locked maps; release the guard (or let it go) to unlock. Lock order:
    // the connection map before sftp_sessions; nothing else is held with them.
    boost::asio::awaitable<LockedMap<SftpMap>> sftp_sessions();
    boost::asio::awaitable<LockedMap<SessionMap>> sessions();

    // A current daemon executable on the host (installed when needed). Runs
    // under the host's deployment lock.
    boost::asio::awaitable<quorl::Result<std::string>> find_remote_daemon(std::shared_ptr<SshConnection> conn);
    // A daemon answering on the versioned socket, started when needed. Two
    // calls for one host run one after the other: one daemon, one binary.
    boost::asio::awaitable<quorl::Result<DaemonRef>> ensure_daemon(std::shared_ptr<SshConnection> conn);
    boost::asio::awaitable<quorl::Result<DaemonRef>> ensure_daemon_pub(std::shared_ptr<SshConnection> conn) {
        return ensure_daemon(std::move(conn));
    }

    const RemoteOptions& options() const noexcept { return options_; }

private:
    struct Cached {
        std::shared_ptr<SshConnection> conn;
        std::string settings;  // host, port, user, method, key path; never a secret
    };
    std::shared_ptr<quorl::async::AsyncMutex> lock_for(std::map<std::string, std::shared_ptr<quorl::async::AsyncMutex>>& locks,
                                           const std::string& key);

    RemoteOptions options_;
    std::mutex lock_maps_mu_;  // held only to find or add a per-host lock
    std::map<std::string, std::shared_ptr<quorl::async::AsyncMutex>> host_locks_;
    std::map<std::string, std::shared_ptr<quorl::async::AsyncMutex>> deploy_locks_;

    quorl::async::AsyncMutex connections_mu_;
    std::map<std::string, Cached> connections_;
    quorl::async::AsyncMutex sftp_mu_;
    SftpMap sftp_sessions_;
    quorl::async::AsyncMutex sessions_mu_;
    SessionMap sessions_;
    quorl::async::AsyncMutex orchestrator_mu_;
    std::shared_ptr<OrchestratorState> orchestrator_;
};

// The cache key of a configuration besides the host id (no password or passphrase).
std::string connection_settings_key(const SshConfig& config);

// Whether a probe's result shows a live shell: status 0 and exactly "ok" once trimmed.
bool probe_is_fresh(const quorl::Result<ExecOutput>& result);

}  // namespace quorl::app
