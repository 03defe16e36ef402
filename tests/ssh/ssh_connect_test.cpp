// Connect, authenticate and trust host keys against a real sshd.
#include "ssh/connection.hpp"
#include "ssh/known_hosts.hpp"
#include "core/log.hpp"
#include "log_capture.hpp"
#include "sshd_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

using namespace quorl::app;
using namespace quorl::test;
using namespace std::chrono_literals;

namespace {

using ConnectResult = quorl::Result<std::shared_ptr<SshConnection>>;

// A port of 0 means the fixture's own port. Tests pass another one to go through the relay, to the
// silent listener or to port 1.
SshConfig config_for(const Sshd& s, SshAuth auth, std::uint16_t port = 0) {
    return SshConfig{"127.0.0.1", s.user, std::move(auth), port ? port : s.port};
}

// Each call runs on its own io_context, which is gone when the call returns. The connection must
// therefore stay usable from the other contexts that later block_on calls create.
ConnectResult connect(SshConfig config, SshTimings timings = {}) {
    return block_on(SshConnection::connect(std::move(config), std::move(timings)));
}

// Without a passphrase the field stays unset, which is a different case from a wrong one. The Keys
// table checks both against the encrypted key.
SshAuth key(const fs::path& p, std::optional<std::string> pass = std::nullopt) {
    SshAuth::Key k{p, std::nullopt};
    if (pass) k.passphrase = quorl::Secret(*pass);
    return SshAuth{k};
}

SshAuth password(std::string pw) { return SshAuth{SshAuth::Password{quorl::Secret(std::move(pw))}}; }
SshAuth agent() { return SshAuth{SshAuth::Agent{}}; }

// Folds a failed exec into the returned text, so a failing comparison prints the reason. On
// success the text keeps the command's newline, hence the user + "\n" in the callers.
std::string whoami(SshConnection& c) {
    auto r = block_on(c.exec("whoami"));
    return r ? r->output : "error: " + r.error().message();
}

// A file that cannot be opened gives an empty string, not an error, so the checks on the content
// are what catch a missing file.
std::string read_text(const fs::path& p) {
    std::stringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
}

}  // namespace

