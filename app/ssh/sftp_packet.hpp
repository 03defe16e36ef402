// SFTP version 3 wire format: packet building and bounded field reading.
// No I/O here, so the codec is tested byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::app::sftp {

// Packet types.
enum : std::uint8_t {
    kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
    kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15,
    kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
    kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105,
    kExtended = 200, kExtendedReply = 201,
};

// Status codes.
enum : std::uint32_t {
    kOk = 0, kEof = 1, kNoSuchFile = 2, kPermissionDenied = 3, kFailure = 4, kBadMessage = 5,
    kNoConnection = 6, kConnectionLost = 7, kOpUnsupported = 8,
};

// Open flags.
enum : std::uint32_t { kFxRead = 1, kFxWrite = 2, kFxAppend = 4, kFxCreat = 8, kFxTrunc = 0x10, kFxExcl = 0x20 };

// Attribute flags.
enum : std::uint32_t { kAttrSize = 1, kAttrUidGid = 2, kAttrPermissions = 4, kAttrTimes = 8, kAttrExtended = 0x80000000u };

// Every packet, request or reply, is refused beyond this length.
inline constexpr std::uint32_t kMaxPacket = 4u << 20;

struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid, gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime, mtime;
};

struct Name {
    std::string filename;
    std::string longname;
    Attrs attrs;
};

// Builds one packet: length, type, then fields; finish() fills the length.
class Writer {
public:
    explicit Writer(std::uint8_t type);
    Writer& u8(std::uint8_t v);
    Writer& u32(std::uint32_t v);
    Writer& u64(std::uint64_t v);
    Writer& str(std::string_view s);
    Writer& attrs(const Attrs& a);
    std::string finish();

private:
    std::string out_;
};

// Reads fields of one packet body; every read checks the remaining length.
class Reader {
public:
    explicit Reader(std::string_view body) : rest_(body) {}
    std::optional<std::uint8_t> u8();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    std::optional<std::string_view> str();
    std::optional<Attrs> attrs();
    // A NAME reply's body: the count, then each entry's two strings and attrs.
    std::optional<std::vector<Name>> names();
    std::size_t left() const { return rest_.size(); }

private:
    std::string_view rest_;
};

std::uint32_t be32(const char* p);

// The first reply at the front of the bytes read so far: whole, not yet
// complete, or a length that ends the session.
struct ReplyFrame {
    enum class Cut { NeedMore, Whole, TooLong, Malformed };
    Cut cut = Cut::NeedMore;
    std::uint32_t length = 0;  // the length field; set for Whole and TooLong
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string_view body;  // after the id, inside the given bytes
    std::size_t size() const { return 4 + std::size_t(length); }
};
ReplyFrame next_reply(std::string_view bytes, std::uint32_t max_packet);

// The status name ("No such file" ...); the client's error text is
// "{name}: {server message}".
std::string status_text(std::uint32_t code);

}  // namespace quorl::app::sftp
