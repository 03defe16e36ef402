// ConnectionCache: one SSH connection per host id, probed with "echo ok"
// before reuse. The remote sessions, the host commands and the file commands
// all connect through it.
#pragma once

#include "remote/keyed_locks.hpp"
#include "ssh/connection.hpp"

#include <quorl/async/mutex.hpp>
#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorl::app {

struct ConnectionOptions {
    SshTimings timings;
    // Limit of the liveness probe of a cached connection.
    std::chrono::milliseconds probe_timeout{5000};
};

class ConnectionCache {
public:
    // Runs when a host's cached connection is dropped (stale, or made with
    // other settings), under the cache's map lock: what a listener locks
    // comes after it.
    using DropListener = std::function<boost::asio::awaitable<void>(const std::string& host_id)>;

    explicit ConnectionCache(ConnectionOptions options = {});

    // The host's cached connection if it still answers the probe and was made
    // with the same host, port, user, method and key path; otherwise drops
    // what was cached for the host and connects anew. Calls for one host id
    // wait for each other; other hosts never wait.
    boost::asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>> get_or_connect(std::string host_id,
                                                                                       SshConfig config);

    // Add listeners before the first get_or_connect.
    void add_drop_listener(DropListener listener);

    const ConnectionOptions& options() const noexcept { return options_; }

private:
    struct Cached {
        std::shared_ptr<SshConnection> conn;
        std::string settings;  // host, port, user, method, key path; never a secret
    };

    ConnectionOptions options_;
    KeyedLocks host_locks_;
    quorl::async::AsyncMutex connections_mu_;
    std::map<std::string, Cached> connections_;
    std::mutex listeners_mu_;
    std::vector<DropListener> listeners_;
};

// The cache key of a configuration besides the host id (no password or passphrase).
std::string connection_settings_key(const SshConfig& config);

// Whether a probe's result shows a live shell: status 0 and exactly "ok" once trimmed.
bool probe_is_fresh(const quorl::Result<ExecOutput>& result);

}  // namespace quorl::app
