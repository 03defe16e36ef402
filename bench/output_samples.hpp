// Sample session output for the benchmarks of what reads it (the replay
// filter, the daemon's boundary tracker), so their figures compare.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace quorl::bench {

inline std::string repeat_to_size(const std::string& unit, std::size_t size) {
    std::string s;
    while (s.size() < size) s += unit;
    return s;
}

// A shell session's look: listings with colours, prompts with a title,
// box drawing, bracketed-paste and erase sequences.
inline std::string terminal_output(std::size_t size) {
    std::mt19937_64 rng(7);
    const std::string pieces[] = {"drwxr-xr-x  2 ann ann 4096 Jan  2 03:04 ", "src", "\x1b[01;34m", "\x1b[0m",
                                  "\r\n", "total 48", "ann@host:~/quorl$ ", "\x1b]0;ann@host: ~\x07",
                                  "\xe2\x94\x82 ", "\xe2\x9c\x93 built ", "\x1b[?2004h", "\x1b[K"};
    std::string s;
    while (s.size() < size) s += pieces[rng() % std::size(pieces)];
    return s;
}

}  // namespace quorl::bench
