#include "logging.hpp"

#include <gtest/gtest.h>

using namespace quorl::daemon;
using spdlog::level::level_enum;

TEST(LogFilter, MostSpecificTargetWinsAndLaterBeatsEarlier) {
    auto d = parse_log_directives("quorl=info, quorl_session_daemon::pty=debug,warn,bogus=loud,, quorl=trace");
    struct Case {
        const char* target;
        level_enum want;
    };
    const Case cases[] = {
        {"quorl_session_daemon::pty", spdlog::level::debug},
        {"quorl_session_daemon::daemon", spdlog::level::trace},  // the later "quorl" directive
        {"other", spdlog::level::warn},                          // the bare level
    };
    for (const auto& c : cases) EXPECT_EQ(level_for_target(c.target, d), c.want) << c.target;
    EXPECT_EQ(level_for_target("other", parse_log_directives("quorl=info")), spdlog::level::err);
    EXPECT_EQ(level_for_target("quorl_x", parse_log_directives("quorl_x")), spdlog::level::trace);
}
