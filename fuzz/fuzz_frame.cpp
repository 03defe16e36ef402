// The stream side as a reader meets it: bytes cut into frames by the
// FrameReader (daemon bounds), each frame decoded and its payload handed to
// the decoder its kind calls for.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // First byte: how the stream is split into reads, and the first-frame bound.
    const std::size_t chunk = 1 + (data[0] & 0x3f);
    FrameReader reader(data[0] & 0x80 ? std::optional<std::uint32_t>(kMaxAuthFrameLength) : kMaxFrameLength);
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const std::size_t n = std::min(chunk, rest.size());
        reader.feed(rest.first(n));
        rest = rest.subspan(n);
        while (auto frame = reader.next()) {
            if (!frame->ok()) return 0;
            const Frame& f = **frame;
            auto wire = f.encode();
            auto again = Frame::decode(std::span(wire).subspan(kFrameLengthSize));
            if (!again || !(*again == f)) __builtin_trap();
            switch (f.kind) {
            case FrameKind::Request: (void)decode_request(f.payload); break;
            case FrameKind::Response: (void)decode_response(f.payload); break;
            case FrameKind::Event: (void)decode_event(f.payload); break;
            }
            reader.set_max_length(kMaxFrameLength);
        }
    }
    return 0;
}
