/*
 * Checks three parts of logging on their own: choosing a level for a target from a directive
 * string, escaping control characters in text, and limiting how often a line is admitted. The
 * limiter is given its times as arguments, so no test sleeps.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

using namespace quorl::daemon;
using spdlog::level::level_enum;

TEST(LogFilter, MostSpecificTargetWinsAndLaterBeatsEarlier) {
    // Targets match by prefix, so "quorl" covers "quorl_session_daemon::daemon". The unknown level
    // and the empty entry do not disturb the rest.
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
    // With no matching directive the level is err. A lone word that is no level name is a target
    // at trace.
    EXPECT_EQ(level_for_target("other", parse_log_directives("quorl=info")), spdlog::level::err);
    EXPECT_EQ(level_for_target("quorl_x", parse_log_directives("quorl_x")), spdlog::level::trace);
}

TEST(LogText, ControlCharactersAreEscaped) {
    // Backslashes are doubled, so a literal "\x1b" in the input can't be confused with an escaped
    // control byte.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain name", "plain name"},
        {"red\x1b[31m", "red\\x1b[31m"},
        {"bell\x07 and\nnewline\x7f", "bell\\x07 and\\x0anewline\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},  // UTF-8 stays as it is
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(escape_control(in), want);
}

TEST(LogLimit, OneLineASecondWithTheCountLeftOut) {
    LogLimiter limiter;
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Starts non-zero to show that admit() overwrites it.
    std::uint64_t left_out = 99;
    EXPECT_TRUE(limiter.admit(left_out, t0));
    EXPECT_EQ(left_out, 0u);
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(limiter.admit(left_out, t0 + std::chrono::milliseconds(100 * i)));
    // Exactly one second is enough, and the five refusals are reported once. The next count starts
    // from zero.
    EXPECT_TRUE(limiter.admit(left_out, t0 + std::chrono::seconds(1)));
    EXPECT_EQ(left_out, 5u);
    EXPECT_FALSE(limiter.admit(left_out, t0 + std::chrono::milliseconds(1500)));
    EXPECT_TRUE(limiter.admit(left_out, t0 + std::chrono::seconds(3)));
    EXPECT_EQ(left_out, 1u);
}
