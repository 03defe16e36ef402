// The app store and workspace commands through the dispatcher, with an
// in-memory keychain and a shell that records the events it is asked to emit.
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "store/commands/app_store.hpp"
#include "core/runtime.hpp"
#include "store/tests/store_test_support.hpp"

using namespace quorl::app;
using namespace std::chrono_literals;
using nlohmann::json;
using quorl::app::testing::LogCapture;
using quorl::app::testing::MemoryKeychain;
using quorl::app::testing::TempDir;

namespace {

// One emitted event, with what a window reloading at that moment would meet: whether the store
// lock could be taken, and how many hosts the store then held. hosts_seen stays 0 when the lock
// was not free.
struct RecordedEvent {
    std::string name;
    json payload;
    bool lock_was_free;
    std::size_t hosts_seen;
};

// Stands in for the windows. It probes the store from inside emit_all, on the emitting thread,
// which is how the tests prove that a command releases the lock before it sends its event.
class RecordingShell : public Shell {
public:
    void emit_all(std::string_view event, const json& payload) override {
        RecordedEvent e{std::string(event), payload, false, 0};
        // The debounced flush of an earlier change may hold the lock for a
        // moment to copy the state; an emitter still holding it never lets go.
        std::optional<StoreGuard> g;
        // Up to 400 tries 5 ms apart, about two seconds. A command that emits under its own guard
        // is blocked in this very call, so the tries run out and lock_was_free stays false.
        for (int i = 0; i < 400 && !(g = store->try_lock()); ++i) std::this_thread::sleep_for(5ms);
        if (g) {
            e.lock_was_free = true;
            e.hosts_seen = (*g)->hosts.size();
        }
        // Events arrive on the runtime's side while the test thread reads them, so the list has a
        // mutex of its own, apart from the store lock.
        std::lock_guard l(m);
        events.push_back(std::move(e));
    }
    // Leaves the list empty, so each check sees only the events since the last take().
    std::vector<RecordedEvent> take() {
        std::lock_guard l(m);
        return std::exchange(events, {});
    }
    std::shared_ptr<AppStoreHandle> store;
    std::mutex m;
    std::vector<RecordedEvent> events;
};

// Sets up a real dispatcher, runtime and store over a temporary directory; the keychain and the
// shell are the parts replaced. Tests send commands by name and then look at the reply, the store
// in memory, the file, the keychain and the events.
class CommandsTest : public ::testing::Test {
protected:
    // The commands are registered while the slot is still empty, which works because handlers look
    // into it at call time. The slot must be filled before the first command.
    CommandsTest() : runtime(2), dispatcher(runtime.executor()) {
        auto slot = make_slot<AppStoreHandle>();
        register_app_store_commands(dispatcher, slot);
        AppStoreOptions o;
        // A short debounce keeps the tests that wait for the flushed file quick.
        o.debounce = 20ms;
        store = AppStoreHandle::load_blocking(runtime.executor(), dir.path(), keychain, {}, o);
        slot->set(store);
        // Must be set before any command that emits, as emit_all uses the pointer unchecked.
        shell.store = store;
        dispatcher.set_shell(&shell);
    }

    CommandOutcome call(std::string_view name, json args = json::object()) {
        return quorl::app::testing::run(runtime.executor(), dispatcher.invoke(name, std::move(args)));
    }
    // For commands that must succeed. A rejection fails the test but does not stop it: the caller
    // goes on with a null value. The error text is read only in the failing case, as the streamed
    // part of EXPECT_TRUE is not evaluated otherwise.
    json ok(std::string_view name, json args = json::object()) {
        auto r = call(name, std::move(args));
        EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
        return r.ok() ? quorl::app::testing::tree(r.value()) : json();
    }
    // For commands that must fail. An unexpected success gives a marker that matches no error
    // text, so the comparison in the test shows what happened.
    std::string rejection(std::string_view name, json args) {
        auto r = call(name, std::move(args));
        return r.ok() ? "<resolved>" : r.error().message();
    }
    std::filesystem::path file() const { return dir.path() / "app-state.json"; }
    // Waits until the flush task has written a file that satisfies pred.
    template <class P>
    bool file_settles(P pred) {
        return quorl::app::testing::wait_until([&] {
            // Text that does not parse as a store counts as not settled yet, and the wait goes on.
            auto s = parse_app_store(quorl::app::testing::slurp(file()));
            return s && pred(*s);
        });
    }
    // A null password leaves the key out altogether, while an empty string is sent as one;
    // set_hosts treats both as "no new password".
    static json host(const std::string& id, json password = nullptr) {
        json h = {{"id", id}, {"name", "n-" + id}, {"hostname", id + ".example"}, {"username", "u"}};
        if (!password.is_null()) h["password"] = password;
        return h;
    }

