// UTF-8, base64 and hex by tables, including the malformed inputs that
// arrive from outside (session output, key files, environment values).
#include <gtest/gtest.h>

#include "quorl/base/shell_quote.hpp"
#include "quorl/base/text.hpp"

using namespace quorl;

TEST(Utf8, ValidationRefusesEveryMalformedForm) {
    struct Case {
        std::string_view in;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii text, longer than eight bytes", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
        {"\xc0\xaf", false},             // overlong '/'
        {"\xe0\x80\xaf", false},         // overlong, three bytes
        {"\xed\xa0\x80", false},         // surrogate
        {"\xf4\x90\x80\x80", false},     // above U+10FFFF
        {"\xe2\x82", false},             // truncated
        {"abc\x80", false},              // lone continuation
        {"\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.in), c.valid) << testing::PrintToString(std::string(c.in));
}

TEST(Utf8, DecodesOneCharacterAndEncodesItBack) {
    struct Case {
        std::string_view in;
        char32_t code_point;
        std::size_t length;  // 0: not a valid start
    };
    const Case cases[] = {
        {"", 0, 0},
        {"A", U'A', 1},
        {"\xc3\xa9x", 0xe9, 2},
        {"\xe2\x82\xac", 0x20ac, 3},
        {"\xf0\x9f\x98\x80", 0x1f600, 4},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\xe2\x82", 0, 0},          // cut short
        {"\xc0\xaf", 0, 0},          // overlong
        {"\xed\xa0\x80", 0, 0},      // surrogate
        {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
        {"\xe2\x28\xa1", 0, 0},      // bad continuation
        {"\x80", 0, 0},              // no start byte
    };
    for (const auto& c : cases) {
        const auto got = decode_utf8(c.in);
        EXPECT_EQ(got.length, c.length) << testing::PrintToString(std::string(c.in));
        if (c.length == 0) continue;
        EXPECT_EQ(got.code_point, c.code_point);
        std::string back;
        append_utf8(back, got.code_point);
        EXPECT_EQ(back, c.in.substr(0, c.length));
    }
    // What is no character is written as U+FFFD.
    for (const char32_t none : {char32_t{0xd800}, char32_t{0x110000}}) {
        std::string marked;
        append_utf8(marked, none);
        EXPECT_EQ(marked, "\xef\xbf\xbd");
    }
}

TEST(Utf8, CutTailCountsOnlyAValidStartCutShort) {
    const std::pair<std::string_view, std::size_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"a\xc3\xa9", 0},          // whole at the end
        {"a\xc3", 1},
        {"a\xe2\x82", 2},
        {"\xe2", 1},
        {"\xf0\x9f\x98", 3},
        {"\xf0\x9f", 2},
        {"\xe0", 1},                // E0 needs A0..BF next
        {"\xe0\x80", 0},           // overlong either way
        {"\xed\xa0", 0},           // a surrogate
        {"\xf4\x90", 0},           // above U+10FFFF
        {"\xf5", 0},                // never a lead byte
        {"\xc0", 0},
        {"a\x80", 0},               // a stray continuation
        {"\x80\x80\x80", 0},
        {"\xf0\x9f\x98\x80", 0},  // four bytes, whole
        {"\xe2\x82\xac\xe2", 1},
    };
    for (auto [in, want] : cases) EXPECT_EQ(utf8_cut_tail(in), want) << testing::PrintToString(std::string(in));
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ok", "ok"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82" "x", "\xef\xbf\xbd" "x"},  // truncated sequence: one mark
        {"\xe2\x82", "\xef\xbf\xbd"},      // cut at the end: one mark
        {"\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // stray continuation bytes: one each
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: no valid start
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong lead
        {"\xf0\x9f\x98" "a", "\xef\xbf\xbd" "a"},            // four-byte start cut short
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (auto [in, want] : cases) {
        EXPECT_EQ(lossy_utf8(in), want) << testing::PrintToString(std::string(in));
        EXPECT_TRUE(is_utf8(lossy_utf8(in)));
    }
}

TEST(Lines, SplitAtNewlinesDroppingOneCarriageReturn) {
    using V = std::vector<std::string_view>;
    const std::pair<std::string_view, V> cases[] = {
        {"", V{}},
        {"a", V{"a"}},
        {"a\r\nb\n", V{"a", "b"}},  // no empty line after the final newline
        {"a\n\nb", V{"a", "", "b"}},
        {"a\r\r\n", V{"a\r"}},     // only one carriage return goes
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(split_lines(in), want) << testing::PrintToString(std::string(in));
}

TEST(Base64, RoundTripsAndRefusesMalformedText) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string_view("\xff\x00\x7f", 3), "/wB/"},
    };
    for (auto [raw, text] : cases) {
        EXPECT_EQ(base64_encode(raw), text);
        EXPECT_EQ(base64_decode(text), std::string(raw));
    }
    for (std::string_view bad : {"Zg=", "Zg=a", "Z===", "Zm9v!A==", "=Zm9", "Zg==Zg=="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
    EXPECT_EQ(hex_lower(std::string_view("\x00\xab\x7f", 3)), "00ab7f");
    EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(ShellQuote, QuotesEveryWordAndKeepsTheHomePrefix) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"~/a b", "~/'a b'"},
        {"~user/x", "'~user/x'"},
        {"$(rm -rf /)", "'$(rm -rf /)'"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(shell_quote(in), want) << in;
    EXPECT_EQ(single_quote("~/x"), "'~/x'");
}
