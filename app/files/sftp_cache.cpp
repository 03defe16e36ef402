#include "sftp_cache.hpp"

#include "log.hpp"

#include <fmt/format.h>

namespace quorl::app::files {

namespace asio = boost::asio;

namespace {

asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> open_fresh(RemoteSessionManager& manager,
                                                                        std::string host_id, SshConfig config,
                                                                        SftpCacheOptions options) {
    {
        auto held = co_await manager.sftp_sessions();
        if (auto it = held.map.find(host_id); it != held.map.end() && it->second) {
            // Probed while the map is held, as every caller waits for one answer anyway.
            auto probe = co_await it->second->realpath(".", options.probe_timeout);
            if (probe) co_return it->second;
            log_event(LogLevel::Warn, fmt::format("Cached SFTP session for {} is stale, reconnecting", host_id));
        }
    }
    {
        auto held = co_await manager.sftp_sessions();
        held.map.erase(host_id);
    }
    auto conn = co_await manager.connections().get_or_connect(host_id, std::move(config));
    if (!conn) co_return std::move(conn).error();
    log_event(LogLevel::Info, fmt::format("Opening SFTP session for host {}", host_id));
    auto session = co_await (*conn)->open_sftp(options.session, options.step_limit);
    if (!session) co_return std::move(session).error();
    log_event(LogLevel::Info, fmt::format("SFTP session opened for host {}", host_id));
    {
        auto held = co_await manager.sftp_sessions();
        held.map[host_id] = *session;
    }
    co_return std::move(*session);
}

}  // namespace

asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> get_or_open_sftp(RemoteSessionManager& manager,
                                                                              std::string host_id, SshConfig config,
                                                                              SftpCacheOptions options) {
    auto r = co_await open_fresh(manager, host_id, std::move(config), options);
    if (r) co_return r;
    log_event(LogLevel::Warn, fmt::format("SFTP session failed for {}: {}", host_id, r.error().message()));
    co_return Error("SFTP connection failed: " + r.error().message());
}

asio::awaitable<std::shared_ptr<SftpSession>> cached_sftp(RemoteSessionManager& manager, const std::string& host_id) {
    auto held = co_await manager.sftp_sessions();
    auto it = held.map.find(host_id);
    if (it == held.map.end() || !it->second || !it->second->alive()) co_return nullptr;
    co_return it->second;
}

}  // namespace quorl::app::files
