/*
 * Talks to a local daemon over a Unix stream socket, carrying concurrent requests and a stream of
 * events on one authenticated connection. connect() runs handshake(), duplicates the descriptor so
 * that reading and writing have a socket object each, and spawns reader_loop() on a strand.
 * request() registers a slot under its frame id, writes the frame and waits on the slot;
 * reader_loop() takes the slot out by id and fills it, and passes events to the queue. The closed
 * flag and the pending map share one mutex, so a request is either refused or released when the
 * reader ends. history() bypasses all this with a connection of its own.
 */
#include "local/daemon_client.hpp"

#include <quorl/async/mutex.hpp>

#include "core/log.hpp"
#include <quorl/base/text.hpp>

#include <quorl/protocol/frame.hpp>
#include <quorl/protocol/paths.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace quorl::app {

namespace asio = boost::asio;
using namespace quorl::protocol;
using boost::system::error_code;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr const char* kConnectionLost = "Daemon connection lost";

// A one-shot reply slot: the reader delivers, the requester waits.
struct ReplySlot {
    // Capacity 1 lets deliver() succeed before the requester has begun to wait: try_send stores
    // the reply and the later receive picks it up. With no buffer, a reply that beat the wait
    // would be lost. The channel is the concurrent kind because the reader's strand and the
    // requester's executor may run on different threads.
    explicit ReplySlot(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
    asio::experimental::concurrent_channel<void(error_code, std::optional<Response>)> channel;
    void deliver(Response r) { channel.try_send(error_code{}, std::optional<Response>(std::move(r))); }
    // Closing the channel makes the waiting receive complete with an error, which request()
    // reports as a lost connection.
    void drop() { channel.close(); }
};

}  // namespace

// Shared by the client and the reader coroutine. The reader holds this and not the DaemonClient,
// so the client's destructor can run while the reader is still suspended, and the sockets outlive
// both uses.
struct DaemonClient::Impl {
    Impl(asio::any_io_executor ex, std::filesystem::path path, Socket read, Socket write)
        : socket_path(std::move(path)),
          strand(asio::make_strand(ex)),
          read_sock(std::move(read)),
          write_sock(std::move(write)) {}

    const std::filesystem::path socket_path;

    asio::strand<asio::any_io_executor> strand;  // the reader's; also where it is cancelled
    // Two socket objects over one connection: a single asio socket object may not be used from
    // several threads at once, and reads run on the strand while writes run on the executors of
    // the requesters.
    Socket read_sock;
    Socket write_sock;
    // Held for the whole write of a frame, including the part that is awaited, so the bytes of two
    // frames never mix on the wire.
    quorl::async::AsyncMutex writer;

    std::mutex mu;  // guards pending and closed
    std::unordered_map<std::uint32_t, std::shared_ptr<ReplySlot>> pending;
    bool closed = false;

    asio::cancellation_signal reader_cancel;  // used on the strand only
};

namespace {

// Buffered frame reading for the reader loop: few syscalls per frame.
class FrameStream {
public:
    // The unread bytes are those from begin_ up to end_; the space after end_ is free for the next
    // read.
    explicit FrameStream(Socket& sock) : sock_(sock), buf_(64 * 1024) {}

