// Local session commands: session_create, session_list, session_attach,
// session_write, session_resize, session_rename, session_kill and
// session_kill_all_local, all through the one daemon connection.
#pragma once

namespace quorl::app {

class Dispatcher;

void register_session_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
