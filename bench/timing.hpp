// How the benchmarks time a step: each of n runs in milliseconds, sorted, so
// a figure is a look-up (t[n / 2] the median).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace quorl::bench {

inline std::vector<double> sorted_run_ms(int n, const std::function<void()>& step) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t;
}

inline double median_ms(int n, const std::function<void()>& step) {
    const auto t = sorted_run_ms(n, step);
    return t[t.size() / 2];
}

}  // namespace quorl::bench
