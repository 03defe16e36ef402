/*
 * Compares the front-end files embedded in the program with the build directory on disk, then
 * checks how assets are looked up. The first test walks the directory, loads each regular file by
 * URL and gathers script digests, which must match the table's own list. The later tests need no
 * disk: they probe exact path matching, MIME types and rows whose data cannot be served.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "assets.hpp"

namespace fs = std::filesystem;
using namespace quorl::shell;

namespace {
std::vector<unsigned char> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SHA-256 gives 32 bytes and base64 turns them into 44 characters, so the result has 8 + 44 + 1 =
// 53 with the prefix and closing quote, the length checked below.
std::string sha256_source(const std::vector<unsigned char>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}
}  // namespace

TEST(EmbeddedAssets, EveryBuiltFileRoundTripsWithItsMimeType) {
    const fs::path dist = QUORL_SHELL_DIST;
    const auto& table = embedded_assets();
    size_t files = 0;
    std::set<std::string> expected_digests;
    for (const auto& e : fs::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        ++files;
        // The generic form uses forward slashes on any platform, so assets/a.js under the
        // directory becomes /assets/a.js.
        const auto url = "/" + fs::relative(e.path(), dist).generic_string();
        const auto want = read_bytes(e.path());
        auto got = load_asset(table, url);
        ASSERT_TRUE(got) << url;
        EXPECT_TRUE(got->bytes == want) << url;
        EXPECT_EQ(got->mime_type, mime_type_for(url)) << url;
        if (e.path().extension() == ".js") expected_digests.insert(sha256_source(want));
    }
    // The loop only goes from disk to table; equal counts also rule out rows with no file behind
    // them.
    EXPECT_EQ(table.assets.size(), files);
    EXPECT_GE(files, 2u);

    std::set<std::string> digests(table.script_digests.begin(), table.script_digests.end());
    EXPECT_EQ(digests, expected_digests);
    // Building the set hides duplicates, so the raw list's size is compared too.
    EXPECT_EQ(table.script_digests.size(), expected_digests.size());
    for (auto d : table.script_digests) EXPECT_EQ(d.size(), 53u) << d;
}

TEST(EmbeddedAssets, PageAndUnknownPaths) {
    const auto& table = embedded_assets();
    auto page = load_asset(table, "/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime_type, "text/html");
    // Both URLs must give equal assets, not merely two that load.
    EXPECT_EQ(page, load_asset(table, "/index.html").value());
    EXPECT_FALSE(load_asset(table, "/missing.js"));
    EXPECT_FALSE(load_asset(table, "/assets"));
    EXPECT_FALSE(load_asset(table, "/../index.html"));
    EXPECT_FALSE(load_asset(table, "/INDEX.HTML"));
}

TEST(EmbeddedAssets, MimeTypes) {
    EXPECT_EQ(mime_type_for("/assets/index-AbC.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/assets/index-AbC.css"), "text/css");
    EXPECT_EQ(mime_type_for("/a.SVG"), "image/svg+xml");
    EXPECT_EQ(mime_type_for("/a.woff2"), "font/woff2");
    // The dot belongs to a directory name, so it starts no extension.
    EXPECT_EQ(mime_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(EmbeddedAssets, CorruptOrShortDataIsNotServed) {
    static const unsigned char garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The first row covers all eight bytes, so its refusal must come from the content; the second
    // starts at 4 and claims 100 bytes, far past the end.
    const EmbeddedAsset rows[] = {
        {"/bad.js", 0, sizeof garbage, 100},
        {"/past-end.js", 4, 100, 10},
    };
    AssetTable t{rows, garbage, {}};
    EXPECT_FALSE(load_asset(t, "/bad.js"));
    EXPECT_FALSE(load_asset(t, "/past-end.js"));
}
