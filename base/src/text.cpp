/*
 * Decodes, checks and repairs UTF-8, and converts bytes to base64, hex and lines. decode_utf8
 * holds the strict rule that is_utf8 and utf8_cut_tail build on. lossy_utf8 returns valid text at
 * once and otherwise applies the same rule as ranges for the second byte, because it must know how
 * far a bad sequence was still valid. Overloads for the other kind of byte view forward to one
 * implementation.
 */
#include "quorl/base/text.hpp"

#include <cstring>

namespace quorl {

// For E2 82 AC the lead byte gives 2, the next makes it 0x82 and the last 0x20AC, so the result is
// U+20AC with length 3. A character cut short gives length 0 just like an invalid one;
// utf8_cut_tail tells the two apart.
Utf8Char decode_utf8(std::string_view s) noexcept {
    if (s.empty()) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char c = p[0];
    if (c < 0x80) return {c, 1};
    std::size_t len;
    char32_t cp;
    // C0 and C1 are left out because they could start only overlong forms, and F5 upwards because
    // they would pass U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) len = 2, cp = c & 0x1f;
    else if (c >= 0xe0 && c <= 0xef) len = 3, cp = c & 0x0f;
    else if (c >= 0xf0 && c <= 0xf4) len = 4, cp = c & 0x07;
    else return {};
    if (s.size() < len) return {};
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xc0) != 0x80) return {};
        cp = (cp << 6) | (p[k] & 0x3f);
    }
    // Refuses overlong forms, such as E0 80 80 for 0, and surrogates. Two-byte forms need no such
    // test, as their lead range already rules overlong ones out.
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return {};
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return {};
    return {cp, len};
}

void append_utf8(std::string& out, char32_t cp) {
    // Done first, so the branches below see only code points that have a valid encoding.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        // U+20AC splits into 2, 2 and 0x2C, giving E2 82 AC.
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

bool is_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII runs, eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // A set top bit in any of the eight bytes means one is not ASCII. memcpy above allows
            // the load from an unaligned address.
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        // Steps over the ASCII bytes in front of the one that stopped the fast loop, and over a
        // tail shorter than eight.
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const std::size_t len =
            decode_utf8(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p))).length;
        if (len == 0) return false;
        p += len;
    }
    return true;
}

std::size_t utf8_cut_tail(std::string_view s) noexcept {
    // The lead byte is one of the last three; the character is cut short
    // when some continuation would make it whole. Every lead byte takes a
    // second byte of 0x80 or of 0xBF, and any later byte.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        const auto c = static_cast<unsigned char>(s[s.size() - n]);
        if ((c & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        if (c < 0xc0) return 0;
        char whole[4];
        // Both fills are tried because E0 and F0 refuse 0x80 as second byte, while ED and F4
        // refuse 0xBF. For a tail of E2 82, the filled E2 82 80 80 decodes with length 3, more
        // than the 2 bytes present, so 2 is returned. A complete C3 A9 decodes with length 2 and
        // gives 0.
        for (const char fill : {'\x80', '\xBF'}) {
            std::memcpy(whole, s.data() + s.size() - n, n);
            std::memset(whole + n, fill, sizeof whole - n);
            const std::size_t len = decode_utf8(std::string_view(whole, sizeof whole)).length;
            if (len > n) return n;
        }
        return 0;
    }
    return 0;
}

std::string lossy_utf8(std::string_view s) {
    if (is_utf8(s)) return std::string(s);
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    std::string out;
    // Only a starting size: a replacement takes three bytes, so the result may grow past it.
    out.reserve(n + 8);
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t len = 0;
        // Narrowed for four lead bytes: E0 and F0 to shut out overlong forms, ED surrogates, and
        // F4 anything above U+10FFFF.
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        // A stray continuation byte or an impossible lead byte is replaced on its own.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // The bytes that continue this character validly.
        std::size_t good = 1;
        // E2 82 41 stops with good at 2, giving one U+FFFD and then A. ED A0 80 stops at 1, and
        // the two bytes left over are replaced one by one, three in all. Running out of input ends
        // the loop the same way.
        while (good < len && i + good < n) {
            const std::uint8_t c = p[i + good];
            if (good == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
            ++good;
        }
        if (good == len) out.append(s.substr(i, len));
        else out += kReplacement;  // one for the whole maximal subpart
        // good is at least 1, so the loop moves on; the byte that broke the sequence is looked at
        // afresh.
        i += good;
    }
    return out;
}

std::string lossy_utf8(std::span<const std::uint8_t> s) {
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet. The padding character gives -1 too, so base64_decode must handle it
// before calling.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around on short input. "Man" is
    // 0x4D616E, which splits into 19, 22, 5 and 46: TWFu.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left: "M" gives 19 and 16, so TQ==. With two left, three characters and one = are
    // written.
    if (i + 1 == bytes.size()) {
        std::uint32_t v = std::uint8_t(bytes[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding is accepted only in the last two places of the last group. Its value of 0
            // keeps the word below well defined.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            // Nothing but more padding may follow a =, so TQ=A is refused.
            if (pad > 0) return std::nullopt;
            v[k] = base64_value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // TQ== gives 0x4D0000 with pad 2, so only the first byte, M, is written.
        std::uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += char(w >> 16);
        if (pad < 2) out += char((w >> 8) & 0xFF);
        if (pad < 1) out += char(w & 0xFF);
    }
    return out;
}

// "a\r\n\nb" gives "a", an empty line and "b"; empty text gives no lines. The views are valid only
// as long as the text they point into.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // The last line had no newline; substr has already taken the whole rest.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
std::string describe_integer(std::int64_t i) { return "integer `" + std::to_string(i) + "`"; }
std::string describe_integer(std::uint64_t u) { return "integer `" + std::to_string(u) + "`"; }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        // High digit first, so 0x0A becomes 0a.
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace quorl
