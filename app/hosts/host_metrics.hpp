// The SSH half of the host commands: the remote command lines of one metrics
// sample, run in two concurrent batches on one connection, and the
// connection test. Every rule about their output is in metrics_parse.
#pragma once

#include "ssh/connection.hpp"
#include "hosts/metrics_parse.hpp"

#include <quorl/base/error.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace quorl::app {

namespace host_commands {
inline constexpr const char* kGpuQuery =
    "nvidia-smi --query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu "
    "--format=csv,noheader,nounits 2>/dev/null";
inline constexpr const char* kMemory = "free -b 2>/dev/null | grep Mem";
inline constexpr const char* kLoad = "cat /proc/loadavg 2>/dev/null";
inline constexpr const char* kCpuSample = "head -1 /proc/stat 2>/dev/null; sleep 0.2; head -1 /proc/stat 2>/dev/null";
inline constexpr const char* kProcesses =
    "nvidia-smi --query-compute-apps=pid,used_gpu_memory,process_name --format=csv,noheader,nounits 2>/dev/null";
inline constexpr const char* kPmon = "nvidia-smi pmon -c 1 -s m 2>/dev/null | tail -n +3";
inline constexpr const char* kParents = "ps -eo pid,ppid --no-headers 2>/dev/null";
// The sessions of the daemon the app runs on the host (versioned socket),
// then those of the default socket.
std::string versioned_session_list();
std::string default_session_list();
}  // namespace host_commands

// Output of one metrics command past this fails that command: a real host
// prints a few KiB, and the overview samples every 3 s.
inline constexpr std::size_t kMetricsOutputLimit = 1u << 20;

struct HostCommandOptions {
    // Each remote command of a sample; a time-out counts as a failed command.
    std::chrono::milliseconds command_timeout{10000};
};

// One sample; never fails (failed commands leave their fallbacks).
boost::asio::awaitable<HostMetrics> collect_host_metrics(std::shared_ptr<SshConnection> conn, std::string hostname,
                                                         HostCommandOptions options = {});

// A fresh connection outside any cache, "echo ok", disconnect. Resolves with
// "Connection successful"; rejects with the connect, exec or disconnect error,
// or "Connection test failed".
boost::asio::awaitable<quorl::Result<std::string>> test_host_connection(SshConfig config, SshTimings timings = {},
                                                                       HostCommandOptions options = {});

// Whether the probe's output passes: status 0 and exactly "ok" once trimmed.
bool host_test_passed(const ExecOutput& out);

}  // namespace quorl::app
