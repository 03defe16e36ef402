// AppState: the one application-wide object. Built once at start-up by
// init_blocking(), lent to every command handler, never changed afterwards.
//
// Fields the later services fill (app store, remote session manager,
// localhost server) are built through AppStateHooks, so each service plugs in
// without this file knowing its type.
#pragma once

#include "core/runtime.hpp"

#include <quorl/base/error.hpp>

#include <quorl/protocol/uuid.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorl::app {

class AppState;
class DaemonClient;
class EventReceiver;
class SessionSubscribers;
class OrchestratorState;
class ConnectionCache;       // one SSH connection per host
class RemoteSessionManager;  // remote sessions and their relays
struct RemoteWiring;
class AppStoreHandle;        // app-state.json, keychain passwords
namespace files {
class SftpCache;  // SFTP sessions per host, on the connection cache's connections
}

// How each later service is made during start-up. An empty hook leaves its
// field null (server_port 0).
struct AppStateHooks {
    // Runs on the thread that calls init_blocking, which may block on it
    // (keychain reads); it must not wait for the application runtime's
    // workers to be free of it. Never fails (a missing or unreadable file
    // gives the defaults).
    std::function<std::shared_ptr<AppStoreHandle>(const std::filesystem::path& data_dir)> load_app_store;
    // Makes the remote session manager over the connection cache, the
    // deployer and the orchestrator slot start-up made; empty: one with
    // default options.
    std::function<std::shared_ptr<RemoteSessionManager>(const RemoteWiring&)> make_remote_sessions;
    // Starts the localhost HTTP server on the application runtime; yields its port.
    std::function<boost::asio::awaitable<quorl::Result<std::uint16_t>>(AppState&)> start_localhost_server;
};

// Where start-up looks and how long it waits. Defaults come from HOME.
struct StartupOptions {
    // Empty: the defaults under HOME. A launched daemon always uses those
    // defaults (it gets no path options), so set these only to the same.
    std::filesystem::path data_dir;     // empty: default_data_dir()
    std::filesystem::path socket_path;  // empty: default_socket_path()
    // The directory of our own executable (daemon candidates beside it);
    // empty: /proc/self/exe's directory.
    std::filesystem::path exe_dir;
    // Time limit of one connection attempt (connect and auth reply).
    std::chrono::milliseconds attempt_timeout{2000};
    // Wait before each attempt after launching a daemon, and how many retries.
    std::chrono::milliseconds retry_wait{200};
    int max_retries = 25;  // the counter may exceed this once: 26 attempts
    // How often daemon.log is checked against its cap while the app runs (a
    // daemon launched by an earlier run writes there too); 0: never.
    std::chrono::milliseconds daemon_log_check{60000};
    std::uintmax_t daemon_log_max_bytes = 8 * 1024 * 1024;
    // Test hook: called with 1, 2, ... for each connection attempt after the launch.
    std::function<void(int)> on_retry_attempt;
};

class AppState {
public:
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Fields in order; the runtime is first so that it is destroyed last.
    std::unique_ptr<Runtime> runtime;
    std::shared_ptr<DaemonClient> daemon_client;
    std::shared_ptr<SessionSubscribers> session_subscribers;
    std::shared_ptr<ConnectionCache> connections;
    std::shared_ptr<RemoteSessionManager> remote_sessions;
    std::shared_ptr<files::SftpCache> sftp_cache;  // null when remote_sessions is
    std::shared_ptr<OrchestratorState> orchestrator;
    std::shared_ptr<AppStoreHandle> app_store;
    std::uint16_t server_port = 0;  // 0 when the localhost server did not start
    std::filesystem::path data_dir;

    // Builds the state: finds or launches the local daemon, connects, starts
    // the event dispatcher and the services. Blocks the calling thread; never
    // call it from inside a runtime task. The error chain's outermost message
    // is the one to show.
    static quorl::Result<std::shared_ptr<AppState>> init_blocking(const AppStateHooks& hooks = {},
                                                                 const StartupOptions& options = {});
};

}  // namespace quorl::app
