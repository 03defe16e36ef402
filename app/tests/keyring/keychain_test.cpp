// The keychain against a real Secret Service (gnome-keyring in a private
// D-Bus session), and without any session bus. Run through
// run_with_keyring.sh, which picks the tests for each case.
#include <cstdio>

#include <gtest/gtest.h>

#include "../unit/store_test_support.hpp"
#include "keychain.hpp"

using namespace quorl::app;
using namespace quorl::app::testing;

namespace {

// Runs a shell command and returns what it printed.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string lookup(const std::string& account) {
    return run("secret-tool lookup service " + std::string(keychain_service_name) + " account " + account +
               " 2>/dev/null");
}

int items_for(const std::string& account) {
    const std::string out = run("secret-tool search --all service " + std::string(keychain_service_name) +
                                " account " + account + " 2>&1");
    int n = 0;
    for (std::size_t pos = 0; (pos = out.find("[/", pos)) != std::string::npos; ++pos) ++n;
    return n;
}

// True when some file under dir holds the text.
bool any_file_contains(const std::filesystem::path& dir, const std::string& text) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file() && slurp(e.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

TEST(SecretService, StoresReadsOverwritesAndRemoves) {
    SecretServiceKeychain kc;
    EXPECT_FALSE(kc.read("host-a"));

    ASSERT_TRUE(kc.write("host-a", quorl::Secret("first pässword")));
    EXPECT_EQ(kc.read("host-a")->reveal(), "first pässword");
    EXPECT_EQ(lookup("host-a"), "first pässword");  // found by service and account alone

    ASSERT_TRUE(kc.write("host-a", quorl::Secret("second")));
    EXPECT_EQ(kc.read("host-a")->reveal(), "second");
    EXPECT_EQ(items_for("host-a"), 1);  // overwritten, not added beside

    ASSERT_TRUE(kc.write("host-b", quorl::Secret("other")));
    kc.remove("host-a");
    EXPECT_FALSE(kc.read("host-a"));
    EXPECT_EQ(kc.read("host-b")->reveal(), "other");
    kc.remove("host-a");  // nothing there: no error
}

TEST(SecretService, ItemThatIsNotUtf8ReadsAsNothing) {
    run("printf '\\377\\376' | secret-tool store --label=bad service " + std::string(keychain_service_name) +
        " account binary-host");
    ASSERT_EQ(items_for("binary-host"), 1);
    SecretServiceKeychain kc;
    EXPECT_FALSE(kc.read("binary-host"));
}

TEST(SecretService, MigrationLeavesNoPlaintextInTheDataDirectory) {
    LogCapture logs;
    TempDir dir;
    spit(dir.path() / "app-state.json",
         R"({"hosts":[{"id":"mig-host","name":"n","hostname":"h","username":"u","password":"plain-text-pw"}]})");
    TestRuntime rt;
    auto kc = std::make_shared<SecretServiceKeychain>();
    auto h = AppStoreHandle::load_blocking(rt.io.get_executor(), dir.path(), kc);
    EXPECT_EQ(lookup("mig-host"), "plain-text-pw");
    auto pw = h->lock_blocking()->hosts.at(0).password;
    ASSERT_TRUE(pw);
    EXPECT_EQ(pw->reveal(), "plain-text-pw");
    EXPECT_FALSE(any_file_contains(dir.path(), "plain-text-pw"));
    EXPECT_EQ(logs.text().find("plain-text-pw"), std::string::npos);
}

TEST(NoSession, ReadsGiveNothingAndWritesFail) {
    SecretServiceKeychain kc;
    EXPECT_FALSE(kc.read("host-a"));
    auto r = kc.write("host-a", quorl::Secret("pw"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("Keychain set failed: ", 0), 0u) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string("Keychain set failed: ").size());
    kc.remove("host-a");
}

TEST(NoSession, MigrationWarnsAndNeverFallsBackToAFile) {
    LogCapture logs;
    TempDir dir;
    const std::string original =
        R"({"hosts":[{"id":"h1","name":"n","hostname":"h","username":"u","password":"no-bus-pw"}]})";
    spit(dir.path() / "app-state.json", original);
    TestRuntime rt;
    auto h = AppStoreHandle::load_blocking(rt.io.get_executor(), dir.path(), std::make_shared<SecretServiceKeychain>());
    EXPECT_NE(logs.text().find("Failed to migrate password for h1 to keychain: Keychain set failed: "),
              std::string::npos)
        << logs.text();
    EXPECT_FALSE(h->lock_blocking()->hosts.at(0).password);
    // The file is left as it was and nothing else appears beside it.
    EXPECT_EQ(slurp(dir.path() / "app-state.json"), original);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_FALSE(any_file_contains(std::filesystem::path(std::getenv("HOME")), "no-bus-pw"));
}
