// Local session commands through the dispatcher, against a scripted daemon
// that checks what goes on the wire.
#include "sessions/commands/session.hpp"
#include "local/daemon_client.hpp"
#include "core/dispatcher.hpp"
#include "local/event_fanout.hpp"
#include "core/log.hpp"
#include "registry/orchestrator.hpp"

#include "support/fake_daemon.hpp"
#include "support/test_util.hpp"

#include <gtest/gtest.h>

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace quorl::protocol;
using nlohmann::json;

namespace {

// Builds a session record for scripted replies; fields not set here keep their defaults.
SessionInfo info(const Uuid& id, std::string name, SessionStatus status = SessionStatus::Running) {
    SessionInfo s;
    s.id = id;
    s.name = std::move(name);
    s.shell = "/bin/sh";
    s.status = status;
    return s;
}

// What start-up would build for the local session rows; the runtime first,
// so that it goes last.
struct LocalServices {
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<DaemonClient> daemon_client;
    std::shared_ptr<SessionSubscribers> session_subscribers;
    std::shared_ptr<OrchestratorState> orchestrator;
};

// Runs the real dispatcher and daemon client against a scripted daemon. A test starts a command
// with call, reads the request from conn, answers it under the same id and only then takes the
// future's result; taking it earlier would block, as nothing else answers. Commands and the client
// have separate runtimes, leaving the test's own thread free to play the daemon.
class SessionCommandsTest : public ::testing::Test {
protected:
    SessionCommandsTest() : commands(2), dispatcher(commands.executor()), fake(dir.path()) {
        // Registered while the slots are still empty, as at start-up. The slots are passed by
        // value, yet the values set below reach the commands because the copies refer to the same
        // slots.
        register_session_commands(dispatcher, slots);
        state = std::make_shared<LocalServices>();
        state->runtime = std::make_unique<Runtime>(2);
        auto events = std::make_shared<EventQueue>(state->runtime->executor());
        // Only started here: the connect can't finish until accept_authed has played the daemon's
        // side, so waiting on the future first would hang.
        auto fut = start(state->runtime->executor(), DaemonClient::connect(fake.socket_path, events));
        conn = fake.accept_authed();
        // The first value() unwraps the optional from the future, the second the Result of the
        // connect.
        state->daemon_client = fut.get().value().value();
        state->session_subscribers = std::make_shared<SessionSubscribers>();
        state->orchestrator = std::make_shared<OrchestratorState>();
        // Carries events from the client's queue to the subscribers; without it no output would
        // reach an attached view.
        spawn_event_dispatcher(state->runtime->executor(), events, state->session_subscribers, state->orchestrator);
        slots.daemon->set(std::make_shared<DaemonServices>(DaemonServices{state->daemon_client, state->session_subscribers}));
        slots.orchestrator->set(state->orchestrator);
    }
    ~SessionCommandsTest() override {
        // The client must not outlive its runtime in a slot.
        slots.daemon->set(nullptr);
        // A test may install a sink that refers to its own locals, so it must not stay in place
        // for the next test.
        set_log_sink(nullptr);
    }

    // Passes no page, so tests that attach with a working channel call invoke themselves.
    std::future<std::optional<CommandOutcome>> call(std::string name, json args) {
        return start(commands.executor(), dispatcher.invoke(name, std::move(args)));
    }
    // A success comes back as "resolved: " and its value, so a wrong outcome shows up in the
    // comparison. Takes the result out of the future, so it can be used once per call.
    static std::string rejection(std::future<std::optional<CommandOutcome>>& f) {
        auto r = f.get().value();
        return r.ok() ? "resolved: " + tree(r.value()).dump() : r.error().message();
    }

    // The order matters: fake is built from the path of dir and dispatcher from the executor of
    // commands, so each must be declared after what it uses.
    TempDir dir;
    Runtime commands;
    Dispatcher dispatcher;
    FakeDaemon fake;
    // A placeholder until the constructor accepts the client's connection.
    FakeConn conn{-1};
    LocalSessionSlots slots;
    std::shared_ptr<LocalServices> state;
};

}  // namespace

