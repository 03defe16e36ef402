// quorl-app: the desktop application. The window layer (GTK + WebKitGTK) runs
// on the main thread; every application command runs on the command runtime.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "dispatcher.hpp"
#include "gtk_shell.hpp"
#include "runtime.hpp"
#include "state.hpp"

int main(int argc, char** argv) {
    quorl::shell::ShellOptions options;
    for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
    for (int i = 1; i < argc; ++i) {
#ifdef QUORL_WEBDRIVER
        if (std::strcmp(argv[i], "--automation") == 0) {
            options.automation = true;
            continue;
        }
#endif
        std::fprintf(stderr, "quorl-app: unknown option %s\n", argv[i]);
        return 2;
    }

    quorl::app::Runtime commands(4);
    quorl::app::Dispatcher dispatcher(commands.executor());
    quorl::app::register_all_commands(dispatcher);

    std::shared_ptr<quorl::app::AppState> state;
    quorl::shell::GtkShell shell(dispatcher, options);
    dispatcher.set_shell(&shell);

    int status = shell.run([&](quorl::shell::GtkShell& s) {
        auto built = quorl::app::AppState::init_blocking();
        if (!built) {
            std::string chain;
            for (const auto& m : built.error().chain()) chain += (chain.empty() ? "" : ": ") + m;
            std::fprintf(stderr, "Failed to initialize app state: %s\n", chain.c_str());
            return false;
        }
        state = std::move(built).value();
        dispatcher.set_state(state);
        s.restore_windows({});
        return true;
    });

    // Commands still running must finish before the shell they talk to goes.
    dispatcher.set_shell(nullptr);
    commands.stop();
    return status;
}
