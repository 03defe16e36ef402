// The connection fields of a saved host as the commands that reach a host
// receive them (flattened arguments), and build_ssh_config, the one rule that
// turns them into an SshConfig.
#pragma once

#include "ssh_config.hpp"

#include <quorl/error.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorl::app {

class ArgReader;

struct HostParams {
    std::optional<std::string> host_id;  // the cache key; never part of the SshConfig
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

// Port absent: 22. authMethod exactly "agent", "key" or "password", else
// "Invalid auth method". A key path of "~" or "~/..." is under home; blank or
// absent is home/.ssh/id_ed25519; anything else is used as received.
quorl::Result<SshConfig> build_ssh_config(std::string hostname, std::optional<std::uint16_t> port, std::string username,
                                         std::string auth_method, std::optional<std::string> key_path,
                                         std::optional<Secret> password, const std::filesystem::path& home);
quorl::Result<SshConfig> build_ssh_config(HostParams params);  // home of the current user

}  // namespace quorl::app
