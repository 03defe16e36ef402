// The user's terminal during an interactive `session attach`.
//
// When standard input is a terminal, the attach owns it: raw mode (keys reach
// the session one by one, no local echo, Ctrl-C goes to the session's
// program), the window size follows the terminal, and Ctrl-\ detaches. Every
// way out puts the terminal back as it was and resets modes the session may
// have left on (alternate screen, hidden cursor, scroll region, attributes,
// mouse reporting, bracketed paste...). SIGINT, SIGTERM, SIGHUP and SIGQUIT
// restore the terminal from the signal handler and then end the process with
// the signal, so a blocked write cannot hold the restore back; where the
// daemon writes to the terminal itself, they come as events instead, so the
// daemon lets go of it first.
//
// When standard input is not a terminal nothing here is used: the remote
// relay pipes bytes through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorl/protocol/message.hpp"

namespace quorl::cli {

using protocol::kDetachKey;

struct WindowSize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

class TerminalMode {
public:
    struct Event {
        enum class Kind { Resized, Signal } kind = Kind::Resized;
        int signal = 0;  // a terminating signal, when deferred
    };
    enum class Signals {
        Restore,  // restored in the handler, then the process ends by the signal
        Defer,    // passed on as events: the daemon writes to the terminal, and
                  // must let go of it before the restore
    };

    // Takes the terminal on standard input into raw mode and installs the
    // signal handlers; null (and nothing changed) when standard input is not
    // a terminal. One at a time per process.
    static std::unique_ptr<TerminalMode> take_over(Signals signals = Signals::Restore);

    // Switches how the terminating signals are handled.
    void set_signals(Signals signals);

    // Restores (without a note) and ends the process by sig.
    [[noreturn]] void end_by_signal(int sig);

    TerminalMode(const TerminalMode&) = delete;
    TerminalMode& operator=(const TerminalMode&) = delete;
    ~TerminalMode();

    // The terminal's size, when it knows one.
    std::optional<WindowSize> size() const;

    // Readable when events are waiting (poll it beside the socket).
    int events_fd() const;
    // The next waiting event, or nullopt when none is waiting.
    std::optional<Event> next_event();

    // Restores the saved mode and writes the reset sequence, then the note
    // (a line saying why the attach ends). Runs once; later calls do nothing.
    void restore(std::string_view note);
    static std::string detached_note();
    static std::string ended_note(int exit_code);

private:
    TerminalMode() = default;
};

}  // namespace quorl::cli
