// The boundary tracker on streams cut at every position: it says "boundary"
// exactly between whole sequences and characters, whatever the cut.
#include "sequence_boundary.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "pty.hpp"

namespace quorl::daemon {
namespace {

// A stream written with '|' after every whole unit (a character, a control,
// a whole sequence): the bytes, and the offsets that are boundaries.
struct Marked {
    std::string bytes;
    std::set<std::size_t> boundaries{0};
};

Marked parse(const std::string& marked) {
    Marked m;
    for (char c : marked) {
        if (c == '|') m.boundaries.insert(m.bytes.size());
        else m.bytes.push_back(c);
    }
    return m;
}

// Plain text: every character a unit of its own.
std::string plain(const std::string& text) {
    std::string out;
    for (char c : text) (out += c) += '|';
    return out;
}

std::span<const std::uint8_t> span_of(const std::string& s, std::size_t from, std::size_t to) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()) + from, to - from};
}

std::string printable(const std::string& s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else ((out += "\\x") += hex[c >> 4]) += hex[c & 15];
    }
    return out;
}

const std::string kCases[] = {
    plain("ls ") + "\x1b[1;31m|" + plain("red") + "\x1b[0m|\r|\n|",
    // escape sequences, with intermediates; a bare ST
    "\x1b" "7|\x1b(B|\x1b#8|\x1b\\|\x1b[?1049h|\x1b[38;2;1;2;3m|\x1b[ q|",
    // C0 controls inside are executed there; DEL is ignored
    "\x1b[1\r2m|\x1b[1;3\x7f" "1m|",
    // CAN and SUB cancel; ESC breaks off and starts another
    "\x1b[12\x18|a|\x1b[1\x1a|\x1b[12\x1b[m|\x1b(\x18|",
    // UTF-8 of two, three and four bytes; a non-ASCII byte breaks a sequence off
    "\xc3\xa9|\xe2\x82\xac|\xf0\x9f\x98\x80|\x1b\xc3\xa9|\x1b[1\xe2\x82\xac|\x1b(\xc3\xa9|",
    // characters cut short, lone continuations, bytes that lead nothing
    "\xc3" "a|\xe2\x82\x1b[m|\xf0\x9f\x98\r|\x80|\xff|\xf8|\xc0\xaf|",
    // C1 controls in their UTF-8 form; C2 before a character or cut short
    "\xc2\xa0|\xc2\x85|\xc2\x9c|\xc2\x9b" "1;2m|\xc2\x9d" "0;t\x07|\xc2\x90q\x1b\\|\xc2\x9fx\x1b\\|\xc2" "a|",
    // OSC: BEL or ST; C1 ST inside is not taken as its end
    "\x1b]0;title \xc3\xa9\x07|\x1b]8;;http://x\x1b\\|\x1b]0;a\xc2\x9c" "b\x07|",
    // DCS, APC, PM, SOS: ST only, BEL is part of the string
    "\x1bPq#0;2\x07#0!5~\x1b\\|\x1b_Gf=100;QUJD\x1b\\|\x1b^pm\x1b\\|\x1bXsos\x1b\\|",
    // strings cancelled, or ended by an ESC that starts another sequence
    "\x1b]0;t\x18|\x1bPq\x1a|\x1b]0;t\x1b[0m|\x1b]0;t\x1b\x1b\\|",
    // long runs of text around sequences (the eight-byte steps)
    plain("0123456789abcdef") + "\x1b[m|" + plain("ghijklmnopqrstu") + "\xc3\xa9|" + plain("vwxyz01234567") +
        "\x1b]0;x\x07|" + plain("L52283") + "\r|\n|",
};

TEST(SequenceBoundary, BoundaryExactlyBetweenWholeUnitsWhereverTheStreamIsCut) {
    for (const auto& marked : kCases) {
        const Marked m = parse(marked);
        const std::string& s = m.bytes;
        ASSERT_TRUE(m.boundaries.contains(s.size())) << printable(s);
        // Byte by byte: the state after every byte.
        SequenceBoundary each;
        for (std::size_t k = 0; k < s.size(); ++k) {
            const bool at = m.boundaries.contains(k + 1);
            EXPECT_EQ(each.feed(span_of(s, k, k + 1)), at ? 1u : 0u) << printable(s) << " after " << k + 1;
            EXPECT_EQ(each.at_boundary(), at) << printable(s) << " after " << k + 1;
        }
        // In two pieces, cut anywhere: a piece read in one go agrees, and
        // tells its last boundary.
        for (std::size_t k = 0; k <= s.size(); ++k) {
            SequenceBoundary two;
            const std::size_t last = *std::prev(m.boundaries.upper_bound(k));
            EXPECT_EQ(two.feed(span_of(s, 0, k)), last) << printable(s) << " cut at " << k;
            EXPECT_EQ(two.at_boundary(), m.boundaries.contains(k)) << printable(s) << " cut at " << k;
            two.feed(span_of(s, k, s.size()));
            EXPECT_TRUE(two.at_boundary()) << printable(s) << " cut at " << k;
        }
    }
}

TEST(SequenceBoundary, AReportSentAnywhereLeavesGround) {
    // A report forced into an open sequence breaks it off and ends whole.
    const Bytes report = osc7_report("h", "/t\xc3\xa9");
    for (const auto& marked : kCases) {
        const std::string s = parse(marked).bytes;
        for (std::size_t k = 0; k <= s.size(); ++k) {
            SequenceBoundary t;
            t.feed(span_of(s, 0, k));
            t.feed(report);
            EXPECT_TRUE(t.at_boundary()) << printable(s) << " report at " << k;
        }
    }
}

}  // namespace
}  // namespace quorl::daemon
