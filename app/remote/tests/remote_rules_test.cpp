// Rules of the remote session layer that have cases: host arguments to an SSH
// configuration, the daemon's session listing, the bounded pending output and
// the hand-over between a relay and the first attach.
#include "remote/host_params.hpp"
#include "remote/remote_session.hpp"
#include "remote/remote_session_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using namespace quorl::app;

namespace {

// A key path as given by the user and the path expected with /home/u as the home directory.
struct KeyCase {
    std::optional<std::string> key_path;
    std::string expected;
};

}  // namespace

// Covers key path expansion first, then the difference between absent and given values, the auth
// methods, and the refusal of NUL bytes.
TEST(BuildSshConfig, KeyPathsAndDefaults) {
    const std::filesystem::path home = "/home/u";
    // A blank path counts as none, but a path with other content is not trimmed, so " ~/x" keeps
    // its space and is not expanded. "~bob" is not looked up as a user. In the last case the rest
    // after "~/" is "/etc/key", an absolute path, which replaces the home when std::filesystem
    // joins the two.
    std::vector<KeyCase> cases = {
        {std::nullopt, "/home/u/.ssh/id_ed25519"},
        {"   ", "/home/u/.ssh/id_ed25519"},
        {"~/keys/id_rsa", "/home/u/keys/id_rsa"},
        {"~", "/home/u"},
        {"~bob/id", "~bob/id"},
        {"keys/id", "keys/id"},
        {" ~/x", " ~/x"},
        {"~//etc/key", "/etc/key"},
    };
    for (const auto& c : cases) {
        auto r = build_ssh_config("h", std::nullopt, "u", "key", c.key_path, std::nullopt, home);
        ASSERT_TRUE(r);
        auto& key = std::get<SshAuth::Key>(r->auth.method);
        EXPECT_EQ(key.path.string(), c.expected) << c.key_path.value_or("(none)");
        EXPECT_FALSE(key.passphrase);
        EXPECT_EQ(r->port, 22);
    }
    // Given values are kept as they are: port 0 is not turned into 22, and a passphrase that was
    // passed stays present, unlike the nullopt in the loop above.
    auto empty_pass = build_ssh_config("h", 0, "u", "key", std::nullopt, quorl::Secret(""), home);
    ASSERT_TRUE(empty_pass);
    EXPECT_EQ(empty_pass->port, 0);
    ASSERT_TRUE(std::get<SshAuth::Key>(empty_pass->auth.method).passphrase);
    EXPECT_EQ(std::get<SshAuth::Key>(empty_pass->auth.method).passphrase->reveal(), "");

    // The agent method takes neither the key path nor the secret, and the host keeps its spaces.
    auto agent = build_ssh_config(" h ", 2222, "u", "agent", "~/k", quorl::Secret("pw"), home);
    ASSERT_TRUE(agent);
    EXPECT_TRUE(std::holds_alternative<SshAuth::Agent>(agent->auth.method));
    EXPECT_EQ(agent->host, " h ");
    // A missing password is not an error at this stage; the configuration still carries the
    // password method.
    auto password = build_ssh_config("h", std::nullopt, "u", "password", std::nullopt, std::nullopt, home);
    ASSERT_TRUE(password);
    EXPECT_EQ(std::get<SshAuth::Password>(password->auth.method).password.reveal(), "");
    auto given = build_ssh_config("h", std::nullopt, "u", "password", "~/k", quorl::Secret("s3"), home);
    ASSERT_TRUE(given);
    EXPECT_EQ(std::get<SshAuth::Password>(given->auth.method).password.reveal(), "s3");
    // No home known: "~/x" and the default key stay relative rather than rooted at "/".
    auto homeless = build_ssh_config("h", std::nullopt, "u", "key", "~/x", std::nullopt, "");
    ASSERT_TRUE(homeless);
    EXPECT_EQ(std::get<SshAuth::Key>(homeless->auth.method).path, "x");
    // Method names must match exactly, so capitals or a trailing space are refused.
    for (const char* bad : {"Key", "PASSWORD", "", "agent "}) {
        auto r = build_ssh_config("h", std::nullopt, "u", bad, std::nullopt, std::nullopt, home);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), "Invalid auth method");
    }
    // The length 5 is passed explicitly; built from the literal alone, the string would end at the
    // NUL after three characters and the case would test nothing.
    HostParams nul{"id", "host", std::nullopt, "u", "agent", std::string("~/a\0b", 5), std::nullopt};
    EXPECT_EQ(refuse_nul(nul).error().message(), "Invalid keyPath: contains a NUL byte");
}

