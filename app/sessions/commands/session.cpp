/*
 * Serves the local session commands by turning each call into a daemon request and the reply into
 * a command outcome. Create, list, rename and kill-all build a Request, pass it through send and
 * accept one reply type per request; other replies become failures. Attach, write, resize and kill
 * go through on_backend instead, which asks a BackendOf for a backend on each call, so the same
 * rows can serve other backends under another prefix. The service slots are read when a command
 * runs, not when it is registered, so registration may come before the slots are filled.
 */
#include "sessions/commands/session.hpp"

#include "sessions/backend.hpp"

#include "local/daemon_client.hpp"
#include "core/dispatcher.hpp"
#include "local/event_fanout.hpp"
#include "core/log.hpp"
#include "registry/orchestrator.hpp"

#include <quorl/protocol/message.hpp>
#include <quorl/protocol/session.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace quorl::app {

using namespace quorl::protocol;
using nlohmann::json;

namespace {

// Sends one request; a client failure becomes its outermost message only.
asio::awaitable<quorl::Result<Response>> send(const LocalSessionSlots& s, Request request) {
    // Copying the pointer keeps this client alive across the await, even if the slot is given
    // another value meanwhile.
    auto client = s.daemon->require()->client;
    if (!client) co_return quorl::Error("Daemon connection lost");
    auto reply = co_await client->request(std::move(request));
    if (!reply) co_return quorl::Error(reply.error().message());
    co_return std::move(reply).value();
}

// The failure for a reply other than the expected one.
quorl::Error reply_failure(const Response& reply) {
    // The daemon's own text reaches the caller, such as "session not found: " and the id; a reply
    // of the wrong kind has no text to show, so it gets a fixed one.
    if (auto* err = reply.get_if<Response::Error>()) return quorl::Error(err->error.display());
    return quorl::Error("Unexpected response");
}

quorl::Result<nlohmann::ordered_json> session_info_json(const SessionInfo& info) {
    auto j = to_json(info);
    if (!j) return quorl::Error(j.error().message());
    return std::move(j).value();
}

// ---- session_create ----------------------------------------------------------

struct CreateArgs {
    // An absent key leaves its field empty, and an explicit null for name does the same.
    std::optional<std::string> name, shell, cwd;
    std::optional<std::uint16_t> cols, rows;
    std::optional<std::string> workspace_id;
};

const auto decode_create =
    decode_fields(field("name", &CreateArgs::name), field("shell", &CreateArgs::shell), field("cwd", &CreateArgs::cwd),
                  field("cols", &CreateArgs::cols), field("rows", &CreateArgs::rows),
                  field("workspaceId", &CreateArgs::workspace_id));

// The registry is touched only after the daemon confirms with SessionCreated, so a refused or
// failed create leaves no entry behind.
asio::awaitable<CommandOutcome> session_create(LocalSessionSlots s, CommandContext&, CreateArgs a) {
    SessionCreate params;
    params.name = a.name;
    params.shell = a.shell;
    if (a.cwd) params.cwd = std::filesystem::path(*a.cwd);
    // Without an argument the defaults of SessionCreate stand, so rows 40 alone asks for 80 by 40.
    if (a.cols) params.cols = *a.cols;
    if (a.rows) params.rows = *a.rows;
    Request request(Request::SessionCreate{std::move(params)});
    // Fetched before the request goes out, so registering after the reply needs no second look at
    // the slot.
    auto orchestrator = s.orchestrator->require();
    auto reply = co_await send(s, std::move(request));
    if (!reply) co_return std::move(reply).error();
    auto* created = reply->get_if<Response::SessionCreated>();
    if (!created) co_return reply_failure(*reply);
    // The name is taken from the reply because the caller may have given none. The empty third
    // argument is the host id, and a missing workspaceId is stored as an empty string.
    orchestrator->register_session(created->info.id, created->info.name, "", a.workspace_id.value_or(""));
    auto info = session_info_json(created->info);
    if (!info) co_return std::move(info).error();
    co_return ordered_result(*info);
}

// ---- session_list --------------------------------------------------------------

asio::awaitable<CommandOutcome> session_list(LocalSessionSlots s, CommandContext&, NoArgs) {
    Request request(Request::SessionList{});
    auto reply = co_await send(s, std::move(request));
    if (!reply) co_return std::move(reply).error();
    auto* list = reply->get_if<Response::SessionList>();
    if (!list) co_return reply_failure(*reply);
    // Made an array at once, because a default-constructed value would be null and an empty list
    // must come out as [].
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& info : list->sessions) {
        auto j = session_info_json(info);
        // One session that can't be converted fails the whole command; no partial list is
        // returned.
        if (!j) co_return std::move(j).error();
        out.push_back(std::move(j).value());
    }
    co_return ordered_result(out);
}

// ---- session_rename ------------------------------------------------------------

struct RenameArgs {
    std::string session_id, name;
};

asio::awaitable<CommandOutcome> session_rename(LocalSessionSlots s, CommandContext&, RenameArgs a) {
    // The result is unused: the call puts the daemon check ahead of the id check, the order
    // on_backend also has by picking its backend first.
    s.daemon->require();
    auto id = parse_session_id(a.session_id);
    if (!id) co_return std::move(id).error();
    Request request(Request::SessionRename{*id, std::move(a.name)});
    auto reply = co_await send(s, std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->is<Response::SessionRenamed>()) co_return reply_failure(*reply);
    co_return json(nullptr);
}

// ---- attach, write, resize, kill: one set of rows over any backend ----------

struct AttachArgs {
    std::string session_id;
    // Stays empty when the caller gives none or the row does not take it; the local backend then
    // asks for 65536 bytes.
    std::optional<std::uint64_t> history_bytes;
    // Shared because the task that forwards output still uses the sink after the attach command
    // has returned.
    std::shared_ptr<ChannelSink> on_output;
};

