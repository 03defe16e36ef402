// Byte classes of the terminal's escape sequences (ECMA-48 and the VT500
// parser), shared by the command line's replay filter and the daemon's
// sequence-boundary tracker, so both read a sequence's end the same way.
#pragma once

#include <cstdint>

namespace quorl::escape {

inline constexpr std::uint8_t BEL = 0x07;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t SUB = 0x1a;
inline constexpr std::uint8_t ESC = 0x1b;
inline constexpr std::uint8_t DEL = 0x7f;

constexpr bool is_c0(std::uint8_t b) { return b < 0x20; }
constexpr bool is_intermediate(std::uint8_t b) { return b >= 0x20 && b <= 0x2f; }
constexpr bool is_csi_final(std::uint8_t b) { return b >= 0x40 && b <= 0x7e; }
constexpr bool is_escape_final(std::uint8_t b) { return b >= 0x30 && b <= 0x7e; }
// CAN and SUB cancel any sequence or string, wherever they come.
constexpr bool is_cancel(std::uint8_t b) { return b == CAN || b == SUB; }

}  // namespace quorl::escape
