// The connection fields of a saved host as the front end sends them with
// every command that reaches a host (flattened arguments), and the one rule
// that turns them into an SshConfig.
#pragma once

#include "ssh/ssh_config.hpp"

#include <quorl/base/error.hpp>
#include <quorl/base/secret.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorl::app {

class ArgReader;

struct HostParams {
    std::string host_id;  // the connection cache's key (empty when not asked for); never part of the SshConfig
    std::string hostname;
    std::optional<std::uint16_t> port;
    std::string username;
    std::string auth_method;
    std::optional<std::string> key_path;
    std::optional<Secret> password;
};

// Reads hostId (when with_host_id), hostname, port, username, authMethod,
// keyPath and password; hostId, hostname, username and authMethod required.
HostParams read_host_params(ArgReader& r, bool with_host_id);

// "agent", "key" or "password", compared exactly; anything else fails with
// "Invalid auth method". A key path of "~" or "~/..." is taken from `home`;
// none (or only blanks) means home/.ssh/id_ed25519. Pure: tests drive it.
quorl::Result<SshConfig> build_ssh_config(std::string host, std::optional<std::uint16_t> port, std::string user,
                                         std::string_view auth_method, std::optional<std::string> key_path,
                                         std::optional<Secret> password, const std::filesystem::path& home);
// The same with the current user's home (empty when unknown).
quorl::Result<SshConfig> build_ssh_config(const HostParams& params);

// Texts that reach a remote command line or the SSH layer may not carry NUL:
// refused before anything connects. `what` names the argument.
quorl::Result<void> refuse_nul(std::string_view what, std::string_view text);
quorl::Result<void> refuse_nul(const HostParams& params);

}  // namespace quorl::app
