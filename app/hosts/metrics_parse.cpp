/*
 * Turns the text printed by remote commands into host figures, ties GPU processes to sessions, and
 * writes the result as JSON. Plain text is cut into lines, then into words or comma-separated
 * fields, and its numbers go through parse_number. The parsers share no state and can run in any
 * order. resolve_owners needs the session list and the parent map; place_processes then needs the
 * GPU list, the pid-to-GPU map and the owners. host_metrics_json works on the filled record.
 */
#include "hosts/metrics_parse.hpp"

#include <quorl/base/text.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace quorl::app {
namespace {

using quorl::split_lines;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The words are views into s, so the text behind s must outlive them.
std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i])) ++i;
        // After trailing blanks start is already at the end; the test keeps an empty word out.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

// A line gives one field more than it has commas, so an empty line gives one empty field and
// "a,,b" gives three. The fields are views into the line, and quotes have no special meaning.
std::vector<std::string_view> csv_fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (true) {
        auto comma = line.find(',');
        out.push_back(trim_view(line.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
    }
    return out;
}

// The whole word as a number, or none; a leading "+" is accepted as Rust-style parsers do.
template <class T>
std::optional<T> parse_number(std::string_view w) {
    // from_chars takes no plus sign, so "+5" is read as 5 here. "+-5" and "++5" keep their plus
    // and therefore fail.
    if (w.size() > 1 && w.front() == '+' && w[1] != '-' && w[1] != '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    // Both tests are needed: ec reports a value out of range or no number at all, while the end
    // test refuses a number with something behind it, such as "12ab".
    if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
    return v;
}

template <class T>
T number_or_zero(std::string_view w) {
    return parse_number<T>(w).value_or(T{});
}

// At least 4 numbers after the label: (idle, total).
std::optional<std::pair<std::uint64_t, std::uint64_t>> stat_line(std::string_view line) {
    auto w = words(line);
    std::vector<std::uint64_t> values;
    // Starts at 1 to skip the "cpu" label. A word that does not parse is left out, so the values
    // after it move one place to the left.
    for (std::size_t i = 1; i < w.size(); ++i)
        if (auto v = parse_number<std::uint64_t>(w[i])) values.push_back(*v);
    if (values.size() < 4) return std::nullopt;
    std::uint64_t total = 0;
    for (auto v : values) total += v;
    return std::pair{values[3], total};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> parse_free_output(std::string_view text) {
    auto w = words(text);
    if (w.size() < 3) return {0, 0};
    return {number_or_zero<std::uint64_t>(w[2]), number_or_zero<std::uint64_t>(w[1])};
}

std::array<float, 3> parse_loadavg(std::string_view text) {
    auto w = words(text);
    if (w.size() < 3) return {0, 0, 0};
    return {number_or_zero<float>(w[0]), number_or_zero<float>(w[1]), number_or_zero<float>(w[2])};
}

float parse_cpu_delta(std::string_view text) {
    auto l = split_lines(text);
    if (l.size() < 2) return 0;
    auto first = stat_line(l[0]);
    auto second = stat_line(l[1]);
    // The total must have grown: this keeps the division below away from zero and the unsigned
    // subtraction from wrapping.
    if (!first || !second || second->second <= first->second) return 0;
    // An idle count that went backwards would wrap too, so it counts as no idle time. For totals
    // 1000 and 1100 with idle 800 and 875, the result is (1 - 75/100) * 100 = 25.
    double idle = second->first >= first->first ? double(second->first - first->first) : 0.0;
    double total = double(second->second - first->second);
    return static_cast<float>((1.0 - idle / total) * 100.0);
}

// One item made of each line with at least `min_fields` comma-separated
// fields; nullopt past `max_items` rows (not the output asked for).
template <class T, class Make>
std::optional<std::vector<T>> csv_rows(std::string_view text, std::size_t min_fields, std::size_t max_items,
                                       Make make) {
    std::vector<T> out;
    for (auto line : split_lines(text)) {
        auto f = csv_fields(line);
        if (f.size() < min_fields) continue;
        // Tested after the short lines are skipped and before the row is added, so exactly
        // max_items rows still pass and only one more usable row gives up the result.
        if (out.size() == max_items) return std::nullopt;
        out.push_back(make(f));
    }
    return out;
}

// The order of the rows matters, since place_processes uses a GPU's index in this list as its
// position.
std::optional<std::vector<GpuInfo>> parse_gpu_lines(std::string_view text) {
    return csv_rows<GpuInfo>(text, 5, kMaxGpus, [](const auto& f) {
        GpuInfo g;
        // Names reach JSON: invalid UTF-8 (only from a caller that did not decode) becomes U+FFFD.
        g.name = quorl::lossy_utf8(f[0]);
        g.utilization = number_or_zero<float>(f[1]);
        g.memory_used = number_or_zero<double>(f[2]);
        g.memory_total = number_or_zero<double>(f[3]);
        g.temperature = number_or_zero<float>(f[4]);
        return g;
    });
}

std::optional<std::map<std::uint32_t, unsigned>> parse_pmon(std::string_view text) {
    std::map<std::uint32_t, unsigned> out;
    std::size_t rows = 0;
    for (auto line : split_lines(text)) {
        auto w = words(line);
        if (w.size() < 2) continue;
        auto gpu = parse_number<unsigned>(w[0]);
        auto pid = parse_number<std::uint32_t>(w[1]);
        // A line for a GPU without a process has "-" as its pid, which does not parse.
        if (!gpu || !pid) continue;
        // Counts lines, not map entries, so one pid repeated on many lines still reaches the
        // bound.
        if (++rows > kMaxGpuProcesses) return std::nullopt;
        out[*pid] = *gpu;
    }
    return out;
}

std::optional<std::vector<ComputeProcess>> parse_compute_apps(std::string_view text) {
    return csv_rows<ComputeProcess>(text, 3, kMaxGpuProcesses, [](const auto& f) {
        return ComputeProcess{number_or_zero<std::uint32_t>(f[0]), number_or_zero<double>(f[1]),
                              quorl::lossy_utf8(f[2])};
    });
}

std::vector<SessionOwnerEntry> parse_session_list(std::string_view text) {
    std::vector<SessionOwnerEntry> out;
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // array and so ends in an empty list.
    auto doc = nlohmann::json::parse(trim_view(text), nullptr, false);
    if (!doc.is_array()) return out;
    for (const auto& e : doc) {
        SessionOwnerEntry entry;
        if (e.is_object()) {
            if (auto n = e.find("name"); n != e.end() && n->is_string()) entry.name = n->get<std::string>();
            if (auto p = e.find("pid"); p != e.end()) {
                if (p->is_number_unsigned()) entry.pid = static_cast<std::uint32_t>(p->get<std::uint64_t>());
                else if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
                    entry.pid = static_cast<std::uint32_t>(p->get<std::int64_t>());
            }
        }
        // An element that is not an object still adds an entry, with an empty name and no pid.
        // Such an entry can never own a process, because owners are matched by pid.
        out.push_back(std::move(entry));
    }
    return out;
}

std::map<std::uint32_t, std::uint32_t> parse_parent_map(std::string_view text) {
    std::map<std::uint32_t, std::uint32_t> out;
    for (auto line : split_lines(text)) {
        auto w = words(line);
        if (w.size() < 2) continue;
        auto pid = parse_number<std::uint32_t>(w[0]);
        auto ppid = parse_number<std::uint32_t>(w[1]);
        if (pid && ppid) out[*pid] = *ppid;
    }
    return out;
}

// resolve_owners matches by pid alone, so without a process or a session pid the parent map could
// not change its result.
bool owner_walk_needed(const std::vector<ComputeProcess>& processes, const std::vector<SessionOwnerEntry>& sessions) {
    if (processes.empty()) return false;
    for (const auto& s : sessions)
        if (s.pid) return true;
    return false;
}

std::map<std::uint32_t, std::string> resolve_owners(const std::vector<std::uint32_t>& pids,
                                                    const std::vector<SessionOwnerEntry>& sessions,
                                                    const std::map<std::uint32_t, std::uint32_t>& parents) {
    std::map<std::uint32_t, std::string> owners;
    for (auto pid : pids) {
        std::uint32_t current = pid;
        // Besides limiting the distance, the step count ends the walk when the parent map contains
        // a cycle.
        for (int step = 0; step < kOwnerWalkSteps && !parents.empty(); ++step) {
            auto it = parents.find(current);
            // The lookup comes before the comparison, so a process missing from the parent map
            // gets no owner even if it is itself a session's shell.
            if (it == parents.end()) break;
            std::uint32_t parent = it->second;
            for (const auto& s : sessions) {
                if (s.pid && (*s.pid == parent || *s.pid == current)) {
                    owners[pid] = s.name;
                    break;
                }
            }
            // The break above leaves only the loop over sessions; this one ends the walk once an
            // owner is set. It tests for the key, not the name, as a session name may be empty.
            if (owners.count(pid)) break;
            // Comes after the comparison, so a session whose pid is 0 or 1 can still match at this
            // step.
            if (parent == 0 || parent == 1) break;
            current = parent;
        }
    }
    return owners;
}

void place_processes(std::vector<GpuInfo>& gpus, const std::vector<ComputeProcess>& processes,
                     const std::map<std::uint32_t, unsigned>& gpu_of,
                     const std::map<std::uint32_t, std::string>& owners) {
    // The fallback to position 0 below relies on there being at least one GPU.
    if (gpus.empty()) return;
    for (const auto& p : processes) {
        GpuProcess gp{p.pid, p.memory_mb, p.name, std::nullopt};
        if (auto o = owners.find(p.pid); o != owners.end()) gp.session_name = o->second;
        std::size_t pos = 0;
        if (auto g = gpu_of.find(p.pid); g != gpu_of.end()) pos = g->second;
        // With two GPUs, a monitor position of 7 falls back to 0.
        if (pos >= gpus.size()) pos = 0;
        gpus[pos].processes.push_back(std::move(gp));
    }
}

nlohmann::ordered_json float_json(float v) {
    // from_chars accepts "nan" and "inf", so a parsed figure can be non-finite, and JSON has no
    // number for that.
    if (!std::isfinite(v)) return nullptr;
    // The shortest text of the float, read back as the double nlohmann prints
    // in its own shortest form: 0.1f is written 0.1, not 0.10000000149011612.
    char buf[64];
    // to_chars writes no terminator, but strtod needs one, so it is added by hand at the returned
    // end.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return static_cast<double>(v);
    *end = '\0';
    return std::strtod(buf, nullptr);
}

nlohmann::ordered_json double_json(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// ordered_json keeps keys in the order they are inserted, so the order of the assignments below is
// the order in the output.
nlohmann::ordered_json host_metrics_json(const HostMetrics& m) {
    using oj = nlohmann::ordered_json;
    // Starting from an explicit array makes an empty list print as [] instead of null.
    oj gpus = oj::array();
    for (const auto& g : m.gpus) {
        oj procs = oj::array();
        for (const auto& p : g.processes) {
            oj pj;
            pj["pid"] = p.pid;
            pj["memory_mb"] = double_json(p.memory_mb);
            pj["name"] = p.name;
            pj["session_name"] = p.session_name ? oj(*p.session_name) : oj(nullptr);
            procs.push_back(std::move(pj));
        }
        oj gj;
        gj["name"] = g.name;
        gj["utilization"] = float_json(g.utilization);
        gj["memory_used"] = double_json(g.memory_used);
        gj["memory_total"] = double_json(g.memory_total);
        gj["temperature"] = float_json(g.temperature);
        gj["processes"] = std::move(procs);
        gpus.push_back(std::move(gj));
    }
    oj out;
    out["hostname"] = m.hostname;
    out["cpu_percent"] = float_json(m.cpu_percent);
    out["load_avg"] = oj::array({float_json(m.load_avg[0]), float_json(m.load_avg[1]), float_json(m.load_avg[2])});
    out["mem_used"] = m.mem_used;
    out["mem_total"] = m.mem_total;
    out["gpus"] = std::move(gpus);
    out["has_nvidia"] = m.has_nvidia;
    return out;
}

}  // namespace quorl::app
