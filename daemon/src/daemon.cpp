#include "daemon.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <quorl/async/bounded_queue.hpp>
#include <quorl/protocol/frame.hpp>
#include <quorl/protocol/msgpack.hpp>
#include <quorl/base/system.hpp>
#include <quorl/base/text.hpp>
#include <quorl/base/version.hpp>
#include <quorl/protocol/paths.hpp>

#include "logging.hpp"
#include "replay_filter.hpp"

namespace quorl::daemon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::system::error_code;
using protocol::Event;
using protocol::Frame;
using protocol::FrameKind;
using protocol::QuorlError;
using protocol::Request;
using protocol::Response;
using Socket = asio::local::stream_protocol::socket;

namespace {

// A connection holds at most this much of encoded frames waiting for its
// socket (plus one frame).
constexpr std::size_t kQueueBytes = 1 << 20;
// Adjacent output of a session goes out as one Output event up to this much.
constexpr std::size_t kOutputBatchBytes = 256 * 1024;
constexpr auto kAuthTimeout = 5s;
// Output bytes travel as MessagePack integers (up to two bytes each); this
// keeps any Output event or HistoryChunk frame under the 16 MiB bound.
constexpr std::size_t kMaxDataPerFrame = 8'388'000;

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;  // the length is no secret: always 64
    ensure_sodium();
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void> prepare_socket_dir(const fs::path& socket_path) {
    const fs::path dir = socket_path.parent_path();
    if (dir.empty()) return errno_error(ENOENT);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno_error(errno);
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Error(ec.message());
        if (::chmod(dir.c_str(), 0700) != 0) return errno_error(errno);
        return {};
    }
    const std::string shown = dir.string();
    if (S_ISLNK(st.st_mode)) return Error("Socket directory " + shown + " is a symbolic link");
    if (!S_ISDIR(st.st_mode)) return errno_error(ENOTDIR);
    if (st.st_uid != ::geteuid()) return Error("Socket directory " + shown + " is not owned by this user");
    if (st.st_mode & (S_ISVTX | S_IWOTH))
        return Error("Socket directory " + shown + " is shared (sticky or world-writable)");
    if ((st.st_mode & 07777) == 0700) return {};
    if (auto home = user_home(); home && same_file(dir, *home))
        return Error("Socket directory " + shown + " is the home directory and not private (mode 0700)");
    if (::chmod(dir.c_str(), 0700) != 0) return errno_error(errno);
    return {};
}

Result<void> clear_stale_socket(const fs::path& socket_path) {
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) != 0) return {};
    const std::string shown = socket_path.string();
    if (!S_ISSOCK(st.st_mode))
        return Error(shown + " exists and is not a socket").context("Failed to bind: " + shown);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (shown.size() >= sizeof addr.sun_path) return Error("socket path too long").context("Failed to bind: " + shown);
    std::memcpy(addr.sun_path, shown.c_str(), shown.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno_error(errno);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    ::close(fd);
    if (rc == 0 || err == EAGAIN) return Error("Daemon already running on " + shown);
    if (err != ECONNREFUSED && err != ENOENT) return errno_error(err).context("Failed to bind: " + shown);
    ::unlink(socket_path.c_str());  // a failure shows up at bind
    return {};
}

Result<void> write_token_file(const fs::path& path, const Secret& token) {
    const std::string failed = "Failed to write token: " + path.string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno_error(errno).context(failed);
    // An old file may carry wider permissions: narrow them before the token lands.
    if (::fchmod(fd, 0600) != 0) {
        int err = errno;
        ::close(fd);
        return errno_error(err);
    }
    const std::string& text = token.reveal();
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int err = w < 0 ? errno : EIO;
            ::close(fd);
            return errno_error(err).context(failed);
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return errno_error(errno).context(failed);
    return {};
}

// ------------------------------------------------------------------ connection

namespace {

struct FrameWeight {
    std::size_t operator()(const Bytes& b) const noexcept { return b.size(); }
};
using FrameQueue = async::BoundedQueue<Bytes, FrameWeight>;

// What the handler, the writer and the forwarders of one connection share.
// All three run on the connection's strand.
struct Outgoing {
    explicit Outgoing(Socket s) : socket(std::move(s)), queue(socket.get_executor(), kQueueBytes),
                                  writer_done(socket.get_executor(), 1) {}
    Socket socket;
    FrameQueue queue;  // closing it asks the writer to stop after what is queued
    asio::experimental::channel<void(error_code)> writer_done;
    bool cut_off = false;
    bool writer_idle = false;  // the writer waits on an empty queue

    // Queues a frame, or, when nothing is ahead of it, writes it at once on
    // this strand (one hand-off less for every echo); false once closed.
    asio::awaitable<bool> send(Bytes frame) {
        if (writer_idle && queue.bytes() == 0) {
            error_code ec;
            const std::size_t n = socket.write_some(asio::buffer(frame), ec);
            if (!ec && n == frame.size()) co_return true;
            // The rest, or the failure, is the writer's to find.
            if (!ec) frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(n));
        }
        co_return co_await queue.push(std::move(frame));
    }