    // Makes at least n bytes available; error on end of stream or read failure.
    asio::awaitable<error_code> ensure(std::size_t n) {
        if (end_ - begin_ >= n) co_return error_code{};
        // Moves the unread bytes to the front so that n bytes counted from offset 0 fit. With
        // begin_ 100, end_ 130 and n 50, the 30 unread bytes move to offset 0, end_ becomes 30,
        // and reading goes on until end_ is at least 50. Spans from an earlier view() are invalid
        // after this.
        if (begin_ > 0) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (buf_.size() < n) buf_.resize(n);
        while (end_ < n) {
            // Asks for as much as the buffer can hold, not just the missing bytes, so one read may
            // bring in several small frames and later calls return without touching the socket.
            auto [ec, got] = co_await sock_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                            asio::as_tuple(asio::use_awaitable));
            if (ec) co_return ec;
            end_ += got;
        }
        co_return error_code{};
    }
    // Valid only after ensure(n) has succeeded, and only until the next ensure() or consume().
    std::span<const std::uint8_t> view(std::size_t n) const { return {buf_.data() + begin_, n}; }
    void consume(std::size_t n) {
        // Only advances the offset; the bytes stay in place until ensure() compacts them. The
        // shrink below waits for an empty buffer, since cutting it to 64 KiB could drop unread
        // bytes of a following frame.
        begin_ += n;
        // A huge frame grew the buffer; do not keep megabytes for small frames.
        if (begin_ == end_ && buf_.size() > 1024 * 1024) {
            buf_.resize(64 * 1024);
            buf_.shrink_to_fit();
            begin_ = end_ = 0;
        }
    }

private:
    Socket& sock_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// Why a stream of frames ended.
struct StreamEnd {
    std::string reason;
    bool cancelled = false;  // the read was aborted: the client is going away
};

// The next whole frame, or nothing with the reason filled in.
asio::awaitable<std::optional<Frame>> next_frame(FrameStream& stream, StreamEnd& end) {
    // Nothing is consumed until the whole frame is present, so the length prefix is still at the
    // front of the buffer for the second ensure().
    if (auto ec = co_await stream.ensure(kFrameLengthSize)) {
        end = {ec.message(), ec == asio::error::operation_aborted};
        co_return std::nullopt;
    }
    std::array<std::uint8_t, kFrameLengthSize> header{};
    std::memcpy(header.data(), stream.view(kFrameLengthSize).data(), kFrameLengthSize);
    std::uint32_t len = read_frame_length(header);
    // Checked before the second ensure(), which would otherwise grow the buffer to whatever length
    // the peer announced.
    if (!frame_length_ok(len)) {
        end = {fmt::format("Invalid frame length: {}", len)};
        co_return std::nullopt;
    }
    if (auto ec = co_await stream.ensure(kFrameLengthSize + len)) {
        end = {ec.message(), ec == asio::error::operation_aborted};
        co_return std::nullopt;
    }
    // The view is taken afresh because ensure() may have moved or reallocated the buffer. The
    // subspan skips the length prefix, leaving the body that decode() expects.
    auto frame = Frame::decode(stream.view(kFrameLengthSize + len).subspan(kFrameLengthSize));
    stream.consume(kFrameLengthSize + len);
    if (!frame) {
        end = {frame.error().display()};
        co_return std::nullopt;
    }
    co_return std::move(frame).value();
}

// impl is taken by value, so the coroutine frame keeps the sockets, mutex and cancellation signal
// alive until the loop has finished its cleanup.
asio::awaitable<void> reader_loop(std::shared_ptr<DaemonClient::Impl> impl, std::shared_ptr<EventQueue> events) {
    StreamEnd end;
    try {
        FrameStream stream(impl->read_sock);
        for (;;) {
            auto frame = co_await next_frame(stream, end);
            if (!frame) break;
            // Requests flow only from client to daemon, so one arriving here is skipped without
            // ending the connection.
            if (frame->kind == FrameKind::Request) continue;
            if (frame->kind == FrameKind::Response) {
                auto response = decode_response(frame->payload);
                if (!response) {
                    end.reason = response.error().message();
                    break;
                }
                std::shared_ptr<ReplySlot> slot;
                {
                    // The slot leaves the map under the lock and is filled after it is released.
                    // An id with no entry, such as one whose request gave up after a failed write,
                    // has its reply discarded.
                    std::lock_guard lock(impl->mu);
                    auto it = impl->pending.find(frame->id);
                    if (it != impl->pending.end()) {
                        slot = std::move(it->second);
                        impl->pending.erase(it);
                    }
                }
                if (slot) slot->deliver(std::move(response).value());
                continue;
            }
            auto event = decode_event(frame->payload);
            if (!event) {
                end.reason = event.error().message();
                break;
            }
            // Waits while the queue is full: replies behind the events wait too.
            co_await events->send(std::move(event).value());
        }
    } catch (const std::exception& e) {
        // An exception, including the one asio throws when a cancelled coroutine awaits again,
        // counts as a cancellation, so the queue is closed below instead of finished.
        end = {e.what(), true};
    }
    log_event(LogLevel::Debug, "Daemon reader loop ended: " + end.reason);

    // Setting closed and taking the whole map happen under one lock. request() tests closed and
    // inserts under the same lock, so a slot is either among the orphans and dropped here, or is
    // never registered. Done in two steps, a request could slip in between and wait forever.
    std::unordered_map<std::uint32_t, std::shared_ptr<ReplySlot>> orphans;
    {
        std::lock_guard lock(impl->mu);
        impl->closed = true;
        orphans.swap(impl->pending);
    }
    for (auto& [id, slot] : orphans) slot->drop();
    error_code ignored;
    impl->read_sock.close(ignored);

    // The queue is ended on either path, so its consumer is not left waiting for a producer that
    // is gone. An ordinary end goes through finish(), with close() as the fallback if that throws.
    if (end.cancelled) {
        events->close();  // the client is gone; nobody waits for order any more
        co_return;
    }
    try {
        co_await events->finish();
    } catch (...) {
        events->close();
    }
}

// Connect, check the peer, authenticate. Returns the connected socket.
asio::awaitable<quorl::Result<Socket>> handshake(std::filesystem::path socket_path) {
    // Runs on the caller's executor, and the socket is bound to it. Each early return destroys the
    // socket and so closes the connection.
    auto ex = co_await asio::this_coro::executor;
    Socket sock(ex);
    auto connect_failed = [&](const std::string& cause) {
        return quorl::Error(cause).context(fmt::format("Failed to connect to daemon: {}", socket_path.string()));
    };
    auto [cec] = co_await sock.async_connect(asio::local::stream_protocol::endpoint(socket_path.string()),
                                             asio::as_tuple(asio::use_awaitable));
    if (cec) co_return connect_failed(cec.message());

    // The token goes only to a daemon of our own user.
    struct stat st {};
    // The two checks cover different things: stat() looks at who owns the socket file, SO_PEERCRED
    // at the user of the process behind the connection that is already open. Both must pass before
    // the token file is even read.
    if (::stat(socket_path.c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
        co_return quorl::Error(fmt::format("Daemon socket {} is not owned by the current user", socket_path.string()));
    }
    struct ucred cred {};
    socklen_t cred_len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 ||
        cred.uid != ::geteuid()) {
        co_return quorl::Error(fmt::format("Daemon at {} runs as another user", socket_path.string()));
    }

    auto token_path = token_path_for(socket_path);
    std::string token;
    {
        std::ifstream in(token_path, std::ios::binary);
        // The bytes are taken as they stand; nothing here trims them, so a trailing newline in the
        // file would be part of the token.
        if (in) token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) in.setstate(std::ios::failbit);
        if (!in || !quorl::is_utf8(token)) {
            co_return quorl::Error(fmt::format("Failed to read daemon auth token: {}", token_path.string()));
        }
    }
    // Id 0 cannot clash with a request: no other frame is sent on this socket until the handshake
    // is over.
    auto frame = Frame::request(0, Request(Request::Auth{quorl::Secret(std::move(token))}));
    if (!frame) co_return frame.error().to_error();
    auto bytes = frame->encode();
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return quorl::Error(wec.message()).context("Failed to write to daemon");

