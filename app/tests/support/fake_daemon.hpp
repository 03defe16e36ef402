// A scripted stand-in for the session daemon: a listening socket in a test
// directory; the test accepts connections and reads and writes frames with
// blocking calls from its own thread.
#pragma once

#include <quorl/protocol/frame.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorl::app::testing {

// Lets a test play the daemon's side of the socket protocol, one blocking step at a time. The
// listener is bound and its token file written on construction, so a client may connect before the
// test accepts it. Accepting yields a connection that owns its descriptor: requests come up
// through exact byte reads, length-prefixed frames and payload decoding, and replies go down
// through frame encoding to a raw send loop. A malformed frame or request surfaces as an exception
// in the test's thread.
class FakeConn {
public:
    // Reads give up after 10 s so that a broken test fails instead of hanging.
    explicit FakeConn(int fd) : fd_(fd) {
        // A failed accept hands over -1; such a connection holds nothing and is not closed later.
        if (fd_ >= 0) {
            timeval tv{10, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    // The source is left with -1, so its destructor does not close the descriptor that moved here.
    FakeConn(FakeConn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    FakeConn& operator=(FakeConn&& o) noexcept {
        // Without this check a self-move would close the descriptor it is meant to keep.
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~FakeConn() { close(); }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Blocks for one frame; nullopt at end of stream.
    std::optional<quorl::protocol::Frame> read_frame() {
        std::uint8_t header[4];
        // A read that times out also ends here as nullopt, just like a closed stream.
        if (!read_exact(header, 4)) return std::nullopt;
        // The length is big-endian and counts the bytes after itself: 00 00 01 02 gives 258. The
        // cast keeps a high first byte from being shifted into the sign bit of an int.
        std::uint32_t len = (std::uint32_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
        std::vector<std::uint8_t> body(len);
        if (!read_exact(body.data(), len)) return std::nullopt;
        auto f = quorl::protocol::Frame::decode(body);
        if (!f) throw std::runtime_error(f.error().display());
        return std::move(f).value();
    }
    quorl::protocol::Request read_request(std::uint32_t* id = nullptr) {
        auto f = read_frame();
        if (!f) throw std::runtime_error("client closed");
        if (id) *id = f->id;
        auto r = quorl::protocol::decode_request(f->payload);
        if (!r) throw std::runtime_error(r.error().message());
        return std::move(r).value();
    }

    void send_raw(const std::vector<std::uint8_t>& bytes) {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error instead of a SIGPIPE that would kill the test process.
            ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            off += static_cast<std::size_t>(n);
        }
    }
    void send_response(std::uint32_t id, const quorl::protocol::Response& r) {
        send_raw(quorl::protocol::Frame::response(id, r).value().encode());
    }
    void send_event(const quorl::protocol::Event& e) { send_raw(quorl::protocol::Frame::event(e).value().encode()); }
    // A frame with any length field, kind and id, and a payload of filler bytes.
    void send_frame_header(std::uint32_t length, std::uint8_t kind, std::uint32_t id, std::size_t payload) {
        // Nine header bytes in network order. The length is written as given, not computed; a
        // consistent frame has 5 + payload (kind and id), so 3 filler bytes need 8.
        std::vector<std::uint8_t> bytes = {std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                           std::uint8_t(length >> 8),  std::uint8_t(length),
                                           kind,                       std::uint8_t(id >> 24),
                                           std::uint8_t(id >> 16),     std::uint8_t(id >> 8),
                                           std::uint8_t(id)};
        bytes.resize(bytes.size() + payload, 0xC0);
        send_raw(bytes);
    }

    // Reads the auth frame; answers AuthOk when it carries `token`, else the
    // daemon's refusal. Returns whether it matched.
    bool serve_auth(const std::string& token) {
        std::uint32_t id = 0;
        auto req = read_request(&id);
        auto* auth = req.get_if<quorl::protocol::Request::Auth>();
        // Any request other than Auth leaves auth null and is refused like a wrong token.
        bool ok = auth && auth->token.reveal() == token;
        if (ok) send_response(id, quorl::protocol::Response(quorl::protocol::Response::AuthOk{}));
        else send_response(id, quorl::protocol::QuorlError::permission_denied("Authentication failed"));
        return ok;
    }

    int fd() const { return fd_; }

private:
    // With n == 0 this succeeds without touching the socket, so an empty body needs no special
    // case.
    bool read_exact(std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd_, p, n, 0);
            if (got <= 0) return false;
            p += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    int fd_;
};

class FakeDaemon {
public:
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

    // Listens on dir/daemon.sock and writes dir/daemon.token.
    explicit FakeDaemon(const std::filesystem::path& dir, const std::string& token = kToken)
        : socket_path(dir / "daemon.sock"), token_path(dir / "daemon.token") {
        // Written before the socket exists, so a client that can connect also finds the token.
        std::ofstream(token_path, std::ios::binary) << token;
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr is zeroed and its last byte is not copied over, so the path stays terminated.
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
            throw std::runtime_error("fake daemon cannot listen");
        }
    }
    ~FakeDaemon() {
        if (listen_fd_ >= 0) ::close(listen_fd_);
    }

    FakeConn accept() { return FakeConn(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)); }
    // Accepts and authenticates one client.
    FakeConn accept_authed() {
        FakeConn c = accept();
        if (!c.serve_auth(kToken)) throw std::runtime_error("unexpected token");
        return c;
    }

    std::filesystem::path socket_path;
    std::filesystem::path token_path;

private:
    int listen_fd_ = -1;
};

}  // namespace quorl::app::testing
