// Host commands: host_test (a fresh connection outside the cache) and
// remote_host_metrics (one sample over the host's cached connection).
#pragma once

namespace quorl::app {

class Dispatcher;

void register_host_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
