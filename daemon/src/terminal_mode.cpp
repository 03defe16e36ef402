#include "terminal_mode.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "quorl/base/system.hpp"

namespace quorl::cli {
namespace {

// The reset, in order: cancel an unfinished sequence; save the cursor and
// leave the alternate screen (terminals restore the cursor here even when
// the main screen was showing, so it is saved first); the scroll region
// (which homes the cursor, hence the save and restore around it);
// attributes; the cursor shown; mouse reporting (X10, normal, highlight,
// button, any-event, UTF-8, SGR, urxvt); focus events; bracketed paste;
// normal cursor keys and keypad; default key modifiers.
constexpr char kReset[] =
    "\x18"
    "\x1b" "7\x1b[?1049l"
    "\x1b" "7\x1b[r\x1b" "8"
    "\x1b[0m"
    "\x1b[?25h"
    "\x1b[?9l\x1b[?1000l\x1b[?1001l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?1015l"
    "\x1b[?1004l"
    "\x1b[?2004l"
    "\x1b[?1l\x1b>"
    "\x1b[>4m";

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Shared with the signal handlers, so plain globals of lock-free types.
termios g_saved{};
bool g_reset_output = false;  // standard output is a terminal too
std::atomic<bool> g_active{false};
int g_event_pipe[2] = {-1, -1};

static_assert(std::atomic<bool>::is_always_lock_free);

// Async-signal-safe: tcsetattr and write only.
void restore_now(std::string_view note, int when) {
    if (!g_active.exchange(false)) return;
    const int saved_errno = errno;
    if (g_reset_output) {
        (void)write_all(STDOUT_FILENO, std::string_view(kReset, sizeof kReset - 1));
        if (!note.empty()) (void)write_all(STDOUT_FILENO, note);
    }
    ::tcsetattr(STDIN_FILENO, when, &g_saved);
    errno = saved_errno;
}

void post_event(char e) {
    const int saved_errno = errno;
    ssize_t ignored = ::write(g_event_pipe[1], &e, 1);  // a full pipe already holds a wake-up
    (void)ignored;
    errno = saved_errno;
}

// Async-signal-safe. TCSANOW: draining output could block on a terminal
// that reads nothing. Inside a handler the raised signal is delivered as the
// handler returns; elsewhere at once: either way the process ends by it.
void restore_and_raise(int sig) {
    restore_now({}, TCSANOW);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
}

extern "C" void on_terminating_signal(int sig) { restore_and_raise(sig); }

extern "C" void on_window_change(int) { post_event('w'); }

extern "C" void on_deferred_signal(int sig) { post_event(static_cast<char>(sig)); }

void install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
}

// Bytes as typed, no echo, no signals from keys, output passed through
// untouched.
termios raw_mode(termios t) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

}  // namespace

std::unique_ptr<TerminalMode> TerminalMode::take_over(Signals signals) {
    if (!::isatty(STDIN_FILENO) || g_active.load()) return nullptr;
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return nullptr;
    if (g_event_pipe[0] < 0 && ::pipe2(g_event_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;

    g_saved = saved;
    g_reset_output = ::isatty(STDOUT_FILENO);
    std::unique_ptr<TerminalMode> mode(new TerminalMode());
    // Handlers first: a signal right after the mode change must find them.
    g_active.store(true);
    mode->set_signals(signals);
    install(SIGWINCH, on_window_change);
    const termios raw = raw_mode(saved);
    if (::tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
        g_reset_output = false;
        mode->restore({});
        return nullptr;
    }
    return mode;
}

TerminalMode::~TerminalMode() { restore({}); }

std::optional<WindowSize> TerminalMode::size() const {
    winsize ws{};
    if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return WindowSize{ws.ws_col, ws.ws_row};
}

int TerminalMode::events_fd() const { return g_event_pipe[0]; }

std::optional<TerminalMode::Event> TerminalMode::next_event() {
    char e = 0;
    ssize_t n;
    do {
        n = ::read(g_event_pipe[0], &e, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return std::nullopt;
    if (e == 'w') return Event{};
    return Event{Event::Kind::Signal, static_cast<unsigned char>(e)};
}

void TerminalMode::set_signals(Signals signals) {
    for (int sig : kTerminatingSignals)
        install(sig, signals == Signals::Defer ? on_deferred_signal : on_terminating_signal);
}

void TerminalMode::end_by_signal(int sig) {
    restore_and_raise(sig);
    std::_Exit(128 + sig);  // not reached: the signal's default action ends the process
}

std::string TerminalMode::detached_note() { return "\r\n[detached]\r\n"; }

std::string TerminalMode::ended_note(int exit_code) {
    if (exit_code == 0) return "\r\n[session ended]\r\n";
    return "\r\n[session ended with exit code " + std::to_string(exit_code) + "]\r\n";
}

void TerminalMode::restore(std::string_view note) {
    restore_now(note, TCSADRAIN);
    for (int sig : kTerminatingSignals) ::signal(sig, SIG_DFL);
    ::signal(SIGWINCH, SIG_DFL);
}

}  // namespace quorl::cli
