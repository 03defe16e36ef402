// The application's command layer as the remote session tests and the
// remote benchmark drive it: the dispatcher with the remote session and host
// rows over a RemoteSessionManager, its connection cache and the orchestrator
// (no local daemon). PageT makes the channels.
#pragma once

#include "core/dispatcher.hpp"
#include "core/runtime.hpp"
#include "hosts/commands/host.hpp"
#include "registry/orchestrator.hpp"
#include "remote/remote_session_manager.hpp"
#include "sessions/commands/remote_session.hpp"

#include <quorl/async/block_on.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quorl::test {

// What start-up would build for the remote rows.
struct RemoteServices {
    std::shared_ptr<app::RemoteSessionManager> remote_sessions;
    std::shared_ptr<app::OrchestratorState> orchestrator;
};

template <class PageT>
struct RemoteApp {
    explicit RemoteApp(app::RemoteOptions options = {}) : dispatcher(runtime.executor()) {
        app::register_remote_session_commands(dispatcher, slots);
        app::register_host_commands(dispatcher, connections);
        state = std::make_shared<RemoteServices>();
        state->remote_sessions =
            std::make_shared<app::RemoteSessionManager>(options, app::RemoteWiring{{}, {}, slots.orchestrator});
        state->orchestrator = std::make_shared<app::OrchestratorState>();
        slots.remote_sessions->set(state->remote_sessions);
        connections->set(state->remote_sessions->connections_ptr());
        slots.orchestrator->set(state->orchestrator);
    }
    ~RemoteApp() {
        // The relays run on this runtime: end them before it stops.
        state->remote_sessions->close_relays_blocking(std::chrono::seconds(10));
        slots.remote_sessions->set(nullptr);
        connections->set(nullptr);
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
    app::RemoteSessionSlots slots;
    app::ServiceSlotRef<app::ConnectionCache> connections = app::make_slot<app::ConnectionCache>();
    std::shared_ptr<RemoteServices> state;
    std::shared_ptr<PageT> page = std::make_shared<PageT>();
};

}  // namespace quorl::test
