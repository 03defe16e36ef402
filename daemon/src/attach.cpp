// `session attach`: replay the history, then copy standard input into the
// session and its output to standard output until the session ends, the
// daemon closes the stream or standard output goes away.
//
// Where standard input and output are one terminal, the daemon takes the
// terminal itself (run_terminal_attach) and this process is off the
// keystroke path; the relay below serves pipes, files and daemons that
// cannot take a terminal.
//
// One thread and one poll over the socket, standard input, standard output
// and the terminal's events: a key goes out and its echo comes back on the
// same thread, with no hand-off between threads on the way. Input never
// waits for the reply to the input before it, and the socket is written
// without blocking, so output keeps being read while the daemon is slow to
// take input. A file or pipe works on standard input as well as a terminal.
// Nothing but session bytes is ever written to standard output here, unless
// standard input is a terminal: then the attach is interactive
// (terminal_mode.hpp) and the replayed history passes through the replay
// filter (replay_filter.hpp).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client.hpp"
#include "quorl/protocol/event.hpp"
#include "replay_filter.hpp"
#include "terminal_mode.hpp"

namespace quorl::cli {

using protocol::Event;
using protocol::Frame;
using protocol::FrameKind;
using protocol::Request;
using protocol::Response;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kInputChunk = 8192;
// Standard input is not read while this much is still waiting for the
// socket: a fast file or pipe cannot grow the queue without bound.
constexpr std::size_t kMaxQueuedInput = 256 * 1024;
// Frame ids of what the attach sends; the daemon answers with the same id,
// so replies to input are told apart from replies to window sizes.
constexpr std::uint32_t kInputFrameId = 0;
constexpr std::uint32_t kResizeFrameId = 2;
// After piped input ends, the session's answer to it is still shown: the
// attach waits until the daemon has taken every input frame and the output
// has been quiet for a moment, but never longer than the cap.
constexpr auto kQuietAfterInput = std::chrono::milliseconds(200);
constexpr auto kLingerCap = std::chrono::seconds(2);

struct StreamEnd {
    int code = 0;
    bool detached = false;
    bool session_ended = false;
};

class Stream {
public:
    Stream(DaemonConnection& conn, const protocol::Uuid& id, TerminalMode* terminal)
        : conn_(conn), id_(id), terminal_(terminal), input_(kInputChunk) {}

    // Window size first, when interactive: before any key.
    void send_window_size() {
        if (auto size = terminal_->size())
            queue(kResizeFrameId, Request(Request::SessionResize{id_, size->cols, size->rows}));
    }

    Result<StreamEnd> run() {
        for (;;) {
            while (auto next = conn_.next_buffered()) {
                if (!*next) return next->error().to_error();
                if (auto end = on_frame(**next)) return *end;
            }
            if (detaching_ && queued_.empty()) return StreamEnd{0, true};
            maybe_end_input();

            // Standard output is watched for errors only: a pipe's reader
            // leaving shows as POLLERR even while the session is quiet.
            pollfd fds[4] = {{conn_.fd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
            if (!queued_.empty()) fds[0].events |= POLLOUT;
            if (terminal_) fds[2].fd = terminal_->events_fd();
            if (reading_input_ && queued_.size() < kMaxQueuedInput) fds[3].fd = STDIN_FILENO;
            int rc = ::poll(fds, 4, linger_timeout_ms());
            if (rc < 0) {
                if (errno == EINTR) continue;
                return StreamEnd{};
            }
            if (fds[1].revents & (POLLERR | POLLHUP)) return StreamEnd{};
            if (fds[2].revents != 0) {
                while (auto e = terminal_->next_event()) {
                    // One deferred before the daemon refused the terminal.
                    if (e->kind == TerminalMode::Event::Kind::Signal) terminal_->end_by_signal(e->signal);
                    send_window_size();
                }
            }
            if (fds[3].revents != 0) read_input();
            if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) flush();
            if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
                auto n = conn_.fill();
                if (!n || *n == 0) return StreamEnd{};  // the daemon closed the stream, or it failed
            }
        }
    }

private:
    // Encodes a request behind whatever the socket has not taken yet, and
    // hands as much as it takes now.
    void queue(std::uint32_t frame_id, const Request& request) {
        if (!write_open_) return;
        auto frame = Frame::request(frame_id, request);
        if (!frame) return;
        const std::vector<std::uint8_t> bytes = frame->encode();
        queued_.insert(queued_.end(), bytes.begin(), bytes.end());
        flush();
    }

