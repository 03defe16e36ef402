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
// - transcript work (file I/O, encryption) runs on the blocking pool, one
//   strand per session, so appends and reads of one session never overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <quorl/error.hpp>
#include <quorl/protocol/session.hpp>
#include <quorl/protocol/uuid.hpp>

#include "history.hpp"
#include "pty.hpp"

namespace quorl::daemon {

using protocol::SessionCreate;
using protocol::SessionInfo;
using protocol::Uuid;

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
};

// "Session " and the first four hex digits of the id in upper case.
std::string default_session_name(const Uuid& id);
// SHELL when set (even empty), else the passwd login shell, else /bin/sh.
std::string default_shell_from_environment();

class SessionManager {
public:
    SessionManager(asio::io_context& io, std::filesystem::path data_dir);
    SessionManager(asio::io_context& io, std::filesystem::path data_dir, std::string default_shell);
    ~SessionManager();

    asio::awaitable<Result<SessionInfo>> create(SessionCreate params);
    std::vector<SessionInfo> list() const;
    std::shared_ptr<Session> get(const Uuid& id) const;
    std::size_t count() const;
    asio::awaitable<Result<void>> write(const Uuid& id, Bytes data);
    asio::awaitable<Result<void>> resize(const Uuid& id, std::uint16_t cols, std::uint16_t rows);
    asio::awaitable<Result<void>> kill(const Uuid& id);
    Result<void> rename(const Uuid& id, std::string name);
    Result<std::unique_ptr<OutputChannel::Receiver>> subscribe(const Uuid& id, asio::any_io_executor ex);
    // The last max_bytes bytes of the session's transcript content.
    asio::awaitable<Result<Bytes>> get_history(const Uuid& id, std::uint64_t max_bytes);
    // A range of the content and the transcript's byte counter.
    asio::awaitable<Result<std::pair<Bytes, std::uint64_t>>> read_range(const Uuid& id, std::uint64_t offset,
                                                                         std::uint64_t length);

    const std::string& default_shell() const { return default_shell_; }

private:
    asio::io_context& io_;
    std::filesystem::path data_dir_;
    std::string default_shell_;
    asio::thread_pool blocking_pool_{2};
    ChildReaper reaper_;
    mutable std::mutex table_mutex_;
    std::unordered_map<Uuid, std::shared_ptr<Session>> sessions_;
};

Error session_not_found(const Uuid& id);

}  // namespace quorl::daemon
