#include "daemon.hpp"

#include <sys/stat.h>

#include <filesystem>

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
    EXPECT_FALSE(tokens_equal(token, std::string(63, 'a') + "b"));
    EXPECT_FALSE(tokens_equal(token, token.substr(1)));
    // A link at the token path is not followed.
    fs::remove(file);
    fs::create_symlink(dir / "elsewhere", file);
    EXPECT_FALSE(write_token_file(file, quorl::Secret(token)));
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove_all(dir);
}
