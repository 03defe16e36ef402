// Encode and decode of an Output event carrying 8 KiB, the largest chunk the
// PTY reader publishes. Figures are MB/s of session bytes (not wire bytes).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;

namespace {

constexpr std::size_t kChunk = 8192;

std::vector<std::uint8_t> random_bytes() {
    std::mt19937_64 rng(42);
    std::vector<std::uint8_t> d(kChunk);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
}

// Mostly printable ASCII with colour escapes, line ends and some UTF-8.
std::vector<std::uint8_t> terminal_bytes() {
    std::mt19937_64 rng(7);
    const std::string pieces[] = {"drwxr-xr-x  2 ann ann 4096 Jan  2 03:04 ", "src", "\x1b[01;34m", "\x1b[0m",
                                  "\r\n", "total 48", "ann@host:~/quorl$ ", "make: *** ", "│ ", "✓ built ",
                                  "    ", "Compiling protocol v0.1.3"};
    std::string s;
    while (s.size() < kChunk) s += pieces[rng() % std::size(pieces)];
    s.resize(kChunk);
    return {s.begin(), s.end()};
}

const std::vector<std::uint8_t>& input(int which) {
    static const auto random = random_bytes();
    static const auto terminal = terminal_bytes();
    return which == 0 ? random : terminal;
}

void label(benchmark::State& state) {
    state.SetLabel(state.range(0) == 0 ? "random bytes" : "terminal output");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_EncodeOutput(benchmark::State& state) {
    const Event ev = Event::Output{Uuid::random_v4(), input(static_cast<int>(state.range(0)))};
    for (auto _ : state) {
        auto payload = encode_event(ev);
        benchmark::DoNotOptimize(payload.data());
    }
    label(state);
}

void BM_DecodeOutput(benchmark::State& state) {
    const auto payload = encode_event(Event::Output{Uuid::random_v4(), input(static_cast<int>(state.range(0)))});
    for (auto _ : state) {
        auto ev = decode_event(payload);
        benchmark::DoNotOptimize(ev.ok());
    }
    label(state);
}

// The whole sending side: build the frame and its wire bytes.
void BM_FrameEventEncode(benchmark::State& state) {
    const Event ev = Event::Output{Uuid::random_v4(), input(static_cast<int>(state.range(0)))};
    for (auto _ : state) {
        auto wire = Frame::event(ev)->encode();
        benchmark::DoNotOptimize(wire.data());
    }
    label(state);
}

// The whole receiving side: cut the frame, decode it and its payload.
void BM_FrameEventDecode(benchmark::State& state) {
    const auto wire =
        Frame::event(Event::Output{Uuid::random_v4(), input(static_cast<int>(state.range(0)))})->encode();
    const auto body = std::span(wire).subspan(kFrameLengthSize);
    for (auto _ : state) {
        auto frame = Frame::decode(body);
        auto ev = decode_event(frame->payload);
        benchmark::DoNotOptimize(ev.ok());
    }
    label(state);
}

}  // namespace

BENCHMARK(BM_EncodeOutput)->Arg(0)->Arg(1);
BENCHMARK(BM_DecodeOutput)->Arg(0)->Arg(1);
BENCHMARK(BM_FrameEventEncode)->Arg(0)->Arg(1);
BENCHMARK(BM_FrameEventDecode)->Arg(0)->Arg(1);

BENCHMARK_MAIN();
