// Remote session commands: remote_session_create (with its progress stages),
// remote_session_reconnect and remote_session_list over the host's cached
// connection; remote_session_attach, _write, _resize and _kill are the
// session rows over the remote backend.
#pragma once

namespace quorl::app {

class Dispatcher;

void register_remote_session_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