    // Reads exactly the prefix and then exactly the body, without a FrameStream. A buffered read
    // could swallow bytes of the frames that follow, and they would be lost when the bare socket
    // is handed on.
    std::array<std::uint8_t, kFrameLengthSize> header{};
    auto [hec, hn] = co_await asio::async_read(sock, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return quorl::Error(hec.message()).context("Failed to read daemon auth response");
    std::uint32_t len = read_frame_length(header);
    // The limit is applied before the body is allocated, since the length comes from the peer.
    if (len > kMaxFrameLength) co_return quorl::Error(fmt::format("Invalid frame length: {}", len));
    std::vector<std::uint8_t> body(len);
    auto [bec, bn] = co_await asio::async_read(sock, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (bec) co_return quorl::Error(bec.message()).context("Failed to read daemon auth response");
    auto reply_frame = Frame::decode(body);
    if (!reply_frame) co_return reply_frame.error().to_error();
    auto response = decode_response(reply_frame->payload);
    if (!response) co_return quorl::Error(response.error().message()).context("Failed to decode auth response");
    if (response->is<Response::AuthOk>()) co_return std::move(sock);
    if (auto* err = response->get_if<Response::Error>()) {
        co_return quorl::Error(fmt::format("Daemon auth failed: {}", err->error.display()));
    }
    co_return quorl::Error("Unexpected daemon auth response");
}

}  // namespace

DaemonClient::DaemonClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Shutdown comes before close because the reader's descriptor refers to the same connection:
// closing this one alone would not tell the daemon that we have finished sending. The cancellation
// is posted since the signal may only be touched on the strand, and the posted handler holds Impl
// until it has run.
DaemonClient::~DaemonClient() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->closed = true;
    }
    error_code ignored;
    impl_->write_sock.shutdown(Socket::shutdown_send, ignored);
    impl_->write_sock.close(ignored);
    // The reader may be waiting on the socket or on a full queue.
    asio::post(impl_->strand, [impl = impl_] { impl->reader_cancel.emit(asio::cancellation_type::terminal); });
}

