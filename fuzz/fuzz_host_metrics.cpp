// The host metrics parsers over remote command output: the input is split at
// NUL bytes into the texts of the commands (free, loadavg, /proc/stat, GPU
// query, compute apps, pmon, session list, ps), and the owner walk and the
// placing run over what they gave.
#include "metrics_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    while (parts.size() < 7) {
        auto nul = in.find('\0');
        parts.push_back(in.substr(0, nul));
        if (nul == std::string_view::npos) {
            in = {};
            break;
        }
        in.remove_prefix(nul + 1);
    }
    parts.push_back(in);
    parts.resize(8);
    using namespace quorl::app;
    HostMetrics m;
    std::tie(m.mem_used, m.mem_total) = parse_free_output(parts[0]);
    m.load_avg = parse_loadavg(parts[1]);
    m.cpu_percent = parse_cpu_delta(parts[2]);
    m.gpus = parse_gpu_lines(parts[3]).value_or(std::vector<GpuInfo>{});
    auto processes = parse_compute_apps(parts[4]).value_or(std::vector<ComputeProcess>{});
    auto gpu_of = parse_pmon(parts[5]).value_or(std::map<std::uint32_t, unsigned>{});
    auto sessions = parse_session_list(parts[6]);
    auto parents = parse_parent_map(parts[7]);
    std::vector<std::uint32_t> pids;
    for (const auto& p : processes) pids.push_back(p.pid);
    auto owners = owner_walk_needed(processes, sessions) ? resolve_owners(pids, sessions, parents)
                                                         : decltype(resolve_owners(pids, sessions, parents)){};
    place_processes(m.gpus, processes, gpu_of, owners);
    (void)host_metrics_json(m).dump();
    return 0;
}
