// The SFTP reply reader over the bytes a server sends: the stream is cut into
// replies as the session's reader cuts it, and each body is read as the
// client reads a reply of its type. A cut body lies inside the stream, and
// what is read back is written again by the packet writer and read equal.
#include "sftp_packet.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorl::app::sftp;

namespace {

bool same(const Attrs& a, const Attrs& b) {
    return a.size == b.size && a.uid == b.uid && a.gid == b.gid && a.permissions == b.permissions &&
           a.atime == b.atime && a.mtime == b.mtime;
}

// Reads back what a writer made of `fields`: a packet of type 0 and no id.
std::string_view fields_of(const std::string& packet) { return std::string_view(packet).substr(5); }

void read_body(std::uint8_t type, std::string_view body) {
    switch (type) {
    case kStatus: {
        Reader rd(body);
        if (rd.u32()) {
            (void)rd.str();
            (void)rd.str();
        }
        break;
    }
    case kHandle:
    case kData: {
        Reader rd(body);
        auto s = rd.str();
        if (s && (s->data() < body.data() || s->data() + s->size() > body.data() + body.size())) __builtin_trap();
        break;
    }
    case kAttrs: {
        Reader rd(body);
        auto a = rd.attrs();
        if (!a) break;
        std::string packet = Writer(0).attrs(*a).finish();
        Reader again(fields_of(packet));
        auto b = again.attrs();
        if (!b || !same(*a, *b) || again.left() != 0) __builtin_trap();
        break;
    }
    case kName: {
        Reader rd(body);
        auto names = rd.names();
        if (!names) break;
        Writer w(0);
        w.u32(static_cast<std::uint32_t>(names->size()));
        for (const auto& n : *names) w.str(n.filename).str(n.longname).attrs(n.attrs);
        std::string packet = w.finish();
        Reader again(fields_of(packet));
        auto back = again.names();
        if (!back || back->size() != names->size() || again.left() != 0) __builtin_trap();
        for (std::size_t i = 0; i < names->size(); ++i) {
            const auto &x = (*names)[i], &y = (*back)[i];
            if (x.filename != y.filename || x.longname != y.longname || !same(x.attrs, y.attrs)) __builtin_trap();
        }
        break;
    }
    case kExtendedReply:
    case kVersion: {
        // Pairs of strings until the body ends, as the version reply's extensions.
        Reader rd(body);
        (void)rd.u32();
        while (rd.left() > 0 && rd.str() && rd.str()) {
        }
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view stream(reinterpret_cast<const char*>(data), size);
    // A small limit too, so the refusal of long packets is reached.
    const std::uint32_t limit = size > 0 && data[0] == 0xff ? 64 : kMaxPacket;
    std::size_t at = 0;
    for (;;) {
        const std::string_view rest = stream.substr(at);
        auto f = next_reply(rest, limit);
        if (f.cut == ReplyFrame::Cut::NeedMore) {
            if (rest.size() >= 4 && rest.size() >= f.size() && f.length >= 5) __builtin_trap();
            break;
        }
        if (f.cut == ReplyFrame::Cut::TooLong) {
            if (f.length <= limit) __builtin_trap();
            break;
        }
        if (f.cut == ReplyFrame::Cut::Malformed) {
            if (f.length >= 5) __builtin_trap();
            break;
        }
        if (f.length > limit || f.size() > rest.size() || f.body.size() != f.length - 5 ||
            f.body.data() != rest.data() + 9 || static_cast<std::uint8_t>(rest[4]) != f.type)
            __builtin_trap();
        read_body(f.type, f.body);
        at += f.size();
    }
    return 0;
}
