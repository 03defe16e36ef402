/*
 * Checks helper functions of the daemon by calling them directly, without starting a server or a
 * session. The tests share no state and can run in any order. Those for the token file also use
 * the disk, in a fresh directory under /tmp that is removed at the end. Output frames are compared
 * with what the protocol codec encodes, not with stored bytes, so the two ways of writing an event
 * cannot drift apart unnoticed.
 */
#include "daemon.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <quorl/protocol/frame.hpp>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorl::daemon;

TEST(TokenFile, PathSitsBesideTheSocket) {
    const std::pair<const char*, const char*> cases[] = {
        {"/h/.quorl/daemon.sock", "/h/.quorl/daemon.token"},
        {"/h/.quorl/daemon-0.1.3.sock", "/h/.quorl/daemon-0.1.3.token"},
        {"/run/d", "/run/d.token"},
    };
    for (const auto& [sock, token] : cases) EXPECT_EQ(token_path_for(sock), fs::path(token));
}

TEST(TokenFile, WrittenPrivateOverAnOldFileAndComparedExactly) {
    char tmpl[] = "/tmp/quorl-token-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    fs::path file = dir / "d.token";
    {
        // The old file is longer than the token and readable by others. A size of 64 then proves
        // that no old text is left, and mode 0600 that the permissions were tightened; the mode
        // given to open() would apply only to a new file.
        FILE* f = fopen(file.c_str(), "w");
        fputs("old contents that are longer than the token itself, and then some more text here\n", f);
        fclose(f);
        chmod(file.c_str(), 0644);
    }
    const std::string token(64, 'a');
    ASSERT_TRUE(write_token_file(file, quorl::Secret(token)));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);
    EXPECT_EQ(hex_lower(std::vector<std::uint8_t>{0x00, 0xab, 0x7f}), "00ab7f");
    EXPECT_TRUE(tokens_equal(token, token));
    // The two near misses are a token that differs only in its last character and one that is a
    // character short.
    EXPECT_FALSE(tokens_equal(token, std::string(63, 'a') + "b"));
    EXPECT_FALSE(tokens_equal(token, token.substr(1)));
    // A link at the token path is not followed.
    fs::remove(file);
    // The link points to a file that does not exist. Opening it for creation in the usual way
    // would make that file, so the second check shows that nothing was written through the link.
    fs::create_symlink(dir / "elsewhere", file);
    EXPECT_FALSE(write_token_file(file, quorl::Secret(token)));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove_all(dir);
}

// Text with a byte of 0x80 or more at every `every`th place, the rest plain.
static std::vector<std::uint8_t> text_with_high_bytes(std::size_t n, std::size_t every) {
    std::vector<std::uint8_t> out(n);
    // With every = 8 the high bytes fall at 7, 15, 23 and so on; the one at 7 is 0x80 + 7 = 0x87.
    for (std::size_t i = 0; i < n; ++i) out[i] = i % every == every - 1 ? 0x80 + i % 128 : 'a' + i % 26;
    return out;
}

// Joined chunks go out as exactly the Output event the codec would write.
TEST(OutputFrame, MatchesTheCodecsEventFrame) {
    const auto id = quorl::protocol::Uuid::random_v4();
    const std::vector<std::vector<std::uint8_t>> cases[] = {
        {{'a'}},
        {{'h', 'i', '\r', '\n'}, {0x1b, ']', '7', ';', 0x07}, {0xe9, 0x80, 0xff, 0x00, 0x7f}},
        {std::vector<std::uint8_t>(70000, 'x'), std::vector<std::uint8_t>(3, 0xc3)},  // array 32 header
        {text_with_high_bytes(1001, 37), text_with_high_bytes(15, 8), text_with_high_bytes(64, 7)},
    };
    for (const auto& parts : cases) {
        std::vector<Chunk> chunks;
        Bytes joined;
        for (const auto& p : parts) {
            chunks.push_back(std::make_shared<const Bytes>(p));
            joined.insert(joined.end(), p.begin(), p.end());
        }
        // The codec gets the joined bytes and output_frame the separate chunks, so the borders
        // between chunks must leave no trace in the frame.
        auto expected = quorl::protocol::Frame::event(quorl::protocol::Event::Output{id, joined});
        ASSERT_TRUE(expected);
        EXPECT_EQ(output_frame(id, chunks), expected->encode()) << joined.size();
    }
}

TEST(StallLimit, OnlyAPositiveWholeNumberOfMillisecondsCounts) {
    using std::chrono::milliseconds;
    const std::pair<const char*, std::chrono::steady_clock::duration> cases[] = {
        {nullptr, std::chrono::seconds(30)}, {"", std::chrono::seconds(30)}, {"1500", milliseconds(1500)},
        {"0", std::chrono::seconds(30)},     {"-5", std::chrono::seconds(30)}, {"12ms", std::chrono::seconds(30)},
    };
    // A value with trailing text is refused whole: "12ms" gives the default of 30 seconds, not 12
    // milliseconds. A null text stands for an unset value and cannot be printed as a string, hence
    // the substitute.
    for (const auto& [text, want] : cases) EXPECT_EQ(stall_limit_from(text), want) << (text ? text : "unset");
}

TEST(SessionName, LongestAcceptedIs4096Bytes) {
    // An empty result means the name is accepted; the limit itself is still allowed.
    EXPECT_FALSE(check_session_name(std::string(4096, 'n')));
    EXPECT_EQ(check_session_name(std::string(4097, 'n')), "Session name too long: 4097 bytes (at most 4096)");
}
