#include "sequence_boundary.hpp"

#include <cstring>

#include "escape_bytes.hpp"

namespace quorl::daemon {
namespace {

using namespace quorl::escape;

// The first byte at or after p that can change the state in ground: ESC or
// a non-ASCII byte. Eight bytes a step: this runs over all output.
const std::uint8_t* skip_plain(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    constexpr std::uint64_t escs = ones * ESC;
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ escs;  // a zero byte where w holds ESC
        if (((x - ones) & ~x & highs) | (w & highs)) break;
        p += 8;
    }
    while (p < end && *p < 0x80 && *p != ESC) ++p;
    return p;
}

// Takes up to `owed` continuation bytes of a character. Whole when owed is
// left 0; cut short when it stops before the end (that byte is read afresh).
const std::uint8_t* take_continuations(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t& owed) noexcept {
    while (owed && p < end && (*p & 0xc0) == 0x80) {
        ++p;
        --owed;
    }
    return p;
}

}  // namespace

std::size_t SequenceBoundary::feed(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* const begin = bytes.data();
    const std::uint8_t* p = begin;
    const std::uint8_t* const end = p + bytes.size();
    const std::uint8_t* last = begin;  // the last boundary seen
    bool reread = false;               // back in ground by a byte not yet read
    State s = state_;
    std::uint8_t owed = owed_;
    while (p < end) {
        switch (s) {
        case State::Ground: {
            const std::uint8_t* const from = p;
            p = skip_plain(p, end);
            if (p != from || !reread) last = p;
            reread = false;
            if (p == end) break;
            const std::uint8_t b = *p++;
            if (b == ESC) {
                s = State::Escape;
            } else if (b == 0xc2) {
                s = State::AfterC2;
            } else if (b >= 0xc0) {
                // By the lead byte's form alone (F5..F7 and overlong leads
                // included): a decoder may give up sooner, never later.
                owed = b < 0xe0 ? 1 : b < 0xf0 ? 2 : b < 0xf8 ? 3 : 0;
                p = take_continuations(p, end, owed);
                if (owed && p == end) s = State::Utf8;
                reread = owed && p < end;
            }
            // A lone continuation byte or F8..FF: one replacement character.
            break;
        }
        case State::Utf8:
            p = take_continuations(p, end, owed);
            if (owed == 0 || p < end) s = State::Ground;
            reread = owed != 0;
            break;
        case State::AfterC2: {
            const std::uint8_t b = *p;
            s = State::Ground;
            reread = (b & 0xc0) != 0x80;
            if (reread) break;
            ++p;
            switch (b) {
            case 0x9b: s = State::Csi; break;
            case 0x9d: s = State::Osc; break;
            case 0x90: case 0x98: case 0x9e: case 0x9f: s = State::String; break;
            default: break;  // another C1 control, or a character
            }
            break;
        }
        case State::Escape:
        case State::EscapeIntermediate:
        case State::Csi: {
            const std::uint8_t b = *p;
            if (b >= 0x80) {
                s = State::Ground;  // broken off; the byte starts a character
                reread = true;
                break;
            }
            ++p;
            if (b == ESC) {
                s = State::Escape;
            } else if (is_cancel(b)) {
                s = State::Ground;
            } else if (is_c0(b) || b == DEL) {
                // executed (or ignored) where it stands
            } else if (s == State::Csi) {
                if (is_csi_final(b)) s = State::Ground;
                else while (p < end && *p >= 0x20 && *p <= 0x3f) ++p;  // parameters, intermediates
            } else if (s == State::EscapeIntermediate) {
                if (is_escape_final(b)) s = State::Ground;
            } else if (b == '[') {
                s = State::Csi;
            } else if (b == ']') {
                s = State::Osc;
            } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
                s = State::String;
            } else {
                s = is_intermediate(b) ? State::EscapeIntermediate : State::Ground;
            }
            break;
        }
        case State::Osc:
        case State::String: {
            while (p < end && *p >= 0x20) ++p;  // every terminator is a C0 control
            if (p == end) break;
            const std::uint8_t b = *p++;
            if (b == ESC) s = State::StringEscape;
            else if (is_cancel(b) || (b == BEL && s == State::Osc)) s = State::Ground;
            break;
        }
        case State::StringEscape:
            if (*p == '\\') {
                ++p;
                s = State::Ground;
            } else {
                s = State::Escape;  // the ESC starts another sequence: the byte is read there
            }
            break;
        }
    }
    state_ = s;
    owed_ = owed;
    if (s == State::Ground) last = end;
    return static_cast<std::size_t>(last - begin);
}

}  // namespace quorl::daemon
