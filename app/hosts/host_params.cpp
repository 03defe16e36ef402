/*
 * Reads the connection arguments of a host into a HostParams, then turns them into an SshConfig.
 * Reading passes on whatever auth method string it receives; the string is judged only when the
 * config is built. The one-argument build_ssh_config looks up the home directory and forwards to
 * the longer overload, which takes home as a parameter and so can run against any directory.
 */
#include "host_params.hpp"

#include "dispatcher.hpp"

#include <quorl/base/system.hpp>

namespace quorl::app {

HostParams read_host_params(ArgReader& r, bool with_host_id) {
    HostParams p;
    if (with_host_id) p.host_id = r.required<std::string>("hostId");
    p.hostname = r.required<std::string>("hostname");
    p.port = r.optional<std::uint16_t>("port");
    p.username = r.required<std::string>("username");
    p.auth_method = r.required<std::string>("authMethod");
    p.key_path = r.optional<std::string>("keyPath");
    // With no password the field stays unset, which build_ssh_config keeps distinct from an empty
    // one for a key's passphrase.
    if (auto pw = r.optional<std::string>("password")) p.password = Secret(std::move(*pw));
    return p;
}

namespace {

bool blank(const std::string& s) {
    return s.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

std::filesystem::path key_file(const std::optional<std::string>& key_path, const std::filesystem::path& home) {
    if (!key_path || blank(*key_path)) return home / ".ssh" / "id_ed25519";
    // An absolute remainder makes operator/ drop home: "~//etc/key" leaves "/etc/key".
    if (key_path->rfind("~/", 0) == 0) return home / key_path->substr(2);
    if (*key_path == "~") return home;
    return *key_path;
}

}  // namespace

quorl::Result<SshConfig> build_ssh_config(std::string hostname, std::optional<std::uint16_t> port, std::string username,
                                         std::string auth_method, std::optional<std::string> key_path,
                                         std::optional<Secret> password, const std::filesystem::path& home) {
    SshConfig c;
    c.host = std::move(hostname);
    c.user = std::move(username);
    c.port = port.value_or(22);
    if (auth_method == "agent") {
        c.auth.method = SshAuth::Agent{};
    } else if (auth_method == "key") {
        c.auth.method = SshAuth::Key{key_file(key_path, home), std::move(password)};
    } else if (auth_method == "password") {
        c.auth.method = SshAuth::Password{password ? std::move(*password) : Secret()};
    } else {
        return quorl::Error("Invalid auth method");
    }
    return c;
}

quorl::Result<SshConfig> build_ssh_config(HostParams p) {
    // Without a known home the path is empty, so the default key becomes the relative
    // ".ssh/id_ed25519".
    std::filesystem::path home = quorl::user_home().value_or(std::string());
    return build_ssh_config(std::move(p.hostname), p.port, std::move(p.username), std::move(p.auth_method),
                            std::move(p.key_path), std::move(p.password), home);
}

}  // namespace quorl::app