// Checks both ends of a create: the request the daemon receives, with defaults for what the caller
// left out, and the registry entry made from the reply.
TEST_F(SessionCommandsTest, CreateSendsDefaultsAndRegistersTheSession) {
    struct Case {
        json args;
        std::uint16_t cols, rows;
        std::string workspace;
    };
    // No arguments give 80 by 24, rows 40 alone gives 80 by 40, and cols 120 alone gives 120 by
    // 24. The null name in the last case must count as absent.
    for (const auto& c : {Case{json::object(), 80, 24, ""}, Case{{{"rows", 40}}, 80, 40, ""},
                          Case{{{"cols", 120}, {"name", nullptr}, {"workspaceId", "ws-1"}}, 120, 24, "ws-1"}}) {
        SCOPED_TRACE(c.args.dump());
        auto f = call("session_create", c.args);
        std::uint32_t id = 0;
        // The id read here must go back with the response, since the client matches replies to
        // requests by it.
        auto req = conn.read_request(&id);
        auto* create = req.get_if<Request::SessionCreate>();
        ASSERT_TRUE(create);
        EXPECT_EQ(create->params.cols, c.cols);
        EXPECT_EQ(create->params.rows, c.rows);
        EXPECT_FALSE(create->params.name.has_value());
        EXPECT_FALSE(create->params.shell.has_value());
        EXPECT_FALSE(create->params.cwd.has_value());
        EXPECT_TRUE(create->params.env.empty());
        EXPECT_TRUE(create->params.kind.is_shell());
        const Uuid sid = Uuid::random_v4();
        // The request carried no name, so finding this one in the registry shows that it was taken
        // from the reply.
        conn.send_response(id, Response(Response::SessionCreated{info(sid, "Session ABCD")}));
        auto r = f.get().value();
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(tree(r.value())["id"], sid.to_string());
        EXPECT_EQ(tree(r.value())["name"], "Session ABCD");
        auto entry = state->orchestrator->get(sid);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->workspace_id, c.workspace);
        // An empty host id is what a local session is registered with.
        EXPECT_EQ(entry->host_id, "");
        EXPECT_EQ(entry->name, "Session ABCD");
    }
}

// Answers each command with a failure and compares the text, then lets one kill succeed to show
// the difference in the registry.
TEST_F(SessionCommandsTest, ReplyMapping) {
    const Uuid sid = Uuid::random_v4();
    const json id_arg = {{"sessionId", sid.to_string()}};
    // Daemon errors come back as their display text; other replies as "Unexpected response".
    struct Case {
        std::string command;
        json args;
        Response reply;
        std::string text;
    };
    // The mismatched replies are successes of other commands, such as Resized for a write, so the
    // reply's type must be checked and not merely the absence of an error.
    const std::vector<Case> cases = {
        {"session_write", {{"sessionId", sid.to_string()}, {"data", {104, 105}}},
         QuorlError::session_not_found(sid.to_string()), "session not found: " + sid.to_string()},
        {"session_resize", {{"sessionId", sid.to_string()}, {"cols", 10}, {"rows", 5}},
         QuorlError::session_not_found(sid.to_string()), "session not found: " + sid.to_string()},
        {"session_rename", {{"sessionId", sid.to_string()}, {"name", "x"}},
         QuorlError::session_not_found(sid.to_string()), "session not found: " + sid.to_string()},
        {"session_kill", id_arg, QuorlError::session_not_found(sid.to_string()),
         "session not found: " + sid.to_string()},
        {"session_write", {{"sessionId", sid.to_string()}, {"data", json::array()}},
         Response(Response::Resized{}), "Unexpected response"},
        {"session_create", json::object(), QuorlError::pty_spawn_failed("no shell"), "failed to spawn PTY: no shell"},
        {"session_list", json::object(), Response(Response::Written{1}), "Unexpected response"},
    };
    // Put in by hand so that the refused session_kill in the table has an entry it could wrongly
    // remove.
    state->orchestrator->register_session(sid, "kept", "", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto f = call(c.command, c.args);
        std::uint32_t id = 0;
        conn.read_request(&id);
        conn.send_response(id, c.reply);
        EXPECT_EQ(rejection(f), c.text);
    }
    // Failed kills and creates leave the registry as it was.
    EXPECT_TRUE(state->orchestrator->contains(sid));
    // Still one entry: the refused create added none.
    EXPECT_EQ(state->orchestrator->size(), 1u);

    auto ok = call("session_kill", id_arg);
    std::uint32_t id = 0;
    auto req = conn.read_request(&id);
    // A plain kill names no signal.
    EXPECT_FALSE(req.get_if<Request::SessionKill>()->signal.has_value());
    conn.send_response(id, Response(Response::SessionKilled{}));
    auto r = ok.get().value();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_null());
    // The entry goes only now, after SessionKilled has come back.
    EXPECT_FALSE(state->orchestrator->contains(sid));
}

