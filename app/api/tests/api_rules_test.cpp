// The localhost API's pure rules: ranges, content types, URLs, path and
// query decoding, the Host check, and the peer table of /proc/net/tcp.
#include "api/http_server.hpp"
#include "api/media_rules.hpp"
#include "api/peer_uid.hpp"

#include <gtest/gtest.h>

using namespace quorl::app::api;

// Pins the accepted grammar: a lower-case "bytes=", one range, a required start and an optional
// end. A plus sign before a number is allowed, but spaces, lists and the suffix form are not.
TEST(ApiRules, ParseRange) {
    struct Case {
        std::string value;
        std::optional<ByteRange> want;
    };
    // The two long numbers are 2^64-1, the largest start that fits, and 2^64, which must be
    // refused rather than wrap to 0.
    const std::vector<Case> cases{
        {"bytes=0-", ByteRange{0, std::nullopt}},
        {"bytes=500-", ByteRange{500, std::nullopt}},
        {"bytes=0-99999", ByteRange{0, 99999}},
        {"bytes=1000-2000", ByteRange{1000, 2000}},
        {"bytes=+5-+9", ByteRange{5, 9}},
        {"bytes=7-7", ByteRange{7, 7}},
        {"bytes=18446744073709551615-", ByteRange{UINT64_MAX, std::nullopt}},
        {"bytes=18446744073709551616-", std::nullopt},  // past 64 bits
        {"bytes=-500", std::nullopt},                   // suffix form
        {"bytes=200-100", std::nullopt},
        {"Bytes=0-1", std::nullopt},
        {"bytes=0-1,5-6", std::nullopt},
        {"bytes= 0-1", std::nullopt},
        {"bytes=a-b", std::nullopt},
        {"bytes=0--1", std::nullopt},
        {"bytes=+-1", std::nullopt},
        {"bytes=", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_range(c.value), c.want) << c.value;
    // A tab passes although it is a control character; DEL (0x7F) and bytes above ASCII do not.
    EXPECT_TRUE(is_visible_ascii("bytes=0-\t1"));
    EXPECT_FALSE(is_visible_ascii("bytes=0-\xc3\xa9"));
    EXPECT_FALSE(is_visible_ascii(std::string("bytes=0-\x7f")));
}

// Range ends are inclusive, so an open range on 1000 bytes ends at 999 and 5-9 covers 9 - 5 + 1 =
// 5 bytes. An end past the file is cut back to the last byte.
TEST(ApiRules, PlanRange) {
    auto p = plan_range({0, std::nullopt}, 1000);
    EXPECT_TRUE(p.satisfiable);
    EXPECT_EQ(p.end, 999u);
    EXPECT_EQ(p.length, 1000u);
    p = plan_range({0, 99999}, 1000);
    EXPECT_EQ(p.end, 999u);
    p = plan_range({5, 9}, 1000);
    EXPECT_EQ(p.length, 5u);
    // The last byte of 1000 is number 999, so a start of 1000 is already outside. An empty file
    // has no byte 0, so even 0-0 fails.
    EXPECT_FALSE(plan_range({1000, std::nullopt}, 1000).satisfiable);
    EXPECT_FALSE(plan_range({0, 0}, 0).satisfiable);
}

// The type depends on what follows the last dot of the last path component, in any letter case.
// "/a.tar.gz" is looked up as gz, and the dot in "/d.mp4/file" belongs to a directory, so both
// fall back to octet-stream.
TEST(ApiRules, MimeTable) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/a.mp4", "video/mp4"},         {"/a.m4v", "video/mp4"},         {"/a.webm", "video/webm"},
        {"/a.mov", "video/quicktime"},   {"/a.avi", "video/x-msvideo"},   {"/a.mkv", "video/x-matroska"},
        {"/a.mp3", "audio/mpeg"},        {"/a.wav", "audio/wav"},         {"/a.ogg", "audio/ogg"},
        {"/a.flac", "audio/flac"},       {"/a.aac", "audio/mp4"},         {"/a.m4a", "audio/mp4"},
        {"/a.png", "image/png"},         {"/a.jpg", "image/jpeg"},        {"/a.jpeg", "image/jpeg"},
        {"/a.gif", "image/gif"},         {"/a.webp", "image/webp"},       {"/a.svg", "image/svg+xml"},
        {"/a.ico", "image/x-icon"},      {"/CLIP.MP4", "video/mp4"},      {"/a.tar.gz", "application/octet-stream"},
        {"/d.mp4/file", "application/octet-stream"},                      {"/noext", "application/octet-stream"},
        {"/a.", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_from_ext(path), type) << path;
}

