/*
 * Answers the requests to create, reconnect to and list sessions on remote hosts. A decoder turns
 * the arguments into a struct; the handler takes its services from the slots, builds the SSH
 * configuration and awaits the RemoteSessionManager. Arguments are checked before the first
 * co_await, so a bad one is refused with no connection opened. Sessions made by a create or
 * reconnect are then entered with the orchestrator under their local id, while a listing registers
 * nothing. Commands on a session already open are registered here as well, but run through the
 * remote backend.
 */
#include "sessions/commands/remote_session.hpp"

#include "sessions/commands/session.hpp"
#include "remote/host_params.hpp"
#include "registry/orchestrator.hpp"
#include "remote/remote_session_manager.hpp"

#include <quorl/protocol/session.hpp>

#include <fmt/format.h>

namespace quorl::app {

using nlohmann::json;
using quorl::protocol::SessionInfo;

namespace {

// The configuration of a host's arguments; NUL anywhere is refused before
// anything connects.
quorl::Result<SshConfig> host_config(const HostParams& host) {
    // Built before the NUL check, so when both would fail the caller sees the configuration's
    // error, such as an invalid auth method.
    auto config = build_ssh_config(host);
    if (!config) return config;
    if (auto ok = refuse_nul(host); !ok) return std::move(ok).error();
    return config;
}

CommandOutcome info_json(const SessionInfo& info) {
    auto j = quorl::protocol::to_json(info);
    if (!j) return quorl::Error(j.error().message());
    return ordered_result(j.value());
}

// ---- remote_session_create -------------------------------------------------------

struct RemoteCreateArgs {
    // Apart from the host, the arguments are optional; the handler fills in the defaults, and
    // without on_progress the stages are not sent.
    HostParams host;
    std::optional<std::string> name;
    std::optional<std::uint16_t> cols, rows;
    std::optional<std::string> workspace_id;
    std::shared_ptr<ChannelSink> on_progress;
};

RemoteCreateArgs decode_remote_create(ArgReader& r) {
    RemoteCreateArgs a;
    a.host = read_host_params(r, true);
    read_fields(r, a, field("name", &RemoteCreateArgs::name), field("cols", &RemoteCreateArgs::cols),
                field("rows", &RemoteCreateArgs::rows), field("workspaceId", &RemoteCreateArgs::workspace_id),
                field("onProgress", &RemoteCreateArgs::on_progress));
    return a;
}

// Both services are fetched before the first wait, so the orchestrator is already in hand when the
// remote session exists and has to be registered.
asio::awaitable<CommandOutcome> remote_session_create(RemoteSessionSlots s, CommandContext& ctx, RemoteCreateArgs a) {
    auto remote = s.remote_sessions->require();
    auto orchestrator = s.orchestrator->require();
    auto config = host_config(a.host);
    if (!config) co_return std::move(config).error();
    // The host id is copied rather than moved because the registration below needs it again. With
    // no name or size given, host "h" gets "h session" at 80 by 24.
    RemoteCreate request{a.host.host_id, std::move(*config), a.name.value_or(a.host.host_id + " session"),
                         a.cols.value_or(80), a.rows.value_or(24)};
    // Checks the final name, after the default has been applied, because that is the text that
    // goes onto the remote command line.
    if (auto ok = refuse_nul("name", request.name); !ok) co_return std::move(ok).error();
    auto sink = a.on_progress;
    // Holds the sink by value, so it lives as long as the callback does. Each stage goes out as
    // one message, such as {"type":"Connecting"}.
    RemoteProgress progress = [sink](std::string_view stage) {
        if (sink) sink->send_json(nlohmann::ordered_json{{"type", stage}});
    };
    auto made = co_await remote->create_session(std::move(request), std::move(progress), ctx.executor);
    if (!made) co_return std::move(made).error();
    // Registered under the local id, the one later commands pass; a missing workspace is entered
    // as an empty string.
    orchestrator->register_session(made->id, made->name, a.host.host_id, a.workspace_id.value_or(""));
    co_return info_json(*made);
}

// ---- remote_session_reconnect ----------------------------------------------------

struct ReconnectArgs {
    // There is no progress sink here, and remote_session_id is the daemon's own id, not the local
    // id of an earlier attachment.
    HostParams host;
    std::string remote_session_id;
    std::optional<std::string> name;
    std::optional<std::uint16_t> cols, rows;
    std::optional<std::string> workspace_id, daemon_socket;
};

ReconnectArgs decode_reconnect(ArgReader& r) {
    ReconnectArgs a;
    a.host = read_host_params(r, true);
    read_fields(r, a, field("remoteSessionId", &ReconnectArgs::remote_session_id), field("name", &ReconnectArgs::name),
                field("cols", &ReconnectArgs::cols), field("rows", &ReconnectArgs::rows),
                field("workspaceId", &ReconnectArgs::workspace_id),
                field("daemonSocket", &ReconnectArgs::daemon_socket));
    return a;
}

asio::awaitable<CommandOutcome> remote_session_reconnect(RemoteSessionSlots s, CommandContext& ctx, ReconnectArgs a) {
    auto remote = s.remote_sessions->require();
    auto orchestrator = s.orchestrator->require();
    auto config = host_config(a.host);
    if (!config) co_return std::move(config).error();
    std::string name = a.name.value_or(a.host.host_id + " session");
    // Parsing matters beyond the error text: the manager puts this id on a shell command line
    // without quoting, which relies on it having the fixed form of a UUID.
    auto remote_id = quorl::protocol::Uuid::parse(a.remote_session_id);
    if (!remote_id) co_return quorl::Error(fmt::format("Invalid remote session ID: {}", remote_id.error().message()));
    if (auto ok = refuse_nul("name", name); !ok) co_return std::move(ok).error();
    // Left unset, the socket is chosen by the manager, which tries the versioned one and then the
    // legacy one.
    if (a.daemon_socket) {
        if (auto ok = refuse_nul("daemonSocket", *a.daemon_socket); !ok) co_return std::move(ok).error();
    }
    RemoteReconnect request{a.host.host_id, std::move(*config), *remote_id, std::move(name),
                            a.cols.value_or(80), a.rows.value_or(24), a.daemon_socket};
    auto made = co_await remote->reconnect_session(std::move(request), ctx.executor);
    if (!made) co_return std::move(made).error();
    // A joined call shares the session that a concurrent call attached, and that call registers
    // it; doing so here as well would enter the same id twice. The joined caller also gets the
    // other call's record, including its name.
    if (!made->joined) {
        orchestrator->register_session(made->info.id, made->info.name, a.host.host_id, a.workspace_id.value_or(""));
    }
    co_return info_json(made->info);
}

// ---- remote_session_list -----------------------------------------------------------

asio::awaitable<CommandOutcome> remote_session_list(RemoteSessionSlots s, CommandContext&, HostParams host) {
    auto remote = s.remote_sessions->require();
    auto config = host_config(host);
    if (!config) co_return std::move(config).error();
    auto listed = co_await remote->list_sessions(host.host_id, std::move(*config));
    if (!listed) co_return std::move(listed).error();
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : *listed) {
        // The ordered JSON type keeps the keys in this order. cwd is written as null when unknown,
        // so the key is present in each entry.
        out.push_back({{"id", s.id},
                       {"name", s.name},
                       {"status", s.status},
                       {"cwd", s.cwd ? nlohmann::ordered_json(*s.cwd) : nlohmann::ordered_json(nullptr)}});
    }
    co_return ordered_result(out);
}

}  // namespace

// Each handler is bound to the slots, not to the services in them, so the commands can be
// registered before the services exist. The listing needs no struct of its own because it takes
// nothing but the host's arguments.
void register_remote_session_commands(Dispatcher& d, RemoteSessionSlots s) {
    d.add(make_command("remote_session_create", decode_remote_create, with_services(s, remote_session_create)));
    d.add(make_command("remote_session_reconnect", decode_reconnect, with_services(s, remote_session_reconnect)));
    d.add(make_command("remote_session_list", [](ArgReader& r) { return read_host_params(r, true); },
                       with_services(s, remote_session_list)));
    // Adds the commands for open sessions under the same name prefix, working on the remote
    // backend, which is made anew for each call.
    register_session_io_commands(d, "remote_session_", remote_backend(s.remote_sessions), false);
}

}  // namespace quorl::app
