// The one-shot client of the session commands: connect to the daemon's
// socket, authenticate with the token file beside it, send one request and
// read its reply. Blocking POSIX I/O: a client run does one thing at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "quorl/base/error.hpp"
#include "quorl/base/system.hpp"
#include "quorl/protocol/paths.hpp"
#include "quorl/protocol/frame.hpp"
#include "quorl/protocol/message.hpp"
#include "quorl/protocol/uuid.hpp"

namespace quorl::cli {

using protocol::token_path_for;

// "Invalid session ID: <reason>" for text that is no UUID.
Result<protocol::Uuid> parse_session_id(const std::string& text);

// A session id as given on the command line: a full id in any standard text
// form, or the start of its hyphenated form with at least 4 hex digits (as
// `list` shows it), in either case.
struct SessionRef {
    std::optional<protocol::Uuid> id;  // a full id
    std::string prefix;                // else the start of one, lower case
};
// "Invalid session ID: ..." for anything else.
Result<SessionRef> parse_session_ref(const std::string& text);
// The one listed session whose id starts with the prefix; refused when none
// does or when several do (naming them).
Result<protocol::Uuid> resolve_session_prefix(std::string_view prefix,
                                              const std::vector<protocol::SessionInfo>& sessions);

class DaemonConnection {
public:
    DaemonConnection(DaemonConnection&& other) noexcept;
    DaemonConnection& operator=(DaemonConnection&&) = delete;
    DaemonConnection(const DaemonConnection&) = delete;
    ~DaemonConnection();

    // Connects the Unix socket only (no authentication).
    static Result<DaemonConnection> open(const std::filesystem::path& socket_path);

    // Sends one whole frame, waiting for the socket to take it.
    Result<void> send(std::uint32_t id, const protocol::Request& request);
    // Sends one whole frame with a descriptor riding on its first byte
    // (SCM_RIGHTS).
    Result<void> send_with_fd(std::uint32_t id, const protocol::Request& request, int fd);
    // As many of the bytes as the socket takes without waiting: 0 when it
    // is full.
    Result<std::size_t> send_some(std::span<const std::uint8_t> bytes);
    // The next whole frame; nullopt when the daemon closed the stream.
    Result<std::optional<protocol::Frame>> read_frame();
    // Frames already buffered, without reading the socket.
    std::optional<protocol::QuorlResult<protocol::Frame>> next_buffered();
    // Reads whatever the socket holds into the buffer: bytes read, 0 at end.
    Result<std::size_t> fill();

    void shutdown_write() noexcept;
    int fd() const noexcept { return fd_; }

private:
    explicit DaemonConnection(int fd) : fd_(fd) {}
    int fd_ = -1;
    protocol::FrameReader reader_;
};

// Connect and authenticate with the token file's content.
Result<DaemonConnection> connect_daemon(const std::filesystem::path& socket_path);

// Sends one request and returns the first response (events are skipped).
Result<protocol::Response> send_request(DaemonConnection& conn, std::uint32_t id, const protocol::Request& request);

// The full id of a reference: itself, or the listed session its prefix names.
Result<protocol::Uuid> resolve_session(DaemonConnection& conn, const SessionRef& ref);

// Runs one session action and returns the exit status; an error value means
// status 1 with "Error: <message>" on standard error. Attach ends the
// process itself once streaming has started.
Result<int> handle_cli_action(const SessionAction& action, const std::filesystem::path& socket_path);

}  // namespace quorl::cli
