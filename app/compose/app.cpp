/*
 * Ties the command table to the application's life: rows are registered over empty slots, start-up
 * builds the state and fills those slots, and stopping or destruction empties them. It also makes
 * the start-up hook that gathers services from the new state and starts the localhost server with
 * them.
 */
#include "compose/app.hpp"

#include "api/localhost_server.hpp"
#include "api/remote_stream.hpp"
#include "core/dispatcher.hpp"
#include "local/daemon_client.hpp"
#include "remote/remote_session_manager.hpp"

#include <string>
#include <vector>

namespace quorl::app {

namespace asio = boost::asio;

std::function<asio::awaitable<quorl::Result<std::uint16_t>>(AppState&)> localhost_server_hook(api::RemoteHooks remote) {
    return [remote](AppState& state) -> asio::awaitable<quorl::Result<std::uint16_t>> {
        api::LocalhostServices services;
        services.media.remote = remote.stream;
        // A stream or writer passed in by the caller wins; the state's own services are only the
        // fallback.
        if (!services.media.remote && state.sftp_cache) services.media.remote = api::sftp_streamer(state.sftp_cache);
        api::RemoteWriter write = remote.write;
        if (!write && state.remote_sessions) {
            // Holds the session manager by shared pointer rather than the state by reference,
            // since the server keeps this writer after the hook has returned.
            write = [sessions = state.remote_sessions](quorl::protocol::Uuid id, std::vector<std::uint8_t> bytes)
                -> asio::awaitable<quorl::Result<void>> {
                auto op = sessions->write(id, std::string(bytes.begin(), bytes.end()));
                co_return co_await std::move(op);
            };
        }
        services.orchestrator = api::OrchestratorServices{state.orchestrator, state.daemon_client, std::move(write)};
        services.data_dir = state.data_dir;
        auto starting = api::start_localhost_server(std::move(services));
        auto server = co_await std::move(starting);
        if (!server) co_return std::move(server).error();
        // The accept loop keeps the server alive for the life of the runtime.
        co_return (*server)->port();
    };
}


App::App(Dispatcher& dispatcher) { register_all_commands(dispatcher, slots_); }

// The registered rows share these slots, so without this they could keep the services alive after
// the App.
App::~App() { slots_.clear(); }

quorl::Result<void> App::start_blocking(const AppStateHooks& hooks, const StartupOptions& options) {
    auto built = AppState::init_blocking(hooks, options);
    if (!built) return std::move(built).error();
    state_ = std::move(built).value();
    // Reached only on success; after a failed start the slots stay empty.
    slots_.fill(*state_);
    return {};
}

std::shared_ptr<AppState> App::stop() {
    slots_.clear();
    // The move leaves state_ null, so a second stop() returns null.
    return std::move(state_);
}

}  // namespace quorl::app
