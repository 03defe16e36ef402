// Who is on the other end of a loopback TCP connection: the uid that owns
// the peer's socket, asked of the kernel (NETLINK_SOCK_DIAG), or read from
// /proc/net/tcp when netlink is unavailable. Blocking only for the kernel's
// immediate answer.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>
#include <sys/types.h>

namespace quorl::app::api {

// local: our end of the accepted connection; remote: the peer's end. None
// when no socket with that pair of endpoints is found.
std::optional<uid_t> tcp_peer_uid(const boost::asio::ip::tcp::endpoint& local,
                                  const boost::asio::ip::tcp::endpoint& remote);

// The uid of the socket whose local address is `peer` and remote address is
// `us`, from the text of /proc/net/tcp (or tcp6); pure, for tests.
std::optional<uid_t> peer_uid_from_proc_table(std::string_view table, const boost::asio::ip::tcp::endpoint& peer,
                                              const boost::asio::ip::tcp::endpoint& us);

}  // namespace quorl::app::api