    // Declared first, so it is destroyed last and captures the log of the other members from start
    // to end.
    LogCapture logs;
    // Declared before runtime, so the directory outlasts the executor whose work writes into it.
    TempDir dir;
    std::shared_ptr<MemoryKeychain> keychain = std::make_shared<MemoryKeychain>();
    Runtime runtime;
    Dispatcher dispatcher;
    RecordingShell shell;
    std::shared_ptr<AppStoreHandle> store;
};

}  // namespace

// The unknown argument "extra" must be ignored, not refused.
TEST_F(CommandsTest, FreshStoreGetReturnsDefaultsWithoutKeychainCalls) {
    json got = ok("app_store_get", {{"extra", 1}});
    EXPECT_EQ(got["workspaces"], json::array());
    EXPECT_EQ(got["hosts"], json::array());
    EXPECT_EQ(got["windowState"], json::array());
    EXPECT_EQ(got["preferences"]["fontSize"], 14);
    // With no hosts the list of missing passwords is empty, so the read skips the keychain.
    EXPECT_EQ(keychain->reads, 0);
    // Neither loading nor reading signals a change, so nothing has been written.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// Follows one password through all the places it could end up: it must be in the keychain and in
// the reply, but not in memory or in the file.
TEST_F(CommandsTest, HostPasswordsLiveInTheKeychainOnly) {
    ok("app_store_set_hosts", {{"hosts", {host("h1", "pw-one"), host("h2")}}});
    // h2 came without a password, so it gets no item.
    EXPECT_EQ(keychain->snapshot(), (std::map<std::string, std::string>{{"h1", "pw-one"}}));

    json got = ok("app_store_get");
    ASSERT_EQ(got["hosts"].size(), 2u);
    EXPECT_EQ(got["hosts"][0]["password"], "pw-one");
    EXPECT_EQ(got["hosts"][1]["password"], nullptr);
    EXPECT_EQ(store->lock_blocking()->hosts[0].password, std::nullopt);  // memory holds none either

    // The wait comes first because the flush is delayed; searching a file not yet written would
    // prove nothing. It is an ASSERT for the same reason.
    ASSERT_TRUE(file_settles([](const QuorlAppStore& s) { return s.hosts.size() == 2; }));
    EXPECT_EQ(quorl::app::testing::slurp(file()).find("pw-one"), std::string::npos);

    auto events = shell.take();
    // One event for the two commands so far: reading sends none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "quorl://state-changed");
    EXPECT_EQ(events[0].payload, "hosts");
    EXPECT_TRUE(events[0].lock_was_free);  // emitted after the lock is released
    EXPECT_EQ(events[0].hosts_seen, 2u);   // and the new hosts are visible to a reload

    // A null or empty password keeps the earlier keychain item.
    ok("app_store_set_hosts", {{"hosts", {host("h1", ""), host("h2")}}});
    EXPECT_EQ(ok("app_store_get")["hosts"][0]["password"], "pw-one");

    // Hosts left out of the list lose their items.
    ok("app_store_set_hosts", {{"hosts", {host("h2", "pw-two")}}});
    // The old list was h1, h2 and the new one is h2, so just h1 is removed, while h2 gets its
    // first item.
    EXPECT_EQ(keychain->snapshot(), (std::map<std::string, std::string>{{"h2", "pw-two"}}));
    ok("app_store_set_hosts", {{"hosts", json::array()}});
    EXPECT_TRUE(keychain->snapshot().empty());
    EXPECT_TRUE(ok("app_store_get")["hosts"].empty());
}

// A keychain that refuses to write must not fail the command. The host is saved without its
// password, and a warning is the only sign.
TEST_F(CommandsTest, RefusedKeychainWriteIsLoggedWithoutTheSecretAndStillSucceeds) {
    keychain->refuse = true;
    ok("app_store_set_hosts", {{"hosts", {host("h1", "very-secret")}}});
    const std::string log = logs.text();
    EXPECT_NE(log.find("warning Failed to store the password of host h1 in the keychain: Keychain set failed:"),
              std::string::npos)
        << log;
    // The secret must not leak through the error text either.
    EXPECT_EQ(log.find("very-secret"), std::string::npos);
    // Nothing was stored, so the read finds no item and the reply holds null.
    EXPECT_EQ(ok("app_store_get")["hosts"][0]["password"], nullptr);
}

// Arguments are decoded before the handler runs, so a bad record must leave no trace: no change,
// no event, and an error that names the argument and the command.
TEST_F(CommandsTest, RefusedRecordLeavesTheStoreAsItWas) {
    ok("app_store_set_hosts", {{"hosts", {host("h1")}}});
    // Drops the event of the setup, so the check below can expect none at all.
    shell.take();
    // 22.5 is not a whole number, and 70000 is above 65535, the highest port.
    for (json port : {json(22.5), json(70000)}) {
        json bad = host("h2");
        bad["port"] = port;
        const std::string text = rejection("app_store_set_hosts", {{"hosts", {bad}}});
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // open the rest, which may differ between the two values.
        EXPECT_EQ(text.rfind("invalid args `hosts` for command `app_store_set_hosts`: ", 0), 0u) << text;
    }
    EXPECT_EQ(store->lock_blocking()->hosts.size(), 1u);
    EXPECT_TRUE(shell.take().empty());
    EXPECT_EQ(rejection("app_store_save_window_state", json::object()),
              "invalid args `windowState` for command `app_store_save_window_state`: command "
              "app_store_save_window_state missing required key windowState");
    // Both spellings stand for the same field, so giving the two together is a duplicate even
    // though the keys differ.
    EXPECT_EQ(rejection("app_store_migrate", {{"store", {{"windowState", json::array()}, {"window_state", json::array()}}}}),
              "invalid args `store` for command `app_store_migrate`: duplicate field `windowState`");
}

// The first migration fills the fresh store; the second must be ignored whole, passwords included.
TEST_F(CommandsTest, MigrateFillsOnlyAnEmptyStore) {
    json old = {{"workspaces", {{{"id", "w1"}, {"name", "Old"}}}},
                {"hosts", {host("h1", "migrated-pw"), host("h2", "")}},
                {"preferences", {{"theme", "light"}}},
                {"window_state", {{{"workspaceId", "w1"}, {"x", 1}, {"y", 2}, {"width", 800}, {"height", 600}}}}};
    ok("app_store_migrate", {{"store", old}});
    // h2 has an empty password, so only h1 is written.
    EXPECT_EQ(keychain->write_order, std::vector<std::string>{"h1"});
    {
        // The guard lives in its own block: the next command needs the lock and would wait for
        // ever if the test thread still held it.
        auto g = store->lock_blocking();
        EXPECT_EQ(g->workspaces.at(0).name, "Old");
        EXPECT_EQ(g->preferences.theme, "light");
        EXPECT_EQ(g->window_state.at(0).width, 800);
        for (const auto& h : g->hosts) EXPECT_FALSE(h.password);
    }
    EXPECT_EQ(ok("app_store_get")["hosts"][0]["password"], "migrated-pw");
    ASSERT_TRUE(file_settles([](const QuorlAppStore& s) { return s.workspaces.size() == 1; }));
    EXPECT_EQ(quorl::app::testing::slurp(file()).find("migrated-pw"), std::string::npos);

    // Not empty any more: the second migration changes nothing.
    json other = {{"workspaces", {{{"id", "w9"}, {"name", "Other"}}}}, {"hosts", {host("h9", "other-pw")}}};
    ok("app_store_migrate", {{"store", other}});
    // Still the one write from before: the refused migration returns before it reaches the
    // keychain, so h9 gets no item.
    EXPECT_EQ(keychain->writes, 1);
    EXPECT_EQ(store->lock_blocking()->workspaces.at(0).id, "w1");
    EXPECT_TRUE(shell.take().empty());  // migrations send no event
}

// Preferences are replaced, not merged, and each change sends one event.
TEST_F(CommandsTest, PreferencesReplaceWholeAndNotifyWindows) {
    ok("app_store_set_preferences", {{"preferences", {{"font_size", 20}, {"theme", "light"}}}});
    EXPECT_EQ(store->lock_blocking()->preferences.font_size, 20u);
    ok("app_store_set_preferences", {{"preferences", json::object()}});
    // An empty object means defaults for every field, so neither the size 20 nor the light theme
    // of the first call survives.
    EXPECT_EQ(store->lock_blocking()->preferences, PreferencesData{});
    auto events = shell.take();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.payload, "preferences");
        EXPECT_TRUE(e.lock_was_free);
    }
    // Setting workspaces changes the store too, but sends no event.
    ok("app_store_set_workspaces", {{"workspaces", {{{"id", "w"}, {"name", "n"}}}}});
    EXPECT_TRUE(shell.take().empty());
}

