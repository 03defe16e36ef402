// The remote_session_* commands through the dispatcher against the real sshd
// and the real daemon build: create with its stages, attach, write, resize,
// kill, list, reconnect after a cut connection, and a frozen host next to a
// live one.
#include "log_capture.hpp"
#include "sshd_fixture.hpp"

#include "remote_app.hpp"
#ifdef QUORL_SHELL_RULES
#include "support/page_reply.hpp"
#endif

#include <quorl/base/shell_quote.hpp>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

using namespace quorl::app;
using namespace quorl::test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A page channel keeping output bytes apart from the other messages.
class Sink : public ChannelSink {
public:
    bool send_json(const nlohmann::ordered_json& message) override {
        std::lock_guard lock(mu_);
        messages_.push_back(message.dump());
        cv_.notify_all();
        return true;
    }
    bool send_bytes(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mu_);
        bytes_.append(data.begin(), data.end());
        ++data_messages_;
        cv_.notify_all();
        return true;
    }
    std::string bytes() {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    int data_messages() {
        std::lock_guard lock(mu_);
        return data_messages_;
    }
    // Waits until the output holds text (searched from `from`).
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s, std::size_t from = 0) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return bytes_.find(text, from) != std::string::npos; });
    }
    bool wait_message(const std::string& text, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& m : messages_)
                if (m == text) return true;
            return false;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::string bytes_;
    std::vector<std::string> messages_;
    int data_messages_ = 0;
};

// Channel values "sink:<n>" name the sinks made so far, in order.
class Page_ : public Page {
public:
    std::string label() const override { return "main"; }
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const nlohmann::json&) override {
        std::lock_guard lock(mu_);
        sinks_.push_back(std::make_shared<Sink>());
        return std::shared_ptr<ChannelSink>(sinks_.back());
    }
    std::shared_ptr<Sink> last() {
        std::lock_guard lock(mu_);
        return sinks_.back();
    }

private:
    std::mutex mu_;
    std::vector<std::shared_ptr<Sink>> sinks_;
};

// A clean remote account: no daemon, no ~/.quorl.
void reset_remote(const Sshd& s) {
    s.kill_user_processes();
    s.as_user("rm -rf ~/.quorl ~/order.txt ~/big.txt");
}

struct App : RemoteApp<Page_> {
    using RemoteApp::RemoteApp;
    std::string rejection(const std::string& name, json args) {
        auto r = call(name, std::move(args));
        return r ? "(resolved)" : r.error().message();
    }
    // Creates a session and attaches a sink to it.
    std::pair<std::string, std::shared_ptr<Sink>> open(json host, const std::string& name = "t") {
        host["name"] = name;
        host["onProgress"] = "sink:progress";
        auto info = ok("remote_session_create", host);
        std::string id = info["id"];
        ok("remote_session_attach", {{"sessionId", id}, {"onOutput", "sink:out"}});
        return {id, page->last()};
    }
};

json host_args(const Sshd& s, const std::string& host_id = "fixture", std::uint16_t port = 0) {
    return {{"hostId", host_id},
            {"hostname", "127.0.0.1"},
            {"port", port ? port : s.port},
            {"username", s.user},
            {"authMethod", "key"},
            {"keyPath", s.key_ed25519.string()}};
}

// The daemon reports the shell's working directory as OSC 7 within the output.
std::string without_osc7(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        if (in.compare(i, 4, "\x1b]7;") == 0) {
            auto bel = in.find('\x07', i);
            auto st = in.find("\x1b\\", i);
            auto end = std::min(bel == std::string::npos ? in.size() : bel + 1,
                                st == std::string::npos ? in.size() : st + 2);
            i = end;
            continue;
        }
        out += in[i++];
    }
    return out;
}

std::string tag(const json& info, const std::string& prefix) {
    for (const auto& t : info["tags"]) {
        std::string text = t;
        if (text.rfind(prefix, 0) == 0) return text.substr(prefix.size());
    }
    return {};
}

}  // namespace

