/*
 * Builds the localhost server from the media and orchestrator routes, binds it, records its port
 * in a file under the data directory and starts accepting. A bind failure is returned to the
 * caller, while a failed port file is only logged.
 */
#include "api/localhost_server.hpp"

#include "core/log.hpp"

#include <quorl/async/blocking.hpp>
#include <quorl/base/system.hpp>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <unistd.h>

namespace quorl::app::api {

namespace asio = boost::asio;

// The writer below and orchestrator_setup both take the path from here, so they name the same
// file.
std::filesystem::path port_file_path(const std::filesystem::path& data_dir) { return data_dir / "orchestrator.port"; }

asio::awaitable<quorl::Result<std::shared_ptr<HttpServer>>> start_localhost_server(LocalhostServices services) {
    auto ex = co_await asio::this_coro::executor;
    Router router = media_router(std::move(services.media));
    router.merge(orchestrator_router(std::move(services.orchestrator)));
    ServerOptions options = services.options;
    // Unless the caller chose a uid, only peers of the process's effective user are served.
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
    // Accepting starts after the write attempt; a client that reads the port earlier waits in the
    // listening socket's queue.
    server->start();
    co_return server;
}

}  // namespace quorl::app::api
