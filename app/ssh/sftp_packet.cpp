/*
 * Builds SFTP packets and takes replies apart, all integers big-endian. Writer appends fields to
 * one buffer behind a reserved length, which finish() fills in last. On the way back, next_reply
 * cuts one frame off the front of the received bytes, and Reader then consumes a body field by
 * field, returning nullopt once the data runs short. Frame bodies and strings read are views, so
 * the received bytes must outlive them.
 */
#include "ssh/sftp_packet.hpp"

namespace quorl::app::sftp {

Writer::Writer(std::uint8_t type) {
    // Placeholder for the packet length, unknown until finish() overwrites these four bytes.
    out_.assign(4, '\0');
    out_.push_back(static_cast<char>(type));
}

Writer& Writer::u8(std::uint8_t v) {
    out_.push_back(static_cast<char>(v));
    return *this;
}

Writer& Writer::u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
}

Writer& Writer::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

Writer& Writer::str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    return *this;
}

Writer& Writer::attrs(const Attrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= kAttrSize;
    // Owner ids share one flag, as do the two times, so a uid without a gid is left out entirely.
    if (a.uid && a.gid) flags |= kAttrUidGid;
    if (a.permissions) flags |= kAttrPermissions;
    if (a.atime && a.mtime) flags |= kAttrTimes;
    u32(flags);
    if (a.size) u64(*a.size);
    if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
    if (a.permissions) u32(*a.permissions);
    if (flags & kAttrTimes) u32(*a.atime).u32(*a.mtime);
    return *this;
}

std::string Writer::finish() {
    // The length doesn't count its own four bytes: a type plus one u32 makes a 9-byte buffer and n
    // = 5. The buffer is then moved out, so the Writer can't be reused.
    auto n = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return std::move(out_);
}

std::uint32_t be32(const char* p) {
    // Through a signed char, a byte such as 0xff would widen to -1 and set all the higher bits.
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

ReplyFrame next_reply(std::string_view bytes, std::uint32_t max_packet) {
    ReplyFrame f;
    if (bytes.size() < 4) return f;
    f.length = be32(bytes.data());
    // Checked before waiting for the body, so an oversized length is rejected from its four bytes
    // alone.
    if (f.length > max_packet) {
        f.cut = ReplyFrame::Cut::TooLong;
        return f;
    }
    // Type and id at least.
    if (f.length < 5) {
        f.cut = ReplyFrame::Cut::Malformed;
        return f;
    }
    // Still incomplete: cut keeps its initial value, and the call can be repeated once more bytes
    // have arrived.
    if (bytes.size() < f.size()) return f;
    f.cut = ReplyFrame::Cut::Whole;
    f.type = static_cast<std::uint8_t>(bytes[4]);
    f.id = be32(bytes.data() + 5);
    // The body starts after length (4), type (1) and id (4); a length of 9 leaves 4 bytes of body.
    f.body = bytes.substr(9, f.length - 5);
    return f;
}

std::optional<std::uint8_t> Reader::u8() {
    if (rest_.empty()) return std::nullopt;
    auto v = static_cast<std::uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return v;
}

std::optional<std::uint32_t> Reader::u32() {
    if (rest_.size() < 4) return std::nullopt;
    auto v = be32(rest_.data());
    rest_.remove_prefix(4);
    return v;
}

std::optional<std::uint64_t> Reader::u64() {
    auto hi = u32();
    if (!hi) return std::nullopt;
    auto lo = u32();
    if (!lo) return std::nullopt;
    return (std::uint64_t(*hi) << 32) | *lo;
}

std::optional<std::string_view> Reader::str() {
    auto n = u32();
    if (!n || *n > rest_.size()) return std::nullopt;
    auto s = rest_.substr(0, *n);
    rest_.remove_prefix(*n);
    return s;
}

std::optional<Attrs> Reader::attrs() {
    Attrs a;
    auto flags = u32();
    if (!flags) return std::nullopt;
    if (*flags & kAttrSize) {
        // Tests whether the read succeeded, not the value, so a size of 0 is accepted.
        if (!(a.size = u64())) return std::nullopt;
    }
    if (*flags & kAttrUidGid) {
        if (!(a.uid = u32()) || !(a.gid = u32())) return std::nullopt;
    }
    if (*flags & kAttrPermissions) {
        if (!(a.permissions = u32())) return std::nullopt;
    }
    if (*flags & kAttrTimes) {
        if (!(a.atime = u32()) || !(a.mtime = u32())) return std::nullopt;
    }
    if (*flags & kAttrExtended) {
        auto count = u32();
        if (!count) return std::nullopt;
        // Extended pairs are dropped but must be consumed, or the next entry in names() would
        // start in the wrong place.
        for (std::uint32_t i = 0; i < *count; ++i)
            if (!str() || !str()) return std::nullopt;
    }
    return a;
}

std::optional<std::vector<Name>> Reader::names() {
    auto count = u32();
    if (!count) return std::nullopt;
    std::vector<Name> out;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto file = str();
        // Each read runs only if the one before succeeded, so checking the last covers all three.
        auto longname = file ? str() : std::nullopt;
        auto a = longname ? attrs() : std::nullopt;
        if (!a) return std::nullopt;
        out.push_back(Name{std::string(*file), std::string(*longname), *a});
    }
    return out;
}

std::string status_text(std::uint32_t code) {
    switch (code) {
    case kOk: return "Ok";
    case kEof: return "Eof";
    case kNoSuchFile: return "No such file";
    case kPermissionDenied: return "Permission denied";
    case kFailure: return "Failure";
    case kBadMessage: return "Bad message";
    case kNoConnection: return "No connection";
    case kConnectionLost: return "Connection lost";
    case kOpUnsupported: return "Operation unsupported";
    default: return "Unknown status " + std::to_string(code);
    }
}

}  // namespace quorl::app::sftp
