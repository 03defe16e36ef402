// The remote branch of /stream: a file on a host, read through the host's
// cached SFTP session (never opened here: no session is 503), whole or one
// range, in pipelined blocks.
#pragma once

#include "api/media_route.hpp"

#include <memory>

namespace quorl::app::files {
class SftpCache;
}

namespace quorl::app::api {

RemoteStreamer sftp_streamer(std::shared_ptr<files::SftpCache> cache);

}  // namespace quorl::app::api
