/*
 * Registers no commands; the dispatcher passed in is left unchanged.
 */
#include "commands/session.hpp"

#include "dispatcher.hpp"

namespace quorl::app {

void register_session_commands(Dispatcher&) {}

}  // namespace quorl::app
