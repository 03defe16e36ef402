// Frames of the daemon socket:
//   u32 BE length L (= payload + 5) | kind (1 request, 2 response, 3 event) |
//   u32 BE id | MessagePack payload.
// The codec never touches a socket: readers cut frames from the stream and
// apply the length bounds that suit them, then hand the L bytes to decode().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quorl/protocol/error.hpp"
#include "quorl/protocol/event.hpp"
#include "quorl/protocol/message.hpp"

namespace quorl::protocol {

enum class FrameKind : std::uint8_t { Request = 1, Response = 2, Event = 3 };

inline constexpr std::size_t kFrameLengthSize = 4;  // the length field itself
inline constexpr std::size_t kFrameHeaderSize = 9;  // length, kind and id
inline constexpr std::uint32_t kMinFrameLength = 5;
inline constexpr std::uint32_t kMaxFrameLength = 16'777'216;
inline constexpr std::uint32_t kMaxAuthFrameLength = 1024;  // a connection's first frame

struct Frame {
    FrameKind kind = FrameKind::Request;
    std::uint32_t id = 0;
    std::vector<std::uint8_t> payload;

    // Fail only as "serialize error: path contains invalid UTF-8 characters".
    static QuorlResult<Frame> request(std::uint32_t id, const Request& request);
    static QuorlResult<Frame> response(std::uint32_t id, const Response& response);
    static QuorlResult<Frame> event(const Event& event);  // id is always 0

    // The complete wire form, length field included; one allocation. Frames
    // above kMaxFrameLength are written (the reader refuses them); only a
    // payload past 4 GiB, which no length field can describe, throws
    // std::length_error.
    std::vector<std::uint8_t> encode() const;

    // body: the L bytes after the length field. Fails with "frame too short"
    // or "invalid frame type: N"; the payload is not inspected.
    static QuorlResult<Frame> decode(std::span<const std::uint8_t> body);

    friend bool operator==(const Frame&, const Frame&) = default;
};

// L from the first four bytes of a frame.
std::uint32_t read_frame_length(std::span<const std::uint8_t, kFrameLengthSize> header) noexcept;
inline bool frame_length_ok(std::uint32_t length, std::uint32_t max_length = kMaxFrameLength) noexcept {
    return length >= kMinFrameLength && length <= max_length;
}

// Cuts frames out of a byte stream fed in arbitrary pieces. A length outside
// [5, max_length] is an error (and so is every later call: the stream is lost).
class FrameReader {
public:
    explicit FrameReader(std::optional<std::uint32_t> max_length = kMaxFrameLength) : max_length_(max_length) {}

    void feed(std::span<const std::uint8_t> bytes);
    // nullopt: no complete frame yet. Otherwise the next frame, or an
    // Internal error ("frame length N out of bounds", "frame too short",
    // "invalid frame type: N").
    std::optional<QuorlResult<Frame>> next();

    void set_max_length(std::optional<std::uint32_t> max_length) noexcept { max_length_ = max_length; }
    std::size_t buffered() const noexcept { return buf_.size() - pos_; }

private:
    std::optional<std::uint32_t> max_length_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::optional<QuorlError> failed_;
};

}  // namespace quorl::protocol
