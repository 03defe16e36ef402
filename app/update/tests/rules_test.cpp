// Version precedence, manifest parsing and the package's path rules.
#include <gtest/gtest.h>

#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

using namespace quorl::update;

TEST(UpdateVersion, PrecedenceFollowsSemver) {
    struct Case {
        const char *a, *b;
        // 1 when a is newer than b, 0 when they rank alike, -1 when a is older.
        int sign;
    };
    // Numbers compare as numbers, so 0.1.10 is above 0.1.9 and beta.11 above beta.2. A pre-release
    // ranks below its release, a numeric part below a word, and a shorter list below a longer one
    // that starts the same. Build text does not count, and a leading v is accepted.
    const Case cases[] = {
        {"0.1.4", "0.1.3", 1},          {"0.1.3", "0.1.3", 0},         {"0.1.2", "0.1.3", -1},
        {"0.2.0", "0.1.99", 1},         {"1.0.0", "0.9.9", 1},         {"0.1.10", "0.1.9", 1},
        {"0.1.4-rc.1", "0.1.3", 1},     {"0.1.4-rc.1", "0.1.4", -1},   {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1}, {"0.1.3+build.7", "0.1.3", 0}, {"v0.1.4", "0.1.3", 1},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        const int got = compare_versions(*a, *b);
        // Reduces the result to its sign, so compare_versions may return any positive or negative
        // number.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UpdateVersion, MalformedVersionsAreRefused) {
    // Wrong part counts, leading zeros, letters in a number, and a hyphen or plus with nothing
    // after it.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

// Two platforms are offered and the default target must pick its own entry.
TEST(UpdateManifest, ReadsTheTargetsPackage) {
    auto r = parse_manifest(R"({"version":"0.1.4","notes":"n","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"},
                     "darwin-aarch64":{"url":"https://h/m","signature":"x"}}})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version, "0.1.4");
    EXPECT_EQ(r->url, "https://h/p.tar.gz");
    EXPECT_EQ(r->signature, "c2ln");
    EXPECT_EQ(r->notes, "n");
}

TEST(UpdateManifest, RefusesBadManifests) {
    struct Case {
        std::string text;
        const char* error;
    };
    // The order of the checks shows in the texts: the version is read before the platforms, and
    // the URL is checked before the version's form, so the "latest" case needs a good URL. The
    // last text would also fail as JSON, but its size is tested first.
    const Case cases[] = {
        {"[]", "not a JSON object"},
        {"{", "not a JSON object"},
        {R"({"platforms":{}})", "no `version`"},
        {R"({"version":"0.1.4"})", "no `platforms`"},
        {R"({"version":"0.1.4","platforms":{"darwin-x86_64":{"url":"https://h/p","signature":"s"}}})",
         "no package for linux-x86_64"},
        {R"({"version":"0.1.4","platforms":{"linux-x86_64":{"url":"http://h/p","signature":"s"}}})", "not offered over HTTPS"},
        {R"({"version":"0.1.4","platforms":{"linux-x86_64":{"url":"file:///etc/passwd","signature":"s"}}})",
         "not offered over HTTPS"},
        {R"({"version":"latest","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})",
         "not a semantic version"},
        {R"({"version":4,"platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})", "is not text"},
        {std::string(kMaxManifestBytes + 1, ' '), "larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        auto r = parse_manifest(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 80);
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
}

TEST(UpdateManifest, OnlyANewerVersionIsAnUpdate) {
    // The URL and signature are fillers, as newer_release compares versions only.
    Release r{"0.1.4", "", "", "https://h/p", "s"};
    EXPECT_TRUE(newer_release(r, "0.1.3")->has_value());
    r.version = "0.1.3";
    EXPECT_FALSE(newer_release(r, "0.1.3")->has_value());
    r.version = "0.1.2";
    EXPECT_FALSE(newer_release(r, "0.1.3")->has_value());
}

TEST(UpdateKey, RefusesTextThatIsNoKey) {
    // A key needs exactly 42 decoded bytes that begin with "Ed"; none of these texts may pass as
    // one.
    for (const char* bad : {"", "not base64!", "c2hvcnQ=", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj"})
        EXPECT_FALSE(parse_public_key(bad)) << bad;
}
