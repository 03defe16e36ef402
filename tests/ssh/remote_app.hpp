// The application's command layer as the remote session tests and the
// remote benchmark drive it: the dispatcher with every command, and an
// AppState holding a RemoteSessionManager and the orchestrator (no local
// daemon). PageT makes the channels.
#pragma once

#include "commands/registry.hpp"
#include "dispatcher.hpp"
#include "files/sftp_cache.hpp"
#include "orchestrator.hpp"
#include "remote_session_manager.hpp"
#include "runtime.hpp"
#include "state.hpp"

#include <quorl/async/block_on.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorl::test {

template <class PageT>
struct RemoteApp {
    explicit RemoteApp(app::RemoteOptions options = {}) : dispatcher(runtime.executor()) {
        slots = app::register_all_commands(dispatcher);
        state = std::make_shared<app::AppState>();
        state->remote_sessions = std::make_shared<app::RemoteSessionManager>(options);
        state->sftp_cache = std::make_shared<app::files::SftpCache>(app::files::connections_of(state->remote_sessions));
        state->orchestrator = std::make_shared<app::OrchestratorState>();
        async::block_on(runtime.executor(), state->remote_sessions->set_orchestrator(state->orchestrator));
        dispatcher.set_state(state);
        app::fill_service_slots(slots, *state);
    }
    ~RemoteApp() {
        // The relays run on this runtime: end them before it stops.
        state->remote_sessions->close_relays_blocking(std::chrono::seconds(10));
        state.reset();
        runtime.stop();
    }
    app::CommandOutcome call(const std::string& name, nlohmann::json args) {
        auto r = async::block_on(runtime.executor(), dispatcher.invoke(name, std::move(args), page));
        // Records come as ordered JSON text; the tests read them as trees.
        if (r && app::is_json_text(*r)) return nlohmann::json(app::result_value(*r));
        return r;
    }
    nlohmann::json ok(const std::string& name, nlohmann::json args) {
        auto r = call(name, std::move(args));
        if (!r) throw std::runtime_error(name + ": " + r.error().message());
        return *r;
    }
    // Types text into a remote session.
    void type(const std::string& id, const std::string& text) {
        ok("remote_session_write", {{"sessionId", id}, {"data", std::vector<std::uint8_t>(text.begin(), text.end())}});
    }

    app::Runtime runtime{4};
    app::Dispatcher dispatcher;
    app::ServiceSlots slots;
    std::shared_ptr<app::AppState> state;
    std::shared_ptr<PageT> page = std::make_shared<PageT>();
};

}  // namespace quorl::test
