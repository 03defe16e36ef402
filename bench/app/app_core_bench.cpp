// Keystroke and output paths through the application core against the real
// daemon, beside the same keystroke path measured on the daemon socket.
//
//   bench_app_core [keystrokes=1000] [output_mb=100]
//
// Runs in a temporary HOME with its own daemon, which it stops at the end.
#include "compose/app.hpp"
#include "local/daemon_launch.hpp"
#include "core/log.hpp"
#include "registry/orchestrator.hpp"
#include "core/dispatcher.hpp"
#include "core/shell_interface.hpp"

#include <quorl/protocol/frame.hpp>
#include <quorl/protocol/paths.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

using namespace quorl::app;
using namespace quorl::protocol;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Counts messages and bytes, and the marker bytes of the flood; wakes the
// bench on each message.
class BenchSink : public ChannelSink {
public:
    // JSON messages raise the same counter as byte messages, so either kind wakes wait_beyond; the
    // byte and mark counts stay as they are.
    bool send_json(const nlohmann::ordered_json&) override {
        std::lock_guard lock(mu_);
        ++messages_;
        cv_.notify_all();
        return true;
    }
    bool send_bytes(std::span<const std::uint8_t> data) override {
        {
            std::lock_guard lock(mu_);
            ++messages_;
            bytes_ += data.size();
            marks_ += static_cast<std::uint64_t>(std::count(data.begin(), data.end(), std::uint8_t(kMark)));
            // The text is searched before it is trimmed, so the new data is seen whole. Keeping
            // the last 16 bytes finds a "DONE-2" split between two messages, such as "DO" and then
            // "NE-2".
            tail_.append(data.begin(), data.end());
            done_ = done_ || tail_.find("DONE-2") != std::string::npos;
            if (tail_.size() > 16) tail_.erase(0, tail_.size() - 16);
        }
        cv_.notify_all();
        return true;
    }
    std::uint64_t messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    // Waits until more than count messages have arrived, or returns false at the limit. The caller
    // must read count before it sends the keystroke; an echo that comes before this call then
    // still satisfies the condition and is not missed.
    bool wait_beyond(std::uint64_t count, std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return messages_ > count; });
    }
    bool wait_done(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return done_; });
    }
    std::uint64_t bytes() {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    std::uint64_t marks() {
        std::lock_guard lock(mu_);
        return marks_;
    }
    static constexpr char kMark = 'Q';  // the flood's byte; the prompt has none

private:
    // Guards all the counters, the tail and the done flag, since the core delivers messages while
    // the main thread waits or reads them.
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t messages_ = 0, bytes_ = 0, marks_ = 0;
    std::string tail_;
    bool done_ = false;
};

// Stands in for a window of the application. Each channel request gets the one shared sink
// whatever its argument, so the "bench" passed as onOutput below is only a placeholder.
class BenchPage : public Page {
public:
    std::string label() const override { return "main"; }
    quorl::Result<std::shared_ptr<ChannelSink>> channel(const nlohmann::json&) override {
        return std::shared_ptr<ChannelSink>(sink);
    }
    std::shared_ptr<BenchSink> sink = std::make_shared<BenchSink>();
};

