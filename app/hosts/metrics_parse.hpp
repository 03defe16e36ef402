// The pure half of remote_host_metrics: every rule that turns the text of one
// remote command into figures. None of them fails; anything unreadable falls
// back to zeros or is skipped line by line.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorl::app {

struct GpuProcess {
    std::uint32_t pid = 0;
    double memory_mb = 0;
    std::string name;
    std::optional<std::string> session_name;
};

struct GpuInfo {
    std::string name;
    float utilization = 0;
    double memory_used = 0;
    double memory_total = 0;
    float temperature = 0;
    std::vector<GpuProcess> processes;
};

struct HostMetrics {
    std::string hostname;
    float cpu_percent = 0;
    std::array<float, 3> load_avg{0, 0, 0};
    std::uint64_t mem_used = 0;
    std::uint64_t mem_total = 0;
    std::vector<GpuInfo> gpus;
    bool has_nvidia = false;
};

// One line of the compute-apps query.
struct ComputeProcess {
    std::uint32_t pid = 0;
    double memory_mb = 0;
    std::string name;
};

// One entry of a daemon's session list: a name and, when known, its shell's pid.
struct SessionOwnerEntry {
    std::string name;
    std::optional<std::uint32_t> pid;
};

// "<used> <total>": the Mem line of `free -b`; words 2 and 3 are total and used.
std::pair<std::uint64_t, std::uint64_t> parse_free_output(std::string_view text);
// The first three words of /proc/loadavg, each 0 on its own when unreadable.
std::array<float, 3> parse_loadavg(std::string_view text);
// Busy percent between two "cpu ..." lines of /proc/stat (idle = 4th column).
float parse_cpu_delta(std::string_view text);

// What a real host prints: past these counts the output is not a host's and
// that figure fails as a failing probe does (none), rather than growing the reply.
inline constexpr std::size_t kMaxGpus = 64;
inline constexpr std::size_t kMaxGpuProcesses = 4096;

// GPU query lines (name, utilization, memory used, memory total, temperature);
// none past kMaxGpus.
std::optional<std::vector<GpuInfo>> parse_gpu_lines(std::string_view text);
// `nvidia-smi pmon -c 1 -s m` without its two header lines: pid -> GPU
// position; none past kMaxGpuProcesses lines with a process.
std::optional<std::map<std::uint32_t, unsigned>> parse_pmon(std::string_view text);
// Compute-apps lines (pid, used memory, process name), duplicates kept;
// none past kMaxGpuProcesses.
std::optional<std::vector<ComputeProcess>> parse_compute_apps(std::string_view text);
// A daemon's `session list --json`; anything but a JSON array is no session.
std::vector<SessionOwnerEntry> parse_session_list(std::string_view text);
// `ps -eo pid,ppid --no-headers`: pid -> parent pid.
std::map<std::uint32_t, std::uint32_t> parse_parent_map(std::string_view text);

// The owner of each process: the nearest session on its chain of parents,
// at most kOwnerWalkSteps lookups up, the process itself included.
inline constexpr int kOwnerWalkSteps = 20;
std::map<std::uint32_t, std::string> resolve_owners(const std::vector<std::uint32_t>& pids,
                                                    const std::vector<SessionOwnerEntry>& sessions,
                                                    const std::map<std::uint32_t, std::uint32_t>& parents);
// Whether the owner walk needs `ps` at all.
bool owner_walk_needed(const std::vector<ComputeProcess>& processes, const std::vector<SessionOwnerEntry>& sessions);

// Appends each process to its GPU (the monitor's position, else the first
// GPU); with no GPU the processes are dropped.
void place_processes(std::vector<GpuInfo>& gpus, const std::vector<ComputeProcess>& processes,
                     const std::map<std::uint32_t, unsigned>& gpu_of,
                     const std::map<std::uint32_t, std::string>& owners);

// The result record, keys in their fixed order; floats in the shortest form
// that reads back to the same value of their own width, non-finite as null.
nlohmann::ordered_json host_metrics_json(const HostMetrics& m);
nlohmann::ordered_json float_json(float v);
nlohmann::ordered_json double_json(double v);

}  // namespace quorl::app
