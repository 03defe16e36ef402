/*
 * Turns a command's connection arguments into an SshConfig in two steps: read_host_params collects
 * them as sent, and build_ssh_config applies the defaults and picks the authentication method.
 * refuse_nul is a separate check that neither step makes, so a caller runs it before connecting.
 */
#include "remote/host_params.hpp"

#include "core/dispatcher.hpp"

#include <quorl/base/system.hpp>

#include <fmt/format.h>

namespace quorl::app {

namespace fs = std::filesystem;

HostParams read_host_params(ArgReader& r, bool with_host_id) {
    HostParams p;
    if (with_host_id) p.host_id = r.required<std::string>("hostId");
    p.hostname = r.required<std::string>("hostname");
    p.port = r.optional<std::uint16_t>("port");
    p.username = r.required<std::string>("username");
    p.auth_method = r.required<std::string>("authMethod");
    p.key_path = r.optional<std::string>("keyPath");
    if (auto pw = r.optional<std::string>("password")) p.password = Secret(std::move(*pw));
    return p;
}

namespace {

bool only_blanks(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

fs::path key_file(const std::optional<std::string>& key_path, const fs::path& home) {
    if (!key_path || only_blanks(*key_path)) return home / ".ssh" / "id_ed25519";
    const std::string& p = *key_path;
    // With home /home/u, "~/keys/a" gives /home/u/keys/a. Both characters are cut because joining
    // an absolute "/keys/a" would discard home. A form such as "~bob/a" is not expanded.
    if (p.rfind("~/", 0) == 0) return home / p.substr(2);
    if (p == "~") return home;
    return fs::path(p);
}

}  // namespace

quorl::Result<SshConfig> build_ssh_config(std::string host, std::optional<std::uint16_t> port, std::string user,
                                         std::string_view auth_method, std::optional<std::string> key_path,
                                         std::optional<Secret> password, const fs::path& home) {
    SshConfig config;
    config.host = std::move(host);
    config.user = std::move(user);
    config.port = port.value_or(22);
    if (auth_method == "agent") {
        config.auth.method = SshAuth::Agent{};
    } else if (auth_method == "key") {
        // The optional password goes along with the key path here; the agent method ignores both.
        config.auth.method = SshAuth::Key{key_file(key_path, home), std::move(password)};
    } else if (auth_method == "password") {
        config.auth.method = SshAuth::Password{password ? std::move(*password) : Secret()};
    } else {
        return quorl::Error("Invalid auth method");
    }
    return config;
}

quorl::Result<SshConfig> build_ssh_config(const HostParams& p) {
    // With an unknown home the default key becomes the relative path .ssh/id_ed25519.
    return build_ssh_config(p.hostname, p.port, p.username, p.auth_method, p.key_path, p.password,
                            fs::path(quorl::user_home().value_or("")));
}

quorl::Result<void> refuse_nul(std::string_view what, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return quorl::Error(fmt::format("Invalid {}: contains a NUL byte", what));
    return {};
}

quorl::Result<void> refuse_nul(const HostParams& p) {
    // An absent key path or password is checked as empty text and passes. The authentication
    // method is not in the list, since build_ssh_config accepts only three exact words. The first
    // failure is returned and names its field.
    for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"hostId", p.host_id},
                              {"hostname", p.hostname},
                              {"username", p.username},
                              {"keyPath", p.key_path ? std::string_view(*p.key_path) : std::string_view()},
                              {"password", p.password ? std::string_view(p.password->reveal()) : std::string_view()}}) {
        if (auto ok = refuse_nul(what, text); !ok) return ok;
    }
    return {};
}

}  // namespace quorl::app
