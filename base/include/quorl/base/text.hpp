// Text helpers every layer needs: UTF-8 checks, lossy decoding, base64, hex.
// Pure functions of their input; no allocation beyond the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorl {

// The character at the start of `s`, strictly (no overlong forms, no
// surrogates, nothing above U+10FFFF): its code point and length in bytes.
// Length 0 when `s` is empty or does not start with a valid character.
struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;
};
Utf8Char decode_utf8(std::string_view s) noexcept;

// Appends the UTF-8 form of a code point (a surrogate or anything above
// U+10FFFF becomes U+FFFD).
void append_utf8(std::string& out, char32_t code_point);

// Strict UTF-8, as decode_utf8 reads it.
bool is_utf8(std::string_view s) noexcept;

// How many bytes at the end of `s` (0 to 3) are the valid start of one
// character cut short, which more bytes could still complete.
std::size_t utf8_cut_tail(std::string_view s) noexcept;

// Each maximal subpart of an invalid sequence (a byte that cannot start a
// character, or the valid start of one cut short) becomes one U+FFFD, as
// Unicode recommends; valid text comes back unchanged.
std::string lossy_utf8(std::string_view s);
std::string lossy_utf8(std::span<const std::uint8_t> s);

// base64, standard alphabet, padded. Decoding refuses anything malformed
// (wrong length, foreign characters, padding in the middle).
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);

// The lines of a text: each ends at "\n", one trailing "\r" dropped; no
// empty last line after a final "\n". Views into `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// How decode errors name a scalar they refused, alike in every decoder:
// boolean `true`, integer `-3`.
std::string describe_bool(bool b);
std::string describe_integer(std::int64_t i);
std::string describe_integer(std::uint64_t u);

// Lower-case hex, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace quorl
