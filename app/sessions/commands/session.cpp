#include "commands/session.hpp"

#include "daemon_client.hpp"
#include "dispatcher.hpp"
#include "event_fanout.hpp"
#include "log.hpp"
#include "orchestrator.hpp"
#include "state.hpp"

#include <quorl/protocol/message.hpp>
#include <quorl/protocol/session.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

namespace quorl::app {

using namespace quorl::protocol;
using nlohmann::json;

namespace {

constexpr std::uint64_t kDefaultHistoryBytes = 65'536;

quorl::Result<Uuid> parse_session_id(const std::string& text) {
    auto id = Uuid::parse(text);
    if (!id) return quorl::Error(fmt::format("Invalid session ID: {}", id.error().message()));
    return id.value();
}

// Sends one request; a client failure becomes its outermost message only.
asio::awaitable<quorl::Result<Response>> send(CommandContext& ctx, Request request) {
    auto& client = ctx.state->daemon_client;
    if (!client) co_return quorl::Error("Daemon connection lost");
    auto reply = co_await client->request(std::move(request));
    if (!reply) co_return quorl::Error(reply.error().message());
    co_return std::move(reply).value();
}

// The failure for a reply other than the expected one.
quorl::Error reply_failure(const Response& reply) {
    if (auto* err = reply.get_if<Response::Error>()) return quorl::Error(err->error.display());
    return quorl::Error("Unexpected response");
}

CommandOutcome session_info_json(const SessionInfo& info) {
    auto j = to_json(info);
    if (!j) return quorl::Error(j.error().message());
    return json(j.value());
}

// ---- session_create ----------------------------------------------------------

struct CreateArgs {
    std::optional<std::string> name, shell, cwd;
    std::optional<std::uint16_t> cols, rows;
    std::optional<std::string> workspace_id;
};

CreateArgs decode_create(ArgReader& r) {
    CreateArgs a;
    a.name = r.optional<std::string>("name");
    a.shell = r.optional<std::string>("shell");
    a.cwd = r.optional<std::string>("cwd");
    a.cols = r.optional<std::uint16_t>("cols");
    a.rows = r.optional<std::uint16_t>("rows");
    a.workspace_id = r.optional<std::string>("workspaceId");
    return a;
}

asio::awaitable<CommandOutcome> session_create(CommandContext& ctx, CreateArgs a) {
    SessionCreate params;
    params.name = a.name;
    params.shell = a.shell;
    if (a.cwd) params.cwd = std::filesystem::path(*a.cwd);
    if (a.cols) params.cols = *a.cols;
    if (a.rows) params.rows = *a.rows;
    Request request(Request::SessionCreate{std::move(params)});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    auto* created = reply->get_if<Response::SessionCreated>();
    if (!created) co_return reply_failure(*reply);
    ctx.state->orchestrator->register_session(created->info.id, created->info.name, "",
                                              a.workspace_id.value_or(""));
    co_return session_info_json(created->info);
}

// ---- session_list --------------------------------------------------------------

asio::awaitable<CommandOutcome> session_list(CommandContext& ctx, NoArgs) {
    Request request(Request::SessionList{});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    auto* list = reply->get_if<Response::SessionList>();
    if (!list) co_return reply_failure(*reply);
    json out = json::array();
    for (const auto& info : list->sessions) {
        auto j = session_info_json(info);
        if (!j) co_return std::move(j).error();
        out.push_back(std::move(j).value());
    }
    co_return out;
}

// ---- session_attach -----------------------------------------------------------

struct AttachArgs {
    std::string session_id;
    std::optional<std::uint64_t> history_bytes;
    std::shared_ptr<ChannelSink> on_output;
};

AttachArgs decode_attach(ArgReader& r) {
    AttachArgs a;
    a.session_id = r.required<std::string>("sessionId");
    a.history_bytes = r.optional<std::uint64_t>("historyBytes");
    a.on_output = r.channel("onOutput");
    return a;
}

asio::awaitable<CommandOutcome> session_attach(CommandContext& ctx, AttachArgs a) {
    auto id = parse_session_id(a.session_id);
    if (!id) co_return std::move(id).error();
    // Subscribed before the attach request, so the history event that the
    // daemon sends ahead of its reply is already waiting in our receiver.
    auto receiver = ctx.state->session_subscribers->subscribe(*id, ctx.executor);
    Request request(Request::SessionAttach{*id, a.history_bytes.value_or(kDefaultHistoryBytes)});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->is<Response::SessionAttached>()) co_return reply_failure(*reply);
    asio::co_spawn(ctx.executor, forward_session_output(std::move(receiver), std::move(a.on_output), *id),
                   asio::detached);
    co_return json(nullptr);
}

// ---- session_write, session_resize, session_rename, session_kill ------------

struct WriteArgs {
    std::string session_id;
    Bytes data;
};

asio::awaitable<CommandOutcome> session_write(CommandContext& ctx, WriteArgs a) {
    auto id = parse_session_id(a.session_id);
    if (!id) co_return std::move(id).error();
    Request request(Request::SessionWrite{*id, std::move(a.data)});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->is<Response::Written>()) co_return reply_failure(*reply);
    co_return json(nullptr);
}

