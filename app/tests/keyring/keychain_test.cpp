// The keychain against a real Secret Service (gnome-keyring in a private
// D-Bus session), and without any session bus. Run through
// run_with_keyring.sh, which picks the tests for each case.
#include <cstdio>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "store/tests/store_test_support.hpp"
#include "store/commands/app_store.hpp"
#include "store/commands/config.hpp"
#include "core/dispatcher.hpp"
#include "store/keychain.hpp"
#include "core/runtime.hpp"

using namespace quorl::app;
using namespace quorl::app::testing;
using namespace std::chrono_literals;
using nlohmann::json;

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

// A locked collection on a display: every Secret Service call waits for an
// unlock prompt that nobody answers. Keychain calls give up after their time
// limit, and nothing else waits for them meanwhile.
TEST(Locked, StateAndBasketWritesCompleteWhileKeychainCallsWaitForAPrompt) {
    LogCapture logs;
    TempDir dir;
    Runtime runtime(2);
    Dispatcher dispatcher(runtime.executor());
    auto slot = make_slot<AppStoreHandle>();
    register_app_store_commands(dispatcher, slot);
    register_config_commands(dispatcher);
    AppStoreOptions o;
    o.debounce = 50ms;
    o.keychain_timeout = 3s;
    auto store = AppStoreHandle::load_blocking(runtime.executor(), dir.path(),
                                               std::make_shared<SecretServiceKeychain>(), {}, o);
    slot->set(store);
    auto call = [&](std::string name, json args) {
        auto wrapped = [](Dispatcher& d, std::string name, json args) -> boost::asio::awaitable<std::optional<CommandOutcome>> {
            co_return co_await d.invoke(name, std::move(args));
        };
        return boost::asio::co_spawn(runtime.executor(), wrapped(dispatcher, std::move(name), std::move(args)),
                                     boost::asio::use_future);
    };
    auto host = [](const char* id) {
        return json{{"id", id}, {"name", id}, {"hostname", "h"}, {"username", "u"}, {"password", "pw"}};
    };

    // Two host lists with passwords: as measured, enough to hold a two-thread pool.
    auto hosts1 = call("app_store_set_hosts", {{"hosts", json::array({host("k1")})}});
    auto hosts2 = call("app_store_set_hosts", {{"hosts", json::array({host("k2")})}});

    const json workspace = {{"id", "w1"}, {"name", "Kept"}, {"tabs", json::array()}};
    auto done = [](auto& f, std::chrono::seconds limit) { return f.wait_for(limit) == std::future_status::ready; };
    auto workspaces = call("app_store_set_workspaces", {{"workspaces", json::array({workspace})}});
    auto windows = call("app_store_save_window_state",
                        {{"windowState", json::array({{{"workspaceId", "w1"}, {"x", 1}, {"y", 2}, {"width", 700},
                                                       {"height", 500}}})}});
    auto basket = call("basket_set_var", {{"key", "k"}, {"value", "v"}});
    ASSERT_TRUE(done(workspaces, 20s));
    ASSERT_TRUE(done(windows, 20s));
    ASSERT_TRUE(done(basket, 20s));
    EXPECT_TRUE(windows.get()->ok());
    EXPECT_TRUE(basket.get()->ok());
    // The debounced write lands too.
    const auto file = dir.path() / "app-state.json";
    for (int i = 0; i < 200 && slurp(file).find("\"Kept\"") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(slurp(file).find("\"Kept\""), std::string::npos) << slurp(file);
    EXPECT_NE(slurp(file).find("700"), std::string::npos) << slurp(file);
    EXPECT_NE(slurp(std::filesystem::path(std::getenv("HOME")) / ".quorl" / "basket.toml").find("k = "),
              std::string::npos);
    // ...all while the first keychain write was still waiting for its prompt.
    EXPECT_FALSE(done(hosts1, 0s));

    // Past the limit the host lists are stored without passwords, as for any
    // failed keychain write, and the failure is logged without the password.
    ASSERT_TRUE(done(hosts1, 60s));
    ASSERT_TRUE(done(hosts2, 60s));
    EXPECT_TRUE(hosts1.get()->ok());
    EXPECT_TRUE(hosts2.get()->ok());
    EXPECT_NE(logs.text().find("Keychain set failed: no answer within 3000 ms"), std::string::npos) << logs.text();
    EXPECT_EQ(logs.text().find("pw\n"), std::string::npos);
    auto got = call("app_store_get", json::object());
    ASSERT_TRUE(done(got, 60s));
    auto result = *got.get();
    ASSERT_TRUE(result.ok());
    result = quorl::app::testing::tree(result.value());
    // The two calls were dispatched at once, so either list may be the one
    // that lands last; it lands whole and without its password.
    ASSERT_EQ(result.value()["hosts"].size(), 1u);
    const auto id = result.value()["hosts"].at(0)["id"].get<std::string>();
    EXPECT_TRUE(id == "k1" || id == "k2") << id;
    EXPECT_TRUE(result.value()["hosts"].at(0)["password"].is_null());
}
