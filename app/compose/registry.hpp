// Registers every command area in the dispatcher's table, each with the slots
// of the services it needs; start-up fills the slots (AppSlots::fill).
#pragma once

#include "api/commands/api.hpp"
#include "core/service_slot.hpp"
#include "sessions/commands/remote_session.hpp"
#include "sessions/commands/session.hpp"

namespace quorl::app {

class AppState;
class AppStoreHandle;
class ConnectionCache;
class Dispatcher;
class RemoteSessionManager;
namespace files {
struct FileServices;
}

// One slot per service start-up builds. The areas hold their own references,
// so the rows reach a service only through its slot.
struct AppSlots {
    ServiceSlotRef<DaemonServices> daemon = make_slot<DaemonServices>();
    ServiceSlotRef<OrchestratorState> orchestrator = make_slot<OrchestratorState>();
    ServiceSlotRef<ConnectionCache> connections = make_slot<ConnectionCache>();
    ServiceSlotRef<RemoteSessionManager> remote_sessions = make_slot<RemoteSessionManager>();
    ServiceSlotRef<AppStoreHandle> app_store = make_slot<AppStoreHandle>();
    ServiceSlotRef<ApiServices> api = make_slot<ApiServices>();
    ServiceSlotRef<files::FileServices> files = make_slot<files::FileServices>();

    // Lends the state's services to the rows. Null services stay empty.
    void fill(const AppState& state) const;
    // Every row that needs a service answers "not ready" again.
    void clear() const;
};

void register_all_commands(Dispatcher& dispatcher, const AppSlots& slots);

}  // namespace quorl::app