// The answer may be out of date as soon as the lock is released, so request() makes its own check
// when it registers.
bool DaemonClient::connected() const {
    std::lock_guard lock(impl_->mu);
    return !impl_->closed;
}

asio::awaitable<quorl::Result<std::shared_ptr<DaemonClient>>> DaemonClient::connect(
    std::filesystem::path socket_path, std::shared_ptr<EventQueue> events, ConnectOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;

    std::optional<quorl::Result<Socket>> shaken;
    if (options.timeout.count() > 0) {
        asio::steady_timer timer(ex, options.timeout);
        // The first to finish cancels the other. A failed handshake returns a Result rather than
        // throwing, so it also wins as index 0 and its own error is kept; index 1 means the timer
        // ran out.
        auto winner = co_await (handshake(socket_path) || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 0) {
            shaken.emplace(std::move(std::get<0>(winner)));
        } else {
            shaken.emplace(quorl::Error(fmt::format("no answer within {} ms", options.timeout.count()))
                               .context(fmt::format("Daemon did not answer: {}", socket_path.string())));
        }
    } else {
        shaken.emplace(co_await handshake(socket_path));
    }
    if (!*shaken) co_return std::move(*shaken).error();
    Socket read = std::move(*shaken).value();

    // Split into halves: the reader owns one descriptor, writers the other.
    int fd = ::fcntl(read.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return quorl::Error(std::strerror(errno)).context("Failed to connect to daemon");
    error_code ec;
    Socket write(ex);
    // On success the socket owns fd. On failure it does not, so the raw descriptor has to be
    // closed by hand.
    write.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return quorl::Error(ec.message()).context("Failed to connect to daemon");
    }

    auto impl = std::make_shared<Impl>(ex, socket_path, std::move(read), std::move(write));
    auto client = std::make_shared<DaemonClient>(impl);
    // The reader starts only after every step that can fail, so a failed connect() leaves no
    // coroutine behind. The bound slot is what connects reader_cancel to the reader's pending
    // await.
    asio::co_spawn(impl->strand, reader_loop(impl, std::move(events)),
                   asio::bind_cancellation_slot(impl->reader_cancel.slot(), asio::detached));
    co_return client;
}

