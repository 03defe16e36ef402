// The per-host SFTP session cache: at most one session per host id. A cached
// session is reused while it answers a REALPATH "." probe within 5 s and was
// opened with the same connection settings; otherwise it is dropped and a new
// one is opened on the host's SSH connection from the connection source
// (which itself replaces a connection that went stale). A session goes with
// the connection it was opened on (sftp_cache_over).
#pragma once

#include "ssh/sftp_session.hpp"
#include "ssh/ssh_config.hpp"

#include <quorl/async/mutex.hpp>
#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorl::app {
class ConnectionCache;
class SshConnection;
}

namespace quorl::app::files {

// Yields the host's SSH connection (cached or new): all the cache needs of
// the connection cache.
using ConnectionSource = std::function<boost::asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>>(
    std::string host_id, SshConfig config)>;

struct SftpCacheOptions {
    std::chrono::milliseconds probe_timeout{5000};
    std::chrono::milliseconds step_limit{15000};  // each of the three opening steps
    SftpOptions session;                          // request limit 10 s, packet bound 4 MiB
};

class SftpCache {
public:
    explicit SftpCache(ConnectionSource connections, SftpCacheOptions options = {});

    // A live session of the host, cached or newly opened. Failures are logged
    // (WARN "SFTP session failed for {}: {}") and come back as
    // "SFTP connection failed: {}" over the outermost message.
    boost::asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> get_or_open(std::string host_id,
                                                                                   SshConfig config);

    // The host's cached session as it is: never opened, probed or removed
    // here (the media stream route). None when nothing is cached or it has ended.
    boost::asio::awaitable<std::shared_ptr<SftpSession>> cached(const std::string& host_id);

    // Forgets the host's session (its connection was dropped); the next call opens anew.
    boost::asio::awaitable<void> drop(std::string host_id);

private:
    struct Held {
        std::shared_ptr<SftpSession> session;
        std::string settings;  // connection_settings_key of the config it was opened with
    };
    boost::asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> open_fresh(std::string host_id,
                                                                                  SshConfig config);

    ConnectionSource connections_;
    SftpCacheOptions options_;
    // Held while a cached session is probed (every caller waits for one
    // answer anyway), never across connecting or opening.
    quorl::async::AsyncMutex mu_;
    std::map<std::string, Held> sessions_;
};

// A cache over the connection cache's connections that drops a host's
// session whenever the connection cache drops its connection.
std::shared_ptr<SftpCache> sftp_cache_over(std::shared_ptr<ConnectionCache> connections,
                                           SftpCacheOptions options = {});

}  // namespace quorl::app::files
