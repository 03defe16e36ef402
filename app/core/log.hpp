// The application's one logger: spdlog's default logger. init_logging() points
// it at stderr, at warn unless QUORL_LOG says otherwise ("debug",
// "quorl_app=info"), and every library of the app logs through it, either with
// log_event or with spdlog's own calls.
#pragma once

#include <functional>
#include <string>

namespace quorl::app {

enum class LogLevel { Debug, Info, Warn };

// The name of the app's logger, the target QUORL_LOG directives name.
inline constexpr const char* kLoggerName = "quorl_app";

// Installs the stderr logger as spdlog's default. Called once by the program
// before its threads start; the last call wins.
void init_logging();

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Test hook: every event, of every level, goes to sink instead; an empty sink
// puts back the logger that was there before. Not meant to change while
// events flow.
void set_log_sink(LogSink sink);
void log_event(LogLevel level, const std::string& message);

}  // namespace quorl::app