struct WriteArgs {
    std::string session_id;
    Bytes data;
};

struct ResizeArgs {
    std::string session_id;
    std::uint16_t cols = 0, rows = 0;
};

struct KillArgs {
    std::string session_id;
};

// Turns a backend call's outcome into the command's (null on success).
CommandOutcome done(quorl::Result<void> r) {
    if (!r) return std::move(r).error();
    return json(nullptr);
}

// ---- session_kill_all_local ----------------------------------------------------

asio::awaitable<CommandOutcome> session_kill_all_local(LocalSessionSlots s, CommandContext&, NoArgs) {
    // Works from the one list fetched here, so a session created while the loop runs is not
    // killed.
    Request request(Request::SessionList{});
    auto reply = co_await send(s, std::move(request));
    if (!reply) co_return std::move(reply).error();
    auto* list = reply->get_if<Response::SessionList>();
    if (!list) co_return quorl::Error("Unexpected response from session list");
    std::uint32_t killed = 0;
    // One at a time: each kill is awaited before the next is sent.
    for (const auto& info : list->sessions) {
        // Only Exited is passed over; an Idle session is killed like a running one.
        if (info.status == SessionStatus::Exited) continue;
        Request kill_request(Request::SessionKill{info.id, std::nullopt});
        auto kill = co_await send(s, std::move(kill_request));
        // A failed kill is logged and the loop goes on, so one stubborn session does not spare
        // those after it.
        if (!kill) {
            log_event(LogLevel::Warn, fmt::format("Failed to kill session {}: {}", info.id, kill.error().message()));
        } else if (kill->is<Response::SessionKilled>()) {
            // Counts confirmed kills only: with two running sessions, one idle and one exited, and
            // the idle one's kill refused, the result is 2.
            ++killed;
        } else if (auto* err = kill->get_if<Response::Error>()) {
            log_event(LogLevel::Warn, fmt::format("Failed to kill session {}: {}", info.id, err->error.display()));
        }
    }
    co_return json(killed);
}


// Parses the row's session id and runs one call on the row's backend; nothing
// suspends before the backend call starts. By value: the coroutine outlives
// the row's arguments.
template <class Call>
asio::awaitable<CommandOutcome> on_backend(BackendOf backend_of, std::string session_id, Call call) {
    // Held in this frame until the call ends, since the call only borrows a reference and
    // local_backend makes a new object each time.
    auto backend = backend_of();
    auto id = parse_session_id(session_id);
    if (!id) co_return std::move(id).error();
    co_return done(co_await call(*backend, *id));
}

}  // namespace

// Each row name is the prefix plus a verb, so "session_" gives "session_attach". Every handler
// keeps its own copy of backend_of and calls it per command.
void register_session_io_commands(Dispatcher& d, std::string_view prefix, BackendOf backend_of,
                                  bool attach_takes_history) {
    const std::string p(prefix);
    d.add(make_command(
        p + "attach",
        [attach_takes_history](ArgReader& r) {
            // Decoded by hand because historyBytes is read only for some backends and onOutput is
            // a channel, not a plain value.
            AttachArgs a;
            a.session_id = r.required<std::string>("sessionId");
            if (attach_takes_history) a.history_bytes = r.optional<std::uint64_t>("historyBytes");
            a.on_output = r.channel("onOutput");
            return a;
        },
        [backend_of](CommandContext& ctx, AttachArgs a) {
            // The executor is copied out of ctx because the closure moves into the coroutine,
            // while ctx is only borrowed here.
            return on_backend(backend_of, a.session_id, [a, ex = ctx.executor](SessionBackend& b, Uuid id) {
                return b.attach(id, a.history_bytes, a.on_output, ex);
            });
        }));
    d.add(make_command(
        p + "write", decode_fields(field("sessionId", &WriteArgs::session_id), field("data", &WriteArgs::data)),
        // Nothing suspends before the backend queues the bytes, so writes
        // keep the order of their calls.
        [backend_of](CommandContext&, WriteArgs a) {
            // Mutable so that the bytes can be moved on instead of copied; this is sound because
            // on_backend runs the call once.
            return on_backend(backend_of, a.session_id, [data = std::move(a.data)](SessionBackend& b, Uuid id) mutable {
                return b.write(id, std::move(data));
            });
        }));
    d.add(make_command(
        p + "resize",
        decode_fields(field("sessionId", &ResizeArgs::session_id), field("cols", &ResizeArgs::cols),
                      field("rows", &ResizeArgs::rows)),
        [backend_of](CommandContext&, ResizeArgs a) {
            return on_backend(backend_of, a.session_id,
                              [a](SessionBackend& b, Uuid id) { return b.resize(id, a.cols, a.rows); });
        }));
    d.add(make_command(
        p + "kill", decode_fields(field("sessionId", &KillArgs::session_id)), [backend_of](CommandContext&, KillArgs a) {
            return on_backend(backend_of, a.session_id, [](SessionBackend& b, Uuid id) { return b.kill(id); });
        }));
}

void register_session_commands(Dispatcher& d, LocalSessionSlots s) {
    d.add(make_command("session_create", decode_create, with_services(s, session_create)));
    d.add(make_command("session_list", no_args, with_services(s, session_list)));
    // The final true lets session_attach read historyBytes.
    register_session_io_commands(d, "session_", local_backend(s.daemon, s.orchestrator), true);
    d.add(make_command("session_rename",
                       decode_fields(field("sessionId", &RenameArgs::session_id), field("name", &RenameArgs::name)),
                       with_services(s, session_rename)));
    d.add(make_command("session_kill_all_local", no_args, with_services(s, session_kill_all_local)));
}

}  // namespace quorl::app
