// The fs_* commands: each decodes the host parameters beside its own keys
// and works locally (hostId absent, null or empty; blocking calls on the
// blocking pool) or over the host's cached SFTP session.
#pragma once

#include "service_slot.hpp"

namespace quorl::app {

class Dispatcher;
class RemoteSessionManager;

void register_file_commands(Dispatcher& dispatcher, ServiceSlotRef<RemoteSessionManager> remote_sessions);

}  // namespace quorl::app