TEST(RemoteSessionList, ReadsTheDaemonListing) {
    // Whitespace around the array is accepted, and no sessions is a valid answer.
    auto empty = parse_remote_session_list(" []\n");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Extra keys and any key order are accepted, and a null cwd reads the same as a missing one.
    auto two = parse_remote_session_list(R"([
      {"id":"a","name":"one","host_id":"","shell":"/bin/sh","cwd":null,"status":"exited","kind":"Shell","pid":3},
      {"id":"b","name":"two","status":"running","cwd":"/tmp"},
      {"id":"c","name":"three","status":"idle"}])");
    ASSERT_TRUE(two) << two.error().message();
    ASSERT_EQ(two->size(), 3u);
    EXPECT_EQ((*two)[0].status, "exited");
    EXPECT_FALSE((*two)[0].cwd);
    EXPECT_EQ((*two)[1].cwd, "/tmp");
    EXPECT_FALSE((*two)[2].cwd);

    // In order: no status, a repeated key, a line before the array, an object in place of the
    // array, and a number as id. The repeated key shows the strictness of the parser, since
    // nlohmann's default parse accepts one silently.
    for (const char* bad : {R"([{"id":"a","name":"n"}])", R"([{"id":"a","id":"b","name":"n","status":"s"}])",
                            "warning: x\n[]", R"({"id":"a"})", R"([{"id":1,"name":"n","status":"s"}])"}) {
        EXPECT_FALSE(parse_remote_session_list(bad)) << bad;
    }
}

// First 6 + 4 = 10 bytes against a limit of 8, so the oldest two, "ab", go. Then a chunk of 10 is
// longer than the limit by itself: nothing older survives and the chunk loses its own first two
// bytes. An empty chunk changes nothing.
TEST(PendingOutput, KeepsTheNewestBytesUpToTheLimit) {
    std::vector<std::uint8_t> buf;
    auto bytes = [](std::string s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    append_bounded(buf, bytes("abcdef"), 8);
    append_bounded(buf, bytes("ghij"), 8);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "cdefghij");
    append_bounded(buf, bytes("0123456789"), 8);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), "23456789");
    append_bounded(buf, {}, 8);
    EXPECT_EQ(buf.size(), 8u);
}

// The connection and channel are null because publishing and attaching are all that is exercised.
// The io_context is never run, so published chunks stay in the receivers, where they can be
// counted.
TEST(RemoteSessionRecord, FirstAttachTakesPendingOnceThenLiveOutputAndALateViewLearnsTheEnd) {
    boost::asio::io_context io;
    RemoteSession s(quorl::protocol::Uuid::random_v4(), quorl::protocol::Uuid::random_v4(), "n", "h", {}, nullptr,
                    nullptr);
    auto chunk = [](std::string t) { return std::vector<std::uint8_t>(t.begin(), t.end()); };
    s.publish_output(chunk("history "));
    s.publish_output(chunk("prompt$ "));
    auto first = s.attach(io.get_executor());
    EXPECT_EQ(std::string(first.pending.begin(), first.pending.end()), "history prompt$ ");
    ASSERT_TRUE(first.receiver);
    s.publish_output(chunk("live"));
    EXPECT_EQ(s.pending_bytes(), 0u);  // attached: nothing more is kept
    // The first attach has taken the pending bytes, and "live" was published before this receiver
    // existed, so the second view starts with nothing.
    auto second = s.attach(io.get_executor());
    EXPECT_TRUE(second.pending.empty());
    EXPECT_GT(first.receiver->bytes(), 0u);  // the live chunk waits for its forwarder
    EXPECT_EQ(second.receiver->bytes(), 0u);

    // Past the bound the oldest bytes go.
    RemoteSession big(quorl::protocol::Uuid::random_v4(), quorl::protocol::Uuid::random_v4(), "n", "h", {}, nullptr,
                      nullptr);
    // Fills the buffer exactly to the limit; the four bytes of "tail" then push out four of the
    // oldest, and the size stays the same.
    big.publish_output(std::vector<std::uint8_t>(RemoteSession::kPendingLimit, 'a'));
    big.publish_output(chunk("tail"));
    EXPECT_EQ(big.pending_bytes(), RemoteSession::kPendingLimit);
    // The session ends before anyone attaches. The late view still gets the kept output and the
    // exit code, but no receiver, as no more output will come.
    big.publish_exit(9);
    auto late = big.attach(io.get_executor());
    EXPECT_EQ(late.ended, 9);
    EXPECT_FALSE(late.receiver);
    EXPECT_EQ(std::string(late.pending.end() - 4, late.pending.end()), "tail");
}
