// Start-up against the real daemon binary of the build tree, in a private
// HOME; the daemon is stopped when the fixture ends.
#pragma once

#include "compose/app.hpp"
#include "core/dispatcher.hpp"
#include "local/daemon_client.hpp"
#include "local/daemon_launch.hpp"

#include "support/test_util.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace quorl::app::testing {

// Gives tests an app joined to a real daemon process that lives under a temporary HOME. start_app
// keeps the state that start-up yields; commands then go through the dispatcher, while
// transcript() asks the daemon directly through the state's client. Daemons are found by their
// socket path, and /proc tells when they are gone. Helpers that use the state need a successful
// start_app first.
inline std::filesystem::path build_bin_dir() { return QUORL_BIN_DIR; }
inline bool daemon_built() { return std::filesystem::exists(build_bin_dir() / "quorl-session-daemon"); }

// True while pid names a live (not zombie) process.
inline bool process_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    // The state letter follows the command name, which stands in parentheses and may itself hold a
    // ')'. Searching from the end copes with that: in "42 (a) b) S 1" the last ')' leads to S two
    // places on.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Kills every daemon serving socket_path and waits until they are gone.
inline void stop_daemons(const std::filesystem::path& socket_path) {
    auto pids = find_daemon_pids(socket_path);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    // SIGKILL does not end a process at once, so each pid gets up to 5 s. A zombie counts as gone,
    // so an unreaped child does not hold this up.
    for (pid_t pid : pids) wait_until([&] { return !process_alive(pid); }, std::chrono::seconds(5));
}

// Concatenates the bytes of the Data messages.
inline std::string data_text(const std::vector<std::string>& messages) {
    std::string out;
    for (const auto& m : messages) {
        auto j = nlohmann::json::parse(m);
        if (j["type"] == "Data") {
            for (const auto& b : j["data"]) out.push_back(static_cast<char>(b.get<int>()));
        }
    }
    return out;
}

class RealDaemonTest : public ::testing::Test {
protected:
    RealDaemonTest() : scoped_home(home.path()), commands(2), dispatcher(commands.executor()), app(dispatcher) {}
    ~RealDaemonTest() override {
        // The app stops and the fixture lets go of its state before the daemon is killed. All of
        // it happens while the home directory still exists, since members are destroyed after this
        // body.
        app.stop();
        state.reset();
        stop_daemons(socket_path());
    }
    void SetUp() override {
        if (!daemon_built()) GTEST_SKIP() << "the daemon binary is not built";
    }

    std::filesystem::path data_dir() const { return home.path() / ".quorl"; }
    std::filesystem::path socket_path() const { return data_dir() / "daemon.sock"; }

    StartupOptions options() const {
        StartupOptions o;
        o.exe_dir = build_bin_dir();
        return o;
    }

    // Builds the state (launching the daemon when needed) and lends it to the rows.
    void start_app(StartupOptions o, const AppStateHooks& hooks = {}) {
        auto r = app.start_blocking(hooks, o);
        // A failure leaves only this method, with state not set; the test body goes on unless it
        // checks.
        ASSERT_TRUE(r.ok()) << r.error().message();
        state = app.state();
    }
    void start_app() { start_app(options()); }

    CommandOutcome call(std::string_view name, nlohmann::json args) {
        return run(commands.executor(), dispatcher.invoke(name, std::move(args), page));
    }
    nlohmann::json ok(std::string_view name, nlohmann::json args) {
        auto r = call(name, std::move(args));
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed call
        // gives null.
        EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().message());
        return r.ok() ? tree(r.value()) : nlohmann::json();
    }
    std::string rejection(std::string_view name, nlohmann::json args) {
        auto r = call(name, std::move(args));
        // The prefix makes an unexpected success fail a comparison with an error text and show its
        // value.
        return r.ok() ? "resolved: " + tree(r.value()).dump() : r.error().message();
    }
    void type(const std::string& id, std::string_view text) {
        ok("session_write", {{"sessionId", id}, {"data", std::vector<std::uint8_t>(text.begin(), text.end())}});
    }
    // The session's transcript as the daemon holds it.
    std::string transcript(const std::string& id) {
        quorl::protocol::Request req(
            quorl::protocol::Request::SessionHistory{quorl::protocol::Uuid::parse(id).value(), 0, 1u << 20});
        auto r = run(commands.executor(), state->daemon_client->request(std::move(req)));
        // A failed request gives "", the same as an empty transcript.
        if (!r.ok()) return {};
        auto* chunk = r->get_if<quorl::protocol::Response::HistoryChunk>();
        return chunk ? std::string(chunk->data.begin(), chunk->data.end()) : std::string();
    }

    // Order matters: HOME must point at the new directory before the members below are built.
    // Teardown runs in reverse, so HOME is restored and the directory removed last.
    TempDir home;
    ScopedHome scoped_home;
    Runtime commands;
    Dispatcher dispatcher;
    App app;
    std::shared_ptr<FakePage> page = std::make_shared<FakePage>();
    std::shared_ptr<AppState> state;
};

}  // namespace quorl::app::testing
