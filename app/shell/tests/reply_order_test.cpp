// What the page receives from each command that answers with a record: the
// text of the resolve statement, parsed back with its keys in the order they
// arrived, must list every record's keys (nested ones too) in the order the
// record is defined. The commands run through the real dispatcher against the
// real daemon, in a private HOME.
#include "store/app_store.hpp"
#include "api/setup_files.hpp"
#include "support/page_reply.hpp"
#include "support/real_daemon.hpp"
#include "store/tests/store_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace quorl::app;
using namespace quorl::app::testing;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

using Keys = std::vector<std::string>;

const Keys kSessionInfo = {"id",  "name",          "host_id", "shell",     "cwd",  "status",
                           "kind", "created_at", "last_activity", "pid", "exit_code", "tags"};

class ReplyOrderTest : public RealDaemonTest {
protected:
    void SetUp() override {
        RealDaemonTest::SetUp();
        if (IsSkipped()) return;
        AppStateHooks hooks;
        hooks.load_app_store = [this](const std::filesystem::path& dir) {
            return AppStoreHandle::load_blocking(commands.executor(), dir, keychain);
        };
        // A port as if the server ran: the API rows answer with it.
        hooks.start_localhost_server = [](AppState&) -> boost::asio::awaitable<quorl::Result<std::uint16_t>> {
            co_return std::uint16_t{4242};
        };
        start_app(options(), hooks);
    }

    // The command's value as the page parses it out of the bridge's statement.
    ordered_json page_value(const std::string& command, json args) {
        auto r = call(command, std::move(args));
        EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error().message());
        if (!r.ok()) return nullptr;
        return quorl::app::testing::page_value(r.value());
    }

    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
};

TEST_F(ReplyOrderTest, EveryRecordReachesThePageInItsDefinedKeyOrder) {
    ok("app_store_set_hosts",
       {{"hosts", json::array({{{"id", "h1"},
                                {"name", "box"},
                                {"hostname", "box.lan"},
                                {"port", 22},
                                {"username", "u"},
                                {"authMethod", "password"},
                                {"keyPath", nullptr},
                                {"password", "pw"}}})}});
    ok("session_create", {{"name", "first"}});
    ok("basket_set_host_var", {{"hostId", "h1"}, {"key", "k"}, {"value", "v"}});
    std::ofstream(home.path() / "file.txt") << "x";

    // A record at a JSON pointer inside a command's value, and its keys.
    struct Case {
        std::string command;
        json args;
        std::string at;
        Keys keys;
    };
    const Case cases[] = {
        {"session_create", {{"name", "second"}}, "", kSessionInfo},
        {"session_create", {{"name", "third"}}, "/kind", {"type"}},
        {"session_list", json::object(), "/0", kSessionInfo},
        {"app_store_get", json::object(), "", {"workspaces", "hosts", "preferences", "windowState"}},
        {"app_store_get",
         json::object(),
         "/hosts/0",
         {"id", "name", "hostname", "port", "username", "authMethod", "keyPath", "password"}},
        {"app_store_get",
         json::object(),
         "/preferences",
         {"theme", "fontSize", "fontFamily", "cursorStyle", "cursorBlink", "scrollback", "shell", "sidebarWidth",
          "keybindings"}},
        {"app_store_workspace_create", {{"name", "W"}}, "", {"id", "name", "hostIds", "tabs", "saved"}},
        {"basket_get", json::object(), "", {"vars", "hosts"}},
        {"template_list",
         json::object(),
         "/0",
         {"id", "name", "command", "args", "env", "cwd", "kind", "icon", "description"}},
        {"fs_list_dir",
         {{"path", home.path().string()}},
         "/0",
         {"name", "path", "isDir", "isSymlink", "size", "modified"}},
        {"fs_stat",
         {{"path", (home.path() / "file.txt").string()}},
         "",
         {"path", "isDir", "isSymlink", "isFile", "size", "modified", "permissions"}},
    };
    for (const auto& c : cases) {
        auto value = page_value(c.command, c.args);
        auto pointer = ordered_json::json_pointer(c.at);
        ASSERT_TRUE(value.contains(pointer)) << c.command << " " << c.at << ": " << value.dump();
        EXPECT_EQ(keys_of(value.at(pointer)), c.keys) << c.command << " " << c.at << ": " << value.dump();
    }

    if (!api::find_bridge()) GTEST_SKIP() << "the agent bridge script is not built (no npm)";
    EXPECT_EQ(keys_of(page_value("orchestrator_info", json::object())), (Keys{"port", "bridge_path"}));
}

}  // namespace
