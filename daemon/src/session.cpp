#include "session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging.hpp"
#include "quorl/base/system.hpp"
#include "quorl/base/text.hpp"

namespace quorl::daemon {
namespace {

namespace fs = std::filesystem;

// Runs a plain function on another executor and hands its result back to the
// awaiting coroutine. The inner coroutine captures by reference only: the
// awaiting frame outlives it.
template <class Executor, class F>
asio::awaitable<std::invoke_result_t<F&>> run_on(Executor ex, F f) {
    std::optional<std::invoke_result_t<F&>> out;
    co_await asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { out.emplace(f()); co_return; }, asio::use_awaitable);
    co_return std::move(*out);
}

// One session's transcript task: records every chunk of its output channel,
// adjacent chunks as one.
asio::awaitable<void> transcript_task(std::shared_ptr<Session> s, std::unique_ptr<OutputReceiver> rx) {
    std::vector<Chunk> batch;
    Bytes joined;
    for (;;) {
        batch.clear();
        const auto status = co_await rx->recv(batch, kTranscriptBatchBytes);
        if (status != async::RecvStatus::Items) {
            session_log().debug("PTY output channel closed, stopping transcript writer");
            std::lock_guard lock(s->info_mutex);
            s->info.status = protocol::SessionStatus::Exited;
            co_return;
        }
        {
            std::lock_guard lock(s->info_mutex);
            s->info.last_activity = protocol::Timestamp::now();
        }
        for (const auto& c : batch) s->recorded += c->size();
        std::span<const std::uint8_t> data;
        if (batch.size() == 1) {
            data = *batch.front();
        } else {
            joined.clear();
            for (const auto& c : batch) joined.insert(joined.end(), c->begin(), c->end());
            data = joined;
        }
        if (auto r = s->transcript.append(data); !r) {
            static LogLimiter limiter;
            log_limited(limiter, session_log(), spdlog::level::err, "Failed to write transcript: {}",
                        r.error().message());
        }
    }
}

// On the transcript strand: the last `max_bytes` of output before the first
// `sent` bytes end.
Result<Bytes> history_before(const Session& s, std::uint64_t sent, std::uint64_t max_bytes) {
    const std::uint64_t after = s.recorded > sent ? s.recorded - sent : 0;
    auto bytes = s.transcript.read_last(max_bytes + after);
    if (!bytes) return bytes;
    // What the transcript took after the receiver began comes live.
    Bytes& b = *bytes;
    b.resize(b.size() > after ? static_cast<std::size_t>(b.size() - after) : 0);
    if (b.size() > max_bytes) b.erase(b.begin(), b.end() - static_cast<std::ptrdiff_t>(max_bytes));
    return bytes;
}

}  // namespace

Error session_not_found(const Uuid& id) { return Error("Session not found: " + id.to_string()); }

std::optional<std::string> check_session_name(std::string_view name) {
    if (name.size() <= kMaxNameBytes) return std::nullopt;
    return "Session name too long: " + std::to_string(name.size()) + " bytes (at most " +
           std::to_string(kMaxNameBytes) + ")";
}

std::string default_session_name(const Uuid& id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto& b = id.bytes();
    std::string name = "Session ";
    for (int i = 0; i < 2; ++i) {
        name += hex[b[i] >> 4];
        name += hex[b[i] & 0xF];
    }
    return name;
}

Session::Session(Uuid id_, SessionInfo info_, std::unique_ptr<PtyHandle> pty_, TranscriptWriter transcript_,
                 asio::thread_pool& pool)
    : id(id_), info(std::move(info_)), pty(std::move(pty_)), transcript_strand(asio::make_strand(pool)),
      transcript(std::move(transcript_)) {}

SessionInfo Session::info_copy() const {
    std::lock_guard lock(info_mutex);
    return info;
}

SessionManager::SessionManager(asio::io_context& io, fs::path data_dir, SessionLimits limits)
    : SessionManager(io, std::move(data_dir), quorl::default_shell(), limits) {}

SessionManager::SessionManager(asio::io_context& io, fs::path data_dir, std::string default_shell,
                               SessionLimits limits)
    : io_(io), data_dir_(std::move(data_dir)), default_shell_(std::move(default_shell)), limits_(limits),
      reaper_(io.get_executor()) {}

