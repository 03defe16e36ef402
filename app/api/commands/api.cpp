/*
 * Answers four application commands around the localhost server: the URL of a proxied media file,
 * orchestrator setup in a directory, the server's port with the bridge path, and a session's
 * status. register_api_commands pairs each command name with a decoder for its arguments and a
 * coroutine that takes its services from a slot. The two commands that need both a running server
 * and the bridge share server_and_bridge. Failures detected here become error outcomes with a
 * text, and the setup files are written on a blocking executor.
 */
#include "api/commands/api.hpp"

#include "core/dispatcher.hpp"
#include "api/localhost_server.hpp"
#include "api/media_rules.hpp"
#include "registry/orchestrator.hpp"
#include "api/setup_files.hpp"

#include <quorl/async/blocking.hpp>
#include <quorl/base/text.hpp>
#include <quorl/protocol/uuid.hpp>

namespace quorl::app {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNotRunning = "Orchestrator server not running";
constexpr const char* kNoBridge = "MCP bridge not found in app bundle";

// JSON strings must be UTF-8 while a POSIX path may hold other bytes, so the conversion is lossy
// instead of failing.
std::string path_text(const fs::path& p) { return quorl::lossy_utf8(p.native()); }

struct MediaUrlArgs {
    std::optional<std::string> host_id;
    std::string path;
};

using Api = ServiceSlotRef<ApiServices>;

asio::awaitable<CommandOutcome> media_proxy_url(Api server, CommandContext&, MediaUrlArgs a) {
    const auto port = server->require()->server_port;
    // A URL built with port 0 would reach nothing, so the command fails before building one.
    if (port == 0) co_return quorl::Error("Media proxy not running");
    co_return json(api::media_url(port, a.path, a.host_id.value_or("")));
}

struct SetupArgs {
    std::string cwd;
    std::optional<std::string> workspace_id, session_id;
};

// The port of the running server and the bridge's path, or why there is none.
quorl::Result<std::pair<std::shared_ptr<ApiServices>, fs::path>> server_and_bridge(const Api& server) {
    auto services = server->require();
    // The port is tested first, so a server that is not running is reported even when the bridge
    // is missing too.
    if (services->server_port == 0) return quorl::Error(kNotRunning);
    auto bridge = api::find_bridge();
    if (!bridge) return quorl::Error(kNoBridge);
    return std::pair{std::move(services), std::move(*bridge)};
}

asio::awaitable<CommandOutcome> orchestrator_setup(Api server, CommandContext& ctx, SetupArgs a) {
    auto found = server_and_bridge(server);
    if (!found) co_return std::move(found).error();
    const auto& [services, bridge] = *found;
    // The arguments carry the path of the port file, not the number, because the system picks the
    // port anew at each bind.
    auto args = api::bridge_args(path_text(bridge), path_text(api::port_file_path(services->data_dir)),
                                 a.workspace_id, a.session_id);
    const fs::path cwd = a.cwd;
    // The job captures copies, so on the pool it refers to nothing in this coroutine's frame.
    auto write = [cwd, args] { return api::write_setup_files(cwd, args); };
    auto pool = quorl::async::blocking_executor(ctx.executor);
    auto writing = quorl::async::run_blocking(pool, write);
    auto written = co_await std::move(writing);
    if (!written) co_return quorl::Error(written.error().message());
    co_return json("Orchestrator configured in " + a.cwd);
}

asio::awaitable<CommandOutcome> orchestrator_info(Api server, CommandContext&, NoArgs) {
    auto found = server_and_bridge(server);
    if (!found) co_return std::move(found).error();
    const auto& [services, bridge] = *found;
    // ordered_json keeps port ahead of bridge_path; plain json would sort the keys and put
    // bridge_path first.
    co_return ordered_result(nlohmann::ordered_json{{"port", services->server_port}, {"bridge_path", path_text(bridge)}});
}

struct StatusArgs {
    std::string session_id, status;
};

asio::awaitable<CommandOutcome> orchestrator_update_status(ServiceSlotRef<OrchestratorState> orchestrator,
                                                           CommandContext&, StatusArgs a) {
    auto registry = orchestrator->require();
    // The ID is parsed before the registry is changed, so a malformed one leaves every status as
    // it was.
    auto id = quorl::protocol::Uuid::parse(a.session_id);
    if (!id) co_return quorl::Error("Invalid session ID: " + id.error().message());
    registry->set_status(*id, std::move(a.status));
    co_return json(nullptr);
}

}  // namespace

void register_api_commands(Dispatcher& dispatcher, Api server, ServiceSlotRef<OrchestratorState> orchestrator) {
    dispatcher.add(make_command(
        "media_proxy_url", decode_fields(field("hostId", &MediaUrlArgs::host_id), field("path", &MediaUrlArgs::path)),
        with_services(server, media_proxy_url)));
    dispatcher.add(make_command("orchestrator_setup",
                                decode_fields(field("cwd", &SetupArgs::cwd), field("workspaceId", &SetupArgs::workspace_id),
                                              field("sessionId", &SetupArgs::session_id)),
                                with_services(server, orchestrator_setup)));
    dispatcher.add(make_command("orchestrator_info", no_args, with_services(server, orchestrator_info)));
    // This is the last use of the orchestrator slot, so it is moved; the server slot is copied
    // because three commands share it.
    dispatcher.add(make_command(
        "orchestrator_update_status",
        decode_fields(field("sessionId", &StatusArgs::session_id), field("status", &StatusArgs::status)),
        with_services(std::move(orchestrator), orchestrator_update_status)));
}

}  // namespace quorl::app
