// The daemon program's text logger: one event per line on standard output,
// "<UTC time> <level> <target>: <message>", where the target is the module
// path of the code that logs. Which events pass is decided per target from
// the filter directives in QUORL_LOG, on top of the default "quorl=info".
#pragma once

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

}  // namespace quorl::daemon
