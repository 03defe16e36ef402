// Stopping the localhost HTTP server ends its open connections, so nothing
// its routes hold outlives stop() by an idle keep-alive client; at its bound
// on connections, idle ones make room for new requests.
#include "api/http_server.hpp"

#include <quorl/async/one_shot.hpp>
#include <quorl/async/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace quorl::app::api;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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
    router.add(Route{http::verb::get, "/ping", "", false, true, [held](Request) -> asio::awaitable<Response> {
                         co_return text_response(http::status::ok, "pong " + std::to_string(*held));
                     }});
    held.reset();
    auto server = HttpServer::bind(rt.executor(), std::move(router), ServerOptions{});
    ASSERT_TRUE(server) << server.error().message();
    (*server)->start();
    const auto port = (*server)->port();

    asio::io_context io;
    tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    char buf[4096];
    boost::system::error_code ec;
    // Two requests on one connection: it stays open between them.
    for (int round = 0; round < 2; ++round) {
        asio::write(sock, asio::buffer(request));
        std::string reply;
        while (reply.find("pong 7") == std::string::npos && !ec) {
            const auto n = sock.read_some(asio::buffer(buf), ec);
            reply.append(buf, n);
        }
        ASSERT_NE(reply.find("pong 7"), std::string::npos) << round << ": " << reply << ec.message();
    }

    (*server)->stop();
    ASSERT_TRUE(readable_within(sock.native_handle(), std::chrono::seconds(10))) << "still open after stop()";
    sock.read_some(asio::buffer(buf), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();

    // With its connections ended and the handle dropped, the route's state goes.
    server->reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired());

    // A connection made after stop() is not served.
    tcp::socket late(io);
    late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) {
        asio::write(late, asio::buffer(request), ec);
        ASSERT_TRUE(readable_within(late.native_handle(), std::chrono::seconds(10)));
        late.read_some(asio::buffer(buf), ec);
        EXPECT_TRUE(ec) << "served after stop";
    }
}

namespace {

// One request on an open connection; the reply's text, or "" when the
// connection was closed instead.
std::string ping(tcp::socket& sock, std::uint16_t port) {
    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(request), ec);
    std::string reply;
    char buf[4096];
    while (!ec && reply.find("pong") == std::string::npos) {
        if (!readable_within(sock.native_handle(), std::chrono::seconds(10))) return "no answer";
        const auto n = sock.read_some(asio::buffer(buf), ec);
        reply.append(buf, n);
    }
    return reply.find("pong") == std::string::npos ? "" : "pong";
}

}  // namespace

// At the bound a new connection closes the one that has waited longest for a
// request, and is served; connections in the middle of a request stay.
TEST(HttpServer, AtTheConnectionBoundTheLongestIdleMakesRoom) {
    quorl::async::Runtime rt{2};
    auto release = std::make_shared<quorl::async::OneShot<bool>>();
    auto in_handler = std::make_shared<std::promise<void>>();
    Router router;
    router.add(Route{http::verb::get, "/ping", "", false, true, [](Request) -> asio::awaitable<Response> {
                         co_return text_response(http::status::ok, "pong");
                     }});
    auto slow_handler = [release, in_handler](Request) -> asio::awaitable<Response> {
        in_handler->set_value();
        co_await release->wait();
        co_return text_response(http::status::ok, "slow");
    };
    router.add(Route{http::verb::get, "/slow", "", false, true, slow_handler});
    ServerOptions options;
    options.max_connections = 3;
    auto server = HttpServer::bind(rt.executor(), std::move(router), options);
    ASSERT_TRUE(server) << server.error().message();
    (*server)->start();
    const auto port = (*server)->port();
    const tcp::endpoint at{asio::ip::make_address("127.0.0.1"), port};

    asio::io_context io;
    tcp::socket busy(io), idle_old(io), idle_new(io), fresh(io);
    busy.connect(at);
    const std::string slow = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(busy, asio::buffer(slow));
    ASSERT_EQ(in_handler->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Accepted in this order, neither has sent anything.
    idle_old.connect(at);
    idle_new.connect(at);

    fresh.connect(at);
    EXPECT_EQ(ping(fresh, port), "pong");
    // The connection idle the longest was closed; the busy one and the newer idle one stay.
    ASSERT_TRUE(readable_within(idle_old.native_handle(), std::chrono::seconds(10)));
    EXPECT_EQ(ping(idle_old, port), "");
    EXPECT_EQ(ping(idle_new, port), "pong");
    release->set(true);
    char buf[4096];
    std::string reply;
    boost::system::error_code ec;
    while (!ec && reply.find("slow") == std::string::npos) {
        ASSERT_TRUE(readable_within(busy.native_handle(), std::chrono::seconds(10)));
        reply.append(buf, busy.read_some(asio::buffer(buf), ec));
    }
    EXPECT_NE(reply.find("slow"), std::string::npos) << ec.message();
    (*server)->stop();
}
