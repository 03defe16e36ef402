// The daemon's table of sessions: one place where sessions are created,
// looked up, changed and removed.
//
// Invariants:
// - a session is in the table from a successful create until a kill; a shell
//   that ends by itself leaves its session listed as "exited" with its code;
// - the transcript is subscribed before the shell's output is read, so it
//   holds everything from the first prompt on;
// - the table and each record sit behind short plain locks that are never
//   held across a wait: list, rename and activity updates never wait on PTY
//   or transcript I/O;
// - transcript work (file I/O, encryption) runs on the transcript pool, one
//   strand per session, so appends and reads of one session never overlap;
//   fork/exec runs on a pool of its own, so a create never waits behind
//   transcript work; an attach's replay runs on its session's strand, once
//   the transcript holds everything sent before the attach subscribed;
// - the transcript never loses a chunk: its receiver is never cut off, so a
//   slow disk slows the shell instead; adjacent chunks are appended as one;
// - names are at most kMaxNameBytes long, so every record fits a frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <quorl/base/error.hpp>
#include <quorl/protocol/session.hpp>
#include <quorl/protocol/uuid.hpp>

#include "history.hpp"
#include "pty.hpp"

namespace quorl::daemon {

using protocol::SessionCreate;
using protocol::SessionInfo;
using protocol::Uuid;

inline constexpr std::size_t kMaxNameBytes = 4096;
// Largest transcript chunk made of adjacent output chunks.
inline constexpr std::size_t kTranscriptBatchBytes = 256 * 1024;
// How far the transcript may fall behind the shell before the shell waits for
// it: enough to ride out a cut (a copy of ~5 MiB) without holding up clients.
inline constexpr std::size_t kTranscriptRoom = 4 << 20;

struct SessionLimits {
    std::size_t output_capacity = kOutputCapacity;
    // A connection's receiver that takes nothing this long while the shell
    // waits for room is cut off.
    std::chrono::steady_clock::duration stall_limit = std::chrono::seconds(30);
};

// Nothing, or "Session name too long: N bytes (at most 4096)".
std::optional<std::string> check_session_name(std::string_view name);

struct Session {
    Session(Uuid id, SessionInfo info, std::unique_ptr<PtyHandle> pty, TranscriptWriter transcript,
            asio::thread_pool& pool);

    SessionInfo info_copy() const;

    const Uuid id;
    mutable std::mutex info_mutex;
    SessionInfo info;  // under info_mutex
    std::unique_ptr<PtyHandle> pty;
    asio::strand<asio::thread_pool::executor_type> transcript_strand;
    TranscriptWriter transcript;  // touched on transcript_strand only
    std::uint64_t recorded = 0;   // output bytes the transcript task has taken, on transcript_strand
};

// "Session " and the first four hex digits of the id in upper case.
std::string default_session_name(const Uuid& id);

class SessionManager {
public:
    SessionManager(asio::io_context& io, std::filesystem::path data_dir, SessionLimits limits = {});
    SessionManager(asio::io_context& io, std::filesystem::path data_dir, std::string default_shell,
                   SessionLimits limits = {});
    ~SessionManager();

    asio::awaitable<Result<SessionInfo>> create(SessionCreate params);
    std::vector<SessionInfo> list() const;
    std::shared_ptr<Session> get(const Uuid& id) const;
    std::size_t count() const;
    asio::awaitable<Result<void>> write(const Uuid& id, Bytes data);
    asio::awaitable<Result<void>> resize(const Uuid& id, std::uint16_t cols, std::uint16_t rows);
    asio::awaitable<Result<void>> kill(const Uuid& id);
    Result<void> rename(const Uuid& id, std::string name);
    // An attach's view of the output: a receiver of what comes next, and the
    // last `max_bytes` before it from the transcript, with no byte in both and
    // none in neither (unless the transcript failed to record them).
    // `on_cut_off` runs on `ex` if the receiver stalls the session for the
    // stall limit.
    struct Attached {
        std::unique_ptr<OutputReceiver> rx;
        Bytes history;
    };
    asio::awaitable<Result<Attached>> attach_output(const Uuid& id, std::uint64_t max_bytes,
                                                    asio::any_io_executor ex, std::function<void()> on_cut_off);
    // A range of the content and the transcript's byte counter.
    asio::awaitable<Result<std::pair<Bytes, std::uint64_t>>> read_range(const Uuid& id, std::uint64_t offset,
                                                                         std::uint64_t length);

    const std::string& default_shell() const { return default_shell_; }
    // For short blocking chores off the I/O threads.
    asio::any_io_executor blocking_executor() { return spawn_pool_.get_executor(); }

private:
    asio::io_context& io_;
    std::filesystem::path data_dir_;
    std::string default_shell_;
    SessionLimits limits_;
    asio::thread_pool transcript_pool_{3};
    asio::thread_pool spawn_pool_{2};
    ChildReaper reaper_;
    mutable std::mutex table_mutex_;
    std::unordered_map<Uuid, std::shared_ptr<Session>> sessions_;
};

Error session_not_found(const Uuid& id);

}  // namespace quorl::daemon
