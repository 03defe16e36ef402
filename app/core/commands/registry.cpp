/*
 * Fills the command table and later supplies the services its rows need. Registration comes first
 * and hands back empty slots; once the state exists, the same slots are filled from it, and
 * handlers that captured them then find their services.
 */
#include "commands/registry.hpp"

#include "commands/api.hpp"
#include "commands/app_store.hpp"
#include "commands/config.hpp"
#include "commands/host.hpp"
#include "commands/remote_session.hpp"
#include "commands/session.hpp"
#include "commands/window.hpp"
#include "dispatcher.hpp"
#include "files/file_commands.hpp"
#include "files/file_system.hpp"
#include "state.hpp"

namespace quorl::app {

ServiceSlots register_all_commands(Dispatcher& dispatcher) {
    ServiceSlots slots;
    slots.files = std::make_shared<ServiceSlot<files::FileServices>>();
    // One line per command area.
    register_session_commands(dispatcher);
    register_app_store_commands(dispatcher);
    register_config_commands(dispatcher);
    register_window_commands(dispatcher);
    register_host_commands(dispatcher);
    register_remote_session_commands(dispatcher);
    // The file commands share this slot, so they see what is set later without being registered
    // again.
    register_file_commands(dispatcher, slots.files);
    register_api_commands(dispatcher);
    return slots;
}

void fill_service_slots(const ServiceSlots& slots, const AppState& state) {
    auto file_services = std::make_shared<files::FileServices>();
    file_services->sftp = state.sftp_cache;
    slots.files->set(std::move(file_services));
}

}  // namespace quorl::app
