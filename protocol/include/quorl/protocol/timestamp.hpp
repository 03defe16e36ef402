// UTC instants with nanosecond resolution on a signed 64-bit clock
// (1677-09-21 to 2262-04-11), written and read as RFC 3339 text.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quorl/base/error.hpp"

namespace quorl::protocol {

struct Timestamp {
    std::int64_t nanos = 0;  // since 1970-01-01T00:00:00Z, leap seconds not counted

    static Timestamp now();
    static Timestamp from_time_point(std::chrono::system_clock::time_point tp);
    std::chrono::system_clock::time_point to_time_point() const;

    // Shortest of no fraction, 3, 6 or 9 digits that holds the nanoseconds
    // exactly; always ends in "Z": "2025-01-02T03:04:05.250Z".
    std::string to_rfc3339() const;

    // Lenient reader: one- to four-digit or signed years, "T", "t" or a space
    // between date and time, white space before numbers and separators, any
    // number of fraction digits (nine count), offsets "Z", "UTC" or +hh:mm
    // (also U+2212 and no colon). Second 60 is a leap second, folded into the
    // next second. Fails with an "invalid value: ..." message.
    static Result<Timestamp> parse_rfc3339(std::string_view text);

    friend bool operator==(const Timestamp&, const Timestamp&) = default;
    friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

}  // namespace quorl::protocol

template <>
struct fmt::formatter<quorl::protocol::Timestamp> : fmt::formatter<std::string_view> {
    auto format(const quorl::protocol::Timestamp& t, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(t.to_rfc3339(), ctx);
    }
};