struct ResizeArgs {
    std::string session_id;
    std::uint16_t cols = 0, rows = 0;
};

asio::awaitable<CommandOutcome> session_resize(CommandContext& ctx, ResizeArgs a) {
    auto id = parse_session_id(a.session_id);
    if (!id) co_return std::move(id).error();
    Request request(Request::SessionResize{*id, a.cols, a.rows});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->is<Response::Resized>()) co_return reply_failure(*reply);
    co_return json(nullptr);
}

struct RenameArgs {
    std::string session_id, name;
};

asio::awaitable<CommandOutcome> session_rename(CommandContext& ctx, RenameArgs a) {
    auto id = parse_session_id(a.session_id);
    if (!id) co_return std::move(id).error();
    Request request(Request::SessionRename{*id, std::move(a.name)});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->is<Response::SessionRenamed>()) co_return reply_failure(*reply);
    co_return json(nullptr);
}

struct KillArgs {
    std::string session_id;
};

asio::awaitable<CommandOutcome> session_kill(CommandContext& ctx, KillArgs a) {
    auto id = parse_session_id(a.session_id);
    if (!id) co_return std::move(id).error();
    Request request(Request::SessionKill{*id, std::nullopt});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    if (!reply->is<Response::SessionKilled>()) co_return reply_failure(*reply);
    ctx.state->orchestrator->unregister(*id);
    co_return json(nullptr);
}

// ---- session_kill_all_local ----------------------------------------------------

asio::awaitable<CommandOutcome> session_kill_all_local(CommandContext& ctx, NoArgs) {
    Request request(Request::SessionList{});
    auto reply = co_await send(ctx, std::move(request));
    if (!reply) co_return std::move(reply).error();
    auto* list = reply->get_if<Response::SessionList>();
    if (!list) co_return quorl::Error("Unexpected response from session list");
    std::uint32_t killed = 0;
    // One at a time: each kill is awaited before the next is sent.
    for (const auto& info : list->sessions) {
        if (info.status == SessionStatus::Exited) continue;
        Request kill_request(Request::SessionKill{info.id, std::nullopt});
        auto kill = co_await send(ctx, std::move(kill_request));
        if (!kill) {
            log_event(LogLevel::Warn, fmt::format("Failed to kill session {}: {}", info.id, kill.error().message()));
        } else if (kill->is<Response::SessionKilled>()) {
            ++killed;
        } else if (auto* err = kill->get_if<Response::Error>()) {
            log_event(LogLevel::Warn, fmt::format("Failed to kill session {}: {}", info.id, err->error.display()));
        }
    }
    co_return json(killed);
}

}  // namespace

void register_session_commands(Dispatcher& d) {
    d.add(make_command("session_create", decode_create, session_create));
    d.add(make_command("session_list", no_args, session_list));
    d.add(make_command("session_attach", decode_attach, session_attach));
    d.add(make_command(
        "session_write",
        [](ArgReader& r) { return WriteArgs{r.required<std::string>("sessionId"), r.required<Bytes>("data")}; },
        session_write));
    d.add(make_command(
        "session_resize",
        [](ArgReader& r) {
            ResizeArgs a;
            a.session_id = r.required<std::string>("sessionId");
            a.cols = r.required<std::uint16_t>("cols");
            a.rows = r.required<std::uint16_t>("rows");
            return a;
        },
        session_resize));
    d.add(make_command(
        "session_rename",
        [](ArgReader& r) {
            RenameArgs a;
            a.session_id = r.required<std::string>("sessionId");
            a.name = r.required<std::string>("name");
            return a;
        },
        session_rename));
    d.add(make_command(
        "session_kill", [](ArgReader& r) { return KillArgs{r.required<std::string>("sessionId")}; }, session_kill));
    d.add(make_command("session_kill_all_local", no_args, session_kill_all_local));
}

}  // namespace quorl::app
