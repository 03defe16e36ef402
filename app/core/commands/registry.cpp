#include "commands/registry.hpp"

#include "commands/api.hpp"
#include "commands/app_store.hpp"
#include "commands/config.hpp"
#include "commands/host.hpp"
#include "commands/remote_session.hpp"
#include "commands/session.hpp"
#include "commands/window.hpp"
#include "dispatcher.hpp"
#include "file_commands.hpp"

namespace quorl::app {

void register_all_commands(Dispatcher& dispatcher) {
    // One line per command area.
    register_session_commands(dispatcher);
    register_app_store_commands(dispatcher);
    register_config_commands(dispatcher);
    register_window_commands(dispatcher);
    register_host_commands(dispatcher);
    register_remote_session_commands(dispatcher);
    register_file_commands(dispatcher);
    register_api_commands(dispatcher);
}

}  // namespace quorl::app
