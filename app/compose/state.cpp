/*
 * Builds the application state on the calling thread, while the coroutines it waits for run on the
 * runtime it has just made. It first reaches a daemon, launching one if none answers, then makes
 * the registry, the remote sessions and the store, and last starts event dispatch, log capping and
 * the localhost server. Failing to get a runtime or a daemon ends start-up with an error, while a
 * descriptor limit or localhost server failure is only logged.
 */
#include "compose/state.hpp"

#include <quorl/async/block_on.hpp>
#include <quorl/async/blocking.hpp>
#include "local/daemon_client.hpp"
#include "local/daemon_launch.hpp"
#include "local/event_fanout.hpp"
#include "local/event_queue.hpp"
#include "core/log.hpp"
#include "registry/orchestrator.hpp"
#include "remote/remote_session_manager.hpp"
#include "files/sftp_cache.hpp"

#include <quorl/base/system.hpp>
#include <quorl/protocol/paths.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

namespace quorl::app {

namespace fs = std::filesystem;
namespace asio = boost::asio;

AppState::AppState() = default;
AppState::~AppState() = default;

namespace {

// Keeps daemon.log within its cap for as long as the runtime runs.
asio::awaitable<void> keep_daemon_log(fs::path log, std::chrono::milliseconds every, std::uintmax_t max_bytes) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
        // The wait comes first, so the first check happens one full interval after start-up.
        timer.expires_after(every);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Capturing log by reference is sound because it lives in this coroutine's frame, which
        // stays suspended until the call below is done.
        auto cap = [&log, max_bytes] { return cap_daemon_log(log, max_bytes); };
        // File work goes to the blocking executor so that it does not hold up a runtime worker.
        co_await quorl::async::run_blocking(quorl::async::blocking_executor(ex), cap);
    }
}

// What a successful connection hands back to start-up. The queue is the one given to the client,
// and the event dispatcher must be started on that same queue.
struct Connected {
    std::shared_ptr<DaemonClient> client;
    std::shared_ptr<SessionSubscribers> subscribers;
    std::shared_ptr<EventQueue> events;
};

// Tries a running daemon once, and launches one only if that fails. Each attempt blocks this
// thread until its coroutine on the runtime finishes.
quorl::Result<Connected> connect_step(Runtime& runtime, const StartupOptions& options) {
    const fs::path socket_path = options.socket_path.empty() ? quorl::protocol::default_socket_path()
                                                             : options.socket_path;
    const fs::path data_dir = options.data_dir.empty() ? quorl::protocol::default_data_dir() : options.data_dir;

    std::error_code ec;
    // An existing directory is no error, so only ec is checked, not the return value.
    fs::create_directories(data_dir, ec);
    if (ec) {
        return quorl::Error(ec.message()).context(
            fmt::format("Failed to create data directory {}: {}", data_dir.string(), ec.message()));
    }

    Connected out;
    // Made before the first attempt and shared by all of them, so whichever attempt succeeds feeds
    // this queue.
    out.events = std::make_shared<EventQueue>(runtime.executor());
    out.subscribers = std::make_shared<SessionSubscribers>();

    DaemonClient::ConnectOptions connect_options{options.attempt_timeout};
    auto attempt = [&] {
        return quorl::async::block_on(runtime.executor(), DaemonClient::connect(socket_path, out.events, connect_options));
    };

    auto first = attempt();
    if (first) {
        log_event(LogLevel::Info, "Connected to existing daemon (sessions preserved)");
        out.client = std::move(first).value();
        return out;
    }
    log_event(LogLevel::Info, fmt::format("No responsive daemon, will start one: {}", first.error().message()));
    // Reached only when the first attempt failed, so a daemon that answers is left running with
    // its sessions.
    kill_stale_daemon(socket_path);

    fs::path exe_dir = options.exe_dir;
    // If our own directory cannot be found, the launch still goes ahead with an empty path.
    if (exe_dir.empty()) exe_dir = own_exe_dir().value_or(fs::path());
    auto started = start_daemon(data_dir, exe_dir);
    if (!started) return std::move(started).error();

    // Sleeps before each attempt to give the new daemon time to listen. With the defaults, 26
    // attempts mean 26 waits of 200 ms, or 5.2 s, plus the time the attempts themselves take.
    for (int counter = 0;;) {
        std::this_thread::sleep_for(options.retry_wait);
        if (options.on_retry_attempt) options.on_retry_attempt(counter + 1);
        auto next = attempt();
        if (next) {
            log_event(LogLevel::Info, "Connected to daemon after launch");
            out.client = std::move(next).value();
            return out;
        }
        // Counts failures: with max_retries 25 the 25th gives 25 > 25, which goes on, and the 26th
        // gives up.
        if (++counter > options.max_retries) {
            // Copied out first, because the next line moves the error away.
            const std::string last = next.error().message();
            return std::move(next).error().context(fmt::format("Failed to connect to daemon after 5s: {}", last));
        }
    }
}

}  // namespace

