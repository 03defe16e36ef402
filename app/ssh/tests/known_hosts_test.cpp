// known_hosts lookup by table over file texts, and the check's file handling.
#include "ssh/known_hosts.hpp"
#include "quorl/base/shell_quote.hpp"
#include "quorl/base/text.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace quorl::app;
using quorl::base64_encode;

namespace {

// Builds an SSH wire string: a four-byte length, highest byte first, then the bytes themselves.
// For "ssh-rsa" the prefix is 0, 0, 0, 7 and the result is 11 bytes long.
std::string wire_string(std::string_view s) {
    std::string out(4, '\0');
    out[0] = char(s.size() >> 24);
    out[1] = char(s.size() >> 16);
    out[2] = char(s.size() >> 8);
    out[3] = char(s.size());
    return out + std::string(s);
}

// Makes a key whose blob repeats the type name before a body of 32 equal bytes. For "ssh-ed25519"
// that gives 4 + 11 + 4 + 32 = 51 bytes, and two keys of one type differ only through fill.
HostKey key(std::string type, char fill) {
    return HostKey{type, wire_string(type) + wire_string(std::string(32, fill))};
}

// Returns the entry without a final newline, so a caller adds one where it wants it and can also
// test a file whose last line is unterminated.
std::string line(std::string_view hosts, const HostKey& k) {
    return std::string(hosts) + " " + k.type + " " + base64_encode(k.blob);
}

// ed_a and ed_b share a type but not a body, which is what makes a key count as changed; rsa
// stands for a host known only under another type.
const HostKey ed_a = key("ssh-ed25519", 'a');
const HostKey ed_b = key("ssh-ed25519", 'b');
const HostKey rsa = key("ssh-rsa", 'r');

// One row of the lookup table. changed_line counts from 1 and includes comments and blank lines;
// it is 0 for each verdict other than Changed.
struct Case {
    const char* name;
    std::string text;
    std::string host_text;
    KnownHostsVerdict verdict;
    std::size_t changed_line;
};

}  // namespace

TEST(KnownHostsLookup, Table) {
    // Every row offers ed_a, so an ed_b entry for the host means Changed and an rsa entry means
    // OtherTypes. In the row with "# one" and a blank line before the entry, the expected line is
    // therefore 3.
    const Case cases[] = {
        {"plain match", line("h", ed_a) + "\n", "h", KnownHostsVerdict::Match, 0},
        {"match in a pattern list", line("x,h,y", ed_a) + "\n", "h", KnownHostsVerdict::Match, 0},
        {"no final newline", "# c\n" + line("h", ed_a), "h", KnownHostsVerdict::Match, 0},
        {"port form", line("[h]:2222", ed_a) + "\n", "[h]:2222", KnownHostsVerdict::Match, 0},
        {"port-22 entry does not match 2222", line("h", ed_a) + "\n", "[h]:2222", KnownHostsVerdict::Unknown, 0},
        {"2222 entry does not match port 22", line("[h]:2222", ed_a) + "\n", "h", KnownHostsVerdict::Unknown, 0},
        {"case is not folded", line("H", ed_a) + "\n", "h", KnownHostsVerdict::Unknown, 0},
        {"other type only", line("h", rsa) + "\n", "h", KnownHostsVerdict::OtherTypes, 0},
        {"changed, comments and blanks counted", "# one\n\n" + line("h", ed_b) + "\n", "h",
         KnownHostsVerdict::Changed, 3},
        {"changed beats an equal key on an earlier line", line("h", ed_a) + "\n" + line("h", ed_b) + "\n", "h",
         KnownHostsVerdict::Changed, 2},
        {"changed beats an equal key on a later line", line("h", ed_b) + "\n" + line("h", ed_a) + "\n", "h",
         KnownHostsVerdict::Changed, 1},
        {"corrupt key line skipped, the next decides", "h ssh-ed25519 !!!notbase64\n" + line("h", ed_a) + "\n", "h",
         KnownHostsVerdict::Match, 0},
        {"corrupt line alone: unknown, not a failure", "h ssh-ed25519 AAAA\n", "h", KnownHostsVerdict::Unknown, 0},
        {"invalid UTF-8 line skipped", "h\xff ssh-ed25519 x\n" + line("h", ed_b) + "\n", "h",
         KnownHostsVerdict::Changed, 2},
        {"short lines ignored", "h ssh-ed25519\n\n", "h", KnownHostsVerdict::Unknown, 0},
        {"undecodable hashed pattern never matches", "|1|@@@|@@@ " + ed_b.type + " " + base64_encode(ed_b.blob) + "\n",
         "h", KnownHostsVerdict::Unknown, 0},
    };
    for (const auto& c : cases) {
        auto got = lookup_known_hosts(c.text, c.host_text, ed_a);
        EXPECT_EQ(got.verdict, c.verdict) << c.name;
        EXPECT_EQ(got.changed_line, c.changed_line) << c.name;
    }
}

