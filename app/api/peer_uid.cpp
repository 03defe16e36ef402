/*
 * Finds the owner of a loopback connection's other end by looking up the peer's socket, whose
 * source is the remote endpoint and whose destination is ours. tcp_peer_uid asks the kernel over
 * netlink for each address family, then falls back to searching the text of the /proc tables, and
 * the first match wins. Both ways take their address bytes from raw_address, so they agree on the
 * layout.
 */
#include "api/peer_uid.hpp"

#include <quorl/base/system.hpp>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace quorl::app::api {

namespace ip = boost::asio::ip;

namespace {

// The address as the kernel stores it (network order), in 4 words.
std::array<std::uint32_t, 4> raw_address(const ip::address& a, int family) {
    // Starts as zeros because an IPv4 address fills only the first word. For AF_INET6 an IPv4
    // address is first mapped to ::ffff:a.b.c.d and fills all four.
    std::array<std::uint32_t, 4> out{};
    if (family == AF_INET) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out.data(), b.data(), 4);
    } else {
        ip::address_v6 v6 = a.is_v4() ? ip::make_address_v6(ip::v4_mapped, a.to_v4()) : a.to_v6();
        auto b = v6.to_bytes();
        std::memcpy(out.data(), b.data(), 16);
    }
    return out;
}

std::optional<uid_t> netlink_lookup(int family, const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for the one socket described by the id below, not for a
    // listing.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // One bit per TCP state; all are set, so the state does not narrow the request.
    msg.req.idiag_states = ~0u;
    // The peer's socket: its source is the remote end, its destination us.
    msg.req.id.idiag_sport = htons(remote.port());
    msg.req.id.idiag_dport = htons(local.port());
    auto src = raw_address(remote.address(), family);
    auto dst = raw_address(local.address(), family);
    std::memcpy(msg.req.id.idiag_src, src.data(), sizeof(msg.req.id.idiag_src));
    std::memcpy(msg.req.id.idiag_dst, dst.data(), sizeof(msg.req.id.idiag_dst));
    // The no-cookie value means that the socket is identified by its addresses and ports alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    // The port id stays zero, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
        static_cast<ssize_t>(sizeof(msg))) {
        // Aligned because the buffer is read in place as nlmsghdr records.
        alignas(nlmsghdr) char buf[8192];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n > 0) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf);
            int len = static_cast<int>(n);
            for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // NLMSG_ERROR or done
                // The message must be long enough for a whole inet_diag_msg before its fields are
                // read.
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
                auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
                // The ports in the reply are in network order, hence ntohs. A message for another
                // pair is skipped and the next one is examined.
                if (ntohs(d->id.idiag_sport) == remote.port() && ntohs(d->id.idiag_dport) == local.port()) {
                    uid = d->idiag_uid;
                    break;
                }
            }
        }
    }
    ::close(fd);
    // Still empty when sending or receiving failed or nothing matched, which lets the caller try
    // the next source.
    return uid;
}

// "0100007F:1F90" as /proc/net/tcp prints an IPv4 end; tcp6 prints four words.
std::string proc_endpoint(const ip::tcp::endpoint& ep, bool v6) {
    auto words = raw_address(ep.address(), v6 ? AF_INET6 : AF_INET);
    std::string out;
    char buf[16];
    for (int i = 0; i < (v6 ? 4 : 1); ++i) {
        // Prints each word as a native integer, as the kernel does, so the digits follow the
        // machine's byte order. The letters must be upper case, since the result is compared as
        // text.
        std::snprintf(buf, sizeof(buf), "%08X", words[static_cast<std::size_t>(i)]);
        out += buf;
    }
    std::snprintf(buf, sizeof(buf), ":%04X", ep.port());
    return out + buf;
}

}  // namespace

std::optional<uid_t> peer_uid_from_proc_table(std::string_view table, const ip::tcp::endpoint& peer,
                                              const ip::tcp::endpoint& us) {
    std::istringstream in{std::string(table)};
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, rem, st, queues, timer, retr, uid;
        // The queue pair and the timer pair are each one token joined by a colon, which makes the
        // uid the eighth field. A line with fewer fields is skipped.
        if (!(f >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid)) continue;
        // An IPv4 end has 8 + 1 + 4 = 13 characters and an IPv6 end 32 + 1 + 4 = 37, so the length
        // tells the two tables apart.
        const bool v6 = local.size() > 14;
        // On loopback both ends of the connection can be in the table. Requiring the peer as the
        // local address picks its socket; with the two swapped, our own would match.
        if (local == proc_endpoint(peer, v6) && rem == proc_endpoint(us, v6)) {
            try {
                return static_cast<uid_t>(std::stoul(uid));
            } catch (...) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
    // A dual-stack client socket shows up as AF_INET6 with a mapped address.
    for (int family : {AF_INET, AF_INET6}) {
        // A failed lookup and an absent socket look the same here, and both move on to the next
        // family and then to the tables.
        if (auto uid = netlink_lookup(family, local, remote)) return uid;
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto text = quorl::read_file(table, 64u << 20);
        if (!text) continue;
        // The arguments change order here: this function takes the peer first and our end second.
        if (auto uid = peer_uid_from_proc_table(*text, remote, local)) return uid;
    }
    return std::nullopt;
}

}  // namespace quorl::app::api