// A blocking client of the daemon socket, for the direct figure.
class RawClient {
public:
    // Connects and authenticates before anything else is sent. The token is read from the file
    // beside the socket that has the same name with the extension "token". Failures throw, which
    // ends the bench.
    explicit RawClient(const fs::path& socket) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copying at most one byte less than the array into a zeroed structure keeps the path
        // terminated.
        std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
        std::ifstream in(fs::path(socket).replace_extension("token"));
        std::string token((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        send(Request(Request::Auth{quorl::Secret(token)}), 0);
        if (!read_frame().payload.size()) throw std::runtime_error("auth");
    }
    ~RawClient() { ::close(fd_); }
    // The frame goes out in a single blocking write, and a short count is treated as a failure
    // rather than continued.
    void send(const Request& r, std::uint32_t id) {
        auto bytes = Frame::request(id, r).value().encode();
        if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("w");
    }
    // A frame is a four-byte big-endian length followed by that many bytes of body; 00 00 01 02
    // means 258 bytes. The length does not count itself, and decode gets the body alone.
    Frame read_frame() {
        std::uint8_t h[4];
        read_exact(h, 4);
        std::uint32_t len = (std::uint32_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        std::vector<std::uint8_t> body(len);
        read_exact(body.data(), len);
        return Frame::decode(body).value();
    }

private:
    // A stream socket may return fewer bytes than asked for, so this loops until n are in. A
    // closed connection (0) throws like an error does.
    void read_exact(std::uint8_t* p, std::size_t n) {
        while (n) {
            ssize_t got = ::read(fd_, p, n);
            if (got <= 0) throw std::runtime_error("read");
            p += got;
            n -= static_cast<std::size_t>(got);
        }
    }
    int fd_ = -1;
};

struct Percentiles {
    double p50, p99;
};
// Sorts its own copy and picks samples by index, rounding down without interpolation. With 1000
// samples p50 is index 499 and p99 is index 989. The list must not be empty, as size() - 1 would
// wrap.
Percentiles percentiles(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[static_cast<std::size_t>(q * (us.size() - 1))]; };
    return {at(0.50), at(0.99)};
}

const char* key(int i) { return (i % 2 == 0) ? "a" : "\x7f"; }  // type and erase, so the line stays short

// Repeats the keystroke measurement with a client attached straight to the daemon, on the same
// session, so that the difference from the first run is the cost of the core.
std::vector<double> direct_keystrokes(const fs::path& socket, const Uuid& session, int n) {
    RawClient c(socket);
    std::uint32_t id = 1;
    c.send(Request(Request::SessionAttach{session, 0}), id++);
    // Events may arrive before the reply to the attach; they are dropped here so that they are not
    // taken for the first echo.
    while (c.read_frame().kind != FrameKind::Response) {
    }
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        c.send(Request(Request::SessionWrite{session, {std::uint8_t(key(i)[0])}}), id++);
        // The echo event; the Written reply may come before or after it.
        for (;;) {
            auto f = c.read_frame();
            if (f.kind == FrameKind::Event) break;
        }
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // Let the reply of this write arrive before the next keystroke.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int keystrokes = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int output_mb = argc > 2 ? std::atoi(argv[2]) : 100;

    char home_tmpl[] = "/tmp/qbench-XXXXXX";
    // HOME has to point at the new directory before the application starts, so that start-up and
    // the daemon it launches work there.
    const fs::path home = ::mkdtemp(home_tmpl);
    ::setenv("HOME", home.c_str(), 1);
    StartupOptions options;
    options.exe_dir = own_exe_dir().value_or(fs::path());
    // Declared before the dispatcher and the app, hence destroyed after them: the executor
    // outlives the objects that use it.
    Runtime commands(2);
    Dispatcher dispatcher(commands.executor());
    App app(dispatcher);
    auto started = app.start_blocking({}, options);
    if (!started) {
        std::cerr << "start-up failed: " << started.error().message() << "\n";
        return 1;
    }
    auto state = app.state();
    auto page = std::make_shared<BenchPage>();

    // Runs one command on the command threads and blocks until its outcome is there, which keeps
    // the captured references valid. A failed command throws with its name in the message. Results
    // held as JSON text and as JSON values both come back as a JSON value.
    auto invoke = [&](std::string name, nlohmann::json args) {
        auto f = boost::asio::co_spawn(
            commands.executor(),
            [&, name, args]() -> boost::asio::awaitable<std::optional<CommandOutcome>> {
                co_return co_await dispatcher.invoke(name, args, page);
            },
            boost::asio::use_future);
        auto r = f.get().value();
        if (!r) throw std::runtime_error(name + ": " + r.error().message());
        return is_json_text(r.value()) ? nlohmann::json(result_value(r.value())) : r.value();
    };

    const auto id_text = invoke("session_create", nlohmann::json::object())["id"].get<std::string>();
    const Uuid id = Uuid::parse(id_text).value();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the shell print its prompt
    // Attaching after the pause and with no history keeps the prompt out of the message count that
    // the first keystroke starts from.
    invoke("session_attach", {{"sessionId", id_text}, {"historyBytes", 0}, {"onOutput", "bench"}});
    // Setting this variable, even to an empty value, takes the session out of the orchestrator, so
    // the run can be compared with one where it stays registered.
    if (std::getenv("BENCH_NO_ORCH")) state->orchestrator->unregister(id);

    // Keystrokes through the core: command in, echo out at the sink.
    std::vector<double> core_us;
    for (int i = 0; i < keystrokes; ++i) {
        // Read before the dispatch: taken afterwards, it could already include the echo, and the
        // wait would run to its limit.
        auto before = page->sink->messages();
        auto t0 = Clock::now();
        // The outcome is ignored, because the clock stops when the echo reaches the sink and not
        // when the command completes.
        dispatcher.dispatch({"session_write", nlohmann::json{{"sessionId", id_text}, {"data", {std::uint8_t(key(i)[0])}}},
                             page},
                            [](CommandOutcome) {});
        if (!page->sink->wait_beyond(before)) {
            std::cerr << "no echo\n";
            return 1;
        }
        core_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // The same pause as in direct_keystrokes, so both runs type at a similar pace.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto direct_us = direct_keystrokes(default_socket_path(), id, keystrokes);

    auto core = percentiles(core_us), direct = percentiles(direct_us);
    // The added cost is the difference between the two percentiles, not a percentile of per-key
    // differences, so it can come out negative.
    fmt::print("keystroke echo, {} keys: core p50 {:.1f} us p99 {:.1f} us; direct socket p50 {:.1f} us p99 {:.1f} us; "
               "core adds p50 {:.1f} us p99 {:.1f} us\n",
               keystrokes, core.p50, core.p99, direct.p50, direct.p99, core.p50 - direct.p50, core.p99 - direct.p99);

    // Output: the session prints output_mb MiB of text to the sink; every
    // byte must arrive (the command line's own echo holds one more mark).
    const auto marks_before = page->sink->marks();
    const auto bytes_before = page->sink->bytes();
    const long long flood = static_cast<long long>(output_mb) * 1024 * 1024;
    // The leading \x15 is Ctrl-U, which clears what the keystrokes left on the line; an odd count
    // leaves an "a". The sum is written out so that the echoed command does not contain "DONE-2":
    // only the shell's own output does, once the flood is through.
    const std::string cmd = fmt::format("\x15head -c {} /dev/zero | tr '\\0' {}; echo; echo DONE-$((1+1))\n", flood,
                                        BenchSink::kMark);
    auto t0 = Clock::now();
    invoke("session_write", {{"sessionId", id_text}, {"data", std::vector<std::uint8_t>(cmd.begin(), cmd.end())}});
    if (!page->sink->wait_done(std::chrono::seconds(600))) {
        std::cerr << "output did not finish\n";
        return 1;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // For 1 MiB the sink should count 1048577 marks, and taking off the echoed one leaves the
    // 1048576 of the flood.
    const auto reached = static_cast<long long>(page->sink->marks() - marks_before) - 1;
    // Counts all the bytes that arrived, including the echoed command and the end marker, so it is
    // slightly more than the flood itself.
    double mb = static_cast<double>(page->sink->bytes() - bytes_before) / (1024.0 * 1024.0);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    fmt::print("output: {} of {} flood bytes reached the sink ({}) in {:.2f} s = {:.1f} MiB/s; peak RSS {:.1f} MiB\n",
               reached, flood, reached == flood ? "complete" : "INCOMPLETE", secs, mb / secs,
               static_cast<double>(usage.ru_maxrss) / 1024.0);
    if (reached != flood) return 1;

    app.stop();
    // The search goes by the socket path under the temporary HOME, so a daemon serving another
    // socket is left running. It comes before the directory is removed, while the daemon may still
    // be using it.
    for (pid_t pid : find_daemon_pids(default_socket_path())) ::kill(pid, SIGKILL);
    state.reset();
    std::error_code ec;
    // With an error_code the removal does not throw, so leftovers do not turn a finished run into
    // a failure.
    fs::remove_all(home, ec);
    return 0;
}
