// Byte vectors travel as arrays of integers: 00-7f as themselves, 80-ff as
// cc XX. Reading them one element at a time makes every step wait for the
// previous one, so 64 wire bytes are classified at once instead: a byte is a
// value when it follows a cc marker, and inside a run of cc bytes markers and
// values alternate (the escaped-character trick of fast JSON parsers).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorl::protocol::detail {

struct ByteBlock {
    std::uint64_t markers;  // cc bytes that start an element
    std::uint64_t values;   // bytes that follow a marker
    bool pending;           // the last byte is a marker: its value is p[64]
};

// Classifies p[0..64) assuming an element starts at p[0]. False when a byte is
// none of fixint, marker or value (another integer form, a string...).
inline bool classify_block(const std::uint8_t* p, ByteBlock& out) noexcept {
    std::uint64_t cc = 0, high = 0;
#if defined(__SSE2__)
    const __m128i k = _mm_set1_epi8(static_cast<char>(0xcc));
    for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        cc |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, k)))) << (16 * i);
        high |= static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(v))) << (16 * i);
    }
#else
    for (int i = 0; i < 64; ++i) {
        cc |= static_cast<std::uint64_t>(p[i] == 0xcc) << i;
        high |= static_cast<std::uint64_t>(p[i] >> 7) << i;
    }
#endif
    constexpr std::uint64_t even = 0x5555555555555555ull;
    const std::uint64_t follows = cc << 1;
    const std::uint64_t odd_starts = cc & ~even & ~follows;
    std::uint64_t even_runs;
    out.pending = __builtin_add_overflow(odd_starts, cc, &even_runs);
    out.values = (even ^ (even_runs << 1)) & follows;
    out.markers = cc & ~out.values;
    // Every byte with the high bit set must be a marker or a value.
    return (high & ~out.values & ~out.markers) == 0;
}

// Elements that start in the block.
inline int block_elements(const ByteBlock& b) noexcept { return 64 - std::popcount(b.values); }

// Decodes elements of the two plain forms (fixint, cc XX) from p into
// [w, w_end), a block of 64 wire bytes at a time where it can; stops at the
// first element of another form or one that passes end. Returns where it
// stopped writing; p is advanced past what was decoded.
inline std::uint8_t* decode_plain_bytes(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t* w,
                                        std::uint8_t* const w_end) noexcept {
    const std::uint8_t* scalar_until = p;
    while (w < w_end) {
        ByteBlock b;
        if (p >= scalar_until && end - p >= 65) {
            if (classify_block(p, b) && block_elements(b) <= w_end - w) {
                if (b.markers == 0) {  // 64 fixints: the bytes themselves
                    std::memcpy(w, p, 64);
                    w += 64;
                    p += 64;
                    continue;
                }
                // Keep every byte but the markers, branch-free.
                for (int i = 0; i < 64; ++i) {
                    *w = p[i];
                    w += ((b.markers >> i) & 1) ^ 1;
                }
                if (b.pending) *w++ = p[64];
                p += b.pending ? 65 : 64;
                continue;
            }
            scalar_until = p + 64;
        }
        if (p >= end) break;
        const std::uint8_t m = p[0];
        if (m < 0x80) {
            *w++ = m;
            ++p;
        } else if (m == 0xcc && end - p >= 2) {
            *w++ = p[1];
            p += 2;
        } else {
            break;
        }
    }
    return w;
}

}  // namespace quorl::protocol::detail
