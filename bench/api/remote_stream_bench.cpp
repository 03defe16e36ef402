// bench_api_remote [mib]: remote /stream throughput over the test fixture's
// sshd beside the SFTP reader's own rate (the files engineer's download path).
#include "api/localhost_server.hpp"
#include "registry/orchestrator.hpp"
#include "files/remote_file.hpp"
#include "remote/connection_cache.hpp"
#include "api/remote_stream.hpp"
#include "files/sftp_cache.hpp"
#include "sshd_fixture.hpp"

#include <quorl/async/block_on.hpp>
#include <quorl/async/runtime.hpp>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace quorl::app;
using namespace quorl::test;
namespace asio = boost::asio;

int main(int argc, char** argv) {
    // The size in MiB, 256 unless given; stoul throws on an argument that is not a number.
    const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 256;
    auto* s = Sshd::for_bench(argc, argv, "bench_api_remote");
    if (!s) return 1;
    quorl::async::Runtime rt{4};
    auto cache = files::sftp_cache_over(std::make_shared<ConnectionCache>());
    SshConfig config{"127.0.0.1", s->user, SshAuth{SshAuth::Key{s->key_ed25519, std::nullopt}}, s->port};
    // Opens the connection under the key "h" before any timing, so the SSH handshake counts in
    // neither figure. Both the direct reader and the host_id in the request use this key.
    if (!quorl::async::block_on(rt.executor(), cache->get_or_open("h", config))) return 1;
    const fs::path file = s->scratch / "bench.bin";
    {
        // The inner scope closes the stream, so the whole file is flushed before it is read over
        // SFTP.
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, 'q');
        for (std::size_t i = 0; i < mib; ++i) out << block;
    }
    // A shift by 20 turns MiB into bytes: 256 becomes 268435456.
    const std::uint64_t size = std::uint64_t(mib) << 20;
    using clock = std::chrono::steady_clock;

    // The SFTP reader alone.
    auto direct = [&]() -> asio::awaitable<std::uint64_t> {
        auto f = co_await files::RemoteFile::open(*cache, "h", file.string());
        if (!f) co_return 0;
        auto range = (*f)->range(0, size);
        std::uint64_t got = 0;
        for (;;) {
            auto b = co_await range.next();
            // An error ends the loop just as the empty block at the end of the range does. A read
            // that broke off shows up as a lower byte count in the printed line.
            if (!b || b->empty()) break;
            got += b->size();
        }
        co_return got;
    };
    auto t0 = clock::now();
    const auto got_direct = quorl::async::block_on(rt.executor(), direct());
    const double direct_s = std::chrono::duration<double>(clock::now() - t0).count();

    api::LocalhostServices services;
    // The streamer gets the same cache as the direct reader, so both paths share the entry opened
    // above.
    services.media.remote = api::sftp_streamer(cache);
    services.orchestrator.registry = std::make_shared<OrchestratorState>();
    services.data_dir = s->app_home;
    auto server = quorl::async::block_on(rt.executor(), api::start_localhost_server(std::move(services)));
    if (!server) return 1;
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), (*server)->port()});
    // The file path is absolute, so its leading slash separates it from "/stream". "Connection:
    // close" asks the server to end the connection after the body, and the read loop relies on
    // that to finish.
    const std::string req = "GET /stream" + file.string() + "?host_id=h HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string((*server)->port()) + "\r\nConnection: close\r\n\r\n";
    t0 = clock::now();
    asio::write(sock, asio::buffer(req));
    std::vector<char> buf(1 << 20);
    std::uint64_t got_http = 0;
    boost::system::error_code ec;
    for (;;) {
        const auto n = sock.read_some(asio::buffer(buf), ec);
        // Bytes are added before the error is looked at; at the end of the stream n is 0 and ec is
        // set.
        got_http += n;
        if (ec) break;
    }
    const double http_s = std::chrono::duration<double>(clock::now() - t0).count();
    std::printf("remote file of %zu MiB over loopback sshd\n", mib);
    // Rates use MB of 10^6 bytes although the size is given in MiB: 256 MiB in one second prints
    // as 268.4 MB/s.
    std::printf("SFTP reader alone   %8.1f MB/s (%llu bytes)\n", got_direct / direct_s / 1e6,
                static_cast<unsigned long long>(got_direct));
    std::printf("/stream to a client %8.1f MB/s (%llu bytes with headers)\n", got_http / http_s / 1e6,
                static_cast<unsigned long long>(got_http));
    (*server)->stop();
    std::error_code rm;
    fs::remove(file, rm);
    Sshd::teardown();
    return 0;
}
