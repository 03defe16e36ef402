/*
 * Wraps encoded messages in length-prefixed frames and cuts a byte stream back into frames. On the
 * wire a frame is a 4-byte big-endian length, a kind byte, a 4-byte big-endian id and the payload.
 * A receiver passes arriving bytes to feed() and then calls next() until it yields nothing, as one
 * feed may complete several frames. The first bad frame ends the reader for good: its error is
 * kept and returned by each later call.
 */
#include "quorl/protocol/frame.hpp"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace quorl::protocol {

namespace {

QuorlResult<Frame> build(FrameKind kind, std::uint32_t id, Result<std::vector<std::uint8_t>> payload) {
    if (!payload) return QuorlError::internal("serialize error: " + payload.error().message());
    return Frame{kind, id, std::move(payload).value()};
}

}  // namespace

QuorlResult<Frame> Frame::request(std::uint32_t id, const Request& request) {
    return build(FrameKind::Request, id, encode_request(request));
}

QuorlResult<Frame> Frame::response(std::uint32_t id, const Response& response) {
    return build(FrameKind::Response, id, encode_response(response));
}

// Events answer no request, so their id is 0, and encode_event has no failure to report.
QuorlResult<Frame> Frame::event(const Event& event) { return Frame{FrameKind::Event, 0, encode_event(event)}; }

std::vector<std::uint8_t> Frame::encode() const {
    // No protocol bound here: the receiving reader refuses what is too long.
    // A length that does not fit the field at all would corrupt the stream.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max() - 5)
        throw std::length_error("frame payload does not fit a 32-bit length");
    // The length counts the kind byte and the id but not itself: a 3-byte payload gives length 8
    // and 12 bytes in total.
    const auto length = static_cast<std::uint32_t>(payload.size() + 5);
    std::vector<std::uint8_t> out(payload.size() + kFrameHeaderSize);
    out[0] = static_cast<std::uint8_t>(length >> 24);
    out[1] = static_cast<std::uint8_t>(length >> 16);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    out[4] = static_cast<std::uint8_t>(kind);
    out[5] = static_cast<std::uint8_t>(id >> 24);
    out[6] = static_cast<std::uint8_t>(id >> 16);
    out[7] = static_cast<std::uint8_t>(id >> 8);
    out[8] = static_cast<std::uint8_t>(id);
    std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderSize);
    return out;
}

// Takes the body after the length field, so the kind is at index 0, and copies the payload out of
// it.
QuorlResult<Frame> Frame::decode(std::span<const std::uint8_t> body) {
    if (body.size() < 5) return QuorlError::internal("frame too short");
    const std::uint8_t kind = body[0];
    if (kind < 1 || kind > 3) return QuorlError::internal(fmt::format("invalid frame type: {}", kind));
    // Widened before the shift, because a plain byte would be promoted to int, where 0x80 << 24
    // does not fit.
    const std::uint32_t id = std::uint32_t{body[1]} << 24 | std::uint32_t{body[2]} << 16 |
                             std::uint32_t{body[3]} << 8 | std::uint32_t{body[4]};
    return Frame{static_cast<FrameKind>(kind), id, std::vector<std::uint8_t>(body.begin() + 5, body.end())};
}

std::uint32_t read_frame_length(std::span<const std::uint8_t, kFrameLengthSize> h) noexcept {
    return std::uint32_t{h[0]} << 24 | std::uint32_t{h[1]} << 16 | std::uint32_t{h[2]} << 8 | std::uint32_t{h[3]};
}

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    if (failed_) return;
    // Drop what was consumed before growing, so the buffer stays one frame big.
    if (pos_ > 0 && pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        // Erasing moves the unread tail, so it waits until that is shorter than the part dropped:
        // with 70000 of 100000 bytes consumed, 30000 move.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<QuorlResult<Frame>> FrameReader::next() {
    if (failed_) return QuorlResult<Frame>(*failed_);
    if (buffered() < kFrameLengthSize) return std::nullopt;
    const std::uint32_t length = read_frame_length(std::span<const std::uint8_t, 4>(buf_.data() + pos_, 4));
    if (max_length_ && !frame_length_ok(length, *max_length_)) {
        failed_ = QuorlError::internal(fmt::format("frame length {} out of bounds", length));
        return QuorlResult<Frame>(*failed_);
    }
    // Cannot wrap, as the length field is known to be there. Nothing is consumed, so a later call
    // reads the same length again.
    if (buffered() - kFrameLengthSize < length) return std::nullopt;
    auto frame = Frame::decode(std::span<const std::uint8_t>(buf_.data() + pos_ + kFrameLengthSize, length));
    pos_ += kFrameLengthSize + length;
    if (!frame) failed_ = frame.error();
    return frame;
}

}  // namespace quorl::protocol