// A path gives the same URL with or without its leading slash, but "//a" keeps its second one.
// Slashes stay plain in the path and become %2F in host_id. "#" and "&" are escaped because they
// would otherwise start a fragment or another query pair.
TEST(ApiRules, MediaUrl) {
    EXPECT_EQ(media_url(4242, "/a/b.mp4", ""), "http://127.0.0.1:4242/stream/a/b.mp4?host_id=");
    EXPECT_EQ(media_url(4242, "a/b.mp4", ""), "http://127.0.0.1:4242/stream/a/b.mp4?host_id=");
    EXPECT_EQ(media_url(4242, "//a", ""), "http://127.0.0.1:4242/stream//a?host_id=");
    EXPECT_EQ(media_url(1, "/m/a b#c.mp3", "h 1&x"), "http://127.0.0.1:1/stream/m/a%20b%23c.mp3?host_id=h%201%26x");
    EXPECT_EQ(media_url(1, "/x/~_-.%?", "h/1"), "http://127.0.0.1:1/stream/x/~_-.%25%3F?host_id=h%2F1");
    // Every byte round-trips through the route's decoding.
    std::string all;
    // The counter is an int because a char could not reach 256 and the loop would not end. Byte 0
    // is left out here.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(percent_decode(percent_encode(all, true)), all);
}

TEST(ApiRules, PathAndQueryDecoding) {
    // "+" stays a plus in a path, whereas parse_form below turns it into a space. Hex digits may
    // be lower case.
    EXPECT_EQ(percent_decode("a%20b+c%2f"), "a b+c/");
    // The expected value is built by count, since a "\0" literal would convert to an empty string.
    EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
    EXPECT_EQ(percent_decode("%"), std::nullopt);
    EXPECT_EQ(percent_decode("%4"), std::nullopt);
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A name without "=" gets an empty value, and the empty piece between the two ampersands is
    // dropped.
    EXPECT_EQ(parse_form("workspace=a+b%21&x&&host_id="),
              (Pairs{{"workspace", "a b!"}, {"x", ""}, {"host_id", ""}}));
    EXPECT_EQ(parse_form(""), Pairs{});
    // One bad escape rejects the whole form, not just its pair.
    EXPECT_EQ(parse_form("a=%g1"), std::nullopt);
}

TEST(ApiRules, HostAndContentType) {
    EXPECT_TRUE(host_allowed("127.0.0.1:8080", 8080));
    EXPECT_TRUE(host_allowed("localhost:8080", 8080));
    EXPECT_TRUE(host_allowed("LocalHost:8080", 8080));
    EXPECT_FALSE(host_allowed("evil.test:8080", 8080));
    EXPECT_FALSE(host_allowed("127.0.0.1:8081", 8080));
    EXPECT_FALSE(host_allowed("127.0.0.1", 8080));
    EXPECT_FALSE(host_allowed("", 8080));
    EXPECT_FALSE(host_allowed("[::1]:8080", 8080));

    EXPECT_TRUE(is_json_content_type("application/json"));
    // Parameters after the semicolon do not count, and a "+json" suffix does. "application/jsonx"
    // shows that a matching prefix is not enough.
    EXPECT_TRUE(is_json_content_type("Application/JSON; charset=utf-8"));
    EXPECT_TRUE(is_json_content_type("application/merge-patch+json"));
    EXPECT_FALSE(is_json_content_type("text/plain"));
    EXPECT_FALSE(is_json_content_type("application/jsonx"));
    EXPECT_FALSE(is_json_content_type(""));
}

// Each connection over loopback has two rows, one for each end. The lookup must pick the row whose
// local address is the peer's, because that row carries the peer's uid.
TEST(ApiRules, PeerUidFromProcTable) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint peer(ip::make_address("127.0.0.1"), 40000);  // 0x9C40
    const ip::tcp::endpoint us(ip::make_address("127.0.0.1"), 8080);     // 0x1F90
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 2 1\n"
        "   2: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1234        0 3 1\n";
    EXPECT_EQ(peer_uid_from_proc_table(v4, peer, us), 1234u);
    // With the endpoints swapped the server's row matches, which proves that the order of the
    // arguments matters.
    EXPECT_EQ(peer_uid_from_proc_table(v4, us, peer), 0u);
    EXPECT_EQ(peer_uid_from_proc_table(v4, ip::tcp::endpoint(peer.address(), 1), us), std::nullopt);
    // An IPv4 peer on an IPv6 socket appears as ::ffff:127.0.0.1. Its third word is printed as
    // FFFF0000, and the lookup must still match the plain IPv4 endpoint.
    const std::string v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 00000000:00000000 "
        "00:00000000 00000000  4321        0 4 1\n";
    EXPECT_EQ(peer_uid_from_proc_table(v6, peer, us), 4321u);
}
