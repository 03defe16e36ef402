// The parameters of one SSH connection. The caller builds them; connect
// consumes them, so no password or passphrase outlives the attempt.
#pragma once

#include <quorl/base/secret.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace quorl::app {

struct SshAuth {
    // The keys held by the user's SSH agent (SSH_AUTH_SOCK).
    struct Agent {};
    // A private-key file, decrypted with the passphrase when it is encrypted.
    struct Key {
        std::filesystem::path path;
        std::optional<Secret> passphrase;
    };
    struct Password {
        Secret password;
    };
    std::variant<Agent, Key, Password> method;
};

struct SshConfig {
    std::string host;  // used exactly as given: connect, host-key check, messages
    std::string user;
    SshAuth auth;
    std::uint16_t port = 22;
};

// Time limits and keepalive of a connection; tests shorten them.
struct SshTimings {
    // TCP connect plus the handshake up to the host-key check.
    std::chrono::milliseconds connect{20000};
    // The whole authentication exchange of the one method.
    std::chrono::milliseconds auth{30000};
    // Keepalives start after authentication; the connection ends once more
    // than keepalive_max of them are unanswered.
    std::chrono::milliseconds keepalive_interval{15000};
    int keepalive_max = 3;
    // Empty: ~/.ssh/known_hosts of the home directory (HOME, else passwd).
    std::optional<std::filesystem::path> known_hosts;
};

}  // namespace quorl::app
