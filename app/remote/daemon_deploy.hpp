// Finding, installing and starting quorl-session-daemon on a remote host over
// one SSH connection. Every path put into a remote command goes through
// shell_quote; the socket test is judged by exit status, never by output.
#pragma once

#include "remote/keyed_locks.hpp"
#include "ssh/connection.hpp"

#include <quorl/base/error.hpp>
#include <quorl/base/version.hpp>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::app {

// The daemon version this build deploys and expects: its own.
inline constexpr std::string_view kExpectedDaemonVersion = quorl::kVersion;
inline constexpr const char* kRemoteDaemonPath = "~/.quorl/bin/quorl-session-daemon";

struct DeployOptions {
    // Roots holding <target>/quorl-session-daemon; empty: beside the running
    // executable (../share/quorl/daemon-binaries, daemon-binaries) and the
    // build tree's share/quorl/daemon-binaries.
    std::vector<std::filesystem::path> binary_roots;
};

// A usable daemon on one remote host.
struct DaemonRef {
    std::string path;
    std::string socket;
    // "<path> --socket <socket> <args>": path and socket each one shell word
    // (a leading ~/ left to the remote shell); args are inserted as they are.
    std::string cli(std::string_view args) const;
};

std::string versioned_socket();  // ~/.quorl/daemon-<version>.sock
std::string versioned_log();     // ~/.quorl/daemon-<version>.log

// The target directory of a `uname -m` text; none for an unknown architecture.
std::optional<std::string> daemon_target_for_arch(std::string_view arch);
std::vector<std::filesystem::path> daemon_binary_candidates(std::string_view target, const DeployOptions& options);
std::optional<std::filesystem::path> find_bundled_binary(std::string_view arch, const DeployOptions& options);

// The last line of a command's trimmed output: what the command printed
// after anything a login script wrote first.
std::string last_line(std::string_view output);
std::string trim(std::string_view text);

boost::asio::awaitable<bool> check_remote_version(SshConnection& conn, const std::string& path);
boost::asio::awaitable<quorl::Result<void>> install_remote_daemon(SshConnection& conn, const std::string& arch,
                                                                 const DeployOptions& options);
// Without the per-endpoint lock; DaemonDeployer wraps these.
boost::asio::awaitable<quorl::Result<std::string>> find_remote_daemon_unlocked(SshConnection& conn,
                                                                              const DeployOptions& options);
boost::asio::awaitable<quorl::Result<DaemonRef>> ensure_daemon_unlocked(SshConnection& conn,
                                                                       const DeployOptions& options);

// Finds, installs and starts the daemon, one host endpoint (user@host:port)
// at a time: parallel calls for one host leave one daemon and one intact
// binary; other hosts never wait.
class DaemonDeployer {
public:
    explicit DaemonDeployer(DeployOptions options = {}) : options_(std::move(options)) {}

    // A current daemon executable on the host (installed when needed).
    boost::asio::awaitable<quorl::Result<std::string>> find_remote_daemon(std::shared_ptr<SshConnection> conn);
    // A daemon answering on the versioned socket, started when needed.
    boost::asio::awaitable<quorl::Result<DaemonRef>> ensure_daemon(std::shared_ptr<SshConnection> conn);

    const DeployOptions& options() const noexcept { return options_; }

private:
    DeployOptions options_;
    KeyedLocks endpoint_locks_;
};

}  // namespace quorl::app