asio::awaitable<quorl::Result<Response>> DaemonClient::request(Request request) {
    // The atomic increment gives concurrent callers distinct ids. After 4294967295 the counter
    // wraps to 0, and an id may then meet a request that is still waiting.
    std::uint32_t id = next_id_.fetch_add(1);
    auto frame = Frame::request(id, request);
    if (!frame) co_return frame.error().to_error();
    auto bytes = frame->encode();

    auto ex = co_await asio::this_coro::executor;
    auto slot = std::make_shared<ReplySlot>(ex);
    std::shared_ptr<ReplySlot> displaced;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) co_return quorl::Error(kConnectionLost);
        // Registered before the write, so a reply that comes at once finds it.
        auto [it, inserted] = impl_->pending.try_emplace(id, slot);
        if (!inserted) {
            displaced = std::move(it->second);  // only after the id counter wrapped
            it->second = slot;
        }
    }
    // The displaced requester fails as if the connection were lost, since a reply with this id
    // would now go to the newer request.
    if (displaced) displaced->drop();

    // The keystroke path: when the lock is free and the socket takes the whole
    // frame at once, nothing is awaited.
    if (!impl_->writer.try_lock()) co_await impl_->writer.lock();
    error_code wec;
    std::size_t sent = 0;
    // Sends what the kernel takes at once. For a 100-byte frame, a first send of 60 followed by
    // EAGAIN leaves sent at 60 with no error, and async_write below sends the other 40.
    // MSG_NOSIGNAL turns a broken connection into an error code instead of a SIGPIPE.
    while (sent < bytes.size()) {
        ssize_t n = ::send(impl_->write_sock.native_handle(), bytes.data() + sent, bytes.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) wec = error_code(errno, boost::system::system_category());
            break;
        }
    }
    if (!wec && sent < bytes.size()) {
        auto [ec, written] = co_await asio::async_write(impl_->write_sock, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                                                        asio::as_tuple(asio::use_awaitable));
        wec = ec;
    }
    // Released before the wait for the reply, so other requests can be written while this one is
    // outstanding.
    impl_->writer.unlock();
    if (wec) {
        std::lock_guard lock(impl_->mu);
        auto it = impl_->pending.find(id);
        // The entry may already have been taken by the reader, or replaced by a newer request
        // after a wrap, so it is erased only if it is still our slot.
        if (it != impl_->pending.end() && it->second == slot) impl_->pending.erase(it);
    }
    if (wec) co_return quorl::Error(wec.message()).context("Failed to write to daemon");

    auto [rec, reply] = co_await slot->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (rec || !reply) co_return quorl::Error(kConnectionLost);
    co_return std::move(*reply);
}

// Frames are handled in the order they arrive, without the pending map or the reader, because the
// connection carries a single request.
asio::awaitable<quorl::Result<std::vector<std::uint8_t>>> DaemonClient::history(Uuid id, std::uint64_t max_bytes) {
    auto shaken = co_await handshake(impl_->socket_path);
    if (!shaken) co_return std::move(shaken).error();
    Socket sock = std::move(shaken).value();
    auto frame = Frame::request(1, Request(Request::SessionAttach{id, max_bytes}));
    if (!frame) co_return frame.error().to_error();
    auto bytes = frame->encode();
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return quorl::Error(wec.message()).context("Failed to write to daemon");

    // The daemon sends the history as output events ahead of its reply.
    std::vector<std::uint8_t> out;
    FrameStream stream(sock);
    StreamEnd end;
    for (;;) {
        // If the stream ends before the reply, the output gathered so far is discarded and the
        // reason set by next_frame() is returned as an error.
        auto next = co_await next_frame(stream, end);
        if (!next) break;
        if (next->kind == FrameKind::Response) {
            auto response = decode_response(next->payload);
            if (!response) co_return quorl::Error(response.error().message());
            if (response->is<Response::SessionAttached>()) co_return out;
            if (auto* err = response->get_if<Response::Error>()) co_return quorl::Error(err->error.display());
            co_return quorl::Error("Unexpected response");
        }
        if (next->kind != FrameKind::Event) continue;
        auto event = decode_event(next->payload);
        if (!event) co_return quorl::Error(event.error().message());
        // Output of other sessions and other kinds of event are passed over, so only the requested
        // session's bytes are joined, in arrival order.
        if (auto* output = event->get_if<Event::Output>(); output && output->session_id == id)
            out.insert(out.end(), output->data.begin(), output->data.end());
    }
    co_return quorl::Error(end.reason).context(kConnectionLost);
}

}  // namespace quorl::app
