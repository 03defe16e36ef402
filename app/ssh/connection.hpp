// SshConnection: one authenticated SSH connection, driven by an owner thread
// of its own (libssh sessions are not thread-safe). Coroutines on any Asio
// executor post requests to that thread and resume on their own executor.
#pragma once

#include "ssh/interactive_channel.hpp"
#include "ssh/sftp_session.hpp"
#include "ssh/ssh_config.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace quorl::app {

class SessionOwner;

struct ExecOutput {
    std::string output;     // stdout and stderr in arrival order, invalid UTF-8 as U+FFFD
    std::int32_t exit_status = 0;  // 128+N for a signal N; 0 when none was reported
};

// Remote command output past this is refused ("Remote command output too large").
inline constexpr std::size_t kExecOutputLimit = 64u << 20;

class SshConnection {
public:
    // TCP connect (each resolved address in turn), handshake, host-key check
    // against known_hosts, then the one authentication method of the config.
    // Errors: "Failed to connect to {host}:{port}: {cause}", the host-key
    // refusal itself, or the failing authentication step's message.
    static boost::asio::awaitable<quorl::Result<std::shared_ptr<SshConnection>>> connect(SshConfig config,
                                                                                       SshTimings timings = {});

    explicit SshConnection(std::shared_ptr<SessionOwner> owner, std::string endpoint);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Runs one command on a channel of its own to the channel's end. A
    // non-zero status is no error. Cancelling the awaiting operation (a
    // time-out around it) abandons the command and closes its channel.
    // Output past output_limit fails the command ("Remote command output too large").
    boost::asio::awaitable<quorl::Result<ExecOutput>> exec(std::string command,
                                                          std::size_t output_limit = kExecOutputLimit);

    // Starts a long-running command and hands its channel to the caller
    // (output events, input writes); dropping the handle closes the channel.
    boost::asio::awaitable<quorl::Result<std::shared_ptr<InteractiveChannel>>> exec_interactive(std::string command);

    // Writes the bytes to remote_path with "cat > '<path>'" on its own channel.
    boost::asio::awaitable<quorl::Result<void>> upload(std::string content, std::string remote_path);

    // A new SFTP session on a channel of its own: channel, "sftp" subsystem,
    // version handshake, each step within step_limit. Errors: "Timed out
    // opening SSH channel for SFTP", "Failed to open SSH channel for SFTP",
    // "Timed out requesting SFTP subsystem — server may not support SFTP",
    // "Failed to request SFTP subsystem", "Timed out initializing SFTP
    // session", "Failed to initialize SFTP session: {}".
    boost::asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> open_sftp(
        SftpOptions options = {}, std::chrono::milliseconds step_limit = std::chrono::seconds(15));

    // Sends the disconnect message ("closing") and ends the connection; fails
    // when the connection has already ended.
    boost::asio::awaitable<quorl::Result<void>> disconnect();

    // False once the session has ended (server gone, keepalive time-out, disconnect).
    bool is_open() const;

    // "user@host:port", for log lines and per-host locks; never a secret.
    const std::string& endpoint() const noexcept { return endpoint_; }

private:
    std::shared_ptr<SessionOwner> owner_;
    std::string endpoint_;
};

}  // namespace quorl::app
