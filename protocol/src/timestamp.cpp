/*
 * Converts between nanoseconds since the Unix epoch and RFC 3339 text. Printing splits the count
 * into days, second of day and fraction, then turns the day number into a date; parsing scans the
 * text from left to right, checks the ranges and comes back through days_from_civil. Offsets are
 * removed while parsing, so the stored count is UTC and the output ends in Z.
 */
#include "quorl/protocol/timestamp.hpp"

#include <fmt/format.h>

namespace quorl::protocol {

namespace {

constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// Days since 1970-01-01 from a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    // Years start in March here, which puts the leap day last: 2024-02-29 belongs to year 2023.
    y -= m <= 2;
    // C++ division truncates, so the shift makes it a floor: year -1 gives -400 / 400 = -1, and
    // yoe becomes 399 instead of negative.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0: March 1 gives 0 and January 1 gives 1532 / 5 = 306. The
    // -3 wraps in unsigned arithmetic and still adds up correctly.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 era is 4 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t y;
    unsigned m, d;
};

constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days first keeps the last day of an era in year 399: 146096 - 100 + 4 -
    // 1 = 145999, and 145999 / 365 = 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 10 and 11 are January and February, which the return line
    // moves into the next calendar year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {y + (m <= 2), m, d};
}

}  // namespace

Timestamp Timestamp::now() { return from_time_point(std::chrono::system_clock::now()); }

Timestamp Timestamp::from_time_point(std::chrono::system_clock::time_point tp) {
    return Timestamp{std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count()};
}

std::chrono::system_clock::time_point Timestamp::to_time_point() const {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)));
}

std::string Timestamp::to_rfc3339() const {
    std::int64_t secs = nanos / kNanosPerSec;
    std::int64_t frac = nanos % kNanosPerSec;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
    // with fraction 999999999. The day split below borrows in the same way, giving
    // 1969-12-31T23:59:59.999999999Z.
    if (frac < 0) {
        frac += kNanosPerSec;
        --secs;
    }
    std::int64_t days = secs / 86400;
    std::int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    const Civil c = civil_from_days(days);
    std::string out = c.y >= 0 && c.y <= 9999 ? fmt::format("{:04}", c.y) : fmt::format("{:+05}", c.y);
    fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", c.m, c.d, sod / 3600, sod / 60 % 60,
                   sod % 60);
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500000000 prints .500, and 1500
    // prints .000001500.
    if (frac != 0) {
        if (frac % 1'000'000 == 0) fmt::format_to(std::back_inserter(out), ".{:03}", frac / 1'000'000);
        else if (frac % 1'000 == 0) fmt::format_to(std::back_inserter(out), ".{:06}", frac / 1'000);
        else fmt::format_to(std::back_inserter(out), ".{:09}", frac);
    }
    out.push_back('Z');
    return out;
}

