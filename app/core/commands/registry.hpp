// Registers every command area in the dispatcher's table. Each area owns one
// register_* function next to its handlers.
#pragma once

namespace quorl::app {

class Dispatcher;

void register_all_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
