// Host commands: host_test (a fresh connection outside the cache) and
// remote_host_metrics (one sample over the host's cached connection).
#pragma once

#include "core/service_slot.hpp"

namespace quorl::app {

class Dispatcher;
class ConnectionCache;

// host_test needs no service (before start-up it uses the default limits);
// remote_host_metrics uses the host's cached connection.
void register_host_commands(Dispatcher& dispatcher, ServiceSlotRef<ConnectionCache> connections);

}  // namespace quorl::app
