// The application as the shell, the headless hosts and the tests start it:
// the command table wired to the services' slots, and start-up filling them.
//
//   Dispatcher dispatcher(commands.executor());
//   App app(dispatcher);            // every row; state-free ones work at once
//   auto started = app.start_blocking(hooks, options);
//   ...
//   app.stop();                     // rows answer "not ready" again
#pragma once

#include "api/localhost_server.hpp"
#include "compose/registry.hpp"
#include "compose/state.hpp"

#include <quorl/base/error.hpp>

#include <memory>

namespace quorl::app {

class Dispatcher;

// The start-up hook that serves the localhost API over the state's registry,
// daemon client, remote sessions and data directory.
std::function<boost::asio::awaitable<quorl::Result<std::uint16_t>>(AppState&)> localhost_server_hook(
    api::RemoteHooks remote = {});

class App {
public:
    // Registers every command area in the dispatcher's table.
    explicit App(Dispatcher& dispatcher);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Builds the state (AppState::init_blocking) and lends its services to
    // the rows. Blocks the calling thread; never call it from a runtime task.
    quorl::Result<void> start_blocking(const AppStateHooks& hooks = {}, const StartupOptions& options = {});

    // Empties the slots and gives up the state (the caller may hold it on to
    // stop its runtime at a time of its choosing).
    std::shared_ptr<AppState> stop();

    // Null before start-up and after stop().
    const std::shared_ptr<AppState>& state() const { return state_; }
    const AppSlots& slots() const { return slots_; }

private:
    AppSlots slots_;
    std::shared_ptr<AppState> state_;
};

}  // namespace quorl::app