TEST(KnownHostsLookup, HashedEntriesWrittenBySshKeygenMatch) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/qkh.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string file = std::string(dir) + "/known_hosts";
    std::ofstream(file) << line("example.test", ed_a) << "\n" << line("[example.test]:2222", rsa) << "\n";
    // ssh-keygen -H replaces the host names in the file with salted hashes and leaves the old text
    // in a .old file beside it, which goes away with the directory. The test needs ssh-keygen on
    // the PATH.
    ASSERT_EQ(std::system(("ssh-keygen -q -H -f " + file + " >/dev/null 2>&1").c_str()), 0);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    // Proves that the names are really hashed; with plain names left in the file, the lookups
    // below would pass without exercising the hash comparison.
    ASSERT_EQ(text.str().find("example.test"), std::string::npos);
    EXPECT_EQ(lookup_known_hosts(text.str(), "example.test", ed_a).verdict, KnownHostsVerdict::Match);
    EXPECT_EQ(lookup_known_hosts(text.str(), "example.test", ed_b).verdict, KnownHostsVerdict::Changed);
    // The bracketed form is hashed as one string, port included, so only the rsa entry applies
    // here and the ed25519 entry of the plain host name plays no part.
    EXPECT_EQ(lookup_known_hosts(text.str(), "[example.test]:2222", ed_a).verdict, KnownHostsVerdict::OtherTypes);
    EXPECT_EQ(lookup_known_hosts(text.str(), "other.test", ed_a).verdict, KnownHostsVerdict::Unknown);
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(KnownHostsCheck, LearnsIntoNewDirectoryWithPrivateModesThenPassesSilently) {
    char dir[] = "/tmp/qkh.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    auto path = std::filesystem::path(dir) / ".ssh" / "known_hosts";
    ASSERT_TRUE(check_server_key(path, "h", 2222, ed_a));
    struct stat st{};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    // The mask drops the file-type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    EXPECT_EQ(text.str(), "\n" + line("[h]:2222", ed_a) + "\n");

    ASSERT_TRUE(check_server_key(path, "h", 2222, ed_a));
    ASSERT_TRUE(check_server_key(path, "h", 2222, rsa));  // a new type is learned beside
    // ed_b has the type of the stored ed_a but another body, so it is refused, while the rsa key
    // before it was a type not yet recorded and was added.
    auto changed = check_server_key(path, "h", 2222, ed_b);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), changed_host_key_message("h", 2222, 2, host_key_fingerprint(ed_b)));
    std::stringstream after;
    after << std::ifstream(path).rdbuf();
    // One comparison covers three rules: the repeated ed_a was not written twice, rsa went
    // directly below it without another blank line, and the refused ed_b left no trace.
    EXPECT_EQ(after.str(), "\n" + line("[h]:2222", ed_a) + "\n" + line("[h]:2222", rsa) + "\n");
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(KnownHostsCheck, UnreadableFileOrNoHomeRefuses) {
    auto none = check_server_key(std::nullopt, "h", 22, ed_a);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Cannot verify host key: ~/.ssh/known_hosts: no home directory");

    char dir[] = "/tmp/qkh.XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // A directory where the file should be: it exists and cannot be read as a file.
    auto path = std::filesystem::path(dir) / "known_hosts";
    std::filesystem::create_directory(path);
    auto refused = check_server_key(path, "h", 22, ed_a);
    ASSERT_FALSE(refused);
    // Only the start is compared, because the rest is the reason for the failed read and may
    // differ between systems.
    EXPECT_TRUE(refused.error().message().starts_with("Cannot verify host key: " + path.string() + ": "))
        << refused.error().message();
    std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST(KnownHostsCheck, FailedAppendStillAccepts) {
    // A missing file in a directory that cannot be created: TOFU accepts, the save fails.
    EXPECT_TRUE(check_server_key(std::filesystem::path("/proc/quorl-none/.ssh/known_hosts"), "h", 22, ed_a));
}

TEST(KnownHostsText, ChangedMessageNamesTheOfferedKeyAndTheLine) {
    auto m = changed_host_key_message("h", 22, 4, "SHA256:abc");
    // Counting the newlines pins the layout of the whole message, which the searches below check
    // only in pieces.
    EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 8);
    EXPECT_TRUE(m.starts_with("SSH HOST KEY VERIFICATION FAILED for h:22\n\n"));
    EXPECT_NE(m.find("\n\nThe server now offers the key SHA256:abc.\n\n"), std::string::npos);
    EXPECT_NE(m.find("remove line 4 from ~/.ssh/known_hosts"), std::string::npos);
}

TEST(ShellQuote, Table) {
    // A leading ~/ stays outside the quotes so that the shell still expands it, but ~user is
    // quoted and stays literal. A single quote inside the text closes the quoting, adds an escaped
    // quote and opens it again.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "'plain'"},
        {"it's", "'it'\\''s'"},
        {"~/.quorl/daemon-0.1.3.sock", "~/'.quorl/daemon-0.1.3.sock'"},
        {"~/a b'c", "~/'a b'\\''c'"},
        {"~user/x", "'~user/x'"},
        {"/abs/;touch x", "'/abs/;touch x'"},
        {"", "''"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(quorl::shell_quote(in), want) << in;
    // Unlike shell_quote, single_quote gives ~/ no special treatment, so the shell would see a
    // literal tilde.
    EXPECT_EQ(quorl::single_quote("~/x"), "'~/x'");
}
