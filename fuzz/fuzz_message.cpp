// Every payload decoder and text reader on arbitrary bytes. The first byte
// picks the reader. Whatever decodes must encode and decode back to itself.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quorl/protocol/protocol.hpp"

using namespace quorl::protocol;

namespace {

// Input that fails to decode ends the check quietly. What decodes is compared as a value and not
// as bytes, so an input the encoder would write differently still passes.
template <class T, class Encode, class Decode>
void round_trip(const quorl::Result<T>& r, Encode encode, Decode decode) {
    if (!r) return;
    auto bytes = encode(*r);
    // Some encoders return a Result and others the bytes themselves. The test is made at compile
    // time, so each instantiation builds just the branch that fits its encoder.
    if constexpr (requires { bytes.ok(); }) {
        if (!bytes.ok()) __builtin_trap();  // decoded paths are UTF-8, so they encode
        auto again = decode(*bytes);
        if (!again || !(*again == *r)) __builtin_trap();
    } else {
        auto again = decode(bytes);
        if (!again || !(*again == *r)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The selector byte is cut off first, so a one-byte input hands its reader an empty span.
    const std::span<const std::uint8_t> in(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    // The remainder spreads all 256 values over the eight readers: 13 gives 5, the session info
    // JSON. Only remainder 7 reaches default.
    switch (data[0] % 8) {
    case 0: round_trip(decode_request(in), encode_request, decode_request); break;
    case 1: round_trip(decode_response(in), encode_response, decode_response); break;
    case 2: round_trip(decode_event(in), encode_event, decode_event); break;
    case 3: round_trip(decode_session_info(in), encode_session_info, decode_session_info); break;
    case 4: round_trip(decode_session_kind(in), encode_session_kind, decode_session_kind); break;
    case 5: {
        auto info = session_info_from_json_text(text);
        if (info) {
            auto back = session_info_from_json_text(session_info_to_json_text(*info).value());
            if (!back || !(*back == *info)) __builtin_trap();
        }
        break;
    }
    case 6: {
        auto t = Timestamp::parse_rfc3339(text);
        if (t) {
            auto back = Timestamp::parse_rfc3339(t->to_rfc3339());
            if (!back || !(*back == *t)) __builtin_trap();
        }
        break;
    }
    default: {
        auto id = Uuid::parse(text);
        // value() throws if the printed id is refused, so a refusal stops the run just as a
        // differing id does.
        if (id && Uuid::parse(id->to_string()).value() != *id) __builtin_trap();
        break;
    }
    }
    return 0;
}