SessionManager::~SessionManager() {
    {
        std::lock_guard lock(table_mutex_);
        sessions_.clear();
    }
    transcript_pool_.join();
    spawn_pool_.join();
}

asio::awaitable<Result<SessionInfo>> SessionManager::create(SessionCreate params) {
    if (params.name)
        if (auto refused = check_session_name(*params.name)) co_return Error(*refused);
    const Uuid id = Uuid::random_v4();
    SpawnRequest req;
    req.shell = params.shell.value_or(default_shell_);
    req.env = params.env;
    req.cols = params.cols;
    req.rows = params.rows;
    req.output_limits = {limits_.output_capacity, limits_.stall_limit};
    std::optional<fs::path> recorded_cwd;
    if (params.cwd) {
        req.cwd = params.cwd->string();
        recorded_cwd = params.cwd;
    } else if (auto home = user_home()) {
        req.cwd = *home;
        // The record travels as UTF-8 text; a home that is not UTF-8 is left out.
        if (is_utf8(*home)) recorded_cwd = fs::path(*home);
    }
    const fs::path session_dir = data_dir_ / "sessions" / id.to_string();

    struct Parts {
        std::unique_ptr<PtyHandle> pty;
        std::optional<TranscriptWriter> transcript;
    };
    // fork/exec and the transcript's files: blocking work, off the I/O threads.
    // The reply carries only the outermost message: it names the innermost
    // cause (the step and the OS error) too.
    auto failed = [](Error e, std::string_view what) {
        std::string cause = e.chain().back();
        return std::move(e).context(std::string(what) + ": " + cause);
    };
    auto parts = co_await run_on(spawn_pool_.get_executor(), [&]() -> Result<Parts> {
        auto pty = PtyHandle::spawn(io_, reaper_, req);
        if (!pty) return failed(std::move(pty).error(), "Failed to spawn PTY");
        auto transcript = TranscriptWriter::create(session_dir);
        // Dropping the handle on failure ends the shell just started.
        if (!transcript) return failed(std::move(transcript).error(), "Failed to create transcript writer");
        return Parts{std::move(pty).value(), std::move(transcript).value()};
    });
    if (!parts) {
        // The whole chain below the reply's message, e.g. "Failed to open PTY
        // pair: grantpt: ...".
        const auto& chain = parts.error().chain();
        std::string causes;
        for (std::size_t i = 1; i < chain.size(); ++i) causes += (i > 1 ? ": " : "") + escape_control(chain[i]);
        session_log().warn("Failed to create a session: {}", causes);
        co_return std::move(parts).error();
    }

    SessionInfo info;
    info.id = id;
    info.name = params.name.value_or(default_session_name(id));
    info.host_id = "local";
    info.shell = req.shell;
    info.cwd = recorded_cwd;
    info.status = protocol::SessionStatus::Running;
    info.kind = params.kind;
    info.created_at = protocol::Timestamp::now();
    info.last_activity = protocol::Timestamp::now();
    info.pid = parts->pty->pid();

    auto session = std::make_shared<Session>(id, info, std::move(parts->pty), std::move(*parts->transcript),
                                             transcript_pool_);
    // Subscribe the transcript before the first read so the first prompt is kept.
    // Never cut off; woken after the clients, and for small output only a
    // moment later, so a keystroke's echo never wakes a transcript thread.
    auto rx = OutputChannel::subscribe_with_room(session->pty->output(), session->transcript_strand,
                                                 std::max(kTranscriptRoom, limits_.output_capacity), {},
                                                 async::Wake::Deferred);
    asio::co_spawn(session->transcript_strand, transcript_task(session, std::move(rx)), asio::detached);
    std::weak_ptr<Session> weak = session;
    session->pty->start([weak](int exit_code) {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->info_mutex);
            s->info.status = protocol::SessionStatus::Exited;
            s->info.exit_code = exit_code;
        }
    });
    {
        std::lock_guard lock(table_mutex_);
        sessions_.emplace(id, session);
    }
    session_log().info("Created session {} (name={}, pid={})", id.to_string(), escape_control(info.name),
                       info.pid ? "Some(" + std::to_string(*info.pid) + ")" : std::string("None"));
    co_return info;
}

