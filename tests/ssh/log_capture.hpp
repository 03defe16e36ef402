// Collects the application's log lines (info and above) while it lives.
#pragma once

#include "core/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorl::test {

// Routes the application's log into a vector while an object lives, dropping Debug lines. One
// mutex guards the vector, since lines may come from other threads. The destructor installs an
// empty sink because the lambda holds this.
struct LogCapture {
    LogCapture() {
        app::set_log_sink([this](app::LogLevel level, const std::string& m) {
            std::lock_guard lock(mu);
            if (level != app::LogLevel::Debug) lines.push_back(m);
        });
    }
    ~LogCapture() { app::set_log_sink({}); }
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        // Leaves the list empty, so later checks see only lines logged from here on.
        return std::exchange(lines, {});
    }
    bool saw(const std::string& text) {
        std::lock_guard lock(mu);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

}  // namespace quorl::test