    // Ends the connection at once: queued frames are dropped, waiting
    // senders fail, the handler's read ends.
    void drop() {
        queue.close(true);
        error_code ignored;
        socket.shutdown(Socket::shutdown_both, ignored);
        socket.cancel(ignored);
    }
};

asio::awaitable<void> connection_writer(std::shared_ptr<Outgoing> out) {
    std::vector<Bytes> frames;
    std::vector<asio::const_buffer> buffers;
    error_code ignored;
    out->socket.non_blocking(true, ignored);  // for the direct writes of send()
    for (;;) {
        frames.clear();
        out->writer_idle = true;
        const bool more = co_await out->queue.pop_all(frames);
        out->writer_idle = false;
        if (!more) break;
        buffers.clear();
        for (const auto& f : frames) buffers.emplace_back(asio::buffer(f));
        auto [wec, n] = co_await asio::async_write(out->socket, buffers, asio::as_tuple(asio::use_awaitable));
        if (wec || n == 0) break;
    }
    out->socket.shutdown(Socket::shutdown_send, ignored);
    out->queue.close(true);
    out->writer_done.try_send(error_code{});
}

Bytes event_frame(const Event& event) {
    auto frame = Frame::event(event);
    return frame ? frame->encode() : Bytes{};
}

// A descriptor closed with its owner.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~OwnedFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// One attached session of a connection; touched on the connection's strand.
// A terminal attach also holds the client's terminal, which stop() closes
// at once: nothing is written to it after a detach is answered.
struct Attachment {
    asio::cancellation_signal signal;
    bool stopped = false;  // detached before its forwarder started
    std::optional<asio::posix::stream_descriptor> terminal;
    void stop() {
        stopped = true;
        signal.emit(asio::cancellation_type::terminal);
        release_terminal();
    }
    void release_terminal() {
        if (!terminal) return;
        error_code ignored;
        terminal->close(ignored);
    }
};

