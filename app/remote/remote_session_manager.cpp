#include "remote_session_manager.hpp"

#include <quorl/async/with_timeout.hpp>

#include "log.hpp"

#include <fmt/format.h>

namespace quorl::app {

namespace asio = boost::asio;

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

RemoteSessionManager::RemoteSessionManager(RemoteOptions options) : options_(std::move(options)) {}

std::shared_ptr<quorl::async::AsyncMutex> RemoteSessionManager::lock_for(
    std::map<std::string, std::shared_ptr<quorl::async::AsyncMutex>>& locks, const std::string& key) {
    std::lock_guard lock(lock_maps_mu_);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<quorl::async::AsyncMutex>();
    return slot;
}

asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>> RemoteSessionManager::get_or_connect(
    std::string host_id, SshConfig config) {
    auto host_lock = lock_for(host_locks_, host_id);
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
        if (answer && probe_is_fresh(*answer)) co_return cached;
        log_event(LogLevel::Warn, fmt::format("Cached SSH connection for {} is stale, reconnecting", host_id));
    } else if (settings_changed) {
        log_event(LogLevel::Info, fmt::format("Connection settings of {} changed, reconnecting", host_id));
    }

    {
        auto g = co_await connections_mu_.scoped_lock();
        connections_.erase(host_id);
    }
    cached.reset();

    auto made = co_await SshConnection::connect(std::move(config), options_.timings);
    if (!made) co_return std::move(made).error();
    {
        auto g = co_await connections_mu_.scoped_lock();
        connections_[host_id] = Cached{*made, settings};
    }
    co_return std::move(*made);
}

asio::awaitable<void> RemoteSessionManager::set_orchestrator(std::shared_ptr<OrchestratorState> orchestrator) {
    auto g = co_await orchestrator_mu_.scoped_lock();
    orchestrator_ = std::move(orchestrator);
}

asio::awaitable<std::shared_ptr<OrchestratorState>> RemoteSessionManager::orchestrator() {
    auto g = co_await orchestrator_mu_.scoped_lock();
    co_return orchestrator_;
}


asio::awaitable<quorl::Result<std::string>> RemoteSessionManager::find_remote_daemon(
    std::shared_ptr<SshConnection> conn) {
    auto deploy_lock = lock_for(deploy_locks_, conn->endpoint());
    auto held = co_await deploy_lock->scoped_lock();
    co_return co_await find_remote_daemon_unlocked(*conn, options_.deploy);
}

asio::awaitable<quorl::Result<DaemonRef>> RemoteSessionManager::ensure_daemon(std::shared_ptr<SshConnection> conn) {
    auto deploy_lock = lock_for(deploy_locks_, conn->endpoint());
    auto held = co_await deploy_lock->scoped_lock();
    co_return co_await ensure_daemon_unlocked(*conn, options_.deploy);
}

}  // namespace quorl::app
