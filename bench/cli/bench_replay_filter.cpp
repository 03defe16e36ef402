// The replay filter over 8 MiB of history cut into replay frames: plain
// text, terminal output with colours, and escape-dense output holding a
// cursor query every 16 bytes. Figures are MB/s of history.
#include <benchmark/benchmark.h>

#include <string>

#include "output_samples.hpp"
#include "replay_filter.hpp"

using quorl::cli::ReplayFilter;

namespace {

using quorl::bench::repeat_to_size;
using quorl::bench::terminal_output;

constexpr std::size_t kHistory = 8u << 20;
constexpr std::size_t kFrame = 8'388'000;  // the daemon's largest Output event

void run(benchmark::State& state, const std::string& history) {
    std::vector<std::uint8_t> out;
    out.reserve(history.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(history.data());
    for (auto _ : state) {
        out.clear();
        ReplayFilter filter;
        for (std::size_t at = 0; at < history.size(); at += kFrame)
            filter.feed({bytes + at, std::min(kFrame, history.size() - at)}, out);
        filter.finish(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * history.size()));
}

void BM_PlainText(benchmark::State& state) { run(state, repeat_to_size("plain text, no escapes at all\r\n", kHistory)); }
void BM_TerminalOutput(benchmark::State& state) { run(state, terminal_output(kHistory)); }
void BM_EscapeDense(benchmark::State& state) { run(state, repeat_to_size("\x1b[1;31mx\x1b[0m\x1b[6n", kHistory)); }

}  // namespace

BENCHMARK(BM_PlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscapeDense)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