TEST(RemoteSessions, CreateReportsItsStagesRunsInTheHostDaemonAndIsListed) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    LogCapture logs;
    App app;
    auto args = host_args(*s);
    args["authMethod"] = "password";
    args["password"] = s->password;
    args["name"] = "it's $HOME; `x`";
    args["workspaceId"] = "ws-1";
    args["onProgress"] = "sink:progress";
    auto info = app.ok("remote_session_create", args);
    auto progress = app.page->last()->messages();
    EXPECT_EQ(progress, (std::vector<std::string>{R"({"type":"Connecting"})", R"({"type":"InstallingDaemon"})",
                                                  R"({"type":"StartingDaemon"})", R"({"type":"CreatingSession"})"}));
    EXPECT_EQ(info["name"], "it's $HOME; `x`");
    EXPECT_EQ(info["host_id"], "fixture");
    EXPECT_EQ(info["shell"], "ssh+daemon");
    EXPECT_EQ(info["status"], "running");
    EXPECT_TRUE(info["pid"].is_number());
    const std::string remote_id = tag(info, "remote_id:");
    EXPECT_NE(remote_id, info["id"].get<std::string>());
    EXPECT_EQ(tag(info, "daemon_socket:"), "~/.quorl/daemon-0.1.3.sock");
    auto entry = app.state->orchestrator->get(*quorl::protocol::Uuid::parse(info["id"].get<std::string>()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->host_id, "fixture");
    EXPECT_EQ(entry->workspace_id, "ws-1");

    auto listed = app.ok("remote_session_list", host_args(*s));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], remote_id);
    EXPECT_EQ(listed[0]["name"], "it's $HOME; `x`");
    EXPECT_EQ(listed[0]["status"], "running");
    EXPECT_TRUE(listed[0].contains("cwd"));
    EXPECT_FALSE(listed[0].contains("shell"));

    EXPECT_TRUE(logs.saw("Creating remote session: ~/'.quorl/bin/quorl-session-daemon' --socket ~/'.quorl/daemon-0.1.3.sock' session create --name 'it'\\''s"))
        << ::testing::PrintToString(logs.lines);
    for (const auto& line : logs.take()) EXPECT_EQ(line.find(s->password), std::string::npos) << line;
}

TEST(RemoteSessions, FailingStagesRejectWithTheirTextAndLeaveNothingBehind) {
    QUORL_NEED_ROOT_SSHD(s);
    App app;
    const std::uint16_t dead_port = [] {
        SilentListener l;
        return l.port();
    }();
    struct Case {
        std::string what;
        json change;
        std::string rejection;
        std::vector<std::string> stages;
    };
    std::vector<Case> cases = {
        {"unknown auth method", {{"authMethod", "Key"}}, "Invalid auth method", {}},
        {"NUL in the name", {{"name", std::string("a\0b", 3)}}, "Invalid name: contains a NUL byte", {}},
        {"NUL in the user", {{"username", std::string("u\0", 2)}}, "Invalid username: contains a NUL byte", {}},
        {"nobody listening", {{"port", dead_port}},
         "Failed to connect to 127.0.0.1:" + std::to_string(dead_port) + ": connection refused",
         {R"({"type":"Connecting"})"}},
        {"refused key", {{"keyPath", s->key_refused.string()}}, "", {R"({"type":"Connecting"})"}},
    };
    for (const auto& c : cases) {
        auto args = host_args(*s, "failing");
        args["onProgress"] = "sink:progress";
        for (auto& [k, v] : c.change.items()) args[k] = v;
        auto r = app.call("remote_session_create", args);
        ASSERT_FALSE(r) << c.what;
        if (!c.rejection.empty()) {
            EXPECT_EQ(r.error().message(), c.rejection) << c.what;
        }
        EXPECT_EQ(app.page->last()->messages(), c.stages) << c.what;
    }
    EXPECT_TRUE(app.state->remote_sessions->sessions().empty());
    EXPECT_EQ(app.state->orchestrator->size(), 0u);
}