TEST_F(SessionCommandsTest, ArgumentAndIdRejectionsSendNothing) {
    // The client's id counter stands in for the wire: if it is the same at the end, no request was
    // made.
    const std::uint32_t before = state->daemon_client->next_id();
    struct Case {
        std::string command;
        json args;
        std::string text;
    };
    // The session id "x" is invalid too, but arguments are decoded before the id is parsed, so the
    // error names the bad field. 70000 is above the u16 limit of 65535 and 300 above the u8 limit
    // of 255. The last case shows that command names are case-sensitive.
    const std::vector<Case> cases = {
        {"session_kill", json::object(),
         "invalid args `sessionId` for command `session_kill`: command session_kill missing required key sessionId"},
        {"session_resize", {{"sessionId", "x"}, {"cols", 70000}, {"rows", 1}},
         "invalid args `cols` for command `session_resize`: invalid value: integer `70000`, expected u16"},
        {"session_resize", {{"sessionId", "x"}, {"cols", "wide"}, {"rows", 1}},
         "invalid args `cols` for command `session_resize`: invalid type: string \"wide\", expected u16"},
        {"session_resize", {{"sessionId", "x"}, {"cols", 80}},
         "invalid args `rows` for command `session_resize`: command session_resize missing required key rows"},
        {"session_write", {{"sessionId", "x"}, {"data", {1, 300}}},
         "invalid args `data` for command `session_write`: invalid value: integer `300`, expected u8"},
        {"session_attach", {{"sessionId", "x"}},
         "invalid args `onOutput` for command `session_attach`: command session_attach missing required key "
         "onOutput"},
        {"Session_list", json::object(), "Command Session_list not found"},
    };
    for (const auto& c : cases) {
        auto f = call(c.command, c.args);
        EXPECT_EQ(rejection(f), c.text) << c.command;
    }
    for (const char* command : {"session_write", "session_resize", "session_rename", "session_kill"}) {
        // One object holds the keys of all four commands; each takes its own and ignores the rest.
        json args = {{"sessionId", "abc"}, {"data", json::array()}, {"cols", 1}, {"rows", 1}, {"name", "n"}};
        auto f = call(command, args);
        auto text = rejection(f);
        // rfind from position 0 matches only at the start, so this is a prefix test. The size
        // check after it requires that a reason follows the prefix.
        EXPECT_EQ(text.rfind("Invalid session ID: ", 0), 0u) << command << ": " << text;
        EXPECT_GT(text.size(), std::string("Invalid session ID: ").size());
    }
    EXPECT_EQ(state->daemon_client->next_id(), before);
}

// Covers the loop's three outcomes in one run: a confirmed kill, a refused kill that is logged,
// and an exited session that is skipped.
TEST_F(SessionCommandsTest, KillAllCountsConfirmedKillsOneAtATime) {
    std::vector<std::string> warnings;
    std::mutex mu;
    // The sink is called from the runtime that runs the commands while the test's thread reads the
    // list, hence the mutex.
    set_log_sink([&](LogLevel level, const std::string& m) {
        std::lock_guard lock(mu);
        if (level == LogLevel::Warn) warnings.push_back(m);
    });
    const Uuid a = Uuid::random_v4(), b = Uuid::random_v4(), gone = Uuid::random_v4(), c = Uuid::random_v4();
    // The unknown key must not make a command without arguments fail.
    auto f = call("session_kill_all_local", {{"ignored", true}});
    std::uint32_t id = 0;
    ASSERT_TRUE(conn.read_request(&id).is<Request::SessionList>());
    conn.send_response(id, Response(Response::SessionList{{info(a, "a"), info(b, "b", SessionStatus::Idle),
                                                           info(gone, "g", SessionStatus::Exited), info(c, "c")}}));
    std::vector<Uuid> killed;
    // The exited session is absent here: a kill sent for it would arrive where c is expected and
    // fail the target check.
    for (const auto& [target, reply] :
         std::vector<std::pair<Uuid, Response>>{{a, Response(Response::SessionKilled{})},
                                                {b, QuorlError::session_not_found(b.to_string())},
                                                {c, Response(Response::SessionKilled{})}}) {
        auto req = conn.read_request(&id);
        ASSERT_TRUE(req.is<Request::SessionKill>());
        killed.push_back(req.get_if<Request::SessionKill>()->session_id);
        EXPECT_EQ(killed.back(), target);
        conn.send_response(id, reply);
    }
    auto r = f.get().value();
    ASSERT_TRUE(r.ok());
    // a and c were confirmed; b was refused and so not counted.
    EXPECT_EQ(r.value(), 2);
    std::lock_guard lock(mu);
    EXPECT_EQ(warnings, std::vector<std::string>{"Failed to kill session " + b.to_string() + ": session not found: " +
                                                 b.to_string()});
}

TEST_F(SessionCommandsTest, ALaterViewOnALostConnectionIsRefused) {
    auto page = std::make_shared<FakePage>();
    const Uuid sid = Uuid::random_v4();
    auto attach = [&](int sink) {
        return start(commands.executor(),
                     dispatcher.invoke("session_attach",
                                       {{"sessionId", sid.to_string()}, {"onOutput", "sink:" + std::to_string(sink)}}, page));
    };
    // This first attach marks the session as attached, so the next one would take the path that
    // fetches history on a separate connection.
    auto first = attach(0);
    std::uint32_t id = 0;
    ASSERT_TRUE(conn.read_request(&id).is<Request::SessionAttach>());
    conn.send_response(id, Response(Response::SessionAttached{sid}));
    ASSERT_TRUE(first.get().value().ok());
    // The client notices the close only some time later. Without the wait below, the second attach
    // could still find it connected and pass the check under test.
    conn.close();
    // Its history could still be read apart, but no live output would follow.
    ASSERT_TRUE(wait_until([&] { return !state->daemon_client->connected(); }));
    auto later = attach(1);
    EXPECT_EQ(rejection(later), "Daemon connection lost");
}

