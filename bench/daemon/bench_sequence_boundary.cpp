// The boundary tracker over 8 MiB of output read in the PTY reader's 64 KiB
// chunks: plain text, terminal output with colours and box drawing, text in
// a non-Latin script, and escape-dense output. Figures are MB/s of output.
#include <benchmark/benchmark.h>

#include <string>

#include "output_samples.hpp"
#include "sequence_boundary.hpp"

using quorl::daemon::SequenceBoundary;

namespace {

using quorl::bench::repeat_to_size;
using quorl::bench::terminal_output;

constexpr std::size_t kOutput = 8u << 20;
constexpr std::size_t kChunk = 65536;

void run(benchmark::State& state, const std::string& output) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(output.data());
    for (auto _ : state) {
        SequenceBoundary tracker;
        bool at = false;
        for (std::size_t off = 0; off < output.size(); off += kChunk) {
            tracker.feed({bytes + off, std::min(kChunk, output.size() - off)});
            at ^= tracker.at_boundary();
        }
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * output.size()));
}

void BM_PlainText(benchmark::State& state) { run(state, repeat_to_size("plain text, no escapes at all\r\n", kOutput)); }
void BM_TerminalOutput(benchmark::State& state) { run(state, terminal_output(kOutput)); }
void BM_Utf8Text(benchmark::State& state) {
    run(state, repeat_to_size("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe6\x96\x87 \xce\xb1\xce\xb2\r\n", kOutput));
}
void BM_EscapeDense(benchmark::State& state) { run(state, repeat_to_size("\x1b[1;31mx\x1b[0m\x1b[6n", kOutput)); }

}  // namespace

BENCHMARK(BM_PlainText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalOutput)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EscapeDense)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
