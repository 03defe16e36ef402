// The daemon server: start-up (socket directory, token file, listening
// socket), the accept loop and one handler task per connection.
//
// Invariants:
// - start-up never deletes a live daemon's socket or a file that is not a
//   socket, and never loosens or tightens the mode of a directory it does not
//   own outright (not /tmp, not a home directory);
// - the token file is complete and 0600 before the socket exists; tokens are
//   compared in constant time and never logged;
// - a connection is served only after its first frame authenticated it, and
//   that whole frame must arrive within 5 s; every request gets exactly one
//   response with the request's frame id;
// - connections waiting to authenticate are bounded (a quarter of the
//   descriptor limit): past the bound the oldest of them is closed, so
//   stalled peers cannot take the descriptors a real client needs;
// - everything a connection sends after authentication goes through one
//   queue (1 MiB of frames) and one writer, so frames never interleave; no
//   frame longer than 16 MiB is ever sent (a reply that would be is replaced
//   by an error that fits);
// - session output is never dropped: a full queue makes the session's
//   forwarder wait, which makes the shell wait; a connection that takes
//   nothing of a session for the stall limit (30 s) is closed, and the
//   session goes on for the others; SessionExited follows the output before it;
// - a frame's body is allocated as its bytes arrive; running out of memory
//   ends that connection only, with one log line.
// Threads: the io_context runs on a small pool; each connection's handler,
// writer and forwarders share one strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <quorl/base/error.hpp>
#include <quorl/base/secret.hpp>

#include "quorl/base/text.hpp"
#include "quorl/protocol/paths.hpp"
#include "session.hpp"

namespace quorl::daemon {

// Runs the daemon until the process is killed; returns 1 after logging
// "Daemon error: ..." when start-up fails. Ignores SIGPIPE and SIGXFSZ.
// Raises the soft limit of open descriptors to the hard one and reads the
// stall limit from QUORL_DAEMON_STALL_MS (tests only).
int run_daemon(const std::filesystem::path& socket_path, const std::filesystem::path& data_dir);

// The stall limit: QUORL_DAEMON_STALL_MS when it holds a positive number of
// milliseconds, else 30 s.
std::chrono::steady_clock::duration stall_limit_from(const char* env_value);

// An Output event frame (id 0) of the chunks' bytes, joined.
Bytes output_frame(const protocol::Uuid& id, std::span<const Chunk> chunks);

using protocol::token_path_for;
using quorl::hex_lower;
bool tokens_equal(std::string_view a, std::string_view b);

// Creates the socket's directory (0700) or checks an existing one: it must
// be ours, not a link, neither sticky nor world-writable; then it is set to
// 0700 unless it is the home directory, which must already be private.
Result<void> prepare_socket_dir(const std::filesystem::path& socket_path);
// Removes a socket nobody answers on; fails when a daemon answers there or
// when the path holds something that is not a socket.
Result<void> clear_stale_socket(const std::filesystem::path& socket_path);
// Creates or truncates the token file with mode 0600 and writes the token.
Result<void> write_token_file(const std::filesystem::path& path, const Secret& token);

// How many connections may wait to authenticate at once, given the
// descriptor limit: a quarter of it, at least 4 and at most 512.
std::size_t pre_auth_bound(std::uint64_t descriptor_limit);

// The connections that have not authenticated yet, oldest first. Entering
// past the bound closes the oldest one (its close function runs at once,
// outside the lock). Safe from any thread.
class PreAuthGate {
public:
    explicit PreAuthGate(std::size_t bound) : bound_(bound) {}
    std::uint64_t enter(std::function<void()> close);
    // False when the connection had been closed for being the oldest.
    bool leave(std::uint64_t ticket);

private:
    std::mutex mutex_;
    const std::size_t bound_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void()>> waiting_;
};

class Daemon {
public:
    Daemon(asio::io_context& io, std::filesystem::path socket_path, std::filesystem::path data_dir,
           SessionLimits limits = {});

    // Start-up then the accept loop; returns only with a start-up error.
    asio::awaitable<Result<void>> run();
    Result<void> generate_token();
    const std::shared_ptr<SessionManager>& sessions() const { return sessions_; }

private:
    asio::io_context& io_;
    std::filesystem::path socket_path_;
    Secret token_;
    std::chrono::steady_clock::time_point started_at_;
    std::shared_ptr<SessionManager> sessions_;
};

// Serves one accepted client until it goes away. An error is what ended it.
asio::awaitable<Result<void>> handle_connection(asio::local::stream_protocol::socket socket,
                                                std::chrono::steady_clock::time_point started_at,
                                                std::shared_ptr<SessionManager> sessions,
                                                std::shared_ptr<const Secret> token,
                                                std::shared_ptr<PreAuthGate> gate);

}  // namespace quorl::daemon
