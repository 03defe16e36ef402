// quorl-app: the desktop application. The window layer (GTK + WebKitGTK) runs
// on the main thread; every application command runs on the command runtime.
#include <cstdio>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "compose/app.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "gtk_shell.hpp"
#include "remote/remote_session_manager.hpp"
#include "store/app_store.hpp"
#include "store/keychain.hpp"

namespace {

// The saved window list, read under the store's lock (a blocking wait: the
// main thread is not part of any runtime).
std::vector<quorl::shell::SavedWindow> saved_windows(quorl::app::AppState& state) {
    std::vector<quorl::shell::SavedWindow> out;
    if (!state.app_store) return out;
    auto guard = state.app_store->lock_blocking();
    for (const auto& w : guard->window_state) out.push_back({w.workspace_id, w.x, w.y, w.width, w.height});
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    quorl::shell::prepare_web_environment();
    quorl::app::init_logging();
    quorl::shell::ShellOptions options;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
#ifdef QUORL_WEBDRIVER
    constexpr bool automation_allowed = true;
#else
    constexpr bool automation_allowed = false;
#endif
    auto parsed = quorl::shell::parse_app_arguments(
        options.argv.empty() ? std::vector<std::string>{} : std::vector<std::string>(options.argv.begin() + 1, options.argv.end()),
        automation_allowed);
    for (const auto& w : parsed.warnings) std::fprintf(stderr, "quorl-app: %s\n", w.c_str());
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "quorl-app: %s\n", parsed.error.c_str());
        return 2;
    }
    options.automation = parsed.automation;

    quorl::app::Runtime commands(4);
    quorl::app::Dispatcher dispatcher(commands.executor());
    quorl::app::App app(dispatcher);

    quorl::shell::GtkShell shell(dispatcher, options);
    dispatcher.set_shell(&shell);

    int status = shell.run([&](quorl::shell::GtkShell& s) {
        quorl::app::AppStateHooks hooks;
        // The hook runs inside the application runtime; the store loads on the
        // command runtime meanwhile, which also runs its debounced flushes.
        hooks.load_app_store = [executor = commands.executor()](const std::filesystem::path& dir) {
            return quorl::app::AppStoreHandle::load_blocking(executor, dir,
                                                             std::make_shared<quorl::app::SecretServiceKeychain>());
        };
        hooks.start_localhost_server = quorl::app::localhost_server_hook();
        auto started = app.start_blocking(hooks);
        if (!started) {
            std::string chain;
            for (const auto& m : started.error().chain()) chain += (chain.empty() ? "" : ": ") + m;
            std::fprintf(stderr, "Failed to initialize app state: %s\n", chain.c_str());
            return false;
        }
        s.restore_windows(saved_windows(*app.state()));
        return true;
    });

    // Commands still running must finish before the shell they talk to goes.
    dispatcher.set_shell(nullptr);
    // Remote relays run on the command runtime: end them while it still runs.
    const auto& state = app.state();
    if (state && state->remote_sessions) state->remote_sessions->close_relays_blocking(std::chrono::seconds(2));
    commands.stop();
    return status;
}
