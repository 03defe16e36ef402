/*
 * Keeps SFTP sessions by host id in a map guarded by an async mutex and decides when a stored one
 * may be reused. get_or_open wraps open_fresh, which returns a session with matching settings that
 * answers a probe, or else connects through the connection source, opens a session and stores it.
 * cached only looks, and drop erases. sftp_cache_over ties this to a connection cache, so a
 * dropped connection takes the host's entry with it.
 */
#include "files/sftp_cache.hpp"

#include "core/log.hpp"
#include "remote/connection_cache.hpp"
#include "ssh/connection.hpp"

#include <fmt/format.h>

namespace quorl::app::files {

namespace asio = boost::asio;

SftpCache::SftpCache(ConnectionSource connections, SftpCacheOptions options)
    : connections_(std::move(connections)), options_(std::move(options)) {}

asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> SftpCache::open_fresh(std::string host_id,
                                                                                  SshConfig config) {
    // Taken here because config is moved into the connection source further down.
    const std::string settings = connection_settings_key(config);
    {
        auto held = co_await mu_.scoped_lock();
        if (auto it = sessions_.find(host_id); it != sessions_.end()) {
            // A session opened for other settings (host, port, user, method, key) is not this host any more.
            if (it->second.settings == settings) {
                auto probe = co_await it->second.session->realpath(".", options_.probe_timeout);
                if (probe) co_return it->second.session;
                log_event(LogLevel::Warn, fmt::format("Cached SFTP session for {} is stale, reconnecting", host_id));
            }
            // Reached when the settings differ or the probe failed. Erasing under the same lock
            // means no other caller finds this entry while a new session is being opened.
            sessions_.erase(it);
        }
    }
    auto conn = co_await connections_(host_id, std::move(config));
    if (!conn) co_return std::move(conn).error();
    log_event(LogLevel::Info, fmt::format("Opening SFTP session for host {}", host_id));
    auto session = co_await (*conn)->open_sftp(options_.session, options_.step_limit);
    if (!session) co_return std::move(session).error();
    log_event(LogLevel::Info, fmt::format("SFTP session opened for host {}", host_id));
    {
        // The lock was free while connecting, so another caller may have stored a session for this
        // host meanwhile. The assignment replaces that entry, and whoever received the earlier
        // session still holds it.
        auto held = co_await mu_.scoped_lock();
        sessions_[host_id] = Held{*session, settings};
    }
    co_return std::move(*session);
}

asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> SftpCache::get_or_open(std::string host_id,
                                                                                   SshConfig config) {
    auto r = co_await open_fresh(host_id, std::move(config));
    if (r) co_return r;
    log_event(LogLevel::Warn, fmt::format("SFTP session failed for {}: {}", host_id, r.error().message()));
    co_return Error("SFTP connection failed: " + r.error().message());
}

// Sends no request itself, but it waits for mu_ and so can be held up by a probe running in
// open_fresh.
asio::awaitable<std::shared_ptr<SftpSession>> SftpCache::cached(const std::string& host_id) {
    auto held = co_await mu_.scoped_lock();
    auto it = sessions_.find(host_id);
    if (it == sessions_.end() || !it->second.session || !it->second.session->alive()) co_return nullptr;
    co_return it->second.session;
}

asio::awaitable<void> SftpCache::drop(std::string host_id) {
    auto held = co_await mu_.scoped_lock();
    sessions_.erase(host_id);
}

std::shared_ptr<SftpCache> sftp_cache_over(std::shared_ptr<ConnectionCache> connections, SftpCacheOptions options) {
    // The source owns the connection cache, which therefore lives at least as long as the SFTP
    // cache.
    ConnectionSource source = [connections](std::string host_id, SshConfig config) {
        return connections->get_or_connect(std::move(host_id), std::move(config));
    };
    auto cache = std::make_shared<SftpCache>(std::move(source), std::move(options));
    // Weak: the SFTP cache holds the connection cache, so a strong hold here would be a cycle.
    connections->add_drop_listener([weak = std::weak_ptr<SftpCache>(cache)](const std::string& host_id)
                                       -> asio::awaitable<void> {
        if (auto cache = weak.lock()) co_await cache->drop(host_id);
    });
    return cache;
}

}  // namespace quorl::app::files