// Opens the terminal a client handed over as a file of the daemon's own, so
// its flags (non-blocking) never reach the client or the shell the client
// runs in; the handed descriptor is closed either way. Anything but a
// terminal is refused.
Result<OwnedFd> open_handed_terminal(OwnedFd handed) {
    struct stat st {};
    if (!handed || ::fstat(handed.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(handed.get()))
        return Error("not a terminal");
    // Opened again, /dev/ptmx would make a new pseudo-terminal and /dev/tty
    // would be the daemon's own (it has none): neither is the client's.
    if (major(st.st_rdev) == 5 && (minor(st.st_rdev) == 0 || minor(st.st_rdev) == 2))
        return Error("not a terminal");
    const std::string path = "/proc/self/fd/" + std::to_string(handed.get());
    OwnedFd own(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!own) return errno_error(errno).context("Failed to open the terminal");
    struct stat again {};
    if (::fstat(own.get(), &again) != 0 || again.st_rdev != st.st_rdev || !::isatty(own.get()))
        return Error("the terminal changed while it was opened");
    return own;
}

// Writes all of bytes to a non-blocking terminal; false when it is gone or
// closed by a detach.
asio::awaitable<bool> write_terminal(asio::posix::stream_descriptor& terminal, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        if (!terminal.is_open()) co_return false;
        const ssize_t n = ::write(terminal.native_handle(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto [ec] = co_await terminal.async_wait(asio::posix::stream_descriptor::wait_write,
                                                    asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
        } else {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<void> session_forwarder(std::shared_ptr<Outgoing> out, Uuid id, std::unique_ptr<OutputReceiver> rx,
                                        std::shared_ptr<Attachment> keep_alive) {
    (void)keep_alive;  // the signal must outlive this frame's use of its slot
    try {
        std::vector<Chunk> batch;
        for (;;) {
            batch.clear();
            const auto status = co_await rx->recv(batch, kOutputBatchBytes);
            if (status == async::RecvStatus::CutOff) co_return;  // the connection is being dropped
            if (status == async::RecvStatus::Closed) {
                // Waits for room like output: the end always follows the output before it.
                const int code = static_cast<int>(rx->close_code());
                co_await out->send(event_frame(protocol::Event::SessionExited{id, code}));
                co_return;
            }
            if (!co_await out->send(output_frame(id, batch))) co_return;
        }
    } catch (const boost::system::system_error&) {
        // aborted by a detach, a new attach or the end of the connection
    }
}

// A terminal attach's output: the history, then the session's output, written
// straight to the client's terminal. At the session's end the terminal is
// closed before SessionExited goes out, so the client's own last words come
// after every byte of the session's.
asio::awaitable<void> terminal_output(std::shared_ptr<Outgoing> out, Uuid id, std::unique_ptr<OutputReceiver> rx,
                                      Bytes history, std::shared_ptr<Attachment> at) {
    try {
        auto& terminal = *at->terminal;
        if (!history.empty()) {
            // Queries in the history would be answered by the terminal into the session as if typed.
            cli::ReplayFilter filter;
            Bytes shown;
            filter.feed(history, shown);
            filter.finish(shown);
            history = Bytes();
            if (!co_await write_terminal(terminal, shown)) {
                if (!at->stopped) out->drop();  // the terminal is gone: so is the client
                co_return;
            }
        }
        std::vector<Chunk> batch;
        for (;;) {
            batch.clear();
            const auto status = co_await rx->recv(batch, kOutputBatchBytes);
            if (at->stopped || status == async::RecvStatus::CutOff) co_return;
            if (status == async::RecvStatus::Closed) {
                at->release_terminal();
                co_await out->send(event_frame(protocol::Event::SessionExited{id, static_cast<int>(rx->close_code())}));
                co_return;
            }
            for (const auto& chunk : batch) {
                if (!co_await write_terminal(terminal, *chunk)) {
                    if (!at->stopped) out->drop();
                    co_return;
                }
            }
        }
    } catch (const boost::system::system_error&) {
        // aborted by a detach or the end of the connection
    }
}

// A terminal attach's keys: read from the client's terminal and written to
// the session until the detach key, which closes the terminal and says so.
asio::awaitable<void> terminal_input(std::shared_ptr<Outgoing> out, std::shared_ptr<SessionManager> sessions, Uuid id,
                                     std::shared_ptr<Attachment> at) {
    std::vector<std::uint8_t> buffer(8192);
    TerminalReader reader(*at->terminal, SIZE_MAX);
    for (;;) {
        if (at->stopped || !at->terminal->is_open()) co_return;
        auto [ec, n] = co_await reader.read_some(buffer);
        if (at->stopped || ec == asio::error::operation_aborted) co_return;
        if (ec || n == 0) {
            // Hung up: the client goes with its terminal.
            out->drop();
            co_return;
        }
        const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(n);
        const auto key = std::find(buffer.begin(), end, protocol::kDetachKey);
        // A full input queue loses the keys, as for SessionWrite.
        if (key != buffer.begin()) (void)co_await sessions->write(id, Bytes(buffer.begin(), key));
        if (at->stopped) co_return;
        if (key != end) {
            at->stop();
            co_await out->send(event_frame(protocol::Event::SessionDetached{id}));
            co_return;
        }
    }
}

// A rejected frame body: too large to hold right now.
struct BodyTooLarge {};

class Connection {
public:
    Connection(Socket socket, std::chrono::steady_clock::time_point started_at,
               std::shared_ptr<SessionManager> sessions, std::shared_ptr<const Secret> token,
               std::shared_ptr<PreAuthGate> gate)
        : ex_(socket.get_executor()), started_at_(started_at), sessions_(std::move(sessions)),
          token_(std::move(token)), gate_(std::move(gate)), out_(std::make_shared<Outgoing>(std::move(socket))) {}

    asio::awaitable<Result<void>> serve() {
        auto auth = co_await authenticate();
        if (!auth) co_return auth;

        asio::co_spawn(ex_, connection_writer(out_), asio::detached);
        for (;;) {
            auto frame = co_await read_frame(protocol::kMaxFrameLength);
            if (!frame) {
                abandon();
                if (out_->cut_off) co_return Result<void>{};
                co_return std::move(frame).error();
            }
            if (!*frame) break;  // end of stream between frames
            const Frame& f = **frame;
            if (f.kind != FrameKind::Request) continue;
            Response response = co_await dispatch(f);
            auto encoded = Frame::response(f.id, response);
            if (!encoded) {
                abandon();
                co_return encoded.error().to_error();
            }
            Bytes bytes = encoded->encode();
            // Never a frame the peer must refuse: say so in one that fits.
            if (bytes.size() - protocol::kFrameLengthSize > protocol::kMaxFrameLength)
                bytes = Frame::response(f.id, QuorlError::internal(fmt::format(
                                                   "Reply of {} bytes does not fit in one frame", bytes.size())))
                            ->encode();
            if (!co_await out_->send(std::move(bytes))) break;  // the writer has stopped
        }
        close_attachments();
        out_->queue.close();
        co_await out_->writer_done.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return Result<void>{};
    }

private:
    // Reads one frame. nullopt: the peer closed between frames. Small frames
    // come out of one read-ahead buffer, several per read when they queue up.
    asio::awaitable<Result<std::optional<Frame>>> read_frame(std::uint32_t max_length) {
        while (rend_ - rbeg_ < protocol::kFrameLengthSize) {
            if (rbeg_ > 0) {
                std::memmove(rbuf_.data(), rbuf_.data() + rbeg_, rend_ - rbeg_);
                rend_ -= rbeg_;
                rbeg_ = 0;
            }
            auto [ec, n] = co_await receive_some(std::span(rbuf_.data() + rend_, rbuf_.size() - rend_));
            if (ec) co_return Error(ec.message());
            if (n == 0 && rend_ == rbeg_) co_return std::optional<Frame>{};
            if (n == 0) co_return Error("early eof");
            rend_ += n;
        }
        const auto length = protocol::read_frame_length(
            std::span<const std::uint8_t, protocol::kFrameLengthSize>(rbuf_.data() + rbeg_, protocol::kFrameLengthSize));
        rbeg_ += protocol::kFrameLengthSize;
        co_return co_await read_body(length, max_length);
    }

    // One read of what the peer sent; 0 at its end. A descriptor that comes
    // with the bytes (SCM_RIGHTS) is kept for the SessionAttachTerminal it
    // belongs to; one is kept at a time, any other is closed at once.
    asio::awaitable<std::tuple<error_code, std::size_t>> receive_some(std::span<std::uint8_t> into) {
        const int fd = out_->socket.native_handle();
        for (;;) {
            iovec iov{into.data(), into.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n >= 0) {
                for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
                    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (std::size_t i = 0; i < count; ++i) {
                        int passed;
                        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                        passed_fd_ = OwnedFd(passed);
                    }
                }
                co_return std::tuple{error_code{}, static_cast<std::size_t>(n)};
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                co_return std::tuple{error_code(errno, boost::system::system_category()), std::size_t{0}};
            auto [ec] = co_await out_->socket.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (ec) co_return std::tuple{ec, std::size_t{0}};
        }
    }

    asio::awaitable<Result<std::optional<Frame>>> read_body(std::uint32_t length, std::uint32_t max_length) {
        if (!protocol::frame_length_ok(length, max_length)) {
            if (max_length == protocol::kMaxAuthFrameLength && length > max_length)
                co_return Error("Auth frame too large");
            if (max_length == protocol::kMaxFrameLength)
                co_return Error(fmt::format("Invalid frame length: {}", length));
        }
        // The body grows as its bytes arrive, so an announced length costs
        // nothing until it is sent; memory running out ends this connection only.
        Bytes body;
        try {
            const std::size_t buffered = std::min<std::size_t>(length, rend_ - rbeg_);
            body.assign(rbuf_.begin() + static_cast<std::ptrdiff_t>(rbeg_),
                        rbuf_.begin() + static_cast<std::ptrdiff_t>(rbeg_ + buffered));
            rbeg_ += buffered;
            std::size_t have = buffered;
            while (have < length) {
                const std::size_t step = std::min<std::size_t>(length - have, std::max<std::size_t>(have, 64 * 1024));
                body.resize(have + step);
                auto [ec, n] = co_await asio::async_read(out_->socket, asio::buffer(body.data() + have, step),
                                                         asio::as_tuple(asio::use_awaitable));
                if (ec == asio::error::eof) co_return Error("early eof");
                if (ec) co_return Error(ec.message());
                have += n;
            }
        } catch (const std::bad_alloc&) {
            static LogLimiter limiter;
            log_limited(limiter, daemon_log(), spdlog::level::warn,
                        "Closing a connection: no memory for a frame of {} bytes", length);
            co_return Error(fmt::format("No memory for a frame of {} bytes", length));
        }
        auto frame = Frame::decode(body);
        if (!frame) co_return frame.error().to_error();
        co_return std::optional<Frame>(std::move(frame).value());
    }

    asio::awaitable<Result<void>> write_direct(std::uint32_t id, Response response) {
        auto frame = Frame::response(id, response);
        if (!frame) co_return Error("Frame encode: " + frame.error().display());
        auto bytes = frame->encode();
        auto [ec, n] = co_await asio::async_write(out_->socket, asio::buffer(bytes),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ec.message());
        co_return Result<void>{};
    }

    // The first frame whole: its length, then its body.
    asio::awaitable<Result<std::optional<Frame>>> read_auth_frame() {
        std::array<std::uint8_t, 4> header{};
        auto [ec, n] = co_await asio::async_read(out_->socket, asio::buffer(header),
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return Error("early eof");
        if (ec) co_return Error(ec.message());
        co_return co_await read_body(protocol::read_frame_length(header), protocol::kMaxAuthFrameLength);
    }

    asio::awaitable<Result<void>> authenticate() {
        using namespace asio::experimental::awaitable_operators;
        // Until it has authenticated, this connection may be closed to make
        // room for a newer one.
        std::weak_ptr<Outgoing> weak = out_;
        const std::uint64_t ticket = gate_->enter([weak, ex = ex_] {
            asio::post(ex, [weak] {
                if (auto out = weak.lock()) out->drop();
            });
        });
        struct Leave {
            PreAuthGate& gate;
            std::uint64_t ticket;
            bool left = false;
            bool leave() {
                left = true;
                return gate.leave(ticket);
            }
            ~Leave() {
                if (!left) gate.leave(ticket);
            }
        } waiting{*gate_, ticket};

        // The deadline covers the whole first frame, so a peer that sends
        // part of one and stops is closed like one that sends nothing.
        asio::steady_timer timer(ex_);
        timer.expires_after(kAuthTimeout);
        auto reading = read_auth_frame();
        auto deadline = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto first = co_await (std::move(reading) || std::move(deadline));
        if (!waiting.leave()) co_return Error("Closed to make room: too many connections waiting to authenticate");
        if (first.index() == 1) co_return Error("Auth timeout");
        auto frame = std::move(std::get<0>(first));
        if (!frame) co_return std::move(frame).error();
        if (!*frame) co_return Error("early eof");
        const Frame& f = **frame;
        auto request = protocol::decode_request(f.payload);
        if (!request) co_return Error("Invalid auth frame");
        if (auto* auth = request->get_if<Request::Auth>()) {
            if (tokens_equal(auth->token.reveal(), token_->reveal())) {
                auto sent = co_await write_direct(f.id, Response::AuthOk{});
                co_return sent;
            }
            co_await write_direct(f.id, QuorlError::permission_denied("Authentication failed"));
            co_return Error("Client sent wrong auth token");
        }
        co_await write_direct(f.id, QuorlError::permission_denied("Authentication required"));
        co_return Error("Client did not authenticate");
    }

    void detach(const Uuid& id) {
        auto it = attachments_.find(id);
        if (it == attachments_.end()) return;
        it->second->stop();
        attachments_.erase(it);
    }

    // Ends the connection after an error: nothing more is sent.
    void abandon() {
        close_attachments();
        out_->drop();
    }

    void close_attachments() {
        for (auto& [id, attachment] : attachments_) attachment->stop();
        attachments_.clear();
    }

    std::uint64_t uptime() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_at_)
                .count());
    }

    // Runs on the connection's strand when one of its receivers held up a
    // session for the stall limit: the client gets nothing more and
    // re-attaches with history when it comes back.
    static void cut_off(const std::weak_ptr<Outgoing>& weak, const Uuid& id) {
        auto out = weak.lock();
        if (!out || out->cut_off) return;
        out->cut_off = true;
        static LogLimiter limiter;
        log_limited(limiter, daemon_log(), spdlog::level::warn,
                    "Closing a connection that took no output of session {} for too long", id.to_string());
        out->drop();
    }

    asio::awaitable<Response> attach(const Request::SessionAttach& req) {
        detach(req.session_id);
        std::weak_ptr<Outgoing> weak = out_;
        std::function<void()> on_cut_off = [weak, id = req.session_id] { cut_off(weak, id); };
        auto attached = co_await sessions_->attach_output(req.session_id, req.history_bytes, ex_, on_cut_off);
        if (!attached) co_return QuorlError::session_not_found(req.session_id.to_string());
        auto rx = std::move(attached->rx);
        if (!attached->history.empty()) {
            // A long replay goes out as several events, each frame within bounds.
            const Bytes& h = attached->history;
            for (std::size_t at = 0; at < h.size(); at += kMaxDataPerFrame) {
                const std::size_t end = std::min(h.size(), at + kMaxDataPerFrame);
                Bytes frame = event_frame(protocol::Event::Output{
                    req.session_id, Bytes(h.begin() + static_cast<std::ptrdiff_t>(at),
                                          h.begin() + static_cast<std::ptrdiff_t>(end))});
                if (frame.empty()) break;
                if (!co_await out_->send(std::move(frame))) break;
            }
        }
        auto attachment = std::make_shared<Attachment>();
        // Started after this handler step, so SessionAttached is queued before
        // any live output of the session.
        asio::post(ex_, [ex = ex_, out = out_, id = req.session_id, rx = std::move(rx),
                         attachment]() mutable {
            if (attachment->stopped) return;
            asio::co_spawn(ex, session_forwarder(out, id, std::move(rx), attachment),
                           asio::bind_cancellation_slot(attachment->signal.slot(), asio::detached));
        });
        attachments_[req.session_id] = std::move(attachment);
        co_return Response::SessionAttached{req.session_id};
    }

    // The client's terminal takes the session's output and gives its keys;
    // what the client does meanwhile is follow the window size and wait.
    asio::awaitable<Response> attach_terminal(const Request::SessionAttachTerminal& req) {
        OwnedFd handed = std::move(passed_fd_);
        if (!handed) co_return QuorlError::internal("No terminal came with the attach request");
        auto terminal = open_handed_terminal(std::move(handed));
        if (!terminal) co_return QuorlError::internal("Cannot attach the terminal: " + terminal.error().message());
        detach(req.session_id);
        std::weak_ptr<Outgoing> weak = out_;
        std::function<void()> on_cut_off = [weak, id = req.session_id] { cut_off(weak, id); };
        auto attached = co_await sessions_->attach_output(req.session_id, req.history_bytes, ex_, on_cut_off);
        if (!attached) co_return not_found(req.session_id);
        auto attachment = std::make_shared<Attachment>();
        try {
            attachment->terminal.emplace(ex_, terminal->get());
            terminal->release();
        } catch (const boost::system::system_error& e) {
            co_return QuorlError::internal(std::string("Cannot attach the terminal: ") + e.what());
        }
        asio::post(ex_, [ex = ex_, out = out_, sessions = sessions_, id = req.session_id,
                         rx = std::move(attached->rx), history = std::move(attached->history),
                         attachment]() mutable {
            if (attachment->stopped) return;
            asio::co_spawn(ex, terminal_output(out, id, std::move(rx), std::move(history), attachment),
                           asio::bind_cancellation_slot(attachment->signal.slot(), asio::detached));
            asio::co_spawn(ex, terminal_input(out, std::move(sessions), id, attachment), asio::detached);
        });
        attachments_[req.session_id] = std::move(attachment);
        co_return Response::SessionAttached{req.session_id};
    }

    static Response not_found(const Uuid& id) { return QuorlError::session_not_found(id.to_string()); }

    // One handler per request; the visit below fails to compile when a
    // request has none.
    asio::awaitable<Response> handle(Request::SessionCreate& r) {
        if (r.params.name)
            if (auto refused = check_session_name(*r.params.name)) co_return QuorlError::internal(*refused);
        auto info = co_await sessions_->create(std::move(r.params));
        if (!info) co_return QuorlError::pty_spawn_failed(info.error().message());
        co_return Response::SessionCreated{std::move(info).value()};
    }
    asio::awaitable<Response> handle(Request::SessionList&) { co_return Response::SessionList{sessions_->list()}; }
    asio::awaitable<Response> handle(Request::SessionAttach& r) { co_return co_await attach(r); }
    asio::awaitable<Response> handle(Request::SessionAttachTerminal& r) { co_return co_await attach_terminal(r); }
    asio::awaitable<Response> handle(Request::SessionDetach& r) {
        detach(r.session_id);
        co_return Response::SessionDetached{};
    }
    asio::awaitable<Response> handle(Request::SessionWrite& r) {
        const std::uint64_t n = r.data.size();
        auto done = co_await sessions_->write(r.session_id, std::move(r.data));
        if (!done) co_return not_found(r.session_id);
        co_return Response::Written{n};
    }
    asio::awaitable<Response> handle(Request::SessionResize& r) {
        auto done = co_await sessions_->resize(r.session_id, r.cols, r.rows);
        if (!done) {
            // A session whose shell has ended is listed still: say that, not "not found".
            auto s = sessions_->get(r.session_id);
            if (s && s->info_copy().status == protocol::SessionStatus::Exited)
                co_return QuorlError::session_exited(r.session_id.to_string());
            co_return not_found(r.session_id);
        }
        co_return Response::Resized{};
    }
    asio::awaitable<Response> handle(Request::SessionKill& r) {
        auto done = co_await sessions_->kill(r.session_id);
        if (!done) co_return not_found(r.session_id);
        co_return Response::SessionKilled{};
    }
    asio::awaitable<Response> handle(Request::SessionRename& r) {
        if (auto refused = check_session_name(r.name)) co_return QuorlError::internal(*refused);
        if (!sessions_->rename(r.session_id, r.name)) co_return not_found(r.session_id);
        co_return Response::SessionRenamed{};
    }
    asio::awaitable<Response> handle(Request::SessionHistory& r) {
        if (!sessions_->get(r.session_id)) co_return not_found(r.session_id);
        auto range = co_await sessions_->read_range(r.session_id, r.offset, r.length);
        if (!range) {
            if (!sessions_->get(r.session_id)) co_return not_found(r.session_id);
            co_return QuorlError::internal(range.error().message());
        }
        Bytes data = std::move(range->first);
        if (data.size() > kMaxDataPerFrame) data.resize(kMaxDataPerFrame);
        co_return Response::HistoryChunk{std::move(data), r.offset, range->second};
    }
    asio::awaitable<Response> handle(Request::Ping&) { co_return Response::Pong{uptime(), sessions_->count()}; }
    asio::awaitable<Response> handle(Request::DaemonStatus&) {
        co_return Response::DaemonStatus{std::string(kVersion), uptime(), sessions_->count(),
                                         static_cast<std::uint32_t>(::getpid())};
    }
    // A later Auth is not judged again.
    asio::awaitable<Response> handle(Request::Auth&) { co_return Response::AuthOk{}; }

    asio::awaitable<Response> dispatch(const Frame& frame) {
        auto decoded = protocol::decode_request(frame.payload);
        if (!decoded) co_return QuorlError::internal("Decode error: " + decoded.error().message());
        auto pending = std::visit([this](auto& r) { return handle(r); }, decoded->value);
        co_return co_await std::move(pending);
    }

    asio::any_io_executor ex_;
    std::chrono::steady_clock::time_point started_at_;
    std::shared_ptr<SessionManager> sessions_;
    std::shared_ptr<const Secret> token_;
    std::shared_ptr<PreAuthGate> gate_;
    std::shared_ptr<Outgoing> out_;
    std::map<Uuid, std::shared_ptr<Attachment>> attachments_;
    OwnedFd passed_fd_;  // the last descriptor the peer sent, until an attach takes it
    std::array<std::uint8_t, 16 * 1024> rbuf_{};  // read ahead: bytes rbeg_ .. rend_ are unread
    std::size_t rbeg_ = 0, rend_ = 0;
};

asio::awaitable<void> connection_task(Socket socket, std::chrono::steady_clock::time_point started_at,
                                      std::shared_ptr<SessionManager> sessions,
                                      std::shared_ptr<const Secret> token, std::shared_ptr<PreAuthGate> gate) {
    try {
        auto result = co_await handle_connection(std::move(socket), started_at, std::move(sessions),
                                                 std::move(token), std::move(gate));
        if (!result) daemon_log().debug("Connection ended: {}", result.error().message());
    } catch (const std::exception& e) {
        // Whatever it was ends this connection only, and is said once.
        static LogLimiter limiter;
        log_limited(limiter, daemon_log(), spdlog::level::err, "Connection failed: {}", e.what());
    }
}

}  // namespace

Bytes output_frame(const Uuid& id, std::span<const Chunk> chunks) {
    std::size_t total = 0;
    for (const auto& c : chunks) total += c->size();
    Bytes out;
    out.reserve(protocol::kFrameHeaderSize + 32 + 2 * total);
    out.resize(protocol::kFrameHeaderSize);
    protocol::msgpack::Writer w(out);
    w.array_header(3);
    w.str("Output");
    w.bin(id.bytes());
    w.array_header(static_cast<std::uint32_t>(total));
    // Bytes as MessagePack integers: 00-7f as they are, the rest as cc XX.
    const std::size_t start = out.size();
    out.resize(start + 2 * total);
    std::uint8_t* p = out.data() + start;
    for (const auto& c : chunks) {
        const std::uint8_t* in = c->data();
        const std::uint8_t* const end = in + c->size();
        while (in < end) {
            // Text is mostly below 0x80: eight such bytes are copied as they are.
            std::uint64_t word;
            if (end - in >= 8 && (std::memcpy(&word, in, 8), (word & 0x8080808080808080ull) == 0)) {
                std::memcpy(p, in, 8);
                p += 8;
                in += 8;
                continue;
            }
            const std::uint8_t b = *in++;
            const unsigned high = b >> 7;
            p[0] = high ? std::uint8_t{0xcc} : b;
            p[1] = b;
            p += 1 + high;
        }
    }
    out.resize(static_cast<std::size_t>(p - out.data()));
    const auto length = static_cast<std::uint32_t>(out.size() - protocol::kFrameLengthSize);
    out[0] = static_cast<std::uint8_t>(length >> 24);
    out[1] = static_cast<std::uint8_t>(length >> 16);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    out[4] = static_cast<std::uint8_t>(FrameKind::Event);
    return out;  // id 0
}

asio::awaitable<Result<void>> handle_connection(Socket socket, std::chrono::steady_clock::time_point started_at,
                                                std::shared_ptr<SessionManager> sessions,
                                                std::shared_ptr<const Secret> token,
                                                std::shared_ptr<PreAuthGate> gate) {
    Connection connection(std::move(socket), started_at, std::move(sessions), std::move(token), std::move(gate));
    co_return co_await connection.serve();
}

// ------------------------------------------------------------------ daemon

std::size_t pre_auth_bound(std::uint64_t descriptor_limit) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptor_limit / 4, 4, 512));
}

