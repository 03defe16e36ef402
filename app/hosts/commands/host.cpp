/*
 * Runs the two host commands: each turns its parsed arguments into an SSH config, ends at the
 * first error and otherwise answers with JSON. The test opens a connection of its own and borrows
 * only time limits from the cache, while the metrics command samples over the cache's connection
 * for that host. Both look the cache up in its slot on each call, so registration may come before
 * the slot is filled.
 */
#include "hosts/commands/host.hpp"

#include "core/dispatcher.hpp"
#include "hosts/host_metrics.hpp"
#include "remote/host_params.hpp"
#include "remote/connection_cache.hpp"

namespace quorl::app {
namespace {

using Connections = ServiceSlotRef<ConnectionCache>;

asio::awaitable<CommandOutcome> host_test(Connections connections, CommandContext&, HostParams params) {
    auto config = build_ssh_config(std::move(params));
    if (!config) co_return std::move(config).error();
    // The same connect and auth limits as the connection cache's.
    SshTimings timings;
    if (auto cache = connections->get()) timings = cache->options().timings;
    auto r = co_await test_host_connection(std::move(*config), std::move(timings));
    if (!r) co_return std::move(r).error();
    co_return nlohmann::json(*r);
}

asio::awaitable<CommandOutcome> remote_host_metrics(Connections connections, CommandContext&, HostParams params) {
    // Both strings are copied before params is moved into build_ssh_config, since the cache lookup
    // and the sample still need them afterwards.
    std::string host_id = params.host_id;
    std::string hostname = params.hostname;
    auto config = build_ssh_config(std::move(params));
    if (!config) co_return std::move(config).error();
    auto cache = connections->require();
    auto conn = co_await cache->get_or_connect(std::move(host_id), std::move(*config));
    if (!conn) co_return quorl::Error(conn.error().message());
    auto metrics = co_await collect_host_metrics(std::move(*conn), std::move(hostname));
    co_return ordered_result(host_metrics_json(metrics));
}

}  // namespace

void register_host_commands(Dispatcher& d, Connections connections) {
    d.add(make_command(
        "host_test", [](ArgReader& r) { return read_host_params(r, false); }, with_services(connections, host_test)));
    d.add(make_command("remote_host_metrics", [](ArgReader& r) { return read_host_params(r, true); },
                       with_services(connections, remote_host_metrics)));
}

}  // namespace quorl::app