// An empty list is a success with count 0 and sends no kill, while an error in answer to the list
// request rejects the command.
TEST_F(SessionCommandsTest, KillAllEdgeReplies) {
    auto none = call("session_kill_all_local", json::object());
    std::uint32_t id = 0;
    conn.read_request(&id);
    conn.send_response(id, Response(Response::SessionList{}));
    auto r = none.get().value();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 0);

    auto refused = call("session_kill_all_local", json::object());
    conn.read_request(&id);
    conn.send_response(id, QuorlError::internal("boom"));
    // The daemon's "boom" is not passed on; this command has a fixed text for any reply but a
    // list.
    EXPECT_EQ(rejection(refused), "Unexpected response from session list");
}

// The list request is read before the close, so it is lost while waiting for its reply; the write
// is sent after the loss. The two take different paths, send and the backend's expect, and must
// end in the same text.
TEST_F(SessionCommandsTest, LostDaemonRejectsWithTheOutermostMessage) {
    auto f = call("session_list", json::object());
    conn.read_request();
    conn.close();
    EXPECT_EQ(rejection(f), "Daemon connection lost");
    auto later = call("session_write", {{"sessionId", Uuid::random_v4().to_string()}, {"data", {1}}});
    EXPECT_EQ(rejection(later), "Daemon connection lost");
}

// Follows output from the daemon to the page's sink, through the replay, the attach reply and live
// output after it.
TEST_F(SessionCommandsTest, AttachPassesHistoryBytesThroughAndKeepsSplitReplaysInOrder) {
    auto page = std::make_shared<FakePage>();
    const Uuid sid = Uuid::random_v4();
    auto f = start(commands.executor(),
                   dispatcher.invoke("session_attach",
                                     {{"sessionId", sid.to_string()}, {"historyBytes", 20'000'000}, {"onOutput", "sink:0"}},
                                     page));
    std::uint32_t id = 0;
    auto req = conn.read_request(&id);
    auto* attach = req.get_if<Request::SessionAttach>();
    ASSERT_TRUE(attach);
    EXPECT_EQ(attach->session_id, sid);
    // The large value must arrive as given, with no upper limit applied on the way.
    EXPECT_EQ(attach->history_bytes, 20'000'000u);
    // A long replay arrives as several events ahead of the reply.
    for (std::uint8_t part = 1; part <= 3; ++part) conn.send_event(Event(Event::Output{sid, {part, part}}));
    // Sent after the replay, as the real order has it. The backend subscribes before it asks, so
    // the three events are already on their way to its receiver.
    conn.send_response(id, Response(Response::SessionAttached{sid}));
    auto r = f.get().value();
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Live output, which must follow the replay through the same receiver.
    conn.send_event(Event(Event::Output{sid, {4}}));
    auto sink = page->sink(0);
    // Parts may reach the page joined into fewer messages; the bytes keep their order.
    auto received = [&] {
        // Joins the data of all messages so far, so the check does not depend on how the bytes
        // were split.
        std::vector<int> bytes;
        for (const auto& m : sink->messages()) {
            auto j = nlohmann::json::parse(m);
            EXPECT_EQ(j["type"], "Data");
            for (int b : j["data"]) bytes.push_back(b);
        }
        return bytes;
    };
    // Three parts of two bytes and one live byte make 7. Forwarding runs in a detached task, so
    // the bytes may come after the command has resolved.
    ASSERT_TRUE(wait_until([&] { return received().size() == 7; }));
    EXPECT_EQ(received(), (std::vector<int>{1, 1, 2, 2, 3, 3, 4}));

    // Without historyBytes the default goes on the wire (for a session not
    // yet attached: a later view fetches its history apart).
    const Uuid other = Uuid::random_v4();
    auto g = start(commands.executor(),
                   dispatcher.invoke("session_attach", {{"sessionId", other.to_string()}, {"onOutput", "sink:1"}}, page));
    req = conn.read_request(&id);
    ASSERT_TRUE(req.is<Request::SessionAttach>());
    EXPECT_EQ(req.get_if<Request::SessionAttach>()->history_bytes, 65'536u);
    // The refusal ends the command before any forwarding starts, so the error is all the caller
    // gets.
    conn.send_response(id, QuorlError::session_not_found(other.to_string()));
    EXPECT_EQ(rejection(g), "session not found: " + other.to_string());
}
