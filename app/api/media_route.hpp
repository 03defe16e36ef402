// GET /stream/{*path}?host_id=: a local file, or a remote one through the
// host's cached SFTP session, whole (200) or one byte range (206, 416).
// Bodies stream in blocks after the headers; nothing is held whole in memory.
#pragma once

#include "api/http_server.hpp"
#include "api/media_rules.hpp"

#include <functional>
#include <string>

namespace quorl::app::api {

// Serves a remote file; given the host id (never empty), the path and the
// range. Without it every remote request answers 503.
using RemoteStreamer =
    std::function<boost::asio::awaitable<Response>(std::string host_id, std::string path, std::optional<ByteRange>)>;

struct MediaServices {
    RemoteStreamer remote;
};

Router media_router(MediaServices services);

// The local branch, for tests and the bench.
boost::asio::awaitable<Response> serve_local_file(std::string path, std::optional<ByteRange> range);

// The answer when a host has no cached SFTP session.
Response no_sftp_session(const std::string& host_id);

// Headers every /stream answer carries, so a served SVG or HTML file cannot
// script the API from its origin.
void add_stream_safety_headers(Response& r);

// The range of a request, when its Range header is usable.
std::optional<ByteRange> request_range(const http::fields& headers);

}  // namespace quorl::app::api
