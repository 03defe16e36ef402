// The app's one logger: warn by default, QUORL_LOG raises or lowers it, and a
// test sink sees events logged through the facade and through spdlog alike.
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace quorl::app;

// Each case calls init_logging again in the same process, so a later call has to read QUORL_LOG
// afresh and reset the level the case before it left.
TEST(AppLogging, LevelFromQuorlLog) {
    struct Case {
        const char* env;  // null: unset
        spdlog::level::level_enum want;
    };
    // A bare level counts, and so does one under the name quorl_app; a level for another name
    // leaves the default, as an unset or empty variable does.
    const Case cases[] = {
        {nullptr, spdlog::level::warn},
        {"", spdlog::level::warn},
        {"debug", spdlog::level::debug},
        {"quorl_app=info", spdlog::level::info},
        {"other=trace", spdlog::level::warn},
        {"error", spdlog::level::err},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env) ::setenv("QUORL_LOG", c.env, 1);
        else ::unsetenv("QUORL_LOG");
        init_logging();
        EXPECT_EQ(spdlog::default_logger()->name(), kLoggerName);
        EXPECT_EQ(spdlog::default_logger()->level(), c.want);
    }
    ::unsetenv("QUORL_LOG");
}

TEST(AppLogging, TestSinkSeesBothPathsAndIsRemoved) {
    init_logging();
    std::vector<std::pair<LogLevel, std::string>> seen;
    // The lambda writes to the local vector by reference, so the sink has to be removed before the
    // vector goes. The debug event must arrive although the default level is warn.
    set_log_sink([&](LogLevel l, const std::string& m) { seen.emplace_back(l, m); });
    log_event(LogLevel::Debug, "facade debug");
    spdlog::warn("store {}", 7);
    set_log_sink(nullptr);
    log_event(LogLevel::Warn, "after");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(LogLevel::Debug, std::string("facade debug")));
    EXPECT_EQ(seen[1], std::make_pair(LogLevel::Warn, std::string("store 7")));
    EXPECT_EQ(spdlog::default_logger()->name(), kLoggerName);
}
