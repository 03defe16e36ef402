// The replay filter on any output a session can produce: cut into frames at
// any point it gives the same result as in one piece, and its result holds
// no query (filtering it again changes nothing).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "replay_filter.hpp"

using quorl::cli::ReplayFilter;

namespace {

std::vector<std::uint8_t> filter_in_pieces(std::span<const std::uint8_t> in, std::size_t piece) {
    ReplayFilter f;
    std::vector<std::uint8_t> out;
    while (!in.empty()) {
        const std::size_t n = std::min(piece, in.size());
        f.feed(in.first(n), out);
        in = in.subspan(n);
    }
    f.finish(out);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: the size of the frames the history arrives in.
    const std::size_t piece = 1 + data[0];
    std::span<const std::uint8_t> history(data + 1, size - 1);

    const auto whole = filter_in_pieces(history, history.size() + 1);
    if (filter_in_pieces(history, piece) != whole) __builtin_trap();
    if (filter_in_pieces(whole, whole.size() + 1) != whole) __builtin_trap();
    return 0;
}
