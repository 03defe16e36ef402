// Remote session commands: remote_session_create (with its progress stages),
// remote_session_reconnect and remote_session_list over the host's cached
// connection; remote_session_attach, _write, _resize and _kill are the
// session rows over the remote backend.
#pragma once

#include "core/service_slot.hpp"

namespace quorl::app {

class Dispatcher;
class OrchestratorState;
class RemoteSessionManager;

// What the remote session rows need; both slots are filled after start-up.
struct RemoteSessionSlots {
    ServiceSlotRef<RemoteSessionManager> remote_sessions = make_slot<RemoteSessionManager>();
    ServiceSlotRef<OrchestratorState> orchestrator = make_slot<OrchestratorState>();
};

void register_remote_session_commands(Dispatcher& dispatcher, RemoteSessionSlots slots);

}  // namespace quorl::app