namespace {

// A cursor over text it does not own. A failed eat or eat_ci leaves the cursor in place, but
// digits may already have moved it, so a false from digits has to end the parse.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || (s_[i_] >= '\t' && s_[i_] <= '\r'))) ++i_;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    // The word must be given in upper case, since only the input is folded.
    bool eat_ci(std::string_view word) {
        if (s_.size() - i_ < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            char c = s_[i_ + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            if (c != word[k]) return false;
        }
        i_ += word.size();
        return true;
    }
    // min..max digits (max 0: unbounded, capped to keep the value small).
    bool digits(std::size_t min, std::size_t max, std::int64_t& out) {
        std::size_t n = 0;
        out = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9' && (max == 0 || n < max)) {
            // Tested before the multiplication, so out never exceeds ten times this limit plus 9.
            if (out > 1'000'000'000'000LL) return false;  // far outside any representable year
            out = out * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        return n >= min;
    }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    std::string_view rest() const { return s_.substr(i_); }
    void advance(std::size_t n) { i_ += n; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, because it indexes the table.
unsigned days_in_month(std::int64_t y, std::int64_t m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

std::string quote(std::string_view text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q.push_back('\\');
        q.push_back(c);
    }
    q.push_back('"');
    return q;
}

}  // namespace

// Looser than the printed form: " 2025-1-2 3:4:5z" reads as 2025-01-02T03:04:05Z.
Result<Timestamp> Timestamp::parse_rfc3339(std::string_view text) {
    auto bad = [&] { return Error("invalid value: string " + quote(text) + ", expected an RFC 3339 date-time"); };
    Scanner sc(text);
    std::int64_t year, month, day, hour, minute, second;
    sc.ws();
    bool negative = false;
    // A sign lifts the four-digit limit on the year. The peek comes first so that negative is set
    // only when a minus was there.
    if (sc.eat('+') || (sc.peek() == '-' && (sc.eat('-'), negative = true))) {
        if (!sc.digits(1, 0, year)) return bad();
        if (negative) year = -year;
    } else if (!sc.digits(1, 4, year)) {
        return bad();
    }
    // A separator, then a field of one or two digits, white space allowed around it.
    auto then_field = [&](char separator, std::int64_t& out) {
        sc.ws();
        if (!sc.eat(separator)) return false;
        sc.ws();
        return sc.digits(1, 2, out);
    };
    if (!then_field('-', month) || !then_field('-', day)) return bad();
    if (!(sc.eat('T') || sc.eat('t') || sc.eat(' '))) return bad();
    sc.ws();
    if (!sc.digits(1, 2, hour)) return bad();
    if (!then_field(':', minute) || !then_field(':', second)) return bad();
    std::int64_t frac = 0;
    if (sc.eat('.')) {
        std::size_t n = 0;
        if (!(sc.peek() >= '0' && sc.peek() <= '9')) return bad();
        while (sc.peek() >= '0' && sc.peek() <= '9') {
            // Digits after the ninth are consumed but dropped, not rounded; shorter fractions are
            // padded below, so .5 becomes 500000000.
            if (n < 9) frac = frac * 10 + (sc.peek() - '0');
            ++n;
            sc.advance(1);
        }
        for (; n < 9; ++n) frac *= 10;
    }
    sc.ws();
    std::int64_t offset_secs = 0;
    if (sc.eat('Z') || sc.eat('z') || sc.eat_ci("UTC")) {
    } else {
        int sign;
        if (sc.eat('+')) sign = 1;
        else if (sc.eat('-')) sign = -1;
        else if (sc.rest().substr(0, 3) == "\xe2\x88\x92") {
            // The Unicode minus sign U+2212, three bytes in UTF-8.
            sc.advance(3);
            sign = -1;
        } else {
            return bad();
        }
        std::int64_t oh, om;
        // Hours and minutes need two digits each, but what separates them is optional: +0530 and
        // +05:30 both give 19800 seconds.
        if (!sc.digits(2, 2, oh)) return bad();
        while (sc.peek() == ':' || sc.peek() == ' ' || (sc.peek() >= '\t' && sc.peek() <= '\r')) sc.advance(1);
        if (!sc.digits(2, 2, om)) return bad();
        if (oh > 23 || om > 59) return bad();
        offset_secs = sign * (oh * 3600 + om * 60);
    }
    sc.ws();
    if (!sc.at_end()) return bad();

    // The month test must come before days_in_month. Second 60 passes here and is judged below.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return bad();
    // 128 bits, because a signed year may have so many digits that its seconds overflow 64 bits
    // before the range check.
    __int128 secs = static_cast<__int128>(days_from_civil(year, static_cast<unsigned>(month),
                                                          static_cast<unsigned>(day))) * 86400 +
                    hour * 3600 + minute * 60 + second - offset_secs;
    if (second == 60) {
        // Only a real leap second: the last second of a UTC day.
        __int128 sod = ((secs - 60 + 59) % 86400 + 86400) % 86400;
        // Checked after the offset is removed, so 23:59:60Z and 00:59:60+01:00 both pass; the
        // result equals the first second of the next day.
        if (sod != 86399) return bad();
    }
    const __int128 total = secs * kNanosPerSec + frac;
    if (total < INT64_MIN || total > INT64_MAX)
        return Error("invalid value: string " + quote(text) +
                     ", expected a date-time between 1677-09-21T00:12:43.145224192Z and "
                     "2262-04-11T23:47:16.854775807Z");
    return Timestamp{static_cast<std::int64_t>(total)};
}

}  // namespace quorl::protocol
