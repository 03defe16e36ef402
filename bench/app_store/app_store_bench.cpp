// Times the app store on a large state file: 50 workspaces of 20 tabs each
// and 200 hosts. Prints the median of each figure.
//
//   bench_app_store [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "store/app_store.hpp"
#include "store/commands/app_store.hpp"
#include "core/dispatcher.hpp"
#include "store/keychain.hpp"
#include "core/runtime.hpp"

using namespace quorl::app;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a large synthetic store, writes it as app-state.json in a fresh temporary directory, and
// times parsing, serialising, loading, the app_store_get command and a flush to disk. An in-memory
// keychain stands in for a system one, so a secret lookup costs a locked map search. The order in
// main matters: the handle goes into its slot before a command is invoked, the get is timed before
// passwords are filled into the hosts and again after, and the directory is removed last. Each
// timing printed is the median of repeated runs.
class MapKeychain : public Keychain {
public:
    std::optional<quorl::Secret> read(std::string_view account) override {
        std::lock_guard l(m_);
        auto it = items_.find(std::string(account));
        // An unknown account is an empty optional, not an error.
        if (it == items_.end()) return std::nullopt;
        return quorl::Secret(it->second);
    }
    quorl::Result<void> write(std::string_view account, const quorl::Secret& pw) override {
        std::lock_guard l(m_);
        // Overwrites an existing entry, so a second write for one account replaces the first.
        items_[std::string(account)] = pw.reveal();
        return {};
    }
    void remove(std::string_view account) override {
        std::lock_guard l(m_);
        // Erasing an account that is not there does nothing.
        items_.erase(std::string(account));
    }

private:
    // Held by all three methods for their whole body, so calls from several threads cannot touch
    // the map at once.
    std::mutex m_;
    std::map<std::string, std::string> items_;
};

// Uses loop counters and no randomness, so runs measure the same content.
QuorlAppStore big_store() {
    QuorlAppStore s;
    for (int h = 0; h < 200; ++h) {
        HostData host;
        host.id = "host-" + std::to_string(h);
        host.name = "Build box " + std::to_string(h);
        host.hostname = "10.0." + std::to_string(h / 256) + "." + std::to_string(h % 256);
        host.username = "deploy";
        // Hosts 0, 3, ... 198 use a password (67 of them); the other 133 name a key file.
        host.auth_method = h % 3 == 0 ? "password" : "key";
        if (h % 3 != 0) host.key_path = "~/.ssh/id_ed25519";
        s.hosts.push_back(host);
    }
    for (int w = 0; w < 50; ++w) {
        WorkspaceData ws;
        // Adding w to a twelve-digit base keeps the last group twelve digits long: w = 7 gives
        // 100000000007, so the id keeps the shape of a UUID.
        ws.id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + w);
        ws.name = "Workspace " + std::to_string(w);
        // Both ids exist among the 200 hosts: workspace 49 names host-49 and host-99.
        ws.host_ids = {"host-" + std::to_string(w), "host-" + std::to_string(w + 50)};
        ws.saved = true;
        nlohmann::json layout = {{"cols", 4}, {"rows", 5}, {"sizes", nlohmann::json::array()}};
        for (int t = 0; t < 20; ++t) {
            TabData tab;
            tab.title = "tab " + std::to_string(t) + " — build";
            tab.remote = t % 2 == 1;
            tab.cwd = "/home/user/projects/p" + std::to_string(t);
            if (tab.remote) {
                tab.host_id = ws.host_ids[0];
                tab.remote_session_id = "11111111-2222-4333-8444-" + std::to_string(555500000000LL + t);
                tab.daemon_socket = "~/.quorl/daemon-0.1.3.sock";
            }
            ws.tabs.push_back(tab);
            // One size per tab, from 0.25 up to 0.44.
            layout["sizes"].push_back(0.25 + t / 100.0);
        }
        ws.layout = layout;
        s.workspaces.push_back(ws);
    }
    for (int w = 0; w < 3; ++w) s.window_state.push_back({"ws", 100.0 * w, 50, 1400, 900});
    return s;
}

