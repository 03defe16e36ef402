/*
 * Answers the app store commands. Registration wraps each handler so that it fetches the store
 * handle from the slot when a command arrives; the handler, a coroutine, then copies or changes
 * the state under the store's awaited lock and replies with JSON. Passwords take a separate path:
 * they are stripped from host records and kept in the keychain, and a read puts them back into a
 * private copy. Where both locks are needed, the keychain order lock comes first and the store
 * lock second.
 */
#include "store/commands/app_store.hpp"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "store/keychain.hpp"
#include "quorl/protocol/uuid.hpp"

namespace quorl::app {
namespace {

using nlohmann::json;

using Store = std::shared_ptr<AppStoreHandle>;

// A row's body from a handler over the store: f(store, ctx, args).
template <class F>
auto on_store(ServiceSlotRef<AppStoreHandle> slot, F f) {
    // require() runs at each call, so commands can be registered before the slot is filled. The
    // handler takes the handle by value, which keeps the store alive in its coroutine frame across
    // each co_await.
    return [slot = std::move(slot), f](CommandContext& ctx, auto args) {
        return f(slot->require(), ctx, std::move(args));
    };
}

void emit_state_changed(CommandContext& ctx, const char* what) {
    // With no shell set there is no window to tell, and the change stands without an event.
    if (!ctx.shell) return;
    try {
        ctx.shell->emit_all(kStateChangedEvent, json(what));
    } catch (const std::exception&) {
        // A window that cannot hear the event reloads on its next read.
    }
}

// The keychain write of a command: the reply does not change when it fails,
// but the failure is not silent either.
asio::awaitable<void> store_password(AppStoreHandle& store, const std::string& host_id, const Secret& password) {
    auto r = co_await store.keychain_write(host_id, password);
    if (!r) spdlog::warn("Failed to store the password of host {} in the keychain: {}", host_id, r.error().message());
}

asio::awaitable<CommandOutcome> app_store_get(Store held, CommandContext&, NoArgs) {
    auto& store = *held;
    QuorlAppStore copy;
    {
        // The guard covers just the copy, so a slow keychain read cannot hold up other commands.
        auto guard = co_await store.lock();
        copy = *guard;
    }
    // One keychain call for all the reads, in list order.
    std::vector<std::string> missing;
    for (const auto& host : copy.hosts) {
        if (!host.password) missing.push_back(host.id);
    }
    if (!missing.empty()) {
        auto found = co_await store.keychain_read(std::move(missing));
        std::size_t i = 0;
        // Uses the same test over the same copy as the loop above, so the answers line up: if h1
        // and h3 lack a password and h2 has one, found[0] goes to h1 and found[1] to h3. This
        // needs one answer per id, in order.
        for (auto& host : copy.hosts) {
            if (!host.password) host.password = std::move(found[i++]);
        }
    }
    co_return ordered_result(app_store_frontend_json(copy));
}

asio::awaitable<CommandOutcome> set_workspaces(Store held, CommandContext&, std::vector<WorkspaceData> workspaces) {
    auto& store = *held;
    auto guard = co_await store.lock();
    guard->workspaces = std::move(workspaces);
    store.signal_changed();
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> set_hosts(Store held, CommandContext& ctx, std::vector<HostData> hosts) {
    auto& store = *held;
    // Keychain calls never happen under the store lock (a stuck keychain
    // would hold every state write); the keychain order lock keeps two host
    // lists set at once from removing each other's new passwords.
    auto order = co_await store.keychain_order().scoped_lock();
    for (const auto& host : hosts) {
        // A null or empty password writes nothing, so the host keeps its item. Writing before the
        // list is replaced means a window that reloads on the event can already read the new
        // password.
        if (host.password && !host.password->empty()) co_await store_password(store, host.id, *host.password);
    }
    std::vector<std::string> removed;
    {
        auto guard = co_await store.lock();
        std::set<std::string> kept;
        for (const auto& h : hosts) kept.insert(h.id);
        // The old list is read under the same guard that replaces it. Old h1, h2 and new h2 give
        // removed = h1.
        for (const auto& old : guard->hosts) {
            if (!kept.count(old.id)) removed.push_back(old.id);
        }
        // Clears empty passwords too, so no host record enters the store with one.
        for (auto& h : hosts) h.password.reset();
        guard->hosts = std::move(hosts);
        store.signal_changed();
    }
    co_await store.keychain_remove(std::move(removed));
    emit_state_changed(ctx, "hosts");
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> set_preferences(Store held, CommandContext& ctx, PreferencesData preferences) {
    auto& store = *held;
    {
        auto guard = co_await store.lock();
        guard->preferences = std::move(preferences);
        store.signal_changed();
    }
    emit_state_changed(ctx, "preferences");
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> save_window_state(Store held, CommandContext&, std::vector<WindowState> windows) {
    auto& store = *held;
    {
        auto guard = co_await store.lock();
        guard->window_state = std::move(windows);
    }
    // Writes now instead of signalling the flush task, so the reply follows the write.
    co_await store.flush_now();
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> migrate(Store held, CommandContext&, QuorlAppStore given) {
    auto& store = *held;
    auto order = co_await store.keychain_order().scoped_lock();
    std::vector<std::pair<std::string, Secret>> passwords;
    {
        auto guard = co_await store.lock();
        // Only the two lists decide: a store with just preferences or window state still counts as
        // empty and is overwritten. A refused migration also answers null.
        if (!guard->workspaces.empty() || !guard->hosts.empty()) co_return json(nullptr);
        for (auto& host : given.hosts) {
            if (host.password && !host.password->empty()) passwords.emplace_back(host.id, *host.password);
            host.password.reset();
        }
        *guard = std::move(given);
        store.signal_changed();
    }
    // After the lock: the store is replaced at once, the keychain catches up.
    for (const auto& [id, password] : passwords) co_await store_password(store, id, password);
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> workspace_create(Store held, CommandContext&, std::string name) {
    auto& store = *held;
    WorkspaceData ws;
    ws.id = quorl::protocol::Uuid::random_v4().to_string();
    ws.name = std::move(name);
    {
        auto guard = co_await store.lock();
        // Copied, not moved, as the reply below still needs the record.
        guard->workspaces.push_back(ws);
        store.signal_changed();
    }
    co_return ordered_result(workspace_frontend_json(ws));
}

asio::awaitable<CommandOutcome> workspace_delete(Store held, CommandContext&, std::string id) {
    auto& store = *held;
    auto guard = co_await store.lock();
    auto& list = guard->workspaces;
    // Checked before the id is looked up, so with one workspace or none even an unknown id gets
    // this error. With more, an unknown id removes nothing and still succeeds.
    if (list.size() < 2) co_return quorl::Error("Cannot delete the last workspace");
    std::erase_if(list, [&](const WorkspaceData& w) { return w.id == id; });
    store.signal_changed();
    co_return json(nullptr);
}

asio::awaitable<CommandOutcome> workspace_update(Store held, CommandContext&, WorkspaceData ws) {
    auto& store = *held;
    auto guard = co_await store.lock();
    auto& list = guard->workspaces;
    // Overwriting the match in place keeps its position in the list.
    auto it = std::find_if(list.begin(), list.end(), [&](const WorkspaceData& w) { return w.id == ws.id; });
    if (it == list.end()) co_return quorl::Error("Workspace not found");
    *it = std::move(ws);
    store.signal_changed();
    co_return json(nullptr);
}

template <class T>
auto one_arg(const char* key) {
    return [key](ArgReader& r) { return r.required<T>(key); };
}

}  // namespace

void register_app_store_commands(Dispatcher& d, ServiceSlotRef<AppStoreHandle> store) {
    auto add = [&d, &store](std::string name, auto decode, auto handler) {
        // on_store keeps its own copy of the slot reference, so the captures by reference in add
        // need to last only for the registration.
        d.add(make_command(std::move(name), decode, on_store(store, handler)));
    };
    add("app_store_get", no_args, app_store_get);
    add("app_store_set_workspaces", one_arg<std::vector<WorkspaceData>>("workspaces"), set_workspaces);
    add("app_store_set_hosts", one_arg<std::vector<HostData>>("hosts"), set_hosts);
    add("app_store_set_preferences", one_arg<PreferencesData>("preferences"), set_preferences);
    add("app_store_save_window_state", one_arg<std::vector<WindowState>>("windowState"), save_window_state);
    add("app_store_migrate", one_arg<QuorlAppStore>("store"), migrate);
    add("app_store_workspace_create", one_arg<std::string>("name"), workspace_create);
    add("app_store_workspace_delete", one_arg<std::string>("workspaceId"), workspace_delete);
    add("app_store_workspace_update", one_arg<WorkspaceData>("workspace"), workspace_update);
}

}  // namespace quorl::app