// Runs one fresh connection per row and tells apart two places of failure: a key that cannot be
// loaded on the app side, and a key that loads but that the server turns down.
TEST(SshAuthMatrix, Keys) {
    QUORL_NEED_SSHD(s);
    struct Case {
        const char* name;
        SshAuth auth;
        const char* error;  // nullptr: success
    };
    const Case cases[] = {
        {"ed25519 key", key(s->key_ed25519), nullptr},
        {"RSA key signs with SHA-2", key(s->key_rsa), nullptr},
        {"unencrypted key ignores a passphrase", key(s->key_ed25519, "unused"), nullptr},
        {"encrypted key, right passphrase", key(s->key_encrypted, s->passphrase), nullptr},
        {"encrypted key, wrong passphrase", key(s->key_encrypted, "wrong"), "Failed to load private key"},
        {"encrypted key, no passphrase", key(s->key_encrypted), "Failed to load private key"},
        {"key the server refuses", key(s->key_refused), "Public key rejected"},
    };
    for (const auto& c : cases) {
        auto r = connect(config_for(*s, c.auth));
        if (!c.error) {
            // Has to be an ASSERT: the next line dereferences the result, which holds a connection
            // only on success.
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(whoami(**r), s->user + "\n") << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

// Needs the temporary user, because only that account has had its password set by the fixture.
TEST(SshAuthMatrix, Passwords) {
    QUORL_NEED_ROOT_SSHD(s);
    auto right = connect(config_for(*s, password(s->password)));
    ASSERT_TRUE(right) << right.error().message();
    EXPECT_EQ(whoami(**right), s->user + "\n");
    // An empty password has to end in the same message as a wrong one, not in a separate error or
    // a hang.
    for (const char* wrong : {"nope", ""}) {
        auto r = connect(config_for(*s, password(wrong)));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Password rejected");
    }
}

// Login fails on the app side here, yet the host key must already be in known_hosts. This pins the
// order: the host key is checked and learned before the private key file is loaded.
TEST(SshAuthMatrix, MissingKeyFileStillLearnsTheHostKey) {
    QUORL_NEED_SSHD(s);
    SshTimings t;
    // The directory does not exist yet, so learning the key has to create it. A file of its own
    // also keeps entries from other tests out of the search below.
    t.known_hosts = s->root / "kh-missing-key" / "known_hosts";
    auto r = connect(config_for(*s, key(s->root / "no-such-key")), t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to load private key");
    // A host on a port other than 22 is recorded as [host]:port, so the search text includes the
    // brackets and the port.
    EXPECT_NE(read_text(*t.known_hosts).find("[127.0.0.1]:" + std::to_string(s->port) + " ssh-ed25519 "),
              std::string::npos);
}

// Walks through the agent outcomes in turn: no socket variable, a dead socket, no identities, only
// refused keys, a failed signature, and success. SSH_AUTH_SOCK belongs to the whole process, so it
// is set before each stage that needs another value and unset at the end.
TEST(SshAuthMatrix, Agent) {
    QUORL_NEED_SSHD(s);
    ::unsetenv("SSH_AUTH_SOCK");
    auto r = connect(config_for(*s, agent()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to connect to SSH agent");

    ::setenv("SSH_AUTH_SOCK", (s->root / "no-agent.sock").c_str(), 1);
    r = connect(config_for(*s, agent()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to connect to SSH agent");

    {
        // The block ends this agent before the next one starts. That matters because an Agent's
        // socket path depends only on the directory and the process id, so all three here use the
        // same path.
        Agent empty(s->root);
        ::setenv("SSH_AUTH_SOCK", empty.socket.c_str(), 1);
        r = connect(config_for(*s, agent()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No SSH agent identities found");

        // The agent now has identities but the server authorizes neither, so the error must change
        // from "none found" to "none accepted".
        empty.add(s->key_refused);
        empty.add(s->key_refused2);
        r = connect(config_for(*s, agent()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "No SSH agent key accepted");
    }
    {
        // The agent refuses to sign for the first (authorized) key: stop there.
        Agent confirm(s->root);
        confirm.add(s->key_ed25519, true);
        // This key would be accepted if it were offered, so a successful login would show that the
        // client went on after the failed signature.
        confirm.add(s->key_rsa);
        ::setenv("SSH_AUTH_SOCK", confirm.socket.c_str(), 1);
        r = connect(config_for(*s, agent()));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Agent auth failed");
    }
    {
        Agent three(s->root);
        // The order of adding matters: a refused key, then an accepted one, then one that must
        // stay unused. The test relies on the identities being offered in this order.
        three.add(s->key_refused);
        three.add(s->key_rsa);
        three.add(s->key_never);
        ::setenv("SSH_AUTH_SOCK", three.socket.c_str(), 1);
        r = connect(config_for(*s, agent()));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(whoami(**r), s->user + "\n");
        // sshd runs at LogLevel VERBOSE, so its log names the keys it was offered by fingerprint.
        // The log covers the whole program run, so the zero for key_never holds only while no
        // other test offers that key.
        EXPECT_GT(s->count_log(s->fingerprint(s->key_refused)), 0);
        EXPECT_GT(s->count_log(s->fingerprint(s->key_rsa)), 0);
        EXPECT_EQ(s->count_log(s->fingerprint(s->key_never)), 0) << "the third key was offered";
    }
    ::unsetenv("SSH_AUTH_SOCK");
}

TEST(SshKnownHosts, FirstUseLearnsSecondIsSilentChangedKeyIsRefusedBeforeAuth) {
    QUORL_NEED_SSHD(s);
    LogCapture logs;
    SshTimings t;
    // Neither kh-tofu nor .ssh exists yet, so the first connect has to create both levels.
    t.known_hosts = s->root / "kh-tofu" / ".ssh" / "known_hosts";
    // The log is shared with tests that ran earlier, so this is a baseline: the wait further down
    // expects it to grow by the two logins made here.
    int logins = s->count_log("Accepted publickey for");
    auto first = connect(config_for(*s, key(s->key_ed25519)), t);
    ASSERT_TRUE(first) << first.error().message();
    auto text = read_text(*t.known_hosts);
    // A .pub file holds type, key and comment. Cutting at the last space drops the comment and the
    // newline, leaving the "ssh-ed25519 <key>" part that known_hosts stores.
    std::string host_key = read_text(s->root / "host_ed25519.pub");
    host_key = host_key.substr(0, host_key.rfind(' '));
    // The entry is expected with a newline in front, which keeps it on a line of its own even when
    // the existing file does not end in one.
    EXPECT_EQ(text, "\n[127.0.0.1]:" + std::to_string(s->port) + " " + host_key + "\n");
    auto lines = logs.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "No known_hosts entry for 127.0.0.1:" + std::to_string(s->port) + ", learning key (TOFU)");

    auto second = connect(config_for(*s, key(s->key_ed25519)), t);
    ASSERT_TRUE(second) << second.error().message();
    // A known key must neither log nor touch the file. The first take() has to have emptied the
    // capture for this check to hold.
    EXPECT_TRUE(logs.take().empty());
    EXPECT_EQ(read_text(*t.known_hosts), text);

    // Another ed25519 key recorded for this host:port, after a comment line.
    std::string other = read_text(s->key_refused.string() + ".pub");
    other = other.substr(0, other.rfind(' '));
    std::ofstream(*t.known_hosts) << "# moved\n[127.0.0.1]:" << s->port << " " << other << "\n";
    s->wait_log({"Accepted publickey for"}, logins + 2);  // both logins above are in the log
    // Taken after the wait, so late lines from the two good logins cannot be mistaken for attempts
    // by the refused connection.
    int auth_lines = s->count_log("publickey") + s->count_log("password");
    auto refused = connect(config_for(*s, key(s->key_ed25519)), t);
    ASSERT_FALSE(refused);
    // The refusal is the message itself, with the offered key as ssh-keygen prints its fingerprint.
    auto fingerprint = sh_output("ssh-keygen -l -E sha256 -f " + (s->root / "host_ed25519.pub").string() + " | cut -d' ' -f2");
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();
    // Guards the shell pipeline: if ssh-keygen printed something else, the test stops here and not
    // at a confusing message mismatch.
    ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
    EXPECT_EQ(refused.error().message(), changed_host_key_message("127.0.0.1", s->port, 2, fingerprint));
    ::usleep(200000);  // the server logs the closed connection
    // An unchanged count means that no key or password reached the server after the host key
    // mismatch.
    EXPECT_EQ(s->count_log("publickey") + s->count_log("password"), auth_lines);
}

// TCP connects at once here, so the error has to come from the time limit on the SSH handshake.
// The second half checks that a refused TCP connect gets a different message.
TEST(SshTimeouts, SilentListenerFailsWithinTheBound) {
    QUORL_NEED_SSHD(s);
    SilentListener silent;
    SshTimings t;
    t.connect = 700ms;
    auto start = std::chrono::steady_clock::now();
    auto r = connect(config_for(*s, key(s->key_ed25519), silent.port()), t);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Failed to connect to 127.0.0.1:" + std::to_string(silent.port()) + ": timed out during the SSH handshake");
    // Far above the 700 ms limit, so a slow machine does not fail the test while a missing timeout
    // still does.
    EXPECT_LT(took, 10s);

    auto refused = connect(config_for(*s, key(s->key_ed25519), 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to connect to 127.0.0.1:1: connection refused");
}

TEST(SshTimeouts, AnsweredKeepalivesKeepAnIdleConnectionFrozenRelayEndsIt) {
    QUORL_NEED_SSHD(s);
    Relay relay(s->port);
    SshTimings t;
    t.keepalive_interval = 300ms;
    t.known_hosts = s->root / "kh-relay" / "known_hosts";
    auto r = connect(config_for(*s, key(s->key_ed25519), relay.port()), t);
    ASSERT_TRUE(r) << r.error().message();
    auto& conn = **r;
    std::this_thread::sleep_for(1500ms);  // five intervals, all answered
    ASSERT_TRUE(conn.is_open());
    EXPECT_EQ(whoami(conn), s->user + "\n");

    // Both TCP connections stay open, so no socket error tells the client anything. Only
    // unanswered keepalives can end the connection.
    relay.pause();
    auto paused_at = std::chrono::steady_clock::now();
    while (conn.is_open() && std::chrono::steady_clock::now() - paused_at < 20s) std::this_thread::sleep_for(20ms);
    auto took = std::chrono::steady_clock::now() - paused_at;
    ASSERT_FALSE(conn.is_open());
    // The lower bound is 3 * 300 ms = 900 ms. The 20 s in the loop only keeps the test from
    // waiting forever.
    EXPECT_GE(took, 3 * 300ms) << "ended before three keepalives went unanswered";
    // An exec on the dead connection must come back with an error and not wait for a reply.
    auto after = block_on(conn.exec("true"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "Failed to open SSH channel");
}

TEST(SshDisconnect, SendsOnceThenFails) {
    QUORL_NEED_SSHD(s);
    auto r = connect(config_for(*s, key(s->key_ed25519)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(block_on((*r)->disconnect()));
    // The handle outlives the connection, so a second call is legal and has to report failure.
    auto again = block_on((*r)->disconnect());
    EXPECT_FALSE(again);
}