TEST(RemoteSessions, TypedBytesArriveInOrderResizeShowsAndKillEndsTheRelay) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    App app;
    auto [id, out] = app.open(host_args(*s));
    app.type(id, "stty -echo; cat > ~/order.txt\n");
    // Typed ahead while the shell still reads its line, ^D would reach cat as
    // a plain byte (the line editor keeps the terminal raw). The redirection
    // makes the file after the shell gave the terminal back.
    for (int i = 0; i < 3000 && !std::filesystem::exists(s->home / "order.txt"); ++i) std::this_thread::sleep_for(10ms);

    // 300 writes started back to back on one thread: each queues its bytes
    // before it first waits, so they arrive in the order of the calls even
    // though they settle in any order.
    std::string expected;
    {
        boost::asio::io_context one;
        std::vector<std::future<std::optional<CommandOutcome>>> calls;
        auto as_optional = [](boost::asio::awaitable<CommandOutcome> call)
            -> boost::asio::awaitable<std::optional<CommandOutcome>> { co_return co_await std::move(call); };
        for (int i = 0; i < 300; ++i) {
            std::string line = "line-" + std::to_string(i) + "\n";
            expected += line;
            json args = {{"sessionId", id}, {"data", std::vector<std::uint8_t>(line.begin(), line.end())}};
            calls.push_back(boost::asio::co_spawn(
                one, as_optional(app.dispatcher.invoke("remote_session_write", args, app.page)), boost::asio::use_future));
        }
        one.run();
        for (auto& c : calls) ASSERT_TRUE(*c.get());
    }
    app.type(id, "\x04");
    std::string file;
    for (int i = 0; i < 300 && file != expected; ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(s->home / "order.txt");
        file.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(file, expected);

    app.ok("remote_session_resize", {{"sessionId", id}, {"cols", 101}, {"rows", 37}});
    const auto mark = out->bytes().size();
    app.type(id, "stty size\n");
    EXPECT_TRUE(out->wait_for("37 101", 30s, mark)) << out->bytes().substr(mark);

    EXPECT_TRUE(app.ok("remote_session_kill", {{"sessionId", id}}).is_null());
    EXPECT_TRUE(out->wait_message(R"({"type":"Exited","exit_code":0})") ||
                out->wait_message(R"({"type":"Exited","exit_code":1})"))
        << "the relay did not end";
    EXPECT_EQ(app.rejection("remote_session_kill", {{"sessionId", id}}), "Session not found");
    EXPECT_EQ(app.rejection("remote_session_write", {{"sessionId", id}, {"data", {1}}}), "Session not found");
    EXPECT_EQ(app.rejection("remote_session_resize", {{"sessionId", id}, {"cols", 1}, {"rows", 1}}),
              "Session not found");
    EXPECT_EQ(app.rejection("remote_session_attach", {{"sessionId", "abc"}, {"onOutput", "sink:x"}}).rfind(
                  "Invalid session ID: ", 0),
              0u);
    EXPECT_EQ(app.ok("remote_session_list", host_args(*s)).size(), 0u);
    EXPECT_FALSE(app.state->orchestrator->contains(*quorl::protocol::Uuid::parse(id)));
}

TEST(RemoteSessions, TwentyMegabytesOfCatArriveWhole) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    ASSERT_EQ(s->as_user("head -c 15000000 /dev/urandom | base64 > ~/big.txt"), 0);
    std::ifstream in(s->home / "big.txt", std::ios::binary);
    std::string content(std::istreambuf_iterator<char>(in), {});
    std::string expected;  // the terminal turns each line feed into CR LF
    expected.reserve(content.size() + content.size() / 70);
    for (char c : content) {
        if (c == '\n') expected += '\r';
        expected += c;
    }
    App app;
    auto [id, out] = app.open(host_args(*s));
    // The markers hold '#', which base64 never does, and are printed in two
    // halves, so neither the data nor the echoed command matches them.
    app.type(id, "printf '%s%s\\n' '#BEG' 'IN#'; cat ~/big.txt; printf '%s%s\\n' '#EN' 'D#'\n");
    ASSERT_TRUE(out->wait_for("#END#\r\n", 120s));
    auto all = out->bytes();
    auto begin = all.find("#BEGIN#\r\n");
    ASSERT_NE(begin, std::string::npos);
    begin += 9;
    auto end = all.find("#END#\r\n", begin);
    std::string got = without_osc7(all.substr(begin, end - begin));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the output differs from the file";
    app.ok("remote_session_kill", {{"sessionId", id}});
}

