// The localhost API's /stream route for remote files, against the real sshd:
// 503 until the file commands have cached an SFTP session for the host, then
// the whole file and byte ranges through it.
#include "api/localhost_server.hpp"
#include "api/remote_stream.hpp"
#include "registry/orchestrator.hpp"
#include "remote/connection_cache.hpp"
#include "files/sftp_cache.hpp"
#include "sshd_fixture.hpp"

#include <quorl/async/block_on.hpp>
#include <quorl/async/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace quorl::app;
using namespace quorl::test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

struct Reply {
    unsigned status = 0;
    std::string content_type, content_range, body;
};

// Sends one blocking request on a connection of its own. An empty range leaves the header out; a
// failed connect or read throws, which fails the test.
Reply get(std::uint16_t port, const std::string& target, const std::string& range = "") {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!range.empty()) req.set(http::field::range, range);
    http::write(sock, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Caps the body at 64 MiB, far above the clip of about 2 MiB.
    parser.body_limit(64u << 20);
    http::read(sock, buf, parser);
    auto& res = parser.get();
    // A header the server did not send reads as empty, which is how the cases below expect no
    // Content-Range.
    return {res.result_int(), std::string(res[http::field::content_type]), std::string(res[http::field::content_range]),
            res.body()};
}

}  // namespace

TEST(ApiRemoteStream, ServesThroughTheCachedSftpSession) {
    QUORL_NEED_SSHD(s);
    quorl::async::Runtime rt{2};
    // The test keeps this pointer beside the server's, so a session opened here is the one the
    // route finds.
    auto cache = files::sftp_cache_over(std::make_shared<ConnectionCache>());
    api::LocalhostServices services;
    services.media.remote = api::sftp_streamer(cache);
    services.orchestrator.registry = std::make_shared<OrchestratorState>();
    services.data_dir = s->app_home;
    auto server = quorl::async::block_on(rt.executor(), api::start_localhost_server(std::move(services)));
    ASSERT_TRUE(server) << server.error().message();
    const auto port = (*server)->port();

    // 2 MiB and 123 bytes, 2097275 in all, so the file does not end on a round block boundary.
    std::string data((2u << 20) + 123, '\0');
    // The product repeats every 256 bytes and the shifted part changes every 2048, so the pattern
    // as a whole repeats only after 512 KiB. A block served from a nearby wrong offset therefore
    // differs.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 11));
    // The upper-case extension must still give video/mp4.
    const fs::path file = s->scratch / "clip.MP4";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first request.
    std::ofstream(file, std::ios::binary) << data;
    const std::string target = "/stream" + file.string() + "?host_id=h1";

    // Has to come before get_or_open below: the route reports the missing session and does not
    // connect by itself.
    auto before = get(port, target);
    EXPECT_EQ(before.status, 503u);
    EXPECT_EQ(before.body, "No SFTP session for host 'h1'. Open filesystem view first.");

    // The file browser opens the host: its session lands in the cache.
    SshConfig config{"127.0.0.1", s->user, SshAuth{SshAuth::Key{s->key_ed25519, std::nullopt}}, s->port};
    // The key "h1" must equal the host_id in the target, or the route would go on answering 503.
    ASSERT_TRUE(quorl::async::block_on(rt.executor(), cache->get_or_open("h1", config)));

    auto whole = get(port, target);
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.content_type, "video/mp4");
    // A plain comparison, so a failure prints the size and not 2 MiB of data.
    EXPECT_TRUE(whole.body == data) << whole.body.size();

    const std::string size = std::to_string(data.size());
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // Both ends of a range are inclusive: 1000-70999 is 70000 bytes. The open range starts at
    // 2097270 and ends at 2097274. A start equal to the size is already past the end and gives
    // 416. The suffix form "-5" is answered with the whole file and 200.
    const std::vector<Case> cases{
        {"bytes=1000-70999", 206, "bytes 1000-70999/" + size, data.substr(1000, 70000)},
        {"bytes=" + std::to_string(data.size() - 5) + "-", 206,
         "bytes " + std::to_string(data.size() - 5) + "-" + std::to_string(data.size() - 1) + "/" + size,
         data.substr(data.size() - 5)},
        {"bytes=" + size + "-", 416, "bytes */" + size, ""},
        {"bytes=-5", 200, "", data},
    };
    for (const auto& c : cases) {
        auto r = get(port, target, c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.content_range, c.content_range) << c.range;
        EXPECT_TRUE(r.body == c.body) << c.range << ": " << r.body.size();
    }

    // The session is cached by now, so the request gets as far as the stat. Only the start of the
    // message is compared.
    auto missing = get(port, "/stream" + (s->scratch / "absent.mp4").string() + "?host_id=h1");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body.rfind("SFTP stat failed: ", 0), 0u) << missing.body;
    // The server lets go of the cache once stopped, so its SFTP session
    // closes here, while the runtime its reader waits on still runs.
    (*server)->stop();
    server->reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // References may be dropped on the runtime's threads after the reset, so this polls for up to
    // ten seconds until the test holds the last one.
    while (cache.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(cache.use_count(), 1);
    // With one reference left, this destroys the cache while rt is still alive.
    cache.reset();
}