// Sorts its own copy. The list must not be empty; with an even count it takes the upper of the two
// middle values, so four samples give the third smallest.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Needs rounds of at least 1, since the median of no samples does not exist; callers whose
// division could reach 0 clamp it with std::max.
template <class F>
double time_ms(int rounds, F&& f) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return median_ms(t);
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is no number, which the clamp turns into one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    spdlog::set_level(spdlog::level::off);
    // mkdtemp replaces the X characters in place, so it needs this writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorl-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());

    const QuorlAppStore store = big_store();
    const std::string text = app_store_file_text(store);
    { std::ofstream(dir / "app-state.json", std::ios::binary) << text; }
    std::printf("state file: %zu bytes, %zu workspaces x %zu tabs, %zu hosts; median of %d rounds\n", text.size(),
                store.workspaces.size(), store.workspaces[0].tabs.size(), store.hosts.size(), rounds);

    std::printf("parse app-state.json                     %8.3f ms\n",
                time_ms(rounds, [&] { (void)parse_app_store(text).ok(); }));
    std::printf("serialise file form                      %8.3f ms\n",
                time_ms(rounds, [&] { (void)app_store_file_text(store).size(); }));

    Runtime runtime(2);
    auto keychain = std::make_shared<MapKeychain>();
    std::printf("AppStoreHandle::load (no passwords)      %8.3f ms\n", time_ms(std::max(1, rounds / 10), [&] {
                    AppStoreHandle::load_blocking(runtime.executor(), dir, keychain);
                }));

    Dispatcher dispatcher(runtime.executor());
    // The commands are registered while the slot is still empty; it has to be set before the first
    // call below.
    auto store_slot = make_slot<AppStoreHandle>();
    register_app_store_commands(dispatcher, store_slot);
    auto handle = AppStoreHandle::load_blocking(runtime.executor(), dir, keychain);
    store_slot->set(handle);
    // Runs one command on the runtime and blocks until its outcome is there. The coroutine refers
    // to name and args by reference, which works because get() returns only once it has finished.
    auto call = [&](const char* name, nlohmann::json args) {
        auto run = [&]() -> boost::asio::awaitable<std::optional<CommandOutcome>> {
            co_return co_await dispatcher.invoke(name, args);
        };
        return *boost::asio::co_spawn(runtime.executor(), run, boost::asio::use_future).get();
    };

    std::printf("app_store_get, 200 keychain reads        %8.3f ms\n",
                time_ms(rounds, [&] { (void)call("app_store_get", nlohmann::json::object()).ok(); }));
    {
        // The inner scope releases the lock before the next timing starts.
        auto g = handle->lock_blocking();
        for (auto& h : g->hosts) h.password.emplace("pw-" + h.id);  // as after start-up's fill
    }
    std::printf("app_store_get, passwords in memory       %8.3f ms\n",
                time_ms(rounds, [&] { (void)call("app_store_get", nlohmann::json::object()).ok(); }));

    // One write: snapshot under the lock, serialise, temporary file, fsync, rename.
    auto flush = [&] {
        boost::asio::co_spawn(runtime.executor(), handle->flush_now(), boost::asio::use_future).get();
    };
    // A quarter of the rounds, as each one waits for the disk: 200 gives 50.
    const double whole = time_ms(std::max(1, rounds / 4), flush);
    // Writes the same text to a separate file, leaving the state file alone, so the gap between
    // the two figures is roughly the snapshot and serialising.
    const double file_only = time_ms(std::max(1, rounds / 4), [&] { (void)quorl::write_file_atomic(dir / "probe.json", text).ok(); });
    std::printf("one store write (flush_now, with fsync)  %8.3f ms\n", whole);
    std::printf("  of which temporary file, fsync, rename %8.3f ms\n", file_only);

    std::filesystem::remove_all(dir);
    return 0;
}