TEST(RemoteSessions, ExitCodeIsTheRealOneAndALateViewIsToldAtOnce) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    // OpenSSH sends the data before end of file, and the status at any point:
    // traces show it before, between and after them (before the data when the
    // program ends before sshd has read its output). The relay reads past all.
    {
        auto c = block_on(SshConnection::connect(
            SshConfig{"127.0.0.1", s->user, SshAuth{SshAuth::Key{s->key_ed25519, std::nullopt}}, s->port}));
        ASSERT_TRUE(c);
        struct Seen {
            std::string order, data;
        };
        auto seen = block_on([](std::shared_ptr<SshConnection> conn) -> boost::asio::awaitable<Seen> {
            auto ch = co_await conn->exec_interactive("echo hi; exit 3");
            Seen seen;
            if (!ch) co_return Seen{"failed", ""};
            while (auto ev = co_await (*ch)->read()) {
                using Kind = ChannelEvent::Kind;
                const std::string kind = ev->kind == Kind::Data  ? "data "
                                         : ev->kind == Kind::Eof ? "eof "
                                                                 : "status:" + std::to_string(ev->exit_status) + " ";
                if (ev->kind == Kind::Data) seen.data += ev->bytes;
                // Data may come in more than one piece.
                if (!(kind == "data " && seen.order.ends_with("data "))) seen.order += kind;
            }
            co_return seen;
        }(*c));
        EXPECT_TRUE(seen.order == "data eof status:3 " || seen.order == "data status:3 eof " ||
                    seen.order == "status:3 data eof ")
            << seen.order;
        EXPECT_EQ(seen.data, "hi\n");
    }
    App app;
    auto [id, out] = app.open(host_args(*s));
    app.type(id, "exit 7\n");
    EXPECT_TRUE(out->wait_message(R"({"type":"Exited","exit_code":7})")) << ::testing::PrintToString(out->messages());
    // The record stays until killed; a view attaching now is told at once.
    app.ok("remote_session_attach", {{"sessionId", id}, {"onOutput", "sink:late"}});
    EXPECT_EQ(app.page->last()->messages().back(), R"({"type":"Exited","exit_code":7})");
    app.ok("remote_session_kill", {{"sessionId", id}});
}

TEST(RemoteSessions, AHostileDaemonSocketCreatesNothing) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    App app;
    auto [id, out] = app.open(host_args(*s));
    auto info_remote = app.ok("remote_session_list", host_args(*s))[0]["id"].get<std::string>();
    const std::string marker = "/tmp/quorl-pwned-" + std::to_string(::getpid());
    for (std::string socket : {"~/x;touch " + marker, "$(touch " + marker + ")", "~/'; touch " + marker + "; '",
                               "`touch " + marker + "`"}) {
        auto args = host_args(*s);
        args["remoteSessionId"] = info_remote;
        args["daemonSocket"] = socket;
        auto r = app.call("remote_session_reconnect", args);
        EXPECT_FALSE(r) << socket;
        if (!r) {
            EXPECT_EQ(r.error().message().rfind("Failed to list remote sessions on " + socket, 0), 0u)
                << r.error().message();
        }
        EXPECT_FALSE(std::filesystem::exists(marker)) << socket;
    }
    auto args = host_args(*s);
    args["remoteSessionId"] = info_remote;
    args["daemonSocket"] = std::string("~/a\0b", 5);
    EXPECT_EQ(app.rejection("remote_session_reconnect", args), "Invalid daemonSocket: contains a NUL byte");
    args["remoteSessionId"] = "not-a-uuid";
    EXPECT_EQ(app.rejection("remote_session_reconnect", args).rfind("Invalid remote session ID: ", 0), 0u);
    app.ok("remote_session_kill", {{"sessionId", id}});
}

