/*
 * Hands out one SSH connection per host id and replaces it when its settings changed or it no
 * longer answers. A call takes the host's own lock first and holds it to the end, while the map
 * lock is taken only for the lookup, the drop and the store. The probe and the connect run outside
 * the map lock, so a slow host does not hold up the others there.
 */
#include "remote/connection_cache.hpp"

#include "core/log.hpp"
#include "remote/daemon_deploy.hpp"

#include <quorl/async/with_timeout.hpp>

#include <fmt/format.h>

namespace quorl::app {

namespace asio = boost::asio;

// Host "db", port 22, user "me" with the agent give "2:db|22|2:me|agent|0:"; the key path is empty
// unless the method is a key.
std::string connection_settings_key(const SshConfig& config) {
    std::string method = "agent";
    std::string key_path;
    if (auto* k = std::get_if<SshAuth::Key>(&config.auth.method)) {
        method = "key";
        key_path = k->path.string();
    } else if (std::holds_alternative<SshAuth::Password>(config.auth.method)) {
        method = "password";
    }
    // Lengths first, so no field's text can run into the next.
    return fmt::format("{}:{}|{}|{}:{}|{}|{}:{}", config.host.size(), config.host, config.port, config.user.size(),
                       config.user, method, key_path.size(), key_path);
}

bool probe_is_fresh(const quorl::Result<ExecOutput>& result) {
    if (!result || result->exit_status != 0) return false;
    return trim(result->output) == "ok";
}

ConnectionCache::ConnectionCache(ConnectionOptions options) : options_(std::move(options)) {}

void ConnectionCache::add_drop_listener(DropListener listener) {
    std::lock_guard lock(listeners_mu_);
    listeners_.push_back(std::move(listener));
}

asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>> ConnectionCache::get_or_connect(std::string host_id,
                                                                                             SshConfig config) {
    // Held until the call returns, so a second caller for the same host waits for the connect and
    // then finds its result in the map.
    auto host_lock = host_locks_.lock_for(host_id);
    auto held = co_await host_lock->scoped_lock();
    const std::string settings = connection_settings_key(config);

    std::shared_ptr<SshConnection> cached;
    bool settings_changed = false;
    {
        auto g = co_await connections_mu_.scoped_lock();
        if (auto it = connections_.find(host_id); it != connections_.end()) {
            if (it->second.settings == settings) cached = it->second.conn;
            else settings_changed = true;
        }
    }
    if (cached) {
        auto probe = cached->exec("echo ok");
        auto answer = co_await quorl::async::with_timeout(std::move(probe), options_.probe_timeout);
        // An empty answer means the probe ran out of time; a failed command and a wrong reply lead
        // to the same reconnect.
        if (answer && probe_is_fresh(*answer)) co_return cached;
        log_event(LogLevel::Warn, fmt::format("Cached SSH connection for {} is stale, reconnecting", host_id));
    } else if (settings_changed) {
        log_event(LogLevel::Info, fmt::format("Connection settings of {} changed, reconnecting", host_id));
    }

    {
        auto g = co_await connections_mu_.scoped_lock();
        connections_.erase(host_id);
        std::vector<DropListener> listeners;
        {
            std::lock_guard lock(listeners_mu_);
            // Copied so that the plain mutex is not held across the co_await below.
            listeners = listeners_;
        }
        // Runs on every path that connects, also when nothing was cached for the host. A listener
        // must not call get_or_connect, which would wait for the map lock held here.
        for (auto& listener : listeners) co_await listener(host_id);
    }
    // Gives up this call's reference to the old connection before the new one is made.
    cached.reset();

    auto made = co_await SshConnection::connect(std::move(config), options_.timings);
    // The old entry is already erased, so after a failure the next call starts with a new connect.
    if (!made) co_return std::move(made).error();
    {
        auto g = co_await connections_mu_.scoped_lock();
        connections_[host_id] = Cached{*made, settings};
    }
    co_return std::move(*made);
}

}  // namespace quorl::app