    void flush() {
        while (write_open_ && !queued_.empty()) {
            auto n = conn_.send_some(queued_);
            if (!n) {
                // The daemon is gone: what it sends before closing is still shown.
                write_open_ = false;
                reading_input_ = false;
                queued_.clear();
                conn_.shutdown_write();
                return;
            }
            if (*n == 0) return;  // full: poll says when it takes more
            queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }

    // One read, one SessionWrite frame, nothing coalesced. From a terminal,
    // the detach key ends the input: what came before the key is still
    // sent, the rest is not.
    void read_input() {
        ssize_t n = ::read(STDIN_FILENO, input_.data(), input_.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            reading_input_ = false;
            return;
        }
        auto end = input_.begin() + n;
        auto key = terminal_ ? std::find(input_.begin(), end, kDetachKey) : end;
        if (key != input_.begin()) {
            queue(kInputFrameId, Request(Request::SessionWrite{id_, std::vector<std::uint8_t>(input_.begin(), key)}));
            ++sent_;
        }
        if (key != end) {
            reading_input_ = false;
            detaching_ = true;
        }
    }

    // Once input has ended and all of it is on its way: the daemon answers
    // the end of our stream by closing the connection, which ends the loop
    // with status 0.
    void maybe_end_input() {
        if (reading_input_ || detaching_ || !write_open_ || !queued_.empty()) return;
        const auto now = Clock::now();
        if (!linger_from_) linger_from_ = now;
        if (sent_ > 0 && now - *linger_from_ < kLingerCap &&
            (replies_ < sent_ || now - std::max(last_output_, *linger_from_) < kQuietAfterInput))
            return;
        write_open_ = false;
        conn_.shutdown_write();
    }

    int linger_timeout_ms() const {
        if (!linger_from_ || !write_open_) return -1;
        const auto now = Clock::now();
        auto until = *linger_from_ + kLingerCap;
        if (replies_ >= sent_) until = std::min(until, std::max(last_output_, *linger_from_) + kQuietAfterInput);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }

    // Handles one frame; a value when the attach ends.
    std::optional<StreamEnd> on_frame(const Frame& frame) {
        if (frame.kind == FrameKind::Response) {
            // Written (or an error) for an input frame, Resized for a window
            // size: never shown.
            if (frame.id == kInputFrameId) ++replies_;
            return std::nullopt;
        }
        // Output goes straight into one reused buffer; anything else takes
        // the general decoder.
        out_.clear();
        std::span<const std::uint8_t> bytes;
        std::optional<Event> event;
        if (protocol::append_output_data(frame.payload, out_)) {
            bytes = out_;
        } else {
            auto decoded = protocol::decode_event(frame.payload);
            if (!decoded) return std::nullopt;
            event = std::move(*decoded);
            if (auto* exited = event->get_if<Event::SessionExited>()) return StreamEnd{exited->exit_code, false, true};
            auto* out = event->get_if<Event::Output>();
            if (!out) return std::nullopt;
            bytes = out->data;
        }
        if (linger_from_) last_output_ = Clock::now();
        // Standard output is gone: the reader has finished, status 0.
        if (!write_all(STDOUT_FILENO, bytes)) return StreamEnd{};
        return std::nullopt;
    }

    DaemonConnection& conn_;
    protocol::Uuid id_;
    TerminalMode* terminal_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> queued_;  // encoded frames the socket has not taken yet
    std::vector<std::uint8_t> out_;     // the bytes of one Output event
    bool reading_input_ = true;
    bool write_open_ = true;
    bool detaching_ = false;
    std::uint64_t sent_ = 0;     // input frames
    std::uint64_t replies_ = 0;  // responses to them
    std::optional<Clock::time_point> linger_from_;
    Clock::time_point last_output_{};
};

// Standard input and output are one terminal, which the daemon can take.
bool one_terminal() {
    struct stat in {}, out {};
    return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1 && ::fstat(STDIN_FILENO, &in) == 0 &&
           ::fstat(STDOUT_FILENO, &out) == 0 && in.st_rdev == out.st_rdev;
}

// How long a terminating signal waits for the daemon to let go of the
// terminal before the attach restores it anyway.
constexpr int kReleaseWaitMs = 500;
constexpr std::uint32_t kTerminalAttachFrameId = 1;
constexpr std::uint32_t kDetachFrameId = 3;

// The daemon reads the keys from the terminal and writes the output to it,
// with no hop through this process: what is left here is the window size,
// the signals, and the line that says why the attach ended. nullopt: the
// daemon did not take the terminal (an older daemon, a terminal it cannot
// open), and the attach relays as before.
std::optional<Result<StreamEnd>> run_terminal_attach(DaemonConnection& conn, const protocol::Uuid& id,
                                                     std::uint64_t history_bytes, TerminalMode& terminal) {
    auto send_size = [&] {
        if (auto size = terminal.size())
            (void)conn.send(kResizeFrameId, Request(Request::SessionResize{id, size->cols, size->rows}));
    };
    send_size();
    if (auto sent = conn.send_with_fd(kTerminalAttachFrameId,
                                      Request(Request::SessionAttachTerminal{id, history_bytes}), STDIN_FILENO);
        !sent)
        return Result<StreamEnd>(sent.error());
    auto wait_for_release = [&] {
        // Asked to give the terminal back; the reply comes once it is closed.
        if (!conn.send(kDetachFrameId, Request(Request::SessionDetach{id}))) return;
        const auto until = Clock::now() + std::chrono::milliseconds(kReleaseWaitMs);
        for (;;) {
            while (auto next = conn.next_buffered()) {
                if (!*next) return;
                if ((*next)->kind == FrameKind::Response && (*next)->id == kDetachFrameId) return;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd p{conn.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
            if (p.revents != 0) {
                auto n = conn.fill();
                if (!n || *n == 0) return;
            }
        }
    };

    // Until the reply the daemon may still refuse the terminal, and losing it
    // is an error; from then on the attach runs as the relay's would.
    bool taken = false;
    auto lost = [&](Error error) {
        return taken ? Result<StreamEnd>(StreamEnd{}) : Result<StreamEnd>(std::move(error));
    };
    for (;;) {
        while (auto next = conn.next_buffered()) {
            if (!*next) return lost(next->error().to_error());
            const Frame& f = **next;
            if (f.kind == FrameKind::Response && f.id == kTerminalAttachFrameId && !taken) {
                auto reply = protocol::decode_response(f.payload);
                if (!reply) return Result<StreamEnd>(reply.error());
                if (auto* e = reply->get_if<Response::Error>()) {
                    if (e->error.kind() == protocol::QuorlError::Kind::SessionNotFound)
                        return Result<StreamEnd>(Error("Attach failed: " + e->error.display()));
                    return std::nullopt;
                }
                taken = true;
                continue;
            }
            if (f.kind != FrameKind::Event) continue;  // replies to window sizes
            auto event = protocol::decode_event(f.payload);
            if (!event) continue;
            if (auto* exited = event->get_if<Event::SessionExited>())
                return Result<StreamEnd>(StreamEnd{exited->exit_code, false, true});
            if (event->is<Event::SessionDetached>()) return Result<StreamEnd>(StreamEnd{0, true});
        }
        pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {terminal.events_fd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return lost(errno_error(errno));
        }
        if (fds[1].revents != 0) {
            while (auto e = terminal.next_event()) {
                if (e->kind == TerminalMode::Event::Kind::Resized) {
                    send_size();
                    continue;
                }
                wait_for_release();
                terminal.end_by_signal(e->signal);
            }
        }
        if (fds[0].revents != 0) {
            auto n = conn.fill();
            if (!n) return lost(n.error());
            if (*n == 0) return lost(Error("Connection closed by daemon"));
        }
    }
}

// The terminal says why the attach ends where that is not plain; the
// process ends here.
[[noreturn]] void finish_attach(TerminalMode* terminal, const Result<StreamEnd>& end) {
    if (terminal) {
        std::string note;
        if (end && end->detached) note = TerminalMode::detached_note();
        else if (end && end->session_ended) note = TerminalMode::ended_note(end->code);
        terminal->restore(note);
    }
    int code = 0;
    if (!end) {
        std::fprintf(stderr, "Error: %s\n", end.error().message().c_str());
        code = 1;
    } else {
        code = end->code;
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

Result<int> run_attach(const Attach& action, const std::filesystem::path& socket_path) {
    auto ref = parse_session_ref(action.id);
    if (!ref) return ref.error();
    auto conn = connect_daemon(socket_path);
    if (!conn) return conn.error();
    auto id = resolve_session(*conn, *ref);
    if (!id) return id.error();

    const bool interactive = ::isatty(STDIN_FILENO) == 1;
    std::unique_ptr<TerminalMode> terminal;
    if (interactive && one_terminal() && (terminal = TerminalMode::take_over(TerminalMode::Signals::Defer))) {
        if (auto end = run_terminal_attach(*conn, *id, action.history_bytes, *terminal))
            finish_attach(terminal.get(), *end);
        // Not taken: relayed below, with the signals restoring at once again.
        terminal->set_signals(TerminalMode::Signals::Restore);
    }

    if (auto sent = conn->send(1, Request(Request::SessionAttach{*id, action.history_bytes})); !sent) {
        return sent.error();
    }

    // Output events before the reply are the history, written as one block.
    // From a terminal, queries in it are removed: the terminal would answer
    // them into the session as if typed.
    ReplayFilter filter;
    std::vector<std::uint8_t> history;
    std::optional<Response> reply;
    while (!reply) {
        auto frame = conn->read_frame();
        if (!frame) return frame.error();
        if (!*frame) return Error("Connection closed by daemon");
        if ((*frame)->kind == FrameKind::Response) {
            auto decoded = protocol::decode_response((*frame)->payload);
            if (!decoded) return decoded.error();
            reply = std::move(*decoded);
        } else if (!interactive && protocol::append_output_data((*frame)->payload, history)) {
            // history straight into its buffer
        } else if (auto event = protocol::decode_event((*frame)->payload)) {
            if (auto* out = event->get_if<Event::Output>()) {
                if (interactive) filter.feed(out->data, history);
                else history.insert(history.end(), out->data.begin(), out->data.end());
            }
        }
    }
    if (auto* e = reply->get_if<Response::Error>()) return Error("Attach failed: " + e->error.display());
    if (!reply->is<Response::SessionAttached>()) return Error("Unexpected response");
    filter.finish(history);

    if (interactive && !terminal) terminal = TerminalMode::take_over();
    Stream stream(*conn, *id, terminal.get());
    if (terminal) stream.send_window_size();

    Result<StreamEnd> end = StreamEnd{};
    if (history.empty() || write_all(STDOUT_FILENO, history)) end = stream.run();
    // Otherwise nobody reads our output any more: status 0.
    finish_attach(terminal.get(), end);
}

}  // namespace quorl::cli