#ifdef QUORL_SHELL_RULES
// The records of the remote commands as the page receives them keep the key
// order they are defined with.
TEST(RemoteSessions, RecordsReachThePageInTheirKeyOrder) {
    using quorl::app::testing::keys_of;
    using Keys = std::vector<std::string>;
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    App app;
    auto page_value = [&](const std::string& name, json args) {
        auto r = quorl::async::block_on(app.runtime.executor(), app.dispatcher.invoke(name, std::move(args), app.page));
        if (!r) throw std::runtime_error(name + ": " + r.error().message());
        return quorl::app::testing::page_value(*r);
    };
    const Keys session_info = {"id",  "name",       "host_id",       "shell", "cwd",       "status",
                               "kind", "created_at", "last_activity", "pid",   "exit_code", "tags"};
    auto args = host_args(*s);
    args["name"] = "ordered";
    args["onProgress"] = "sink:progress";
    EXPECT_EQ(keys_of(page_value("remote_session_create", args)), session_info);

    auto listed = page_value("remote_session_list", host_args(*s));
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(keys_of(listed[0]), (Keys{"id", "name", "status", "cwd"}));

    auto again = host_args(*s);
    again["remoteSessionId"] = listed[0]["id"];
    EXPECT_EQ(keys_of(page_value("remote_session_reconnect", again)), session_info);

    EXPECT_EQ(keys_of(page_value("remote_host_metrics", host_args(*s))),
              (Keys{"hostname", "cpu_percent", "load_avg", "mem_used", "mem_total", "gpus", "has_nvidia"}));
}
#endif

TEST(RemoteSessions, ACutConnectionEndsTheViewAndReconnectReplaysTheHistory) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    {
        // The daemon is installed with the usual keepalives: a 5 MB upload
        // under the quick ones below fails on a starved machine, and the
        // upload is not what this test is about.
        App setup;
        auto [sid, setup_out] = setup.open(host_args(*s));
        setup.ok("remote_session_kill", {{"sessionId", sid}});
    }
    RemoteOptions quick;
    quick.timings.keepalive_interval = 300ms;
    quick.timings.keepalive_max = 2;
    App app(quick);
    Relay relay(s->port);
    auto [id, out] = app.open(host_args(*s, "fixture", relay.port()));
    auto created = app.ok("remote_session_list", host_args(*s))[0];
    app.type(id, "echo before-$((6*7))\n");
    ASSERT_TRUE(out->wait_for("before-42"));

    relay.pause();  // the host freezes; keepalives go unanswered
    EXPECT_TRUE(out->wait_message(R"({"type":"Disconnected"})")) << ::testing::PrintToString(out->messages());

    auto args = host_args(*s);
    args["remoteSessionId"] = created["id"];
    args["daemonSocket"] = "~/.quorl/daemon-0.1.3.sock";
    args["cols"] = 90;
    args["rows"] = 30;
    // Two calls at once share one reconnect.
    auto first = std::async(std::launch::async, [&] { return app.call("remote_session_reconnect", args); });
    auto second = std::async(std::launch::async, [&] { return app.call("remote_session_reconnect", args); });
    auto a = first.get(), b = second.get();
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ((*a)["id"], (*b)["id"]);
    EXPECT_NE((*a)["id"], id);
    EXPECT_EQ(tag(*a, "remote_id:"), created["id"].get<std::string>());
    EXPECT_EQ(app.state->remote_sessions->sessions().size(), 2u);  // the cut one stays until killed

    std::string again = (*a)["id"];
    app.ok("remote_session_attach", {{"sessionId", again}, {"onOutput", "sink:again"}});
    auto view = app.page->last();
    EXPECT_TRUE(view->wait_for("before-42"));  // the history replay
    app.type(again, "stty size\n");
    EXPECT_TRUE(view->wait_for("30 90"));
    app.ok("remote_session_kill", {{"sessionId", again}});
    app.ok("remote_session_kill", {{"sessionId", id}});
}

