// Stopping the localhost HTTP server ends its open connections, so nothing
// its routes hold outlives stop() by an idle keep-alive client.
#include "http_server.hpp"

#include <quorl/async/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace quorl::app::api;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Bounds the wait before a blocking read. A close by the peer counts as readable too; a time-out
// or a poll error gives false.
bool readable_within(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

}  // namespace

TEST(HttpServer, StopEndsIdleKeepAliveConnectionsAndLetsGoOfRoutes) {
    quorl::async::Runtime rt{2};
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    Router router;
    // The handler captures its own copy of `held`, so the int lives as long as some copy of the
    // handler does.
    router.add(Route{http::verb::get, "/ping", "", false, true, [held](Request) -> asio::awaitable<Response> {
                         co_return text_response(http::status::ok, "pong " + std::to_string(*held));
                     }});
    // Drops the test's reference; from here `watch` expires once the server side has let go.
    held.reset();
    auto server = HttpServer::bind(rt.executor(), std::move(router), ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    (*server)->start();
    const auto port = (*server)->port();

    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // HTTP/1.1 without a Connection header means keep-alive.
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    char buf[4096];
    boost::system::error_code ec;
    // Two requests on one connection: it stays open between them.
    for (int round = 0; round < 2; ++round) {
        asio::write(sock, asio::buffer(request));
        std::string reply;
        // A reply may arrive in pieces, so reading goes on until the body shows up or the
        // connection fails.
        while (reply.find("pong 7") == std::string::npos && !ec) {
            const auto n = sock.read_some(asio::buffer(buf), ec);
            reply.append(buf, n);
        }
        ASSERT_NE(reply.find("pong 7"), std::string::npos) << round << ": " << reply << ec.message();
    }

    (*server)->stop();
    ASSERT_TRUE(readable_within(sock.native_handle(), std::chrono::seconds(10))) << "still open after stop()";
    // Expects an orderly end of stream: a reset would give another error, and unread reply bytes
    // would give none.
    sock.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();

    // With its connections ended and the handle dropped, the route's state goes.
    server->reset();
    // The last references may be released on the runtime's threads, so expiry is polled for up to
    // ten seconds instead of being expected at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired());

    // A connection made after stop() is not served.
    tcp::socket late(io);
    // Either outcome is accepted here: a refused connection already proves the point, while one
    // that opens must end in a read error and not in a reply.
    late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
        asio::write(late, asio::buffer(request), ec);
        ASSERT_TRUE(readable_within(late.native_handle(), std::chrono::seconds(10)));
        late.read_some(asio::buffer(buf), ec);
        EXPECT_TRUE(ec) << "served after stop";
    }
}
