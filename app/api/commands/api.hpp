// The commands of the localhost API: media_proxy_url, orchestrator_setup,
// orchestrator_info and orchestrator_update_status.
#pragma once

#include "core/service_slot.hpp"

#include <cstdint>
#include <filesystem>

namespace quorl::app {
class Dispatcher;
class OrchestratorState;

// What the API rows need of start-up: the localhost server's port (0 when it
// did not start) and the data directory its port file is in.
struct ApiServices {
    std::uint16_t server_port = 0;
    std::filesystem::path data_dir;
};

void register_api_commands(Dispatcher& dispatcher, ServiceSlotRef<ApiServices> api,
                           ServiceSlotRef<OrchestratorState> orchestrator);
}  // namespace quorl::app
