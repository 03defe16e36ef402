// Local session commands: session_create, session_list, session_rename and
// session_kill_all_local through the one daemon connection; session_attach,
// session_write, session_resize and session_kill as rows over the local
// backend, the same rows the remote session commands use.
#pragma once

#include "sessions/backend.hpp"

#include <string_view>

namespace quorl::app {

class Dispatcher;

// What the local session rows need; both slots are filled after start-up.
struct LocalSessionSlots {
    ServiceSlotRef<DaemonServices> daemon = make_slot<DaemonServices>();
    ServiceSlotRef<OrchestratorState> orchestrator = make_slot<OrchestratorState>();
};

void register_session_commands(Dispatcher& dispatcher, LocalSessionSlots slots);

// The rows <prefix>attach, <prefix>write, <prefix>resize and <prefix>kill
// over the backend that backend_of picks; only the local attach takes
// historyBytes.
void register_session_io_commands(Dispatcher& dispatcher, std::string_view prefix, BackendOf backend_of,
                                  bool attach_takes_history);

}  // namespace quorl::app
