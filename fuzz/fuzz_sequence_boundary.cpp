// The daemon's boundary tracker on any output a session can produce: read in
// pieces of any size it stands where it stands reading byte by byte and
// finds the same last boundary in each piece, and a report sent anywhere
// leaves it between sequences.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sequence_boundary.hpp"

using quorl::daemon::SequenceBoundary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: the size of the chunks the output is read in.
    const std::size_t piece = 1 + data[0];
    std::span<const std::uint8_t> output(data + 1, size - 1);

    std::vector<bool> after;  // at a boundary after each byte
    SequenceBoundary each;
    for (std::size_t i = 0; i < output.size(); ++i) {
        each.feed(output.subspan(i, 1));
        after.push_back(each.at_boundary());
    }
    SequenceBoundary chunks;
    for (std::size_t at = 0; at < output.size(); at += piece) {
        const std::size_t n = std::min(piece, output.size() - at);
        // What it says is the chunk's last boundary is the last byte after
        // which it stood at one.
        std::size_t last = 0;
        for (std::size_t i = at; i < at + n; ++i)
            if (after[i]) last = i + 1 - at;
        if (chunks.feed(output.subspan(at, n)) != last) __builtin_trap();
        if (chunks.at_boundary() != after[at + n - 1]) __builtin_trap();
        static constexpr std::uint8_t report[] = "\x1b]7;file://h/t\xc3\xa9\x07";
        SequenceBoundary forced = chunks;
        forced.feed(std::span(report, sizeof report - 1));
        if (!forced.at_boundary()) __builtin_trap();
    }
    return 0;
}
