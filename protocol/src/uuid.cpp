/*
 * Creates, reads and prints 16-byte UUIDs. Parsing takes 32 bare digits or the hyphenated form,
 * the latter also in braces or after urn:uuid:, and to_string prints the lower-case hyphenated
 * form whichever was read. Bad text or a wrong size comes back as an error result, while a failing
 * random source throws.
 */
#include "quorl/protocol/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace quorl::protocol {

namespace {

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where a character is not a hex digit or hyphen, say which and where.
Error bad_char(std::string_view whole, std::size_t at) {
    // Decode the character at `at` for the message (it may be multi-byte).
    std::size_t n = 1;
    unsigned char c = static_cast<unsigned char>(whole[at]);
    // The lead byte tells the length of a UTF-8 character; the length is then cut to what is left
    // of the text.
    if (c >= 0xf0) n = 4;
    else if (c >= 0xe0) n = 3;
    else if (c >= 0xc0) n = 2;
    n = std::min(n, whole.size() - at);
    return Error(fmt::format(
        "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
        whole.substr(at, n), at + 1));
}

}  // namespace

Uuid Uuid::random_v4() {
    Bytes b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // asks for the remainder until all 16 are filled.
        ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's random source is gone: nothing sensible to hand out.
            throw Error(fmt::format("system random source failed: {}", std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    // Sets version 4 in the high half of byte 6 and the variant bits 10 at the top of byte 8: two
    // 0xff bytes become 0x4f and 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return Uuid(b);
}

Result<Uuid> Uuid::from_slice(const std::uint8_t* data, std::size_t size) {
    if (size != 16) return Error(fmt::format("invalid length: expected 16 bytes, found {}", size));
    Bytes b;
    std::memcpy(b.data(), data, 16);
    return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view text) {
    const std::string_view whole = text;
    std::size_t offset = 0;
    // 45 is the 9-character prefix plus 36, and 38 is 36 plus two braces, so only the hyphenated
    // form can be wrapped. The offset lets errors give positions in the text as it was passed in.
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        text.remove_prefix(9);
        offset = 9;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, 36);
        offset = 1;
    }
    Bytes b{};
    if (text.size() == 32) {
        for (std::size_t k = 0; k < 32; ++k) {
            int h = hex_value(text[k]);
            if (h < 0) return bad_char(whole, offset + k);
            // Two digits meet in each byte: "ab" leaves 0x0a after the first and 0xab after the
            // second.
            b[k / 2] = static_cast<std::uint8_t>(b[k / 2] << 4 | h);
        }
        return Uuid(b);
    }
    if (text.size() != 36) {
        // Count groups the way a reader would see them, for a useful reason.
        for (std::size_t k = 0; k < text.size(); ++k)
            if (hex_value(text[k]) < 0 && text[k] != '-') return bad_char(whole, offset + k);
        // One hyphen more makes one group more. Five groups fall through, so that the loop below
        // can name the group with the wrong length.
        std::size_t groups = 1;
        for (char c : text) groups += c == '-';
        if (groups == 1)
            return Error(fmt::format("invalid length: expected length 32 for simple format, found {}", text.size()));
        if (groups != 5) return Error(fmt::format("invalid group count: expected 5, found {}", groups));
    }
    static constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    std::size_t out = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        std::size_t start = pos;
        while (pos < text.size() && text[pos] != '-') {
            int h = hex_value(text[pos]);
            if (h < 0) return bad_char(whole, offset + pos);
            ++pos;
        }
        std::size_t len = pos - start;
        // Checked before any byte of the group is stored: the lengths are even and sum to 32
        // digits, so the pairs below fit b exactly.
        if (len != kGroupLen[g])
            return Error(fmt::format("invalid group length in group {}: expected {}, found {}", g, kGroupLen[g], len));
        for (std::size_t k = start; k < pos; k += 2) {
            b[out++] = static_cast<std::uint8_t>(hex_value(text[k]) << 4 | hex_value(text[k + 1]));
        }
        if (g < 4) {
            if (pos >= text.size()) return Error(fmt::format("invalid group count: expected 5, found {}", g + 1));
            ++pos;  // hyphen
        }
    }
    // The digit loop stops only at a hyphen or the end, so anything left starts a sixth group.
    if (pos != text.size()) return Error("invalid group count: expected 5, found 6");
    return Uuid(b);
}

bool Uuid::is_nil() const noexcept {
    for (auto b : bytes_)
        if (b) return false;
    return true;
}

std::string Uuid::to_string() const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t k = 0; k < 16; ++k) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (k == 4 || k == 6 || k == 8 || k == 10) s.push_back('-');
        s.push_back(kHex[bytes_[k] >> 4]);
        s.push_back(kHex[bytes_[k] & 0xf]);
    }
    return s;
}

}  // namespace quorl::protocol