// The first command leaves a change waiting for the delayed flush. Saving the window state must
// write that change as well, because the whole store goes into the file.
TEST_F(CommandsTest, SaveWindowStateWritesAtOnce) {
    ok("app_store_set_workspaces", {{"workspaces", {{{"id", "w"}, {"name", "pending"}}}}});
    ok("app_store_save_window_state",
       {{"windowState", {{{"workspaceId", "w"}, {"x", 10}, {"y", 20}, {"width", 800}, {"height", 600}}}}});
    // No waiting: the reply comes after the write, pending changes included.
    auto s = parse_app_store(quorl::app::testing::slurp(file()));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->window_state.at(0).height, 600);
    EXPECT_EQ(s->workspaces.at(0).name, "pending");
    // The sizes are written as floating-point numbers, so the 800 sent comes out as 800.0.
    EXPECT_NE(quorl::app::testing::slurp(file()).find("\"width\": 800.0"), std::string::npos);
}

// Takes the single-workspace commands through one list, whose ids are compared after each step;
// later steps build on the earlier ones, so their order matters.
TEST_F(CommandsTest, WorkspaceCreateDeleteUpdate) {
    // The store is empty here, so the size check answers before the id "x" is looked up.
    EXPECT_EQ(rejection("app_store_workspace_delete", {{"workspaceId", "x"}}), "Cannot delete the last workspace");

    // The third group must start with the version digit 4, and the fourth with 8, 9, a or b, the
    // variant bits of a random UUID.
    const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    // Names need be neither unique nor filled: two equal names and an empty one are all accepted,
    // and only the ids tell them apart.
    json a = ok("app_store_workspace_create", {{"name", "Same"}});
    json b = ok("app_store_workspace_create", {{"name", "Same"}});
    json c = ok("app_store_workspace_create", {{"name", ""}});
    for (const json& w : {a, b, c}) {
        EXPECT_TRUE(std::regex_match(w["id"].get<std::string>(), uuid_v4)) << w;
        EXPECT_EQ(w["hostIds"], json::array());
        EXPECT_EQ(w["tabs"], json::array());
        EXPECT_EQ(w["saved"], false);
        // A layout that is not set is left out of the reply, not sent as null.
        EXPECT_FALSE(w.contains("layout"));
    }
    EXPECT_NE(a["id"], b["id"]);
    EXPECT_EQ(c["name"], "");
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& w : store->lock_blocking()->workspaces) out.push_back(w.id);
        return out;
    };
    // New workspaces go to the end of the list.
    EXPECT_EQ(ids(), (std::vector<std::string>{a["id"], b["id"], c["id"]}));

    // Unknown ids, also ones differing only in case, remove nothing.
    std::string upper = a["id"];
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ok("app_store_workspace_delete", {{"workspaceId", upper}}), nullptr);
    EXPECT_EQ(ids().size(), 3u);
    ok("app_store_workspace_delete", {{"workspaceId", b["id"]}});
    EXPECT_EQ(ids(), (std::vector<std::string>{a["id"], c["id"]}));

    // Update replaces the whole record in place; left-out keys take defaults.
    ok("app_store_workspace_update",
       {{"workspace", {{"id", a["id"]}, {"name", "Full"}, {"tabs", {{{"title", "t"}}}}, {"layout", {1}}}}});
    // Gives the record a tab and a layout first, so that the next update can show that they are
    // dropped.
    EXPECT_EQ(store->lock_blocking()->workspaces[0].tabs.size(), 1u);
    // Sends host_ids in the file's snake-case spelling, which is read as well as the hostIds of
    // the replies.
    ok("app_store_workspace_update", {{"workspace", {{"id", a["id"]}, {"name", "Bare"}, {"host_ids", {"h1"}}}}});
    {
        auto g = store->lock_blocking();
        EXPECT_EQ(g->workspaces[0].name, "Bare");
        EXPECT_TRUE(g->workspaces[0].tabs.empty());
        EXPECT_FALSE(g->workspaces[0].layout);
        EXPECT_EQ(g->workspaces[0].host_ids, std::vector<std::string>{"h1"});
    }
    // A record may also come as an array, its fields taken by position: id first, then name. The
    // missing tail takes defaults.
    ok("app_store_workspace_update", {{"workspace", {a["id"], "From array"}}});
    EXPECT_EQ(store->lock_blocking()->workspaces[0].name, "From array");

    struct Case {
        const char* command;
        json args;
        std::string text;
    };
    // One rejection per row: an unknown id, a missing field, an array with one element too many
    // (seven given), a missing argument and one of the wrong type. Only the first comes from the
    // handler; the others fail while decoding.
    const std::vector<Case> cases = {
        {"app_store_workspace_update", {{"workspace", {{"id", "nope"}, {"name", "x"}}}}, "Workspace not found"},
        {"app_store_workspace_update", {{"workspace", {{"id", a["id"]}}}},
         "invalid args `workspace` for command `app_store_workspace_update`: missing field `name`"},
        {"app_store_workspace_update", {{"workspace", {a["id"], "n", json::array(), json::array(), false, nullptr, 7}}},
         "invalid args `workspace` for command `app_store_workspace_update`: invalid length 7, expected fewer "
         "elements in array"},
        {"app_store_workspace_create", json::object(),
         "invalid args `name` for command `app_store_workspace_create`: command app_store_workspace_create missing "
         "required key name"},
        {"app_store_workspace_create", {{"name", 5}},
         "invalid args `name` for command `app_store_workspace_create`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& k : cases) EXPECT_EQ(rejection(k.command, k.args), k.text) << k.args;
    // None of the rejected commands may have added, removed or reordered a workspace.
    EXPECT_EQ(ids(), (std::vector<std::string>{a["id"], c["id"]}));

    // Two workspaces are left, so this delete is allowed; it leaves one, and the next is refused
    // even though its id exists.
    ok("app_store_workspace_delete", {{"workspaceId", c["id"]}});
    EXPECT_EQ(rejection("app_store_workspace_delete", {{"workspaceId", a["id"]}}), "Cannot delete the last workspace");
    EXPECT_TRUE(shell.take().empty());  // workspace commands send no event
    // The deletions must reach the file too, once the delayed flush has run.
    ASSERT_TRUE(file_settles([](const QuorlAppStore& s) { return s.workspaces.size() == 1; }));
}
