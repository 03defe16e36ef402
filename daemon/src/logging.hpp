// The daemon program's text logger: one event per line on standard output,
// "<UTC time> <level> <target>: <message>", where the target is the module
// path of the code that logs. Which events pass is decided per target from
// the filter directives in QUORL_LOG, on top of the default "quorl=info".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace quorl::daemon {

// Installs the process-wide sink and filter. Safe to call more than once; the
// last call wins. Loggers handed out before keep working with the new filter.
void init_logging();

// One directive of a filter: "target=level", "level" (target empty) or a bare
// "target" (everything from it).
struct LogDirective {
    std::string target;
    spdlog::level::level_enum level;
};

// Parses a comma-separated directive list; malformed entries are skipped.
std::vector<LogDirective> parse_log_directives(std::string_view text);

// The level a target logs at: the directive with the longest target that is a
// prefix of it wins, a later directive beating an earlier one of equal length;
// with no match, errors only.
spdlog::level::level_enum level_for_target(std::string_view target,
                                           const std::vector<LogDirective>& directives);

// The logger of one target ("quorl_session_daemon::pty", ...).
spdlog::logger& logger_for(std::string_view target);

inline spdlog::logger& main_log() { return logger_for("quorl_session_daemon"); }
inline spdlog::logger& daemon_log() { return logger_for("quorl_session_daemon::daemon"); }
inline spdlog::logger& session_log() { return logger_for("quorl_session_daemon::session"); }
inline spdlog::logger& pty_log() { return logger_for("quorl_session_daemon::pty"); }
inline spdlog::logger& history_log() { return logger_for("quorl_session_daemon::history"); }

// Text from outside (session names, paths) as it may appear in a log line:
// control characters and DEL written as \xNN, a backslash as \\.
std::string escape_control(std::string_view text);

// Lets one line of a kind through per interval and counts the rest, so a
// fault that repeats in a loop cannot flood the log.
class LogLimiter {
public:
    explicit LogLimiter(std::chrono::steady_clock::duration interval = std::chrono::seconds(1))
        : interval_(interval) {}
    // Whether a line may go out now; if so, `left_out` is how many were held
    // back since the last one.
    bool admit(std::uint64_t& left_out, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

private:
    std::mutex mutex_;
    std::chrono::steady_clock::duration interval_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::uint64_t held_back_ = 0;
};

// Logs through the limiter, noting how many like it were left out.
template <class... Args>
void log_limited(LogLimiter& limiter, spdlog::logger& log, spdlog::level::level_enum level,
                 fmt::format_string<Args...> format, Args&&... args) {
    if (!log.should_log(level)) return;
    std::uint64_t left_out = 0;
    if (!limiter.admit(left_out)) return;
    std::string text = fmt::format(format, std::forward<Args>(args)...);
    if (left_out > 0) text += fmt::format(" ({} similar lines left out)", left_out);
    log.log(level, "{}", text);
}

}  // namespace quorl::daemon
