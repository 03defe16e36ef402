// SftpSession: our SFTP version 3 client over any byte stream (an SSH
// channel with the "sftp" subsystem in the app, an in-process fake in
// tests). Requests carry ids and are matched to replies by id, so any number
// may be in flight (pipelining); each waits at most the request limit. A
// reply that breaks the framing (longer than 4 MiB, an id never sent, the
// stream ending mid-packet) ends the session: every waiting request fails
// with that reason and so does every later one.
#pragma once

#include "ssh/sftp_packet.hpp"

#include <quorl/async/one_shot.hpp>
#include <quorl/base/error.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorl::app {

// A failed SFTP request: the server's status code (kFailure for client-side
// failures) and the text to show (the server's message when it sent one).
struct SftpError {
    SftpError(const char* text = "") : message(text) {}
    SftpError(std::uint32_t c, std::string text) : code(c), message(std::move(text)) {}
    std::uint32_t code = sftp::kFailure;
    std::string message;
};
inline quorl::Error as_exception(const SftpError& e) { return quorl::Error(e.message); }

template <class T>
using SftpResult = quorl::BasicResult<T, SftpError>;

// The byte stream below the client. read() gives the next bytes from the
// server, none at the end; write() sends one or more whole packets.
class SftpTransport {
public:
    virtual ~SftpTransport() = default;
    virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
    virtual boost::asio::awaitable<quorl::Result<void>> write(std::string bytes) = 0;
    // Ends the stream; a read in progress then sees the end.
    virtual void close() = 0;
};

struct SftpOptions {
    std::chrono::milliseconds request_timeout{10000};
    std::uint32_t max_packet = sftp::kMaxPacket;
};

class SftpSession {
public:
    struct Reply {
        std::uint8_t type = 0;
        std::string body;  // after the id
    };
    struct Core;  // shared with the reader task

    // The version 3 handshake; on success the reader task runs on `ex`.
    // No limit of its own: the caller puts one around it.
    static boost::asio::awaitable<quorl::Result<std::shared_ptr<SftpSession>>> start(
        std::shared_ptr<SftpTransport> transport, SftpOptions options = {});

    explicit SftpSession(std::shared_ptr<Core> core);
    ~SftpSession();  // closes the stream
    SftpSession(const SftpSession&) = delete;
    SftpSession& operator=(const SftpSession&) = delete;

    // False once the session has ended (stream closed, framing broken).
    bool alive() const;
    // The extensions the server announced ("posix-rename@openssh.com" ...).
    bool has_extension(std::string_view name) const;

    // `limit` replaces the request limit (the cache's shorter probe).
    boost::asio::awaitable<SftpResult<std::string>> realpath(
        std::string path, std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // What a symbolic link holds, as the server reads it (not resolved).
    boost::asio::awaitable<SftpResult<std::string>> readlink(std::string path);
    boost::asio::awaitable<SftpResult<sftp::Attrs>> stat(std::string path);
    boost::asio::awaitable<SftpResult<sftp::Attrs>> lstat(std::string path);
    boost::asio::awaitable<SftpResult<sftp::Attrs>> fstat(std::string handle);
    boost::asio::awaitable<SftpResult<std::string>> open(std::string path, std::uint32_t flags,
                                                         sftp::Attrs attrs = {});
    boost::asio::awaitable<SftpResult<void>> close(std::string handle);
    // Up to len bytes at offset; empty at end of file.
    boost::asio::awaitable<SftpResult<std::string>> read(std::string handle, std::uint64_t offset,
                                                         std::uint32_t len);
    boost::asio::awaitable<SftpResult<void>> write(std::string handle, std::uint64_t offset, std::string data);
    // The whole directory (opendir, readdir to the end, close), in the server's order.
    boost::asio::awaitable<SftpResult<std::vector<sftp::Name>>> read_dir(std::string path);
    boost::asio::awaitable<SftpResult<void>> mkdir(std::string path, sftp::Attrs attrs = {});
    boost::asio::awaitable<SftpResult<void>> rmdir(std::string path);
    boost::asio::awaitable<SftpResult<void>> remove(std::string path);
    boost::asio::awaitable<SftpResult<void>> rename(std::string from, std::string to);
    // posix-rename@openssh.com: replaces an existing target.
    boost::asio::awaitable<SftpResult<void>> posix_rename(std::string from, std::string to);
    boost::asio::awaitable<SftpResult<void>> setstat(std::string path, sftp::Attrs attrs);

    // One request whose id the session fills in; the reply, a STATUS reply
    // as it came (kOk included), or the failure.
    boost::asio::awaitable<SftpResult<Reply>> request(std::uint8_t type, std::string fields,
                                                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Sends several requests in one write and returns a waiter for each, in
    // order (pipelining). Each waiter has its own time limit from the time
    // it is awaited.
    class Pending;
    boost::asio::awaitable<std::vector<std::shared_ptr<Pending>>> send_batch(
        std::vector<std::pair<std::uint8_t, std::string>> requests);
    // A timer, not a race of two awaitables, ends a late request: it fails
    // the request as the reader would, so the waiter only ever waits on one slot.
    boost::asio::awaitable<SftpResult<Reply>> wait(std::shared_ptr<Pending> pending,
                                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);

    const SftpOptions& options() const;
    // Where the reader task runs (for closing handles without waiting).
    boost::asio::any_io_executor executor() const;

private:
    std::shared_ptr<Core> core_;
};

// A STATUS reply as an outcome: Ok is success, any other status or reply
// kind the failure ("{status name}: {message}", "Unexpected packet").
SftpResult<void> sftp_expect_ok(SftpResult<SftpSession::Reply> reply);

// Reads a byte range of an open file in blocks with `depth` reads in flight;
// blocks come back in file order. A short reply is completed by a request
// for the rest before later blocks.
class SftpReadStream {
public:
    SftpReadStream(std::shared_ptr<SftpSession> session, std::string handle, std::uint64_t offset,
                   std::uint64_t length, std::uint32_t block = 64 * 1024, std::size_t depth = 32);
    SftpReadStream(SftpReadStream&&) = default;
    ~SftpReadStream();

    // The next block; empty once the range is read or the file ended.
    boost::asio::awaitable<SftpResult<std::string>> next();
    std::uint64_t position() const { return delivered_; }
    // Something to keep while the stream lives (the owner of the handle).
    void keep(std::shared_ptr<const void> owner) { owner_ = std::move(owner); }

private:
    struct InFlight {
        std::uint64_t offset;
        std::uint32_t len;
        std::shared_ptr<SftpSession::Pending> pending;
    };
    boost::asio::awaitable<void> fill();

    std::shared_ptr<SftpSession> session_;
    std::string handle_;
    std::uint64_t next_offset_;  // where the next new request starts
    std::uint64_t end_;
    std::uint64_t delivered_;
    std::uint32_t block_;
    std::size_t depth_;
    bool eof_ = false;
    std::deque<InFlight> in_flight_;
    std::shared_ptr<const void> owner_;
};

}  // namespace quorl::app