// The order of steps matters: each service is made after those it is given, and the localhost
// server hook comes last so that it sees the other fields filled. An early return drops the
// half-built state together with its runtime.
quorl::Result<std::shared_ptr<AppState>> AppState::init_blocking(const AppStateHooks& hooks,
                                                                const StartupOptions& options) {
    // Before anything opens descriptors: the localhost server's clients each
    // take one, and a desktop's soft limit (1024) is soon reached.
    if (auto raised = quorl::raise_descriptor_limit(); !raised) {
        log_event(LogLevel::Warn, fmt::format("Could not raise the descriptor limit: {}", raised.error().message()));
    }
    auto state = std::make_shared<AppState>();
    // Turns an exception from making the runtime into an error result, as callers check the result
    // and do not expect a throw.
    try {
        state->runtime = std::make_unique<Runtime>();
    } catch (const std::exception& e) {
        return quorl::Error(e.what());
    }
    Runtime& rt = *state->runtime;

    auto connected = connect_step(rt, options);
    if (!connected) return std::move(connected).error();  // the runtime goes with the state
    state->daemon_client = connected->client;
    state->session_subscribers = connected->subscribers;

    state->orchestrator = std::make_shared<OrchestratorState>();
    // The remote relays feed the same registry the local sessions do.
    RemoteWiring wiring{std::make_shared<ConnectionCache>(), std::make_shared<DaemonDeployer>(),
                        make_slot<OrchestratorState>()};
    // Set before the manager is made, so the slot already holds the registry when the hook or the
    // constructor receives the wiring.
    wiring.orchestrator->set(state->orchestrator);
    state->remote_sessions = hooks.make_remote_sessions ? hooks.make_remote_sessions(wiring)
                                                        : std::make_shared<RemoteSessionManager>(RemoteOptions{}, wiring);
    // Asks the manager for its cache because a hook may have built it over another one than
    // wiring's. If the hook returns null, wiring's cache is used and sftp_cache stays null.
    state->connections = state->remote_sessions ? state->remote_sessions->connections_ptr() : wiring.connections;
    // The file commands' SFTP sessions ride the same connections and go with them.
    if (state->remote_sessions) state->sftp_cache = files::sftp_cache_over(state->connections);
    // Same rule as in connect_step, so this is the directory created there.
    state->data_dir = options.data_dir.empty() ? quorl::protocol::default_data_dir() : options.data_dir;

    // On this thread: loading may block (keychain), and no runtime worker may.
    if (hooks.load_app_store) state->app_store = hooks.load_app_store(state->data_dir);

    // Started only now because it needs the registry as well as the queue the client was connected
    // with.
    spawn_event_dispatcher(rt.executor(), connected->events, state->session_subscribers, state->orchestrator);
    if (options.daemon_log_check.count() > 0) {
        asio::co_spawn(rt.executor(),
                       keep_daemon_log(state->data_dir / "daemon.log", options.daemon_log_check,
                                       options.daemon_log_max_bytes),
                       asio::detached);
    }

    if (hooks.start_localhost_server) {
        // Passing the state by reference works because this thread waits here, holding the state,
        // until the hook's coroutine has finished.
        auto port = quorl::async::block_on(rt.executor(), hooks.start_localhost_server(*state));
        if (port) {
            state->server_port = *port;
        } else {
            log_event(LogLevel::Warn, fmt::format("Failed to start localhost server: {}", port.error().message()));
            // The app runs on without the server; port 0 tells the commands that there is none.
            state->server_port = 0;
        }
    }
    return state;
}

}  // namespace quorl::app