std::vector<SessionInfo> SessionManager::list() const {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(table_mutex_);
        all.reserve(sessions_.size());
        for (const auto& [id, s] : sessions_) all.push_back(s);
    }
    std::vector<SessionInfo> out;
    out.reserve(all.size());
    for (const auto& s : all) out.push_back(s->info_copy());
    return out;
}

std::shared_ptr<Session> SessionManager::get(const Uuid& id) const {
    std::lock_guard lock(table_mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::size_t SessionManager::count() const {
    std::lock_guard lock(table_mutex_);
    return sessions_.size();
}

asio::awaitable<Result<void>> SessionManager::write(const Uuid& id, Bytes data) {
    auto s = get(id);
    if (!s) co_return session_not_found(id);
    co_return s->pty->write_now(std::move(data));
}

asio::awaitable<Result<void>> SessionManager::resize(const Uuid& id, std::uint16_t cols, std::uint16_t rows) {
    auto s = get(id);
    if (!s) co_return session_not_found(id);
    co_return co_await s->pty->resize(cols, rows);
}

asio::awaitable<Result<void>> SessionManager::kill(const Uuid& id) {
    std::shared_ptr<Session> s;
    {
        std::lock_guard lock(table_mutex_);
        auto it = sessions_.find(id);
        if (it != sessions_.end()) {
            s = std::move(it->second);
            sessions_.erase(it);
        }
    }
    if (!s) co_return session_not_found(id);
    // The teardown completes even when the signal fails; the error is still reported.
    auto result = co_await s->pty->kill();
    {
        std::lock_guard lock(s->info_mutex);
        s->info.status = protocol::SessionStatus::Exited;
    }
    session_log().info("Killed session {}", id.to_string());
    co_return result;
}

Result<void> SessionManager::rename(const Uuid& id, std::string name) {
    if (auto refused = check_session_name(name)) return Error(*refused);
    auto s = get(id);
    if (!s) return session_not_found(id);
    std::lock_guard lock(s->info_mutex);
    s->info.name = std::move(name);
    return {};
}

asio::awaitable<Result<SessionManager::Attached>> SessionManager::attach_output(const Uuid& id,
                                                                                 std::uint64_t max_bytes,
                                                                                 asio::any_io_executor ex,
                                                                                 std::function<void()> on_cut_off) {
    auto s = get(id);
    if (!s) co_return session_not_found(id);
    // Subscribed first, so output sent while the history is read comes live;
    // the history then ends where the receiver begins.
    auto sub = co_await s->pty->subscribe_counted(std::move(ex), std::move(on_cut_off));
    const std::uint64_t sent = sub.second;
    Attached out{std::move(sub.first), {}};
    if (max_bytes == 0) co_return out;
    // The transcript task trails the output by a moment: wait for it to take
    // what was sent (bounded: a transcript that stopped still gives what it
    // holds). The timer is the connection's: the transcript pool runs none.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    s->pty->output()->wake_deferred();  // not worth waiting out its delay
    for (int i = 0; i < 1000; ++i) {
        if (co_await run_on(s->transcript_strand, [&] { return s->recorded >= sent; })) break;
        wait.expires_after(std::chrono::milliseconds(2));
        co_await wait.async_wait(asio::use_awaitable);
    }
    auto history = co_await run_on(s->transcript_strand, [&] { return history_before(*s, sent, max_bytes); });
    // An unreadable transcript costs the replay, never the attach.
    if (history) out.history = std::move(history).value();
    else session_log().warn("Failed to read history of {}: {}", id.to_string(), history.error().message());
    co_return out;
}

asio::awaitable<Result<std::pair<Bytes, std::uint64_t>>> SessionManager::read_range(const Uuid& id,
                                                                                      std::uint64_t offset,
                                                                                      std::uint64_t length) {
    auto s = get(id);
    if (!s) co_return session_not_found(id);
    co_return co_await run_on(s->transcript_strand, [&]() -> Result<std::pair<Bytes, std::uint64_t>> {
        auto data = s->transcript.read_range(offset, length);
        if (!data) return std::move(data).error();
        return std::pair<Bytes, std::uint64_t>(std::move(data).value(), s->transcript.byte_counter());
    });
}

}  // namespace quorl::daemon
