// The remote session operations of RemoteSessionManager: create, reconnect,
// list, kill, resize, write. Each runs the remote daemon's command line over
// the host's cached connection; the session map is locked only for one map
// operation.
#include "remote/remote_session_manager.hpp"

#include "core/log.hpp"
#include "registry/orchestrator.hpp"

#include <quorl/async/with_timeout.hpp>
#include <quorl/base/shell_quote.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include <thread>

namespace quorl::app {

namespace asio = boost::asio;
using quorl::protocol::SessionInfo;
using quorl::protocol::Uuid;

namespace {

// Used by a reconnect that names no socket, when the listing on the versioned socket fails or does
// not contain the wanted session id.
constexpr const char* kLegacySocket = "~/.quorl/daemon.sock";

// Builds the record that create and reconnect both return. The timestamps are taken here, so after
// a reconnect created_at is the moment of the reconnect, not the start of the remote session. pid
// comes from the daemon's reply after a create and is nullopt after a reconnect, which reads no
// pid.
SessionInfo remote_session_info(const Uuid& id, const std::string& name, const std::string& host_id,
                                const Uuid& remote_id, const std::string& socket, std::optional<std::uint32_t> pid) {
    SessionInfo info;
    info.id = id;
    info.name = name;
    info.host_id = host_id;
    info.shell = "ssh+daemon";
    info.status = quorl::protocol::SessionStatus::Running;
    info.created_at = quorl::protocol::Timestamp::now();
    info.last_activity = quorl::protocol::Timestamp::now();
    info.pid = pid;
    // info.id is the local id, so these tags are the one place in the record that holds the
    // daemon's own id and its socket. A later reconnect needs the same two values as its remote_id
    // and daemon_socket.
    info.tags = {"persistent", "remote_id:" + remote_id.to_string(), "daemon_socket:" + socket};
    return info;
}

// The JSON object of a reply that may carry log lines around it.
std::string_view cut_json_object(std::string_view text) {
    // Cuts from the first opening to the last closing brace, so nested objects stay whole: `log
    // {"a":{"b":1}} done` gives `{"a":{"b":1}}`.
    auto first = text.find('{');
    auto last = text.rfind('}');
    // Text without a proper pair goes back unchanged and is left for the parser to reject. For `}
    // {` the subtraction below would wrap around, hence the last < first test.
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return text;
    return text.substr(first, last - first + 1);
}

// The division is done in double so that fractions survive, and {:g} drops trailing zeros: 5000 ms
// reads "5 s", 1500 ms reads "1.5 s".
std::string no_answer(std::chrono::milliseconds limit) {
    return fmt::format("no answer from the host within {:g} s", static_cast<double>(limit.count()) / 1000);
}

}  // namespace

// All or nothing: the first bad item fails the whole listing, so a caller does not get a partial
// one. Keys not read here are ignored. The text goes to the strict parser uncut, so unlike the
// create reply it may not have log lines around the JSON.
quorl::Result<std::vector<RemoteDaemonSession>> parse_remote_session_list(std::string_view text) {
    auto parsed = quorl::protocol::parse_json_strict(text);
    if (!parsed) return std::move(parsed).error();
    if (!parsed->is_array()) return quorl::Error("expected an array of sessions");
    std::vector<RemoteDaemonSession> out;
    for (const auto& item : *parsed) {
        if (!item.is_object()) return quorl::Error("expected a session object");
        RemoteDaemonSession s;
        // These checks must precede the reads below: on a const nlohmann object operator[]
        // requires the key to exist, and get<std::string>() throws on another type.
        for (const char* key : {"id", "name", "status"}) {
            auto it = item.find(key);
            if (it == item.end()) return quorl::Error(fmt::format("missing field `{}`", key));
            if (!it->is_string()) return quorl::Error(fmt::format("invalid type for `{}`: expected a string", key));
        }
        s.id = item["id"].get<std::string>();
        s.name = item["name"].get<std::string>();
        s.status = item["status"].get<std::string>();
        // A missing cwd and a null one both leave the field empty; a value of another type is an
        // error.
        if (auto it = item.find("cwd"); it != item.end() && !it->is_null()) {
            if (!it->is_string()) return quorl::Error("invalid type for `cwd`: expected a string");
            s.cwd = it->get<std::string>();
        }
        out.push_back(std::move(s));
    }
    return out;
}

// Starts the detached coroutine that relays one session's output, and records it twice: weakly in
// relayed_, so that its channel can be closed, and in relays_running_, so that its end can be
// waited for. relayed_ is separate from sessions_ because kill_session erases from the map while
// the relay may still be running.
void RemoteSessionManager::start_relay(std::shared_ptr<RemoteSession> session, asio::any_io_executor ex,
                                       std::shared_ptr<OrchestratorState> orchestrator) {
    {
        std::lock_guard lock(sessions_mu_);
        // Entries of destroyed sessions are dropped on each start, which keeps the list from
        // growing with the number of sessions ever opened.
        std::erase_if(relayed_, [](const auto& w) { return w.expired(); });
        relayed_.push_back(session);
    }
    // Counted before the spawn, so that close_relays_blocking also waits for a relay that has been
    // spawned but has not run yet.
    relays_running_->fetch_add(1);
    // The lambda captures nothing on purpose: parameters are copied into the coroutine frame,
    // while captures would live in the lambda object, which is gone once start_relay returns.
    auto counted = [](std::shared_ptr<RemoteSession> s, std::shared_ptr<OrchestratorState> o,
                      std::shared_ptr<std::atomic<std::size_t>> running) -> asio::awaitable<void> {
        // The destructor lowers the count whether run_relay returns or throws. Sharing ownership
        // of the counter lets a relay finish after the manager is gone.
        struct Done {
            std::shared_ptr<std::atomic<std::size_t>> n;
            ~Done() { n->fetch_sub(1); }
        } done{running};
        co_await run_relay(std::move(s), std::move(o));
    };
    asio::co_spawn(ex, counted(std::move(session), std::move(orchestrator), relays_running_), asio::detached);
}

// Closes the channels of the relayed sessions still alive, then polls until no relay runs or the
// limit is over. It blocks its thread, so it must not be called on the only thread that runs the
// relays' executor: the count could not fall and the whole limit would pass.
void RemoteSessionManager::close_relays_blocking(std::chrono::milliseconds limit) {
    std::vector<std::shared_ptr<RemoteSession>> open;
    {
        std::lock_guard lock(sessions_mu_);
        for (auto& w : relayed_)
            if (auto s = w.lock()) open.push_back(std::move(s));
    }
    // Closing happens after the lock is released, so nothing that close() sets off can wait on
    // sessions_mu_ held here.
    for (auto& s : open) s->channel->close();
    // Drops this function's references before the wait; otherwise they would keep the sessions
    // alive until it returned.
    open.clear();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (relays_running_->load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Hands out shared ownership, so a caller can use the session across a co_await even if
// kill_session erases it meanwhile. An unknown id gives null.
std::shared_ptr<RemoteSession> RemoteSessionManager::find(const Uuid& id) {
    std::lock_guard lock(sessions_mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<RemoteSession>> RemoteSessionManager::sessions() {
    std::lock_guard lock(sessions_mu_);
    std::vector<std::shared_ptr<RemoteSession>> out;
    for (auto& [id, s] : sessions_) out.push_back(s);
    return out;
}

// Connects, makes sure of the daemon, creates the session there and attaches to it. The map is not
// touched until the attach has succeeded, so a failed step leaves no local entry. An empty
// progress callback is allowed.
asio::awaitable<quorl::Result<SessionInfo>> RemoteSessionManager::create_session(RemoteCreate req,
                                                                                RemoteProgress progress,
                                                                                asio::any_io_executor relay_ex) {
    auto report = [&](std::string_view stage) {
        if (progress) progress(stage);
    };
    report("Connecting");
    auto conn = co_await connections_->get_or_connect(req.host_id, std::move(req.config));
    if (!conn) co_return std::move(conn).error();
    report("InstallingDaemon");
    auto daemon = co_await deployer_->ensure_daemon(*conn);
    if (!daemon) co_return std::move(daemon).error();
    // ensure_daemon has already returned, so these two stages go out back to back; a receiver sees
    // four stages in a fixed order.
    report("StartingDaemon");
    report("CreatingSession");

    // The name is free text on a shell command line and must be quoted; cols and rows are numbers
    // and need no quoting.
    const std::string command = daemon->cli(
        fmt::format("session create --name {} --cols {} --rows {} --json", single_quote(req.name), req.cols, req.rows));
    log_event(LogLevel::Info, fmt::format("Creating remote session: {}", command));
    auto ran = co_await (*conn)->exec(command, kRemoteCliOutputLimit);
    if (!ran) co_return std::move(ran).error();
    const std::string output = trim(ran->output);
    if (ran->exit_status != 0) {
        co_return quorl::Error(fmt::format("Remote session create failed (exit {}):\n{}", ran->exit_status,
                                           output.empty() ? "(no output — stderr may have been lost)" : output));
    }
    log_event(LogLevel::Debug, fmt::format("Remote session create output: {}", output));
    auto reply = quorl::protocol::session_info_from_json_text(cut_json_object(output));
    if (!reply) co_return quorl::Error(fmt::format("Failed to parse remote session info from: {}", output));

    // The attach uses the id from the daemon's reply. Its channel stays open for the session's
    // life and shares the connection with the one-off commands.
    auto channel = co_await (*conn)->exec_interactive(daemon->cli("session attach " + reply->id.to_string()));
    if (!channel) co_return std::move(channel).error();

    // The session gets a fresh local id, which keys the map and is what callers pass in; the
    // daemon's id serves for command lines.
    auto session = std::make_shared<RemoteSession>(Uuid::random_v4(), reply->id, req.name, req.host_id, *daemon,
                                                   *conn, std::move(*channel));
    start_relay(session, relay_ex, orchestrator_->get());
    {
        std::lock_guard lock(sessions_mu_);
        sessions_[session->id] = session;
    }
    co_return remote_session_info(session->id, req.name, req.host_id, reply->id, daemon->socket, reply->pid);
}

// Finds the daemon program, settles on a socket, checks that the session is listed there, attaches
// and then resizes. The result is a new local session with its own id, bound to the existing
// remote one.
asio::awaitable<quorl::Result<RemoteReconnected>> RemoteSessionManager::reconnect_session(
    RemoteReconnect req, asio::any_io_executor relay_ex) {
    const std::string remote_text = req.remote_id.to_string();
    // One reconnect per host and remote session at a time; a call that waited
    // for one that succeeded takes its result instead of attaching again.
    std::shared_ptr<ReconnectSlot> slot;
    // Read before waiting, to tell whether another call succeeded meanwhile. Calls A and B both
    // read 0; A succeeds and sets 1; B then sees 1 against 0 and takes A's result. A call C that
    // starts later reads 1, finds it unchanged and attaches anew.
    std::uint64_t seen = 0;
    {
        std::lock_guard lock(lock_maps_mu_);
        // The length prefix keeps the key unambiguous whatever characters the host id contains:
        // host "ab" gives "2:ab|" and then the remote id.
        auto& s = reconnects_[fmt::format("{}:{}|{}", req.host_id.size(), req.host_id, remote_text)];
        if (!s) s = std::make_shared<ReconnectSlot>();
        slot = s;
        seen = slot->generation;
    }
    auto running = co_await slot->running.scoped_lock();
    {
        std::lock_guard lock(lock_maps_mu_);
        // A holder that failed left the generation as it was, so the next waiter makes its own
        // attempt.
        if (slot->generation != seen && slot->last) {
            auto same = slot->last->id;
            // A session killed since then is no longer in the map, and the call goes on to attach
            // anew. find() takes sessions_mu_ while lock_maps_mu_ is held; taking the two in the
            // opposite order elsewhere could deadlock.
            if (find(same)) co_return RemoteReconnected{*slot->last, true};
        }
    }

    auto conn = co_await connections_->get_or_connect(req.host_id, std::move(req.config));
    if (!conn) co_return std::move(conn).error();
    auto path = co_await deployer_->find_remote_daemon(*conn);
    if (!path) co_return std::move(path).error();

    std::string socket;
    if (req.daemon_socket) {
        socket = *req.daemon_socket;
    } else {
        DaemonRef versioned{*path, versioned_socket()};
        auto listed = co_await (*conn)->exec(versioned.cli("session list --json 2>&1"), kRemoteCliOutputLimit);
        if (!listed) co_return std::move(listed).error();
        // Here a failed listing is no error, it just selects the legacy socket. The listing below
        // is the one that decides whether the session exists.
        socket = listed->exit_status == 0 && listed->output.find(remote_text) != std::string::npos
                     ? versioned.socket
                     : std::string(kLegacySocket);
    }
    DaemonRef daemon{*path, socket};
    // Runs however the socket was chosen, so a socket given by the caller is checked too. A
    // nonzero exit means the daemon could not list; a missing id means that it answered without
    // this session.
    auto listed = co_await (*conn)->exec(daemon.cli("session list --json 2>&1"), kRemoteCliOutputLimit);
    if (!listed) co_return std::move(listed).error();
    if (listed->exit_status != 0) {
        co_return quorl::Error(fmt::format("Failed to list remote sessions on {}: {}", socket, trim(listed->output)));
    }
    if (listed->output.find(remote_text) == std::string::npos) {
        co_return quorl::Error(fmt::format("Remote session {} no longer exists on daemon ({})", remote_text, socket));
    }

    // Asks for up to 64 KiB of earlier output, so that the view does not start blank; a newly
    // created session has no history to ask for.
    auto channel =
        co_await (*conn)->exec_interactive(daemon.cli(fmt::format("session attach {} --history-bytes 65536", remote_text)));
    if (!channel) co_return std::move(channel).error();
    auto session = std::make_shared<RemoteSession>(Uuid::random_v4(), req.remote_id, req.name, req.host_id, daemon,
                                                   *conn, std::move(*channel));
    start_relay(session, relay_ex, orchestrator_->get());
    {
        std::lock_guard lock(sessions_mu_);
        sessions_[session->id] = session;
    }
    // After the insert, holding no lock: a slow host delays only this call.
    (void)co_await (*conn)->exec(
        daemon.cli(fmt::format("session resize {} --cols {} --rows {}", remote_text, req.cols, req.rows)),
        kRemoteCliOutputLimit);

    auto info = remote_session_info(session->id, req.name, req.host_id, req.remote_id, socket, std::nullopt);
    {
        // Done after the insert, so that a waiter's find() can succeed, and skipped by the error
        // returns above. Both fields change under one lock, and info is copied here before it is
        // moved out below.
        std::lock_guard lock(lock_maps_mu_);
        ++slot->generation;
        slot->last = info;
    }
    // false tells the caller that this call made the session, so registering it is up to that
    // caller.
    co_return RemoteReconnected{std::move(info), false};
}

asio::awaitable<quorl::Result<std::vector<RemoteDaemonSession>>> RemoteSessionManager::list_sessions(
    std::string host_id, SshConfig config) {
    auto conn = co_await connections_->get_or_connect(std::move(host_id), std::move(config));
    if (!conn) co_return std::move(conn).error();
    auto daemon = co_await deployer_->ensure_daemon(*conn);
    if (!daemon) co_return std::move(daemon).error();
    auto listed = co_await (*conn)->exec(daemon->cli("session list --json 2>&1"), kRemoteCliOutputLimit);
    if (!listed) co_return std::move(listed).error();
    if (listed->exit_status != 0) {
        co_return quorl::Error(fmt::format("Failed to list remote sessions: {}", trim(listed->output)));
    }
    auto parsed = parse_remote_session_list(listed->output);
    if (!parsed) co_return quorl::Error(fmt::format("Failed to parse session list: {}", parsed.error().message()));
    co_return std::move(parsed).value();
}

// A timeout keeps the session, but an exec error or a nonzero exit is just logged and the session
// is removed all the same. Otherwise one that the daemon no longer knows could never be taken off
// the list.
asio::awaitable<quorl::Result<void>> RemoteSessionManager::kill_session(Uuid id) {
    auto session = find(id);
    if (!session) co_return quorl::Error("Session not found");
    auto exec = session->connection->exec(session->daemon.cli("session kill " + session->remote_id.to_string()),
                                          kRemoteCliOutputLimit);
    auto answered = co_await quorl::async::with_timeout(std::move(exec), options_.command_timeout);
    // No answer: whether the kill got through is unknown, so the session stays
    // and the kill can be tried again; a connection that has ended fails at once below.
    if (!answered) co_return quorl::Error("Failed to send kill to remote daemon: " + no_answer(options_.command_timeout));
    // Two layers: answered is empty when the time ran out, and ran holds exec's own result or
    // error.
    auto& ran = *answered;
    if (!ran) {
        log_event(LogLevel::Warn, fmt::format("Failed to send kill to remote daemon: {}", ran.error().message()));
    } else if (ran->exit_status != 0) {
        log_event(LogLevel::Warn,
                  fmt::format("Remote session kill returned code {}: {}", ran->exit_status, trim(ran->output)));
    }
    {
        // Drops the map's reference only; a relay still holding the session keeps it alive until
        // it ends. Erasing an id that a second kill has already removed does nothing.
        std::lock_guard lock(sessions_mu_);
        sessions_.erase(id);
    }
    if (auto orch = orchestrator_->get()) orch->unregister(id);
    co_return quorl::Result<void>{};
}

asio::awaitable<quorl::Result<void>> RemoteSessionManager::resize(Uuid id, std::uint16_t cols, std::uint16_t rows) {
    auto session = find(id);
    if (!session) co_return quorl::Error("Session not found");
    // The outcome is not reported: the view sends its size again on the next
    // change. Only a host that does not answer is, so a view is never held up.
    auto exec = session->connection->exec(
        session->daemon.cli(fmt::format("session resize {} --cols {} --rows {}", session->remote_id, cols, rows)),
        kRemoteCliOutputLimit);
    auto answered = co_await quorl::async::with_timeout(std::move(exec), options_.command_timeout);
    if (!answered) co_return quorl::Error("Failed to resize remote session: " + no_answer(options_.command_timeout));
    co_return quorl::Result<void>{};
}

// Writes keep their call order because nothing suspends before the channel's write is started; a
// co_await added above it would let a later call overtake. Empty input succeeds without touching
// the channel, yet an unknown id is still an error.
asio::awaitable<quorl::Result<void>> RemoteSessionManager::write(Uuid id, std::string bytes) {
    auto session = find(id);  // no suspension before the write is queued
    if (!session) co_return quorl::Error("Session not found");
    if (bytes.empty()) co_return quorl::Result<void>{};
    co_return co_await session->channel->write(std::move(bytes));
}

}  // namespace quorl::app
