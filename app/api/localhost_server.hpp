// Start-up of the localhost server: the media route and the orchestrator
// routes on one listener at 127.0.0.1 (a port the system picks), the port
// published in <data dir>/orchestrator.port (0600, written atomically).
#pragma once

#include "http_server.hpp"
#include "media_route.hpp"
#include "orchestrator_routes.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace quorl::app {
class AppState;
}

namespace quorl::app::api {

struct LocalhostServices {
    MediaServices media;
    OrchestratorServices orchestrator;
    std::filesystem::path data_dir;
    ServerOptions options;  // peer_uid unset: our own uid
};

// The port file's path in a data directory.
std::filesystem::path port_file_path(const std::filesystem::path& data_dir);

// Binds, writes the port file on the blocking pool (a failure there is only
// a warning), starts serving on the calling coroutine's executor and returns
// the server. A bind failure writes nothing, so an older port file stays.
boost::asio::awaitable<quorl::Result<std::shared_ptr<HttpServer>>> start_localhost_server(LocalhostServices services);

// The start-up hook of AppState: the server over the state's registry,
// daemon client and data directory, plus what the remote layers provide.
struct RemoteHooks {
    RemoteWriter write;
    RemoteStreamer stream;
};
std::function<boost::asio::awaitable<quorl::Result<std::uint16_t>>(AppState&)> localhost_server_hook(
    RemoteHooks remote = {});

}  // namespace quorl::app::api
