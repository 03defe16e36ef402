// The localhost HTTP server: Beast over the application runtime, one
// coroutine per connection, keep-alive, a header limit, a body limit and an
// idle time-out, routing by a table of (method, path pattern, handler).
//
// Only the user reaches it: it listens on 127.0.0.1 only, serves only the
// Host names 127.0.0.1:{port} and localhost:{port} (403 otherwise, which
// defeats DNS rebinding), closes every connection whose peer socket belongs
// to another uid, sends no CORS header and answers OPTIONS with 405.
#pragma once

#include "api/url_form.hpp"

#include <quorl/base/error.hpp>
#include <quorl/base/system.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::app::api {

namespace http = boost::beast::http;

// A body streamed after the headers (files). The server asks for blocks
// until the announced length is sent; an error or an early end after the
// headers went out aborts the connection.
class BodySource {
public:
    virtual ~BodySource() = default;
    // Up to buf.size() bytes; 0 means the source ended.
    virtual boost::asio::awaitable<quorl::Result<std::size_t>> read(std::span<std::uint8_t> buf) = 0;
};

struct Response {
    http::status status = http::status::ok;
    // In the order they are sent; Content-Length is added last unless given.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When set, exactly stream_length bytes of it follow the headers (and
    // the Content-Length header must say so); `body` is then unused.
    std::unique_ptr<BodySource> stream;
    std::uint64_t stream_length = 0;
};

Response text_response(http::status status, std::string text);
Response json_response(http::status status, std::string json_text);

struct Request {
    http::verb method = http::verb::unknown;
    // The pattern's captures, percent-decoded, in order.
    std::vector<std::string> captures;
    // The value of the route's query key, decoded; none when absent.
    std::optional<std::string> query;
    const http::fields* headers = nullptr;
    std::string body;
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct Route {
    http::verb method = http::verb::get;
    // Segments: literals, "{name}" (one segment) or a final "{*name}" (the
    // rest of the path, at least one byte).
    std::string pattern;
    // The one query key the handler reads ("" for none); given twice it is 400.
    std::string query_key;
    // The body must be declared application/json (415 otherwise).
    bool json_body = false;
    // Captures must decode to UTF-8 text (400 otherwise); a file path need not.
    bool text_captures = true;
    Handler handler;
};

class Router {
public:
    void add(Route route) { routes_.push_back(std::move(route)); }
    void merge(Router other);

    struct Match {
        const Route* route = nullptr;        // the route, when path and method match
        std::vector<std::string> raw;        // its captures, not yet decoded
        std::vector<http::verb> allowed;     // methods of routes whose path matched
    };
    Match match(http::verb method, std::string_view path) const;

private:
    std::vector<Route> routes_;
};

struct ServerOptions {
    std::size_t header_limit = 8 * 1024;
    std::size_t body_limit = 2 * 1024 * 1024;
    // A connection that sends nothing (or takes nothing) for this long is closed.
    std::chrono::milliseconds idle_timeout{60'000};
    // Block size of streamed bodies.
    std::size_t stream_block = 1024 * 1024;
    // Close connections whose peer socket is not of this uid (none: no check).
    std::optional<unsigned> peer_uid;
    // Open connections at most (0: half the descriptor limit at bind, within
    // 16..4096). Past it a new connection closes the one idle the longest,
    // and is itself closed when every connection is busy with a request.
    std::size_t max_connections = 0;
};

class HttpServer {
public:
    // Binds 127.0.0.1:0 (the system picks the port). Nothing is served until start().
    static quorl::Result<std::shared_ptr<HttpServer>> bind(boost::asio::any_io_executor ex, Router router,
                                                           ServerOptions options);
    ~HttpServer();
    std::uint16_t port() const { return port_; }
    // Spawns the accept loop; it runs until stop() or the runtime ends.
    void start();
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}
    std::shared_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// Whether a Host header names this server.
bool host_allowed(std::string_view host, std::uint16_t port);
// Whether a Content-Type declares JSON (application/json or application/*+json).
bool is_json_content_type(std::string_view value);

using quorl::os_error_text;

}  // namespace quorl::app::api
