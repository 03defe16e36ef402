#include "commands/api.hpp"

#include "dispatcher.hpp"
#include "localhost_server.hpp"
#include "media_rules.hpp"
#include "orchestrator.hpp"
#include "setup_files.hpp"
#include "state.hpp"

#include <quorl/async/blocking.hpp>
#include <quorl/base/text.hpp>
#include <quorl/protocol/uuid.hpp>

namespace quorl::app {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kNotRunning = "Orchestrator server not running";
constexpr const char* kNoBridge = "MCP bridge not found in app bundle";

std::string path_text(const fs::path& p) { return quorl::lossy_utf8(p.native()); }

struct MediaUrlArgs {
    std::optional<std::string> host_id;
    std::string path;
};

asio::awaitable<CommandOutcome> media_proxy_url(CommandContext& ctx, MediaUrlArgs a) {
    if (ctx.state->server_port == 0) co_return quorl::Error("Media proxy not running");
    co_return json(api::media_url(ctx.state->server_port, a.path, a.host_id.value_or("")));
}

struct SetupArgs {
    std::string cwd;
    std::optional<std::string> workspace_id, session_id;
};

asio::awaitable<CommandOutcome> orchestrator_setup(CommandContext& ctx, SetupArgs a) {
    if (ctx.state->server_port == 0) co_return quorl::Error(kNotRunning);
    auto bridge = api::find_bridge();
    if (!bridge) co_return quorl::Error(kNoBridge);
    auto args = api::bridge_args(path_text(*bridge), path_text(api::port_file_path(ctx.state->data_dir)),
                                 a.workspace_id, a.session_id);
    const fs::path cwd = a.cwd;
    auto write = [cwd, args] { return api::write_setup_files(cwd, args); };
    auto pool = quorl::async::blocking_executor(ctx.executor);
    auto writing = quorl::async::run_blocking(pool, write);
    auto written = co_await std::move(writing);
    if (!written) co_return quorl::Error(written.error().message());
    co_return json("Orchestrator configured in " + a.cwd);
}

asio::awaitable<CommandOutcome> orchestrator_info(CommandContext& ctx, NoArgs) {
    if (ctx.state->server_port == 0) co_return quorl::Error(kNotRunning);
    auto bridge = api::find_bridge();
    if (!bridge) co_return quorl::Error(kNoBridge);
    co_return ordered_result(
        nlohmann::ordered_json{{"port", ctx.state->server_port}, {"bridge_path", path_text(*bridge)}});
}

struct StatusArgs {
    std::string session_id, status;
};

asio::awaitable<CommandOutcome> orchestrator_update_status(CommandContext& ctx, StatusArgs a) {
    auto id = quorl::protocol::Uuid::parse(a.session_id);
    if (!id) co_return quorl::Error("Invalid session ID: " + id.error().message());
    ctx.state->orchestrator->set_status(*id, std::move(a.status));
    co_return json(nullptr);
}

}  // namespace

void register_api_commands(Dispatcher& dispatcher) {
    dispatcher.add(make_command(
        "media_proxy_url",
        [](ArgReader& r) { return MediaUrlArgs{r.optional<std::string>("hostId"), r.required<std::string>("path")}; },
        media_proxy_url));
    dispatcher.add(make_command(
        "orchestrator_setup",
        [](ArgReader& r) {
            return SetupArgs{r.required<std::string>("cwd"), r.optional<std::string>("workspaceId"),
                             r.optional<std::string>("sessionId")};
        },
        orchestrator_setup));
    dispatcher.add(make_command("orchestrator_info", no_args, orchestrator_info));
    dispatcher.add(make_command(
        "orchestrator_update_status",
        [](ArgReader& r) { return StatusArgs{r.required<std::string>("sessionId"), r.required<std::string>("status")}; },
        orchestrator_update_status));
}

}  // namespace quorl::app
