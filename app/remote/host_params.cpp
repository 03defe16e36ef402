#include "host_params.hpp"

#include <quorl/base/system.hpp>

#include <fmt/format.h>

namespace quorl::app {

namespace fs = std::filesystem;

namespace {

bool only_blanks(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

fs::path key_file(const std::optional<std::string>& key_path, const fs::path& home) {
    if (!key_path || only_blanks(*key_path)) return home / ".ssh" / "id_ed25519";
    const std::string& p = *key_path;
    if (p.rfind("~/", 0) == 0) return home / p.substr(2);
    if (p == "~") return home;
    return fs::path(p);
}

}  // namespace

quorl::Result<SshConfig> build_ssh_config(std::string host, std::optional<std::uint16_t> port, std::string user,
                                         std::string_view auth_method, std::optional<std::string> key_path,
                                         std::optional<std::string> password, const fs::path& home) {
    SshConfig config;
    config.host = std::move(host);
    config.user = std::move(user);
    config.port = port.value_or(22);
    if (auth_method == "agent") {
        config.auth.method = SshAuth::Agent{};
    } else if (auth_method == "key") {
        SshAuth::Key key{key_file(key_path, home), std::nullopt};
        if (password) key.passphrase = Secret(std::move(*password));
        config.auth.method = std::move(key);
    } else if (auth_method == "password") {
        config.auth.method = SshAuth::Password{Secret(password.value_or(""))};
    } else {
        return quorl::Error("Invalid auth method");
    }
    return config;
}

quorl::Result<SshConfig> build_ssh_config(const HostParams& p) {
    return build_ssh_config(p.hostname, p.port, p.username, p.auth_method, p.key_path, p.password,
                            fs::path(quorl::user_home().value_or("")));
}

quorl::Result<void> refuse_nul(std::string_view what, std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return quorl::Error(fmt::format("Invalid {}: contains a NUL byte", what));
    return {};
}

quorl::Result<void> refuse_nul(const HostParams& p) {
    for (auto [what, text] : {std::pair<std::string_view, std::string_view>{"hostId", p.host_id},
                              {"hostname", p.hostname},
                              {"username", p.username},
                              {"keyPath", p.key_path ? std::string_view(*p.key_path) : std::string_view()},
                              {"password", p.password ? std::string_view(*p.password) : std::string_view()}}) {
        if (auto ok = refuse_nul(what, text); !ok) return ok;
    }
    return {};
}

}  // namespace quorl::app
