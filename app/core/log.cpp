/*
 * Sends log events through whichever logger is spdlog's default at that moment. init_logging
 * installs one that writes to stderr. set_log_sink swaps in one that calls a function and keeps
 * the displaced logger, so that an empty sink can restore it.
 */
#include "core/log.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quorl::app {

namespace {

class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CallbackSink(LogSink fn) : fn_(std::move(fn)) {}

protected:
    // Errors and criticals arrive as Warn, trace as Debug. The base class holds its mutex during
    // this call, so a callback that logs to this same sink would deadlock.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LogLevel level = msg.level >= spdlog::level::warn   ? LogLevel::Warn
                         : msg.level == spdlog::level::info ? LogLevel::Info
                                                            : LogLevel::Debug;
        fn_(level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    LogSink fn_;
};

std::mutex g_mu;
std::shared_ptr<spdlog::logger> g_before_test_sink;  // set while a test sink is in place

}  // namespace

void init_logging() {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, std::move(sink));
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v", spdlog::pattern_time_type::utc);
    logger->set_level(spdlog::level::warn);
    logger->flush_on(spdlog::level::trace);
    // Registering a name that is already taken throws, so an earlier logger of this name goes
    // first and init_logging can run again.
    spdlog::drop(kLoggerName);
    spdlog::register_logger(logger);
    spdlog::set_default_logger(logger);
    if (const char* env = std::getenv("QUORL_LOG"); env && *env) spdlog::cfg::helpers::load_levels(env);
}

void set_log_sink(LogSink sink) {
    std::lock_guard lock(g_mu);
    if (!sink) {
        if (g_before_test_sink) spdlog::set_default_logger(std::move(g_before_test_sink));
        g_before_test_sink.reset();
        return;
    }
    // Saved on the first swap only: when test sink B replaces test sink A, the logger from before
    // A is still the one restored.
    if (!g_before_test_sink) g_before_test_sink = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", std::make_shared<CallbackSink>(std::move(sink)));
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
}

void log_event(LogLevel level, const std::string& message) {
    auto l = level == LogLevel::Warn   ? spdlog::level::warn
             : level == LogLevel::Info ? spdlog::level::info
                                       : spdlog::level::debug;
    // Passed as an argument, not as the format string, so braces in the message print as they
    // stand.
    spdlog::default_logger()->log(l, "{}", message);  // a copy: a test may swap it
}

}  // namespace quorl::app
