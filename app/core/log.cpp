#include "log.hpp"

#include <memory>
#include <mutex>

namespace quorl::app {

namespace {
std::mutex g_mu;
std::shared_ptr<const LogSink> g_sink;
}  // namespace

void set_log_sink(LogSink sink) {
    std::lock_guard lock(g_mu);
    g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void log_event(LogLevel level, const std::string& message) {
    std::shared_ptr<const LogSink> sink;
    {
        std::lock_guard lock(g_mu);
        sink = g_sink;
    }
    if (sink) (*sink)(level, message);
}

}  // namespace quorl::app
