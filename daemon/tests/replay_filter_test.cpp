// Terminal queries removed from replayed history, everything else kept, and
// the same result however the history is cut into frames.
#include <gtest/gtest.h>

#include <string>

#include "replay_filter.hpp"

namespace quorl::cli {
namespace {

std::string filter_chunks(const std::vector<std::string>& chunks) {
    ReplayFilter f;
    std::vector<std::uint8_t> out;
    for (const auto& c : chunks)
        f.feed({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}, out);
    f.finish(out);
    return {out.begin(), out.end()};
}

std::string filter(const std::string& in) { return filter_chunks({in}); }

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == 0x1b) out += "\\e";
        else if (c < 0x20 || c >= 0x7f) out += "\\x" + std::to_string(c);
        else out += static_cast<char>(c);
    }
    return out;
}

struct Case {
    std::string in;
    std::string want;
};

TEST(ReplayFilter, RemovesQueries) {
    const Case cases[] = {
        // device attributes: primary, secondary, tertiary
        {"a\x1b[cb", "ab"},
        {"a\x1b[0cb", "ab"},
        {"a\x1b[>cb", "ab"},
        {"a\x1b[>0cb", "ab"},
        {"a\x1b[=cb", "ab"},
        // status and cursor position reports
        {"a\x1b[5nb", "ab"},
        {"a\x1b[6nb", "ab"},
        {"a\x1b[?6nb", "ab"},
        {"a\x1b[?996nb", "ab"},
        // mode queries (ANSI and DEC), XTVERSION, window reports
        {"a\x1b[4$pb", "ab"},
        {"a\x1b[?2004$pb", "ab"},
        {"a\x1b[>qb", "ab"},
        {"a\x1b[>0qb", "ab"},
        {"a\x1b[14tb", "ab"},
        {"a\x1b[18tb", "ab"},
        {"a\x1b[21tb", "ab"},
        {"a\x1b[xb", "ab"},
        {"a\x1b[?4mb", "ab"},
        {"a\x1b[?ub", "ab"},
        {"a\x1b[?1;1;0Sb", "ab"},
        {"a\x1b[1;1;1;1;10;10*yb", "ab"},
        // colour and clipboard queries, BEL or ST terminated
        {"a\x1b]10;?\x07" "b", "ab"},
        {"a\x1b]11;?\x1b\\b", "ab"},
        {"a\x1b]4;1;?\x07" "b", "ab"},
        {"a\x1b]4;1;?;2;?\x1b\\b", "ab"},
        {"a\x1b]12;?\x07" "b", "ab"},
        {"a\x1b]52;c;?\x07" "b", "ab"},
        {"a\x1b]21;foreground=?;background=?\x1b\\b", "ab"},
        // DECRQSS, XTGETTCAP, graphics query, DECID, ENQ
        {"a\x1bP$qm\x1b\\b", "ab"},
        {"a\x1bP+q544e\x1b\\b", "ab"},
        {"a\x1b_Ga=q,i=31,s=1,v=1,f=24;AAAA\x1b\\b", "ab"},
        {"a\x1bZb", "ab"},
        {"a\x05" "b", "ab"},
        // several in a row, as a shell prompt or an editor's start-up sends them
        {"\x1b[6n$ \x1b[c\x1b[>c\x1b]11;?\x07\x1b[?u", "$ "},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(filter(c.in)), printable(c.want)) << printable(c.in);
}

TEST(ReplayFilter, KeepsEverythingElse) {
    const std::string kept[] = {
        "plain text\r\nnext line\t\b",
        "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x99\x82",
        "\x1b[1;31mred\x1b[0m",
        "\x1b[2;3H\x1b[2J\x1b[K",
        "\x1b[?1049h\x1b[?25l\x1b[?2004h\x1b[?1000h\x1b[?1006h",
        "\x1b[8;24;80t",    // resize, not a report
        "\x1b[22;0t",       // title stack
        "\x1b[>4;2m",       // key modifiers set
        "\x1b[>1u\x1b[<u",  // keyboard protocol push and pop
        "\x1b[?6c",         // cursor style, not attributes
        "\x1b[3S",          // scroll up
        "\x1b[>1n",         // key modifier options, not a report
        "\x1b]0;title\x07",
        "\x1b]2;title\x1b\\",
        "\x1b]4;1;rgb:00/00/00\x07",
        "\x1b]7;file://host/tmp\x07",
        "\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x1b\\",
        "\x1b]52;c;aGVsbG8=\x07",
        "\x1bP0;0;0q#0;2;0;0;0~~-\x1b\\",     // sixel
        "\x1b_Ga=T,i=1;AAAA\x1b\\",           // graphics transfer
        "\x1b" "7\x1b" "8\x1b=\x1b>\x1b" "c", // two-byte escapes
        "\x1b(B\x1b)0\x1b#8",                 // escapes with intermediates
    };
    for (const auto& in : kept) EXPECT_EQ(printable(filter(in)), printable(in));
}

