// Start-up of the localhost server: the media route and the orchestrator
// routes on one listener at 127.0.0.1 (a port the system picks), the port
// published in <data dir>/orchestrator.port (0600, written atomically).
#pragma once

#include "api/http_server.hpp"
#include "api/media_route.hpp"
#include "api/orchestrator_routes.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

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

// What the remote layers provide the server; empty members: the remote
// sessions' own writer and the SFTP streamer (compose/app.hpp).
struct RemoteHooks {
    RemoteWriter write;
    RemoteStreamer stream;
};

}  // namespace quorl::app::api
