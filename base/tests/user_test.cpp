// The passwd entry read without NSS: the first line whose uid matches.
#include <gtest/gtest.h>

#include "quorl/base/user.hpp"

using namespace quorl;

namespace {

constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "+nisuser::1000:1000:::/bin/nis\n"          // NIS compat lines are not entries
    "#ann:x:1000:1000::/home/old:/bin/old\n"    // nor comments
    "short:x:1000\n"                            // nor lines with fewer fields
    "bad:x:10x0:1000::/home/bad:/bin/bad\n"     // nor malformed uids
    "ann:x:1000:1000:Ann,,,:/home/ann:/bin/zsh\n"
    "dup:x:1000:1000::/home/dup:/bin/dup\n"     // a later duplicate loses
    "nohome:x:1001:1001:::\n"
    "crlf:x:1002:1002::/home/crlf:/bin/sh\r\n"
    "colon:x:1003:1003::/home/c:/opt/a:b\n"
    "last:x:4294967294:1::/nonexistent:/usr/sbin/nologin";  // no final newline

}  // namespace

TEST(PasswdEntry, FindsTheFirstLineOfTheUid) {
    struct Case {
        unsigned long uid;
        bool found;
        const char* home;
        const char* shell;
    } cases[] = {
        {0, true, "/root", "/bin/bash"},
        {1000, true, "/home/ann", "/bin/zsh"},
        {1001, true, "", ""},
        {1002, true, "/home/crlf", "/bin/sh"},
        {1003, true, "/home/c", "/opt/a:b"},
        {4294967294ul, true, "/nonexistent", "/usr/sbin/nologin"},
        {10, false, "", ""},
        {100, false, "", ""},
    };
    for (const auto& c : cases) {
        auto entry = find_passwd_entry(kPasswd, c.uid);
        ASSERT_EQ(entry.has_value(), c.found) << c.uid;
        if (!entry) continue;
        EXPECT_EQ(entry->home, c.home) << c.uid;
        EXPECT_EQ(entry->shell, c.shell) << c.uid;
    }
}

TEST(PasswdEntry, EmptyOrBrokenText) {
    EXPECT_FALSE(find_passwd_entry("", 0));
    EXPECT_FALSE(find_passwd_entry("\n\n", 0));
    EXPECT_FALSE(find_passwd_entry("::::::", 0));
    EXPECT_FALSE(find_passwd_entry("a:b:-0:0::/h:/s\n", 0));
    EXPECT_FALSE(find_passwd_entry(std::string_view("a:x:0\0:0::/h:/s\n", 16), 0));
}
