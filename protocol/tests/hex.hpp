// Test helper: "91 a4 50" <-> bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "quorl/protocol/msgpack.hpp"

namespace quorl::test {

// Two digits make one byte, and hi holds the first of the pair, with -1 meaning none is waiting.
// Separators leave hi alone, so "9 1" reads as 0x91 just as "91" does. Empty input gives an empty
// vector.
inline std::vector<std::uint8_t> hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ' || c == ',' || c == '\n') continue;
        else throw std::invalid_argument("bad hex");
        if (hi < 0) hi = v;
        else {
            // For "a4", hi is 10 and v is 4, so 10 << 4 | 4 gives 0xa4.
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    // A digit still waiting here has no partner, so the text is refused instead of losing half a
    // byte.
    if (hi >= 0) throw std::invalid_argument("odd hex");
    return out;
}

inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes lower-case pairs with a space between bytes but none at either end, a form hex() reads
// back.
inline std::string to_hex(const std::vector<std::uint8_t>& b) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s.push_back(' ');
        s.push_back(k[b[i] >> 4]);
        s.push_back(k[b[i] & 15]);
    }
    return s;
}

// The bytes of a text, for building vectors: str("Ping") == 50 69 6e 67.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Readable MessagePack for tables: hex bytes, 'text' as a string in its
// shortest form, and U for the binary id 00112233-4455-6677-8899-aabbccddeeff.
inline std::vector<std::uint8_t> mp(std::string_view s) {
    std::vector<std::uint8_t> out;
    // The writer appends to out, so encoded strings and the bytes inserted directly below end up
    // in source order.
    quorl::protocol::msgpack::Writer w(out);
    std::string pending;
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (c == '\'') {
            // There is no escape for a quote, so a text can't contain an apostrophe.
            std::size_t j = s.find('\'', i + 1);
            if (j == std::string_view::npos) throw std::invalid_argument("unterminated text");
            w.str(s.substr(i + 1, j - i - 1));
            i = j + 1;
        } else if (c == 'U') {
            // c4 10 is the MessagePack header for binary data of 16 bytes; the id follows.
            auto u = hex("c4 10 00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
            out.insert(out.end(), u.begin(), u.end());
            ++i;
        } else if (c == ' ' || c == '\n') {
            ++i;
        } else {
            // Both digits of a byte must be adjacent here: "a 1" hands "a " to hex(), which throws
            // for the odd digit.
            auto b = hex(s.substr(i, 2));
            out.insert(out.end(), b.begin(), b.end());
            i += 2;
        }
    }
    return out;
}

}  // namespace quorl::test
