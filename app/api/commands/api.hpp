// The commands of the localhost API: media_proxy_url, orchestrator_setup,
// orchestrator_info and orchestrator_update_status.
#pragma once

namespace quorl::app {
class Dispatcher;
void register_api_commands(Dispatcher& dispatcher);
}  // namespace quorl::app
