#include "localhost_server.hpp"

#include "log.hpp"
#include "remote_session_manager.hpp"
#include "remote_stream.hpp"
#include "state.hpp"

#include <quorl/async/blocking.hpp>
#include <quorl/base/system.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

namespace quorl::app::api {

namespace asio = boost::asio;

std::filesystem::path port_file_path(const std::filesystem::path& data_dir) { return data_dir / "orchestrator.port"; }

asio::awaitable<quorl::Result<std::shared_ptr<HttpServer>>> start_localhost_server(LocalhostServices services) {
    auto ex = co_await asio::this_coro::executor;
    Router router = media_router(std::move(services.media));
    router.merge(orchestrator_router(std::move(services.orchestrator)));
    ServerOptions options = services.options;
    if (!options.peer_uid) options.peer_uid = static_cast<unsigned>(::geteuid());

    auto bound = HttpServer::bind(ex, std::move(router), options);
    if (!bound) co_return std::move(bound).error();
    auto server = std::move(bound).value();
    log_event(LogLevel::Info,
              fmt::format("Localhost server started on http://127.0.0.1:{} (media proxy + orchestrator)", server->port()));

    const auto path = port_file_path(services.data_dir);
    const std::string text = std::to_string(server->port());
    auto write_port = [path, text] { return quorl::write_file_atomic(path, text); };
    auto pool = quorl::async::blocking_executor(ex);
    auto writing = quorl::async::run_blocking(pool, write_port);
    auto written = co_await std::move(writing);
    if (!written) {
        log_event(LogLevel::Warn, fmt::format("Failed to write orchestrator port file: {}", written.error().message()));
    }
    server->start();
    co_return server;
}

std::function<asio::awaitable<quorl::Result<std::uint16_t>>(AppState&)> localhost_server_hook(RemoteHooks remote) {
    return [remote](AppState& state) -> asio::awaitable<quorl::Result<std::uint16_t>> {
        LocalhostServices services;
        services.media.remote = remote.stream;
        if (!services.media.remote && state.sftp_cache) services.media.remote = sftp_streamer(state.sftp_cache);
        RemoteWriter write = remote.write;
        if (!write && state.remote_sessions) {
            write = [sessions = state.remote_sessions](quorl::protocol::Uuid id, std::vector<std::uint8_t> bytes)
                -> asio::awaitable<quorl::Result<void>> {
                auto op = sessions->write(id, std::string(bytes.begin(), bytes.end()));
                co_return co_await std::move(op);
            };
        }
        services.orchestrator = OrchestratorServices{state.orchestrator, state.daemon_client, std::move(write)};
        services.data_dir = state.data_dir;
        auto starting = start_localhost_server(std::move(services));
        auto server = co_await std::move(starting);
        if (!server) co_return std::move(server).error();
        // The accept loop keeps the server alive for the life of the runtime.
        co_return (*server)->port();
    };
}

}  // namespace quorl::app::api
