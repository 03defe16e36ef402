/*
 * Samples a remote host by running shell commands over one SSH connection and merging their parsed
 * output, and tests a connection with a single echo. GPU, memory, load and CPU commands go first,
 * together; only if the GPU output parses does a second batch fetch processes and sessions,
 * followed at need by a process listing. A failed command yields an empty optional, so the rest of
 * the sample goes on without it.
 */
#include "hosts/host_metrics.hpp"

#include "remote/daemon_deploy.hpp"

#include <quorl/async/with_timeout.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorl::app {

namespace asio = boost::asio;

namespace host_commands {
std::string versioned_session_list() {
    return DaemonRef{kRemoteDaemonPath, versioned_socket()}.cli("session list --json") + " 2>/dev/null";
}
std::string default_session_list() { return std::string(kRemoteDaemonPath) + " session list --json 2>/dev/null"; }
}  // namespace host_commands

namespace {

// The output of a command that ran and exited 0 within the limit and printed
// at most kMetricsOutputLimit; none otherwise.
asio::awaitable<std::optional<std::string>> run_bounded(std::shared_ptr<SshConnection> conn, std::string command,
                                                        std::chrono::milliseconds limit) {
    auto exec = conn->exec(std::move(command), kMetricsOutputLimit);
    auto r = co_await quorl::async::with_timeout(std::move(exec), limit);
    // The order matters: r is empty on a time-out, *r holds an exec error, and only past both is
    // there an exit status to read.
    if (!r || !*r || (*r)->exit_status != 0) co_return std::nullopt;
    co_return std::move((*r)->output);
}

}  // namespace

asio::awaitable<HostMetrics> collect_host_metrics(std::shared_ptr<SshConnection> conn, std::string hostname,
                                                  HostCommandOptions options) {
    using namespace asio::experimental::awaitable_operators;
    namespace hc = host_commands;
    // The limit covers one command, not the sample. The batches and the ps call run one after
    // another, so at the default 10000 ms a slow host can take about 30 s.
    const auto limit = options.command_timeout;
    HostMetrics m;
    m.hostname = std::move(hostname);

    // These calls only create the coroutines; nothing runs until the combined awaitable is
    // awaited, which is what makes the four overlap.
    auto gpu_q = run_bounded(conn, hc::kGpuQuery, limit);
    auto mem_q = run_bounded(conn, hc::kMemory, limit);
    auto load_q = run_bounded(conn, hc::kLoad, limit);
    auto cpu_q = run_bounded(conn, hc::kCpuSample, limit);
    // Each combined awaitable is named: g++ 12 mishandles temporaries inside co_await.
    auto first_two = std::move(gpu_q) && std::move(mem_q);
    auto first_three = std::move(first_two) && std::move(load_q);
    auto first_batch = std::move(first_three) && std::move(cpu_q);
    // An empty optional is an ordinary value to &&, so one failed command does not cancel the
    // others. The results come flattened in operand order, which these names must match.
    auto [gpu, mem, load, cpu] = co_await std::move(first_batch);

    std::optional<std::vector<GpuInfo>> gpus;
    if (gpu) gpus = parse_gpu_lines(*gpu);
    if (gpus) {
        m.has_nvidia = true;
        m.gpus = std::move(*gpus);
        auto procs_q = run_bounded(conn, hc::kProcesses, limit);
        auto pmon_q = run_bounded(conn, hc::kPmon, limit);
        auto own_q = run_bounded(conn, hc::versioned_session_list(), limit);
        auto def_q = run_bounded(conn, hc::default_session_list(), limit);
        auto second_two = std::move(procs_q) && std::move(pmon_q);
        auto second_three = std::move(second_two) && std::move(own_q);
        auto second_batch = std::move(second_three) && std::move(def_q);
        auto [procs_out, pmon_out, own_out, def_out] = co_await std::move(second_batch);

        std::map<std::uint32_t, unsigned> gpu_of;
        if (pmon_out) gpu_of = parse_pmon(*pmon_out).value_or(decltype(gpu_of){});
        std::vector<SessionOwnerEntry> sessions;
        if (own_out) sessions = parse_session_list(*own_out);
        if (def_out) {
            auto more = parse_session_list(*def_out);
            sessions.insert(sessions.end(), more.begin(), more.end());
        }
        std::vector<ComputeProcess> processes;
        if (procs_out) processes = parse_compute_apps(*procs_out).value_or(decltype(processes){});

        std::map<std::uint32_t, std::string> owners;
        // This waits for the second batch because it needs both processes and sessions. If ps
        // fails, owners are still resolved, with an empty parent map.
        if (owner_walk_needed(processes, sessions)) {
            std::map<std::uint32_t, std::uint32_t> parents;
            auto ps_q = run_bounded(conn, hc::kParents, limit);
            if (auto ps = co_await std::move(ps_q)) parents = parse_parent_map(*ps);
            std::vector<std::uint32_t> pids;
            for (const auto& p : processes) pids.push_back(p.pid);
            owners = resolve_owners(pids, sessions, parents);
        }
        place_processes(m.gpus, processes, gpu_of, owners);
    }
    if (mem) std::tie(m.mem_used, m.mem_total) = parse_free_output(*mem);
    if (load) m.load_avg = parse_loadavg(*load);
    if (cpu) m.cpu_percent = parse_cpu_delta(*cpu);
    co_return m;
}

// Trimming drops the newline echo adds: "ok\n" passes, but "hello\nok" does not.
bool host_test_passed(const ExecOutput& out) { return out.exit_status == 0 && trim(out.output) == "ok"; }

asio::awaitable<quorl::Result<std::string>> test_host_connection(SshConfig config, SshTimings timings,
                                                                HostCommandOptions options) {
    auto made = co_await SshConnection::connect(std::move(config), std::move(timings));
    if (!made) co_return quorl::Error(made.error().message());
    auto conn = std::move(*made);
    auto exec = conn->exec("echo ok");
    auto ran = co_await quorl::async::with_timeout(std::move(exec), options.command_timeout);
    // A command that could not run leaves the connection to be dropped unannounced.
    if (ran && !*ran) co_return quorl::Error((*ran).error().message());
    // A time-out leaves ran empty, so passed is false but the connection is still closed. A
    // disconnect error is therefore reported ahead of the failed test.
    const bool passed = ran && host_test_passed(**ran);
    auto closed = co_await conn->disconnect();
    if (!closed) co_return quorl::Error(closed.error().message());
    if (!passed) co_return quorl::Error("Connection test failed");
    co_return std::string("Connection successful");
}

}  // namespace quorl::app