TEST(RemoteSessions, AFrozenHostHoldsUpNoOtherHost) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    RemoteOptions patient;  // the frozen calls wait until the relay goes
    patient.command_timeout = 600s;
    App app(patient);
    std::optional<Relay> relay(std::in_place, s->port);
    auto [frozen, frozen_out] = app.open(host_args(*s, "frozen", relay->port()), "frozen");
    auto [live, live_out] = app.open(host_args(*s, "live"), "live");
    relay->pause();
    // Each waits on the frozen host for its keepalive limit.
    auto stuck_kill = std::async(std::launch::async, [&] { return app.call("remote_session_kill", {{"sessionId", frozen}}); });
    auto stuck_resize = std::async(std::launch::async, [&] {
        return app.call("remote_session_resize", {{"sessionId", frozen}, {"cols", 10}, {"rows", 10}});
    });
    std::this_thread::sleep_for(200ms);
    auto t0 = std::chrono::steady_clock::now();
    app.type(live, "echo live-$((2+3))\n");
    EXPECT_TRUE(live_out->wait_for("live-5", 10s));
    EXPECT_EQ(app.ok("remote_session_list", host_args(*s, "live")).size(), 2u);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(stuck_kill.wait_for(0s), std::future_status::timeout) << "the frozen host answered";
    EXPECT_LT(took, 10s);
    app.ok("remote_session_kill", {{"sessionId", live}});
    relay.reset();  // ends the frozen connection, so the stuck calls finish
    EXPECT_TRUE(stuck_kill.get());
    EXPECT_TRUE(stuck_resize.get());
}

// Kill and resize on a host that stopped answering end at their limit with a
// clear text instead of waiting for keepalive. The session stays (the kill
// may not have got through), so a kill once the host answers again ends it.
TEST(RemoteSessions, KillAndResizeOnAFrozenHostEndAtTheirLimit) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    RemoteOptions quick;
    quick.command_timeout = 1500ms;
    App app(quick);
    Relay relay(s->port);
    auto [id, out] = app.open(host_args(*s, "frozen", relay.port()), "frozen");
    relay.pause();
    EXPECT_EQ(app.rejection("remote_session_kill", {{"sessionId", id}}),
              "Failed to send kill to remote daemon: no answer from the host within 1.5 s");
    EXPECT_EQ(app.rejection("remote_session_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}}),
              "Failed to resize remote session: no answer from the host within 1.5 s");
    EXPECT_EQ(app.state->remote_sessions->sessions().size(), 1u);
    relay.resume();
    // The abandoned calls touch no other channel of the connection: the view
    // still types into its shell, and a new command gets through.
    app.type(id, "echo still-$((1+1))\n");
    EXPECT_TRUE(out->wait_for("still-2", 10s));
    EXPECT_EQ(app.ok("remote_session_list", host_args(*s, "frozen", relay.port())).size(), 1u);
    app.ok("remote_session_kill", {{"sessionId", id}});
    EXPECT_TRUE(app.state->remote_sessions->sessions().empty());
    EXPECT_TRUE(app.ok("remote_session_list", host_args(*s, "frozen", relay.port())).empty());
}

// The host's sshd processes of the connection end (the remote daemon and its
// session stay): the view is told the connection was lost, never that the
// process exited, and so is a view attaching later. The session still runs.
TEST(RemoteSessions, AConnectionEndedOnTheHostIsLostNotExited) {
    QUORL_NEED_ROOT_SSHD(s);
    reset_remote(*s);
    App app;
    auto [id, out] = app.open(host_args(*s));
    app.type(id, "echo alive-$((40+2))\n");
    ASSERT_TRUE(out->wait_for("alive-42"));
    // sshd names its per-connection processes "sshd: <user> [priv]" and "sshd: <user>@notty".
    int killed = 0;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline");
            std::string cmd;
            std::getline(in, cmd, '\0');
            if (cmd.rfind("sshd: " + s->user, 0) == 0 && ::kill(pid, SIGKILL) == 0) ++killed;
        }
        ::closedir(d);
    }
    ASSERT_GT(killed, 0);
    EXPECT_TRUE(out->wait_message(R"({"type":"Disconnected"})")) << ::testing::PrintToString(out->messages());
    for (const auto& m : out->messages()) EXPECT_EQ(m.find("Exited"), std::string::npos) << m;
    EXPECT_EQ(out->bytes().find("[Process exited"), std::string::npos);
    app.ok("remote_session_attach", {{"sessionId", id}, {"onOutput", "sink:late"}});
    EXPECT_EQ(app.page->last()->messages().back(), R"({"type":"Disconnected"})");
    // A fresh connection finds the session still running in the host's daemon.
    auto listed = app.ok("remote_session_list", host_args(*s));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["status"], "running");
    app.ok("remote_session_kill", {{"sessionId", id}});
}
