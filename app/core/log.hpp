// Log events of the application core. The application installs no sink, so
// they go nowhere; tests install one to see the warnings.
#pragma once

#include <functional>
#include <string>

namespace quorl::app {

enum class LogLevel { Debug, Info, Warn };

using LogSink = std::function<void(LogLevel, const std::string&)>;

// Replaces the sink (an empty one discards). Not meant to change while events flow.
void set_log_sink(LogSink sink);
void log_event(LogLevel level, const std::string& message);

}  // namespace quorl::app
