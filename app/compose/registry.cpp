/*
 * Hands each command area the slots it reads, then puts services into those same slots or takes
 * them out. Registration can therefore come before any service exists, and setting a slot once
 * reaches all the areas that share it.
 */
#include "compose/registry.hpp"

#include "api/commands/api.hpp"
#include "compose/state.hpp"
#include "core/commands/window.hpp"
#include "core/dispatcher.hpp"
#include "files/file_commands.hpp"
#include "files/file_system.hpp"
#include "hosts/commands/host.hpp"
#include "local/daemon_client.hpp"
#include "registry/orchestrator.hpp"
#include "remote/remote_session_manager.hpp"
#include "sessions/commands/remote_session.hpp"
#include "sessions/commands/session.hpp"
#include "store/commands/app_store.hpp"
#include "store/commands/config.hpp"

namespace quorl::app {

void register_all_commands(Dispatcher& dispatcher, const AppSlots& slots) {
    // One line per command area, with the services it needs.
    register_session_commands(dispatcher, {slots.daemon, slots.orchestrator});
    register_app_store_commands(dispatcher, slots.app_store);
    register_config_commands(dispatcher);
    register_window_commands(dispatcher);
    register_host_commands(dispatcher, slots.connections);
    register_remote_session_commands(dispatcher, {slots.remote_sessions, slots.orchestrator});
    register_file_commands(dispatcher, slots.files);
    register_api_commands(dispatcher, slots.api, slots.orchestrator);
}

// Const because only the slots' contents change, not the references to them. The port is copied by
// value, so this must run after start-up has settled server_port.
void AppSlots::fill(const AppState& state) const {
    daemon->set(std::make_shared<DaemonServices>(DaemonServices{state.daemon_client, state.session_subscribers}));
    orchestrator->set(state.orchestrator);
    connections->set(state.connections);
    remote_sessions->set(state.remote_sessions);
    app_store->set(state.app_store);
    api->set(std::make_shared<ApiServices>(ApiServices{state.server_port, state.data_dir}));
    // Made even when the state has no SFTP cache; the slot is then filled and only the sftp field
    // inside is null.
    auto file_services = std::make_shared<files::FileServices>();
    file_services->sftp = state.sftp_cache;
    files->set(std::move(file_services));
}

// Mirrors fill(): a slot set there but left out here would hold its service after the state is
// given up.
void AppSlots::clear() const {
    daemon->set(nullptr);
    orchestrator->set(nullptr);
    connections->set(nullptr);
    remote_sessions->set(nullptr);
    app_store->set(nullptr);
    api->set(nullptr);
    files->set(nullptr);
}

}  // namespace quorl::app