std::uint64_t PreAuthGate::enter(std::function<void()> close) {
    std::function<void()> oldest;
    std::uint64_t ticket;
    std::size_t waiting;
    {
        std::lock_guard lock(mutex_);
        ticket = next_++;
        waiting_.emplace(ticket, std::move(close));
        waiting = waiting_.size();
        if (waiting > bound_) {
            auto it = waiting_.begin();
            oldest = std::move(it->second);
            waiting_.erase(it);
        }
    }
    if (oldest) {
        static LogLimiter limiter;
        log_limited(limiter, daemon_log(), spdlog::level::warn,
                    "Closing the oldest of {} connections waiting to authenticate", waiting);
        oldest();
    }
    return ticket;
}

bool PreAuthGate::leave(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    return waiting_.erase(ticket) == 1;
}

Daemon::Daemon(asio::io_context& io, fs::path socket_path, fs::path data_dir, SessionLimits limits)
    : io_(io), socket_path_(std::move(socket_path)), started_at_(std::chrono::steady_clock::now()),
      sessions_(std::make_shared<SessionManager>(io, std::move(data_dir), limits)) {}

std::chrono::steady_clock::duration stall_limit_from(const char* env_value) {
    if (env_value && *env_value) {
        char* end = nullptr;
        errno = 0;
        const long long ms = std::strtoll(env_value, &end, 10);
        if (errno == 0 && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
    }
    return 30s;
}

namespace {

// Hands freed memory back to the system once a burst of traffic is over, so
// an idle daemon shrinks back to about where it started.
asio::awaitable<void> memory_trimmer(asio::any_io_executor blocking) {
    constexpr std::uint64_t kBurst = 8u << 20;  // traffic since the last trim worth trimming for
    constexpr std::uint64_t kQuiet = 256u << 10;  // traffic in one tick that still counts as quiet
    asio::steady_timer tick(co_await asio::this_coro::executor);
    std::uint64_t trimmed_at = traffic_bytes(), last = trimmed_at;
    for (;;) {
        tick.expires_after(1s);
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        const std::uint64_t now = traffic_bytes();
        if (now - trimmed_at >= kBurst && now - last <= kQuiet) {
            trimmed_at = now;
            asio::post(blocking, [] { ::malloc_trim(0); });
        }
        last = now;
    }
}

}  // namespace

Result<void> Daemon::generate_token() {
    std::array<std::uint8_t, 32> raw{};
    random_bytes(raw);
    token_ = Secret(hex_lower(raw));
    sodium_memzero(raw.data(), raw.size());
    const fs::path path = token_path_for(socket_path_);
    if (auto r = write_token_file(path, token_); !r) return r;
    daemon_log().info("Auth token written to {}", path.string());
    return {};
}

asio::awaitable<Result<void>> Daemon::run() {
    if (auto r = prepare_socket_dir(socket_path_); !r) co_return r;
    if (auto r = clear_stale_socket(socket_path_); !r) co_return r;
    if (auto r = generate_token(); !r) co_return r;

    const std::string shown = socket_path_.string();
    asio::local::stream_protocol::acceptor acceptor(io_);
    error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(shown), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return Error(ec.message()).context("Failed to bind: " + shown);
    if (::chmod(socket_path_.c_str(), 0600) != 0) {
        int err = errno;
        acceptor.close(ec);
        co_return errno_error(err);
    }
    daemon_log().info("Daemon listening on {}", shown);
    auto token = std::make_shared<const Secret>(token_);
    struct rlimit nofile {};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    auto gate = std::make_shared<PreAuthGate>(pre_auth_bound(nofile.rlim_cur));

    asio::co_spawn(io_, memory_trimmer(sessions_->blocking_executor()), asio::detached);

    asio::steady_timer backoff(io_);
    LogLimiter accept_errors;
    for (;;) {
        auto [aec, socket] = co_await acceptor.async_accept(asio::make_strand(io_),
                                                            asio::as_tuple(asio::use_awaitable));
        if (aec) {
            log_limited(accept_errors, daemon_log(), spdlog::level::err, "Accept error: {}", aec.message());
            // Without a pause, running out of descriptors would spin the loop.
            backoff.expires_after(100ms);
            co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto ex = socket.get_executor();
        asio::co_spawn(ex, connection_task(std::move(socket), started_at_, sessions_, token, gate), asio::detached);
    }
}

int run_daemon(const fs::path& socket_path, const fs::path& data_dir) {
    ::signal(SIGPIPE, SIG_IGN);
    // A file-size limit must fail the transcript write, not end the daemon.
    ::signal(SIGXFSZ, SIG_IGN);
    main_log().info("Quorl session daemon v{}", kVersion);
    if (auto raised = raise_descriptor_limit(); !raised)
        main_log().warn("Could not raise the descriptor limit: {}", raised.error().message());
    SessionLimits limits;
    limits.stall_limit = stall_limit_from(std::getenv("QUORL_DAEMON_STALL_MS"));

    // Hint 1: a handler posted from an I/O thread (a PTY read waking its
    // forwarder, a reply waking the writer) runs next on that same thread
    // instead of waking another one, which is most of a keystroke's echo
    // time on a busy machine. The other threads still take new I/O events.
    asio::io_context io(1);
    Daemon daemon(io, socket_path, data_dir, limits);
    int exit_code = 0;
    asio::co_spawn(io, daemon.run(), [&](std::exception_ptr e, Result<void> r) {
        std::string message;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                message = ex.what();
            }
        } else if (!r) {
            message = r.error().message();
        } else {
            return;
        }
        main_log().error("Daemon error: {}", message);
        exit_code = 1;
        io.stop();
    });
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    io.stop();
    for (auto& t : pool) t.join();
    if (exit_code != 0) std::_Exit(exit_code);  // leave no detached work running at exit
    return exit_code;
}

}  // namespace quorl::daemon
