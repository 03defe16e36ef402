// The fs_* commands: each decodes the host parameters beside its own keys
// and works locally (hostId absent, null or empty; blocking calls on the
// blocking pool) or over the host's cached SFTP session.
#pragma once

namespace quorl::app {

class Dispatcher;

void register_file_commands(Dispatcher& dispatcher);

}  // namespace quorl::app
