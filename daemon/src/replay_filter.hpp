// Removes terminal queries from a replayed history before it reaches the
// user's terminal.
//
// A transcript holds whatever programs wrote, queries included (cursor
// position, device attributes, colours...). Replayed into a real terminal,
// each one is answered again, and the answer arrives in the session as if
// typed. This filter drops those queries and passes every other byte through
// unchanged. It is a small streaming parser of its own (the daemon and the
// app never interpret output): state carries across feed() calls, so a
// sequence split between two replay frames is still recognised, and memory
// stays bounded whatever the input (long strings are passed through as soon
// as they are too long to be a query).
//
// Rules beside dropping queries, so what the terminal parses is never a
// query either:
// - An escape sequence broken off before its final byte (by ESC, or a byte
//   no sequence can hold) is dropped, as terminals discard it. C0 controls
//   inside one are passed on at once, as terminals execute them there.
// - A string (OSC, DCS, APC, PM, SOS) ended by an ESC that starts another
//   sequence gets an explicit string terminator.
// - ENQ (answerback request) and DECID (ESC Z) are queries too.
// - finish() passes on a sequence still open: live output continues it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorl::cli {

class ReplayFilter {
public:
    // Appends what passes of bytes to out.
    void feed(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);
    // The end of the replay: appends a sequence still open, unchanged, and
    // starts over.
    void finish(std::vector<std::uint8_t>& out);

    // Longest control sequence or string held back while it might be a
    // query; longer ones are passed through as they come.
    static constexpr std::size_t kMaxHeldSequence = 128;
    static constexpr std::size_t kMaxHeldString = 4096;

private:
    enum class State {
        Ground,
        Escape,             // after ESC
        EscapeIntermediate, // ESC, then 0x20..0x2F bytes
        Csi,                // ESC [ ...
        CsiPassthrough,     // a CSI too long to be a query, already passed on
        String,             // OSC, DCS, APC, PM or SOS body
        StringEscape,       // ESC inside a string: ST or the start of another sequence
        StringPassthrough,  // a string too long to be a query, already passed on
        StringPassthroughEscape,
    };
    enum class StringKind { Osc, Dcs, Apc, Other };

    void step(std::uint8_t byte, std::vector<std::uint8_t>& out);
    void start_escape();
    void open_string(StringKind kind);
    void abandon();                              // drops the open sequence
    void conclude(std::vector<std::uint8_t>& out);  // a complete sequence: passed on unless a query
    // Too long to be a query: passes on what is held and the rest as it comes.
    void release(State passthrough, std::vector<std::uint8_t>& out);

    State state_ = State::Ground;
    StringKind string_kind_ = StringKind::Other;
    std::vector<std::uint8_t> held_;  // the open sequence, from its ESC
};

// True when a complete sequence (from its ESC up to and including its final
// byte or string terminator, without the C0 controls a terminal executes
// inside it) asks the terminal for an answer.
bool is_terminal_query(std::span<const std::uint8_t> sequence);

}  // namespace quorl::cli
