// Basket and template commands: basket_get, basket_set_var,
// basket_remove_var, basket_set_host_var, basket_remove_host_var and
// template_list. None needs the application state. The basket file is
// <data dir>/basket.toml, the data directory read from HOME at each call.
#pragma once

namespace quorl::app {

class Dispatcher;

void register_config_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
