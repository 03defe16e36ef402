// The local session commands through the dispatcher against the real daemon.
#include "registry/orchestrator.hpp"

#include "support/real_daemon.hpp"

using namespace quorl::app;
using namespace quorl::app::testing;
using nlohmann::json;

namespace {
// Runs the create, resize, rename, write, list and kill commands against a real daemon and checks
// their effects from three sides: the command's reply, the shell's own view of its terminal, and
// the orchestrator's registry. The size helper types a command into the session and reads the
// answer back from the transcript, so it tests what the shell sees and not what the app believes.
class LocalSessionsTest : public RealDaemonTest {
protected:
    void SetUp() override {
        RealDaemonTest::SetUp();
        if (!IsSkipped()) start_app();
    }
    // The terminal size the shell sees, as "rows cols".
    std::string stty_size(const std::string& id, const std::string& tag) {
        // The tag sets one query apart from earlier ones in the same transcript, so a session
        // asked twice needs two different tags.
        type(id, "echo " + tag + "-$(stty size)-end\n");
        std::string found;
        wait_until([&] {
            auto t = transcript(id);
            // The last match is taken because the echoed command comes before its result; until
            // the result is printed, the match is the echo and the poll goes on.
            auto at = t.rfind(tag + "-");
            auto end = at == std::string::npos ? at : t.find("-end", at);
            // Skip the echo of the typed line itself.
            if (end == std::string::npos || t.compare(at + tag.size() + 1, 2, "$(") == 0) return false;
            // With tag "a" and the text "a-24 80-end", at is 0 and end is 7, so 5 characters from
            // position 2 give "24 80".
            found = t.substr(at + tag.size() + 1, end - at - tag.size() - 1);
            return true;
        });
        // Still empty if the wait ran out, which makes the caller's comparison fail.
        return found;
    }
};
}  // namespace

TEST_F(LocalSessionsTest, CreateUsesDefaultSizeAndRegistersWithTheOrchestrator) {
    auto plain = ok("session_create", json::object());
    EXPECT_EQ(plain["name"].get<std::string>().rfind("Session ", 0), 0u);
    EXPECT_EQ(plain["status"], "running");
    EXPECT_EQ(stty_size(plain["id"], "a"), "24 80");
    auto entry = state->orchestrator->get(quorl::protocol::Uuid::parse(plain["id"].get<std::string>()).value());
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->workspace_id, "");
    EXPECT_EQ(entry->host_id, "");
    // The registry keeps its own status, apart from the "running" in the create reply.
    EXPECT_EQ(entry->status, "idle");

    // Only the rows are given, so the columns must fall back to 80 on their own.
    auto tall = ok("session_create", {{"rows", 40}, {"workspaceId", "ws"}});
    EXPECT_EQ(stty_size(tall["id"], "b"), "40 80");
    // Columns come first here, while stty prints rows first: 100 by 30 reads back as "30 100".
    ok("session_resize", {{"sessionId", tall["id"]}, {"cols", 100}, {"rows", 30}});
    EXPECT_EQ(stty_size(tall["id"], "c"), "30 100");

    ok("session_rename", {{"sessionId", tall["id"]}, {"name", "renamed"}});
    auto list = ok("session_list", json::object());
    ASSERT_EQ(list.size(), 2u);
    bool seen = false;
    // Id and name must match on the same entry; the order of the list does not matter.
    for (const auto& s : list) seen = seen || (s["id"] == tall["id"] && s["name"] == "renamed");
    EXPECT_TRUE(seen);
}

TEST_F(LocalSessionsTest, UnknownAndMalformedIds) {
    // A random id has the right form, so it gets past parsing and each command has to report the
    // missing session itself.
    const auto unknown = quorl::protocol::Uuid::random_v4().to_string();
    const std::string not_found = "session not found: " + unknown;
    EXPECT_EQ(rejection("session_write", {{"sessionId", unknown}, {"data", {104}}}), not_found);
    EXPECT_EQ(rejection("session_resize", {{"sessionId", unknown}, {"cols", 80}, {"rows", 24}}), not_found);
    EXPECT_EQ(rejection("session_rename", {{"sessionId", unknown}, {"name", "x"}}), not_found);
    EXPECT_EQ(rejection("session_kill", {{"sessionId", unknown}}), not_found);
    auto bad = rejection("session_write", {{"sessionId", "abc"}, {"data", {104}}});
    EXPECT_EQ(bad.rfind("Invalid session ID: ", 0), 0u) << bad;
}

TEST_F(LocalSessionsTest, KillAndKillAll) {
    // With no sessions the reply is a count of zero, not an error.
    EXPECT_EQ(ok("session_kill_all_local", json::object()), 0);
    auto a = ok("session_create", json::object());
    auto b = ok("session_create", json::object());
    auto c = ok("session_create", json::object());
    ok("session_kill", {{"sessionId", a["id"]}});
    EXPECT_FALSE(state->orchestrator->contains(quorl::protocol::Uuid::parse(a["id"].get<std::string>()).value()));
    // The session killed above is no longer counted, which leaves two of the three.
    EXPECT_EQ(ok("session_kill_all_local", json::object()), 2);
    EXPECT_TRUE(ok("session_list", json::object()).empty());
    // kill-all leaves the registry alone.
    EXPECT_TRUE(state->orchestrator->contains(quorl::protocol::Uuid::parse(b["id"].get<std::string>()).value()));
    EXPECT_TRUE(state->orchestrator->contains(quorl::protocol::Uuid::parse(c["id"].get<std::string>()).value()));
}
