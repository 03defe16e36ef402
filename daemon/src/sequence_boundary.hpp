// Where a terminal reading a session's output stands: between whole
// sequences, or inside one. The daemon's own OSC 7 reports go into the
// output only at such a boundary, so a report never lands inside the
// shell's escape sequence (which the terminal would cancel, drawing the rest
// as text) or between the bytes of one UTF-8 character.
//
// A small byte-level state machine (the VT500 parser's states, UTF-8 on
// top), run over every byte of output: it holds no bytes and stops only at
// ESC, non-ASCII bytes and string terminators. Where terminals differ it
// errs towards "inside", which only delays a report:
// - escape and control sequences end at their final byte; CAN and SUB
//   cancel them; ESC breaks one off and starts another; a non-ASCII byte
//   breaks one off and starts a character; other C0 controls inside one are
//   executed there and change nothing;
// - OSC strings end at BEL or ST (ESC \), DCS, SOS, PM and APC strings at
//   ST only; CAN and SUB cancel them; any other ESC ends them and starts a
//   sequence;
// - a character is whole after the continuation bytes its lead byte asks
//   for (up to three); a byte that is no continuation cuts it short and is
//   read afresh;
// - C1 controls count in their UTF-8 form (U+0080..U+009F, C2 80..C2 9F),
//   as terminals that decode before they parse read them: CSI, OSC, DCS,
//   SOS, PM and APC open their sequence or string. Inside a string they are
//   not taken as its end (a terminal that does so is back in ground early,
//   and the tracker catches up at the next ESC). Raw bytes 80..9F are not
//   UTF-8, so not controls either.
// Not thread-safe: one tracker per output stream, fed in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorl::daemon {

class SequenceBoundary {
public:
    // Reads the next bytes of the stream. Returns the length of the longest
    // part of them, from their start, that ends at a boundary (all of them
    // when at_boundary() holds after); 0 when none does. Where a character
    // or sequence is cut short by a byte that starts another, the place
    // before that byte does not count.
    std::size_t feed(std::span<const std::uint8_t> bytes) noexcept;
    // True when the bytes so far end between whole sequences and characters.
    bool at_boundary() const noexcept { return state_ == State::Ground; }

private:
    enum class State : std::uint8_t {
        Ground,
        Utf8,             // inside a character, owed_ continuation bytes to go
        AfterC2,          // after C2: a C1 control or a Latin-1 character follows
        Escape,           // after ESC
        EscapeIntermediate,
        Csi,
        Osc,              // OSC string: ends at BEL or ST
        String,           // DCS, SOS, PM or APC string: ends at ST
        StringEscape,     // ESC inside a string: ST, or another sequence
    };
    State state_ = State::Ground;
    std::uint8_t owed_ = 0;
};

}  // namespace quorl::daemon
