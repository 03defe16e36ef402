// The per-host SFTP session cache over RemoteSessionManager's map: a cached
// session is reused while it answers a REALPATH "." probe within 5 s;
// otherwise it is dropped and a new one is opened on the host's cached SSH
// connection (get_or_connect), which itself is replaced when it went stale.
#pragma once

#include "remote_session_manager.hpp"
#include "sftp_session.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quorl::app::files {

struct SftpCacheOptions {
    std::chrono::milliseconds probe_timeout{5000};
    std::chrono::milliseconds step_limit{15000};  // each of the three opening steps
    SftpOptions session;                          // request limit 10 s, packet bound 4 MiB
};

// A live session of the host, cached or newly opened. Failures are logged
// (WARN "SFTP session failed for {}: {}") and come back as
// "SFTP connection failed: {}" over the outermost message.
boost::asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> get_or_open_sftp(
    RemoteSessionManager& manager, std::string host_id, SshConfig config, SftpCacheOptions options = {});

// The host's cached session as it is: never opened, probed or removed here
// (the media stream route). None when nothing is cached or it has ended.
boost::asio::awaitable<std::shared_ptr<SftpSession>> cached_sftp(RemoteSessionManager& manager,
                                                                 const std::string& host_id);

}  // namespace quorl::app::files
