#include "commands/host.hpp"

#include "dispatcher.hpp"
#include "host_metrics.hpp"
#include "host_params.hpp"
#include "remote_session_manager.hpp"
#include "state.hpp"

namespace quorl::app {
namespace {

asio::awaitable<CommandOutcome> host_test(CommandContext& ctx, HostParams params) {
    auto config = build_ssh_config(std::move(params));
    if (!config) co_return std::move(config).error();
    // The same connect and auth limits as the connection cache's.
    SshTimings timings;
    if (ctx.state && ctx.state->remote_sessions) timings = ctx.state->remote_sessions->options().timings;
    auto r = co_await test_host_connection(std::move(*config), std::move(timings));
    if (!r) co_return std::move(r).error();
    co_return nlohmann::json(*r);
}

asio::awaitable<CommandOutcome> remote_host_metrics(CommandContext& ctx, HostParams params) {
    std::string host_id = params.host_id;
    std::string hostname = params.hostname;
    auto config = build_ssh_config(std::move(params));
    if (!config) co_return std::move(config).error();
    auto manager = ctx.state ? ctx.state->remote_sessions : nullptr;
    if (!manager) co_return quorl::Error("Remote hosts are not available");
    auto conn = co_await manager->get_or_connect(std::move(host_id), std::move(*config));
    if (!conn) co_return quorl::Error(conn.error().message());
    auto metrics = co_await collect_host_metrics(std::move(*conn), std::move(hostname));
    co_return ordered_result(host_metrics_json(metrics));
}

}  // namespace

void register_host_commands(Dispatcher& d) {
    d.add(make_command(
        "host_test", [](ArgReader& r) { return read_host_params(r, false); }, host_test,
        /*needs_state=*/false));
    d.add(make_command(
        "remote_host_metrics", [](ArgReader& r) { return read_host_params(r, true); }, remote_host_metrics));
}

}  // namespace quorl::app
