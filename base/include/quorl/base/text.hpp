// Text helpers every layer needs: UTF-8 checks, lossy decoding, base64, hex.
// Pure functions of their input; no allocation beyond the result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorl {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) noexcept;

// Each maximal subpart of an invalid sequence (a byte that cannot start a
// character, or the valid start of one cut short) becomes one U+FFFD, as
// Unicode recommends; valid text comes back unchanged.
std::string lossy_utf8(std::string_view s);
std::string lossy_utf8(std::span<const std::uint8_t> s);

// The character at the start of `s` by the same strict rules: its code point
// and length in bytes, or nothing when the bytes there are not one.
struct Utf8Char {
    char32_t code = 0;
    std::size_t length = 0;
};
std::optional<Utf8Char> utf8_char(std::string_view s) noexcept;
// Appends a code point's UTF-8 form (a surrogate or anything above U+10FFFF
// becomes U+FFFD).
void append_utf8(std::string& out, char32_t code);

// base64, standard alphabet, padded. Decoding refuses anything malformed
// (wrong length, foreign characters, padding in the middle).
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::string> base64_decode(std::string_view text);

// Lower-case hex, two digits per byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

}  // namespace quorl