TEST(ReplayFilter, BrokenAndOddSequences) {
    const Case cases[] = {
        // controls inside a sequence are executed by the terminal: kept
        {"\x1b[6\rn", "\r"},
        {"\x1b[1\n;31m", "\n\x1b[1;31m"},
        // a sequence broken off by ESC is dropped, as the terminal drops it
        {"a\x1b[12\x1b[6nb", "ab"},
        {"a\x1b\x1b[6nb", "ab"},
        {"a\x1b(\x1b[6nb", "ab"},
        // or by a byte no sequence holds
        {"\x1b[6\xc3\xa9n", "\xc3\xa9n"},
        // cancelled by CAN or SUB: the cancel byte stays
        {"\x1b[6\x18n", "\x18n"},
        {"\x1b]11;?\x1a", "\x1a"},
        {"\x1b]0;t\x18", "\x1b]0;t\x18"},
        // a string ended by the next sequence gets its own terminator
        {"\x1b]0;t\x1b[6n", "\x1b]0;t\x1b\\"},
        {"\x1b]0;t\x1b[1m", "\x1b]0;t\x1b\\\x1b[1m"},
        {"\x1b]11;?\x1b[1m", "\x1b[1m"},
        // ENQ inside a sequence would still be answered
        {"\x1b[1\x05m", "\x1b[1m"},
        // BEL ends only OSC
        {"\x1bP1\x07x\x1b\\", "\x1bP1\x07x\x1b\\"},
        // left open at the end of the replay: passed on for live output to finish
        {"abc\x1b[6", "abc\x1b[6"},
        {"abc\x1b]11;?", "abc\x1b]11;?"},
        {"abc\x1b", "abc\x1b"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(filter(c.in)), printable(c.want)) << printable(c.in);
}

TEST(ReplayFilter, LongSequencesPassThroughWithBoundedMemory) {
    const std::string title = "\x1b]0;" + std::string(3 * ReplayFilter::kMaxHeldString, 'a') + "\x07";
    EXPECT_EQ(filter(title + "\x1b[6n"), title);
    const std::string st_title = "\x1b]2;" + std::string(3 * ReplayFilter::kMaxHeldString, 'b') + "\x1b\\";
    EXPECT_EQ(filter(st_title + "x"), st_title + "x");
    const std::string sgr = "\x1b[" + std::string(2 * ReplayFilter::kMaxHeldSequence, '1') + "m";
    EXPECT_EQ(filter(sgr + "\x1b[6n"), sgr);
    // A long sequence broken off was already passed on: CAN cancels it in
    // the terminal, so the next query cannot complete it.
    const std::string open = "\x1b[" + std::string(2 * ReplayFilter::kMaxHeldSequence, '1');
    EXPECT_EQ(printable(filter(open + "\x1b[6n")), printable(open + "\x18"));
    // A long string broken off gets its terminator.
    const std::string open_title = "\x1b]0;" + std::string(2 * ReplayFilter::kMaxHeldString, 'c');
    EXPECT_EQ(printable(filter(open_title + "\x1b[6n")), printable(open_title + "\x1b\\"));
}

TEST(ReplayFilter, SameResultHoweverTheHistoryIsCut) {
    const std::string history =
        "$ vim\r\n\x1b[?1049h\x1b[>4;2m\x1b[6n\x1b[>c\x1b]11;?\x1b\\\x1b]4;1;?\x07\x1bP$qm\x1b\\"
        "\x1b[1;31mh\xc3\xa9llo\x1b[0m\x05\x1b[?2004$p\x1b]0;t\x1b[c done";
    const std::string want = filter(history);
    EXPECT_EQ(printable(want),
              printable("$ vim\r\n\x1b[?1049h\x1b[>4;2m\x1b[1;31mh\xc3\xa9llo\x1b[0m\x1b]0;t\x1b\\ done"));
    for (std::size_t i = 0; i <= history.size(); ++i) {
        for (std::size_t j = i; j <= history.size(); j += 7) {
            EXPECT_EQ(filter_chunks({history.substr(0, i), history.substr(i, j - i), history.substr(j)}), want)
                << "cut at " << i << " and " << j;
        }
    }
    std::vector<std::string> bytes;
    for (char c : history) bytes.emplace_back(1, c);
    EXPECT_EQ(filter_chunks(bytes), want);
}

}  // namespace
}  // namespace quorl::cli
