// build_ssh_config: auth methods, key path expansion and the port default.
#include "host_params.hpp"

#include <gtest/gtest.h>

using namespace quorl::app;
using quorl::Secret;

namespace {
const std::filesystem::path kHome = "/home/ann";

// Calls the overload that takes home, so the results do not depend on who runs the tests. An error
// becomes an exception, which fails a test that expected a config.
SshConfig build(std::string method, std::optional<std::string> key = std::nullopt,
                std::optional<std::string> password = std::nullopt, std::optional<std::uint16_t> port = std::nullopt,
                std::filesystem::path home = kHome) {
    std::optional<Secret> pw;
    if (password) pw = Secret(*password);
    auto r = build_ssh_config("h", port, "u", std::move(method), std::move(key), std::move(pw), home);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(r).value();
}
// std::get throws when the config holds another auth method, so this also checks that a key was
// chosen.
std::filesystem::path key_of(const SshConfig& c) { return std::get<SshAuth::Key>(c.auth.method).path; }
}  // namespace

TEST(BuildSshConfig, KeyPathTable) {
    struct Case {
        std::optional<std::string> key;
        std::filesystem::path want;
    } cases[] = {
        {std::nullopt, "/home/ann/.ssh/id_ed25519"},
        {"   ", "/home/ann/.ssh/id_ed25519"},
        {"~/keys/id_rsa", "/home/ann/keys/id_rsa"},
        {"~", "/home/ann"},
        {"~//etc/key", "/etc/key"},      // an absolute remainder replaces home
        {"~bob/.ssh/id", "~bob/.ssh/id"},
        {"keys/id", "keys/id"},
        {" ~/x", " ~/x"},               // a leading blank: not expanded, kept
    };
    for (const auto& c : cases) EXPECT_EQ(key_of(build("key", c.key)), c.want) << c.key.value_or("<absent>");
    // Joining onto an empty home adds no separator, which leaves a relative path.
    EXPECT_EQ(key_of(build("key", "~/x", std::nullopt, std::nullopt, "")), "x");
    EXPECT_EQ(key_of(build("key", std::nullopt, std::nullopt, std::nullopt, "")), ".ssh/id_ed25519");
}

TEST(BuildSshConfig, MethodsAndSecrets) {
    // The key path and password are given on purpose: the agent method ignores both.
    auto agent = build("agent", "~/k", "pw");
    EXPECT_TRUE(std::holds_alternative<SshAuth::Agent>(agent.auth.method));
    EXPECT_FALSE(std::get<SshAuth::Key>(build("key").auth.method).passphrase);
    // An empty password given with a key stays present as an empty passphrase, unlike the absent
    // one above.
    auto empty = std::get<SshAuth::Key>(build("key", std::nullopt, "").auth.method).passphrase;
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // For the password method an absent password reads as empty.
    EXPECT_EQ(std::get<SshAuth::Password>(build("password").auth.method).password.reveal(), "");
    EXPECT_EQ(std::get<SshAuth::Password>(build("password", "~/k", "s3").auth.method).password.reveal(), "s3");
    // The comparison is exact, so a change of case or a leading blank is enough to be refused.
    for (const char* bad : {"Key", "PASSWORD", "", " agent", "publickey"}) {
        // Calls the function directly, because build would throw before the error could be
        // examined.
        auto r = build_ssh_config("h", std::nullopt, "u", bad, std::nullopt, std::nullopt, kHome);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Invalid auth method");
    }
}

TEST(BuildSshConfig, PortHostAndUserPassUnchanged) {
    EXPECT_EQ(build("agent").port, 22);
    // Port 0 is a value that was given, so the default of 22 does not replace it.
    EXPECT_EQ(build("agent", std::nullopt, std::nullopt, 0).port, 0);
    EXPECT_EQ(build("agent", std::nullopt, std::nullopt, 2222).port, 2222);
    // The blanks around host and user must survive, as neither is trimmed.
    auto c = build_ssh_config(" host ", std::nullopt, " me ", "agent", std::nullopt, std::nullopt, kHome);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->host, " host ");
    EXPECT_EQ(c->user, " me ");
}
