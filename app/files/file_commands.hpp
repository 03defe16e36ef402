// The fs_* commands: each decodes the host parameters beside its own keys,
// picks the FileSystem once from them (hostId absent, null or empty: the
// local one; otherwise the host's SFTP session from the cache) and works on
// it. The two pickers ask the window layer.
#pragma once

#include "core/service_slot.hpp"

namespace quorl::app {

class Dispatcher;

namespace files {
struct FileServices;
}

// Rows reading the services from the slot per call; with the slot empty the
// local file system still answers and a remote host is refused.
void register_file_commands(Dispatcher& dispatcher, ServiceSlotRef<files::FileServices> services);

}  // namespace quorl::app
